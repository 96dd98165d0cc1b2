// Block notices after a detection pass and digests of a batch window.
#include <functional>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/rules/rules.h"

namespace qv::notify {

namespace {

// Lower-cased first, so the case in which a severity was stored or configured does not matter.
int rankOf(std::string_view severity) { return rules::SeverityRank(ToLower(severity)); }

// "(%d more not shown)" after the listed lines, when some were left out.
void writeOmitted(const Notifier& n, std::string& out, size_t total) {
  // Must use the same limit as writeBlockLines, or the number given would not match the lines left
  // out. With 25 events and a limit of 20 it reports 5.
  size_t shown = std::min<size_t>(total, static_cast<size_t>(n.MaxPerPass()));
  if (total > shown) out += n.Tf("（另有 %d 筆未顯示）", total - shown) + "\n";
}

}  // namespace

std::vector<BlockEvent> Notifier::severityFilter(std::span<const BlockEvent> events) const {
  int min = rankOf(minSeverity_);
  std::vector<BlockEvent> out;
  for (const auto& e : events) {
    // An event exactly at the minimum severity is kept.
    if (rankOf(e.Severity) >= min) out.push_back(e);
  }
  return out;
}

void Notifier::writeBlockLines(std::string& out, std::span<const BlockEvent> events) const {
  size_t n = std::min<size_t>(events.size(), static_cast<size_t>(maxPerPass_));
  for (size_t i = 0; i < n; ++i) {
    const auto& e = events[i];
    std::string name = rules::DisplayName(e.RuleCode);
    // Getting the code back is taken to mean that no display name exists, so the event's own rule
    // name is used.
    if (name == e.RuleCode) name = e.RuleName;
    out += fmt::format("- {} — {} {} [{}]", e.IP, e.RuleCode, T(name), e.Severity);
    if (e.OffenseCount > 1) out += Tf(" 重犯第%d次", e.OffenseCount);
    out += "\n";
  }
}

std::string Notifier::blockNotice(std::string title, std::string countLine, std::span<const BlockEvent> events) const {
  std::string out = title + "\n" + countLine + "\n";
  writeBlockLines(out, events);
  writeOmitted(*this, out, events.size());
  return out;
}

std::string Notifier::BuildBlockNotice(std::string_view refTime, std::span<const BlockEvent> events) const {
  auto kept = severityFilter(events);
  // The empty string tells NotifyBlocks that there is nothing to send. The count below is taken
  // after filtering, so it agrees with the lines listed.
  if (kept.empty()) return "";
  return blockNotice(Tf("Quorvane 封鎖通知（%s）", refTime), Tf("新封鎖 %d 個 IP：", kept.size()), kept);
}

void Notifier::NotifyBlocks(std::string_view refTime, std::span<const BlockEvent> events) {
  if (!Enabled()) return;
  std::string text = BuildBlockNotice(refTime, events);
  if (text.empty()) return;
  (void)send(text);
}

// Applies no severity filter, unlike BuildBlockNotice; CollectBatchDue has already left out the
// lower severities.
std::string Notifier::BuildBatchNotice(std::span<const BlockEvent> events, int hours) const {
  if (events.empty()) return "";
  return blockNotice(Tf("Quorvane 封鎖彙整通知（近 %d 小時）", hours), Tf("新封鎖/重犯 %d 個 IP：", events.size()),
                     events);
}

void Notifier::NotifyBatch(std::span<const BlockEvent> events, int hours) {
  if (!Enabled()) return;
  std::string text = BuildBatchNotice(events, hours);
  if (text.empty()) return;
  (void)send(text);
}

// The flag separates a window that is due but empty from one that is not due yet.
std::pair<std::vector<BlockEvent>, bool> Notifier::CollectBatchDue(store::DB& db, int hours, TimePoint now) const {
  // Serves both as the end of this window and as the next stamp. The start is exclusive and the
  // end inclusive, so a block falling exactly on the boundary is reported once.
  const std::string nowText = FormatLocal(now);
  auto stamp = config::SettingRow(&db, "notify.last_batch_at");
  std::optional<TimePoint> since;
  if (stamp && !stamp->empty()) {
    if (auto t = ParseLocal(*stamp); t) since = *t;
  }
  // A missing, empty or unreadable stamp starts the first window now; earlier blocks are not
  // collected.
  if (!since) {
    (void)config::SaveSetting(db, "notify.last_batch_at", nowText);
    return {{}, false};
  }
  if (now - *since < std::chrono::hours(hours)) return {{}, false};

  std::vector<BlockEvent> events;
  // The left join keeps blocks whose rule no longer has a row, with an empty rule name. The
  // severity test is done below because the ranking lives in code, not in the table.
  int min = rankOf(minSeverity_);
  (void)db.Query(
      "SELECT m.client_ip, m.rule_code, COALESCE(d.rule_name, ''), m.severity, m.offense_count FROM malicious_ip m "
      "LEFT JOIN detect_rules d ON d.rule_code = m.rule_code WHERE m.blocked_at > ? AND m.blocked_at <= ? AND "
      "m.status = 'blocked' ORDER BY m.blocked_at",
      {*stamp, nowText}, std::function<void(const store::Row&)>([&](const store::Row& r) {
        if (r.IsNull(0) || r.IsNull(1) || r.IsNull(3)) return;  // unreadable row
        BlockEvent e{r.Text(0), r.Text(1), r.Text(2), r.Text(3), static_cast<int32_t>(r.Int(4))};
        if (rankOf(e.Severity) >= min) events.push_back(std::move(e));
      }));
  (void)config::SaveSetting(db, "notify.last_batch_at", nowText);
  // The stamp was written before this return, so the next call starts after this window whether or
  // not the caller sends a notice.
  return {std::move(events), true};
}

int BatchHours(store::DB& db, const config::Config& cfg) {
  std::string v = Trimmed(config::DBGetter(db, cfg)("notify", "batch_hours", "24"));
  auto n = decimalInt(v);
  // Values outside 0 to 24 and unreadable text give 0, not the default: "25" yields 0, while an
  // unset value yields 24.
  if (!n || *n < 0 || *n > 24) return 0;
  return static_cast<int>(*n);
}

}  // namespace qv::notify
