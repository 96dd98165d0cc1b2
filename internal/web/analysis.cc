// The analysis page: per-site heatmap by weekday and hour, the 30-day trend
// by visitor class, and the ranking of every site by hits.
#include "internal/web/analysis.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

// Monday first; the numbers are SQLite's %w (0 = Sunday).
constexpr std::pair<int, std::string_view> kWeekdays[] = {
    {1, "週一"}, {2, "週二"}, {3, "週三"}, {4, "週四"}, {5, "週五"}, {6, "週六"}, {0, "週日"},
};

// Three gives "?,?,?". Only the number of values shapes the SQL text; the values themselves are
// bound separately.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

}  // namespace

double heatAlpha(int64_t value, int64_t max) {
  // The test on max also keeps the division below from dividing by zero.
  if (max < 1 || value < 1) return 0;
  // With a maximum of 1000, a value of 500 gives 0.5, while 5 would give 0.005 and is raised to
  // 0.08 so that it stays distinct from an empty cell.
  return std::max(0.08, static_cast<double>(value) / static_cast<double>(max));
}

// Gathers the page's data in steps that depend on each other: the sites and their host names
// first, then the selected site, then the heatmap and trend for that site's hosts. The ranking
// uses neither the selection nor the source filter. Query results are discarded, so a failed query
// leaves its part of the view empty or short and the page is still built.
AnalysisView analysisView(store::DB& db, const config::Config& cfg, std::string_view srcIn, std::string_view vhost) {
  AnalysisView v;
  v.SrcFilter = Trimmed(srcIn);
  auto url = [&](std::string_view host) { return VhostURL(cfg, host, "/"); };

  // Sites: virtual hosts merged by their URL.
  std::map<std::string, std::vector<std::string>> names;
  const std::string siteSQL =
      v.SrcFilter.empty() ? "SELECT DISTINCT vhost FROM stats_hourly"
                          : "SELECT DISTINCT vhost FROM stats_hourly WHERE vhost IN "
                            "(SELECT vhost FROM vhost_source WHERE source = ?)";
  store::Args siteArgs;
  siteArgs.reserve(1);
  if (!v.SrcFilter.empty()) siteArgs.emplace_back(v.SrcFilter);
  (void)db.Query(siteSQL, siteArgs, [&](const store::Row& r) {
    if (r.IsNull(0)) return;
    // Several host names can share one URL; all are kept, so that choosing the site later covers
    // each of them.
    names[url(r.TextView(0))].push_back(r.Text(0));
  });
  // A std::map iterates in key order, which gives the list its byte order and makes its front the
  // smallest URL.
  for (const auto& [u, _] : names) v.VhostList.push_back(u);
  // The request names a site by its URL, not by a host name. An unknown or missing one falls back
  // to the first site in the list.
  if (names.count(std::string(vhost))) {
    v.SelectedURL = std::string(vhost);
  } else if (!v.VhostList.empty()) {
    v.SelectedURL = v.VhostList.front();
  }
  std::vector<std::string> selected;
  if (auto it = names.find(v.SelectedURL); it != names.end()) selected = it->second;
  // With no site at all, "default" keeps the IN list from being empty; SelectedURL stays empty.
  if (selected.empty()) selected = {"default"};
  const store::Args selArgs(selected.begin(), selected.end());
  // The heatmap and trend queries share this text and selArgs, so the number of marks must equal
  // the number of arguments.
  const std::string in = "vhost IN (" + placeholders(selected.size()) + ")";

  // Heatmap.
  std::map<std::pair<int, int>, int64_t> cells;
  (void)db.Query("SELECT cast(strftime('%w', stat_hour) as integer), cast(strftime('%H', stat_hour) as integer), "
                 "SUM(requests) FROM stats_hourly WHERE " + in + " GROUP BY 1, 2",
                 selArgs, [&](const store::Row& r) {
                   if (r.IsNull(0) || r.IsNull(1)) return;
                   const int64_t n = r.Int(2);
                   // Assigned rather than added, because the grouping yields one row for each
                   // weekday and hour.
                   cells[{static_cast<int>(r.Int(0)), static_cast<int>(r.Int(1))}] = n;
                   v.MaxCell = std::max(v.MaxCell, n);
                 });
  // A second pass is needed because every alpha depends on the final MaxCell. Hours without a row
  // become 0, so the grid is always seven rows of 24 cells.
  for (auto [dow, label] : kWeekdays) {
    HeatmapRow row{std::string(label), {}};
    for (int h = 0; h < 24; ++h) {
      auto it = cells.find({dow, h});
      const int64_t n = it == cells.end() ? 0 : it->second;
      row.Cells.push_back({h, n, heatAlpha(n, v.MaxCell)});
    }
    v.Heatmap.push_back(std::move(row));
  }

  // Ranking over every site, whatever the source filter.
  std::map<std::string, WebsiteRow> sites;
  (void)db.Query("SELECT vhost, SUM(requests), SUM(unique_ips), COUNT(DISTINCT DATE(stat_hour)) FROM stats_hourly "
                 "GROUP BY vhost",
                 {}, [&](const store::Row& r) {
                   if (r.IsNull(0)) return;
                   const std::string u = url(r.TextView(0));
                   WebsiteRow& s = sites[u];
                   s.URL = u;
                   s.Hits += r.Int(1);
                   s.Visits += r.Int(2);
                   // Hosts of one site can be active on the same dates, so days are not added:
                   // hosts with 10 and 12 days give 12, not 22. Hits and visits are summed.
                   s.Days = std::max(s.Days, r.Int(3));
                   s.VhostList += (s.VhostList.empty() ? "" : ",") + r.Text(0);
                 });
  for (auto& [_, s] : sites) v.TopWebsites.push_back(std::move(s));
  // The rows arrive in URL order from the map, and the stable sort keeps that order between sites
  // with equal hits.
  std::stable_sort(v.TopWebsites.begin(), v.TopWebsites.end(),
                   [](const WebsiteRow& a, const WebsiteRow& b) { return a.Hits > b.Hits; });

  // Trend: the newest 30 dates, oldest first.
  (void)db.Query("SELECT * FROM (SELECT stat_date, SUM(requests), SUM(attacker_hits), SUM(robot_hits), "
                 "SUM(fixed_hits), SUM(app_hits), SUM(unique_ips), SUM(attacker_ips), SUM(robot_ips), "
                 "SUM(fixed_ips), SUM(app_ips) FROM stats_vhost_daily WHERE " + in +
                 " GROUP BY stat_date ORDER BY stat_date DESC LIMIT 30) ORDER BY stat_date",
                 selArgs, [&](const store::Row& r) {
                   // Filled by position: the SELECT columns and the fields of DailyTrendPoint must
                   // stay in the same order. All the counts are int64_t, so a swap would still
                   // compile.
                   v.Trend.push_back({r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Int(6),
                                      r.Int(7), r.Int(8), r.Int(9), r.Int(10)});
                 });
  v.Sources = vhostSourceOptions(db);
  return v;
}

