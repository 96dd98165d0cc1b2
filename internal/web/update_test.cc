// The update centre over a real database and a real console, against the
// stand-in hub (its /releases folder is the update source): the page, the
// switch, the actions and the probe the update cover polls. Only the update
// child is not started: a recorder stands in for its spawn.
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "internal/base/files.h"
#include "tests/hub/hub.h"
#include "tests/synology.h"

#include "internal/i18n/i18n.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"
#include "internal/updateops/updateops.h"
#include "internal/updater/updater.h"
#include "internal/web/handlers.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

using namespace std::chrono;
using testing::Console;
using testing::Location;
using store::testing::Scalar;

// Searches a body that is already text, unlike testing::Has, which takes the whole answer.
bool has(const std::string& body, std::string_view s) { return body.find(s) != std::string::npos; }

const TimePoint kNow = sys_days{year{2026} / December / 1} + hours{8};

// The settings for the token and the running mark hold a text, a space and these seconds, so a
// test can give them an age of its choice.
std::string epoch(TimePoint t) { return std::to_string(duration_cast<seconds>(t.time_since_epoch()).count()); }

// Without a valid token the probe is indistinguishable from an unknown path;
// with one it tells the version, the build and a running update.
TEST(UpdateProbe, TokenGuardedAnswer) {
  // Fixes the clock, so the token's age below is exact.
  FakeNow clock(kNow);
  // The markup characters are there to show the JSON escaping.
  updater::SetRunningBuildRev("rev<&>1");
  Console c("/base");
  // The reference answer: the refusals below are compared with it, not with a fixed text.
  const auto unknown = c.Get("/base/no-such-page");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->status, 404);
  ASSERT_EQ(unknown->body, "404 page not found\n");

  const std::string token = updateops::EnsureProbeToken(c.db.get());
  ASSERT_EQ(token.size(), 32u);
  // Stores the same token again with kNow as its time, so the later step to 16 minutes is measured
  // from a known start.
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.probe_token", token + " " + epoch(kNow)));
  // No token, an empty one, a wrong one of the right length, one a character short (31) and one a
  // character long (33). The last two show that a matching beginning is not enough.
  for (std::string q : {std::string(), std::string("?t="), "?t=" + std::string(32, 'a'), "?t=" + token.substr(0, 31), "?t=" + token + "0"}) {
    auto r = c.Get("/base/sysupdate_probe" + q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << q;
    EXPECT_EQ(r->body, unknown->body) << q;
    // A difference in a header would tell the two paths apart as surely as a different body.
    EXPECT_EQ(r->get_header_value("Content-Type"), unknown->get_header_value("Content-Type")) << q;
    EXPECT_EQ(r->get_header_value("Cache-Control"), unknown->get_header_value("Cache-Control")) << q;
  }

  auto r = c.Get("/base/sysupdate_probe?t=" + token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Comparing the whole body also pins the key order and the absence of "phase" and "target".
  EXPECT_EQ(r->body, "{\"build_rev\":\"rev\\u003c\\u0026\\u003e1\",\"running\":false,\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

  // A running update: its target and the phase text in the console's
  // default language.
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.in_progress", "2.0<b> " + epoch(kNow)));
  // Set in the database while the console runs: the language is read again for each probe, as the
  // switch to English below shows.
  ASSERT_TRUE(config::SaveSetting(*c.db, "console.lang", "zh-Hant"));
  r = c.Get("/base/sysupdate_probe?t=" + token);
  EXPECT_EQ(r->body,
            "{\"build_rev\":\"rev\\u003c\\u0026\\u003e1\",\"phase\":\"正在更新至 2.0\\u003cb\\u003e，服務將重新啟動…\","
            "\"running\":true,\"target\":\"2.0\\u003cb\\u003e\",\"version\":\"1.2.3\"}\n");
  ASSERT_TRUE(config::SaveSetting(*c.db, "console.lang", "en"));
  r = c.Get("/base/sysupdate_probe?t=" + token);
  EXPECT_NE(r->body.find("\"phase\":\"Updating to 2.0\\u003cb\\u003e. The service will restart.\""),
            std::string::npos)
      << r->body;

  // A token older than 15 minutes is dead.
  clock.Set(kNow + minutes{16});
  r = c.Get("/base/sysupdate_probe?t=" + token);
  // 16 minutes is past the limit of 15, and the answer is again that of an unknown path.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, unknown->body);
}

// ---------------------------------------------------------------- view

// Which tags, hints and buttons a status record gives, in English.
TEST(UpdateCentreView, TagsHintsAndButtonsFollowTheStatus) {
  i18n::Init();
  // The build the offers are measured against: "1.2.3" with r10 is newer than the running "1.2.3"
  // with r9, while an offer that names no build counts as the same.
  updater::SetRunningBuildRev("r9");
  using updateops::Status;
  // The switch is left out here, and the "switch on" cases use this record unchanged, so they also
  // pin that a fresh Status has it on and readable.
  const Status base{.Version = "1.2.3", .UpdateURL = "http://127.0.0.1:1/releases", .FleetEnabled = true};
  // Works on a copy of base, so a case shows just what it changes and cannot affect the next one.
  auto with = [&](auto change) {
    Status s = base;
    change(s);
    return s;
  };
  struct Case {
    std::string name;
    Status st;
    // Keys that a case does not list are not checked.
    std::map<std::string, std::string> want;  // page keys; "1" and "" for flags
    // The blocked reason comes before the download address, so a case that needs only the address
    // passes "" first.
    std::string blocked = "", download = "";
  } cases[] = {
      {"no source", with([](Status& s) { s.UpdateURL = ""; }),
       {{"NoSource", "1"}, {"ShowNoSource", "1"}, {"CanUpdateBinary", ""}, {"AutoDisabled", "1"},
        {"AutoHint", "No update source is configured, so this setting has no effect."}}},
      {"unreadable manifest: the button is drawn", with([](Status& s) { s.ManifestErr = "fetch manifest: HTTP 500"; }),
       {{"ShowManifestErr", "1"}, {"HasLatest", ""}, {"CanUpdateBinary", "1"}, {"ShowNoSource", ""}}},
      {"newer offer", with([](Status& s) { s.LatestVersion = "1.2.4"; }),
       {{"ProgTag", "An update is available"}, {"ProgTagClass", "fm-sev fm-sev-high"}, {"CanUpdateBinary", "1"}}},
      {"same build", with([](Status& s) { s.LatestVersion = "1.2.3"; }),
       {{"ProgTag", "Up to date"}, {"ProgTagClass", "fm-state fm-state-ok"}, {"CanUpdateBinary", ""}}},
      {"newer build of the same version", with([](Status& s) { s.LatestVersion = "1.2.3", s.LatestBuildRev = "r10"; }),
       {{"ProgTag", "An update is available"}, {"CanUpdateBinary", "1"}, {"LatestBuildRev", "r10"}}},
      {"other scheme", with([](Status& s) { s.LatestVersion = "r7-20250101"; }),
       {{"ProgTag", "Versions cannot be compared"}, {"ProgTagClass", "fm-sev fm-sev-medium"}, {"CanUpdateBinary", "1"}}},
      {"package host that cannot install", with([](Status& s) { s.LatestVersion = "1.2.4", s.SelfInstallBlocked = "euid 1026"; }),
       {{"CanUpdateBinary", ""}, {"ShowInstaller", "1"}, {"DownloadURL", "https://example.org/dl"}},
       "", "https://example.org/dl"},
      {"package host, current", with([](Status& s) { s.LatestVersion = "1.2.3", s.SelfInstallBlocked = "euid 1026"; }),
       {{"CanUpdateBinary", ""}, {"ShowInstaller", ""}}, "", "https://example.org/dl"},
      {"not bound", with([](Status& s) { s.FleetEnabled = false; }),
       {{"FleetEnabled", ""}, {"ShowBlocklistForm", ""}}},
      {"blocklist current", with([](Status& s) { s.SharedUnchanged = true, s.FleetBlocked = 1234; }),
       {{"SharedCurrent", "1"}, {"ShowBlocklistForm", ""}, {"FleetBlocked", "currently blocking 1,234"}}},
      {"blocklist to pull", base, {{"ShowBlocklistForm", "1"}, {"LastUpdatedShared", "Never"}}},
      {"feed current", with([](Status& s) { s.Grimlist = "2.0", s.GrimlistAvailable = "2.0"; }),
       {{"GrimlistText", "Threat address database v2.0"}, {"FeedTag", "Up to date"}, {"FeedTagClass", "fm-state-ok"}}},
      {"feed newer", with([](Status& s) { s.Grimlist = "2.0", s.GrimlistAvailable = "2.1"; }),
       {{"FeedTag", "v2.1 is available and will be applied by the daily schedule"}, {"FeedTagClass", "fm-state-warn"}}},
      {"feed unknown", with([](Status& s) { s.Grimlist = "2.0"; }),
       {{"FeedTag", "Versions cannot be compared"}, {"FeedTagClass", "fm-state-warn"}}},
      {"feed without source", with([](Status& s) { s.Grimlist = "2.0", s.UpdateURL = ""; }),
       {{"FeedTag", "No update source configured"}}},
      {"feed unreachable", with([](Status& s) { s.Grimlist = "2.0", s.GrimlistErr = "HTTP 502: <b>down</b>"; }),
       {{"FeedTag", "Update source unreachable"}, {"FeedTagClass", "fm-state-err"}, {"FeedErr", "HTTP 502: <b>down</b>"}}},
      {"no feed yet", with([](Status& s) { s.FeedBlocked = 0; }), {{"GrimlistText", ""}}},
      {"switch unreadable", with([](Status& s) { s.AutoUpdate = false, s.AutoUpdateReadable = false; }),
       {{"AutoTag", "Unreadable setting"}, {"AutoHint", "Automatic updates are off; save the setting again."},
        {"AutoChecked", ""}}},
      {"switch on, held back", base,
       {{"AutoChecked", "1"}, {"AutoHint", "Automatic updates are on but not running: the reason"}}, "the reason"},
      {"switch on", base,
       {{"AutoHint", "Automatic updates are on. If one does not go through, the reason appears on this page."}}},
      {"switch off", with([](Status& s) { s.AutoUpdate = false; }),
       {{"AutoHint", "Automatic updates are off; use the Update program button above when you need one."},
        {"AutoDisabled", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageData d = updateCentreData(c.st, "en", c.blocked, c.download);
    for (const auto& [k, v] : c.want) EXPECT_EQ(d.Get(k), v) << k;
  }
  // The build label belongs to the process and would otherwise carry over into later tests.
  updater::SetRunningBuildRev("");
}

// ---------------------------------------------------------------- pages

// A console paired with the stand-in hub, its /releases folder the update
// source; the update child's spawn is recorded, and waits at a gate the test
// opens.
class UpdatePages : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Init();
    updater::SetRunningBuildRev("r9");
    // The hub keeps its files in a folder of this test's directory, where release() later puts the
    // manifest.
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok());
  }
  void TearDown() override { updater::SetRunningBuildRev(""); }

  // Without pairing, the hub address stays at the closed port that Console sets. This callback
  // runs after that default and can therefore replace it.
  std::unique_ptr<Console> console(bool paired = true, bool source = true) {
    auto c = std::make_unique<Console>(
        "",
        [&](config::Config& cfg) {
          // The path the spawn is expected to receive; ProgramUpdateStartsAfterThePageIsSent
          // checks it.
          cfg.Path = dir_.File("quorvane.ini");
          cfg.Set("blocklist", "backend", "none");
          if (paired) {
            cfg.Set("fleet", "host_url", hub_->URL());
            cfg.Set("fleet", "agent_uid", "web-1");
          }
          if (source) cfg.Set("update", "url", hub_->URL() + "/releases");
        },
        nullptr, false,
        [this](Env& env) {
          // This hook runs whenever a request builds its update operations, and it holds a pointer
          // to the fixture. A console must therefore be gone before the fixture is, which the
          // local variables of the tests ensure.
          env.updateOps = [this](updateops::Ops& ops) {
            // Matches the version "1.2.3" given to the console and the build r9 from SetUp, so the
            // program appears to be the one that is running.
            ops.ReadOwnVersion = [] { return updater::VersionLine{"quorvane 1.2.3 (r9)", std::nullopt}; };
            ops.SpawnBinary = [this](const std::string& path) { return spawn(path); };
          };
        });
    if (paired) {
      // Saved after construction because the database is opened inside the Console constructor.
      EXPECT_TRUE(config::SaveSetting(*c->db, "fleet.api_key", "k-1"));
    }
    return c;
  }
  // Publishes a manifest at the update source. A test can call it again to change the offer while
  // its console keeps running.
  void release(const std::string& json) {
    ASSERT_TRUE(MkdirAll(hub_->FilesDir() + "/releases"));
    // Written atomically, so a request arriving meanwhile reads either the old manifest or the new
    // one.
    ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/releases/latest.json", json));
  }
  // The recorded spawn: it waits until the test opens the gate (at most 20 s).
  qv::Status spawn(const std::string& path) {
    std::unique_lock lock(mu_);
    // The call is recorded and announced before the wait, so waitSpawns can return while the start
    // is still held.
    spawns_.push_back(path);
    cv_.notify_all();
    // wait_for gives up the mutex while it waits, which lets openGate take it. A true timedOut_
    // means that the test did not get to opening the gate within 20 seconds, as would happen if
    // the page were held until the start had returned.
    timedOut_ = !cv_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    return spawnResult_;
  }
  bool waitSpawns(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so a spawn that came earlier is not missed. After
    // 30 seconds the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return spawns_.size() >= n; });
  }
  void openGate() {
    std::lock_guard lock(mu_);
    // The gate is not closed again, so later spawns in the same test pass straight through.
    open_ = true;
    cv_.notify_all();
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns nothing. A failed
  // request gives an empty body, so the checks on it fail as well.
  static std::string page(Console& c, const Console::Signed& s, const std::string& path = "/sysupdate") {
    auto r = c.Get(path, s.cookie);
    EXPECT_TRUE(r && r->status == 200) << path;
    return r ? r->body : "";
  }
  static httplib::Result post(Console& c, const Console::Signed& s, const std::string& path,
                              httplib::Params form = {}) {
    // Adds the token of the session behind the cookie. Tests that want a request without it call
    // the console's Post directly.
    form.emplace("csrf_token", s.session->CSRFToken);
    return c.Post(path, form, s.cookie);
  }
  // The whole audit trail as one text, a row per line, so a comparison also catches extra rows and
  // a wrong order. The inner query does the sorting, since group_concat joins rows as they come.
  static std::string audits(Console& c) {
    return Scalar(*c.db, "SELECT group_concat(action || '|' || ifnull(target, '') || '|' || ifnull(detail, ''), "
                         "char(10)) FROM (SELECT * FROM audit_log ORDER BY id)");
  }

  // Declared before the hub that works inside it, so the hub is destroyed first.
  store::testing::TempDir dir_;
  std::unique_ptr<hubtest::Hub> hub_;
  // Covers the recorder's state, which is shared between the test's thread and the server thread
  // that runs spawn.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> spawns_;
  bool open_ = false, timedOut_ = false;
  // The value a default Status holds counts as success; a test puts a failure here before the POST
  // that should meet it.
  qv::Status spawnResult_{};
};

TEST_F(UpdatePages, WithoutSourceTheHintsShow) {
  auto c = console(false, false);
  auto s = c->SignIn();
  const std::string body = page(*c, s);
  EXPECT_TRUE(has(body, "id=\"no-source-hint\"")) << body;
  EXPECT_TRUE(has(body, "This row cannot be updated."));
  EXPECT_TRUE(has(body, "No update source is configured, so this setting has no effect."));
  // Ticked although nothing was saved, since the switch is on by default, and disabled because
  // there is no source.
  EXPECT_TRUE(has(body, "<input type=\"checkbox\" name=\"auto\" value=\"on\" checked disabled>"));
  EXPECT_FALSE(has(body, "id=\"update-binary\""));
  EXPECT_TRUE(has(body, "This host is not bound to an account yet."));
  // The button for the list is still drawn on a host that is not bound, but it cannot be pressed.
  EXPECT_TRUE(has(body, "<button class=\"fm-btn fm-btn-unblock\" type=\"button\" disabled>Update the list</button>"));
}

TEST_F(UpdatePages, ThreeRowsFromTheStandIns) {
  // The offer names no platforms, yet the page still shows it as available: the comparison needs
  // only version and build.
  release(R"({"version": "1.2.4", "build_rev": "r12", "platforms": {}})");
  // An error answer whose body is markup, to be followed through to the page further down.
  hub_->Script(R"({"routes": {"GET /supply/grimlist/manifest": {"status": 502, "body": "<img src=x onerror=alert(1)>"}}})");
  auto c = console();
  // Counts toward the fleet blocklist and not toward the feed, so one row of the page says 1 and
  // the other 0.
  ASSERT_TRUE(c->db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, origin) "
                          "VALUES ('203.0.113.1', 'RF', 'high', 'blocked', '2026-12-01 00:00:00', '')"));
  auto s = c->SignIn();
  const std::string body = page(*c, s);
  EXPECT_TRUE(has(body, "· latest available <b>1.2.4</b> (r12) <span class=\"fm-sev fm-sev-high\">An update is "
                        "available</span>"))
      << body;
  EXPECT_TRUE(has(body, "data-cover=\"binary\""));
  EXPECT_TRUE(has(body, "id=\"update-binary\""));
  EXPECT_TRUE(has(body, "No threat address database applied yet · currently blocking 0")) << body;
  EXPECT_TRUE(has(body, "currently blocking 1"));
  EXPECT_TRUE(has(body, "id=\"update-blocklist\""));

  // An applied feed whose offered version cannot be read: the hub's error
  // text stays text.
  ASSERT_TRUE(c->db->Exec("INSERT OR REPLACE INTO agg_state (name, text_value, updated_at) VALUES "
                          "('grimlist_version', '2.0', '2026-12-01 08:00:00')"));
  // The feed is compared with the offer only when a version has been applied. That is why the
  // hub's error did not appear on the first page.
  const std::string feed = page(*c, s);
  EXPECT_TRUE(has(feed, "Threat address database v2.0 <span class=\"fm-state fm-state-err\">Update source unreachable"))
      << feed;
  EXPECT_TRUE(has(feed, "&lt;img src=x onerror=alert(1)&gt;")) << feed;
  EXPECT_FALSE(has(feed, "<img src=x")) << "hub texts stay text";
}

TEST_F(UpdatePages, SwitchActions) {
  {
    // Paired but without a source, so the switch cannot be changed.
    auto c = console(true, false);
    auto s = c->SignIn();
    ASSERT_EQ(Location(post(*c, s, "/sysupdate_auto")), "/sysupdate");
    EXPECT_TRUE(has(page(*c, s), "The automatic-update setting cannot be changed right now"));
    // The form has no "auto" field and thus asks for off. The state before is the default on, and
    // the row records the refused wish.
    EXPECT_EQ(audits(*c), "update_auto|denied|true -> false");
    // No row at all: the refusal must not leave a stored "false" behind.
    EXPECT_EQ(config::SettingRow(c->db.get(), "update.auto").value_or("<none>"), "<none>");
  }
  auto c = console();
  auto s = c->SignIn();
  ASSERT_TRUE(config::SaveSetting(*c->db, "update.auto_blocked_reason", "an old reason"));
  ASSERT_EQ(Location(post(*c, s, "/sysupdate_auto")), "/sysupdate");
  EXPECT_TRUE(has(page(*c, s), "Automatic updates are off"));
  EXPECT_EQ(config::SettingRow(c->db.get(), "update.auto").value_or(""), "false");
  // The old reason is overwritten with an empty text; the row itself stays.
  EXPECT_EQ(config::SettingRow(c->db.get(), "update.auto_blocked_reason").value_or("<none>"), "");
  ASSERT_EQ(Location(post(*c, s, "/sysupdate_auto", {{"auto", "on"}})), "/sysupdate");
  const std::string body = page(*c, s);
  EXPECT_TRUE(has(body, "Automatic updates are on")) << body;
  EXPECT_TRUE(has(body, "value=\"on\" checked>"));
  EXPECT_EQ(config::SettingRow(c->db.get(), "update.auto").value_or(""), "true");
  // The first change starts from "true" although nothing had been saved, because the default is
  // on. The second starts from the stored "false".
  EXPECT_EQ(audits(*c), "update_auto|off|true -> false\nupdate_auto|on|false -> true");
}

TEST_F(UpdatePages, BlocklistUpdate) {
  {
    auto c = console(false, true);
    auto s = c->SignIn();
    ASSERT_EQ(Location(post(*c, s, "/sysupdate_run", {{"action", "update_blocklist"}})), "/sysupdate");
    // The prefix follows the reader's language, while the error text is shown as the operation
    // produced it. The audit row keeps its own fixed prefix.
    EXPECT_TRUE(has(page(*c, s), "Update failed: 本機未加入 Fleet（未設定 [fleet] host_url / agent_uid）"));
    EXPECT_EQ(audits(*c), "update_run|update_blocklist|失敗：本機未加入 Fleet（未設定 [fleet] host_url / agent_uid）");
  }
  ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/blocklist.json",
                              R"({"entries": [{"ip": "203.0.113.1", "seen_agents": 3, "max_severity": "high"},
                                              {"ip": "203.0.113.2", "seen_agents": 3, "max_severity": "high"},
                                              {"ip": "203.0.113.3", "seen_agents": 3, "max_severity": "high"}]})"));
  auto c = console();
  auto s = c->SignIn();
  ASSERT_EQ(Location(post(*c, s, "/sysupdate_run", {{"action", "update_blocklist"}})), "/sysupdate");
  const std::string body = page(*c, s);
  EXPECT_TRUE(has(body, "Threat list updated: 3 new blocks written and the firewall synced")) << body;
  EXPECT_EQ(Scalar(*c->db, "SELECT COUNT(*) FROM malicious_ip WHERE rule_code = 'RF' AND status = 'blocked'"), "3");
  // A time is stored here once the firewall sync has succeeded, so this checks the last step as
  // well as the written rows.
  EXPECT_NE(config::SettingRow(c->db.get(), "blocker.last_success_at").value_or(""), "") << "synced";
  // Two rows for one request: the operation writes the first while it runs, the handler the second
  // after it has returned.
  EXPECT_EQ(audits(*c),
            "fleet_block|3 ip(s)|fleet blocklist applied: 3 new, 0 extended, sample: 203.0.113.1, 203.0.113.2, "
            "203.0.113.3\nupdate_run|update_blocklist|Threat list updated: 3 new blocks written and the firewall synced");
}

