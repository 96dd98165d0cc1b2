#include "internal/analyzer/maintenance.h"

#include <chrono>
#include <climits>
#include <functional>

#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"

namespace qv::analyzer {

namespace {

struct Purge {
  std::string_view sql;
  bool byCutoff;  // parameter: the cut-off, else the reference text
  int64_t* count;
};

}  // namespace

int RetentionDays(const config::Config& cfg) {
  auto days = ParseDecimal(Trimmed(cfg.Get("maintenance", "retention_days", "3")));
  if (days && *days >= INT_MIN && *days <= INT_MAX) return static_cast<int>(*days);
  return kDefaultRetentionDays;
}

Status RunMaintenance(store::DB& db, int days) {
  if (days < 1) {
    log::Printf("WARNING: [maintenance] a retention of {} days would empty the log buffers; keeping {} days instead",
                days, kDefaultRetentionDays);
    days = kDefaultRetentionDays;
  }

  if (auto s = aggregator::Run(db); !s) return s;

  auto ref = GetReferenceTime(db);
  if (!ref) return std::unexpected(ref.error());
  if (!*ref) {
    log::Line("WARNING: no access_log data, skipping maintenance");
    return {};
  }
  // Wall-clock arithmetic: the same time of day, `days` calendar days earlier.
  const std::string refText = rules::FormatWallTime(**ref);
  const std::string cutoff = rules::FormatWallTime(**ref - std::chrono::days(days));

  int64_t expired = 0, access = 0, denied = 0, auth = 0, ignored = 0;
  const Purge steps[] = {
      {"UPDATE malicious_ip SET status = 'expired' WHERE status = 'blocked' AND expires_at IS NOT NULL "
       "AND expires_at <= ?",
       false, &expired},
      {"DELETE FROM access_log WHERE req_time < ?", true, &access},
      {"DELETE FROM denied_log WHERE req_time < ?", true, &denied},
      {"DELETE FROM auth_fail_log WHERE req_time < ?", true, &auth},
      {"DELETE FROM ip_daily_stats WHERE stat_date < DATE(?, '-90 days')", false, &ignored},
      {"DELETE FROM attack_path_seen WHERE first_seen < datetime(?, '-180 days')", false, &ignored},
      {"DELETE FROM rule_hit_log WHERE pass_time < datetime(?, '-90 days')", false, &ignored},
      {"DELETE FROM ip_profile WHERE last_seen < datetime(?, '-90 days') "
       "AND client_ip NOT IN (SELECT client_ip FROM malicious_ip)",
       false, &ignored},
  };

  {
    auto tx = db.Begin();
    if (!tx) return std::unexpected(tx.error());
    store::Conn& c = tx->conn();
    for (const Purge& p : steps) {
      auto n = c.ExecChanges(p.sql, {p.byCutoff ? cutoff : refText});
      if (!n) return std::unexpected(n.error());
      *p.count = *n;
    }
    // The notification history is kept one year by the program's own clock,
    // the clock that stamped created_at.
    if (auto s = c.Exec("DELETE FROM notify_log WHERE created_at < qv_ago(365)"); !s) return s;
    // The hour and the day at the cut-off are now only partly in the buffer;
    // aggregation must not shrink their statistics when it recomputes them.
    if (auto s = aggregator::RecordBufferCutoff(c, cutoff); !s) return s;
    if (auto s = tx->Commit(); !s) return s;
  }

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

void checkpointWAL(store::DB& db) {
  bool got = false;
  int64_t busy = 0, logFrames = 0, moved = 0;
  auto s = db.Query("PRAGMA wal_checkpoint(TRUNCATE)", {},
                    std::function<void(const store::Row&)>([&](const store::Row& r) {
                      if (got) return;
                      got = true;
                      busy = r.Int(0);
                      logFrames = r.Int(1);
                      moved = r.Int(2);
                    }));
  if (s && !got) s = Fail("wal_checkpoint gave no result");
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
