// The historical-scan pages over real logs in temp folders and a real
// database, served by a real console. A test that needs a scan that is still
// running holds the real scan at a gate in its progress report, so no test
// depends on timing.
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/blocker/testutil.h"
#include "internal/collector/discover.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"
#include "internal/web/handlers.h"
#include "internal/web/seedrun.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::Console;
using testing::Location;
using store::testing::Scalar;

// 2024-03-20 12:00:00 UTC; the tests run with TZ=UTC.
const TimePoint kNow = sys_days{year{2024} / March / 20} + hours{12};

// gmtime_r matches the fixed +0000 offset, so the line does not depend on the time zone. A time
// such as "20/Mar/2024:11:00:00 +0000" takes 26 characters of the 64.
std::string accessLine(const std::string& ip, TimePoint t, const std::string& ua) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  return fmt::format("{} - - [{}] \"GET / HTTP/1.1\" 200 153 \"-\" \"{}\"\n", ip, when, ua);
}

bool has(const std::string& body, std::string_view s) { return body.find(s) != std::string::npos; }

// Holds the real scan at its first progress report (the first file, before
// it is read) until the test releases it or the scan is asked to stop: a
// scan that is still running, without any timing.
class Gate {
 public:
  // The installed scan keeps a pointer to this gate, so the gate has to be declared before the
  // console or router that runs it and so be destroyed after it.
  void Install(Env& env) {
    env.seedScan = [this](std::stop_token stop, store::DB& db, const config::Config& cfg, bool dryRun,
                          const seed::ProgressFn& progress, seed::Result& out) {
      return seed::Run(stop, db, cfg, 0, dryRun, 0,
                       [&](const seed::Progress& p) {
                         // Passed on before the test is woken, so once WaitReached returns, the
                         // runner's status already shows this first report.
                         progress(p);
                         std::unique_lock lock(mu_);
                         reached_ = true;
                         cv_.notify_all();
                         // Ends on Release or on a stop request. Without the stop token, a
                         // cancelled scan would stay here and joining its thread would hang. Once
                         // open_ is set, later reports pass straight through.
                         cv_.wait(lock, stop, [this] { return open_; });
                       },
                       out);
    };
  }
  bool WaitReached() {
    std::unique_lock lock(mu_);
    // The limit turns a scan that never reports into a failed test instead of a hang. reached_
    // stays set, so it does not matter whether the report came before this call.
    return cv_.wait_for(lock, 30s, [this] { return reached_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // The _any variant, because std::condition_variable has no wait that takes a stop token.
  std::condition_variable_any cv_;
  bool reached_ = false, open_ = false;
};

// Logs in temp folders, the built-in scan roots and the staging folder's
// parent pointed at them, the clock fixed.
class SeedPages : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // The C library may keep the zone it read earlier; tzset makes it take the new value.
    tzset();
    logs_ = dir_.File("logs");
    roots_ = dir_.File("roots");
    tmp_ = dir_.File("tmp");
    for (const auto& d : {logs_, roots_, tmp_}) fs::create_directories(d);
    // An unset variable is remembered as an empty string, and TearDown then removes it instead of
    // setting it empty.
    savedTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
    savedRoots_ = collector::g_builtinRoots;
    // The built-in roots now lead to an empty folder, so logs of the machine running the tests do
    // not enter the counts.
    collector::g_builtinRoots = {{roots_, "*"}};
  }
  // The roots and TMPDIR belong to the whole process, so they are put back for tests that run
  // later in it.
  void TearDown() override {
    collector::g_builtinRoots = savedRoots_;
    if (savedTmp_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", savedTmp_.c_str(), 1);
  }

  // The returned function uses the fixture's folders through this, so it must be called while the
  // fixture lives. The nginx folder is one that was never created, and the default backend keeps
  // tests that do not ask for nftables away from it.
  std::function<void(config::Config&)> logConfig(std::string backend = "none") {
    return [this, backend](config::Config& c) {
      c.Set("blocklist", "backend", backend);
      c.Set("collector", "log_dir", logs_);
      c.Set("collector", "nginx_log_dir", dir_.File("no-nginx"));
    };
  }
  // One attacker that detection blocks at once and one ordinary visitor.
  void writeAttack(const std::string& name = "access.log") {
    // The temporary stream closes at the end of the statement, so both lines are on disk before a
    // scan can read them.
    std::ofstream(logs_ + "/" + name) << accessLine("198.51.100.20", kNow - hours{2}, "Mozilla/5.0")
                                      << accessLine("203.0.113.61", kNow - hours{1}, "sqlmap/1.7.2");
  }
  static std::string status(Console& c, const Console::Signed& s) {
    auto r = c.Get(c.base() + "/seed/status", s.cookie);
    // EXPECT and an empty return, because the ASSERT macros work only in functions that return
    // void.
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    return r->body;
  }
  static std::string page(Console& c, const Console::Signed& s, const std::string& path = "/seed") {
    auto r = c.Get(path, s.cookie);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : "";
  }
  // Whether a staging folder of a scan exists.
  bool stagingLeft() const {
    // tmp_ stands in as TMPDIR, so the staging folder of a running scan appears directly below it.
    for (const auto& e : fs::directory_iterator(tmp_)) {
      if (e.path().filename().string().starts_with("quorvane-seed-")) return true;
    }
    return false;
  }
  static int post(Console& c, const Console::Signed& s, const std::string& path, httplib::Params form = {}) {
    // Adds the session's real token, so a refusal seen through this helper has another cause.
    // Accepted and refused actions both redirect to /seed; the tests tell them apart by the
    // message on the page. 0 means no answer came.
    form.emplace("csrf_token", s.session->CSRFToken);
    auto r = c.Post(path, form, s.cookie);
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(Location(r), c.base() + "/seed") << path;
    }
    return r ? r->status : 0;
  }

  store::testing::TempDir dir_;
  // The clock stands still, so the elapsed time is 0 and the exact status texts can be compared.
  FakeNow clock_{kNow};
  std::string logs_, roots_, tmp_, savedTmp_;
  std::vector<collector::scanRoot> savedRoots_;
};

// Polls the status answer until a scan runs or no scan runs.
bool waitStatus(Console& c, const Console::Signed& s, bool running) {
  // Gives up after 6000 rounds of 10 ms, at least a minute. Waiting for false right after an
  // accepted start cannot succeed too early, because Start sets running before the request is
  // answered.
  for (int i = 0; i < 6000; ++i) {
    auto r = c.Get(c.base() + "/seed/status", s.cookie);
    // The default is the opposite of the wanted value, so an answer without the key counts as not
    // there yet.
    if (r && r->status == 200 && nlohmann::json::parse(r->body, nullptr, false).value("running", !running) == running) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(SeedPages, PreviewReportsExactlyAndWritesNothing) {
  writeAttack();
  Console c("", logConfig());
  auto s = c.SignIn();
  EXPECT_TRUE(has(page(c, s), "A new installation only sees what happens after it starts")) << "never run: introduction";
  EXPECT_FALSE(has(page(c, s), "id=\"seed-report\""));
  // Compared as text, not parsed, so the key order is checked too. Before a first scan there is no
  // result, so keys such as findings and dry_run are absent.
  EXPECT_EQ(status(c, s),
            "{\"elapsed\":0,\"error\":\"\",\"progress\":{\"phase\":\"\",\"current_file\":\"\",\"files_scanned\":0,"
            "\"files_skipped\":0,\"lines_parsed\":0,\"staged_rows\":0,\"days_replayed\":0,\"days_total\":0,"
            "\"blocked\":0,\"statistics_only\":0},\"running\":false}\n");

  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "preview"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  // Both log lines are parsed and one becomes a finding. In a preview, blocked counts what an
  // apply would write. The attack is one hour old, hence age 0, and an empty list of skip messages
  // is sent as null.
  EXPECT_EQ(status(c, s),
            "{\"blocked\":1,\"dry_run\":true,\"elapsed\":0,\"error\":\"\",\"findings\":[{\"IP\":\"203.0.113.61\","
            "\"RuleCode\":\"R3\",\"Severity\":\"high\",\"Source\":\"apache\",\"DetectedAt\":\"2024-03-20T11:00:00Z\","
            "\"AgeDays\":0,\"Action\":\"block\",\"Evidence\":\"2024-03-20 11:00:00 GET / 200 \\\"sqlmap/1.7.2\\\"\"}],\"progress\":{\"phase\":\"done\","
            "\"current_file\":\"\",\"files_scanned\":1,\"files_skipped\":0,\"lines_parsed\":2,\"staged_rows\":2,"
            "\"days_replayed\":0,\"days_total\":0,\"blocked\":1,\"statistics_only\":0},\"running\":false,"
            "\"statistics_only\":0,\"truncated\":null}\n");
  const std::string report = page(c, s);
  EXPECT_TRUE(has(report, "Preview (nothing written)")) << report;
  EXPECT_TRUE(has(report, "id=\"seed-apply-form\""));
  EXPECT_TRUE(has(report, "data-ip=\"203.0.113.61\""));
  // The finding is reported as a block, yet no row is written for it.
  EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(action || '=' || target) FROM audit_log"), "seed_scan=preview");
  EXPECT_FALSE(stagingLeft()) << "the staging folder is removed";
}

// 120 attackers: 3 pages of 50.
TEST_F(SeedPages, PagerOfFifty) {
  {
    // The inner scope closes the file, so all lines are flushed before the scan starts.
    std::ofstream f(logs_ + "/access.log");
    for (int i = 0; i < 120; ++i) {
      f << accessLine(fmt::format("{}.{}", i < 60 ? "203.0.113" : "198.51.100", i % 60 + 1), kNow - hours{1},
                      "sqlmap/1.7.2");
    }
  }
  Console c("", logConfig());
  auto s = c.SignIn();
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "preview"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  // A missing, zero or non-numeric page shows the first page, and one past the end shows the last,
  // which holds the remaining 20 rows.
  struct Case {
    std::string p;
    size_t rows;
    std::string range, pageText;
    bool prev, next;
  } cases[] = {
      {"", 50, "Showing 1–50 of 120", "1 / 3", false, true},
      {"0", 50, "Showing 1–50 of 120", "1 / 3", false, true},
      {"text", 50, "Showing 1–50 of 120", "1 / 3", false, true},
      {"2", 50, "Showing 51–100 of 120", "2 / 3", true, true},
      {"3", 20, "Showing 101–120 of 120", "3 / 3", true, false},
      {"99", 20, "Showing 101–120 of 120", "3 / 3", true, false},
  };
  const std::regex row("class=\"fm-finding\"");
  for (const auto& cs : cases) {
    const std::string body = page(c, s, "/seed?p=" + cs.p);
    // The distance between the two iterators is the number of matches, one for each finding row.
    EXPECT_EQ(size_t(std::distance(std::sregex_iterator(body.begin(), body.end(), row), std::sregex_iterator())),
              cs.rows)
        << cs.p;
    EXPECT_TRUE(has(body, cs.range)) << cs.p;
    EXPECT_TRUE(has(body, "<span class=\"fm-page\">" + cs.pageText + "</span>")) << cs.p;
    EXPECT_EQ(has(body, "<a href=\"/seed?p=" + cs.p + "\""), false) << "no link to the page shown";
    // At either end the label stays on the page as plain text instead of a link, so both forms are
    // checked.
    EXPECT_EQ(has(body, "\">Previous</a>"), cs.prev) << cs.p;
    EXPECT_EQ(has(body, "<span>Previous</span>"), !cs.prev) << cs.p;
    EXPECT_EQ(has(body, "\">Next</a>"), cs.next) << cs.p;
    EXPECT_EQ(has(body, "<span>Next</span>"), !cs.next) << cs.p;
  }
  // Without findings there is still page 1 of 1, with an empty range.
  const SeedPager pg = seedPager(0, "");
  EXPECT_EQ(std::tuple(pg.Page, pg.Pages, pg.From, pg.To), std::tuple(int64_t{1}, int64_t{1}, size_t{0}, size_t{0}));
  // Page numbers at the edge of the 64-bit range end on the last page.
  for (std::string_view p : {"9223372036854775807", "4611686018427387905", "1000000001"}) {
    // Multiplying the first two by 50 would overflow 64 bits. With the limit applied first, each
    // ends on page 3, from 100 to 120.
    const SeedPager last = seedPager(120, p);
    EXPECT_EQ(std::tuple(last.Page, last.From, last.To), std::tuple(last.Pages, size_t((last.Pages - 1) * 50), size_t{120}))
        << p;
  }
}

// Apply writes the preview's blocks, clear takes every scan block back; each
// with its message, audit row and log line.
TEST_F(SeedPages, ApplyThenClear) {
  writeAttack();
  Console c("", logConfig());
  auto s = c.SignIn();
  log::Capture cap;
  // An apply before any scan is refused with a message; the redirect is the same as for a
  // successful one.
  ASSERT_EQ(post(c, s, "/seed/apply"), 302);
  EXPECT_TRUE(has(page(c, s), "No preview to apply; run a preview first"));
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "preview"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  ASSERT_EQ(post(c, s, "/seed/apply"), 302);
  std::string body = page(c, s);
  EXPECT_TRUE(has(body, "Applied 1 block(s)")) << body;
  EXPECT_TRUE(has(body, "<h2 id=\"seed-result-head\">Scan complete</h2>")) << body;
  // Applying turns DryRun off in the kept result, which removes the form and makes the next apply
  // find no preview.
  EXPECT_FALSE(has(body, "seed-apply-form")) << "applied: no second apply";
  EXPECT_TRUE(has(body, "Revert the scan&#39;s blocks (1)")) << body;
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(client_ip || '/' || origin || '/' || status) FROM malicious_ip"),
            "203.0.113.61/seed/blocked");
  EXPECT_TRUE(cap.Contains("INFO applied 1 seeded block(s) from preview")) << cap.Text();
  ASSERT_EQ(post(c, s, "/seed/apply"), 302);
  EXPECT_TRUE(has(page(c, s), "No preview to apply; run a preview first")) << "an applied result is no preview";

  // A live block of another address stays.
  ASSERT_TRUE(c.db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, origin) "
                         "VALUES ('192.0.2.9', 'R1', 'high', 'blocked', '2024-03-20 10:00:00', 'detect')"));
  ASSERT_EQ(post(c, s, "/seed/clear"), 302);
  body = page(c, s);
  EXPECT_TRUE(has(body, "Scan blocks reverted")) << body;
  EXPECT_FALSE(has(body, "seed-clear-form"));
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(client_ip) FROM malicious_ip"), "192.0.2.9");
  EXPECT_TRUE(cap.Contains("INFO removed 1 seeded block(s) via console")) << cap.Text();
  // Three rows for five actions: the two refused applies leave none. The subquery fixes the order
  // of the joined text. The clear's target is an empty string; a NULL would show as "-".
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(user_id || ':' || action || '=' || ifnull(target, '-'), ' ') FROM "
                          "(SELECT * FROM audit_log ORDER BY id)"),
            "7:seed_scan=preview 7:seed_apply=1 7:seed_clear=");
}

