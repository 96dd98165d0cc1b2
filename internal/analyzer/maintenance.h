// Daily maintenance: fold what the log buffers hold, let timed blocks lapse,
// cut the buffers and the longer-lived tables to their retention windows,
// stamp the run and shrink the write-ahead log.
//
// Every window but the notification history's is measured back from the
// reference time (the newest request time held), so a host whose logs
// stopped keeps its last days of evidence.
#pragma once

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::analyzer {

// Days of log rows kept when no usable retention is configured.
inline constexpr int kDefaultRetentionDays = 3;

// One maintenance run with `days` of log buffer retention. A value below 1
// would empty the buffers, so it is replaced by kDefaultRetentionDays with a
// warning. Aggregation runs first; the purge is one transaction.
Status RunMaintenance(store::DB& db, int days);

// PRAGMA wal_checkpoint(TRUNCATE); reports by one log line only.
void checkpointWAL(store::DB& db);

}  // namespace qv::analyzer
