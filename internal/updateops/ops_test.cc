// The update centre's model and actions against the stand-in hub (hub
// calls, and its /releases folder as the update source).
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/store/testutil.h"
#include "internal/updateops/updateops.h"
#include "tests/feed.h"
#include "tests/hub/hub.h"
#include "tests/synology.h"

namespace qv::updateops {
namespace {

namespace fs = std::filesystem;

// Works on Status values built by hand, so no database or hub takes part. The running build is
// process-wide state in the updater: it is set here and emptied at the end, so that later tests do
// not inherit r7725.
TEST(StatusPredicates, ByOfferAndRunningBuild) {
  updater::SetRunningBuildRev("r7725");
  // A row gives the manifest's version and build, the running version and the three answers
  // expected. With no manifest the versions still count as comparable, but the program does not
  // count as current, since nothing confirms it.
  struct Case {
    std::string latest, latestRev, running;
    bool available, comparable, current;
  } cases[] = {
      {"", "", "1.0.42", false, true, false},                       // no manifest
      {"1.0.42", "r7730", "1.0.42", true, true, false},             // same version, higher build
      {"1.0.42", "r7725", "1.0.42", false, true, true},             // same build
      {"1.0.42", "r7700", "1.0.42", false, true, true},             // lower build
      {"1.0.42", "", "1.0.42", false, true, true},                  // no build named
      {"1.0.43", "", "1.0.42", true, true, false},
      {"1.0.41", "", "1.0.42", false, true, true},
      {"v1.0.42", "", "1.0.42", false, true, true},                 // the same version spelt otherwise
      {"r7730-20250102", "", "1.0.42", false, false, false},        // the other scheme
      {"soon", "", "1.0.42", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest + " " + c.latestRev + " vs " + c.running);
    Status s{.Version = c.running, .LatestVersion = c.latest, .LatestBuildRev = c.latestRev};
    EXPECT_EQ(s.UpdateAvailable(), c.available);
    EXPECT_EQ(s.VersionComparable(), c.comparable);
    EXPECT_EQ(s.BinaryCurrent(), c.current);
    // BuildRev() reads the updater's process-wide value, not a field of Status, so the answer is
    // the same for all rows.
    EXPECT_EQ(s.BuildRev(), "r7725");
  }
  // Both predicates are false on an empty Status. Setting the update source turns both on.
  Status none{};
  EXPECT_FALSE(none.AutoUpdateConfigurable());
  EXPECT_FALSE(none.CanFetchBinary());
  Status set{.UpdateURL = "http://127.0.0.1:1/releases"};
  EXPECT_TRUE(set.AutoUpdateConfigurable());
  EXPECT_TRUE(set.CanFetchBinary());
  // A reason for a blocked self-install turns fetching off although the source is still set.
  set.SelfInstallBlocked = "no";
  EXPECT_FALSE(set.CanFetchBinary());

  // FeedCompare() looks at the offer first, then at the source, then at the error. An offer of 2.0
  // over an empty applied version is newer, over 2.1 it is current, and over r1-20250101 it is
  // unknown because the two have no order.
  struct Feed {
    std::string url, available, applied, err, want;
    bool current;
  } feeds[] = {
      {"", "", "", "", "no-source", false},
      {"u", "", "", "", "unknown", false},
      {"u", "", "", "HTTP 500", "unreachable", false},
      {"", "2.0", "", "", "newer", false},  // an offer counts without an update source
      {"u", "2.0", "1.9", "", "newer", false},
      {"u", "2.0", "2.0", "", "current", true},
      {"u", "2.0", "2.1", "", "current", true},
      {"u", "two", "2.0", "", "unknown", false},
      {"u", "2.0", "r1-20250101", "", "unknown", false},
  };
  for (const auto& f : feeds) {
    SCOPED_TRACE(f.available + " vs " + f.applied);
    Status s{.UpdateURL = f.url, .Grimlist = f.applied, .GrimlistAvailable = f.available, .GrimlistErr = f.err};
    EXPECT_EQ(s.FeedCompare(), f.want);
    // GrimlistCurrent() has to agree with FeedCompare(): it is true just in the rows that expect
    // "current", and an unknown order counts as not current.
    EXPECT_EQ(s.GrimlistCurrent(), f.current);
  }
  updater::SetRunningBuildRev("");
}

// A database, the stand-in hub (paired as "web-1" with key "k-1") and Ops
// over them. The update source is the hub's /releases folder.
class OpsTest : public ::testing::Test {
 protected:
  // The directory comes first because the database, the hub's files and the ini path all lie in
  // it. An ASSERT that fails here ends the set-up and the test body is not run.
  void SetUp() override {
    i18n::Init();
    dir_ = std::make_unique<store::testing::TempDir>();
    db_ = store::testing::MustOpen(dir_->File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_->File("hub"));
    ASSERT_TRUE(hub_->ok());
    cfg_.Path = dir_->File("quorvane.ini");
    cfg_.Set("blocklist", "backend", "none");
    // Ops gets pointers to the database and the configuration, so settings made later through
    // pair() and source() are seen without building it again.
    ops_ = Ops{.DB = db_.get(), .CFG = &cfg_, .Version = "1.0.42", .LG = &log::Line, .Lang = "en"};
    // By default the executable on disk reports version 1.0.42 and build r7725, which matches a
    // test that sets r7725 as the running build. Tests of a mismatch put their own reader here.
    ops_.ReadOwnVersion = [] { return updater::VersionLine{"quorvane 1.0.42 (r7725)", std::nullopt}; };
    // Nothing is launched: the call is noted down together with the marker row as it stands at
    // that moment. This lets a test prove that the marker was written before the process would
    // start.
    ops_.SpawnBinary = [this](const std::string& path) {
      spawned_.push_back("update " + path + " marker=" + row("update.in_progress"));
      return qv::Status{};
    };
    // Noted under another word than the plain update, so that a test can tell which of the two
    // ways was taken.
    ops_.SpawnPackage = [this](const std::string& path) {
      spawned_.push_back("update-spk " + path);
      return qv::Status{};
    };
    // A fixed time lets tests compare stored markers as exact text, and keeps whatever was stamped
    // with this clock from going stale.
    ops_.clock = [] { return TimePoint(std::chrono::seconds(1'800'000'000)); };
  }
  // Empties the process-wide running build, also after a test that stopped early on a failed
  // ASSERT.
  void TearDown() override { updater::SetRunningBuildRev(""); }

  // The address and the uid go into the configuration, while the key goes into the database, where
  // Status() looks for it to fill FleetEnabled.
  void pair() {
    cfg_.Set("fleet", "host_url", hub_->URL());
    cfg_.Set("fleet", "agent_uid", "web-1");
    ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  }
  // Sets the address alone. Until release() has written a manifest, reading from it ends in HTTP
  // 404.
  void source() { cfg_.Set("update", "url", hub_->URL() + "/releases"); }
  // Replaces the manifest of a plain host, so a test can change the offer between calls. An ASSERT
  // that fails in here marks the test as failed but returns just from this helper.
  void release(const std::string& json) {
    ASSERT_TRUE(MkdirAll(hub_->FilesDir() + "/releases"));
    ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/releases/latest.json", json));
  }
  std::string row(const std::string& name) { return config::SettingRow(db_.get(), name).value_or("<none>"); }
  std::string q(const std::string& sql) { return store::testing::Scalar(*db_, sql); }
  // Folds success and failure into one string for the tables below. The "ERR:" prefix keeps a
  // refusal from passing as a success with the same words.
  static std::string text(const Result<Started>& r) { return r ? r->Message : "ERR:" + r.error().message(); }
  static std::string text(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error().message(); }

  // Made in SetUp, so that a package host's tree is in place first.
  std::unique_ptr<store::testing::TempDir> dir_;
  // Members are destroyed in reverse order, so Ops, the hub and the database go before the
  // directory that holds their files.
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
  Ops ops_;
  std::vector<std::string> spawned_;
};

// With neither source nor pairing the model is filled from local data alone; the empty request
// list at the end proves that the hub was not called.
TEST_F(OpsTest, StatusWithoutSourceOrHub) {
  Status s = ops_.Status();
  EXPECT_EQ(s.Version, "1.0.42");
  EXPECT_EQ(s.LatestVersion, "");
  EXPECT_EQ(s.ManifestErr, "");
  EXPECT_FALSE(s.AutoUpdateConfigurable());
  EXPECT_FALSE(s.FleetEnabled);
  EXPECT_EQ(s.FeedCompare(), "no-source");
  // With no switch stored or configured, automatic update reads as on, and as readable.
  EXPECT_TRUE(s.AutoUpdate);
  EXPECT_TRUE(s.AutoUpdateReadable);
  EXPECT_TRUE(hub_->Requests().empty());
}

// Calls Status() three times on one set of data: before anything is published, after publishing,
// and after the feed and the blocklist were taken over. Later stages rely on the rows and files
// left by earlier ones.
TEST_F(OpsTest, StatusFromTheSourceTheHubAndTheRows) {
  source();
  pair();
  // A failed manifest read.
  Status s = ops_.Status();
  EXPECT_EQ(s.LatestVersion, "");
  // The source is set but no manifest has been written. The failure lands in ManifestErr and the
  // rest of the model is still filled.
  EXPECT_EQ(s.ManifestErr, "fetch manifest: HTTP 404");
  EXPECT_EQ(s.GrimlistAvailable, "");
  EXPECT_NE(s.GrimlistErr, "");
  EXPECT_EQ(s.FeedCompare(), "unreachable");

  // The version equals the running one and just the build is named, so both LatestVersion and
  // LatestBuildRev must come through.
  release(R"({"version": "1.0.42", "build_rev": "r7730", "platforms": {}})");
  const std::string key = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), feedtest::Make("2.0", {feedtest::Line("203.0.113.9")}, key)));
  // An empty list is still a valid answer, so the pull further down succeeds without writing
  // blocks.
  ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/blocklist.json", R"({"entries": []})"));
  // The rows make the two counts differ. Of the two RF rows one is unblocked, which leaves a
  // FleetBlocked of 1; two blocked rows have the origin grimlist, which gives a FeedBlocked of 2;
  // the R1 row belongs to neither.
  ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, origin) VALUES "
                        "('203.0.113.1', 'RF', 'high', 'blocked', '2026-12-01 00:00:00', ''), "
                        "('203.0.113.2', 'RF', 'high', 'unblocked', '2026-12-01 00:00:00', ''), "
                        "('203.0.113.3', 'GRL', 'high', 'blocked', '2026-12-01 00:00:00', 'grimlist'), "
                        "('203.0.113.4', 'GRL', 'high', 'blocked', '2026-12-01 00:00:00', 'grimlist'), "
                        "('203.0.113.5', 'R1', 'high', 'blocked', '2026-12-01 00:00:00', '')"));
  ASSERT_TRUE(config::SaveSetting(*db_, "install.binary_since", "2026-12-01 10:00:00"));
  // "maybe" is neither on nor off. The switch must then come back as off and unreadable, not fall
  // back to the default of on.
  ASSERT_TRUE(config::SaveSetting(*db_, "update.auto", "maybe"));
  // Stamped with the same clock that Status() reads by, so the error is still fresh when it is
  // looked up.
  RecordAttemptError(db_.get(), "the child refused", ops_.clock);
  s = ops_.Status();
  EXPECT_EQ(s.LatestVersion, "1.0.42");
  EXPECT_EQ(s.LatestBuildRev, "r7730");
  EXPECT_EQ(s.ManifestErr, "");
  EXPECT_TRUE(s.FleetEnabled);
  EXPECT_EQ(s.FleetBlocked, 1);
  EXPECT_EQ(s.FeedBlocked, 2);
  EXPECT_EQ(s.LastUpdatedBinary, "2026-12-01 10:00:00");
  EXPECT_EQ(s.LastUpdatedShared, "");
  EXPECT_EQ(s.LastAttemptError, "the child refused");
  EXPECT_EQ(s.GrimlistAvailable, "2.0");
  EXPECT_EQ(s.GrimlistErr, "");
  // Version 2.0 is offered and none has been applied, which counts as newer.
  EXPECT_EQ(s.FeedCompare(), "newer");
  EXPECT_FALSE(s.SharedUnchanged) << "nothing pulled yet";
  EXPECT_FALSE(s.AutoUpdate);
  EXPECT_FALSE(s.AutoUpdateReadable);

  // The feed applied and the blocklist pulled: current, and the hub's 304.
  ASSERT_TRUE(updater::CheckAndApplyGrimlistFrom(*db_, agent::Uplink::New(db_.get(), &cfg_, "1.0.42", nullptr)
                                                           .SupplyFetcher(), nullptr));
  // A successful pull records its time, shown as LastUpdatedShared, and lets the next Status() ask
  // the hub whether the list has changed since.
  auto pulled = ops_.UpdateBlocklist();
  ASSERT_TRUE(pulled) << pulled.error().message();
  s = ops_.Status();
  EXPECT_EQ(s.FeedCompare(), "current");
  EXPECT_EQ(s.Grimlist, "2.0");
  EXPECT_NE(s.LastUpdatedFeed, "");
  EXPECT_NE(s.LastUpdatedShared, "");
  EXPECT_TRUE(s.SharedUnchanged);
  EXPECT_TRUE(s.SharedCurrent());
  auto lists = hub_->Requests("/fleet/blocklist");
  ASSERT_FALSE(lists.empty());
  // The last blocklist request is the check made by Status(), not the pull. Status 304 shows that
  // it was conditional and that the list was not sent again.
  EXPECT_EQ(lists.back()["answer"]["status"], 304);
}