// A scan block that the operator unblocked and blocked again on the address
// list is theirs: the revert keeps it and says so.
TEST_F(SeedPages, ClearKeepsABlockMadeAgainByHand) {
  writeAttack();
  Console c("", logConfig());
  auto s = c.SignIn();
  log::Capture cap;
  // An applying scan writes its blocks itself, without the preview and apply steps.
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "apply"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  ASSERT_EQ(Scalar(*c.db, "SELECT group_concat(client_ip || '/' || origin) FROM malicious_ip"), "203.0.113.61/seed");
  // A second scan block that nobody touches, so that the revert has one row to remove and one to
  // keep.
  ASSERT_TRUE(c.db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, origin) "
                         "VALUES ('192.0.2.9', 'R1', 'high', 'blocked', '2024-03-20 10:00:00', 'seed')"));
  // The order matters: the block is lifted first, and the second request then makes it anew by
  // hand.
  for (std::string path : {"/ip_unblock", "/ip_block"}) {
    auto r = c.Post(path, {{"ip", "203.0.113.61"}, {"csrf_token", s.session->CSRFToken}}, s.cookie);
    ASSERT_TRUE(r && r->status == 302) << path;
  }
  // The button counts only what the revert takes back.
  EXPECT_TRUE(has(page(c, s), "Revert the scan&#39;s blocks (1)"));
  ASSERT_EQ(post(c, s, "/seed/clear"), 302);
  const std::string after = page(c, s);
  EXPECT_TRUE(has(after, "Scan blocks reverted; kept 1 changed by hand or blocked again since")) << after;
  EXPECT_FALSE(has(after, "seed-clear-form")) << "nothing left to revert";
  EXPECT_TRUE(
      cap.Contains("INFO removed 1 seeded block(s) via console, kept 1 changed by hand or blocked again since\n"))
      << cap.Text();
  // The kept row still has the origin seed and differs by its rule, MANUAL, so the origin alone
  // cannot tell what a revert may remove.
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(client_ip || '/' || rule_code || '/' || status || '/' || origin) "
                          "FROM malicious_ip"),
            "203.0.113.61/MANUAL/blocked/seed");
}

