// Block events and the fleet blocklist against the stand-in hub, over a real
// database.
#include <gtest/gtest.h>

#include <map>

#include "internal/agent/agent.h"
#include "internal/agent/hubtest.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {


// Runs block-event uploads and blocklist pulls against a scripted hub and a real database, then
// checks the requests the hub saw and the rows left behind. A test seeds malicious_ip through
// block(), gets an Uplink from up() and pushes or pulls with it. What has already been sent is
// remembered by the Uplink, so reusing one tests that memory, while a fresh up() acts as a restart
// that has just the database and the config. The derived blocklist fixture adds a writer for the
// hub's list and a one-string view of a row. Script() changes how the hub answers from then on,
// and its request log keeps growing within a test.
class FleetTest : public testing::KeyedHubTest {
 public:
  // One malicious_ip row; blocked_at "" leaves it NULL.
  void block(const std::string& ip, const std::string& rule, const std::string& blockedAt,
             const std::string& status = "blocked", const std::string& origin = "") {
    // detected_at follows blockedAt when one is given and falls back to the current time, so a row
    // without a block stamp still has a detection time. An ASSERT here leaves just this helper:
    // the test is marked failed but carries on.
    ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, "
                          "origin) VALUES (?, ?, 'high', ?, ?, ?, ?)",
                          {ip, rule, status, blockedAt.empty() ? FormatLocal(Now()) : blockedAt,
                           blockedAt.empty() ? store::Value(nullptr) : store::Value(blockedAt), origin}));
  }
  std::vector<std::vector<std::string>> uploads() { return uploadedIPs("/fleet/events", "events"); }
  static std::string ago(int minutes) { return FormatLocal(Now() - std::chrono::minutes(minutes)); }
};

// Five rows differ in one respect each, and two qualify: R1, and GRL with its origin. RF rows are
// blocks that came from the fleet, so sending them back would make the hub count its own list as
// evidence.
TEST_F(FleetTest, EventsFieldsAndWhatIsSent) {
  // The times are taken once: the push may come a second later.
  const std::string at30 = ago(30), at20 = ago(20);
  block("203.0.113.1", "R1", at30);
  block("203.0.113.2", "GRL", at20, "blocked", "grimlist");
  block("203.0.113.3", "RF", ago(10));
  block("203.0.113.4", "R2", ago(5), "unblocked");
  // Eight days is past the one-week window, while the status is still blocked, so age alone keeps
  // this row out.
  block("203.0.113.5", "R3", FormatLocal(Now() - std::chrono::hours(24 * 8)));  // before the window
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET evidence = 'GET /wp-login.php' WHERE client_ip = '203.0.113.1'"));
  // The second profile has empty names and zero coordinates. It must upload like a host with no
  // profile, not as a place at 0,0.
  ASSERT_TRUE(db_->Exec("INSERT INTO ip_profile (client_ip, country, city, latitude, longitude) "
                        "VALUES ('203.0.113.1', 'DE', 'Berlin', 52.5, 13.4), ('203.0.113.2', '', '', 0, 0)"));
  Uplink u = up();
  log::Capture cap;
  ASSERT_TRUE(u.PushEvents());
  auto reqs = hub_->Requests("/fleet/events");
  // An ASSERT because reqs[0] is read next; with no request that index would be out of range.
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as text, so field order and number formatting count too. The
  // 30-minute-old block precedes the 20-minute-old one.
  EXPECT_EQ(reqs[0]["body"], R"({"events":[{"ip":"203.0.113.1","rule_code":"R1","severity":"high",)"
                             R"("evidence":"GET /wp-login.php","blocked_at":")" + at30 +
                                 R"(","country":"DE","city":"Berlin","lat":52.5,"lon":13.4},)"
                                 R"({"ip":"203.0.113.2","rule_code":"GRL","severity":"high","evidence":"",)"
                                 R"("blocked_at":")" + at20 + R"("}]})")
      << "RF, unblocked and older blocks are not sent; empty profile fields are left out";
  EXPECT_TRUE(cap.Contains("INFO: [agent] pushed 2 block events (2 newly stored)\n"));

  // Nothing new: no request.
  ASSERT_TRUE(u.PushEvents());
  EXPECT_EQ(hub_->Requests("/fleet/events").size(), 1u);
  // A host whose only blocks came from the fleet makes no request at all.
  ASSERT_TRUE(db_->Exec("DELETE FROM malicious_ip WHERE rule_code <> 'RF'"));
  // A fresh Uplink is needed here: the earlier one remembers what it sent and would stay silent
  // anyway, which would prove nothing about the RF filter.
  ASSERT_TRUE(up().PushEvents());
  EXPECT_EQ(hub_->Requests("/fleet/events").size(), 1u);
}

