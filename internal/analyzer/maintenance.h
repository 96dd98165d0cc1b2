// Daily maintenance: fold what the log buffers hold, let timed blocks lapse,
// cut the buffers and the longer-lived tables to their retention windows,
// stamp the run and shrink the write-ahead log.
//
// Every window but the notification history's is measured back from the
// reference time (the newest request time held), so a host whose logs
// stopped keeps its last days of evidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
// warning. Aggregation runs first. The purge takes several short
// transactions (the log buffers are cut a chunk of ids at a time, see
// PurgeBuffer), so the writer is free between them; a run that stops among
// them is finished by the next run.
Status RunMaintenance(store::DB& db, int days);

// Deletes the rows of a log buffer (access_log, denied_log or auth_fail_log)
// whose req_time is before cutoff, g_purgeChunk ids at a time, each chunk in a
// transaction of its own. Gives the number of rows deleted.
Result<int64_t> PurgeBuffer(store::DB& db, std::string_view table, const std::string& cutoff);

// Ids one purge transaction covers at most: it deletes at most this many rows.
inline int64_t g_purgeChunk = 16384;

// Test seam: called after each purge chunk is committed.
inline std::function<void()> g_afterPurgeChunk;

// PRAGMA wal_checkpoint(TRUNCATE), after a passive checkpoint has copied
// the log back without the writer; reports by one log line only. The
// truncation holds the writer while it waits for readers, so it waits at
// most kTruncateWait (less when the connection's busy time out is shorter).
void checkpointWAL(store::DB& db);
inline constexpr std::chrono::milliseconds kTruncateWait{1000};

}  // namespace qv::analyzer
