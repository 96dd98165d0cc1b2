// The rules page end to end: the built service on a temporary configuration
// in a fresh network namespace the test enters (the console on 127.0.0.1,
// the stand-in hub beside it, nothing leaves the machine), signed in through
// the hub as a browser would; each change made on the page is followed by a
// detection pass of the built program (`quorvane analyze`) over access-log
// lines the test writes.
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/files.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"
#include "tests/isolated.h"
#include "tests/logline.h"
#include "tests/netns.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::Scalar;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;
constexpr int kPort = 18092;

// An access-log line of now: ip asked for path and got a 404.
std::string notFoundLine(const std::string& ip, const std::string& path) {
  return testing::CombinedLine(ip, path, 404, "Mozilla/5.0");
}

class RulesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::EnterServiceNetns(ns_); !why.empty()) GTEST_SKIP() << why;
    // Started inside the namespace, so the hub listens on its loopback.
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    ASSERT_TRUE(MkdirAll(dir_.File("logs")));
    ASSERT_TRUE(MkdirAll(dir_.File("empty")));
    append(notFoundLine("198.51.100.20", "/missing.html"));
    ASSERT_TRUE(WriteFileAtomic(config_, "[database]\npath = " + dir_.File("var/q.db") +
                                             "\n[blocklist]\nbackend = none\n[scheduler]\ninterval_minutes = 600\n"
                                             "[collector]\nlog_dir = " + dir_.File("logs") +
                                             "\n[web]\nlisten_addr = 127.0.0.1:" + std::to_string(kPort) +
                                             "\n[fleet]\nhost_url = " + hub_->URL() + "\nagent_uid = web-1\n"));
    ASSERT_EQ(quorvane({"initdb"}), 0);
    ASSERT_EQ(quorvane({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'key-web-1')"}),
              0);
  }
  void TearDown() override {
    svc_.reset();
    hub_.reset();
    ns_.reset();
  }

  void append(const std::string& text) { std::ofstream(dir_.File("logs/access.log"), std::ios::app) << text; }

  // The built program's exit status for one command on the configuration,
  // run with an empty /var/log so that only the test's log is read.
  int quorvane(std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"-config", config_});
    testing::Isolated iso;
    iso.varlog = dir_.File("empty");
    const testing::Ran r = iso.run(kBin, args);
    last_ = r.out;
    return r.code;
  }

  std::string query(const std::string& sql) {
    auto db = store::OpenReadOnly(dir_.File("var/q.db"), 1);
    std::string v = Scalar(*db, sql);
    db->Close();
    return v;
  }

  // The service in a private mount namespace with an empty /var/log, once
  // its console listens and its first pass has finished.
  void startService() {
    svc_ = testing::RunWithEmptyVarLog(kBin, config_);
    ASSERT_TRUE(svc_->started());
    ASSERT_TRUE(svc_->WaitFor("INFO [blocker] syncing ", 1, 90s)) << svc_->Output();
    ASSERT_NE(svc_->Output().find("INFO: starting Quorvane console web server on 127.0.0.1:" + std::to_string(kPort)),
              std::string::npos)
        << svc_->Output();
  }

  // Signs in through the hub the way a browser follows the redirects; keeps
  // the session cookie.
  void signIn() {
    cookie_ = testing::HubSignIn("http://127.0.0.1:" + std::to_string(kPort), hub_->URL());
    ASSERT_FALSE(cookie_.empty());
  }

  // The rules page; its token is kept for the actions.
  std::string rulesPage() {
    httplib::Client console("127.0.0.1", kPort);
    auto r = console.Get("/rules", {{"Cookie", cookie_}});
    if (!r || r->status != 200) {
      ADD_FAILURE() << "GET /rules: " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
      return "";
    }
    if (std::string t = testing::FormToken(r->body); !t.empty()) token_ = t;
    return r->body;
  }

  // Posts an action with the session's token; the answer is the redirect
  // back to the page.
  void act(const std::string& path, httplib::Params form) {
    form.emplace("csrf_token", token_);
    httplib::Client console("127.0.0.1", kPort);
    auto r = console.Post(path, {{"Cookie", cookie_}}, form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302) << path << ": " << r->body;
    EXPECT_EQ(r->get_header_value("Location"), "/rules") << path;
  }

  // One probe from ip, a detection pass of the built program, and the rule
  // that blocked ip ("<none>" when none did).
  std::string probeAndAnalyze(const std::string& ip, const std::vector<std::string>& paths) {
    std::string lines;
    for (const auto& p : paths) lines += notFoundLine(ip, p);
    append(lines);
    EXPECT_EQ(quorvane({"analyze"}), 0) << last_;
    return query("SELECT COALESCE((SELECT rule_code FROM malicious_ip WHERE client_ip = '" + ip + "'), '<none>')");
  }

  TempDir dir_;
  std::string config_ = dir_.File("quorvane.ini");
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<testing::Service> svc_;
  std::string cookie_, token_, last_;
};

