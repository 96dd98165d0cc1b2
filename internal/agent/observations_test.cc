// The observation upload over a real database and the stand-in hub: what is
// selected, how the watermark moves, and that no eligible row is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/agent/agent.h"
#include "internal/agent/hubtest.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {


// Adds offender rows, a cutoff and a reader of recorded uploads to the keyed hub fixture. A test
// writes malicious_ip rows straight into the database, pushes or collects, then compares what the
// hub received and the settings rows that hold the progress.
class ObservationsTest : public testing::KeyedHubTest {
 protected:
  // The defaults describe an offender nobody has unblocked. Tests fill this with designated
  // initialisers, which C++ accepts only in declaration order, so the order of the fields matters
  // to them.
  struct Offender {
    std::string ip, rule = "R1", detected, blocked;  // blocked "-" is NULL
    std::string origin = "", unblockedBy = "", unblockedAt = "";
    int offences = 1, unblockedOffences = 0;
  };
  // Ids follow the order of the calls, which the tests on ties and remembered rows depend on. An
  // empty unblockedAt is stored as NULL, while an empty blocked stays an empty string. A failed
  // ASSERT leaves just this helper, not the calling test.
  void add(const Offender& o) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, blocked_at, "
        "origin, unblocked_by, unblocked_at, unblocked_offense_count) VALUES (?, ?, 'high', 'blocked', ?, ?, ?, ?, ?, "
        "?, ?)",
        {o.ip, o.rule, o.offences, o.detected, o.blocked == "-" ? store::Value(nullptr) : store::Value(o.blocked),
         o.origin, o.unblockedBy, o.unblockedAt.empty() ? store::Value(nullptr) : store::Value(o.unblockedAt),
         o.unblockedOffences}));
  }
  void cutoff(const std::string& at) { ASSERT_TRUE(config::SaveSetting(*db_, "grimlist.cutoff", at)); }
  // One inner list for each request the hub received, in order of arrival, refused requests
  // included.
  std::vector<std::vector<std::string>> uploads() { return uploadedIPs("/fleet/observations", "observations"); }

};

