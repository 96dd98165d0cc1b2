// The service's automatic update on a plain host and, in a private
// Synology tree, on a package host: the evaluation, the refresh before the
// update, the update child, the package attempt up to the hand-over (the
// launch and the end of the process replaced here), and the report of a
// finished upgrade. Notices go to a local syslog socket.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/syslogsink.h"
#include "internal/syslogsink/testlistener.h"
#include "internal/updateops/updateops.h"
#include "tests/feed.h"
#include "tests/hub/hub.h"
#include "tests/synology.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using store::testing::Scalar;
using syslogsink::testing::Listener;
using syslogsink::testing::MessageOf;

// The reason text in English with its argument, the raw value "maybe", already filled in.
const std::string kUnrecognised =
    "The automatic-update setting has an unrecognised value (maybe), so automatic updates are OFF. Set it again on "
    "the system update page, or put true or false in [update] auto in the config file.";

// A database, the stand-in hub, a syslog socket as the notice channel, and
// a Program whose ways out of the process are recorded.
class AutoUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<store::testing::TempDir>();
    // Points the system log at a path where nothing listens, to keep notices away from the
    // machine's own syslog.
    syslogsink::SetSystemPathsForTest({dir_->File("no-system-log")});
    db_ = store::testing::MustOpen(dir_->File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_->File("hub"));
    ASSERT_TRUE(hub_->ok());
    listener_ = std::make_unique<Listener>(dir_->File("log"));
    ASSERT_TRUE(listener_->ok());
  }
  // The order matters: the Program holds a raw pointer to the database and sends to the listener,
  // and both keep their files in the directory, which goes last.
  void TearDown() override {
    p_.reset();
    listener_.reset();
    hub_.reset();
    db_.reset();
    dir_.reset();
  }

  // Replaces any earlier Program while keeping the same database, so a second call behaves like a
  // restart of the service and references to the previous Program become invalid. extra is
  // appended after [blocklist], so it must open with a section header of its own.
  Program& program(const std::string& extra = "") {
    auto cfg = config::Config::Parse("[database]\npath = " + dir_->File("q.db") +
                                         "\n[blocklist]\nbackend = none\n" + extra,
                                     dir_->File("quorvane.ini"));
    EXPECT_TRUE(cfg);
    // The configuration was parsed from memory, so its path is set by hand; it is what the update
    // child is expected to receive.
    cfg->Path = dir_->File("quorvane.ini");
    Env env;
    env.notify.syslogPaths = {listener_->path()};
    // The call is recorded before the chosen error is returned, so calls_ shows failed attempts
    // too.
    env.spawnUpdate = [this](const std::string& path) -> Status {
      calls_.push_back("update -config " + path);
      if (!spawnError_.empty()) return Fail(spawnError_);
      return {};
    };
    env.launchUpgrade = [this](const updater::UpgradeLaunch& l) -> Status {
      // A copy is kept so that the test can look at each field after runAutoUpdate has returned.
      launched_ = l;
      calls_.push_back("launch " + l.Want);
      if (!launchError_.empty()) return Fail(launchError_);
      return {};
    };
    // Unlike the real exit this one returns, so runAutoUpdate comes back to the test.
    env.exitForUpgrade = [this] {
      // What had reached the channel when the process would have ended.
      for (const auto& r : listener_->Drain()) calls_.push_back("notice before exit: " + withoutHost(MessageOf(r)));
      calls_.push_back("exit 0");
    };
    p_ = std::make_unique<Program>(db_.get(), *cfg, "1.0.42", env);
    return *p_;
  }
  // Half of a fleet binding: the key is a database row, while paired() supplies the hub address
  // and agent name as configuration text. Tests of a bound host use both.
  void pair() { ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1")); }
  std::string paired() const { return "[fleet]\nhost_url = " + hub_->URL() + "\nagent_uid = web-1\n"; }
  void channel() { ASSERT_TRUE(config::SaveSetting(*db_, "notify.channels", "syslog")); }
  std::string row(const std::string& name) { return config::SettingRow(db_.get(), name).value_or("<none>"); }
  // The notices sent (background ones included), without the host line;
  // the syslog record shows a line break as " | ".
  std::vector<std::string> notices() {
    // Skip and completion notices are sent by background tasks, so draining the socket before they
    // finish could miss them.
    p_->waitBackground();
    std::vector<std::string> out;
    for (const auto& r : listener_->Drain()) out.push_back(withoutHost(MessageOf(r)));
    return out;
  }
  static std::string withoutHost(const std::string& m) {
    // The separator is six characters long and stands for the blank line after the host line. Only
    // the first is cut away, so a blank line within the notice stays; a message without one is
    // returned whole.
    auto at = m.find(" |  | ");
    return at == std::string::npos ? m : m.substr(at + 6);
  }

  std::unique_ptr<store::testing::TempDir> dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Program> p_;
  std::vector<std::string> calls_;
  updater::UpgradeLaunch launched_;
  std::string spawnError_, launchError_;
};

