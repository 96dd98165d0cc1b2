// The dashboard: data date, headline cards with 7-day sparklines, firewall
// backend, source panels, attack map, recent blocks and the day's server
// errors; and the run-check action that queues one detection pass.
#include <nlohmann/json.hpp>

#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/turns.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"
#include "internal/geomap/geomap.h"
#include "internal/i18n/i18n.h"
#include "internal/web/dashboard.h"
#include "internal/web/handlers.h"
#include "internal/web/sources.h"

namespace qv::web {

namespace {

// Latitude first, then longitude; used when neither home setting parses.
constexpr geomap::LatLon kDefaultHome{23.7, 121.0};

// The result is optional twice over, for the query and for the value, and either one missing reads
// as 0.
int64_t countOf(store::DB& db, std::string_view sql, const store::Args& args = {}) {
  auto v = db.QueryInt(sql, args);
  return v && *v ? **v : 0;
}

// dump() throws on text that isn't valid UTF-8, which a city name from the database could hold.
// The empty string then stands for "no data", so one bad name costs the map its points but not the
// whole page.
std::string scriptJSON(const nlohmann::ordered_json& j) {
  try {
    return webui::ScriptJSON(j.dump());
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

// Gives exactly seven values, oldest first, whatever the query returns: with now on 10 March they
// run from 4 to 10 March. The SQL must yield one row per date, in the form FormatLocalDate writes,
// with the number second; a repeated date would overwrite the earlier row. Days without a row, and
// a failed query, read as 0.
std::vector<int64_t> seriesByDay(store::DB& db, std::string_view sql, TimePoint now) {
  std::map<std::string, int64_t> byDay;
  (void)db.Query(sql, {}, [&](const store::Row& r) {
    if (r.IsNull(0)) return;
    byDay[r.Text(0)] = r.Int(1);
  });
  // Calendar days of the local date: a day of 23 or 25 hours at a clock
  // change is still one day, so none is skipped and none comes twice.
  std::vector<int64_t> out;
  for (int n = 6; n >= 0; --n) {
    auto it = byDay.find(FormatLocalDate(AddDays(now, -n)));
    out.push_back(it == byDay.end() ? 0 : it->second);
  }
  return out;
}

// Counts listed clients per place, blocked or not, with the blocked ones summed separately.
// Coordinates are grouped at two decimals, so 25.033 and 25.034 in one city become a single point
// at 25.03. Clients without a profile or a country are left out.
AttackMap attackMapData(store::DB& db, int top) {
  std::vector<geomap::Count> rows;
  (void)db.Query(
      "SELECT UPPER(p.country), p.city, MAX(ROUND(p.latitude,2)), MAX(ROUND(p.longitude,2)), COUNT(*), "
      "SUM(m.status = 'blocked') FROM malicious_ip m JOIN ip_profile p ON p.client_ip = m.client_ip "
      "WHERE p.country != '' GROUP BY UPPER(p.country), p.city, ROUND(p.latitude,2), ROUND(p.longitude,2)",
      {}, [&](const store::Row& r) {
        rows.push_back({r.Text(0), r.Text(1), r.Real(2), r.Real(3), static_cast<int>(r.Int(4)),
                        static_cast<int>(r.Int(5))});
      });
  const geomap::Map m = geomap::Build(rows, top);
  AttackMap out;
  out.Top = m.Top;
  out.HasGeo = m.Any;
  auto points = [](const std::vector<geomap::Point>& ps) {
    // An empty list becomes JSON null, not [], which matches the "null" dashboardData writes when
    // serialization failed. The page thus sees one form of "no points".
    if (ps.empty()) return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& p : ps) a.push_back(p);
    return a;
  };
  out.CityJSON = scriptJSON(points(m.Points));
  out.CountryJSON = scriptJSON(points(m.CountryPoints));
  return out;
}

// The automatic position wins over the configured one. A value that doesn't parse is passed over
// just like a missing one.
geomap::LatLon homePosition(store::DB& db, const config::Config& cfg) {
  const config::Getter get = config::DBGetter(db, cfg);
  if (auto p = geomap::ParseHomeLatLon(get("map", "home_auto", ""))) return *p;
  if (auto p = geomap::ParseHomeLatLon(get("map", "home", ""))) return *p;
  return kDefaultHome;
}

// Gathers all the page needs into one view, so dashboardData can format it without touching the
// database. Results of the direct queries are ignored: one that fails leaves its part at its
// initial value and the rest is still shown.
DashboardView dashboardView(store::DB& db, const config::Config& cfg, TimePoint now) {
  DashboardView v;
  // The day figures of access_log are aggregation's (source_site_daily).
  const std::string accessDay = [&] {
    auto d = db.QueryText("SELECT MAX(stat_date) FROM source_daily");
    return d && *d ? **d : std::string();
  }();
  v.Panels = buildSourcePanels(db);
  v.Date = accessDay;
  // Compared as text, which orders correctly only for year-first dates; an empty date sorts below
  // all others. The shown date can therefore be later than accessDay, while the error figures
  // below stay tied to accessDay.
  for (const auto& p : v.Panels) v.Date = std::max(v.Date, p.Date);
  // With no aggregated day, the error table stays empty. The fifth column is what remains of the
  // 5xx total: 10 errors with 4, 3 and 1 in the named codes leave 2. The second query sums over
  // all hosts, since the first drops those without a 5xx and would lose their 4xx counts.
  if (!accessDay.empty()) {
    (void)db.Query(
        "SELECT vhost, SUM(err_500), SUM(err_502), SUM(err_503), SUM(err_5xx - err_500 - err_502 - err_503), "
        "SUM(err_5xx), MAX(last_5xx) FROM source_site_daily WHERE stat_date = ? GROUP BY vhost "
        "HAVING SUM(err_5xx) > 0 ORDER BY SUM(err_5xx) DESC, vhost",
        {accessDay}, [&](const store::Row& r) {
          v.ServerErrors.push_back({r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Text(6)});
        });
    (void)db.Query("SELECT COALESCE(SUM(err_4xx),0), COALESCE(SUM(err_5xx),0) FROM source_site_daily "
                   "WHERE stat_date = ?",
                   {accessDay}, [&](const store::Row& r) {
                     v.Err4xx = r.Int(0);
                     v.Err5xx = r.Int(1);
                   });
  }
  v.BlockedCount = countOf(db, "SELECT COUNT(*) FROM malicious_ip WHERE status='blocked'");
  (void)db.Query(
      "SELECT client_ip, rule_code, severity, detected_at FROM malicious_ip WHERE status='blocked' "
      "ORDER BY detected_at DESC, id LIMIT 8",
      {}, [&](const store::Row& r) { v.Recent.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3)}); });
  v.Map = attackMapData(db, 10);
  v.Home = homePosition(db, cfg);
  // The three series end on the day of now, whereas the error cards show accessDay, so the last
  // point of a line and its card can differ.
  v.BlockedSpark = webui::SparkPoints(seriesByDay(
      db, "SELECT DATE(pass_time), SUM(blocked) FROM rule_hit_log WHERE pass_time > qv_ago(7) GROUP BY DATE(pass_time)",
      now));
  v.Err4xxSpark = webui::SparkPoints(seriesByDay(
      db, "SELECT DATE(stat_hour), SUM(err_4xx) FROM stats_hourly WHERE stat_hour > qv_ago(7) GROUP BY DATE(stat_hour)",
      now));
  v.Err5xxSpark = webui::SparkPoints(seriesByDay(
      db, "SELECT DATE(stat_hour), SUM(err_5xx) FROM stats_hourly WHERE stat_hour > qv_ago(7) GROUP BY DATE(stat_hour)",
      now));
  v.Blocker = blocker::Status();
  return v;
}