TEST_F(ObservationsTest, SelectionRules) {
  cutoff("2026-12-01 00:00:00");
  const std::string d = "2026-12-10 10:00:00", b = "2026-12-10 11:00:00";
  const Offender rows[] = {
      {.ip = "203.0.113.1", .detected = d, .blocked = b},
      {.ip = "203.0.113.2", .rule = "RF", .detected = d, .blocked = b},
      {.ip = "203.0.113.3", .rule = "GRL", .detected = d, .blocked = b},
      {.ip = "203.0.113.4", .detected = d, .blocked = b, .origin = "grimlist"},
      {.ip = "203.0.113.5", .detected = d, .blocked = b, .origin = "seed"},
      // Unblocked by the operator at offence 2: exempt until 5.
      {.ip = "203.0.113.6", .detected = d, .blocked = b, .unblockedBy = "admin", .unblockedAt = b, .offences = 4,
       .unblockedOffences = 2},
      {.ip = "203.0.113.7", .detected = d, .blocked = b, .unblockedBy = "admin", .unblockedAt = b, .offences = 5,
       .unblockedOffences = 2},
      // The block time decides against the cutoff; without one, detection.
      {.ip = "203.0.113.8", .detected = "2026-12-10 00:00:00", .blocked = "2026-11-30 23:59:59"},
      {.ip = "203.0.113.9", .detected = "2026-11-30 23:59:59", .blocked = "-"},
      {.ip = "203.0.113.10", .detected = "2026-12-01 00:00:00", .blocked = ""},
      // Detected after the block (a later pass saw it again).
      {.ip = "203.0.113.11", .detected = "2026-12-12 09:00:00", .blocked = "2026-12-02 08:00:00"},
  };
  for (const auto& r : rows) add(r);
  ASSERT_TRUE(db_->Exec("INSERT INTO ip_daily_stats (stat_date, client_ip, requests) VALUES "
                        "('2026-12-09', '203.0.113.1', 40), ('2026-12-10', '203.0.113.1', 2), "
                        "('2026-12-10', '203.0.113.5', 0)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, status) VALUES "
                        "('shop', '203.0.113.1', '2026-12-10 09:00:00', 404), "
                        "('shop', '203.0.113.1', '2026-12-10 09:00:01', 404), "
                        "('blog', '203.0.113.1', '2026-12-10 09:00:02', 404)"));
  auto got = CollectObservations(*db_, 0);
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, nlohmann::ordered_json> byIP;
  for (const auto& o : got->items) byIP[o.IP] = fleet::ToJSON(o);
  std::set<std::string> ips;
  for (const auto& [ip, j] : byIP) ips.insert(ip);
  EXPECT_EQ(ips, (std::set<std::string>{"203.0.113.1", "203.0.113.10", "203.0.113.11", "203.0.113.5",
                                        "203.0.113.7"}));
  EXPECT_EQ(byIP["203.0.113.1"].dump(),
            R"({"ip":"203.0.113.1","first_seen":"2026-12-10 10:00:00","last_seen":"2026-12-10 11:00:00",)"
            R"("hit_count":42,"vhost_count":2,"rule_code":"R1","worst_severity":"high","was_blocked":true})");
  EXPECT_EQ(byIP["203.0.113.5"].dump(),
            R"({"ip":"203.0.113.5","first_seen":"2026-12-10 10:00:00","last_seen":"2026-12-10 11:00:00",)"
            R"("hit_count":0,"rule_code":"R1","worst_severity":"high","was_blocked":true})")
      << "statistics of 0 requests are still a hit count; no virtual host leaves the count out";
  // Without a daily row hit_count is absent rather than 0. With an empty block time the detection
  // stands for both ends of the span, and was_blocked turns false.
  EXPECT_EQ(byIP["203.0.113.10"].dump(),
            R"({"ip":"203.0.113.10","first_seen":"2026-12-01 00:00:00","last_seen":"2026-12-01 00:00:00",)"
            R"("rule_code":"R1","worst_severity":"high","was_blocked":false})");
  // The span runs from the earlier to the later of the two stamps, so a detection after the block
  // cannot give a first_seen later than last_seen.
  EXPECT_EQ(byIP["203.0.113.11"]["first_seen"], "2026-12-02 08:00:00");
  EXPECT_EQ(byIP["203.0.113.11"]["last_seen"], "2026-12-12 09:00:00");
  // Ordered by activity: the unblock time counts.
  EXPECT_EQ(got->items.back().IP, "203.0.113.11");
  // The offence count lapses the exemption once it grows.
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET offense_count = 5 WHERE client_ip = '203.0.113.6'"));
  got = CollectObservations(*db_, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->items.size(), 6u);
}

TEST_F(ObservationsTest, FirstRunFixesTheCutoffThenSendsWhatFollows) {
  const TimePoint t0 = *LocalFromFields(2026, 12, 17, 10, 0, 0);
  FakeNow clock(t0);
  add({.ip = "203.0.113.1", .detected = "2026-12-17 09:00:00", .blocked = "2026-12-17 09:00:00"});
  Uplink u = up();
  log::Capture cap;
  ASSERT_TRUE(u.PushObservations());
  EXPECT_EQ(q("SELECT value FROM app_settings WHERE name = 'grimlist.cutoff'"), "2026-12-17 10:00:00");
  EXPECT_TRUE(hub_->Requests("/fleet/observations").empty()) << "nothing before the cutoff";
  clock.Set(t0 + std::chrono::minutes(1));
  add({.ip = "203.0.113.2", .detected = "2026-12-17 10:01:00", .blocked = "2026-12-17 10:01:00"});
  clock.Set(t0 + std::chrono::hours(24));
  ASSERT_TRUE(u.PushObservations());
  EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{"203.0.113.2"}}));
  EXPECT_TRUE(cap.Contains("INFO: [agent] pushed 1 observations (1 stored)\n"));
  auto req = hub_->Requests("/fleet/observations")[0];
  // No access_log line exists here, so the mark follows the clock. Where there are log lines,
  // QuietHostSendsEachRowOnce expects it at the newest of them.
  EXPECT_EQ(req["json"]["pushed_through"], "2026-12-18 10:00:00");
  EXPECT_EQ(q("SELECT value FROM app_settings WHERE name = 'grimlist.observations_pushed_through'"),
            "2026-12-18 10:00:00");
  EXPECT_EQ(q("SELECT updated_at FROM app_settings WHERE name = 'grimlist.observations_pushed_through'"),
            "2026-12-18 10:00:00");
  EXPECT_EQ(q("SELECT value FROM app_settings WHERE name = 'grimlist.cutoff'"), "2026-12-17 10:00:00")
      << "the cutoff never moves";
}

