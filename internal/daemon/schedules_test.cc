// The schedule table as the run loop builds it: which tasks exist, their
// timing and order, what is read once when they start, and the work of the
// tasks that reach the hub link, through a hub stand-in that records calls.
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/syslogsink.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using store::testing::Scalar;
using store::testing::TempDir;

// Stands in for the hub client. It reports itself as configured, so the work gets past that guard,
// and its event push fails each time, so the test can follow the failure path; the observation
// push succeeds.
class countingUplink : public Uplink {
 public:
  explicit countingUplink(std::vector<std::string>* calls) : calls_(calls) {}
  bool Configured() override { return true; }
  Status PushEvents() override {
    calls_->push_back("push events");
    return Fail("hub answered 503");
  }
  Status PushObservations() override {
    calls_->push_back("push observations");
    return {};
  }

 private:
  // Borrowed from the hub that made the client. Both write to one list, so their calls show up in
  // the order they happened, and the hub must outlive the client.
  std::vector<std::string>* calls_;
};

// A paired host's hub link whose address the test can change.
class recordingHub : public HubLink {
 public:
  std::vector<std::string> calls;
  std::string address = "https://hub.example.test";
  void ReportLastUpgrade(std::string_view) override {}
  void PruneUpdateDirAtStartup() override {}
  std::string HostURL() override { return address; }
  std::string AgentUID() override { return "uid-1"; }
  std::unique_ptr<Uplink> NewUplink() override {
    calls.push_back("new client");
    return std::make_unique<countingUplink>(&calls);
  }
  void RecordSuccess() override { calls.push_back("success"); }
  void RecordFailure(const Error& e) override { calls.push_back("failure: " + e.message()); }
  std::string ScheduleSeed() override { return "abc"; }
  std::string FeedUnavailable() override { return ""; }
  // Fails each time, so the feed work ends at its warning and reaches neither the firewall sync
  // nor FeedAge.
  Result<FeedResult> ApplyFeed() override { return std::unexpected(Error("fetch manifest: timeout")); }
  std::pair<std::string, bool> FeedAge(std::string_view) override { return {"", false}; }
  bool EvaluateAutoUpdate() override {
    calls.push_back("evaluate");
    return false;
  }
  void RecordUpdateCheck() override {}
  void RunAutoUpdate() override {}
};

// Gives each test a fresh database file and builds Programs on it. The tests take the table from
// schedules() and call a row's work by hand, so no run loop or waiting is involved.
class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points to a file that doesn't exist, which keeps the host's own system log out of the tests.
    syslogsink::SetSystemPathsForTest({dir_.File("no-system-log")});
    db_ = store::testing::MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(config::SaveSetting(*db_, "update.auto_blocked_reason", R"({"id":"old reason"})"));
  }
  // The extra text goes after the database section, so it must open with a section header of its
  // own; a bare key would land in [database]. The Program gets a plain pointer, so db_ has to
  // outlive it.
  std::unique_ptr<Program> program(const std::string& extra = "") {
    auto cfg = *config::Config::Parse("[database]\npath = " + dir_.File("q.db") + "\n" + extra, "t.ini");
    return std::make_unique<Program>(db_.get(), cfg, "1.0.0");
  }
  // Finds a row by name. A missing name fails the test but still returns the first row, because
  // the reference must point at something; the table must not be empty.
  static const Schedule& row(const std::vector<Schedule>& t, const std::string& name) {
    for (const auto& s : t) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << "no schedule " << name;
    return t.front();
  }

  // Declared before db_: members are destroyed in reverse, so the database is closed before its
  // directory goes.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