// Headings and labels are translated; metric values and table cells are data and pass through as
// they are.
PageData panelData(const std::vector<SourcePanel>& panels, std::string_view lang) {
  PageData d;
  auto& list = d.lists["Panels"];
  for (const auto& p : panels) {
    PageData pd;
    pd.Set("Label", i18n::T(lang, p.Label));
    pd.Set("KindText", i18n::T(lang, p.Kind == "auth" ? "（登入嘗試）" : "（網站流量）"));
    pd.Set("Date", p.Date);
    for (const auto& m : p.Metric) {
      PageData md;
      md.Set("Label", i18n::T(lang, m.Label)).Set("Value", m.Value).Flag("Warn", m.Warn);
      pd.lists["Metric"].push_back(std::move(md));
    }
    if (p.Table) {
      pd.Set("TableTitle", i18n::T(lang, p.Table->Title));
      for (const auto& h : p.Table->Head) pd.lists["Head"].push_back(PageData().Set("Text", i18n::T(lang, h)));
      for (const auto& row : p.Table->Rows) {
        PageData rd;
        // Cells may hold text taken from logs, where direction controls could make a value display
        // in another order than it is stored.
        for (const auto& c : row) rd.lists["Cells"].push_back(PageData().Set("Text", EscapeBidiControls(c)));
        pd.lists["Rows"].push_back(std::move(rd));
      }
    }
    list.push_back(std::move(pd));
  }
  return d;
}