// A second start, and a clear, while a scan runs are refused and change
// nothing; cancelling ends the scan with nothing written. The log's name is
// not UTF-8 and holds markup.
TEST_F(SeedPages, RunningScanRefusesStartAndClearAndCancels) {
  // The byte 0xff never occurs in UTF-8. The "<" after it also ends the hex escape, which would
  // otherwise take in further hex digits.
  writeAttack("\xff<b>access.log");
  Gate gate;
  Console c("", logConfig(), nullptr, false, [&](Env& env) { gate.Install(env); });
  auto s = c.SignIn();
  // A block from an earlier scan gives the clear something to remove, so its refusal can be seen
  // in the table.
  ASSERT_TRUE(c.db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, origin) "
                         "VALUES ('192.0.2.7', 'R3', 'high', 'blocked', '2024-03-19 10:00:00', 'seed')"));
  log::Capture cap;
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "apply"}}), 302);
  // From here the scan is known to be inside its first report, so the checks below see a running
  // scan however fast the machine is.
  ASSERT_TRUE(gate.WaitReached());

  const std::string st = status(c, s);
  auto j = nlohmann::json::parse(st, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << st;
  EXPECT_EQ(j["running"], true);
  EXPECT_EQ(j["progress"]["phase"], "scanning");
  EXPECT_EQ(j["progress"]["current_file"], logs_ + "/\xef\xbf\xbd<b>access.log");
  EXPECT_TRUE(has(st, "/\xef\xbf\xbd\\u003cb\\u003eaccess.log\"")) << st;
  EXPECT_FALSE(j.contains("findings"));
  EXPECT_TRUE(stagingLeft()) << "the scan is under way";

  std::string body = page(c, s);
  EXPECT_TRUE(has(body, "id=\"seed-progress\""));
  EXPECT_FALSE(has(body, "id=\"seed-intro\""));
  EXPECT_FALSE(has(body, "id=\"seed-report\""));
  EXPECT_FALSE(has(body, "<b>access.log")) << "markup stays text";

  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "preview"}}), 302);
  EXPECT_TRUE(has(page(c, s), "A scan is already running"));
  ASSERT_EQ(post(c, s, "/seed/clear"), 302);
  EXPECT_TRUE(has(page(c, s), "A scan is already running"));
  EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM malicious_ip WHERE origin = 'seed'"), "1") << "clear refused";
  // A running scan has already cleared the last result, so apply reports a missing preview and not
  // a running scan.
  ASSERT_EQ(post(c, s, "/seed/apply"), 302);
  EXPECT_TRUE(has(page(c, s), "No preview to apply; run a preview first"));

  ASSERT_EQ(post(c, s, "/seed/cancel"), 302);
  EXPECT_TRUE(has(page(c, s), "Stop requested"));
  // Released after the stop request: in the other order the scan could run to its end and write
  // its block.
  gate.Release();
  ASSERT_TRUE(waitStatus(c, s, false));
  j = nlohmann::json::parse(status(c, s));
  EXPECT_EQ(j["progress"]["phase"], "cancelled");
  // A cancelled scan is not a failure, so the error stays empty and the state shows in the phase.
  EXPECT_EQ(j["error"], "");
  body = page(c, s);
  EXPECT_TRUE(has(body, "The scan was cancelled; no blocks were written.")) << body;
  EXPECT_TRUE(has(body, "id=\"seed-intro\""));
  // The earlier block is still the only one: the cancelled scan added nothing, though it was
  // started to apply.
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(client_ip) FROM malicious_ip"), "192.0.2.7");
  // The refused start, clear and apply, and the cancel itself, add no audit rows.
  EXPECT_EQ(Scalar(*c.db, "SELECT group_concat(action || '=' || target) FROM audit_log"), "seed_scan=apply");
  EXPECT_TRUE(cap.Contains("INFO seed scan cancelled by operator")) << cap.Text();
  EXPECT_FALSE(stagingLeft());
}