TEST_F(ObservationsTest, BacklogDrainsWithoutLoss) {
  cutoff("2026-12-01 00:00:00");
  // 2,500 offenders on ten stamps: a batch of 1,000 ends inside a stamp.
  for (int i = 0; i < 2500; ++i) {
    // Each of the ten seconds gets 250 rows, so rows tie on time and the id settles their order.
    // By activity the first batch covers seconds 00 to 03, the second 04 to 07 and the last 08 and
    // 09.
    const std::string at = fmt::format("2026-12-10 10:00:{:02}", i % 10);
    add({.ip = fmt::format("10.1.{}.{}", i / 256, i % 256), .detected = at, .blocked = at});
  }
  Uplink u = up();
  for (int day = 0; day < 4; ++day) ASSERT_TRUE(u.PushObservations());
  auto sent = uploads();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 1000u);
  EXPECT_EQ(sent[1].size(), 1000u);
  EXPECT_EQ(sent[2].size(), 500u);
  std::set<std::string> all;
  for (size_t i = 0; i < 3; ++i) all.insert(sent[i].begin(), sent[i].end());
  // 1,000 + 1,000 + 500 places hold 2,500 different addresses, so none was left out and none went
  // twice.
  EXPECT_EQ(all.size(), 2500u) << "every offender once";
  EXPECT_EQ(sent[0].front(), "10.1.0.0") << "oldest activity first";
}

// A backlog of full batches on a quiet host (the logs end before it): the
// watermark falls back below the rows sent once the backlog is drained, and
// none of them goes again until it changes.
TEST_F(ObservationsTest, QuietBacklogGoesOnce) {
  FakeNow clock(*LocalFromFields(2026, 12, 17, 15, 0, 0));
  cutoff("2026-12-01 00:00:00");
  // The newest log line is an hour older than the offenders, so the mark ends below rows already
  // sent, and the record of sent rows has to keep them from going again.
  ASSERT_TRUE(db_->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('198.51.100.1', "
                        "'2026-12-10 09:00:00', 200)"));
  for (int i = 0; i < 2500; ++i) {
    const std::string at = fmt::format("2026-12-10 10:00:{:02}", i % 10);
    add({.ip = fmt::format("10.1.{}.{}", i / 256, i % 256), .rule = "MANUAL", .detected = at, .blocked = at});
  }
  Uplink u = up();
  // Three pushes drain the 2,500 rows; the other two must find nothing new to send.
  for (int day = 0; day < 5; ++day) ASSERT_TRUE(u.PushObservations());
  // Moves this row's activity from 10:00:07 to a new time. The record keeps the stamp together
  // with the row's id, so under its new stamp the row counts as unsent.
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET blocked_at = '2026-12-17 14:00:00' WHERE client_ip = '10.1.0.7'"));
  for (int day = 0; day < 2; ++day) ASSERT_TRUE(u.PushObservations());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 4u);
  std::set<std::string> all;
  for (size_t i = 0; i < 3; ++i) all.insert(sent[i].begin(), sent[i].end());
  EXPECT_EQ(all.size(), 2500u);
  EXPECT_EQ(sent[3], (std::vector<std::string>{"10.1.0.7"}));
  EXPECT_EQ(row("grimlist.observations_pushed_through"), "2026-12-10 09:00:00");
}

TEST_F(ObservationsTest, FailedUploadKeepsTheWatermark) {
  cutoff("2026-12-01 00:00:00");
  ASSERT_TRUE(MarkObservationsPushed(*db_, "2026-12-05 00:00:00"));
  add({.ip = "203.0.113.1", .detected = "2026-12-10 10:00:00", .blocked = "2026-12-10 10:00:00"});
  hub_->Script(R"({"routes": {"POST /fleet/observations": {"status": 500, "body": "later"}}})");
  // A new Uplink for each push, so whatever carries over to the second one is in the database.
  auto st = up().PushObservations();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/fleet/observations HTTP 500: later");
  EXPECT_EQ(q("SELECT value FROM app_settings WHERE name = 'grimlist.observations_pushed_through'"),
            "2026-12-05 00:00:00");
  hub_->Script("");
  ASSERT_TRUE(up().PushObservations());
  // The hub records the refused request too, hence the same row twice.
  EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{"203.0.113.1"}, {"203.0.113.1"}}));
}