TEST_F(FleetTest, EventsDrainInBatchesOldestFirst) {
  // Two days back keeps all 1200 stamps, spread over 20 minutes, well inside the window.
  const TimePoint t0 = Now() - std::chrono::hours(48);
  for (int i = 0; i < 1200; ++i) {
    // Row 0 gets the newest stamp, t0 + 1199 s, and row 1199 gets t0 itself. Insertion order and
    // time order are thus exact opposites, and an upload ordered by id would fail the checks
    // below.
    block(fmt::format("10.{}.{}.{}", i / 65536, (i / 256) % 256, i % 256), "R1",
          FormatLocal(t0 + std::chrono::seconds(1199 - i)));  // inserted newest first
  }
  Uplink u = up();
  // One call sends at most one batch of 500, so 1200 rows take three calls; the fourth must find
  // nothing to send.
  for (int run = 0; run < 4; ++run) ASSERT_TRUE(u.PushEvents());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 500u);
  EXPECT_EQ(sent[1].size(), 500u);
  EXPECT_EQ(sent[2].size(), 200u);
  // The oldest row is i = 1199, and 1199 = 4 * 256 + 175, hence 10.0.4.175.
  EXPECT_EQ(sent[0].front(), "10.0.4.175") << "the oldest block first";
  EXPECT_EQ(sent[2].back(), "10.0.0.0");
  // A new Uplink (a restart) offers the week again.
  ASSERT_TRUE(up().PushEvents());
  // One more call adds one more batch, not the whole backlog.
  EXPECT_EQ(uploads().size(), 4u);
}

