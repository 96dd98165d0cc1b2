// The wire records' JSON: key order, left-out fields, lenient answers.
#include <gtest/gtest.h>

#include "internal/fleet/fleet.h"

namespace qv::fleet {
namespace {

TEST(Wire, RequestsKeepTheirOrderAndLeaveOutEmptyFields) {
  struct Case {
    std::string name;
    nlohmann::ordered_json got;
    std::string want;
  } cases[] = {
      {"enrolment, all fields",
       ToJSON(EnrollRequest{"tok", "web-1", "h", "1.2", "aa:bb", "mid", "iid"}),
       R"({"enroll_token":"tok","agent_uid":"web-1","hostname":"h","version":"1.2","mac":"aa:bb",)"
       R"("machine_id":"mid","install_id":"iid"})"},
      {"enrolment, identity unknown", ToJSON(EnrollRequest{"tok", "web-1", "", "1.2", "", "", ""}),
       R"({"enroll_token":"tok","agent_uid":"web-1","hostname":"","version":"1.2"})"},
      {"event without profile", ToJSON(Event{"1.2.3.4", "R1", "high", "", "2026-01-01 00:00:00", "", "", 0, 0}),
       R"({"ip":"1.2.3.4","rule_code":"R1","severity":"high","evidence":"","blocked_at":"2026-01-01 00:00:00"})"},
      {"observation with counts",
       ToJSON(ObservationBatch{{Observation{"1.2.3.4", "a", "b", 0, 2, "R1", "low", true}}, "w"}),
       R"({"observations":[{"ip":"1.2.3.4","first_seen":"a","last_seen":"b","hit_count":0,"vhost_count":2,)"
       R"("rule_code":"R1","worst_severity":"low","was_blocked":true}],"pushed_through":"w"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

TEST(Wire, AnswersIgnoreUnknownKeysAndRefuseWrongTypes) {
  EnrollResponse e;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"api_key":"k","extra":1})"), e));
  EXPECT_EQ(e.APIKey, "k");
  EXPECT_EQ(e.AgentUID, "");
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"api_key":7})"), e));
  EXPECT_FALSE(FromJSON(nlohmann::json::parse("[1]"), e));

  BlocklistResponse b;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"entries":[{"ip":"1.2.3.4","seen_agents":3}]})"), b));
  ASSERT_EQ(b.Entries.size(), 1u);
  EXPECT_EQ(b.Entries[0].SeenAgents, 3);
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"entries":{}})"), b));
}

}  // namespace
}  // namespace qv::fleet