// Rows stamped after an upload but not later than what it covered.
TEST_F(ObservationsTest, LateRowsAreNotLost) {
  const TimePoint t0 = *LocalFromFields(2026, 12, 17, 15, 0, 0);
  FakeNow clock(t0);
  cutoff("2026-12-01 00:00:00");
  // The logs reach 14:30; the clock is 15:00.
  ASSERT_TRUE(db_->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('198.51.100.1', "
                        "'2026-12-17 14:30:00', 200)"));
  add({.ip = "203.0.113.1", .detected = "2026-12-17 14:00:00", .blocked = "2026-12-17 14:00:00"});
  Uplink u = up();
  ASSERT_TRUE(u.PushObservations());
  // A detection pass after the upload stamps with the newest log time; a
  // manual block lands in the same second as the upload.
  add({.ip = "203.0.113.2", .detected = "2026-12-17 14:30:00", .blocked = "2026-12-17 14:30:00"});
  add({.ip = "203.0.113.3", .rule = "MANUAL", .detected = "2026-12-17 15:00:00", .blocked = "2026-12-17 15:00:00"});
  // Had the first push set the mark to its own clock, 15:00, the row stamped 14:30 would now lie
  // below it and be skipped. Held to the newest log line, the mark leaves it in reach.
  clock.Set(t0 + std::chrono::hours(24));
  ASSERT_TRUE(u.PushObservations());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_EQ(std::set<std::string>(sent[1].begin(), sent[1].end()),
            (std::set<std::string>{"203.0.113.2", "203.0.113.3"}));
}

// A quiet host: its logs end before the operator's changes. Each row goes
// once; a row stamped later below what was sent (a detection pass over lines
// read late) still goes, and one of the upload's own second goes once more.
TEST_F(ObservationsTest, QuietHostSendsEachRowOnce) {
  const TimePoint t0 = *LocalFromFields(2026, 12, 17, 15, 0, 0);
  FakeNow clock(t0);
  cutoff("2026-12-01 00:00:00");
  auto logLine = [&](const std::string& at) {
    ASSERT_TRUE(db_->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('198.51.100.1', ?, 200)",
                          {at}));
  };
  logLine("2026-12-17 14:30:00");
  add({.ip = "203.0.113.1", .detected = "2026-12-17 14:30:00", .blocked = "2026-12-17 14:30:00"});
  add({.ip = "203.0.113.2", .rule = "MANUAL", .detected = "2026-12-17 14:50:00", .blocked = "2026-12-17 14:50:00"});
  add({.ip = "203.0.113.3", .rule = "MANUAL", .detected = "2026-12-17 15:00:00", .blocked = "2026-12-17 15:00:00"});
  Uplink u = up();
  // The hours count from t0 and do not add up: push(96) runs at 2026-12-21 15:00:00, push(144) at
  // 2026-12-23 15:00:00.
  auto push = [&](int hours) {
    clock.Set(t0 + std::chrono::hours(hours));
    ASSERT_TRUE(u.PushObservations());
  };
  push(0);
  // The mark stops at the newest log line although rows up to 15:00 were sent; those at 14:50 and
  // 15:00 have to be remembered instead.
  EXPECT_EQ(row("grimlist.observations_pushed_through"), "2026-12-17 14:30:00");
  push(24);  // .3 came in the upload's own second: once more
  push(48);
  // A pass over lines read after the first upload stamps 14:40, below the
  // manual block already sent.
  logLine("2026-12-17 14:40:00");
  add({.ip = "203.0.113.4", .detected = "2026-12-17 14:40:00", .blocked = "2026-12-17 14:40:00"});
  push(72);
  push(96);
  // Blocked again by hand.
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET blocked_at = '2026-12-21 15:00:00' WHERE client_ip = '203.0.113.2'"));
  push(120);
  push(144);
  EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{"203.0.113.1", "203.0.113.2", "203.0.113.3"},
                                                              {"203.0.113.3"},
                                                              {"203.0.113.4"},
                                                              {"203.0.113.2"}}));
  // New log lines, and a detection stamped with them: the watermark passes
  // every row sent, nothing is remembered any more.
  logLine("2026-12-23 15:00:00");
  add({.ip = "203.0.113.5", .detected = "2026-12-23 15:00:00", .blocked = "2026-12-23 15:00:00"});
  ASSERT_TRUE(db_->Exec("UPDATE access_log SET req_time = '2026-12-23 15:00:01' WHERE req_time = "
                        "'2026-12-23 15:00:00'"));
  push(168);
  push(192);
  EXPECT_EQ(uploads().size(), 5u);
  EXPECT_EQ(uploads().back(), (std::vector<std::string>{"203.0.113.5"}));
  EXPECT_EQ(row("grimlist.observations_pushed_through"), "2026-12-23 15:00:01");
  // With the sent rows below the mark, the record has nothing left to hold back and is dropped.
  EXPECT_EQ(row("grimlist.observations_sent"), "<none>");
}