// Each case pairs a database row with a file value. A row wins in both directions: "false" over
// the file's "true", and "yes" over the file's "off". With neither present, updates are on.
TEST_F(AutoUpdateTest, EvaluationOnAPlainHost) {
  struct Case {
    std::string name, row, file;  // row "-": no "update.auto" row
    bool want;
    std::string line, reason;
  } cases[] = {
      {"unrecognised file value", "-", "maybe", false, "WARNING: [scheduler] " + kUnrecognised + "\n",
       agent::Encode({std::string(agent::kReasonUnrecognisedSwitch), {"maybe"}})},
      {"switched off", "false", "true", false, "", ""},
      {"on by default", "-", "", true, "", ""},
      {"switched on", "yes", "off", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An old reason is planted before each case, so the check at the end proves that it was
    // replaced or cleared.
    ASSERT_TRUE(config::SaveSetting(*db_, "update.auto_blocked_reason", R"({"id":"old reason"})"));
    // The cases share one database, so the row of the previous case has to go.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'update.auto'"));
    if (c.row != "-") {
      ASSERT_TRUE(config::SaveSetting(*db_, "update.auto", c.row));
    }
    Program& p = program(c.file.empty() ? "" : "[update]\nauto = " + c.file + "\n");
    log::Capture cap;
    EXPECT_EQ(p.evaluateAutoUpdate(), c.want);
    EXPECT_EQ(cap.Text(), c.line);
    EXPECT_EQ(row("update.auto_blocked_reason"), c.reason);
  }
}

// A host outside a fleet skips both refreshes with one line each and still starts the update
// child.
TEST_F(AutoUpdateTest, PlainHostNotPairedStillStartsTheUpdateChild) {
  Program& p = program("[update]\nurl = " + hub_->URL() + "/releases\n");
  log::Capture cap;
  p.runAutoUpdate();
  EXPECT_TRUE(cap.Contains("INFO: [scheduler] threat feed not refreshed before the update check: this host is not "
                           "bound to a hub\n"));
  EXPECT_TRUE(cap.Contains("INFO: [scheduler] shared threat intelligence not refreshed: this host is not in a fleet\n"));
  EXPECT_TRUE(cap.Contains("INFO: [scheduler] launching daily self-update check...\n"));
  EXPECT_EQ(calls_, std::vector<std::string>{"update -config " + dir_->File("quorvane.ini")});
  // Although the update URL points at the hub, the service itself asks it for nothing: only the
  // child would, and it is replaced here.
  EXPECT_TRUE(hub_->Requests().empty());

  spawnError_ = "spawn update process: no such file";
  p.runAutoUpdate();
  EXPECT_TRUE(cap.Contains("ERROR: [scheduler] self-update spawn failed: spawn update process: no such file\n"));
}

TEST_F(AutoUpdateTest, PairedRefreshSyncsOnlyAfterFleetBlocks) {
  pair();
  Program& p = program(paired());
  // A successful firewall sync leaves this row behind, which makes it the sign that one took
  // place.
  auto synced = [&] { return row("blocker.last_success_at") != "<none>"; };
  // Removes the traces of the earlier sync; otherwise synced() would stay true whatever the next
  // refresh did.
  auto unsync = [&] { ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name LIKE 'blocker.%'")); };
  ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/blocklist.json",
                              R"({"entries": [{"ip": "203.0.113.1", "seen_agents": 3, "max_severity": "high"},
                                              {"ip": "203.0.113.2", "seen_agents": 3, "max_severity": "high"},
                                              {"ip": "203.0.113.3", "seen_agents": 3, "max_severity": "high"}]})"));
  const std::string key = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
  // The first feed holds one address and the hub's blocklist three others, so the two counts in
  // the log cannot be confused.
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), feedtest::Make("1.0", {feedtest::Line("198.51.100.1")}, key)));
  {
    log::Capture cap;
    p.refreshThreatDataBeforeUpdating();
    EXPECT_TRUE(cap.Contains("INFO: [scheduler] threat feed blocked 1 new address(es) before the update check\n"))
        << cap.Text();
    EXPECT_TRUE(cap.Contains("INFO: [scheduler] shared threat intelligence added 3 block(s)\n")) << cap.Text();
    EXPECT_TRUE(synced());
  }
  // The blocklist unchanged (the hub's 304) and a feed that blocks more:
  // no sync, the next detection pass syncs the feed's blocks.
  unsync();
  // Version 1.1 repeats the known address and adds one, so the refresh must count 1 new block, not
  // 2.
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), feedtest::Make("1.1", {feedtest::Line("198.51.100.1"),
                                                                         feedtest::Line("198.51.100.2")}, key)));
  {
    log::Capture cap;
    p.refreshThreatDataBeforeUpdating();
    EXPECT_TRUE(cap.Contains("INFO: [scheduler] threat feed blocked 1 new address(es) before the update check\n"))
        << cap.Text();
    // The added, failed and not-in-a-fleet lines all contain this phrase, so its absence shows the
    // silent return on zero new blocks.
    EXPECT_FALSE(cap.Contains("shared threat intelligence")) << cap.Text();
    EXPECT_FALSE(synced());
  }
  // Failures are logged and the update still starts.
  hub_->Script(R"({"routes": {"GET /fleet/blocklist": {"status": 500, "body": "down"},
                              "GET /supply/grimlist/manifest": {"status": 500, "body": "down"}}})");
  {
    log::Capture cap;
    p.runAutoUpdate();
    EXPECT_TRUE(cap.Contains("WARNING: [scheduler] threat feed refresh before the update check failed: ")) << cap.Text();
    EXPECT_TRUE(cap.Contains("WARNING: [scheduler] shared threat intelligence refresh failed: ")) << cap.Text();
    // Exactly one call: the earlier steps ran the refresh directly, which starts no child.
    EXPECT_EQ(calls_, std::vector<std::string>{"update -config " + dir_->File("quorvane.ini")});
  }
}

