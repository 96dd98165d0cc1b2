// Source panels of the dashboard and the option lists of the source filters.
#include "internal/web/sources.h"

#include <charconv>

#include "internal/rules/rules.h"
#include "internal/webui/webui.h"

namespace qv::web {

namespace {

// The order here is the display order, both for the filter options and for the dashboard panels.
constexpr std::string_view kKnownSources[] = {"apache", "nginx", "sshd", "ftpd"};

// The whole text must be one number: "12" gives 12, while "12a", " 12", an empty text and a number
// too large for int64_t give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A failed query and a missing value both count as 0, so a card shows 0 and the rest of the panel
// is still built.
int64_t count(store::DB& db, std::string_view sql, const store::Args& args) {
  auto v = db.QueryInt(sql, args);
  return v && *v ? **v : 0;
}

// MAX over no rows yields NULL, which becomes an empty text here, as does a failed query. The
// panel functions take that as no data for this source.
std::string dayOf(store::DB& db, std::string_view sql, std::string_view source) {
  auto v = db.QueryText(sql, {source});
  return v && *v ? **v : "";
}

PanelMetric intCard(std::string label, int64_t v, bool warn = false) {
  return {std::move(label), webui::FormatNum(v), "", warn};
}

}  // namespace

// Noon keeps the step inside the next date when the clocks change: 24 hours later it is 11:00,
// 12:00 or 13:00. From midnight, a 25-hour day would end at 23:00 on the same date. An unreadable
// day gets "~", which sorts after the space before a time, so it still works as an upper bound.
std::string nextDay(std::string_view day) {
  auto t = ParseLocal(std::string(day) + " 12:00:00");
  if (!t) return std::string(day) + "~";
  return FormatLocalDate(*t + std::chrono::hours(24));
}

// Text that does not parse for its format, such as a negative byte count, is shown as it stands;
// only empty text becomes a dash.
std::string formatCell(std::string_view text, CellFormat format) {
  if (format == kCellInt) {
    if (auto v = parseInt(text)) return webui::FormatNum(*v);
  } else if (format == kCellBytes) {
    if (auto v = parseInt(text); v && *v >= 0) return webui::FormatBytes(*v);
  }
  return text.empty() ? "—" : std::string(text);
}

// The set is taken by value because known codes are erased as they are listed, which leaves
// exactly the others for the second loop.
std::vector<SourceOption> sourceOptionList(std::set<std::string> codes, bool withUnknown) {
  std::vector<SourceOption> out;
  for (auto known : kKnownSources) {
    if (auto it = codes.find(std::string(known)); it != codes.end()) {
      out.push_back({*it, rules::SourceName(*it)});
      // The erase comes last, since it ends the life of the text that the option was copied from.
      codes.erase(it);
    }
  }
  for (const auto& c : codes) out.push_back({c, rules::SourceName(c)});  // std::set: byte order
  if (withUnknown) out.push_back({"-", rules::SourceName("")});
  return out;
}

// NULL and empty sources are left out, so no option without a code appears. A failed query gives
// an empty list.
std::vector<SourceOption> vhostSourceOptions(store::DB& db) {
  std::set<std::string> codes;
  auto st = db.Query("SELECT DISTINCT source FROM vhost_source ORDER BY source", {}, [&](const store::Row& r) {
    if (!r.IsNull(0) && !r.TextView(0).empty()) codes.insert(r.Text(0));
  });
  if (!st) return {};
  return sourceOptionList(std::move(codes), false);
}

// Unlike the filter options, an empty source is kept here, and NULL is merged with it.
std::vector<std::string> presentSources(store::DB& db) {
  std::set<std::string> present;
  // access_log's sources as aggregation last counted them.
  auto st = db.Query(
      "SELECT source FROM source_daily UNION SELECT source FROM denied_log UNION SELECT source FROM auth_fail_log", {},
      [&](const store::Row& r) { present.insert(r.IsNull(0) ? "" : r.Text(0)); });
  if (!st) return {};
  std::vector<std::string> out;
  for (auto known : kKnownSources) {
    if (present.erase(std::string(known))) out.emplace_back(known);
  }
  // The others in byte order: a stable dashboard from one view to the next.
  out.insert(out.end(), present.begin(), present.end());
  return out;
}

// No table is returned for a failed query or for no rows, so the caller has no empty table to
// draw. Columns beyond the end of formats are shown as plain text.
std::optional<PanelTable> queryTable(store::DB& db, std::string title, std::vector<std::string> head,
                                     std::vector<CellFormat> formats, std::string_view query,
                                     const store::Args& args) {
  PanelTable t{std::move(title), std::move(head), {}};
  auto st = db.Query(query, args, [&](const store::Row& r) {
    std::vector<std::string> row;
    for (int c = 0; c < r.Columns(); ++c) {
      const CellFormat f = static_cast<size_t>(c) < formats.size() ? formats[c] : kCellText;
      row.push_back(formatCell(r.IsNull(c) ? "" : r.TextView(c), f));
    }
    t.Rows.push_back(std::move(row));
  });
  if (!st || t.Rows.empty()) return std::nullopt;
  return t;
}

// The bool says whether the source has any day figures; when false, only the names in the panel
// are filled.
std::pair<SourcePanel, bool> webPanel(store::DB& db, std::string_view source) {
  SourcePanel p{std::string(source), rules::SourceName(source), "", "web", {}, std::nullopt};
  // The day figures aggregation keeps per source (and site) and day.
  p.Date = dayOf(db, "SELECT MAX(stat_date) FROM source_daily WHERE source = ?", source);
  if (p.Date.empty()) return {p, false};
  int64_t reqs = 0, e4 = 0, e5 = 0, bytes = 0;
  (void)db.Query(
      "SELECT COALESCE(SUM(requests),0), COALESCE(SUM(err_4xx),0), COALESCE(SUM(err_5xx),0), "
      "COALESCE(SUM(bytes_sent),0) FROM source_site_daily WHERE stat_date = ? AND source = ?",
      {p.Date, source}, [&](const store::Row& r) { reqs = r.Int(0), e4 = r.Int(1), e5 = r.Int(2), bytes = r.Int(3); });
  // Visitors are read from the per-source row and not summed over the sites, where one address
  // seen on two sites would count twice.
  const int64_t ips =
      count(db, "SELECT unique_ips FROM source_daily WHERE stat_date = ? AND source = ?", {p.Date, source});
  // Times are compared as text over a half-open range: "2024-05-01 00:00:00" sorts after
  // "2024-05-01" and is counted, while times of the next day are not below its date.
  const int64_t denied = count(db, "SELECT COUNT(*) FROM denied_log WHERE source = ? AND req_time >= ? AND req_time < ?",
                               {source, p.Date, nextDay(p.Date)});
  p.Metric = {intCard("請求數", reqs), intCard("獨立訪客 IP", ips), intCard("4xx 錯誤", e4),
              intCard("5xx 錯誤", e5, e5 > 0), {"流量", webui::FormatBytes(bytes), "", false}};
  if (denied > 0) p.Metric.push_back(intCard("存取遭拒", denied, true));
  p.Table = queryTable(db, "各網站流量", {"網站", "請求數", "獨立 IP", "4xx", "5xx", "流量"},
                       {kCellText, kCellInt, kCellInt, kCellInt, kCellInt, kCellBytes},
                       "SELECT vhost, requests, unique_ips, err_4xx, err_5xx, bytes_sent FROM source_site_daily "
                       "WHERE stat_date = ? AND source = ? ORDER BY requests DESC, vhost LIMIT 10",
                       {p.Date, source});
  return {p, true};
}

// The day cards show the latest day with a failure, which need not be today.
std::pair<SourcePanel, bool> authPanel(store::DB& db, std::string_view source) {
  SourcePanel p{std::string(source), rules::SourceName(source), "", "auth", {}, std::nullopt};
  p.Date = dayOf(db, "SELECT DATE(MAX(req_time)) FROM auth_fail_log WHERE source = ?", source);
  if (p.Date.empty()) return {p, false};
  auto pair = [&](std::string_view where, const store::Args& args) {
    std::pair<int64_t, int64_t> v{0, 0};
    (void)db.Query(std::string("SELECT COUNT(*), COUNT(DISTINCT client_ip) FROM auth_fail_log WHERE ") +
                       std::string(where),
                   args, [&](const store::Row& r) { v = {r.Int(0), r.Int(1)}; });
    return v;
  };
  auto [dayFails, dayIPs] = pair("source = ? AND req_time >= ? AND req_time < ?", {source, p.Date, nextDay(p.Date)});
  // This bound does not depend on p.Date. If the newest failure lies before it, the day cards
  // still have counts while the week cards read 0 and there is no table.
  auto [weekFails, weekIPs] = pair("source = ? AND req_time > qv_ago(7)", {source});
  p.Metric = {intCard("登入失敗（當日）", dayFails, dayFails > 0), intCard("來源 IP（當日）", dayIPs),
              intCard("登入失敗（7 日）", weekFails), intCard("來源 IP（7 日）", weekIPs)};
  p.Table = queryTable(db, "被嘗試最多的帳號與來源", {"帳號", "失敗次數", "來源 IP 數", "最近一次"},
                       {kCellText, kCellInt, kCellInt, kCellText},
                       "SELECT CASE WHEN user = '' THEN '(未記錄)' ELSE user END, COUNT(*), "
                       "COUNT(DISTINCT client_ip), MAX(req_time) FROM auth_fail_log "
                       "WHERE source = ? AND req_time > qv_ago(7) GROUP BY user ORDER BY COUNT(*) DESC LIMIT 10",
                       {source});
  return {p, true};
}

// A source may give a web panel, a login panel, both or none; one found only in denied_log gives
// none, as neither function finds a day for it.
std::vector<SourcePanel> buildSourcePanels(store::DB& db) {
  std::vector<SourcePanel> out;
  for (const auto& s : presentSources(db)) {
    if (auto [p, ok] = webPanel(db, s); ok) out.push_back(std::move(p));
    if (auto [p, ok] = authPanel(db, s); ok) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace qv::web