// Status() reports at most one of the two: the reason why the package cannot install itself, or
// the helper that does it instead.
TEST_F(OpsTest, SelfInstallBlockedOrDriven) {
  // Meets the three conditions under which Status() turns to the helper: a package, a probe that
  // ran, and an error from it.
  const updater::SelfInstallReport probeFailed{.IsPackage = true, .Euid = 1026, .HasSynopkg = true, .Probed = true,
                                               .ProbeError = "synopkg error 263"};
  // The last row has a failed earlier install but no probe error. That alone must neither block
  // the install nor name a driver.
  struct Case {
    std::string name;
    updater::SelfInstallReport self;
    bool capable;
    std::string blocked, driver;
  } cases[] = {
      {"plain host", {}, false, "", ""},
      {"probe failed, helper cannot", probeFailed, false, probeFailed.Detail(), ""},
      {"probe failed, helper can", probeFailed, true, "", "/pkg/bin/quorvane-fw"},
      {"last install failed alone", {.IsPackage = true, .HasSynopkg = true, .LastInstallRC = "1",
                                     .LastInstallFailed = true}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ops_.InspectSelf = [&] { return c.self; };
    ops_.InspectHelper = [&] { return updater::HelperInstallReport{.Path = "/pkg/bin/quorvane-fw", .Capable = c.capable}; };
    Status s = ops_.Status();
    EXPECT_EQ(s.SelfInstallBlocked, c.blocked);
    EXPECT_EQ(s.SelfInstallDriver, c.driver);
  }
}

TEST_F(OpsTest, MarkUpdatingClearsTheAttemptError) {
  RecordAttemptError(db_.get(), "last time it failed", ops_.clock);
  ops_.markUpdating("1.0.43");
  EXPECT_EQ(row("update.last_attempt_error"), "");
  EXPECT_EQ(row("update.in_progress"), "1.0.43 1800000000");
  EXPECT_EQ(UpdateRunning(db_.get(), ops_.clock), "1.0.43");
}

// Takes the obstacles away one by one: pairing is asked for before the source, and the source
// before the manifest. The table then goes through offers that must not start an update.
TEST_F(OpsTest, ProgramUpdateOnAPlainHost) {
  updater::SetRunningBuildRev("r7725");
  // Not paired: refused even with a source, in Chinese whatever the language.
  source();
  EXPECT_EQ(text(ops_.StartBinaryUpdate()), "ERR:本機未配對 hub，無法線上更新；請至官網下載安裝包手動升級");
  pair();
  cfg_.Set("update", "url", "");
  EXPECT_EQ(text(ops_.StartBinaryUpdate()), "ERR:No update source configured ([update] url)");
  source();
  EXPECT_EQ(text(ops_.StartBinaryUpdate()), "ERR:Cannot read the update information: fetch manifest: HTTP 404");

  // The disk field is the version line of the executable. Empty means a line that matches the
  // running build, and a leading "!" means that reading fails with the rest as the error text.
  struct Case {
    std::string offer, disk, want;
  } cases[] = {
      {R"({"version": "1.0.42", "build_rev": "r7725"})", "", "Already on the latest version (1.0.42 (r7725))"},
      {R"({"version": "1.0.42", "build_rev": "r7700"})", "", "Already on the latest version (1.0.42 (r7725))"},
      {R"({"version": "1.0.42"})", "", "Already on the latest version (1.0.42 (r7725))"},
      {R"({"version": "1.0.41"})", "",
       "ERR:The update source offers 1.0.41, which is not newer than the running 1.0.42 — refused"},
      {R"({"version": "r7730-20250102"})", "",
       "ERR:The update source offers r7730-20250102, which is not newer than the running 1.0.42 — refused"},
      {R"({"version": "1.0.43"})", "quorvane 1.0.41 (r7000)",
       "ERR:The executable on disk is not the build this service is running (on disk: quorvane 1.0.41 (r7000); "
       "running: 1.0.42 (r7725)), so the service has not been restarted since the file changed. Updating now would "
       "have no effect — restart the service first, then try again"},
      {R"({"version": "1.0.43"})", "!cannot run",
       "ERR:Could not read the executable on disk (cannot run), so there is no way to tell whether an update would "
       "take effect. Check that the service is running normally, then try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    release(c.offer);
    // Set again for each row because the answer depends on that row's disk field.
    ops_.ReadOwnVersion = [&] {
      if (c.disk.starts_with("!")) return updater::VersionLine{"", Error(c.disk.substr(1))};
      return updater::VersionLine{c.disk.empty() ? "quorvane 1.0.42 (r7725)" : c.disk, std::nullopt};
    };
    auto r = ops_.StartBinaryUpdate();
    EXPECT_EQ(text(r), c.want);
    // Being up to date is a success with a message but without a start function, so a caller has
    // to look at Start before using it.
    if (r) {
      EXPECT_FALSE(r->Start);
    }
    // A marker left by a refusal would make UpdateRunning() report an update that was never
    // started.
    EXPECT_EQ(row("update.in_progress"), "<none>") << "nothing marked";
  }
  EXPECT_TRUE(spawned_.empty());
}

// Starting has two steps: StartBinaryUpdate() checks, marks and returns a message with a start
// function, and calling that function launches the process.
TEST_F(OpsTest, ProgramUpdateStartsThroughTheSpawner) {
  updater::SetRunningBuildRev("r7725");
  source();
  pair();
  RecordAttemptError(db_.get(), "an earlier failure", ops_.clock);
  struct Case {
    std::string offer, lang, want, target;
  } cases[] = {
      {R"({"version": "1.0.42", "build_rev": "r7730"})", "en",
       "Update 1.0.42 (r7725) → 1.0.42 (r7730) started; the service will restart itself", "1.0.42"},
      {R"({"version": "1.0.43", "build_rev": "r7800"})", "zh-Hant", "已觸發更新 1.0.42 → 1.0.43，服務將自動重啟",
       "1.0.43"},
      {R"({"version": "v1.0.42.0", "build_rev": "r7800"})", "en",
       "Update 1.0.42 → v1.0.42.0 started; the service will restart itself", "v1.0.42.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer);
    // The check at the end of the loop expects exactly one call, so those of the row before must
    // go.
    spawned_.clear();
    release(c.offer);
    ops_.Lang = c.lang;
    auto r = ops_.StartBinaryUpdate();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Message, c.want);
    // Marked before the start function is handed back.
    EXPECT_EQ(row("update.in_progress"), c.target + " 1800000000");
    // Marking a new update also removes the failure recorded before the loop.
    EXPECT_EQ(row("update.last_attempt_error"), "");
    // The row holds 16 random bytes as 32 hex digits, one blank and the ten digits of the time, 43
    // characters in all.
    EXPECT_EQ(row("update.probe_token").size(), 32u + 1 + 10);
    EXPECT_TRUE(spawned_.empty()) << "nothing starts before the console calls it";
    ASSERT_TRUE(r->Start);
    EXPECT_TRUE(r->Start());
    // The marker noted by the spawner shows that the row was still in place when the process would
    // have started.
    EXPECT_EQ(spawned_, std::vector<std::string>{"update " + cfg_.Path + " marker=" + c.target + " 1800000000"});
  }
  // The hub's own firmware manifest is not the source.
  EXPECT_TRUE(hub_->Requests("/supply/firmware/manifest").empty());
  // A failed start comes back from the start function.
  ops_.SpawnBinary = [](const std::string&) -> qv::Status { return Fail("spawn update process: no such file"); };
  // The last offer is still published, so the checks pass and this call succeeds. A caller
  // therefore has to check the result of Start() as well as this one.
  auto r = ops_.StartBinaryUpdate();
  ASSERT_TRUE(r);
  EXPECT_EQ(ErrText(r->Start()), "spawn update process: no such file");
}

// Covers the pull both directly and through Run(), which picks the action by name.
TEST_F(OpsTest, BlocklistPullAndActions) {
  // The unknown action is reported in the language set in Ops, while the text for a missing
  // pairing is Chinese under "en" too.
  struct Case {
    std::string lang, action, want;
  } unpaired[] = {
      {"en", "update_blocklist", "ERR:本機未加入 Fleet（未設定 [fleet] host_url / agent_uid）"},
      {"en", "reboot", "ERR:Unknown action: reboot"},
      {"zh-Hant", "reboot", "ERR:未知的動作：reboot"},
  };
  for (const auto& c : unpaired) {
    ops_.Lang = c.lang;
    EXPECT_EQ(text(ops_.Run(c.action)), c.want);
  }
  ops_.Lang = "en";
  pair();
  ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/blocklist.json",
                              R"({"entries": [{"ip": "203.0.113.1", "seen_agents": 3, "max_severity": "high"},
                                              {"ip": "203.0.113.2", "seen_agents": 3, "max_severity": "high"},
                                              {"ip": "203.0.113.3", "seen_agents": 3, "max_severity": "high"}]})"));
  // One sync after a pull that wrote blocks, none after one that wrote none.
  EXPECT_EQ(text(ops_.Run("update_blocklist")), "Threat list updated: 3 new blocks written and the firewall synced");
  // This row is the trace of a firewall sync, and the rest of the test reads it as such.
  EXPECT_NE(row("blocker.last_success_at"), "<none>");
  EXPECT_EQ(q("SELECT COUNT(*) FROM malicious_ip WHERE rule_code = 'RF' AND status = 'blocked'"), "3");
  // Deletes the trace of the first sync. Without this the check after the second pull could not
  // tell whether another sync had run.
  ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name LIKE 'blocker.%'"));
  ops_.Lang = "zh-Hant";
  // The hub still serves the same three addresses, which are blocked already. The pull succeeds
  // with nothing new and skips the sync.
  EXPECT_EQ(text(ops_.UpdateBlocklist()), "攻擊庫已同步，沒有新的封鎖項目");
  EXPECT_EQ(row("blocker.last_success_at"), "<none>");
  // A refused pull comes back unchanged.
  hub_->Script(R"({"routes": {"GET /fleet/blocklist": {"status": 500, "body": "down"}}})");
  auto r = ops_.UpdateBlocklist();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("HTTP 500"), std::string::npos) << r.error().message();
}

