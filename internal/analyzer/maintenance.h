// Daily maintenance: fold what the log buffers hold, let timed blocks lapse,
// cut the buffers and the longer-lived tables to their retention windows,
// stamp the run and shrink the write-ahead log.
//
// Every window but the notification history's is measured back from the
// reference time (the newest request time held), so a host whose logs
// stopped keeps its last days of evidence.
#pragma once

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::analyzer {

// Days of log rows kept when no usable retention is configured.
inline constexpr int kDefaultRetentionDays = 3;

// [maintenance] retention_days read as a decimal integer; anything else gives
// kDefaultRetentionDays. Zero or less is passed on: RunMaintenance refuses to
// empty the buffers with it and says so.
int RetentionDays(const config::Config& cfg);

// One maintenance run with `days` of log buffer retention. A value below 1
// would empty the buffers, so it is replaced by kDefaultRetentionDays with a
// warning. Aggregation runs first; the purge is one transaction.
Status RunMaintenance(store::DB& db, int days);

// PRAGMA wal_checkpoint(TRUNCATE); reports by one log line only.
void checkpointWAL(store::DB& db);

}  // namespace qv::analyzer