// A host upgraded from a watermark alone, or whose remembered rows no longer
// read, sends the rows above its watermark once more, and only those.
TEST_F(ObservationsTest, StateWithoutReadableSentRowsSendsOnceMore) {
  // No record, text that is not JSON, and JSON of the wrong shape: an id as text where a list of
  // numbers belongs. Each has to act like an empty record.
  const char* cases[] = {"<none>", "not json", R"({"2026-12-17 14:50:00": "7"})"};
  for (int n = 0; n < 3; ++n) {
    const std::string_view sent = cases[n];
    SCOPED_TRACE(sent);
    // Each case needs a database and a hub of its own, or rows and requests of the case before
    // would be counted. That is why the API key and the hub address are set again.
    db_ = store::testing::MustOpen(dir_.File(fmt::format("q{}.db", n)));
    ASSERT_TRUE(db_);
    ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
    hub_ = std::make_unique<hubtest::Hub>(dir_.File(fmt::format("hub{}", n)));
    ASSERT_TRUE(hub_->ok());
    cfg_.Set("fleet", "host_url", hub_->URL());
    FakeNow clock(*LocalFromFields(2026, 12, 18, 15, 0, 0));
    cutoff("2026-12-01 00:00:00");
    ASSERT_TRUE(db_->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('198.51.100.1', "
                          "'2026-12-17 14:30:00', 200)"));
    add({.ip = "203.0.113.1", .detected = "2026-12-17 14:00:00", .blocked = "2026-12-17 14:00:00"});
    add({.ip = "203.0.113.2", .rule = "MANUAL", .detected = "2026-12-17 14:50:00", .blocked = "2026-12-17 14:50:00"});
    // Id 0 lies below the ids of real rows, so no row of that very second counts as covered.
    ASSERT_TRUE(MarkObservationsPushed(*db_, "2026-12-17 14:30:00", 0));
    if (sent != "<none>") {
      ASSERT_TRUE(config::SaveSetting(*db_, "grimlist.observations_sent", sent));
    }
    Uplink u = up();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(u.PushObservations());
    EXPECT_EQ(uploads(), (std::vector<std::vector<std::string>>{{"203.0.113.2"}}));
    EXPECT_EQ(row("grimlist.observations_sent"), R"({"2026-12-17 14:50:00":[2]})");
  }
}