// Every blocked row of the window reaches the hub once per Uplink, whatever
// order its stamp was written in.
TEST_F(FleetTest, EventsAreNeverLost) {
  struct Case {
    std::string name;
    std::function<void(FleetTest&)> between;  // after the first upload
    std::vector<size_t> want;                 // events per upload, first one included
    // The default equals one full batch, so the first upload leaves nothing over and whatever
    // comes second is due to the case's change.
    int sharing = 500;                        // blocks of one stamp before the first upload
  };
  const std::string stamp = ago(60);
  // Together the cases rule out a simple cursor. A last-sent stamp would miss rows sharing that
  // stamp or written later with an older one, and a last-sent id would miss a row that is blocked
  // again under its old id.
  const Case cases[] = {
      {"a full batch ends inside a shared stamp", [](FleetTest&) {}, {500, 3}, 503},
      {"more blocks of the last stamp sent",
       [&](FleetTest& t) {
         // These rows carry exactly the stamp the first upload ended on, so a strictly-later
         // comparison would skip them.
         for (int i = 0; i < 3; ++i) t.block("198.51.100." + std::to_string(i), "GRL", stamp);
       },
       {500, 3}},
      {"a detection block written later with an older stamp",
       [](FleetTest& t) { t.block("198.51.100.9", "R1", ago(600)); }, {500, 1}},
      {"a row blocked again keeps its id and gets a new stamp",
       [](FleetTest& t) {
         ASSERT_TRUE(t.db_->Exec("UPDATE malicious_ip SET blocked_at = ? WHERE client_ip = '10.0.0.1'", {ago(1)}));
       },
       {500, 1}},
      {"nothing new", [](FleetTest&) {}, {500}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM malicious_ip"));
    // The old hub is destroyed first; assigning directly would construct the new one while the old
    // one is still running.
    hub_ = nullptr;
    // The pointer difference gives the case's index, which works because c is a reference into the
    // array. A new hub per case starts with an empty request log, so the uploads counted below
    // belong to this case.
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub-" + std::to_string(&c - cases)));
    ASSERT_TRUE(hub_->ok());
    // The new hub has its own URL, so the config must point to it before the pushes.
    cfg_.Set("fleet", "host_url", hub_->URL());
    for (int i = 0; i < c.sharing; ++i) block(fmt::format("10.0.{}.{}", i / 256, i % 256), "R1", stamp);
    Uplink u = up();
    ASSERT_TRUE(u.PushEvents()) << c.name;
    // The change falls between the first and second push. The third push then shows that nothing
    // is sent twice.
    c.between(*this);
    ASSERT_TRUE(u.PushEvents()) << c.name;
    ASSERT_TRUE(u.PushEvents()) << c.name;
    std::vector<size_t> got;
    for (const auto& s : uploads()) got.push_back(s.size());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(FleetTest, EventsFailedUploadIsOfferedAgainAndRefusalDropsTheKey) {
  block("203.0.113.1", "R1", ago(5));
  // The route is scripted to refuse with 503, yet the hub still logs the request, which is why the
  // same address appears twice in uploads() further down.
  hub_->Script(R"({"routes": {"POST /fleet/events": [{"status": 503, "body": "busy"}]}})");
  Uplink u = up();
  auto st = u.PushEvents();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/fleet/events HTTP 503: busy");
  hub_->Script("");
  // The same Uplink is used on purpose: a failed push must not mark its rows as sent.
  ASSERT_TRUE(u.PushEvents());
  EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{"203.0.113.1"}, {"203.0.113.1"}}));

  // A 401 drops the key; the next run sends nothing, even with a token.
  block("203.0.113.2", "R1", ago(1));
  hub_->Script(R"({"revoked": ["k-1"]})");
  // The block added just above matters: with nothing to send, no request would be made and the 401
  // would never be seen.
  st = u.PushEvents();
  ASSERT_FALSE(st);
  EXPECT_EQ(row("fleet.api_key"), "<none>");
  // A token in the config could let a host enroll afresh. The unfiltered request count below shows
  // that no call to any path is made, enrollment included.
  cfg_.Set("fleet", "enroll_token", "tok");
  const size_t before = hub_->Requests().size();
  EXPECT_FALSE(up().PushEvents());
  EXPECT_EQ(hub_->Requests().size(), before);
}