// Covers a host with neither a key nor an update url. The full list of eleven names is compared in
// order, since the two absent tasks keep their rows and are marked by exists, which leaves nine.
TEST_F(Table, UnpairedHostWithoutUpdateSource) {
  auto p = program("[scheduler]\ninterval_minutes = 1\n");
  log::Capture cap;
  auto table = p->schedules(ReadScheduleConfig(p->CFG));
  std::vector<std::string> names, existing;
  for (const auto& s : table) {
    names.push_back(s.name);
    if (s.exists) existing.push_back(s.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"detection pass", "infrastructure refresh", "maintenance",
                                             "daily summary", "home location", "threat feed", "observation upload",
                                             "update check", "block-event upload", "resource sampling",
                                             "resource sweep"}));
  EXPECT_EQ(existing.size(), names.size() - 2) << "no hub key, no update url";
  EXPECT_FALSE(row(table, "observation upload").exists);
  EXPECT_FALSE(row(table, "update check").exists);
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'update.auto_blocked_reason'"), "")
      << "the held-back reason is cleared at every start without an update source";

  const auto& detection = std::get<Every>(row(table, "detection pass").timing);
  EXPECT_EQ(detection.period, 1min);
  EXPECT_TRUE(detection.atOnce);
  const auto& events = std::get<Every>(row(table, "block-event upload").timing);
  EXPECT_EQ(events.period, 1min);
  EXPECT_FALSE(events.atOnce) << "the first upload is one period after start";
  EXPECT_EQ(std::get<CatchUp>(row(table, "maintenance").timing).due, (Due{true, "never"}));
  EXPECT_EQ(std::get<Every>(row(table, "resource sampling").timing).period, 5min);
  EXPECT_FALSE(std::get<Every>(row(table, "resource sweep").timing).atOnce);

  // The unpaired stand-in: the feed says why it fetched nothing.
  row(table, "threat feed").work("");
  EXPECT_TRUE(cap.Contains("INFO: [scheduler] threat feed not fetched: this host is not bound to a hub\n"));
  row(table, "block-event upload").work("");  // not configured: nothing, no line
  EXPECT_FALSE(cap.Contains("events push failed"));
}

TEST_F(Table, PairedHostWithUpdateSource) {
  // Stored before the table is built, because the observation row looks for the key at that
  // moment.
  ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  auto p = program("[update]\nurl = https://updates.example.test/manifest.json\n"
                   "[grimlist]\nobservation_push_hour_utc = 7\n[resource]\nsample_minutes = 10\n");
  auto hub = std::make_shared<recordingHub>();
  // Swapped in before schedules() runs, which already asks the hub for the seed, the UID and the
  // update verdict.
  p->hub = hub;
  log::Capture cap;
  auto table = p->schedules(ReadScheduleConfig(p->CFG));
  EXPECT_TRUE(row(table, "observation upload").exists);
  EXPECT_TRUE(row(table, "update check").exists);
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"evaluate"})) << "evaluated once on the run loop";
  EXPECT_TRUE(cap.Contains("INFO: [agent] observation push hour overridden to 07:00 UTC\n"));
  EXPECT_EQ(std::get<Every>(row(table, "resource sampling").timing).period, 10min);

  // The observation moment: 07:00 UTC plus the UID's minutes.
  const TimePoint at = *UTCFromFields(2026, 12, 17, 6, 0, 0);
  // 06:00 lies before both moments, so each answer falls on the same day. Comparing with
  // NextUTCHour itself checks that the row passes hour 7 and the UID, without working out the
  // UID's minutes here.
  EXPECT_EQ(std::get<Moments>(row(table, "observation upload").timing).next(at), NextUTCHour(at, 7, "uid-1"));
  EXPECT_EQ(std::get<Moments>(row(table, "threat feed").timing).next(at), *UTCFromFields(2026, 12, 17, 19, 39, 0))
      << "19:00 UTC plus the seed's 39 minutes";

  // The block-event task keeps its client until the hub address changes.
  hub->calls.clear();
  const auto& upload = row(table, "block-event upload").work;
  upload("");
  upload("");
  hub->address = "https://hub2.example.test";
  upload("");
  // Three uploads, two clients: the first builds one because none exists, the second finds the
  // same address and UID and reuses it, and the third sees the new address and builds another. A
  // failed push alone doesn't replace the client.
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"new client", "push events", "failure: hub answered 503",
                                                  "push events", "failure: hub answered 503", "new client",
                                                  "push events", "failure: hub answered 503"}));
  EXPECT_TRUE(cap.Contains("WARNING: [agent] events push failed: hub answered 503\n"));

  row(table, "threat feed").work("");
  EXPECT_TRUE(cap.Contains("WARNING: [scheduler] threat feed update failed: fetch manifest: timeout\n"));

  // An update run that may not run logs nothing more.
  hub->calls.clear();
  row(table, "update check").work("daily");
  EXPECT_EQ(hub->calls, (std::vector<std::string>{"evaluate"}));
  EXPECT_FALSE(cap.Contains("automatic update check"));
}