// Extends the PageData that panelData began, so panels and cards reach the template as one set of
// keys.
PageData dashboardData(const DashboardView& v, std::string_view lang, const webui::Renderer& ui) {
  PageData d = panelData(v.Panels, lang);
  d.Set("Date", v.Date.empty() ? "—" : v.Date);
  d.Set("RunHref", ui.URL("/runcheck"));
  d.Set("BlockedCount", webui::FormatNum(v.BlockedCount));
  d.Set("Err4xx", webui::FormatNum(v.Err4xx));
  d.Set("Err5xx", webui::FormatNum(v.Err5xx));
  d.Set("BlockedSpark", v.BlockedSpark).Set("Err4xxSpark", v.Err4xxSpark).Set("Err5xxSpark", v.Err5xxSpark);
  d.Flag("NoPanels", v.Panels.empty());
  d.Set("Backend", v.Blocker.Backend);
  if (v.Blocker.Backend == "none") {
    d.Set("BackendNone", "1");
    if (!v.Blocker.Reason.empty()) {
      // The one fixed reason is translated; the others carry the kernel's own words.
      const std::string reason = v.Blocker.Reason == blocker::kReasonDisabledByConfig ? i18n::T(lang, "設定停用")
                                                                                      : v.Blocker.Reason;
      d.Set("BackendReason", i18n::Tf(lang, "（原因：%v）", reason));
    }
  }
  if (v.Blocker.Truncated) {
    // The arguments follow the placeholders: total, loaded, limit, dropped. The total is rebuilt
    // from the two parts, so 5000 loaded and 200 dropped read as 5200.
    d.Set("Capacity", i18n::Tf(lang, "資料庫 %d 筆封鎖中，防火牆只載入最新的 %d 筆（上限 %d）；%d 筆較舊的未實際生效。",
                               v.Blocker.Enforced + v.Blocker.Dropped, v.Blocker.Enforced, v.Blocker.Limit,
                               v.Blocker.Dropped));
    d.Set("BlocklistHref", ui.URL("/blocklist"));
  }
  for (const auto& a : v.Recent) {
    PageData rd;
    rd.Set("Severity", a.Severity).Set("ClientIP", a.ClientIP).Set("DetectedAt", a.DetectedAt);
    rd.Set("Href", ui.URL("/ips") + "?q=" + webui::QueryEscape(a.ClientIP));
    rd.Set("Rule", i18n::T(lang, RuleName(a.RuleCode)));
    d.lists["Recent"].push_back(std::move(rd));
  }
  d.Flag("HasRecent", !v.Recent.empty());
  for (const auto& e : v.ServerErrors) {
    PageData ed;
    ed.Set("Vhost", EscapeBidiControls(e.Vhost)).Set("E500", webui::FormatNum(e.E500)).Set("E502", webui::FormatNum(e.E502));
    ed.Set("E503", webui::FormatNum(e.E503)).Set("Eother", webui::FormatNum(e.Eother));
    ed.Set("Total", webui::FormatNum(e.Total)).Set("LastError", e.LastError);
    d.lists["ServerErrors"].push_back(std::move(ed));
  }
  d.Flag("HasServerErrors", !v.ServerErrors.empty());
  // The map reads its data from data-* attributes: JSON made safe for any
  // context, never spliced into the script's text.
  d.Flag("HasGeo", v.Map.HasGeo);
  d.Set("CityJSON", v.Map.CityJSON.empty() ? "null" : v.Map.CityJSON);
  d.Set("CountryJSON", v.Map.CountryJSON.empty() ? "null" : v.Map.CountryJSON);
  // A braced list of pairs that each start with a string becomes a JSON object, here with lat and
  // lon.
  d.Set("HomeJSON", scriptJSON({{"lat", v.Home.Lat}, {"lon", v.Home.Lon}}));
  d.Set("LeafletCSS", ui.URL("/assets/vendor/leaflet/leaflet.css"));
  d.Set("LeafletJS", ui.URL("/assets/vendor/leaflet/leaflet.js"));
  for (const auto& c : v.Map.Top) {
    PageData cd;
    // Country codes are upper-cased by the map query while flag files have lower-case names, so TW
    // leads to tw.svg.
    cd.Set("Flag", ui.URL("/assets/flags/" + webui::LowerTrim(c.Code) + ".svg"));
    cd.Set("Name", i18n::T(lang, CountryName(c.Code)));
    cd.Set("Total", webui::FormatNum(c.Total)).Set("Blocked", webui::FormatNum(c.Blocked));
    d.lists["TopCountries"].push_back(std::move(cd));
  }
  return d;
}

