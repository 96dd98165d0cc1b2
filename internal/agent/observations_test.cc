// The observation upload over a real database and the stand-in hub: what is
// selected, how the watermark moves, and that no eligible row is lost.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

class ObservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    cfg_.Set("fleet", "host_url", hub_->URL());
    cfg_.Set("fleet", "agent_uid", "web-1");
    ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  }
  struct Offender {
    std::string ip, rule = "R1", detected, blocked;  // blocked "-" is NULL
    std::string origin = "", unblockedBy = "", unblockedAt = "";
    int offences = 1, unblockedOffences = 0;
  };
  void add(const Offender& o) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, blocked_at, "
        "origin, unblocked_by, unblocked_at, unblocked_offense_count) VALUES (?, ?, 'high', 'blocked', ?, ?, ?, ?, ?, "
        "?, ?)",
        {o.ip, o.rule, o.offences, o.detected, o.blocked == "-" ? store::Value(nullptr) : store::Value(o.blocked),
         o.origin, o.unblockedBy, o.unblockedAt.empty() ? store::Value(nullptr) : store::Value(o.unblockedAt),
         o.unblockedOffences}));
  }
  std::string q(const std::string& sql) { return Scalar(*db_, sql); }
  void cutoff(const std::string& at) { ASSERT_TRUE(config::SaveSetting(*db_, "grimlist.cutoff", at)); }
  Uplink up() { return Uplink::New(db_.get(), &cfg_, "1.2.3", &log::Line); }
  // The addresses of each upload.
  std::vector<std::vector<std::string>> uploads() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : hub_->Requests("/fleet/observations")) {
      std::vector<std::string> ips;
      for (const auto& o : r["json"]["observations"]) ips.push_back(o["ip"]);
      out.push_back(ips);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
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
  EXPECT_EQ(byIP["203.0.113.10"].dump(),
            R"({"ip":"203.0.113.10","first_seen":"2026-12-01 00:00:00","last_seen":"2026-12-01 00:00:00",)"
            R"("rule_code":"R1","worst_severity":"high","was_blocked":false})");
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
  EXPECT_EQ(all.size(), 2500u) << "every offender once";
  EXPECT_EQ(sent[0].front(), "10.1.0.0") << "oldest activity first";
}

TEST_F(ObservationsTest, FailedUploadKeepsTheWatermark) {
  cutoff("2026-12-01 00:00:00");
  ASSERT_TRUE(MarkObservationsPushed(*db_, "2026-12-05 00:00:00"));
  add({.ip = "203.0.113.1", .detected = "2026-12-10 10:00:00", .blocked = "2026-12-10 10:00:00"});
  hub_->Script(R"({"routes": {"POST /fleet/observations": {"status": 500, "body": "later"}}})");
  auto st = up().PushObservations();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/fleet/observations HTTP 500: later");
  EXPECT_EQ(q("SELECT value FROM app_settings WHERE name = 'grimlist.observations_pushed_through'"),
            "2026-12-05 00:00:00");
  hub_->Script("");
  ASSERT_TRUE(up().PushObservations());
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
  clock.Set(t0 + std::chrono::hours(24));
  ASSERT_TRUE(u.PushObservations());
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::vector<std::string>{"203.0.113.1"}));
  EXPECT_EQ(std::set<std::string>(sent[1].begin(), sent[1].end()),
            (std::set<std::string>{"203.0.113.2", "203.0.113.3"}));
}

}  // namespace
}  // namespace qv::agent