TEST_F(Table, MaintenanceRunStampsAndSyncs) {
  ASSERT_TRUE(db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, path_norm, status, user_agent) "
                        "VALUES ('shop', '198.51.100.1', '2026-12-17 09:00:00', '/', '', 200, 'Mozilla/5.0')"));
  auto p = program("[blocklist]\nbackend = none\n");
  auto table = p->schedules(ReadScheduleConfig(p->CFG));
  log::Capture cap;
  row(table, "maintenance").work("catching up, last run never");
  EXPECT_TRUE(cap.Contains(
      "INFO: [scheduler] starting daily database maintenance and logs pruning (catching up, last run never)...\n"))
      << cap.Text();
  EXPECT_NE(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'maintenance.last_run'"), "");
  EXPECT_NE(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'blocker.last_success_at'"), "")
      << "the maintenance sync records its outcome";
  // The stamp just written is less than 24 hours old, so a table built now would have nothing to
  // catch up. The row in the existing table keeps the due it was built with.
  EXPECT_EQ(maintenanceDue(db_.get(), Now()).due, false) << "stamped by the run itself";
}

}  // namespace
}  // namespace qv::daemon

namespace qv::daemon {
namespace {

// The program's own hub link: its supply source demands a stored key, and
// its schedule seed is the machine id, else one stored random seed.
TEST_F(Table, ProgramHubSupplySourceAndSeed) {
  auto p = program("[fleet]\nhost_url = https://hub.example.test\nagent_uid = web-1\nenroll_token = tok\n");
  EXPECT_EQ(p->hub->FeedUnavailable(), "this host is not bound to a hub") << "a token alone is not enough";
  EXPECT_FALSE(p->supplySource().first);
  // Saved when the Program already exists; the next FeedUnavailable call sees it, so the key is
  // looked up at call time and not kept from construction.
  ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  EXPECT_EQ(p->hub->FeedUnavailable(), "");
  EXPECT_TRUE(p->supplySource().first);
  EXPECT_EQ(p->hub->HostURL(), "https://hub.example.test");
  EXPECT_EQ(p->hub->AgentUID(), "web-1");

  Env env;
  // The file doesn't exist yet, so the seed has to come from the database.
  env.hub.machineIDFiles = {dir_.File("machine-id")};
  auto cfg = *config::Config::Parse("[database]\npath = " + dir_.File("q.db") + "\n", "t.ini");
  Program noID(db_.get(), cfg, "1.0.0", env);
  const std::string seed = noID.hub->ScheduleSeed();
  EXPECT_EQ(seed.size(), 16u);
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'grimlist.schedule_seed'"), seed);
  EXPECT_EQ(noID.hub->ScheduleSeed(), seed) << "the same seed on every call and after a restart";
  // Once the file exists, its content wins over the stored seed. The space and the newline around
  // it are there to show that the id is trimmed.
  ASSERT_TRUE(WriteFileAtomic(dir_.File("machine-id"), " m-42\n"));
  EXPECT_EQ(noID.hub->ScheduleSeed(), "m-42");
}

}  // namespace
}  // namespace qv::daemon

#include "internal/daemon/testutil.h"
#include "tests/feed.h"
#include "tests/hub/hub.h"