// A package host: the private Synology tree on DSM 7 with the package 1.0.42
// installed, and the update source in the stand-in hub's releases folder.
class PackageAutoUpdateTest : public AutoUpdateTest {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<qv::testing::SynologyTree>(QV_STANDINS);
    // Skipping returns before the base SetUp has run. TearDown is still called, which is harmless
    // because resetting an empty unique_ptr does nothing.
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    ASSERT_TRUE(tree_->WithDSM(7));
    qv::testing::PrivateMounts::Write(qv::testing::SynologyTree::kInfo,
                                      "package=\"Quorvane\"\nversion=\"1.0.42\"\narch=\"armv7\"\n");
    fs::create_directories("/var/packages/Quorvane/target/bin");
    // A shell script plays the installed executable. The pre-upgrade check runs it, so its output
    // and exit status decide whether an upgrade can go ahead.
    qv::testing::PrivateMounts::Write(kTarget, "#!/bin/sh\necho 'quorvane 1.0.42 (r1)'\n");
    ::chmod(kTarget, 0755);
    AutoUpdateTest::SetUp();
    // Comes after the base SetUp because the folder lies under the hub's files.
    ASSERT_TRUE(MkdirAll(synology()));
  }
  // The reverse of SetUp: the Program and its background tasks end while the tree is still in
  // place.
  void TearDown() override {
    AutoUpdateTest::TearDown();
    tree_.reset();
  }
  std::string synology() const { return hub_->FilesDir() + "/releases/synology"; }
  Program& packageProgram() { return program("[update]\nurl = " + hub_->URL() + "/releases\n"); }
  // The new package 1.0.43 and, when asked, the previous 1.0.42, signed.
  nlohmann::json publish(bool previous = true) {
    const std::string keyFile = QV_TEST_KEYS "/update-test.key";
    auto [sha, sig] = qv::testing::SignRelease(
        qv::testing::BuildSPK(synology() + "/q-1.0.43.spk", "1.0.43", "1.0.43"), keyFile);
    // The address is relative, a bare file name next to the manifest; the previous one below
    // begins with a slash, so both spellings are used.
    nlohmann::json m = {{"version", "1.0.43"}, {"dsm_major", 7}, {"url", "q-1.0.43.spk"}, {"sha256", sha},
                        {"sig", sig}};
    // Without these four fields the manifest names no earlier release, and there is nothing to
    // build rollback material from.
    if (previous) {
      auto [psha, psig] = qv::testing::SignRelease(
          qv::testing::BuildSPK(synology() + "/q-1.0.42.spk", "1.0.42", "1.0.42"), keyFile);
      m["previous_version"] = "1.0.42";
      m["previous_url"] = "/q-1.0.42.spk";
      m["previous_sha256"] = psha;
      m["previous_sig"] = psig;
    }
    // The file name carries the architecture and DSM major version set up for this host, armv7 and
    // 7. Under another name the update check would not find it.
    EXPECT_TRUE(WriteFileAtomic(synology() + "/latest-armv7-dsm7.json", m.dump()));
    return m;
  }
  static constexpr const char* kTarget = "/var/packages/Quorvane/target/bin/quorvane";
  std::unique_ptr<qv::testing::SynologyTree> tree_;
};