// The grouped selection gives exactly what the plain form gives: the rules
// applied row by row and each address's statistics looked up on its own.
TEST_F(ObservationsTest, SameRowsAsThePlainForm) {
  cutoff("2026-12-05 00:00:00");
  const char* rules[] = {"R1", "R2", "RF", "GRL", "MANUAL"};
  const char* origins[] = {"", "", "seed", "grimlist"};
  uint32_t x = 12345;
  // A linear congruential generator with a fixed seed, so a failure comes back on the next run.
  // The low bits of such a generator have short cycles, hence the shift by 8 before the remainder.
  auto rnd = [&](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  // Days 1 to 20 straddle both the cutoff on the 5th and the mark on the 8th. Whole hours leave
  // 480 possible stamps for 400 rows, so shared stamps are likely and try the order by id.
  auto stamp = [&] { return fmt::format("2026-12-{:02} {:02}:00:00", 1 + rnd(20), rnd(24)); };
  for (int i = 0; i < 400; ++i) {
    Offender o{.ip = fmt::format("10.7.{}.{}", i / 256, i % 256), .rule = rules[rnd(5)], .detected = stamp(),
               .blocked = rnd(6) == 0 ? "-" : (rnd(8) == 0 ? "" : stamp()), .origin = origins[rnd(4)]};
    // About a quarter of the rows are unblocked, with offence differences from 1 - 2 = -1 to 6 - 0
    // = 6, on both sides of the limit of 3.
    if (rnd(4) == 0) {
      o.unblockedBy = "admin";
      o.unblockedAt = stamp();
      o.offences = 1 + static_cast<int>(rnd(6));
      o.unblockedOffences = static_cast<int>(rnd(3));
    }
    add(o);
    // Up to three daily rows, counting down so that each has a day of its own. An address may end
    // with none and then has no hit count.
    for (uint32_t d = rnd(4); d > 0; --d) {
      ASSERT_TRUE(db_->Exec("INSERT OR IGNORE INTO ip_daily_stats (stat_date, client_ip, requests) VALUES (?, ?, ?)",
                            {fmt::format("2026-12-{:02}", d), o.ip, static_cast<int>(rnd(100))}));
    }
    for (uint32_t a = rnd(5); a > 0; --a) {
      ASSERT_TRUE(db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, status) VALUES (?, ?, ?, 404)",
                            {"site" + std::to_string(rnd(3)), o.ip, stamp()}));
    }
  }
  // The id settles the rows stamped exactly 2026-12-08 00:00:00: up to 150 they count as pushed,
  // from 151 on they go.
  ASSERT_TRUE(MarkObservationsPushed(*db_, "2026-12-08 00:00:00", 150));

  // The plain form.
  struct row {
    std::string activity;
    int64_t id;
    fleet::Observation o;
  };
  std::vector<row> plain;
  ASSERT_TRUE(db_->Query(
      "SELECT id, client_ip, rule_code, severity, detected_at, blocked_at, unblocked_at, origin, unblocked_by, "
      "offense_count, unblocked_offense_count FROM malicious_ip",
      {}, [&](const store::Row& r) {
        const std::string rule = r.Text(2), detected = r.Text(4), blocked = r.Text(5), unblocked = r.Text(6);
        if (rule == "RF" || rule == "GRL" || r.Text(7) == "grimlist") return;
        if (!r.Text(8).empty() && r.Int(9) - r.Int(10) < 3) return;
        // This time decides against the cutoff; the activity below, which also takes in the
        // unblock time, decides against the mark.
        const std::string blockTime = blocked.empty() ? detected : blocked;
        if (blockTime < "2026-12-05 00:00:00") return;
        const std::string activity = std::max({detected, blocked, unblocked});
        if (activity < "2026-12-08 00:00:00" || (activity == "2026-12-08 00:00:00" && r.Int(0) <= 150)) return;
        fleet::Observation o;
        o.IP = r.Text(1);
        o.FirstSeen = std::min(detected, blockTime);
        o.LastSeen = std::max(detected, blockTime);
        o.RuleCode = rule;
        o.WorstSeverity = r.Text(3);
        o.WasBlocked = !blocked.empty();
        plain.push_back({activity, r.Int(0), o});
      }));
  std::sort(plain.begin(), plain.end(), [](const row& a, const row& b) {
    return std::tie(a.activity, a.id) < std::tie(b.activity, b.id);
  });
  for (auto& p : plain) {
    // SUM over no rows is NULL and leaves HitCount unset, while days that add up to 0 still set it
    // to 0.
    auto hits = db_->QueryInt("SELECT SUM(requests) FROM ip_daily_stats WHERE client_ip = ?", {p.o.IP});
    ASSERT_TRUE(hits);
    if (*hits) p.o.HitCount = **hits;
    auto vhosts = db_->QueryInt("SELECT COUNT(DISTINCT vhost) FROM access_log WHERE client_ip = ?", {p.o.IP});
    ASSERT_TRUE(vhosts);
    p.o.VhostCount = vhosts->value_or(0);
  }
  // Guards against a hollow pass: if the rules had filtered out nearly everything, equal lists
  // would prove little.
  ASSERT_GT(plain.size(), 50u);

  auto got = CollectObservations(*db_, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->items.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(fleet::ToJSON(got->items[i]).dump(), fleet::ToJSON(plain[i].o).dump()) << i;
  }
}

}  // namespace
}  // namespace qv::agent