TEST_F(FleetTest, PublicAddressFromTheHub) {
  struct Case {
    // want is the stored setting afterwards, and an empty line means the address is refused, so no
    // log text is expected.
    std::string yourIP, want, line;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7", "INFO: [agent] hub reports our public address as 198.51.100.7\n"},
      {" 2a00:1450:0:0::5 ", "2a00:1450::5", "INFO: [agent] hub reports our public address as 2a00:1450::5\n"},
      {"192.168.1.5", "<none>", ""},
      {"0.0.0.0", "<none>", ""},
      {"", "<none>", ""},
      {"hub.example", "<none>", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'net.public_ip'"));
    Uplink u = up();
    log::Capture cap;
    // The input is trimmed and stored in canonical form: " 2a00:1450:0:0::5 " becomes
    // "2a00:1450::5".
    u.rememberPublicIP(c.yourIP);
    EXPECT_EQ(row("net.public_ip"), c.want) << c.yourIP;
    if (!c.line.empty()) {
      EXPECT_TRUE(cap.Contains(c.line)) << cap.Text();
    }
    // The same address again writes and logs nothing.
    log::Capture again;
    u.rememberPublicIP(c.yourIP);
    // This holds for refused addresses as well, so it also shows that they are not logged as our
    // address.
    EXPECT_FALSE(again.Contains("public address")) << c.yourIP;
  }
  // Through an upload.
  block("203.0.113.1", "R1", ago(5));
  hub_->Script(R"({"your_ip": "203.0.113.200"})");
  ASSERT_TRUE(up().PushEvents());
  EXPECT_EQ(row("net.public_ip"), "203.0.113.200");
  hub_->Script(R"({"your_ip": "10.1.2.3"})");
  block("203.0.113.9", "R1", ago(1));
  ASSERT_TRUE(up().PushEvents());
  EXPECT_EQ(row("net.public_ip"), "203.0.113.200") << "a private your_ip leaves it";
}

// ---- The fleet blocklist ----

class BlocklistTest : public FleetTest {
 protected:
  // The text goes between the brackets unchanged, so it must be comma-separated JSON objects; an
  // empty string gives an empty list.
  void list(const std::string& entries) {
    ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/blocklist.json", R"({"entries": [)" + entries + "]}"));
  }
  // status|rule|severity|expires|offense_count|origin of the address's row.
  std::string state(const std::string& ip) {
    return q("SELECT COALESCE((SELECT status || '|' || rule_code || '|' || severity || '|' || COALESCE(expires_at, "
             "'NULL') || '|' || offense_count || '|' || origin FROM malicious_ip WHERE client_ip = '" +
             ip + "'), '<none>')");
  }
};

TEST_F(BlocklistTest, EachEntryByWhatTheHostHolds) {
  // Rows this host holds before the pull.
  block("203.0.113.2", "RF", ago(60));
  // An expired row may be taken over by the fleet. Its offense count of 4 and its origin survive,
  // while its rule becomes RF and its matched rules are cleared.
  block("203.0.113.3", "R1", ago(60), "expired", "seed");
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET offense_count = 4, matched_rules = 'R1,R2' "
                        "WHERE client_ip = '203.0.113.3'"));
  block("203.0.113.4", "R3", ago(60));
  block("203.0.113.5", "R1", ago(60), "unblocked");
  // The rule is the fleet's own, but the status is unblocked, so the entry must not block the
  // address again.
  block("203.0.113.6", "RF", ago(60), "unblocked");
  ASSERT_TRUE(db_->Exec("INSERT INTO whitelist_ip (ip_cidr) VALUES ('198.51.100.0/24')"));
  list(R"({"ip": "203.0.113.1", "seen_agents": 3, "max_severity": "high", "expires_at": "2031-01-02 03:04:05"},
          {"ip": "203.0.113.2", "seen_agents": 2, "max_severity": "low", "expires_at": "2031-02-01 00:00:00"},
          {"ip": "203.0.113.3", "seen_agents": 2, "max_severity": "critical", "expires_at": ""},
          {"ip": "203.0.113.4", "seen_agents": 2, "max_severity": "high"},
          {"ip": "203.0.113.5", "seen_agents": 2, "max_severity": "high"},
          {"ip": "203.0.113.6", "seen_agents": 2, "max_severity": "high"},
          {"ip": "198.51.100.7", "seen_agents": 9, "max_severity": "high"},
          {"ip": "", "seen_agents": 9, "max_severity": "high"},
          {"ip": "2001:DB8:0::9", "seen_agents": 2, "max_severity": "medium", "expires_at": "2031-01-02T03:04:05Z"},
          {"ip": "203.0.113.0/24", "seen_agents": 2, "max_severity": "medium"},
          {"ip": "203.0.113.10 ", "seen_agents": 2},
          {"ip": "not-an-ip", "seen_agents": 2},
          {"ip": "203.0.113.11", "seen_agents": 2, "expires_at": "next tuesday"},
          {"ip": "203.0.113.1", "seen_agents": 4, "max_severity": "low", "expires_at": "2031-01-03 00:00:00"})");
  log::Capture cap;
  auto n = up().PullBlocklist();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // Worked out through the local zone instead of written as a literal, so the check holds whatever
  // time zone the test runs in.
  const std::string rfc = FormatLocal(*ParseRFC3339("2031-01-02T03:04:05Z"));
  const std::map<std::string, std::string> want = {
      {"203.0.113.1", "blocked|RF|low|2031-01-03 00:00:00|1|"},     // new, then extended by its second entry
      {"203.0.113.2", "blocked|RF|low|2031-02-01 00:00:00|1|"},     // extended
      {"203.0.113.3", "blocked|RF|medium|NULL|4|seed"},             // revived, severity fallback
      {"203.0.113.4", "blocked|R3|high|NULL|1|"},                   // local decision
      {"203.0.113.5", "unblocked|R1|high|NULL|1|"},                 // operator's unblock stands
      {"203.0.113.6", "unblocked|RF|high|NULL|1|"},
      {"198.51.100.7", "<none>"},                                   // whitelisted
      {"2001:db8::9", "blocked|RF|medium|" + rfc + "|1|"},          // canonical, RFC 3339 in local time
      {"203.0.113.0/24", "<none>"},                                 // a prefix is not an address
      {"203.0.113.10 ", "<none>"},
      {"not-an-ip", "<none>"},
      {"203.0.113.11", "<none>"},
  };
  for (const auto& [ip, w] : want) EXPECT_EQ(state(ip), w) << ip;
  // The evidence still shows the first entry's 3 hosts and high severity, so extending a row
  // leaves it alone. The pull time isn't known beforehand and is read back from blocked_at.
  EXPECT_EQ(q("SELECT evidence || '|' || matched_rules || '|' || (detected_at = blocked_at) FROM malicious_ip "
              "WHERE client_ip = '203.0.113.1'"),
            "fleet blocklist: 3 host(s) consensus, max severity high (pulled " +
                q("SELECT blocked_at FROM malicious_ip WHERE client_ip = '203.0.113.1'") + ")||1");
  EXPECT_EQ(q("SELECT matched_rules FROM malicious_ip WHERE client_ip = '203.0.113.3'"), "");
  // The target and the sample cover new blocks in list order, and a NULL user_id means that no
  // console user did this.
  EXPECT_EQ(q("SELECT action || '|' || target || '|' || detail || '|' || COALESCE(user_id, 'NULL') FROM audit_log"),
            "fleet_block|3 ip(s)|fleet blocklist applied: 3 new, 2 extended, sample: 203.0.113.1, 203.0.113.3, "
            "2001:db8::9|NULL");
  // The 14 entries add up as 3 new, 2 extended, 1 whitelisted, 3 local and 4 unusable; the one
  // with an empty address is counted nowhere.
  EXPECT_TRUE(cap.Contains("INFO: [agent] fleet blocklist: 3 new, 2 extended, 1 whitelisted skipped, 3 "
                           "local-decision skipped\n"))
      << cap.Text();
  EXPECT_TRUE(cap.Contains("WARNING: [agent] fleet blocklist: skipped 4 entries whose address or expiry is unusable\n"));
  // Unusable entries do not hold back the tag; otherwise one bad entry would make the host fetch
  // the full list again on each pull.
  EXPECT_NE(row("supply.blocklist_etag"), "<none>");
  EXPECT_NE(row("supply.blocklist_last_ok"), "<none>");
}