// The console stopping during a scan cancels it and waits for its task
// before the handles close: nothing is written, the staging folder is gone.
TEST_F(SeedPages, StoppingTheConsoleCancelsAndJoinsTheScan) {
  writeAttack();
  Gate gate;
  Console c("", logConfig(), nullptr, false, [&](Env& env) { gate.Install(env); });
  auto s = c.SignIn();
  log::Capture cap;
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "apply"}}), 302);
  // The gate is not released in this test, so the scan can end only through the stop that
  // destroying the server sends it.
  ASSERT_TRUE(gate.WaitReached());
  ASSERT_TRUE(stagingLeft());
  c.client.reset();
  c.server.reset();  // the router and its scan runner with it; returns once the scan has ended
  EXPECT_TRUE(cap.Contains("INFO seed scan cancelled: the console is stopping")) << cap.Text();
  EXPECT_FALSE(stagingLeft()) << "no staging folder left";
  EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM malicious_ip"), "0");
  c.db->Close();
}

// The service's stop reaches the router before anything is torn down: the
// scan is cancelled at once, while the router still serves.
TEST_F(SeedPages, TheServiceStopCancelsTheScanAtOnce) {
  writeAttack();
  Gate gate;
  // Both database handles are declared before the router and so outlive it, and with it the scan
  // thread that writes through them.
  auto db = store::testing::MustOpen(dir_.File("stop.db"));
  auto ro = store::OpenReadOnly(dir_.File("stop.db"), 2);
  config::Config cfg;
  logConfig()(cfg);
  cfg.Set("fleet", "host_url", "http://127.0.0.1:9");
  auto sessions = std::make_shared<webui::MemorySessionStore>();
  Env env;
  env.sessions = sessions;
  gate.Install(env);
  auto router = NewRouter(db.get(), ro.get(), cfg, "1.2.3", env);
  auto session = sessions->Create(7, "alice");
  ASSERT_TRUE(session);
  // Calls the router directly, without a server or socket, so the cookie, the form type and the
  // remote address have to be filled in by hand.
  auto serve = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Request r;
    r.method = method;
    r.path = r.target = path;
    r.remote_addr = "127.0.0.1";
    r.headers.emplace("Cookie", "session_id=" + (*session)->ID);
    r.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    httplib::Response w;
    router->Serve(r, w);
    return w;
  };
  ASSERT_EQ(serve("POST", "/seed/start", "mode=apply&csrf_token=" + (*session)->CSRFToken).status, 302);
  ASSERT_TRUE(gate.WaitReached());
  // Capturing begins before the stop, so the line written by the scan thread cannot be missed.
  log::Capture cap;
  router->Stop();
  nlohmann::json st;
  // Stop asks the scan to end without waiting for it, hence the polling, for 30 seconds or a
  // little more. The router has to go on answering meanwhile.
  for (int i = 0; i < 3000; ++i) {
    st = nlohmann::json::parse(serve("GET", "/seed/status").body);
    if (!st["running"]) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["progress"]["phase"], "cancelled");
  EXPECT_TRUE(cap.Contains("INFO seed scan cancelled: the console is stopping")) << cap.Text();
  EXPECT_FALSE(stagingLeft());
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM malicious_ip"), "0");
  // Destroyed here by hand, while the log capture, the gate and both database handles still exist.
  router.reset();
}

