#include "internal/analyzer/maintenance.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/aggregator/aggregator.h"
#include "internal/aggregator/sourcedays.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"

namespace qv::analyzer {

int RetentionDays(const config::Config& cfg) {
  auto days = ParseDecimal(Trimmed(cfg.Get("maintenance", "retention_days", "3")));
  if (days && *days >= INT_MIN && *days <= INT_MAX) return static_cast<int>(*days);
  return kDefaultRetentionDays;
}

namespace {

// Deletes the rows of table that match where (its parameters args) in
// transactions of g_purgeChunk rows at most, with turns for other writers
// between them. Each batch goes on in rowid order from where the one before
// ended, so no batch reads again the rows the earlier ones passed over. A
// batch's rowid range is picked by a plain read, without the writer: the
// last pick walks the rest of the table. The delete applies where again
// within that range, so a row changed between the two goes only if it
// still matches.
Status deleteInBatches(store::DB& db, std::string_view table, std::string_view where, const store::Args& args,
                       store::WriterTurns& turns) {
  const std::string pick = fmt::format(
      "SELECT COUNT(*), MAX(rowid) FROM (SELECT rowid FROM {0} WHERE rowid > ? AND ({1}) ORDER BY rowid LIMIT ?)",
      table, where);
  const std::string del = fmt::format("DELETE FROM {0} WHERE rowid > ? AND rowid <= ? AND ({1})", table, where);
  int64_t after = std::numeric_limits<int64_t>::min();
  for (;;) {
    int64_t picked = 0, last = after;
    store::Args pickArgs = {after};
    pickArgs.insert(pickArgs.end(), args.begin(), args.end());
    pickArgs.emplace_back(g_purgeChunk);
    auto q = db.Query(pick, pickArgs, [&](const store::Row& r) {
      picked = r.Int(0);
      if (!r.IsNull(1)) last = r.Int(1);
    });
    if (!q) return q;
    if (picked == 0) return {};
    {
      auto tx = db.Begin();
      if (!tx) return std::unexpected(tx.error());
      store::Args delArgs = {after, last};
      delArgs.insert(delArgs.end(), args.begin(), args.end());
      if (auto n = tx->conn().ExecChanges(del, delArgs); !n) return std::unexpected(n.error());
      if (auto s = tx->Commit(); !s) return s;
    }
    after = last;
    if (g_afterPurgeChunk) g_afterPurgeChunk();
    turns.Between();
    if (picked < g_purgeChunk) return {};
  }
}

}  // namespace

Status RunMaintenance(store::DB& db, int days) {
  if (days < 1) {
    log::Printf("WARNING: [maintenance] a retention of {} days would empty the log buffers; keeping {} days instead",
                days, kDefaultRetentionDays);
    days = kDefaultRetentionDays;
  }

  store::WriterTurns turns;
  if (auto s = aggregator::Run(db); !s) return s;
  turns.Between();

  auto ref = GetReferenceTime(db);
  if (!ref) return std::unexpected(ref.error());
  if (!*ref) {
    log::Line("WARNING: no access_log data, skipping maintenance");
    return {};
  }
  // Wall-clock arithmetic: the same time of day, `days` calendar days earlier.
  const std::string refText = rules::FormatWallTime(**ref);
  const std::string cutoff = rules::FormatWallTime(**ref - std::chrono::days(days));

  int64_t expired = 0, access = 0, denied = 0, auth = 0;
  // The lapse of timed blocks and the record of the cut-off come first, in
  // one short transaction: from then on aggregation treats the periods before
  // the cut-off as partly purged, so a pass that runs between the chunks
  // below, or after a run that stopped among them, cannot shrink them.
  {
    auto tx = db.Begin();
    if (!tx) return std::unexpected(tx.error());
    auto n = tx->conn().ExecChanges(
        "UPDATE malicious_ip SET status = 'expired' WHERE status = 'blocked' AND expires_at IS NOT NULL "
        "AND expires_at <= ?",
        {refText});
    if (!n) return std::unexpected(n.error());
    expired = *n;
    if (auto s = aggregator::RecordBufferCutoff(tx->conn(), cutoff); !s) return s;
    if (auto s = tx->Commit(); !s) return s;
  }
  turns.Between();
  // The buffers are cut in chunks that each hold the writer briefly; a run
  // that stops among them leaves rows the next run deletes.
  const std::pair<std::string_view, int64_t*> buffers[] = {
      {"access_log", &access}, {"denied_log", &denied}, {"auth_fail_log", &auth}};
  for (const auto& [table, count] : buffers) {
    auto n = PurgeBuffer(db, table, cutoff, turns);
    if (!n) return std::unexpected(n.error());
    *count = *n;
  }
  // The longer-lived tables, each cut in batches of its own transactions
  // too: a run that stops among them leaves rows the next run deletes.
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"ip_daily_stats", "stat_date < DATE(?, '-90 days')"},
      {"attack_path_seen", "first_seen < datetime(?, '-180 days')"},
      {"rule_hit_log", "pass_time < datetime(?, '-90 days')"},
      {"ip_profile", "last_seen < datetime(?, '-90 days') AND client_ip NOT IN (SELECT client_ip FROM malicious_ip)"},
  };
  for (const auto& [table, where] : kept) {
    if (auto s = deleteInBatches(db, table, where, {refText}, turns); !s) return s;
  }
  {
    auto tx = db.Begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto s = aggregator::PurgeSourceDays(tx->conn(), cutoff); !s) return s;
    if (auto s = tx->Commit(); !s) return s;
  }
  turns.Between();
  // The notification history is kept one year by the program's own clock,
  // the clock that stamped created_at.
  if (auto s = deleteInBatches(db, "notify_log", "created_at < qv_ago(365)", {}, turns); !s) return s;

  // The kept (address, site) pairs stand for the buffer again at once, not
  // only after the next aggregation pass.
  if (auto s = aggregator::UpdateIpVhosts(db); !s) {
    log::Printf("WARNING: [maintenance] could not rebuild the address sites: {}", s.error().message());
  }
  turns.Between();
  if (auto s = db.Exec("INSERT INTO app_settings (name, value) VALUES (?, ?) "
                       "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                       {"maintenance.last_run", FormatLocal(Now())});
      !s) {
    log::Printf("WARNING: [maintenance] could not record the run time: {}", s.error().message());
  }
  log::Printf("INFO maintenance done: expired={} blocks, purged={} access_log + {} denied_log + {} auth_fail_log rows "
              "older than {}",
              expired, access, denied, auth, cutoff);
  checkpointWAL(db);
  return {};
}