// A package host: the private Synology tree, DSM 7, the package manifest in
// the hub's /releases/synology folder.
class PackageOpsTest : public OpsTest {
 protected:
  // The tree must stand before the base set-up makes its directory. Where the tree cannot be made,
  // the skip leaves before the base set-up; TearDown() still runs, and its resets do nothing on
  // empty pointers.
  void SetUp() override {
    tree_ = std::make_unique<qv::testing::SynologyTree>(QV_STANDINS);
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    ASSERT_TRUE(tree_->WithDSM(7));
    OpsTest::SetUp();
  }
  // The tree belongs to the derived class and would be destroyed before the base members. The
  // explicit resets turn that round: hub, database and directory go while the tree still stands.
  void TearDown() override {
    OpsTest::TearDown();
    hub_.reset();
    db_.reset();
    dir_.reset();
    tree_.reset();
  }
  // The architecture and the DSM major version are in the file name as well as in the JSON, and
  // both must fit the tree made in SetUp(). No package file is written, since the tests read the
  // manifest and just note the start.
  void packageRelease(const std::string& version) {
    ASSERT_TRUE(MkdirAll(hub_->FilesDir() + "/releases/synology"));
    nlohmann::json m = {{"version", version}, {"dsm_version", "7.2"}, {"arch", "armv7"}, {"dsm_major", 7},
                        {"url", "q-" + version + ".spk"}, {"sha256", std::string(64, 'a')}, {"sig", "c2ln"}};
    ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/releases/synology/latest-armv7-dsm7.json", m.dump()));
  }
  std::unique_ptr<qv::testing::SynologyTree> tree_;
};