TEST_F(BlocklistTest, NotModifiedUnsubscribedAndUnchanged) {
  list(R"({"ip": "203.0.113.1", "seen_agents": 2, "max_severity": "high"})");
  ASSERT_TRUE(up().PullBlocklist());
  const std::string tag = row("supply.blocklist_etag");
  // Emptying these makes any write by the next pull visible. The tag stays, since the 304 depends
  // on it.
  ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'supply.blocklist_last_ok'"));
  ASSERT_TRUE(db_->Exec("DELETE FROM malicious_ip"));
  ASSERT_TRUE(db_->Exec("DELETE FROM audit_log"));

  // 304: only the last success is written, the tag sent from the settings.
  auto rows = [&] { return q("SELECT COUNT(*) FROM app_settings") + "/" + q("SELECT COUNT(*) FROM malicious_ip"); };
  const std::string before = rows();
  auto n = up().PullBlocklist();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(hub_->Requests("/fleet/blocklist").back()["headers"]["if-none-match"], tag);
  EXPECT_NE(row("supply.blocklist_last_ok"), "<none>");
  // before reads like "7/0", and stoi stops at the slash, leaving the settings count. The one
  // added row is supply.blocklist_last_ok.
  EXPECT_EQ(q("SELECT COUNT(*) FROM app_settings"), std::to_string(std::stoi(before) + 1));
  EXPECT_EQ(q("SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM audit_log"), "0");

  // BlocklistUnchanged asks with the stored tag and writes nothing.
  const std::string settings = q("SELECT group_concat(name || '=' || value || '@' || updated_at) FROM app_settings");
  auto same = up().BlocklistUnchanged();
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  list(R"({"ip": "203.0.113.9"})");
  same = up().BlocklistUnchanged();
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // updated_at is part of the string, so even rewriting a setting with the same value would show.
  EXPECT_EQ(q("SELECT group_concat(name || '=' || value || '@' || updated_at) FROM app_settings"), settings);
  EXPECT_EQ(q("SELECT COUNT(*) FROM malicious_ip"), "0");

  // subscribe = false: nothing is asked.
  cfg_.Set("fleet", "subscribe", "false");
  const size_t asked = hub_->Requests().size();
  n = up().PullBlocklist();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  same = up().BlocklistUnchanged();
  ASSERT_TRUE(same);
  // An unsubscribed host reports unchanged, so a caller sees no reason to pull.
  EXPECT_TRUE(*same);
  EXPECT_EQ(hub_->Requests().size(), asked);
  // Only the lower-case spelling was seen to unsubscribe above; "False" leaves the host
  // subscribed.
  cfg_.Set("fleet", "subscribe", "False");
  EXPECT_TRUE(up().Subscribed());
}

