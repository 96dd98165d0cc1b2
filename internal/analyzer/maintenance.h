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
// warning. Aggregation runs first. The purge takes many short transactions
// (the log buffers are cut a chunk of ids at a time, see PurgeBuffer), and
// the writer is left to others between them (store::WriterTurns); a run that
// stops among them is finished by the next run.
Status RunMaintenance(store::DB& db, int days);

// Deletes the rows of a log buffer (access_log, denied_log or auth_fail_log)
// whose req_time is before cutoff, g_purgeChunk ids at a time, each chunk in a
// transaction of its own, with turns for other writers between them. Gives
// the number of rows deleted.
Result<int64_t> PurgeBuffer(store::DB& db, std::string_view table, const std::string& cutoff);
Result<int64_t> PurgeBuffer(store::DB& db, std::string_view table, const std::string& cutoff,
                            store::WriterTurns& turns);

// Ids one purge transaction of a log buffer covers at most, and rows one
// purge transaction of a longer-lived table deletes at most: each deletes at
// most this many rows, a fraction of a second's work on a loaded host.
inline int64_t g_purgeChunk = 4096;

// Test seam: called after each purge transaction is committed.
inline std::function<void()> g_afterPurgeChunk;

// PRAGMA wal_checkpoint(TRUNCATE), after a passive checkpoint has copied
// the log back without the writer; reports by one log line only. The
// truncation holds the writer while it waits for readers, so it waits at
// most kTruncateWait at a time (less when the connection's busy time out is
// shorter), and while readers keep it busy it tries again after a turn for
// other writers, kTruncateTries times in all.
void checkpointWAL(store::DB& db);
inline constexpr std::chrono::milliseconds kTruncateWait{250};
inline constexpr int kTruncateTries = 4;

}  // namespace qv::analyzer