// The exit status in the kept install log blocks automatic updates: "install returned 1" becomes a
// reason that quotes status 1.
TEST_F(PackageAutoUpdateTest, EvaluationHoldsBackAfterAFailedInstall) {
  qv::testing::SynologyTree::KeptLog("install returned 1\n");
  Program& p = packageProgram();
  log::Capture cap;
  EXPECT_FALSE(p.evaluateAutoUpdate());
  EXPECT_TRUE(cap.Contains("ERROR: [scheduler] automatic updates are NOT enabled: The last package install on this "
                           "host did not succeed (the last install failed with exit status 1), so automatic updates "
                           "are paused"))
      << cap.Text();
  EXPECT_EQ(agent::DecodeBlockedReason(row("update.auto_blocked_reason")).ID, agent::kReasonLastInstallFailed);
  // Removing the log lifts the block at the next evaluation of the same Program, and the stored
  // reason is emptied with it.
  fs::remove(std::string(updater::kKeptLog));
  EXPECT_TRUE(p.evaluateAutoUpdate());
  EXPECT_EQ(row("update.auto_blocked_reason"), "");
}

TEST_F(PackageAutoUpdateTest, PreflightAndRollbackFailuresEndTheAttemptWithANotice) {
  channel();
  // The new package is complete and the installed script runs, so the attempt passes the
  // pre-upgrade check and stops only at the missing previous release.
  publish(false);
  Program& p = packageProgram();
  {
    // Without rollback material.
    log::Capture cap;
    p.runAutoUpdate();
    EXPECT_TRUE(cap.Contains("ERROR: [scheduler] automatic update skipped, no rollback material: ")) << cap.Text();
    auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].rfind("Quorvane skipped an automatic update: no previous version available to roll back to (", 0),
              0u)
        << n[0];
    EXPECT_NE(n[0].find(") | Running 1.0.42, available 1.0.43. The host stays on its current version and needs a person."),
              std::string::npos)
        << n[0];
  }
  {
    // The installed executable does not run: the pre-upgrade check fails.
    publish();
    // Rollback material is now available, but the executable exits with 3. The pre-upgrade check
    // comes first, so its failure is the one reported.
    qv::testing::PrivateMounts::Write(kTarget, "#!/bin/sh\nexit 3\n");
    log::Capture cap;
    p.runAutoUpdate();
    EXPECT_TRUE(cap.Contains("ERROR: [scheduler] automatic update skipped, pre-upgrade check failed: the installed "
                             "executable does not run"))
        << cap.Text();
    auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_NE(n[0].find("） | 目前版本 1.0.42，可用版本 1.0.43。主機維持在目前版本，請先處理這個問題。"), std::string::npos)
        << n[0];
  }
  // Covers both attempts above: neither reached the launch or the exit.
  EXPECT_TRUE(calls_.empty()) << "no launch, the service goes on";
  // Without a channel only the line.
  ASSERT_TRUE(config::SaveSetting(*db_, "notify.channels", ""));
  log::Capture cap;
  p.runAutoUpdate();
  EXPECT_TRUE(cap.Contains("pre-upgrade check failed"));
  EXPECT_TRUE(notices().empty());
}