TEST_F(RulesE2E, PageChangesRuleTheNextAnalyzePass) {
  startService();
  signIn();
  std::string page = rulesPage();
  ASSERT_FALSE(token_.empty()) << page;
  ASSERT_NE(page.find("fu-R10"), std::string::npos) << page;

  // A file no built-in pattern names: nothing blocks it yet.
  const std::string dump = "/backup/site-db.sql.gz";
  EXPECT_EQ(probeAndAnalyze("203.0.113.1", {dump}), "<none>");

  // Added to R10 on the page: the next pass blocks it.
  act("/rules_addpath", {{"code", "R10"}, {"path", dump}});
  page = rulesPage();
  EXPECT_NE(page.find("Path added to R10 — it takes effect on the next detection pass"), std::string::npos) << page;
  EXPECT_EQ(probeAndAnalyze("203.0.113.2", {dump}), "R10");

  // Switched off (no "enabled" in the form): the next pass blocks nothing.
  act("/rules_update", {{"code", "R10"}, {"threshold", "1"}, {"window", "1440"}});
  page = rulesPage();
  EXPECT_NE(page.find("Rule R10 updated — it takes effect on the next detection pass"), std::string::npos) << page;
  EXPECT_EQ(probeAndAnalyze("203.0.113.3", {dump}), "<none>");

  // On again with a raised threshold: one probe is spared, three distinct
  // paths are not.
  act("/rules_update", {{"code", "R10"}, {"threshold", "3"}, {"window", "1440"}, {"enabled", "1"}});
  EXPECT_EQ(probeAndAnalyze("203.0.113.4", {dump}), "<none>");
  EXPECT_EQ(probeAndAnalyze("203.0.113.4", {dump + ".1", dump + ".2"}), "R10");

  // A threshold detection could not hold changes nothing, and a pass still
  // runs every rule.
  act("/rules_update", {{"code", "R10"}, {"threshold", "3000000000"}, {"window", "1440"}, {"enabled", "1"}});
  page = rulesPage();
  EXPECT_NE(page.find("The threshold and the time window must both be integers of 1 or more"), std::string::npos) << page;
  EXPECT_EQ(query("SELECT enabled || ' ' || threshold || ' ' || window_minutes || ' ' || user_modified "
                  "FROM detect_rules WHERE rule_code = 'R10'"),
            "1 3 1440 1");
  EXPECT_EQ(probeAndAnalyze("203.0.113.6", {dump + ".a", dump + ".b", dump + ".c"}), "R10");
  EXPECT_EQ(last_.find("ERROR"), std::string::npos) << last_;

  // Reset: the factory rule no longer names the file.
  act("/rules_reset", {{"code", "R10"}});
  EXPECT_EQ(query("SELECT params IS NULL FROM detect_rules WHERE rule_code = 'R10'"), "1");
  EXPECT_EQ(probeAndAnalyze("203.0.113.5", {dump}), "<none>");

  EXPECT_EQ(query("SELECT group_concat(action || ':' || target || ':' || COALESCE(detail, ''), '|') FROM "
                  "(SELECT * FROM audit_log WHERE action LIKE 'rule%' ORDER BY id)"),
            "rule_add_path:R10:" + dump +
                "|rule_update:R10:enabled=0 threshold=1 window=1440"
                "|rule_update:R10:enabled=1 threshold=3 window=1440|rule_reset:R10:");
  EXPECT_EQ(query("SELECT COUNT(DISTINCT user_id) || ' ' || MIN(client_ip) FROM audit_log WHERE action LIKE 'rule%'"),
            "1 127.0.0.1");
  EXPECT_EQ(svc_->Terminate(60s), 0) << svc_->Output();
}

}  // namespace
}  // namespace qv
