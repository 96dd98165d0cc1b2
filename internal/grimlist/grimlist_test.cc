// The feed reader over data files compressed here.
#include "internal/grimlist/grimlist.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/gzip.h"

namespace qv::grimlist {
namespace {

using qv::testing::Gzip;

std::string parseErr(std::string_view gz, std::vector<Record>* out = nullptr) {
  std::vector<Record> recs;
  std::string err;
  const bool ok = ParseFeed(gz, recs, err);
  if (out) *out = recs;
  return ok ? "" : err;
}

TEST(Feed, ReadsRecordsInOrder) {
  const std::string text =
      "{\"ip\":\"203.0.113.7\",\"first_seen\":\"a\",\"last_seen\":\"b\",\"hit_count\":0,\"category\":\"scan\","
      "\"confidence\":\"high\",\"severity\":\"critical\",\"expires_at\":\"2030-01-01T00:00:00Z\","
      "\"readmitted\":true,\"extra\":[1]}\n"
      "\n"
      "  {\"ip\":\"2001:DB8:0::6\",\"agent_count\":2147483647,\"hit_count\":null}  \r\n"
      "{\"ip\":\"198.51.100.1\"}";  // no final line end
  std::vector<Record> recs;
  ASSERT_EQ(parseErr(Gzip(text), &recs), "");
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0], (Record{"203.0.113.7", "a", "b", 0, std::nullopt, "scan", "high", "critical",
                             "2030-01-01T00:00:00Z", true}));
  EXPECT_EQ(recs[1].IP, "2001:db8::6") << "canonical text";
  EXPECT_EQ(recs[1].HitCount, std::nullopt) << "null is absent, not 0";
  EXPECT_EQ(recs[1].AgentCount, 2147483647);
  EXPECT_EQ(recs[2].IP, "198.51.100.1");

  // Two gzip members read as one stream.
  ASSERT_EQ(parseErr(Gzip("{\"ip\":\"192.0.2.1\"}\n") + Gzip("{\"ip\":\"192.0.2.2\"}\n"), &recs), "");
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_EQ(parseErr(Gzip(""), &recs), "");
  EXPECT_TRUE(recs.empty());
}