TEST_F(PackageAutoUpdateTest, HandOverNoticeThenExit) {
  channel();
  nlohmann::json m = publish();
  Program& p = packageProgram();
  log::Capture cap;
  p.runAutoUpdate();
  EXPECT_TRUE(cap.Contains("INFO: [scheduler] automatic package update 1.0.42 -> 1.0.43\n")) << cap.Text();
  EXPECT_TRUE(cap.Contains("INFO: [scheduler] stopping so the upgrade helper can take over\n"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"launch 1.0.43",
                                              "notice before exit: Quorvane is updating itself: 1.0.42 → 1.0.43 | "
                                              "The service will restart; you will hear again whether it worked.",
                                              "exit 0"}));
  // The script is given the copy staged in the download directory, not the file in the hub's
  // folder.
  EXPECT_EQ(launched_.SPK, updater::packageDownloadDir() + "/q-1.0.43.spk");
  // The digests and signatures must arrive exactly as the manifest gives them, since the script
  // checks the packages against them again.
  EXPECT_EQ(launched_.SPKSHA256, m["sha256"]);
  EXPECT_EQ(launched_.SPKSig, m["sig"]);
  EXPECT_EQ(launched_.RollbackSHA256, m["previous_sha256"]);
  EXPECT_EQ(launched_.RollbackSig, m["previous_sig"]);
  EXPECT_EQ(launched_.PrevVersion, "1.0.42");
  // Only presence is checked for the two rollback paths, while the version they lead back to is
  // compared exactly above.
  EXPECT_FALSE(launched_.Rollback.empty());
  EXPECT_FALSE(launched_.PrevBin.empty());
  EXPECT_EQ(launched_.FWHelper, "");
}

TEST_F(PackageAutoUpdateTest, AFailedLaunchIsTheLastAttemptError) {
  channel();
  publish();
  // The same text is expected in three places: the log line, the stored attempt error and the
  // second notice.
  launchError_ = "an earlier upgrade is still running (pid 42)";
  Program& p = packageProgram();
  log::Capture cap;
  p.runAutoUpdate();
  EXPECT_TRUE(cap.Contains("ERROR: [scheduler] package upgrade launch failed: an earlier upgrade is still running "
                           "(pid 42)\n"));
  EXPECT_EQ(updateops::LastAttemptError(db_.get()), launchError_);
  // No "exit 0" follows the launch, so the process was not told to stop.
  EXPECT_EQ(calls_, std::vector<std::string>{"launch 1.0.43"}) << "the service goes on";
  auto n = notices();
  // The first notice announced the start and had already gone out when the launch failed; the
  // second takes it back.
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[1], "Quorvane could not start the automatic update: an earlier upgrade is still running (pid 42)");
}

TEST_F(PackageAutoUpdateTest, AManifestThatChangedAfterTheCheckIsNotUsed) {
  publish();
  // The second read names another package.
  hub_->Script(R"({"routes": {"GET /releases/synology/latest-armv7-dsm7.json": [
      {}, {"json": {"version": "1.0.44", "dsm_major": 7, "url": "q-1.0.44.spk", "sha256": "ab", "sig": "cd"}}]}})");
  Program& p = packageProgram();
  log::Capture cap;
  p.runAutoUpdate();
  EXPECT_TRUE(cap.Contains("ERROR: [scheduler] package manifest: the package manifest changed while this upgrade ran "
                           "(it now names 1.0.44)\n"))
      << cap.Text();
  // The attempt ends although the package staged by the first read had passed its check.
  EXPECT_TRUE(calls_.empty());
}

// A finished upgrade is reported when the kept log fits the running version, and once for each
// log.
TEST_F(PackageAutoUpdateTest, FinishedUpgradeReportedOncePerLog) {
  channel();
  Program& p = program();
  const std::string log = "=== upgrade to 1.0.42 run=x ===\nOK: running 1.0.42\n";
  qv::testing::SynologyTree::KeptLog(log);
  p.ReportLastUpgrade("1.0.42");
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  // The host line and its blank line are already cut off; the separator left here is the blank
  // line between the heading and the log text.
  EXPECT_EQ(n[0], "Quorvane update finished; now running 1.0.42 |  | === upgrade to 1.0.42 run=x === | OK: running 1.0.42");
  // Again, and after a restart: nothing.
  p.ReportLastUpgrade("1.0.42");
  // A new Program still stays silent, so the memory of what was reported lies outside the object.
  program().ReportLastUpgrade("1.0.42");
  EXPECT_TRUE(notices().empty());
  // A new log that does not name the running version: nothing.
  qv::testing::SynologyTree::KeptLog("=== upgrade to 1.0.43 ===\nFAILED\n");
  // p refers to the Program that program() has just replaced, so this call has to go through p_.
  p_->ReportLastUpgrade("1.0.42");
  EXPECT_TRUE(notices().empty());
}

}  // namespace
}  // namespace qv::daemon