// Turns the view into template data. URLs are escaped for bidirectional control characters where
// they are displayed, while links and comparisons use the raw values, so a link leads back to
// exactly the same site.
void HandlerContext::Analysis(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  const AnalysisView v =
      analysisView(*rdb, cfg, webui::QueryValue(r, "src"), webui::QueryValue(r, "vhost"));
  PageData d;
  d.Set("SelectedURL", EscapeBidiControls(v.SelectedURL));
  d.Set("Action", ui.URL("/analysis"));
  d.Set("SrcFilter", v.SrcFilter);
  d.Flag("HasSources", !v.Sources.empty());
  for (const auto& o : v.Sources) {
    d.lists["Sources"].push_back(
        PageData().Set("Value", o.Value).Set("Label", i18n::T(lang, o.Label)).Flag("Selected", o.Value == v.SrcFilter));
  }
  for (const auto& u : v.VhostList) {
    std::string href = ui.URL("/analysis") + "?vhost=" + webui::QueryEscape(u);
    if (!v.SrcFilter.empty()) href += "&src=" + webui::QueryEscape(v.SrcFilter);
    d.lists["VhostList"].push_back(PageData().Set("URL", EscapeBidiControls(u)).Set("Href", href).Flag("Active", u == v.SelectedURL));
  }
  d.Flag("HasVhosts", !v.VhostList.empty());
  // The heatmap rows exist even without data, so the maximum, not the row count, tells whether
  // there is anything to show.
  d.Flag("HasHeat", v.MaxCell > 0);
  for (int h = 0; h < 24; ++h) d.lists["HoursHeader"].push_back(PageData().Set("Hour", std::to_string(h)));
  for (const auto& row : v.Heatmap) {
    PageData rd;
    rd.Set("Label", row.Label);
    for (const auto& c : row.Cells) {
      rd.lists["Cells"].push_back(
          PageData()
              .Set("Title", fmt::format("{} {}:00 — {} 次", row.Label, c.Hour, webui::FormatNum(c.Value)))
              .Set("Alpha", fmt::format("{:.3f}", c.Alpha)));
    }
    d.lists["HeatmapRows"].push_back(std::move(rd));
  }
  d.Set("SiteCount", std::to_string(v.TopWebsites.size()));
  d.Flag("HasSites", !v.TopWebsites.empty());
  int rank = 0;
  for (const auto& s : v.TopWebsites) {
    PageData sd;
    sd.Set("Rank", std::to_string(++rank)).Set("URL", EscapeBidiControls(s.URL)).Flag("IsLink", webui::IsLink(s.URL));
    sd.Set("Hits", webui::FormatNum(s.Hits)).Set("Visits", webui::FormatNum(s.Visits));
    sd.Set("Days", std::to_string(s.Days));
    // The address page gets the site's host names joined by commas, not the URL that the links to
    // this page carry.
    sd.Set("IpsHref", ui.URL("/ips") + "?vhost=" + webui::QueryEscape(s.VhostList));
    d.lists["TopWebsites"].push_back(std::move(sd));
  }
  nlohmann::ordered_json trend = nlohmann::ordered_json::array();
  for (const auto& p : v.Trend) {
    trend.push_back({{"date", p.Date},          {"requests", p.Requests},       {"attackerHits", p.AttackerHits},
                     {"robotHits", p.RobotHits}, {"fixedHits", p.FixedHits},    {"appHits", p.AppHits},
                     {"uniqueIps", p.UniqueIps}, {"attackerIps", p.AttackerIps}, {"robotIps", p.RobotIps},
                     {"fixedIps", p.FixedIps},   {"appIps", p.AppIps}});
  }
  d.Flag("HasTrend", !v.Trend.empty());
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw and
  // lose the page. ScriptJSON then prepares the text for use inside a script.
  d.Set("TrendJSON", webui::ScriptJSON(trend.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  render(w, r, "analysis", i18n::T(lang, "網站分析"), std::move(d));
}

}  // namespace qv::web
