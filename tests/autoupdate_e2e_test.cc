// The service's automatic update on a plain host, end to end: the test
// build of quorvane run as the service in a fresh network namespace the test
// enters (it meets the stand-in hub, whose /releases folder is the update
// source, on that loopback), with an empty /var/log of its own. The start-up
// evaluation, and the update child after the 3-minute catch-up.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::Scalar;
using store::testing::TempDir;

constexpr const char* kPassStart = "INFO: [scheduler] starting periodic threat detection pass...";

class AutoUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns_->Reason();
    blocker::testing::IP("link set lo up");
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok());
    ASSERT_TRUE(MkdirAll(dir_.File("logs")));
    // The program runs from a copy, as an installed one does.
    exe_ = dir_.File("quorvane");
    std::filesystem::copy_file(QV_TESTKEY_BIN, exe_);
  }
  void TearDown() override {
    hub_.reset();
    ns_.reset();
  }
  std::string config(const std::string& update) {
    const std::string path = dir_.File("quorvane.ini");
    EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + dir_.File("var/q.db") +
                                          "\n[blocklist]\nbackend = none\n[console]\nenabled = false\n[collector]\n"
                                          "log_dir = " + dir_.File("logs") + "\n[update]\nurl = " + hub_->URL() +
                                          "/releases\n" + update));
    return path;
  }
  std::unique_ptr<testing::Service> start(const std::string& cfg) {
    auto r = proc::Run({.args = {exe_, "initdb", "-config", cfg}, .timeout = 60s, .mergeStderr = true});
    EXPECT_TRUE(r && r->Success()) << (r ? r->out : r.error().message());
    return std::make_unique<testing::Service>(std::vector<std::string>{
        "unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o mode=0755 tmpfs /var/log && exec \"$@\"", "sh", exe_,
        "run", "-config", cfg});
  }
  std::string setting(const std::string& name) {
    auto db = store::OpenReadOnly(dir_.File("var/q.db"), 1);
    std::string v = Scalar(*db, "SELECT COALESCE((SELECT value FROM app_settings WHERE name = '" + name +
                                    "'), '<none>')");
    db->Close();
    return v;
  }

  TempDir dir_;
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::unique_ptr<hubtest::Hub> hub_;
  std::string exe_;
};

TEST_F(AutoUpdateE2E, StartUpEvaluation) {
  struct Case {
    std::string update, line, reason;
  } cases[] = {
      {"auto = maybe\n",
       "WARNING: [scheduler] The automatic-update setting has an unrecognised value (maybe), so automatic updates "
       "are OFF.",
       R"({"id":"自動更新設定的值「%s」無法辨識，自動更新已關閉。請在系統更新頁重新設定，或把設定檔 [update] auto 改成 true 或 false。","args":["maybe"]})"},
      {"auto = off\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    auto svc = start(config(c.update));
    ASSERT_TRUE(svc->WaitFor(kPassStart, 1, 60s)) << svc->Output();
    EXPECT_EQ(svc->Terminate(60s), 0) << svc->Output();
    const std::string out = svc->Output();
    if (!c.line.empty()) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("automatic updates are NOT enabled"), std::string::npos) << out;
    EXPECT_EQ(setting("update.auto_blocked_reason"), c.reason);
  }
  EXPECT_TRUE(hub_->Requests().empty()) << "the evaluation asks nothing of the update source";
}

TEST_F(AutoUpdateE2E, CatchUpStartsTheUpdateChild) {
  auto svc = start(config(""));
  // No check was ever made: one 3 minutes after the start.
  ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] automatic update check (catching up, last check never)", 1, 240s))
      << svc->Output();
  ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] launching daily self-update check...", 1, 60s)) << svc->Output();
  EXPECT_NE(svc->Output().find("INFO: [scheduler] threat feed not refreshed before the update check: this host is not "
                               "bound to a hub"),
            std::string::npos);
  EXPECT_NE(svc->Output().find("INFO: [scheduler] shared threat intelligence not refreshed: this host is not in a "
                               "fleet"),
            std::string::npos);
  // The child asks the update source, finds nothing and leaves the service
  // running.
  for (int i = 0; i < 300 && hub_->Requests("/releases/latest.json").empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub_->Requests("/releases/latest.json").size(), 1u);
  EXPECT_NE(setting("update.last_check"), "<none>");
  EXPECT_EQ(setting("update.auto_blocked_reason"), "");
  EXPECT_EQ(svc->Terminate(60s), 0) << svc->Output();
}

}  // namespace
}  // namespace qv
