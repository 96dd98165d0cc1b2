// The daily summary of the previous calendar day.
#include <cmath>
#include <functional>

#include "internal/base/strings.h"
#include "internal/notify/internal.h"
#include "internal/notify/notify.h"
#include "internal/rules/rules.h"

namespace qv::notify {

namespace {

// The query's single value; NULL or any error counts as 0.
int64_t sumInt(store::DB& db, std::string_view sql, const store::Args& args) {
  // Two layers are checked: the query may fail, or succeed with NULL, which is what SUM gives over
  // no rows, so a day without data reads as 0.
  auto v = db.QueryInt(sql, args);
  if (!v || !*v) return 0;
  return **v;
}

}  // namespace

// Returns an hour from 0 to 23, or -1 when the setting is not such a number: "24" gives -1, while
// an unset value falls back to 8.
int DailySummaryHour(store::DB& db, const config::Config& cfg) {
  std::string v = config::DBGetter(db, cfg)("notify", "daily_summary_hour", "8");
  auto n = decimalInt(v);
  if (!n || *n < 0 || *n > 23) return -1;
  return static_cast<int>(*n);
}

// The result is later than now: with hour 8, a call at 07:59 gives today 08:00, but one at exactly
// 08:00:00 gives tomorrow, so a run on the hour does not schedule itself again at once.
TimePoint NextDailyAt(TimePoint now, int hour) {
  LocalFields f = LocalFieldsOf(now);
  auto today = LocalFromFields(f.year, f.month, f.day, hour, 0, 0);
  if (today && *today > now) return *today;
  // A calendar-day step keeps hour:00 local across daylight-saving changes.
  TimePoint base = today ? *today : now;
  return AddDays(base, 1);
}

std::string TrendMark(std::string_view lang, int64_t today, int64_t yesterday) {
  // Without a count to compare with there is no percentage, and a zero would divide by zero.
  if (yesterday < 1) return "";
  // 120 after 100 gives +20 and an up arrow; 1005 after 1000 gives 0.5, which lies inside the ±1
  // band and reads as level.
  double change = (static_cast<double>(today) - static_cast<double>(yesterday)) / static_cast<double>(yesterday) * 100;
  if (change >= 1) return i18n::Tf(lang, "（↑%.0f%% vs 前日）", change);
  // The arrow already carries the direction, so the sign is dropped: 80 after 100 shows 20.
  if (change <= -1) return i18n::Tf(lang, "（↓%.0f%% vs 前日）", std::fabs(change));
  return i18n::T(lang, "（持平）");
}

std::string BuildDailySummary(store::DB& db, TimePoint now, std::string_view lang) {
  std::string day = FormatLocalDate(AddDays(now, -1));
  std::string before = FormatLocalDate(AddDays(now, -2));
  // BETWEEN includes both ends, so these bounds take in the day from its first second to its last.
  std::string from = day + " 00:00:00", to = day + " 23:59:59";

  int64_t requests = sumInt(db, "SELECT SUM(requests) FROM stats_vhost_daily WHERE stat_date = ?", {day});
  int64_t requestsBefore = sumInt(db, "SELECT SUM(requests) FROM stats_vhost_daily WHERE stat_date = ?", {before});
  int64_t unique = sumInt(db, "SELECT SUM(unique_ips) FROM stats_vhost_daily WHERE stat_date = ?", {day});
  int64_t attackers = sumInt(db, "SELECT SUM(attacker_ips) FROM stats_vhost_daily WHERE stat_date = ?", {day});
  int64_t blocks = sumInt(db, "SELECT SUM(blocked) FROM rule_hit_log WHERE pass_time BETWEEN ? AND ?", {from, to});
  int64_t denied = sumInt(db, "SELECT COUNT(*) FROM denied_log WHERE req_time BETWEEN ? AND ?", {from, to});
  int64_t e4 = sumInt(db, "SELECT SUM(err_4xx) FROM stats_hourly WHERE stat_hour BETWEEN ? AND ?", {from, to});
  int64_t e5 = sumInt(db, "SELECT SUM(err_5xx) FROM stats_hourly WHERE stat_hour BETWEEN ? AND ?", {from, to});

  // A count whose query failed appears as 0 in these lines, so one failing table does not stop the
  // summary.
  std::string out = i18n::Tf(lang, "Quorvane 每日安全摘要 — %s", day) + "\n\n";
  out += i18n::Tf(lang, "總請求數: %d", requests) + " " + TrendMark(lang, requests, requestsBefore) + "\n";
  out += i18n::Tf(lang, "獨立 IP: %d（其中攻擊者 %d）", unique, attackers) + "\n";
  out += i18n::Tf(lang, "新增封鎖: %d", blocks) + "\n";
  out += i18n::Tf(lang, "伺服器拒絕(denied): %d", denied) + "\n";
  out += i18n::Tf(lang, "4xx/5xx 錯誤: %d / %d", e4, e5) + "\n";

  // The LEFT JOIN keeps rules that have hits but no detect_rules row; their name comes back as an
  // empty text.
  std::string top;
  (void)db.Query(
      "SELECT h.rule_code, COALESCE(MAX(d.rule_name), ''), SUM(h.blocked), SUM(h.hits) FROM rule_hit_log h LEFT JOIN "
      "detect_rules d ON d.rule_code = h.rule_code WHERE h.pass_time BETWEEN ? AND ? GROUP BY h.rule_code HAVING "
      "SUM(h.blocked) > 0 OR SUM(h.hits) > 0 ORDER BY SUM(h.blocked) DESC, SUM(h.hits) DESC LIMIT 5",
      {from, to}, std::function<Status(const store::Row&)>([&](const store::Row& r) -> Status {
        // Rows appended before this one stay in the list, because the query's own result is
        // ignored.
        if (r.IsNull(0)) return Fail("unreadable row");  // ends the list
        std::string code = r.Text(0);
        std::string name = rules::DisplayName(code);
        // DisplayName giving back the code itself is taken as having no name for it, so the name
        // from the database is used.
        if (name == code) name = r.Text(1);
        top += "• " + code + " " + i18n::T(lang, name) + ": " +
               i18n::Tf(lang, "封鎖 %d（命中 %d）", r.Int(2), r.Int(3)) + "\n";
        return {};
      }));
  // The heading is added only when at least one rule was listed.
  if (!top.empty()) out += "\n" + i18n::T(lang, "規則觸發 Top 5:") + "\n" + top;
  return out;
}

}  // namespace qv::notify
