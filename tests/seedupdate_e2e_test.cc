// The console's long-running actions end to end with the built programs,
// signed in through the stand-in hub as a browser would:
//  - a program update started on the update centre, on a private copy of the
//    host (tests/hostoverlay.h, as the self-update tests use): a test build
//    that trusts the tests' release key runs as the SysV service, the update
//    child it starts installs a newer build from the hub's release folder
//    and restarts the service, and the token-guarded probe the page's cover
//    polls reports the new build;
//  - the service stopped while a historical scan started on the console
//    reads big rotated logs: the scan is cancelled and joined before the
//    database closes, and nothing of it is left.
#include <sched.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"
#include "internal/updater/updater.h"
#include "tests/command.h"
#include "tests/hostoverlay.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"
#include "tests/logline.h"
#include "tests/release.h"
#include "tests/netns.h"
#include "tests/service.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::testing::Scalar;
using store::testing::TempDir;

constexpr int kPort = 18094;
const std::string kOrigin = "http://127.0.0.1:" + std::to_string(kPort);

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

// Polls until done() holds or limit passes; whether it held.
template <class F>
bool eventually(std::chrono::seconds limit, F done) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// Pairs the database with the stand-in hub's host "web-1".
void pairWithHub(const std::string& db) {
  auto w = store::OpenWritableNoMigrate(db);
  ASSERT_TRUE(w) << db;
  ASSERT_TRUE(config::SaveSetting(*w, "fleet.api_key", "key-web-1"));
}

// ---------------------------------------------------------------- program update

const std::string kR7725 = QV_TESTKEY_R7725_BIN;  // 1.0.42 (r7725)
const std::string kR7731 = QV_TESTKEY_R7731_BIN;  // 1.0.42 (r7731)
const std::string kPidFile = "/var/run/Quorvane.pid";
constexpr const char* kStarted = "Update 1.0.42 (r7725) → 1.0.42 (r7731) started; the service will restart itself";

class ConsoleUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_.Ready()) GTEST_SKIP() << host_.Reason();
    if (std::string why = testing::SysVUpdateHost(); !why.empty()) GTEST_SKIP() << why;
    app_ = host_.Scratch() + "/app";
    exe_ = app_ + "/quorvane";
    for (const std::string& d : {app_, host_.Scratch() + "/logs", host_.Scratch() + "/builds"}) {
      ASSERT_TRUE(MkdirAll(d));
    }
    config_ = host_.Scratch() + "/quorvane.ini";
    db_ = host_.Scratch() + "/db/quorvane.db";
    hub_ = std::make_unique<hubtest::Hub>(host_.Scratch() + "/hub");
    ASSERT_TRUE(hub_->ok());
    ASSERT_TRUE(MkdirAll(hub_->FilesDir() + "/releases"));
    syslog_ = std::make_unique<syslogsink::testing::Listener>("/run/syslog");
    ASSERT_TRUE(syslog_->ok());
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
  }
  void TearDown() override {
    if (!host_.Ready()) return;
    if (int pid = servicePid(); pid > 0 && !testing::ProcArgs(pid).empty() && testing::ProcArgs(pid)[0] == exe_) {
      ::kill(pid, SIGKILL);
    }
  }

  std::string stripped(const std::string& build) { return testing::StrippedBuild(host_.Scratch() + "/builds", build); }
  testing::Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), exe_);
    return testing::RunLogged(args, env_, app_, 240s);
  }
  // The installed build, its configuration (paired with the hub, which is
  // also the update source) and its database.
  void install(const std::string& build) {
    ASSERT_TRUE(updater::copyFile(stripped(build), exe_));
    ::chmod(exe_.c_str(), 0755);
    ASSERT_TRUE(WriteFileAtomic(config_,
                                "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + host_.Scratch() +
                                    "/logs\n[blocklist]\nbackend = none\n[web]\nlisten_addr = 127.0.0.1:" +
                                    std::to_string(kPort) + "\n[notify]\nchannels = syslog\n[fleet]\nhost_url = " +
                                    hub_->URL() + "\nagent_uid = web-1\n[update]\nurl = " + hub_->URL() +
                                    "/releases/\n",
                                0600));
    ASSERT_EQ(run({"initdb", "-config", config_}).code, 0);
    pairWithHub(db_);
  }
  int servicePid() { return std::atoi(Trimmed(slurp(kPidFile)).c_str()); }
  void startService() {
    ASSERT_EQ(run({"service", "-config", config_, "install"}).code, 0);
    testing::Ran r = run({"service", "-config", config_, "start"});
    ASSERT_EQ(r.code, 0) << r.log << slurp("/var/log/Quorvane.log");
    httplib::Client c(kOrigin);
    ASSERT_TRUE(eventually(60s, [&] { return static_cast<bool>(c.Get("/login")); })) << slurp("/var/log/Quorvane.log");
  }
  std::string setting(const std::string& name) {
    auto db = store::OpenReadOnly(db_, 1);
    return config::SettingRow(db.get(), name).value_or("");
  }

  // The service of build r7725 running, r7731 offered; the session cookie
  // of a sign-in through the hub ("" on failure).
  std::string arrange() {
    install(kR7725);
    testing::PublishRelease(hub_->FilesDir() + "/releases", "1.0.42", "r7731", stripped(kR7731));
    startService();
    if (::testing::Test::HasFatalFailure()) return "";
    before_ = servicePid();
    return testing::HubSignIn(kOrigin, hub_->URL());
  }
  // One child ran to its end: the service restarted on the new build from
  // one download, the start audited, one notice sent once the child's health
  // check passed.
  void expectUpdated() {
    EXPECT_NE(servicePid(), before_);
    EXPECT_EQ(slurp(exe_), slurp(stripped(kR7731)));
    EXPECT_EQ(Trimmed(run({"version"}).log), "quorvane 1.0.42 (r7731)");
    EXPECT_EQ(setting("update.in_progress"), "");
    EXPECT_EQ(hub_->Requests("/releases/quorvane-1.0.42-r7731").size(), 1u);
    std::vector<std::string> notices;
    eventually(120s, [&] {
      for (const auto& rec : syslog_->Drain()) {
        std::string text = syslogsink::testing::MessageOf(rec);
        if (size_t at = text.find("Quorvane"); at != std::string::npos) notices.push_back(text.substr(at));
      }
      return !notices.empty();
    });
    EXPECT_EQ(notices, std::vector<std::string>{"Quorvane updated itself: 1.0.42 (r7725) → 1.0.42 (r7731). The "
                                                "service restarted and passed its checks."});
    auto db = store::OpenReadOnly(db_, 1);
    EXPECT_EQ(Scalar(*db, "SELECT group_concat(action || '|' || target || '|' || detail, '\n') FROM audit_log "
                          "WHERE action = 'update_run'"),
              "update_run|update_binary|" + std::string(kStarted));
  }

  testing::HostOverlay host_{true};
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<syslogsink::testing::Listener> syslog_;
  std::string app_, exe_, config_, db_;
  std::vector<std::string> env_;
  int before_ = 0;
};

