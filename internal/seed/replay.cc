// The historical scan's second half: detection replayed day by day over the
// staging database, what it blocked turned into findings with an action by
// age and severity, and the writing (Apply) and taking back (Clear) of the
// blocks in the main database.
#include <cmath>

#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/seed/internal.h"

namespace qv::seed {

namespace {

using namespace std::chrono;

constexpr int kBlockDays = 7;        // evidence this fresh is blocked without end
constexpr int kShortLeaseDays = 30;  // up to this age, high severity gets a short block
constexpr int kShortLeaseLength = 3;

bool stopped(const std::stop_token& stop) { return stop.stop_possible() && stop.stop_requested(); }

double hoursBetween(TimePoint a, TimePoint b) { return duration<double, std::ratio<3600>>(b - a).count(); }

Status detectAt(store::DB& staging, const config::Config& cfg, TimePoint t) {
  analyzer::RunResult ignored;  // block events of the past go nowhere
  return analyzer::RunAt(staging, cfg, rules::WallTimeOf(t), ignored);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Progress& p) {
  j = nlohmann::ordered_json{{"phase", p.Phase},
                             {"current_file", p.CurrentFile},
                             {"files_scanned", p.FilesScanned},
                             {"files_skipped", p.FilesSkipped},
                             {"lines_parsed", p.LinesParsed},
                             {"staged_rows", p.StagedRows},
                             {"days_replayed", p.DaysReplayed},
                             {"days_total", p.DaysTotal},
                             {"blocked", p.Blocked},
                             {"statistics_only", p.StatisticsOnly}};
  if (!p.Error.empty()) j["error"] = p.Error;
}

void to_json(nlohmann::ordered_json& j, const Finding& f) {
  j = nlohmann::ordered_json{{"IP", f.IP},
                             {"RuleCode", f.RuleCode},
                             {"Severity", f.Severity},
                             {"Source", f.Source},
                             {"DetectedAt", FormatRFC3339Local(f.DetectedAt)},
                             {"AgeDays", f.AgeDays},
                             {"Action", f.Action},
                             {"Evidence", f.Evidence}};
}

std::string actionFor(int ageDays, std::string_view severity) {
  if (ageDays <= kBlockDays) return "block";
  if (ageDays > kShortLeaseDays || severity != "high") return "statistics_only";
  return "block_short";
}

Status replayDetection(std::stop_token stop, store::DB& staging, const config::Config& cfg, TimePoint since,
                       TimePoint now, const ProgressFn& progress) {
  std::optional<std::string> lo, hi;
  auto read = staging.Query(
      "SELECT MIN(t), MAX(t) FROM (SELECT MIN(req_time) t FROM access_log UNION ALL SELECT MIN(req_time) FROM "
      "denied_log UNION ALL SELECT MIN(req_time) FROM auth_fail_log UNION ALL SELECT MAX(req_time) FROM access_log "
      "UNION ALL SELECT MAX(req_time) FROM denied_log UNION ALL SELECT MAX(req_time) FROM auth_fail_log)",
      {}, [&](const store::Row& r) {
        lo = r.OptText(0);
        hi = r.OptText(1);
      });
  if (!read) return read;
  if (!lo || !hi) return {};
  auto earliest = ParseLocal(*lo);
  auto latest = ParseLocal(*hi);
  if (!earliest || !latest) return {};

  const TimePoint first = std::max(*earliest, since);
  // A line stamped ahead of the clock must not carry the final step past the
  // present: that step would look only at the future window and miss the
  // attack of the last hours. Future lines stay staged.
  const TimePoint last = std::min(*latest, now);
  const int daysTotal = last < first ? 0 : static_cast<int>(hoursBetween(first, last) / 24) + 1;

  int count = 0;
  for (TimePoint step = first; step <= last && step <= now; step += hours(24)) {
    if (stopped(stop)) return Fail(kScanCancelled);
    if (auto s = detectAt(staging, cfg, step); !s) {
      return std::unexpected(WithIdentity(fmt::format("replay {}: {}", FormatLocalDate(step), s.error().message()),
                                          s.error()));
    }
    ++count;
    if (progress) {
      Progress p;
      p.Phase = "detecting";
      p.CurrentFile = FormatLocalDate(step);
      p.DaysReplayed = count;
      p.DaysTotal = daysTotal;
      progress(p);
    }
  }
  if (auto s = detectAt(staging, cfg, last); !s) return FailWrap(s.error(), "replay final");
  log::Printf("INFO seed: replayed detection over {} day(s) of history", count);
  return {};
}

qv::Result<std::vector<Finding>> collectFindings(store::DB& staging, TimePoint now) {
  std::vector<Finding> out;
  auto st = staging.Query(
      "SELECT client_ip, rule_code, severity, source, detected_at, COALESCE(evidence,'') FROM malicious_ip "
      "WHERE status = 'blocked' ORDER BY detected_at DESC, id",
      {}, [&](const store::Row& r) {
        auto at = ParseLocal(r.TextView(4));
        if (!at) return;  // an unreadable time: left out
        Finding f;
        f.IP = r.Text(0);
        f.RuleCode = r.Text(1);
        f.Severity = r.Text(2);
        f.Source = r.Text(3);
        f.DetectedAt = *at;
        f.AgeDays = static_cast<int>(std::trunc(hoursBetween(*at, now) / 24));
        f.Action = actionFor(f.AgeDays, f.Severity);
        f.Evidence = r.Text(5);
        out.push_back(std::move(f));
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

qv::Result<int> Apply(store::DB& mainDB, const std::vector<Finding>& findings, TimePoint now) {
  auto tx = mainDB.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto prepared = (*tx)->Prepare(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
      "blocked_at, expires_at, source, origin) VALUES (?, ?, ?, ?, 'blocked', 1, ?, ?, ?, ?, 'seed') "
      "ON CONFLICT(client_ip) DO NOTHING");
  if (!prepared) return std::unexpected(prepared.error());
  store::Stmt ins = std::move(*prepared);
  const std::string at = FormatLocal(now);
  const std::string shortExpiry = FormatLocal(AddDays(now, kShortLeaseLength));
  int inserted = 0;
  for (const auto& f : findings) {
    if (f.Action == "statistics_only") continue;
    std::optional<std::string> expires;
    if (f.Action == "block_short") expires = shortExpiry;
    std::string evidence = f.Evidence.empty() ? "" : "[install scan] " + f.Evidence;
    auto n = ins.Run({f.IP, f.RuleCode, f.Severity, evidence, at, at, expires, f.Source});
    if (!n) return std::unexpected(n.error());
    if (*n > 0) ++inserted;
  }
  ins = store::Stmt();
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return inserted;
}

namespace {

// A row keeps the scan's origin whatever happens to it later; what shows the
// scan's own verdict is that nobody changed it since: no block by hand (rule
// MANUAL), no block the hub's fleet list revived once it had expired (rule
// RF), no unblock by hand, no further offence.
constexpr std::string_view kScanVerdicts =
    " FROM malicious_ip WHERE origin = ? AND rule_code NOT IN ('MANUAL', 'RF') AND unblocked_by = '' "
    "AND offense_count <= 1";

}  // namespace

qv::Result<int64_t> Revertible(store::DB& db) {
  auto n = db.QueryInt("SELECT COUNT(*)" + std::string(kScanVerdicts), {kOrigin});
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

qv::Result<Cleared> Clear(store::DB& mainDB) {
  auto tx = mainDB.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto n = (*tx)->ExecChanges("DELETE" + std::string(kScanVerdicts), {kOrigin});
  if (!n) return std::unexpected(n.error());
  auto kept = (*tx)->QueryInt("SELECT COUNT(*) FROM malicious_ip WHERE origin = ?", {kOrigin});
  if (!kept) return std::unexpected(kept.error());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return Cleared{static_cast<int>(*n), static_cast<int>(kept->value_or(0))};
}

}  // namespace qv::seed