// Follows the plain-host test with the package manifest: the missing source, the failed read, the
// offers that are not newer, the lock, and then a start.
TEST_F(PackageOpsTest, ProgramUpdateAndStatus) {
  pair();
  // Without a source: the missing-source text, not a manifest error.
  EXPECT_EQ(text(ops_.StartBinaryUpdate()), "ERR:No update source configured ([update] url)");
  source();
  // Checks the beginning alone and leaves the reason after it open.
  EXPECT_EQ(text(ops_.StartBinaryUpdate()).rfind("ERR:Cannot read the update information: ", 0), 0u);
  packageRelease("1.0.42");
  // The test sets no running build, and the message names the version alone.
  EXPECT_EQ(text(ops_.StartBinaryUpdate()), "Already on the latest version (1.0.42)");
  packageRelease("1.0.41");
  EXPECT_EQ(text(ops_.StartBinaryUpdate()),
            "ERR:The update source offers 1.0.41, which is not newer than the running 1.0.42 — refused");
  packageRelease("1.0.43");
  // No test of the executable on disk on a package host.
  ops_.ReadOwnVersion = [] { return updater::VersionLine{"", Error("must not be asked")}; };
  {
    // Another way into a package upgrade holds the lock: refused at once,
    // nothing marked.
    auto held = updater::UpgradeLock::Take();
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(text(ops_.StartBinaryUpdate()),
              "ERR:A package upgrade is already under way; try again once it has ended: another package upgrade is "
              "being prepared on this host");
    // Looks for the version, not for an exact value, so a missing row and an empty one both pass.
    EXPECT_EQ(row("update.in_progress").find("1.0.43"), std::string::npos);
  }
  auto r = ops_.StartBinaryUpdate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message, "Update 1.0.42 → 1.0.43 started; the service will restart itself");
  EXPECT_EQ(row("update.in_progress"), "1.0.43 1800000000");
  ASSERT_TRUE(r->Start());
  // The package spawner was used, and the plain one was not called.
  EXPECT_EQ(spawned_, std::vector<std::string>{"update-spk " + cfg_.Path});

  // The model reads the package manifest, and the real helper program
  // drives installs where the package manager refuses this user.
  const updater::SelfInstallReport probeFailed{.IsPackage = true, .Euid = 1026, .HasSynopkg = true, .Probed = true,
                                               .ProbeError = "synopkg error 263"};
  ops_.InspectSelf = [&] { return probeFailed; };
  // Inspects a helper program that exists on disk, not a made-up report, so its Capable answer
  // comes from the real inspection.
  ops_.InspectHelper = [] { return updater::inspectHelperAt(QV_FW_TESTKEY_BIN); };
  Status s = ops_.Status();
  EXPECT_EQ(s.LatestVersion, "1.0.43");
  // Status() takes no build from a package manifest. The update below is found by version alone,
  // 1.0.43 over 1.0.42.
  EXPECT_EQ(s.LatestBuildRev, "");
  EXPECT_EQ(s.ManifestErr, "");
  EXPECT_EQ(s.SelfInstallDriver, QV_FW_TESTKEY_BIN);
  EXPECT_EQ(s.SelfInstallBlocked, "");
  EXPECT_TRUE(s.UpdateAvailable());
}

}  // namespace
}  // namespace qv::updateops