TEST_F(UpdatePages, GetsTokenlessAndSignedOutRequestsChangeNothing) {
  // An offer is published, so a request let through by mistake would have an update to start.
  release(R"({"version": "1.2.4"})");
  auto c = console();
  auto s = c->SignIn();
  for (std::string p : {"/sysupdate_run?action=update_binary", "/sysupdate_auto?auto=on"}) {
    // Even the right token does not help in a GET: changing something takes a POST.
    auto r = c->Get(p + "&csrf_token=" + s.session->CSRFToken, s.cookie);
    EXPECT_EQ(Location(r), "/sysupdate") << p;
    EXPECT_TRUE(has(page(*c, s), "The request has expired, please try again")) << p;
  }
  for (std::string p : {"/sysupdate_run", "/sysupdate_auto"}) {
    // The cookie alone is not enough either. Both fields are sent so that the form is complete for
    // each of the two routes, leaving the missing token as the reason for the refusal.
    c->Post(p, {{"action", "update_binary"}, {"auto", "on"}}, s.cookie);
    EXPECT_TRUE(has(page(*c, s), "The request has expired, please try again")) << p;
  }
  // Checked after all the attempts: no audit row, no running mark and no stored switch.
  EXPECT_EQ(audits(*c), "");
  EXPECT_EQ(config::SettingRow(c->db.get(), "update.in_progress").value_or(""), "");
  EXPECT_EQ(config::SettingRow(c->db.get(), "update.auto").value_or("<none>"), "<none>");
  for (std::string p : {"/sysupdate", "/sysupdate_run", "/sysupdate_auto"}) {
    auto r = c->Get(p);
    // rfind with position 0 tests for a prefix, as the login address may carry more after it.
    EXPECT_EQ(Location(r).rfind("/login", 0), 0u) << p;
  }
  EXPECT_TRUE(spawns_.empty());
}