TEST_F(SeedPages, ActionsNeedPostTokenAndSession) {
  writeAttack();
  Console c("/console", logConfig());
  auto s = c.SignIn();
  for (std::string p : {"/seed/start", "/seed/cancel", "/seed/apply", "/seed/clear"}) {
    // The token is valid, so this refusal is for the method alone; the POST below has the right
    // method and a wrong token.
    auto r = c.Get("/console" + p + "?mode=preview&csrf_token=" + s.session->CSRFToken, s.cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(Location(r), "/console/seed") << p;
    EXPECT_TRUE(has(page(c, s, "/console/seed"), "The request has expired, please try again")) << p;
    r = c.Post("/console" + p, {{"mode", "preview"}, {"csrf_token", "nope"}}, s.cookie);
    EXPECT_TRUE(has(page(c, s, "/console/seed"), "The request has expired, please try again")) << p;
  }
  EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM audit_log"), "0");
  // An empty phase shows that no scan was started: Start would have set it at once.
  EXPECT_EQ(nlohmann::json::parse(status(c, s))["progress"]["phase"], "") << "nothing started";
  for (std::string p : {"/seed", "/seed/status", "/seed/start", "/seed/cancel", "/seed/apply", "/seed/clear"}) {
    auto r = c.Get("/console" + p);
    EXPECT_EQ(r->status, 302) << p;
    // rfind with position 0 tests for a prefix, so the login address may carry a query after it.
    EXPECT_EQ(Location(r).rfind("/console/login", 0), 0u) << p << " " << Location(r);
  }
}

// An oversized file whose name holds markup: skipped, its message text only.
TEST_F(SeedPages, SkipMessagesStayText) {
  writeAttack();
  // The name has no slash, so the markup is one valid file name in the log folder.
  const std::string big = logs_ + "/<img src=x onerror=alert(1)>access.log";
  { std::ofstream(big) << ""; }
  // 600 << 20 is 629,145,600 bytes, which the skip message reports as 600 MB.
  fs::resize_file(big, 600ll << 20);  // sparse: no disk used
  Console c("", logConfig());
  auto s = c.SignIn();
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "preview"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  const std::string st = status(c, s);
  EXPECT_TRUE(has(st, "\"truncated\":[\"skipped " + logs_ + "/\\u003cimg src=x onerror=alert(1)\\u003eaccess.log: 600 MB")) << st;
  const std::string body = page(c, s);
  EXPECT_TRUE(has(body, "<div class=\"fm-alert fm-alert-warn fm-seed-skip\">skipped " + logs_ +
                            "/&lt;img src=x onerror=alert(1)&gt;access.log: 600 MB"))
      << body;
}

// The firewall follows an applying scan, an apply and a clear: nftables in a
// fresh network namespace.
TEST_F(SeedPages, KernelFollowsScanApplyAndClear) {
  // Entering a namespace may not be possible where the tests run; the test is then skipped, so the
  // machine's own firewall is not changed.
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << ns.Reason();
  // A new network namespace starts with its loopback interface down, and the console is reached
  // over it.
  blocker::testing::IP("link set lo up");
  writeAttack();
  Console c("", logConfig("nftables"));
  auto s = c.SignIn();
  // Asks the kernel through nft, not the database. If the command cannot be run the text is empty,
  // which counts as the address not being held.
  auto held = [] {
    proc::Options o;
    o.args = {"nft", "list", "set", "ip", "quorvane", "blocklist"};
    o.mergeStderr = true;
    o.timeout = 10s;
    auto out = proc::Run(o);
    return out ? out->out : std::string();
  };
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "apply"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  // The task syncs after it marked the scan finished.
  for (int i = 0; i < 3000 && !has(held(), "203.0.113.61"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(has(held(), "203.0.113.61")) << held();
  // Clear and apply sync within the request, before they redirect, so the set is checked at once,
  // without the polling an applying scan needs.
  ASSERT_EQ(post(c, s, "/seed/clear"), 302);
  EXPECT_FALSE(has(held(), "203.0.113.61")) << held();
  ASSERT_EQ(post(c, s, "/seed/start", {{"mode", "preview"}}), 302);
  ASSERT_TRUE(waitStatus(c, s, false));
  // The preview finds the same address again, but a dry run does not start a sync.
  EXPECT_FALSE(has(held(), "203.0.113.61"));
  ASSERT_EQ(post(c, s, "/seed/apply"), 302);
  EXPECT_TRUE(has(held(), "203.0.113.61")) << held();
}

// Clear and apply write while no scan runs: a start that comes meanwhile
// waits for them, and while a scan runs they are refused.
TEST(SeedRunnerIdle, NoScanStartsWhileIdleWorkRunsAndNoneRunsDuringIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> scans = 0;
  // Declared after the mutex, the condition and the flag its scan uses, so it is destroyed, and
  // its thread joined, before they are.
  SeedRunner runner(
      [&](std::stop_token, bool, const seed::ProgressFn&, seed::Result&) -> Status {
        ++scans;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return {};
      },
      [] {});
  std::atomic<bool> started = false;
  std::thread starter;
  ASSERT_TRUE(runner.WhileIdle([&] {
    // The start comes from a second thread because it blocks until this function returns; calling
    // or joining it in here would deadlock.
    starter = std::thread([&] { started = runner.Start(false); });
    // Gives the other thread time to reach Start. If it is slower, the checks below still hold but
    // prove less, so a slow machine cannot fail the test.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(scans, 0) << "a scan started while the idle work ran";
    // Snapshot answers here because WhileIdle does not hold the state lock while the work runs.
    EXPECT_FALSE(runner.Snapshot().running);
  }));
  starter.join();
  ASSERT_TRUE(started);
  bool ran = false;
  // The scan waits for release, so it is certain to be running when the idle work is refused.
  EXPECT_FALSE(runner.WhileIdle([&] { ran = true; })) << "a scan runs";
  EXPECT_FALSE(ran);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Waits at least 10 seconds for the scan thread to mark itself finished, after which idle work
  // is accepted again.
  for (int i = 0; i < 1000 && runner.Snapshot().running; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(runner.WhileIdle([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qv::web
