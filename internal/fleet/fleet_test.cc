// The wire records' JSON: key order, left-out fields, lenient answers.
#include <gtest/gtest.h>

#include "internal/fleet/fleet.h"

namespace qv::fleet {
namespace {

// The expected values are whole JSON texts, so one comparison covers key order, left-out fields
// and the empty strings that must stay. In the observation case the hit count of 0 is an optional
// holding a value, hence "hit_count":0 in the output.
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
      {"code request, no label", ToJSON(BindRequest{"web-1", "", "", "", "ab"}),
       R"({"agent_uid":"web-1","secret_hash":"ab"})"},
      {"code request, all fields", ToJSON(BindRequest{"web-1", "Shop", "aa:bb", "mid", "ab"}),
       R"({"agent_uid":"web-1","host_label":"Shop","mac":"aa:bb","machine_id":"mid","secret_hash":"ab"})"},
      {"poll, all fields", ToJSON(BindPoll{"web-1", "QV-1", "s", "h", "1.2", "aa:bb", "mid", "iid"}),
       R"({"agent_uid":"web-1","code":"QV-1","secret":"s","hostname":"h","version":"1.2","mac":"aa:bb",)"
       R"("machine_id":"mid","install_id":"iid"})"},
      {"poll, identity unknown", ToJSON(BindPoll{"web-1", "QV-1", "s", "", "", "", "", ""}),
       R"({"agent_uid":"web-1","code":"QV-1","secret":"s"})"},
  };
  // dump() without arguments writes no spaces or line breaks, which is why the expected texts have
  // none.
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want) << c.name;
}

// The same structs are decoded into several times. Decode resets its target first, so no value
// from an earlier answer can satisfy a later check.
TEST(Wire, AnswersIgnoreUnknownKeysAndRefuseWrongTypes) {
  EnrollResponse e;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"api_key":"k","extra":1})"), e));
  EXPECT_EQ(e.APIKey, "k");
  EXPECT_EQ(e.AgentUID, "");
  // A number is not converted to text: the library throws a type error, which the decoder turns
  // into a failure.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"api_key":7})"), e));
  EXPECT_FALSE(FromJSON(nlohmann::json::parse("[1]"), e));

  BlocklistResponse b;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"entries":[{"ip":"1.2.3.4","seen_agents":3}]})"), b));
  ASSERT_EQ(b.Entries.size(), 1u);
  EXPECT_EQ(b.Entries[0].SeenAgents, 3);
  // A missing or null "entries" would give an empty list, but one that is present must be an
  // array.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"entries":{}})"), b));
  // A number for a count is cut to its whole part only where a 64-bit
  // integer holds it.
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"entries":[{"seen_agents":3.7}]})"), b));
  EXPECT_EQ(b.Entries[0].SeenAgents, 3);
  // The first two lie far outside the range. 9223372036854775808.0 is exactly 2^63, the first
  // double past the top. The last two are parsed as unsigned integers and, converted unchecked,
  // would turn into -2^63 and -1.
  for (const char* bad : {R"({"entries":[{"seen_agents":1e300}]})", R"({"entries":[{"seen_agents":-1e19}]})",
                          R"({"entries":[{"seen_agents":9223372036854775808.0}]})",
                          R"({"entries":[{"seen_agents":9223372036854775808}]})",
                          R"({"entries":[{"seen_agents":18446744073709551615}]})"}) {
    // The message names the field but not which entry held it.
    EXPECT_EQ(ErrText(FromJSON(nlohmann::json::parse(bad), b)), "json: field \"seen_agents\" has the wrong type")
        << bad;
  }
  AckResponse ack;
  // The range check belongs to the shared integer reader, so it covers this answer's count too.
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"accepted":1e30})"), ack));

  BindRequestResponse code;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"code":"QV-1","verify_url":"/bind","expires_in":600})"), code));
  EXPECT_EQ(code.Code, "QV-1");
  EXPECT_EQ(code.ExpiresIn, 600);
  // "expires_in" is stricter than the other integers: 1.5 is refused outright, where 3.7 for
  // "seen_agents" is cut to 3. The last case fails earlier, on the code itself.
  for (const char* bad : {R"({"expires_in":"600"})", R"({"expires_in":1.5})", R"({"expires_in":true})",
                          R"({"code":7})"}) {
    EXPECT_FALSE(FromJSON(nlohmann::json::parse(bad), code)) << bad;
  }
  BindPollResponse poll;
  // The unknown "x" is skipped whatever its type, and the absent "agent_uid" leaves an empty
  // string, so a successful decode does not mean that each field was sent.
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"status":"approved","api_key":"k","x":[]})"), poll));
  EXPECT_EQ(poll.Status, "approved");
  EXPECT_EQ(poll.APIKey, "k");
  EXPECT_EQ(poll.AgentUID, "");
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"reason":false})"), poll));
  LinkResponse link;
  // Null counts as missing, so this succeeds with an empty nonce, while the number below is a
  // wrong type.
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(R"({"nonce":null})"), link));
  EXPECT_EQ(link.Nonce, "");
  EXPECT_FALSE(FromJSON(nlohmann::json::parse(R"({"nonce":1})"), link));
}

}  // namespace
}  // namespace qv::fleet