// The POST is answered with the page and its cover before the child starts;
// a second one while the mark stands is refused; a start that fails clears
// the mark and leaves its reason for the next page.
TEST_F(UpdatePages, ProgramUpdateStartsAfterThePageIsSent) {
  // The offer equals the running build, so the first POST ends with a message and a redirect,
  // without a child.
  release(R"({"version": "1.2.3", "build_rev": "r9"})");
  auto c = console();
  auto s = c->SignIn();
  auto r = post(*c, s, "/sysupdate_run", {{"action", "update_binary"}});
  EXPECT_EQ(Location(r), "/sysupdate");
  EXPECT_TRUE(has(page(*c, s), "Already on the latest version (1.2.3 (r9))"));

  // The second offer is newer, so the same POST now gets the page itself with status 200 instead
  // of a redirect.
  release(R"({"version": "1.2.4", "build_rev": "r12"})");
  r = post(*c, s, "/sysupdate_run", {{"action", "update_binary"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The page arrived while the child's start is still held at the gate.
  EXPECT_TRUE(has(r->body, "Update 1.2.3 → 1.2.4 started; the service will restart itself")) << r->body;
  // Takes the probe address out of the page as a browser would, token included, and requires the
  // token to be 32 hexadecimal digits.
  std::smatch probe;
  ASSERT_TRUE(std::regex_search(r->body, probe, std::regex("data-status-href=\"(/sysupdate_probe\\?t=[0-9a-f]{32})\"")))
      << r->body;
  EXPECT_FALSE(has(r->body, "class=\"fm-update-cover\" hidden"));
  // Now the start has been reached and is held, which leaves the running mark in place for the
  // checks up to openGate.
  ASSERT_TRUE(waitSpawns(1));
  EXPECT_EQ(spawns_, std::vector<std::string>{dir_.File("quorvane.ini")});
  // Sent without the session cookie: the token in the address is enough.
  auto answer = c->Get(probe[1].str());
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(has(answer->body, "\"running\":true,\"target\":\"1.2.4\"")) << answer->body;

  // A second quick POST while the mark names a target.
  r = post(*c, s, "/sysupdate_run", {{"action", "update_binary"}});
  // A redirect and not the page, as nothing was started.
  EXPECT_EQ(Location(r), "/sysupdate");
  // Opened only after the first page, the probe and the refused POST have all been answered, which
  // shows that none of them waits for the child.
  openGate();
  EXPECT_TRUE(has(page(*c, s), "Update failed: An update is already under way (1.2.4)"));
  EXPECT_EQ(spawns_.size(), 1u);
  EXPECT_FALSE(timedOut_) << "the start did not wait for the page";

  // A start that fails.
  updateops::ClearUpdateRunning(c->db.get());
  // The gate is already open, so this second start returns its failure at once.
  spawnResult_ = Fail("spawn update process: no such file");
  // Begins here, so the text found in it comes from the failing start.
  log::Capture cap;
  r = post(*c, s, "/sysupdate_run", {{"action", "update_binary"}});
  ASSERT_EQ(r->status, 200);
  ASSERT_TRUE(waitSpawns(2));
  // The failure is handled on a server thread after the response has been sent, so its effects are
  // polled for, here and below, for at most 500 × 10 ms = 5 seconds each.
  for (int i = 0; i < 500 && updateops::UpdateRunning(c->db.get()) != ""; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 500 && !cap.Contains("ERROR: [web] the update could not be launched"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(updateops::UpdateRunning(c->db.get()), "");
  EXPECT_TRUE(cap.Contains("ERROR: [web] the update could not be launched: spawn update process: no such file"))
      << cap.Text();
  EXPECT_TRUE(has(page(*c, s), "The update did not start: spawn update process: no such file"));
  // The last row still says "started", because it is written before the launch is tried. The
  // refused POST has a row too, with its reason.
  EXPECT_EQ(audits(*c),
            "update_run|update_binary|Already on the latest version (1.2.3 (r9))\n"
            "update_run|update_binary|Update 1.2.3 → 1.2.4 started; the service will restart itself\n"
            "update_run|update_binary|失敗：An update is already under way (1.2.4)\n"
            "update_run|update_binary|Update 1.2.3 → 1.2.4 started; the service will restart itself");
}

// A package host whose last install failed (a private Synology tree): the
// switch is stored on, the reason recorded, and the message carries the
// reason in the reader's language, not the console's.
TEST(UpdateAutoOnAPackageHost, HeldBackReasonInTheReadersLanguage) {
  i18n::Init();
  qv::testing::SynologyTree tree(QV_STANDINS);
  if (!tree.Ready()) GTEST_SKIP() << tree.Reason();
  ASSERT_TRUE(tree.WithDSM(7));
  // The kept log ends with status 1; the reason shown on the page further down is taken from it.
  qv::testing::SynologyTree::KeptLog("install returned 1\n");
  Console c("", [](config::Config& cfg) {
    cfg.Set("blocklist", "backend", "none");
    // A closed port as the source: the switch asks just whether one is configured, so it can be
    // saved while the source is out of reach.
    cfg.Set("update", "url", "http://127.0.0.1:9/releases");
  });
  auto s = c.SignIn();
  // Set on the session and not in the console's settings, so the two languages can be told apart
  // in the message.
  s.session->SetLang("zh-Hant");
  // Stored as off first, so the audit row shows a real change from false to true.
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.auto", "false"));
  ASSERT_EQ(Location(c.Post("/sysupdate_auto", {{"auto", "on"}, {"csrf_token", s.session->CSRFToken}}, s.cookie)),
            "/sysupdate");
  EXPECT_EQ(config::SettingRow(c.db.get(), "update.auto").value_or(""), "true");
  const agent::BlockedReason reason =
      agent::DecodeBlockedReason(config::SettingRow(c.db.get(), "update.auto_blocked_reason").value_or(""));
  // The setting holds an identifier and not a finished sentence, which is what allows another
  // reader to see it in another language.
  EXPECT_EQ(reason.ID, agent::kReasonLastInstallFailed);
  const std::string body = c.Get("/sysupdate", s.cookie)->body;
  // The sentence is translated for the reader, while the detail in brackets stays as it was
  // recorded.
  EXPECT_TRUE(has(body, "已開啟自動更新，但目前尚未生效：這台主機上一次安裝套件沒有成功（the last install failed with exit "
                        "status 1）"))
      << body;
  EXPECT_EQ(Scalar(*c.db, "SELECT action || '|' || target || '|' || detail FROM audit_log"),
            "update_auto|on|false -> true");
}

}  // namespace
}  // namespace qv::web