void HandlerContext::Dashboard(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  render(w, r, "dashboard", i18n::T(lang, "儀表板"), dashboardData(dashboardView(*rdb, cfg, SystemClock()()), lang, ui));
}

// ---------------------------------------------------------------- run-check

CheckRunner::CheckRunner(std::function<void()> pass)
    : CheckRunner(std::function<void(std::stop_token)>([pass = std::move(pass)](std::stop_token) { pass(); })) {}

// The thread starts in the body, once pass_ is set, because loop may call it at once. A callback
// given without a stop token is wrapped by the other constructor and can't notice a stop.
CheckRunner::CheckRunner(std::function<void(std::stop_token)> pass) : pass_(std::move(pass)) {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

// The jthread joins when it is destroyed, so destruction waits for a running pass to return.
CheckRunner::~CheckRunner() {
  thread_.request_stop();
  cv_.notify_all();
}

// pending_ is a flag, not a counter: three calls during one pass lead to a single further pass.
void CheckRunner::Queue() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  cv_.notify_all();
}

void CheckRunner::loop(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // False means a stop was requested with nothing pending. A request still pending at that
      // moment is taken, and its pass gets a token already stopped. The flag is cleared before the
      // pass, so a request made while it runs starts another.
      if (!cv_.wait(lock, stop, [this] { return pending_; })) return;
      pending_ = false;
    }
    // Runs without the lock, or Queue and WaitDone would block for the length of the pass.
    pass_(stop);
    std::lock_guard lock(mu_);
    ++done_;
    doneCv_.notify_all();
  }
}

// n counts passes since construction, not from this call: after two finished passes, waiting for
// the next one takes n = 3. Returns false if the limit runs out first.
bool CheckRunner::WaitDone(int64_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return doneCv_.wait_for(lock, limit, [&] { return done_ >= n; });
}

// The order matters: detection works on what collection brought in, and the firewall is synced
// last to pick up new blocks. Step results are ignored, so a failure doesn't keep later steps from
// running.
void runCheckPass(store::DB& db, const config::Config& cfg, std::stop_token stop) {
  // The stop token serves only the wait for a turn; once the turn is held, all steps run. Without
  // a turn nothing is done, yet CheckRunner still counts the pass as finished.
  auto turn = analyzer::PassTurn::Take(db.Path(), std::move(stop));
  if (!turn) return;
  (void)collector::Run(db, cfg);
  analyzer::RunResult detected;
  (void)analyzer::Run(db, cfg, detected);
  (void)aggregator::Run(db);
  (void)classifier::Run(db, cfg);
  (void)blocker::SyncFirewall(db, cfg);
}

// Only queues the pass and redirects, so the request doesn't wait for detection. The session may
// be absent, in which case the message is dropped but the action still goes ahead.
void HandlerContext::RunCheck(const Request& r, Response& w) const {
  auto s = ui.SessionOf(r);
  if (!ui.ActionCheck(r)) {
    if (s) s->Fail("請求已過期，請重試");
    return ui.Redirect(w, r, "/dashboard");
  }
  checks->Queue();
  if (s) s->Flash("已排入即時檢查，系統將於背景執行偵測並同步防火牆");
  ui.Redirect(w, r, "/dashboard");
}

}  // namespace qv::web