TEST_F(BlocklistTest, FailurePartwayKeepsEarlierEntriesAndTheOldTag) {
  ASSERT_TRUE(config::SaveSetting(*db_, "supply.blocklist_etag", "\"old\""));
  std::string entries;
  for (int i = 1; i <= 2500; ++i) {
    entries += (entries.empty() ? "" : ",") + fmt::format(R"({{"ip": "10.9.{}.{}", "max_severity": "high"}})",
                                                          i / 256, i % 256);
  }
  list(entries);
  // The 2,101st entry cannot be written.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse BEFORE INSERT ON malicious_ip WHEN NEW.client_ip = '10.9.8.53' "
                        "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  Uplink u = up();
  auto n = u.PullBlocklist();
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("disk says no"), std::string::npos) << n.error().message();
  // ABORT undoes just the failing statement, and the 2100 rows before it remain because the pull
  // does not undo them.
  EXPECT_EQ(q("SELECT COUNT(*) FROM malicious_ip"), "2100") << "the entries before the failure stay";
  // The new tag may be stored only after the whole list is applied. Saved earlier, it would earn a
  // 304 next time and the remaining 400 entries would never arrive.
  EXPECT_EQ(row("supply.blocklist_etag"), "\"old\"");
  EXPECT_EQ(u.blocklistTag, "\"old\"") << "the same Uplink asks for the whole list again";
  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse"));
  n = u.PullBlocklist();
  ASSERT_TRUE(n) << n.error().message();
  // The retry walks the whole list again, but the 2100 rows already present are not new, which
  // leaves 2500 - 2100 = 400.
  EXPECT_EQ(*n, 400);
  EXPECT_EQ(q("SELECT COUNT(*) FROM malicious_ip"), "2500");
  EXPECT_NE(row("supply.blocklist_etag"), "\"old\"");
}

TEST_F(BlocklistTest, RefusalDropsTheKey) {
  hub_->Script(R"({"revoked": ["k-1"]})");
  auto n = up().PullBlocklist();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "/fleet/blocklist HTTP 401: invalid api key");
  EXPECT_EQ(row("fleet.api_key"), "<none>");
  // Only the start is compared, so the stored message may carry further text after the status.
  EXPECT_TRUE(HasPrefix(row("fleet.last_error"), "Hub 拒絕了這台主機的認證（HTTP 401）"));
}

}  // namespace
}  // namespace qv::agent