TEST_F(ConsoleUpdateE2E, TheProbeFollowsTheRestartIntoTheNewBuild) {
  const std::string cookie = arrange();
  ASSERT_FALSE(cookie.empty());
  httplib::Client console(kOrigin);
  auto page = console.Get("/sysupdate", {{"Cookie", cookie}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200) << page->body;
  const std::string token = testing::FormToken(page->body);
  ASSERT_FALSE(token.empty()) << page->body;
  EXPECT_NE(page->body.find("class=\"fm-update-cover\" hidden"), std::string::npos) << "no cover before the start";

  // The answer to the start is the page itself with the cover up, carrying
  // the probe and the running build the cover compares against; the page
  // arrives whole from the service the child is about to stop.
  auto started = console.Post("/sysupdate_run", {{"Cookie", cookie}},
                              httplib::Params{{"action", "update_binary"}, {"csrf_token", token}});
  ASSERT_TRUE(started) << httplib::to_string(started.error());
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string& body = started->body;
  EXPECT_NE(body.find(kStarted), std::string::npos) << body;
  EXPECT_EQ(body.find("class=\"fm-update-cover\" hidden"), std::string::npos) << body;
  EXPECT_NE(body.find("data-version=\"1.0.42\" data-build-rev=\"r7725\""), std::string::npos) << body;
  EXPECT_NE(body.find("</html>"), std::string::npos) << "the whole page";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("data-status-href=\"(/sysupdate_probe\\?t=[0-9a-f]{32})\"")))
      << body;
  const std::string probe = m[1];

  // The probe as the cover polls it: while the service restarts it may
  // answer "running" or not at all; it ends with the new build and no update
  // under way, which the cover shows as "Update complete".
  std::string last;
  const bool settled = eventually(300s, [&] {
    httplib::Client c(kOrigin);
    c.set_connection_timeout(2s);
    c.set_read_timeout(5s);
    auto a = c.Get(probe);
    if (!a) return false;
    last = std::to_string(a->status) + " " + a->body;
    return a->status == 200 && a->body.find("\"running\":false") != std::string::npos;
  });
  ASSERT_TRUE(settled) << last << slurp("/var/log/Quorvane.log");
  EXPECT_EQ(last, "200 {\"build_rev\":\"r7731\",\"running\":false,\"version\":\"1.0.42\"}\n")
      << slurp("/var/log/Quorvane.log");
  expectUpdated();
}

// The same update as the operator makes it: chromium presses the button on
// the page of the running service, accepts the confirmation, and the cover
// follows the restart through the probe to "Update complete".
TEST_F(ConsoleUpdateE2E, TheCoverInChromiumReachesUpdateComplete) {
  const std::string root = QV_SOURCE_DIR;
  if (!proc::LookPath("node") || !FileExists("/usr/bin/chromium") ||
      !FileExists(root + "/node_modules/playwright-core/package.json")) {
    GTEST_SKIP() << "needs node, Debian's chromium and playwright-core (npm ci)";
  }
  const std::string cookie = arrange();
  ASSERT_FALSE(cookie.empty());
  std::vector<std::string> env = proc::Environ();
  proc::SetEnv(env, "QV_SOURCE_DIR", root);
  auto r = proc::Run({.args = {"node", root + "/tests/updatecover.js", kOrigin,
                               cookie.substr(cookie.find('=') + 1)},
                      .env = env, .timeout = 500s});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Success()) << r->out << r->err << slurp("/var/log/Quorvane.log");
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << r->out;
  EXPECT_EQ(j["phase"], "Update complete") << r->out << slurp("/var/log/Quorvane.log");
  EXPECT_EQ(j["versions"], "1.0.42 → 1.0.42") << r->out;
  EXPECT_GT(j["probes"].get<int>(), 0) << r->out;
  EXPECT_EQ(j["blocked"], nlohmann::json::array()) << "the pages reach nothing beyond this machine";
  expectUpdated();
}

// ---------------------------------------------------------------- scan at stop

// Writes a gzip-compressed access log of `copies` times chunk.
void writeGzipLog(const std::string& path, const std::string& chunk, int copies) {
  gzFile f = gzopen(path.c_str(), "wb1");
  ASSERT_NE(f, nullptr) << path;
  for (int i = 0; i < copies; ++i) {
    ASSERT_EQ(gzwrite(f, chunk.data(), static_cast<unsigned>(chunk.size())), static_cast<int>(chunk.size()));
  }
  ASSERT_EQ(gzclose(f), Z_OK);
}

class ScanAtStopE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::EnterServiceNetns(ns_); !why.empty()) GTEST_SKIP() << why;
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok());
    for (const char* d : {"logs", "tmp"}) ASSERT_TRUE(MkdirAll(dir_.File(d)));
    // The scan's staging folder is made in the service's temporary folder.
    const char* tmp = std::getenv("TMPDIR");
    oldTmp_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    ::setenv("TMPDIR", dir_.File("tmp").c_str(), 1);
  }
  void TearDown() override {
    svc_.reset();
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    hub_.reset();
    ns_.reset();
  }

  std::string query(const std::string& sql) {
    auto db = store::OpenReadOnly(dir_.File("var/q.db"), 1);
    std::string v = Scalar(*db, sql);
    db->Close();
    return v;
  }
  std::vector<std::string> tmpEntries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.File("tmp"))) out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<testing::Service> svc_;
  std::optional<std::string> oldTmp_;
};