Result<int64_t> PurgeBuffer(store::DB& db, std::string_view table, const std::string& cutoff) {
  store::WriterTurns turns;
  return PurgeBuffer(db, table, cutoff, turns);
}

Result<int64_t> PurgeBuffer(store::DB& db, std::string_view table, const std::string& cutoff,
                            store::WriterTurns& turns) {
  // Only ids that some row before the cut-off has are walked: in a buffer
  // filled in time order that is the range of the purged rows alone.
  auto range = [&](std::string_view fn) {
    return db.QueryInt(fmt::format("SELECT {}(id) FROM {} WHERE req_time < ?", fn, table), {cutoff});
  };
  auto low = range("MIN");
  if (!low) return std::unexpected(low.error());
  auto high = range("MAX");
  if (!high) return std::unexpected(high.error());
  if (!*low || !*high) return 0;
  // The range of ids, never the req_time index, bounds what a chunk reads.
  const std::string sql = fmt::format("DELETE FROM {} WHERE id >= ? AND id < ? AND +req_time < ?", table);
  int64_t deleted = 0;
  for (int64_t from = **low; from <= **high; from += g_purgeChunk) {
    {
      auto tx = db.Begin();
      if (!tx) return std::unexpected(tx.error());
      auto n = tx->conn().ExecChanges(sql, {from, from + g_purgeChunk, cutoff});
      if (!n) return std::unexpected(n.error());
      if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
      deleted += *n;
    }
    if (g_afterPurgeChunk) g_afterPurgeChunk();
    turns.Between();
  }
  return deleted;
}

void checkpointWAL(store::DB& db) {
  bool got = false;
  int64_t busy = 0, logFrames = 0, moved = 0;
  // Truncating takes the writer and keeps it while it copies the log back
  // and while it waits for the readers to leave: every other writer waits
  // meanwhile, within a busy time out of its own that began earlier. So
  // the copy is made first without the writer, and the truncation waits
  // briefly for readers; while they keep it busy it lets the writer go for
  // a while and tries again, a few times. A reader it does not outwait
  // leaves the log to the next run.
  auto attempt = [&](store::Conn& c) -> Status {
    got = false;
    (void)c.Exec("PRAGMA wal_checkpoint(PASSIVE)");
    store::BusyTimeoutAtMost briefly(c, kTruncateWait);
    auto q = c.Query("PRAGMA wal_checkpoint(TRUNCATE)", {},
                     std::function<void(const store::Row&)>([&](const store::Row& r) {
                       if (got) return;
                       got = true;
                       busy = r.Int(0);
                       logFrames = r.Int(1);
                       moved = r.Int(2);
                     }));
    if (q && !got) return Fail("wal_checkpoint gave no result");
    return q;
  };
  Status s;
  for (int tries = 1;; ++tries) {
    // The handle's own checkpoints (after long commits, the purge's among
    // them) would make the engine refuse this one as busy. The connection
    // is not kept between tries: other tasks of this process may write.
    s = db.WithCheckpointsPaused([&]() -> Status {
      auto lease = db.Acquire();
      if (!lease) return std::unexpected(lease.error());
      return attempt(**lease);
    });
    if (!s || busy == 0 || tries == kTruncateTries) break;
    std::this_thread::sleep_for(store::kWriterGap);
  }
  if (!s) {
    log::Printf("WARNING: [maintenance] WAL checkpoint failed: {}", s.error().message());
    return;
  }
  if (busy != 0) {
    log::Printf(
        "INFO maintenance: WAL checkpoint was busy (readers active); the log still holds {} frames and will be "
        "tried again tomorrow",
        logFrames);
    return;
  }
  log::Printf("INFO maintenance: WAL checkpointed and truncated ({} frames moved back)", moved);
}

}  // namespace qv::analyzer