namespace qv::daemon {
namespace {

// The feed task of a paired host against the stand-in hub, on a driven
// clock: apply, sync (also when current), the stale warning; a failure
// warns and skips the sync.
TEST_F(Table, FeedTaskAppliesSyncsAndWarnsWhenStale) {
  hubtest::Hub hub(dir_.File("hub"));
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  const std::string key = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
  // An ASSERT_ inside a lambda leaves just the lambda, and needs it to return void; the test body
  // would go on after a failed publish.
  auto publish = [&](const feedtest::Snapshot& s) { ASSERT_TRUE(feedtest::Publish(hub.FilesDir(), s)); };
  auto synced = [&] { return Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'blocker.last_success_at'"); };
  // The stamp is removed between steps, since one left by an earlier sync would look the same as a
  // new one.
  auto unsync = [&] { ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'blocker.last_success_at'")); };

  Env env;
  // This test never advances the clock, so the feed's age comes out exactly: from noon on the 17th
  // to noon on the 20th is 72 hours.
  auto time = std::make_shared<testing::FakeTimebase>(*UTCFromFields(2026, 12, 20, 12, 0, 0));
  env.time = time;
  auto cfg = *config::Config::Parse("[database]\npath = " + dir_.File("q.db") + "\n[blocklist]\nbackend = none\n" +
                                        "[fleet]\nhost_url = " + hub.URL() + "\nagent_uid = web-1\n",
                                    "t.ini");
  Program p(db_.get(), cfg, "1.0.0", env);
  auto table = p.schedules(ReadScheduleConfig(p.CFG));

  // A snapshot made 72 hours before the driven clock's moment.
  publish(feedtest::Make("1.0", {feedtest::Line("203.0.113.1"), feedtest::Line("192.168.1.9")}, key,
                         "2026-12-17T12:00:00Z"));
  {
    log::Capture cap;
    row(table, "threat feed").work("");
    EXPECT_TRUE(cap.Contains("INFO: [grimlist] v1.0 applied: 2 entries, 1 blocked, 0 reclaimed, 0 expired, 1 skipped\n"))
        << cap.Text();
    EXPECT_TRUE(cap.Contains("WARNING: [scheduler] the threat feed is 72h0m0s old; the publishing side may have "
                             "stopped\n"));
    EXPECT_NE(synced(), "");
    EXPECT_EQ(Scalar(*db_, "SELECT rule_code FROM malicious_ip WHERE client_ip = '203.0.113.1'"), "GRL");
    auto reqs = hub.Requests("/supply/grimlist/sig");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "k-1");
  }

  // Current: only the manifest, and still a sync; a fresh stamp warns nothing.
  publish(feedtest::Make("1.0", {feedtest::Line("203.0.113.2")}, key, "2026-12-20T11:00:00Z"));
  unsync();
  {
    log::Capture cap;
    row(table, "threat feed").work("");
    EXPECT_NE(synced(), "");
    EXPECT_FALSE(cap.Contains("WARNING")) << cap.Text();
    // The hub counts requests over the whole test. The manifest has been read twice, but the data
    // still once: the version is again 1.0, so the changed list isn't fetched.
    EXPECT_EQ(hub.Requests("/supply/grimlist/manifest").size(), 2u);
    EXPECT_EQ(hub.Requests("/supply/grimlist/data").size(), 1u);
  }

  // A refused snapshot: its warning, no sync, nothing changed.
  feedtest::Snapshot bad = feedtest::Make("1.1", {feedtest::Line("203.0.113.3")}, key);
  // Signed with a new key in place of the one the other snapshots use, so the signature doesn't
  // match.
  bad.sig() = feedtest::SigFile(bad.data(), feedtest::NewKey());
  publish(bad);
  unsync();
  {
    log::Capture cap;
    row(table, "threat feed").work("");
    EXPECT_TRUE(cap.Contains("WARNING: [scheduler] threat feed update failed: signature verification failed\n"))
        << cap.Text();
    EXPECT_EQ(synced(), "");
    EXPECT_EQ(updater::CurrentGrimlistVersion(*db_), "1.0");
  }
}

}  // namespace
}  // namespace qv::daemon
