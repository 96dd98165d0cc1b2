// The dashboard, run-check, analysis and log-source pages over a real
// database and the console on 127.0.0.1.
#include <gtest/gtest.h>

#include <regex>

#include "internal/aggregator/aggregator.h"
#include "internal/base/scoped_tz.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/web/analysis.h"
#include "internal/web/dashboard.h"
#include "internal/web/handlers.h"
#include "internal/web/testutil.h"
#include "internal/web/weblog.h"

namespace qv::web {
namespace {

using testing::Console;
using testing::Location;

// Pages in Traditional Chinese, the texts the tests look for.
Console zhConsole(std::string base = "") {
  // The callback sets the language on the configuration handed to it. base is the path prefix:
  // with "console" the tests ask for /console/dashboard, with "" for /dashboard.
  return Console(base, [](config::Config& cfg) { cfg.Set("console", "lang", "zh-TW"); });
}

// A request without a response counts as not holding the text. A check that a text is absent
// therefore needs another check that the page arrived.
bool has(const httplib::Result& r, std::string_view text) {
  return r && r->body.find(text) != std::string::npos;
}

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper: the test
// is marked failed but runs on.
void exec(store::DB& db, std::string_view sql, const store::Args& args = {}) { ASSERT_TRUE(db.Exec(sql, args)); }

TEST(Dashboard, EmptyDatabase) {
  auto c = zhConsole();
  auto s = c.SignIn();
  auto r = c.Get("/dashboard", s.cookie);
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(has(r, "資料日期：—"));
  EXPECT_TRUE(has(r, "尚未收集到任何日誌"));
  EXPECT_TRUE(has(r, "<div class=\"fm-card-num\">0</div>"));
  // Seven points 16 apart, from x = 2 to x = 98, all on the baseline y = 24: a series whose
  // maximum is zero still draws a flat line.
  EXPECT_TRUE(has(r, "points=\"2.0,24.0 18.0,24.0 34.0,24.0 50.0,24.0 66.0,24.0 82.0,24.0 98.0,24.0\""));
  // Boxes without rows are left out of the page altogether, while the map gives way to a
  // placeholder.
  EXPECT_FALSE(has(r, "fm-recent-box"));
  EXPECT_FALSE(has(r, "fm-srverr-box"));
  EXPECT_FALSE(has(r, "fm-source-box"));
  EXPECT_TRUE(has(r, "fm-nogeo"));
  EXPECT_FALSE(has(r, "fm-osmmap"));
}

// The rows lie on different days on purpose, so that each card shows by its number which day it
// took its data from.
TEST(Dashboard, DatesCardsRecentAndServerErrors) {
  store::testing::TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  // The clock is read once, and the same instant dates the rows and goes to dashboardView, so both
  // agree on which day is today.
  const TimePoint now = SystemClock()();
  const std::string today = FormatLocalDate(now);
  const std::string eightAgo = FormatLocalDate(now - std::chrono::hours(24 * 8));
  const std::string twoAgo = FormatLocalDate(now - std::chrono::hours(24 * 2));
  auto access = [&](std::string when, int status, std::string vhost) {
    // The values are bound in column order, vhost first, which differs from the order of the
    // lambda's parameters.
    exec(*db, "INSERT INTO access_log (vhost, client_ip, req_time, status, source) VALUES (?, '1.1.1.1', ?, ?, 'nginx')",
         {vhost, when, status});
  };
  // On 2026-01-10 there is one 4xx and four 5xx rows. Site b has 502 twice and 504 once, three in
  // all, and is listed ahead of site a with its single 500.
  access("2026-01-10 10:00:00", 404, "a");
  access("2026-01-10 10:00:01", 500, "a");
  access("2026-01-10 10:00:02", 502, "b");
  access("2026-01-10 11:00:02", 502, "b");
  access("2026-01-10 12:00:00", 504, "b");
  access("2026-01-09 10:00:00", 500, "a");  // an older day
  exec(*db, "INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES ('2.2.2.2', ?, 'root', 'sshd')",
       {today + " 01:00:00"});
  for (int i = 0; i < 10; ++i) {
    exec(*db,
         "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, status) VALUES (?, 'R1', 'high', ?, ?)",
         {"10.0.0." + std::to_string(i), "2026-01-10 10:00:" + fmt::format("{:02d}", i), i == 0 ? "expired" : "blocked"});
  }
  // The two passes of day -2 add up to 3 + 4 = 7. The 9 lies outside the seven days; if it leaked
  // in, it would change the line or its scale.
  exec(*db, "INSERT INTO rule_hit_log (rule_code, pass_time, blocked) VALUES ('R1', ?, 3), ('R1', ?, 4), ('R1', ?, 9)",
       {twoAgo + " 10:00:00", twoAgo + " 11:00:00", eightAgo + " 10:00:00"});
  // Only the 4xx sparkline shows these 5, as its peak on today's point at x = 98. The 4xx card
  // still reads 1, from the latest day of the access log.
  exec(*db, "INSERT INTO stats_hourly (vhost, stat_hour, err_4xx, err_5xx) VALUES ('a', ?, 5, 0)",
       {today + " 00:00:00"});

  // The aggregator runs after the last insert, so its pass sees every row the view is checked
  // against.
  ASSERT_TRUE(aggregator::Run(*db));
  const DashboardView v = dashboardView(*db, config::Config(), now);
  EXPECT_EQ(v.Date, today) << "the auth day is newer than the access log";
  EXPECT_EQ(v.Err4xx, 1);
  EXPECT_EQ(v.Err5xx, 4) << "the access-log day, not the merged date";
  ASSERT_EQ(v.ServerErrors.size(), 2u);
  EXPECT_EQ(v.ServerErrors[0].Vhost, "b");
  // A 504 has no column of its own here and is counted under Eother, so the row reads 0, 2, 0, 1
  // with a total of 3.
  EXPECT_EQ((std::vector<int64_t>{v.ServerErrors[0].E500, v.ServerErrors[0].E502, v.ServerErrors[0].E503,
                                  v.ServerErrors[0].Eother, v.ServerErrors[0].Total}),
            (std::vector<int64_t>{0, 2, 0, 1, 3}));
  EXPECT_EQ(v.ServerErrors[0].LastError, "2026-01-10 12:00:00");
  EXPECT_EQ(v.BlockedCount, 9);
  ASSERT_EQ(v.Recent.size(), 8u);
  EXPECT_EQ(v.Recent.front().ClientIP, "10.0.0.9");
  EXPECT_EQ(v.Recent.back().ClientIP, "10.0.0.2");
  // Seven days, the eight-day-old row outside; 7 at day -2; the maximum 7.
  EXPECT_EQ(v.BlockedSpark, "2.0,24.0 18.0,24.0 34.0,24.0 50.0,24.0 66.0,2.0 82.0,24.0 98.0,24.0");
  EXPECT_EQ(v.Err4xxSpark, "2.0,24.0 18.0,24.0 34.0,24.0 50.0,24.0 66.0,24.0 82.0,24.0 98.0,2.0");
}

// The sparkline's seven days are calendar days of the local zone, also on
// the days the clocks change: each day once, none missing.
TEST(Dashboard, SparklineDaysAcrossClockChanges) {
  store::testing::TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  // Every day of 2026 from March to November, counted as its month and day.
  const std::string sql =
      "WITH RECURSIVE d(x) AS (SELECT '2026-03-01' UNION ALL SELECT DATE(x, '+1 day') FROM d WHERE x < '2026-11-30') "
      "SELECT x, CAST(strftime('%m%d', x) AS INTEGER) FROM d";
  // The zone must be set before LocalFromFields turns the fields into an instant. In Berlin 29
  // March 2026 has 23 hours and 25 October 2026 has 25.
  ScopedTZ tz("Europe/Berlin");
  // Days are written as month times 100 plus day, so 324 is 24 March. Stepping back by 24 hours
  // would fail here: from 00:30 on 30 March it lands at 23:30 on 28 March and skips the 29th, and
  // from 23:30 on 25 October it lands at 00:30 on the same day and counts it twice.
  struct Case {
    std::string name;
    int month, day, hour, minute;
    std::vector<int64_t> days;
  } cases[] = {
      {"after the spring change", 3, 30, 0, 30, {324, 325, 326, 327, 328, 329, 330}},
      {"on the spring change", 3, 29, 23, 59, {323, 324, 325, 326, 327, 328, 329}},
      {"inside the skipped hour's day", 3, 29, 3, 0, {323, 324, 325, 326, 327, 328, 329}},
      {"late on the autumn change", 10, 25, 23, 30, {1019, 1020, 1021, 1022, 1023, 1024, 1025}},
      {"early after the autumn change", 10, 26, 0, 30, {1020, 1021, 1022, 1023, 1024, 1025, 1026}},
      {"an ordinary week", 6, 10, 12, 0, {604, 605, 606, 607, 608, 609, 610}},
  };
  for (const auto& cs : cases) {
    auto now = LocalFromFields(2026, cs.month, cs.day, cs.hour, cs.minute, 0);
    ASSERT_TRUE(now) << cs.name;
    // The query yields a day and its number, and the series comes back oldest first, with the day
    // of now as its last element.
    EXPECT_EQ(seriesByDay(*db, sql, *now), cs.days) << cs.name;
  }
}

TEST(Dashboard, BackendLineAndRecentLinks) {
  webui::Renderer ui;
  ui.Base = "/console";
  DashboardView v;
  v.Recent = {{"2001:db8::1", "R1", "high", "2026-01-10 10:00:00"}};
  // The "none" flag is "1" only for the backend named none; a status not yet known leaves all
  // three values empty. The configuration's reason is translated, the kernel's passes through as
  // it is, and a reason given with nftables is not shown.
  struct Case {
    std::string name;
    blocker::BackendStatus st;
    std::string backend, none, reason;
  } cases[] = {
      {"none with reason", {.Backend = "none", .Reason = "disabled by config"}, "none", "1", "（原因：設定停用）"},
      {"none with the kernel's reason", {.Backend = "none", .Reason = "no usable backend"}, "none", "1",
       "（原因：no usable backend）"},
      {"none without reason", {.Backend = "none"}, "none", "1", ""},
      {"nftables", {.Backend = "nftables", .Reason = "forced by config"}, "nftables", "", ""},
      {"unknown yet", {}, "", "", ""},
  };
  for (const auto& cs : cases) {
    v.Blocker = cs.st;
    const webui::PageData d = dashboardData(v, "zh-Hant", ui);
    EXPECT_EQ(d.Get("Backend"), cs.backend) << cs.name;
    EXPECT_EQ(d.Get("BackendNone"), cs.none) << cs.name;
    EXPECT_EQ(d.Get("BackendReason"), cs.reason) << cs.name;
    EXPECT_EQ(d.Get("Capacity"), "") << cs.name;
    // The link starts with the renderer's base, and the colons of the IPv6 address are
    // percent-encoded in the query value.
    EXPECT_EQ(d.lists.at("Recent").at(0).Get("Href"), "/console/ips?q=2001%3Adb8%3A%3A1");
  }
}

// The backend line as drawn, in either language: words apart, and the
// reason the configuration gives translated.
TEST(Dashboard, BackendLineReadsInEitherLanguage) {
  webui::Renderer ui;
  DashboardView v;
  v.Blocker = {.Backend = "none", .Reason = std::string(blocker::kReasonDisabledByConfig)};
  const webui::FileTree* trees[] = {&PageTemplates()};
  for (auto [lang, want] :
       {std::pair{"en", "The line in each card is the last 7 days. Firewall backend: none (reason: disabled by config) "
                        "(logging only — nothing is actually blocked)"},
        {"zh-Hant", "卡片內折線為過去 7 天趨勢。 防火牆後端：none（原因：設定停用）（僅記錄，未實際封鎖）"}}) {
    auto html = webui::ExpandTemplate(trees, "dashboard.html", "", dashboardData(v, lang, ui), lang);
    ASSERT_TRUE(html) << html.error().message();
    const size_t start = html->find("<p class=\"fm-hint fm-backend-line\">");
    ASSERT_NE(start, std::string::npos);
    const std::string line = html->substr(start, html->find("</p>", start) - start);
    // Removing the tags leaves the text as a reader sees it, so a missing space between two inline
    // elements fails the comparison.
    EXPECT_EQ(std::regex_replace(line, std::regex("<[^>]*>"), ""), want) << lang;
  }
}

TEST(Dashboard, CapacityBoxAfterTargetsCutToATinyLimit) {
  auto c = zhConsole("console");
  c.cfg.Set("blocklist", "nft_max_elements", "2");
  for (int i = 1; i <= 5; ++i) {
    exec(*c.db, "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at) VALUES (?, 'R1', 'high', ?, ?)",
         {"203.0.113." + std::to_string(i), "2026-01-10 10:00:0" + std::to_string(i), "2026-01-10 10:00:0" + std::to_string(i)});
  }
  // The targets are computed before each page request, under the limit then in force. With five
  // active blocks and a limit of 2, the two newest are loaded and 5 - 2 = 3 are reported as not in
  // effect; a limit of 100 makes the warning go away.
  ASSERT_TRUE(blocker::ComputeTargets(*c.db, c.cfg, "nftables", ""));
  auto s = c.SignIn();
  auto r = c.Get("/console/dashboard", s.cookie);
  EXPECT_TRUE(has(r, "fm-capacity-warning"));
  EXPECT_TRUE(has(r, "資料庫 5 筆封鎖中，防火牆只載入最新的 2 筆（上限 2）；3 筆較舊的未實際生效。"));
  EXPECT_TRUE(has(r, "href=\"/console/blocklist\""));
  c.cfg.Set("blocklist", "nft_max_elements", "100");
  ASSERT_TRUE(blocker::ComputeTargets(*c.db, c.cfg, "nftables", ""));
  EXPECT_FALSE(has(c.Get("/console/dashboard", s.cookie), "fm-capacity-warning"));
}

TEST(RunCheck, OnlyAPostWithTheTokenQueuesAPass) {
  auto c = zhConsole("console");
  auto s = c.SignIn();
  const std::string token = s.session->CSRFToken;
  // Each request is wrapped in a function so that it is sent inside the loop, after the previous
  // case's message has been shown and used up. The valid POST must stay last, because the refused
  // cases check that no pass has started yet.
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    std::string message;
  } cases[] = {
      {"GET with the token", [&] { return c.Get("/console/runcheck?csrf_token=" + token, s.cookie); }, "請求已過期，請重試"},
      {"POST without token", [&] { return c.Post("/console/runcheck", {}, s.cookie); }, "請求已過期，請重試"},
      {"POST with a wrong token", [&] { return c.Post("/console/runcheck", {{"csrf_token", std::string(64, 'b')}}, s.cookie); },
       "請求已過期，請重試"},
      {"POST with the token", [&] { return c.Post("/console/runcheck", {{"csrf_token", token}}, s.cookie); },
       "已排入即時檢查，系統將於背景執行偵測並同步防火牆"},
  };
  for (const auto& cs : cases) {
    auto r = cs.send();
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->status, 302) << cs.name;
    EXPECT_EQ(Location(r), "/console/dashboard") << cs.name;
    if (cs.message.starts_with("請求")) {
      EXPECT_EQ(c.checkPasses.load(), 0) << cs.name << ": nothing starts";
    }
    // The first page load after the redirect shows the message and uses it up; the second load
    // must not show it again.
    auto page = c.Get("/console/dashboard", s.cookie);
    EXPECT_TRUE(has(page, cs.message)) << cs.name;
    EXPECT_FALSE(has(c.Get("/console/dashboard", s.cookie), cs.message)) << cs.name << ": shown twice";
  }
  // The pass runs in the background, so the test polls for up to 200 times 50 ms, about ten
  // seconds, before it expects exactly one pass from the four requests.
  for (int i = 0; i < 200 && c.checkPasses.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(c.checkPasses.load(), 1);
}

// The real pass, queued from the page, in a fresh network namespace: the
// block it computes reaches the kernel's set.
TEST(RunCheck, APassFromThePageReachesTheKernelSet) {
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "needs a network namespace: " << ns.Reason();
  // The loopback interface of a new network namespace starts down, and the console is reached on
  // 127.0.0.1.
  blocker::testing::IP("link set lo up");
  // The backend choice is kept for the process, so it is cleared before the test and again at its
  // end; one made in another namespace must not carry over.
  blocker::resetBackendChoice();
  // Declared outside the block, so the directory outlives the console that is configured to use
  // it.
  store::testing::TempDir logs;
  {
    Console c("", [&](config::Config& cfg) {
      cfg.Set("database", "path", logs.File("unused.db"));
      cfg.Set("blocklist", "backend", "nftables");
      cfg.Set("blocklist", "public_ip", "203.0.113.250");
      cfg.Set("collector", "log_dir", logs.path());
    }, nullptr, true);
    exec(*c.db, "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at) "
                "VALUES ('198.51.100.7', 'R1', 'high', qv_now(), qv_now())");
    auto s = c.SignIn();
    auto r = c.Post("/runcheck", {{"csrf_token", s.session->CSRFToken}}, s.cookie);
    ASSERT_EQ(r->status, 302);
    std::string listed;
    // The test polls every 100 ms, up to 600 times, and stops as soon as the address is listed.
    // Until the pass has filled the set, the listing does not show it.
    for (int i = 0; i < 600 && listed.find("198.51.100.7") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      proc::Options o;
      o.args = {"nft", "list", "set", "ip", "quorvane", "blocklist"};
      o.mergeStderr = true;
      o.timeout = std::chrono::seconds(10);
      if (auto out = proc::Run(o)) listed = out->out;
    }
    EXPECT_NE(listed.find("198.51.100.7"), std::string::npos) << listed;
  }
  blocker::resetBackendChoice();
}

TEST(CheckRunner, AtMostOneWaitsAndStopDropsIt) {
  // The job uses these by reference, so they are declared outside the block and outlive the
  // runner.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  {
    // The job blocks until release is set, which keeps the first run busy while the later calls to
    // Queue arrive.
    CheckRunner runner([&]() {
      ++runs;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
    runner.Queue();
    while (runs.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) runner.Queue();  // one waits; the rest join it
    {
      // The flag is set under the mutex the job waits with. Otherwise the job could test it, miss
      // the notification and then sleep for good.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    // Six calls to Queue make two runs: the one already running and the single one that waited for
    // it.
    ASSERT_TRUE(runner.WaitDone(2, std::chrono::seconds(30)));
    EXPECT_EQ(runs.load(), 2);
  }
  EXPECT_EQ(runs.load(), 2);
}

TEST(Analysis, SitesHeatmapRankingAndTrend) {
  store::testing::TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  config::Config cfg;
  {
    // Without data the heatmap still has its seven weekday rows, starting on Monday, while the
    // ranking and the trend are empty.
    const AnalysisView v = analysisView(*db, cfg, "", "");
    EXPECT_EQ(v.SelectedURL, "");
    EXPECT_EQ(v.MaxCell, 0);
    EXPECT_TRUE(v.TopWebsites.empty());
    EXPECT_TRUE(v.Trend.empty());
    ASSERT_EQ(v.Heatmap.size(), 7u);
    EXPECT_EQ(v.Heatmap[0].Label, "週一");
  }
  // 2026-01-05 is a Monday.
  exec(*db, "INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips) VALUES "
            "('Shop.example', '2026-01-05 03:00:00', 1000, 10), ('shop.example', '2026-01-06 04:00:00', 1, 1), "
            "('shop.example', '2026-01-07 04:00:00', 5, 1), ('other.example', '2026-01-05 03:00:00', 7, 2), "
            "('default', '2026-01-05 03:00:00', 2, 2)");
  exec(*db, "INSERT INTO vhost_source (vhost, source) VALUES ('other.example', 'apache'), ('shop.example', 'nginx')");
  // Days 1 to 45 run from 1 January to 14 February, each with its number as the request count. The
  // trend keeps the latest 30, days 16 to 45, so it begins on 2026-01-16.
  for (int d = 1; d <= 45; ++d) {
    exec(*db, "INSERT INTO stats_vhost_daily (vhost, stat_date, requests) VALUES ('shop.example', ?, ?)",
         {fmt::format("2026-{:02d}-{:02d}", d <= 31 ? 1 : 2, d <= 31 ? d : d - 31), d});
  }
  const AnalysisView v = analysisView(*db, cfg, "", "https://nope.example/");
  EXPECT_EQ(v.VhostList, (std::vector<std::string>{"default", "https://other.example/", "https://shop.example/"}));
  EXPECT_EQ(v.SelectedURL, "default") << "an unknown site selects the first";
  const AnalysisView shop = analysisView(*db, cfg, "", "https://shop.example/");
  EXPECT_EQ(shop.SelectedURL, "https://shop.example/");
  EXPECT_EQ(shop.MaxCell, 1000);
  EXPECT_EQ(shop.Heatmap[0].Cells[3].Value, 1000);
  // One request out of 1000 would give 0.001, so a cell with traffic is raised to 0.08 to stay
  // visible. Zero stays 0, and 500 out of 1000 gives 0.5.
  EXPECT_DOUBLE_EQ(shop.Heatmap[1].Cells[4].Alpha, 0.08);
  EXPECT_DOUBLE_EQ(shop.Heatmap[2].Cells[4].Alpha, 0.08);
  EXPECT_DOUBLE_EQ(heatAlpha(1, 1000), 0.08);
  EXPECT_DOUBLE_EQ(heatAlpha(0, 1000), 0);
  EXPECT_DOUBLE_EQ(heatAlpha(500, 1000), 0.5);
  ASSERT_EQ(shop.TopWebsites.size(), 3u);
  EXPECT_EQ(shop.TopWebsites[0].URL, "https://shop.example/");
  // The two spellings of the host differ only in case and are merged: 1000 + 1 + 5 = 1006 hits and
  // 10 + 1 + 1 = 12 visits.
  EXPECT_EQ(shop.TopWebsites[0].Hits, 1006);
  EXPECT_EQ(shop.TopWebsites[0].Visits, 12);
  EXPECT_EQ(shop.TopWebsites[0].Days, 2) << "the larger day count of the merged hosts";
  EXPECT_EQ(shop.TopWebsites[0].VhostList, "Shop.example,shop.example");
  ASSERT_EQ(shop.Trend.size(), 30u);
  EXPECT_EQ(shop.Trend.front().Date, "2026-01-16");
  EXPECT_EQ(shop.Trend.back().Date, "2026-02-14");
  // The spaces around the source name are ignored, and an empty site argument is accepted.
  const AnalysisView apache = analysisView(*db, cfg, " apache ", "");
  EXPECT_EQ(apache.VhostList, (std::vector<std::string>{"https://other.example/"}));
  EXPECT_EQ(apache.TopWebsites.size(), 3u) << "the filter narrows only the list";
  EXPECT_EQ(apache.Sources.size(), 2u);
}

TEST(Analysis, PageTextsAndLinks) {
  auto c = zhConsole();
  auto s = c.SignIn();
  auto empty = c.Get("/analysis", s.cookie);
  ASSERT_EQ(empty->status, 200);
  for (auto t : {"所有網站 (全部彙總)", "尚無足夠資料（需等聚合器累積數小時）", "尚無趨勢資料（需等每日排程彙總）", "尚無資料",
                 "此來源目前沒有任何網站資料。"}) {
    EXPECT_TRUE(has(empty, t)) << t;
  }
  exec(*c.db, "INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips) VALUES "
              "('a&b.example', '2026-01-05 03:00:00', 1000, 3), ('a&b.example', '2026-01-05 04:00:00', 1, 1)");
  exec(*c.db, "INSERT INTO vhost_source (vhost, source) VALUES ('a&b.example', 'x&y')");
  auto r = c.Get("/analysis?src=x%26y", s.cookie);
  // An ampersand inside a name becomes %26 in the query, while the one that separates the
  // parameters is written as &amp; for the HTML attribute.
  EXPECT_TRUE(has(r, "href=\"/analysis?vhost=https%3A%2F%2Fa%26b.example%2F&amp;src=x%26y\""));
  EXPECT_TRUE(has(r, "href=\"/ips?vhost=a%26b.example\""));
  EXPECT_TRUE(has(r, "rel=\"noopener noreferrer\""));
  EXPECT_TRUE(has(r, "background:rgba(56,189,248,0.080)"));
  EXPECT_TRUE(has(r, "<option value=\"x&amp;y\" selected>"));
}

TEST(WebLog, FilesStatesAndSettings) {
  auto c = zhConsole();
  auto s = c.SignIn();
  // A state is stored without a check time. The page must go by the missing time and say that
  // nothing was checked yet.
  exec(*c.db, "INSERT INTO app_settings (name, value) VALUES ('weblog.state', 'S1')");
  auto unchecked = c.Get("/weblog", s.cookie);
  EXPECT_TRUE(has(unchecked, "尚未檢查"));
  EXPECT_FALSE(has(unchecked, "正在讀取")) << "never a state before a check";
  EXPECT_TRUE(has(unchecked, "尚未讀到任何檔案"));

  struct Case {
    std::string state, completeness, attribution, missing;
    std::vector<std::string> want;
  } cases[] = {
      {"S0", "known", "ok", "0", {"這台沒有網頁伺服器", "可以確認有沒有遺漏", "來源位址：紀錄的是訪客自己的位址。", "<td>0</td>"}},
      {"S1", "unknown", "proxied", "", {"正在讀取", "無法確認是否有遺漏", "「無法確認」是指", "來源位址：這台主機前面有一層代理", "<td>—</td>"}},
      {"S2", "", "unknown", "2", {"找得到卻沒在讀", "有找到存取紀錄檔卻沒有讀進來", "樣本不足"}},
      {"S3", "x", "", "", {"找不到可用的來源"}},
      {"S9", "", "", "", {"<td class=\"fm-weblog-statecell\">—</td>"}},
  };
  for (const auto& cs : cases) {
    // All five settings are written for every case, so nothing is left over from the one before.
    // The first pair names std::string as its value type, which the braced pairs after it then
    // convert to.
    for (auto [k, v] : {std::pair{"weblog.checked_at", std::string("2026-01-10 10:00:00")}, {"weblog.state", cs.state},
                        {"weblog.completeness", cs.completeness}, {"weblog.attribution", cs.attribution},
                        {"weblog.missing_count", cs.missing}}) {
      ASSERT_TRUE(config::SaveSetting(*c.db, k, v));
    }
    auto r = c.Get("/weblog", s.cookie);
    EXPECT_FALSE(has(r, "尚未檢查")) << cs.state;
    for (const auto& w : cs.want) EXPECT_TRUE(has(r, w)) << cs.state << ": " << w;
  }

  // Even rows get a parse time of i seconds past 10:00, odd rows none. The 125 parsed files come
  // first, f248 down to f000 at index 124, then the unparsed ones from f001. The list stops at
  // 200, but the total still counts 250.
  for (int i = 0; i < 250; ++i) {
    exec(*c.db, "INSERT INTO log_files (inode, file_path, read_offset, last_parsed_at) VALUES (?, ?, ?, ?)",
         {i + 1, fmt::format("/var/log/f{:03d}.log", i), i == 0 ? 1234567 : 0,
          i % 2 ? store::Value(nullptr) : store::Value(fmt::format("2026-01-10 10:{:02d}:{:02d}", i / 60, i % 60))});
  }
  const WebLogFiles files = webLogFiles(*c.ro);
  EXPECT_FALSE(files.Err);
  EXPECT_EQ(files.Total, 250);
  ASSERT_EQ(files.Files.size(), 200u);
  EXPECT_EQ(files.Files[0].Path, "/var/log/f248.log") << "most recently parsed first";
  EXPECT_EQ(files.Files[124].Path, "/var/log/f000.log");
  EXPECT_EQ(files.Files[124].Offset, "1,234,567");
  EXPECT_EQ(files.Files[125].Parsed, "") << "never-parsed last";
  EXPECT_EQ(files.Files[125].Path, "/var/log/f001.log");
  auto r = c.Get("/weblog", s.cookie);
  EXPECT_TRUE(has(r, "共 250 個檔案，這裡只顯示最近解析的 200 個。"));
  EXPECT_EQ(groupDigits(-1234567), "-1,234,567");
  EXPECT_EQ(groupDigits(0), "0");

  // Dropping the table makes the read fail. The page must then say the records cannot be read, and
  // show neither the empty-list text nor a count. It comes last because nothing can read the table
  // afterwards.
  exec(*c.db, "DROP TABLE log_files");
  auto broken = c.Get("/weblog", s.cookie);
  EXPECT_TRUE(has(broken, "讀不到採集紀錄（log_files），所以這份清單不代表實際情形。"));
  EXPECT_FALSE(has(broken, "尚未讀到任何檔案"));
  EXPECT_FALSE(has(broken, "共 "));
}

TEST(Pages, NewPagesAnswerWhileTheWritableConnectionIsHeld) {
  auto c = zhConsole();
  auto s = c.SignIn();
  // The open transaction holds the writable connection until the test ends, so a page that needed
  // that connection would have to wait. Sign-in is done before it starts.
  auto tx = c.db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO app_settings (name, value) VALUES ('x.held', '1')"));
  c.client->set_read_timeout(60, 0);
  for (auto p : {"/dashboard", "/analysis", "/weblog"}) EXPECT_EQ(c.Get(p, s.cookie)->status, 200) << p;
}

TEST(Pages, HostileLogDataShowsAsText) {
  auto c = zhConsole();
  auto s = c.SignIn();
  // The tag tries to break out of element text, and the two quotes out of attribute values and
  // script strings.
  const std::string evil = "<script>alert(1)</script>\"'";
  const std::string today = FormatLocalDate(SystemClock()());
  exec(*c.db, "INSERT INTO access_log (vhost, client_ip, req_time, status, path, user_agent, source) VALUES (?, '1.1.1.1', ?, 500, ?, ?, ?)",
       {evil, today + " 10:00:00", evil, evil, evil});
  exec(*c.db, "INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES ('2.2.2.2', ?, ?, 'sshd')",
       {today + " 10:00:00", evil});
  exec(*c.db, "INSERT INTO log_files (inode, file_path) VALUES (1, ?)", {evil});
  exec(*c.db, "INSERT INTO app_settings (name, value) VALUES ('weblog.checked_at', ?)", {evil});
  exec(*c.db, "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) VALUES ('3.3.3.3', 'R1', 'high', ?)", {evil});
  // The coordinates give the blocked address a place on the map, so the city name also reaches the
  // map's data.
  exec(*c.db, "INSERT INTO ip_profile (client_ip, country, city, latitude, longitude) VALUES ('3.3.3.3', 'TW', ?, 25, 121)", {evil});
  exec(*c.db, "INSERT INTO stats_hourly (vhost, stat_hour, requests) VALUES (?, '2026-01-05 03:00:00', 5)", {evil});
  for (auto p : {"/dashboard", "/analysis", "/weblog"}) {
    auto r = c.Get(p, s.cookie);
    ASSERT_EQ(r->status, 200) << p;
    EXPECT_EQ(r->body.find("<script>alert(1)"), std::string::npos) << p;
    // The escaped form must be present, since the absence of the raw tag alone would also hold for
    // a page that left the value out.
    EXPECT_NE(r->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << p;
  }
  auto dash = c.Get("/dashboard", s.cookie);
  // The map has to be on the page, or the next check would pass without testing anything. That
  // check looks for a closing script tag followed by a backslash-escaped quote, as it would stand
  // in a script string; HTML would end the script element there.
  EXPECT_NE(dash->body.find("fm-osmmap"), std::string::npos);
  EXPECT_EQ(dash->body.find("</script>\\\""), std::string::npos);
}

}  // namespace
}  // namespace qv::web