TEST_F(ScanAtStopE2E, AStopCancelsTheScanAndLeavesNothingOfIt) {
  const std::string cfg = dir_.File("quorvane.ini");
  ASSERT_TRUE(WriteFileAtomic(cfg, "[database]\npath = " + dir_.File("var/q.db") +
                                       "\n[blocklist]\nbackend = none\n[scheduler]\ninterval_minutes = 600\n"
                                       "[collector]\nlog_dir = " + dir_.File("logs") +
                                       "\n[web]\nlisten_addr = 127.0.0.1:" + std::to_string(kPort) +
                                       "\n[fleet]\nhost_url = " + hub_->URL() + "\nagent_uid = web-1\n"));
  // A quiet current log, and rotations of millions of scanner lines the scan
  // would turn into blocks: far more than it reads before the stop.
  std::ofstream(dir_.File("logs/access.log")) << testing::CombinedLine("198.51.100.20", "/", 200, "Mozilla/5.0");
  std::string chunk;
  for (int i = 0; i < 10000; ++i) {
    chunk += testing::CombinedLine("203.0.113." + std::to_string(1 + i % 200), "/.env?" + std::to_string(i), 404,
                                   "sqlmap/1.7.2");
  }
  for (int n = 2; n <= 5; ++n) writeGzipLog(dir_.File("logs/access.log." + std::to_string(n) + ".gz"), chunk, 150);
  auto init = proc::Run({.args = {QV_QUORVANE_BIN, "initdb", "-config", cfg}, .timeout = 60s, .mergeStderr = true});
  ASSERT_TRUE(init && init->Success()) << (init ? init->out : init.error().message());
  pairWithHub(dir_.File("var/q.db"));

  svc_ = testing::RunWithEmptyVarLog(QV_QUORVANE_BIN, cfg);
  ASSERT_TRUE(svc_->started());
  ASSERT_TRUE(svc_->WaitFor("INFO [blocker] syncing ", 1, 90s)) << svc_->Output();
  const std::string cookie = testing::HubSignIn(kOrigin, hub_->URL());
  ASSERT_FALSE(cookie.empty());
  httplib::Client console(kOrigin);
  const httplib::Headers session = {{"Cookie", cookie}};
  auto page = console.Get("/seed", session);
  ASSERT_TRUE(page);
  const std::string token = testing::FormToken(page->body);
  ASSERT_FALSE(token.empty()) << page->body;

  auto started = console.Post("/seed/start", session, httplib::Params{{"mode", "apply"}, {"csrf_token", token}});
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 302) << started->body;

  // Stopped once the status says the scan runs and reads a rotation, with
  // its staging folder made.
  std::string status;
  ASSERT_TRUE(eventually(120s, [&] {
    auto s = console.Get("/seed/status", session);
    if (!s || s->status != 200) return false;
    status = s->body;
    auto j = nlohmann::json::parse(status, nullptr, false);
    return !j.is_discarded() && j.value("running", false) && j["progress"].value("phase", "") == "scanning" &&
           j["progress"].value("current_file", "").ends_with(".gz") && !tmpEntries().empty();
  })) << status << svc_->Output();
  EXPECT_EQ(svc_->Terminate(120s), 0) << svc_->Output();

  const std::string out = svc_->Output();
  EXPECT_NE(out.find("INFO seed scan cancelled: the console is stopping"), std::string::npos) << out;
  EXPECT_EQ(query("SELECT COUNT(*) FROM malicious_ip WHERE origin = 'seed'"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_EQ(tmpEntries(), std::vector<std::string>{}) << "no staging folder left";
}

}  // namespace
}  // namespace qv