TEST(Feed, Refusals) {
  const std::string good = Gzip("{\"ip\":\"192.0.2.1\"}\n{\"ip\":\"192.0.2.2\"}\n");
  std::string badCRC = good;
  badCRC[badCRC.size() - 6] ^= 0x55;
  const std::string longLine = "{\"ip\":\"192.0.2.1\",\"category\":\"" + std::string(kMaxLine, 'x') + "\"}\n";
  struct Case {
    std::string name, gz, err;
  } cases[] = {
      {"not gzip", "{\"ip\":\"192.0.2.1\"}\n", "feed is not valid gzip: incorrect header check"},
      {"empty file", "", "feed is not valid gzip: unexpected end of data"},
      {"cut header", good.substr(0, 5), "feed is not valid gzip: unexpected end of data"},
      {"cut body", good.substr(0, good.size() - 12), "reading feed: unexpected end of data"},
      {"damaged trailer", badCRC, "reading feed: incorrect data check"},
      {"line over 1 MiB", Gzip(longLine), "reading feed: line too long"},
      {"bad line after a blank one", Gzip("{\"ip\":\"192.0.2.1\"}\n\n{\"ip\":\"192.0.2.2\"\n"),
       "feed line 3 is not valid JSON: parse error at line 1, column 18: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
      {"two objects", Gzip("{\"ip\":\"192.0.2.1\"} {}\n"),
       "feed line 1 is not valid JSON: parse error at line 1, column 20: syntax error while parsing value - "
       "unexpected '{'; expected end of input"},
      {"not an object", Gzip("[\"192.0.2.1\"]\n"), "feed line 1 is not valid JSON: not a JSON object"},
      {"text count", Gzip("{\"ip\":\"192.0.2.1\",\"hit_count\":\"3\"}\n"),
       "feed line 1 is not valid JSON: \"hit_count\" is not an integer of its range"},
      {"count past 32 bits", Gzip("{\"ip\":\"192.0.2.1\",\"agent_count\":2147483648}\n"),
       "feed line 1 is not valid JSON: \"agent_count\" is not an integer of its range"},
      {"number ip", Gzip("{\"ip\":7}\n"), "feed line 1 is not valid JSON: \"ip\" is not a text"},
      {"no ip", Gzip("\n{\"category\":\"scan\"}\n"), "feed line 2 has no ip"},
      {"empty ip", Gzip("{\"ip\":\"\"}\n"), "feed line 1 has no ip"},
      {"every IPv4 source", Gzip("{\"ip\":\"0.0.0.0/0\"}\n"), "feed line 1 has an invalid ip \"0.0.0.0/0\""},
      {"prefix", Gzip("{\"ip\":\"2001:db8::/32\"}\n"), "feed line 1 has an invalid ip \"2001:db8::/32\""},
      {"zone", Gzip("{\"ip\":\"fe80::1%eth0\"}\n"), "feed line 1 has an invalid ip \"fe80::1%eth0\""},
      {"port", Gzip("{\"ip\":\"192.0.2.1:80\"}\n"), "feed line 1 has an invalid ip \"192.0.2.1:80\""},
      {"blank", Gzip("{\"ip\":\" 192.0.2.1\"}\n"), "feed line 1 has an invalid ip \" 192.0.2.1\""},
      {"host name", Gzip("{\"ip\":\"evil.example\"}\n"), "feed line 1 has an invalid ip \"evil.example\""},
      {"leading zero", Gzip("{\"ip\":\"192.0.2.01\"}\n"), "feed line 1 has an invalid ip \"192.0.2.01\""},
      {"rule text", Gzip("{\"ip\":\"1.2.3.4 drop; flush ruleset\"}\n"),
       "feed line 1 has an invalid ip \"1.2.3.4 drop; flush ruleset\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseErr(c.gz), c.err);
  }
}

// DecodeRecord's quick path for plain lines must give what the full decoder
// gives, for lines it takes and for every line near them: the edge cases by
// hand, then random lines built from tokens of both kinds.
TEST(Feed, QuickRecordReadingMatchesTheFullDecoder) {
  auto same = [](std::string_view line) {
    Record quick, full;
    std::string quickErr, fullErr;
    const bool a = DecodeRecord(line, quick, quickErr), b = DecodeRecordFully(line, full, fullErr);
    EXPECT_EQ(a, b) << line;
    EXPECT_EQ(quick, full) << line;
    EXPECT_EQ(quickErr, fullErr) << line;
  };
  const std::string edges[] = {
      R"({"ip":"192.0.2.1","hit_count":-2147483648,"agent_count":2147483647,"readmitted":false})",
      R"({"ip":"192.0.2.1","hit_count":-2147483649})",
      R"({"ip":"192.0.2.1","hit_count":2147483648})",
      R"({"ip":"192.0.2.1","hit_count":-0})",
      R"({"ip":"192.0.2.1","hit_count":01})",
      R"({"ip":"192.0.2.1","hit_count":1.0})",
      R"({"ip":"192.0.2.1","hit_count":1e2})",
      R"({"ip":"192.0.2.1","hit_count":12345678901})",
      R"({"ip":"192.0.2.1","hit_count":null,"hit_count":3,"ip":"192.0.2.2","ip":null})",
      R"({"ip":"192.0.2.1","other":99999999999,"more":-0,"x":1.5,"y":true,"z":null,"w":[1,{}]})",
      R"({"ip":"192.0.2.1","readmitted":"yes"})",
      R"({"ip":"192.0.2.1","readmitted":1})",
      R"({"ip":"192.0.2.1","category":true})",
      R"({"ip":"192.0.2.1","category":{}})",
      R"({"ip":"192.0.2.1","category":"a\"b"})",
      R"({"ip":"192.0.2.1","category":"\u00e9"})",
      "{\"ip\":\"192.0.2.1\",\"category\":\"caf\xc3\xa9\"}",
      "{\"ip\":\"192.0.2.1\",\"category\":\"\xff\"}",
      "{\"ip\":\"192.0.2.1\",\"category\":\"tab\there\"}",
      " \t{ \"ip\" : \"192.0.2.1\" , \"hit_count\" : 3 }\r\n ",
      R"({"ip":"192.0.2.1",})",
      R"({"ip":"192.0.2.1"} x)",
      R"({"ip":"192.0.2.1")",
      R"({"ip":tru})",
      R"({"ip":nul})",
      R"({"readmitted":truex})",
      R"({})",
      R"([])",
      R"("text")",
      "",
  };
  for (const auto& line : edges) same(line);

  const char* tokens[] = {"{", "}", "[", "]", ",", ":", " ", "\"ip\"", "\"hit_count\"", "\"agent_count\"",
                          "\"readmitted\"", "\"category\"", "\"other\"", "\"192.0.2.1\"", "\"a\\\"b\"", "\"\xc3\xa9\"",
                          "0", "-0", "7", "-12", "2147483648", "1.5", "1e3", "true", "false", "null", "\"\"", "\t"};
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Mostly well-formed members, some tokens anywhere.
    std::string line = "{";
    const int members = static_cast<int>(rng() % 5);
    for (int m = 0; m < members; ++m) {
      if (m) line += rng() % 20 ? "," : tokens[rng() % std::size(tokens)];
      line += tokens[7 + rng() % 7];
      line += rng() % 20 ? ":" : tokens[rng() % std::size(tokens)];
      line += tokens[13 + rng() % (std::size(tokens) - 13)];
    }
    line += rng() % 20 ? "}" : tokens[rng() % std::size(tokens)];
    same(line);
  }
}

TEST(Feed, CanonicalAddress) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0::6", "2001:db8::6"},
      {"::FFFF:192.0.2.1", "192.0.2.1"},
      {"::ffff:c000:201", "192.0.2.1"},
      {"::", "::"},
      {"192.0.2", std::nullopt},
      {"1.2.3.4/32", std::nullopt},
      {"", std::nullopt},
      {std::string("192.0.2.1\0junk", 14), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalAddress(c.in), c.out) << c.in;
}

TEST(Feed, Manifest) {
  Manifest m;
  std::string err;
  ASSERT_TRUE(DecodeManifest(R"({"version":"r12-20261217","file":"grimlist.jsonl.gz","sig_file":"grimlist.sig",
      "sha256":"AB","count":3,"generated_at":"2026-12-17T12:00:00Z","more":{}})",
                             m, err))
      << err;
  EXPECT_EQ(m, (Manifest{"r12-20261217", "grimlist.jsonl.gz", "grimlist.sig", "AB", 3, "2026-12-17T12:00:00Z"}));
  EXPECT_FALSE(DecodeManifest(R"({"version":2})", m, err));
  EXPECT_EQ(err, "\"version\" is not a text");
  EXPECT_FALSE(DecodeManifest("<html>", m, err));
  EXPECT_EQ(err, "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'");
}

}  // namespace
}  // namespace qv::grimlist
