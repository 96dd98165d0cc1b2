#include "internal/rules/rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/base/scoped_tz.h"
#include "internal/store/testutil.h"

namespace qv::rules {
namespace {

using namespace std::chrono;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

WallTime W(std::string_view text) {
  auto t = ParseWallTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(WallTime{});
}

// ---------------------------------------------------------------------------
// Catalog operations.

TEST(WallTime, FormatsAndParsesTimeText) {
  EXPECT_EQ(FormatWallTime(W("2024-02-29 23:59:59") + seconds{1}), "2024-03-01 00:00:00");
  EXPECT_EQ(FormatWallTime(W("2026-01-01 00:00:00") - minutes{1440}), "2025-12-31 00:00:00");
  for (const char* bad : {"", "2024-02-30 00:00:00", "2024-13-01 00:00:00", "2024-01-01 24:00:00",
                          "2024-01-01T00:00:00", "2024-01-01 00:00:00Z", "2024-1-01 00:00:00", "x024-01-01 00:00:00"}) {
    EXPECT_FALSE(ParseWallTime(bad).has_value()) << bad;
  }
}

TEST(WallTime, ReadsTheLocalClockOfAnInstant) {
  ScopedTZ tz("Asia/Taipei");
  auto t = UTCFromFields(2026, 3, 10, 4, 0, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatWallTime(WallTimeOf(*t)), "2026-03-10 12:00:00");
}

TEST(Catalog, ParseEscalation) {
  struct Case {
    const char* text;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"7,30,180,0", {7, 30, 180, 0}},
      {"7, x, ,30", {7, 30}},
      {"", {30}},
      {"a,b", {30}},
      {"0", {0}},
      {" +5 , -2 ", {5, -2}},
      {"7.5,1e3,0x10,+-3,99999999999", {30}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEscalation(c.text), c.want) << c.text;
}

TEST(Catalog, ExpiresAtFor) {
  const WallTime ref = W("2026-03-10 12:34:56");
  const std::vector<int> deflt = {7, 30, 180, 0};
  struct Case {
    int offence;
    std::vector<int> list;
    const char* want;  // nullptr: no end
  };
  const Case cases[] = {
      {1, deflt, "2026-03-17 12:34:56"},
      {0, deflt, "2026-03-17 12:34:56"},
      {-4, deflt, "2026-03-17 12:34:56"},
      {2, deflt, "2026-04-09 12:34:56"},
      {3, deflt, "2026-09-06 12:34:56"},
      {4, deflt, nullptr},
      {9, deflt, nullptr},
      {5, {7, 30}, "2026-04-09 12:34:56"},
      {1, {}, "2026-04-09 12:34:56"},
      {1, {-1}, nullptr},
      {1, {2000000000}, "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    auto got = ExpiresAtFor(c.offence, c.list, ref);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.offence;
    } else {
      ASSERT_TRUE(got.has_value()) << c.offence;
      EXPECT_EQ(FormatWallTime(*got), c.want) << c.offence;
    }
  }
}

TEST(Catalog, WorseSeverity) {
  struct Case {
    const char *a, *b, *want;
  };
  const Case cases[] = {
      {"medium", "HIGH", "HIGH"}, {"high", "high", "high"}, {"bogus", "low", "low"},
      {"low", "bogus", "low"},    {"High", "high", "High"}, {"x", "y", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorseSeverity(c.a, c.b), c.want) << c.a << " " << c.b;
  EXPECT_EQ(SeverityRank("low"), 1);
  EXPECT_EQ(SeverityRank("high"), 3);
  EXPECT_EQ(SeverityRank("HIGH"), 0);
}

TEST(Catalog, DisplayAndSourceNames) {
  EXPECT_EQ(DisplayName("R1"), "掃描行為 (404/403)");
  EXPECT_EQ(DisplayName("GRL"), "共享威脅情報 (威脅位址庫)");
  EXPECT_EQ(DisplayName("R99"), "R99");
  EXPECT_EQ(SourceName(""), "未知");
  EXPECT_EQ(SourceName("sshd"), "SSH");
  EXPECT_EQ(SourceName("lighttpd"), "lighttpd");
  EXPECT_EQ(RuleCategory().at("R13"), "web_access");
  EXPECT_EQ(RuleCategory().at("R14"), "web_error");
  EXPECT_EQ(RuleCategory().at("R15"), "ssh");
  EXPECT_EQ(CategoryLabels().size(), 4u);
  EXPECT_EQ(RuleNames().size(), 19u);
}

TEST(Catalog, IsWhitelisted) {
  const std::vector<std::string> list = {"",          "  not-an-address ", "10.0.0.0/33",     "192.168.0.0/16",
                                         "10.0.0.1",  "2001:db8::/32",     " 2001:db8:1::5 ", "::ffff:172.16.0.0/108",
                                         "fe80::/10x"};
  struct Case {
    const char* addr;
    bool want;
  };
  const Case cases[] = {
      {" 192.168.3.4 ", true},  // blanks around the address
      {"192.169.0.1", false},
      {"10.0.0.1", true},            // equal single address
      {"10.0.0.2", false},           // 10.0.0.0/33 is no network and is skipped
      {"::ffff:10.0.0.1", true},     // the mapped form equals the IPv4 address
      {"::ffff:192.168.1.1", true},  // and lies in IPv4 networks
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"2001:DB8:1:0::5", true},
      {"172.16.9.9", true},  // inside a network written in mapped form
      {"172.32.0.1", false},
      {"fe80::1", false},
      {"hello", false},
      {"", false},
      {"192.168.1.1/32", false},  // a network is no address
  };
  for (const auto& c : cases) EXPECT_EQ(IsWhitelisted(c.addr, list), c.want) << c.addr;
  EXPECT_TRUE(IsWhitelisted("10.1.2.3", {"10.0.0.0/8"}));
  EXPECT_TRUE(IsWhitelisted("::ffff:10.0.0.1", {"10.0.0.0/8"}));
  EXPECT_FALSE(IsWhitelisted("10.1.2.3", {"::/0"}));                // families do not mix
  EXPECT_TRUE(IsWhitelisted("203.0.113.7", {"203.0.113.200/24"}));  // host bits in the entry
}

TEST(Params, ParseParams) {
  // Built-in parameters stand in for an empty text.
  RuleParams p = parseParams("R2", "");
  ASSERT_EQ(p.Paths.size(), 10u);
  EXPECT_EQ(p.Paths[0], "wp-login.php");
  EXPECT_EQ(p.Paths[9], "/config.");
  EXPECT_EQ(parseParams("R12", "").AdminVhosts,
            (std::vector<std::string>{"phpmyadmin", "brinmoretdb", "mantis", "quorvane"}));
  // An explicit empty object has no fallback.
  EXPECT_TRUE(parseParams("R2", "{}").Paths.empty());
  EXPECT_TRUE(parseParams("R2", "{not json").Paths.empty());
  EXPECT_TRUE(parseParams("R2", "[1,2]").Paths.empty());
  EXPECT_TRUE(parseParams("R7", "").Paths.empty());

  // A field of the wrong type stays empty, the others are read.
  p = parseParams("R13", R"({"admin_vhosts": "mantis", "exclude_paths": ["/a", 3, "/b"], "max_success_pct": "x",
                             "burst_threshold": 4, "burst_window_minutes": 2.5})");
  EXPECT_TRUE(p.AdminVhosts.empty());
  EXPECT_EQ(p.ExcludePaths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(p.MaxSuccessPct.has_value());
  EXPECT_EQ(p.BurstThreshold, 4);
  EXPECT_EQ(p.burstWindow(), 5);

  const RuleParams none = parseParams("R15", "");
  EXPECT_EQ(none.burstThreshold(), 10);
  EXPECT_EQ(none.burstWindow(), 5);
  EXPECT_EQ(none.MaxSuccessPct.value_or(30), 30);
  EXPECT_EQ(parseParams("R1", R"({"max_success_pct": -1})").MaxSuccessPct, -1);
}

TEST(Params, DefaultParamsAreWrittenWithBlanks) {
  EXPECT_EQ(DefaultParams().at("R4"),
            R"({"exclude_ua": ["googlebot", "bingbot", "applebot", "yandexbot", "duckduckbot", "baiduspider"]})");
  EXPECT_EQ(DefaultParams().at("R12"),
            R"({"admin_vhosts": ["phpmyadmin", "brinmoretdb", "mantis", "quorvane"], "exclude_ua": ["googlebot", )"
            R"("bingbot", "applebot", "yandexbot", "duckduckbot", "baiduspider"]})");
  for (const char* code : {"R1", "R7", "R8", "R14", "R15"}) EXPECT_EQ(DefaultParams().count(code), 0u) << code;
  EXPECT_EQ(parseParams("R9", "").Paths.size(), 13u);
  EXPECT_EQ(parseParams("R10", "").Paths.size(), 23u);
  EXPECT_EQ(parseParams("R13", "").ExcludePaths.size(), 3u);
}

TEST(Params, LikeOrAndMatchThreshold) {
  auto [none, noArgs] = likeOr("path", {});
  EXPECT_EQ(none, "1=0");
  EXPECT_TRUE(noArgs.empty());
  auto [text, args] = likeOr("user_agent", {"a_b", "c"});
  EXPECT_EQ(text, "(user_agent LIKE ? OR user_agent LIKE ?)");
  EXPECT_EQ(args, (std::vector<std::string>{"%a_b%", "%c%"}));

  struct Case {
    const char* code;
    int threshold;
    const char* params;
    int want;
  };
  const Case cases[] = {
      {"R15", 20, "", 10},
      {"R15", 8, "", 8},
      {"R15", 20, R"({"burst_threshold": 0})", 20},
      {"R15", 20, R"({"burst_window_minutes": 0})", 20},
      {"R15", 20, R"({"burst_threshold": 3})", 3},
      {"R15", 20, "garbage", 10},
      {"R4", 300, R"({"burst_threshold": 3})", 300},
  };
  for (const auto& c : cases) {
    Rule r{c.code, "", true, c.threshold, 1440, "high", c.params};
    EXPECT_EQ(matchThreshold(r), c.want) << c.code << " " << c.params;
  }
}

// ---------------------------------------------------------------------------
// Loaders over a real database.

TEST(Loaders, FreshDatabaseHoldsTheFactoryRules) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  auto rules = LoadRules(*db);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 15u);
  for (const auto& [code, def] : RuleDefaults()) {
    const Rule& r = rules->at(code);
    EXPECT_EQ(r.Code, code);
    EXPECT_EQ(r.Enabled, def.Enabled) << code;
    EXPECT_EQ(r.Threshold, def.Threshold) << code;
    EXPECT_EQ(r.WindowMinutes, def.WindowMinutes) << code;
    EXPECT_EQ(r.Severity, def.Severity) << code;
    EXPECT_FALSE(r.Name.empty());
  }
  // NULL params take the built-in text; the seeded R12 keeps its five hosts.
  EXPECT_EQ(rules->at("R2").Params, DefaultParams().at("R2"));
  EXPECT_EQ(rules->at("R7").Params, "");
  EXPECT_EQ(parseParams("R12", rules->at("R12").Params).AdminVhosts.size(), 5u);

  ASSERT_TRUE(db->Exec("UPDATE detect_rules SET params = '', enabled = 0 WHERE rule_code = 'R12'"));
  ASSERT_TRUE(db->Exec("UPDATE detect_rules SET params = '{}' WHERE rule_code = 'R2'"));
  rules = LoadRules(*db);
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->at("R12").Params, DefaultParams().at("R12"));
  EXPECT_FALSE(rules->at("R12").Enabled);
  EXPECT_EQ(rules->at("R2").Params, "{}");

  auto wl = LoadWhitelist(*db);
  ASSERT_TRUE(wl);
  EXPECT_EQ(*wl, (std::vector<std::string>{"127.0.0.1", "192.168.0.0/16"}));

  ASSERT_TRUE(db->Exec("DROP TABLE whitelist_ip"));
  EXPECT_FALSE(LoadWhitelist(*db));
}

// ---------------------------------------------------------------------------
// Rule queries over a real database.

class DetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    auto rules = LoadRules(*db_);
    ASSERT_TRUE(rules);
    rules_ = *rules;
  }

  // An access row `secs` seconds before the reference time.
  void access(const std::string& ip, int secs, const std::string& path, int status, const std::string& method = "GET",
              const std::string& ua = "Mozilla/5.0", const std::string& vhost = "www.example.org",
              const std::string& query = "", const std::string& pathNorm = "") {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, status, "
                  "user_agent, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'nginx')",
                  {vhost, ip, FormatWallTime(ref_ - seconds{secs}), method, path, pathNorm, query, status, ua}));
  }
  void authFail(const std::string& ip, const std::string& when) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO auth_fail_log (client_ip, req_time, user, method, source) VALUES (?, ?, "
                  "'root', 'password', 'sshd')",
                  {ip, when}));
  }

  Hits detect(const std::string& code) { return detectWith(code, rules_.at(code)); }
  Hits detectWith(const std::string& code, const Rule& r) {
    auto h = DetectRule(*db_, code, r, ref_);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h.value_or(Hits{});
  }
  Rule with(const std::string& code, const std::string& params, int threshold = -1) {
    Rule r = rules_.at(code);
    r.Params = params;
    if (threshold >= 0) r.Threshold = threshold;
    return r;
  }

  // Runs a reference form of a query (the plain text the optimised forms must
  // agree with) and returns its rows.
  Hits reference(std::string_view sql, const store::Args& args) {
    Hits out;
    auto st = db_->Query(sql, args, [&](const store::Row& row) { out[row.Text(0)] = row.Int(1); });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  std::map<std::string, Rule> rules_;
  WallTime ref_ = W("2026-03-10 12:00:00");
};

TEST_F(DetectTest, R1CountsFailuresAndProbeRedirects) {
  const std::string ip = "203.0.113.1";
  for (int i = 0; i < 10; ++i) access(ip, i, "/x" + std::to_string(i), i % 2 ? 403 : 404);
  // 302 answers that are no probe: root, well-known files, assets, a path
  // someone else received a 2xx for.
  access(ip, 1, "/", 302);
  access(ip, 1, "/robots.txt", 302);
  access(ip, 1, "/site.css", 302);
  access(ip, 1, "/x", 302, "GET", "ua", "www", "", "/bundle.map");
  access(ip, 1, "/account", 302);
  access("198.51.100.1", 1, "/account", 200);
  // 302 for page-like paths nobody got: counted.
  access(ip, 2, "/admin.php", 302);
  access(ip, 2, "/setup", 302);
  Rule r = with("R1", R"({"max_success_pct": -1})", 12);
  EXPECT_EQ(detectWith("R1", r), (Hits{{ip, 12}}));
  r.Threshold = 13;
  EXPECT_TRUE(detectWith("R1", r).empty());
}

TEST_F(DetectTest, SuccessFilter) {
  struct Case {
    int failures, successes;
    const char* params;
    bool reported;
  };
  const Case cases[] = {
      {30, 20, "", false},  // 2000 is not below 30 x 50
      {100, 20, "", true},  // 2000 is below 30 x 120
      {30, 1000, R"({"max_success_pct": -1})", true},
      {30, 0, R"({"max_success_pct": 0})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ip = fmt::format("203.0.113.{}", ++n);
    for (int i = 0; i < c.failures; ++i) access(ip, i % 500, "/nope", 404);
    for (int i = 0; i < c.successes; ++i) access(ip, i % 500, "/", 200);
    // R1 and R7 both carry the filter.
    for (const char* code : {"R1", "R7"}) {
      Rule r = with(code, c.params, 30);
      EXPECT_EQ(detectWith(code, r).count(ip), c.reported ? 1u : 0u) << code << " " << c.failures << "/" << c.successes;
    }
  }
}

TEST_F(DetectTest, ListRules) {
  access("203.0.113.1", 5, "/x/.ENV.bak", 404);
  access("203.0.113.2", 5, "/x/.env", 200);
  access("203.0.113.3", 5, "/index.html", 200);
  EXPECT_EQ(detect("R2"), (Hits{{"203.0.113.1", 1}, {"203.0.113.2", 1}}));
  EXPECT_TRUE(detectWith("R2", with("R2", "{}")).empty());
  EXPECT_TRUE(detectWith("R2", with("R2", "not json")).empty());

  // A "_" in a fragment is a wildcard, as LIKE has it.
  access("203.0.113.4", 5, "/", 200, "GET", "x", "www", "q=base64-decode(abc)");
  EXPECT_EQ(detect("R5").count("203.0.113.4"), 1u);
  EXPECT_TRUE(detectWith("R5", with("R5", R"({"patterns": []})")).empty());

  for (int i = 0; i < 20; ++i) access("203.0.113.5", i, "/signin", 200, "GET");
  EXPECT_TRUE(detect("R6").empty());  // GET does not count
  for (int i = 0; i < 20; ++i) access("203.0.113.5", i, "/signin", 200, "POST");
  EXPECT_EQ(detect("R6"), (Hits{{"203.0.113.5", 20}}));

  EXPECT_TRUE(detectWith("R16", rules_.at("R2")).empty());
}

TEST_F(DetectTest, AdminHostRules) {
  for (int i = 0; i < 6; ++i) access("203.0.113.1", i, "/robots.txt.bak", 404, "GET", "x", "mantis");
  access("203.0.113.1", 9, "/index.php", 404, "GET", "x", "mantis");
  // Requests whose raw path begins with an excluded prefix do not count: one
  // request is left, below the bar of 5.
  EXPECT_TRUE(detect("R13").empty());
  Rule r = with("R13", R"({"admin_vhosts": ["mantis"], "exclude_paths": ["/robots.txt"]})", 2);
  EXPECT_TRUE(detectWith("R13", r).empty());
  r.Threshold = 1;
  EXPECT_EQ(detectWith("R13", r), (Hits{{"203.0.113.1", 1}}));

  // Without admin hosts neither rule reports anything.
  EXPECT_TRUE(detectWith("R12", with("R12", R"({"admin_vhosts": []})", 0)).empty());
  EXPECT_TRUE(detectWith("R13", with("R13", R"({"exclude_ua": ["x"]})", 0)).empty());

  // R12: distinct hosts, one an admin host (exact name) asked for a probe path.
  access("203.0.113.2", 1, "/setup.php", 404, "GET", "x", "phpmyadmin");
  access("203.0.113.2", 1, "/", 404, "GET", "x", "www.example.org");
  access("203.0.113.3", 1, "/setup.php", 404, "GET", "x", "PhpMyAdmin");
  access("203.0.113.3", 1, "/", 404, "GET", "x", "www.example.org");
  EXPECT_EQ(detect("R12"), (Hits{{"203.0.113.2", 2}}));
}

TEST_F(DetectTest, WindowEdges) {
  access("203.0.113.1", 600, "/.env", 404);  // exactly at since
  access("203.0.113.2", 0, "/.env", 404);    // exactly at until
  access("203.0.113.3", 601, "/.env", 404);  // one second too early
  access("203.0.113.4", -1, "/.env", 404);   // one second after the reference
  EXPECT_EQ(detect("R2"), (Hits{{"203.0.113.1", 1}, {"203.0.113.2", 1}}));
  Rule r = rules_.at("R2");
  r.WindowMinutes = 0;
  EXPECT_EQ(detectWith("R2", r), (Hits{{"203.0.113.2", 1}}));
}

TEST_F(DetectTest, R15Bursts) {
  const std::string ref = FormatWallTime(ref_);
  // 12 failures within 3 minutes: a burst of 12 although the day holds 12.
  for (int i = 0; i < 12; ++i) authFail("203.0.113.1", FormatWallTime(ref_ - minutes{100} + seconds{i * 15}));
  // 19 failures spread over the day: nothing.
  for (int i = 0; i < 19; ++i) authFail("203.0.113.2", FormatWallTime(ref_ - minutes{i * 70}));
  // Failures stamped exactly at since and at until count.
  for (int i = 0; i < 10; ++i) authFail("203.0.113.3", FormatWallTime(ref_ - minutes{1440} + minutes{i * 100}));
  for (int i = 0; i < 10; ++i) authFail("203.0.113.3", ref);
  EXPECT_EQ(detect("R15"), (Hits{{"203.0.113.1", 12}, {"203.0.113.3", 20}}));
  // With a burst threshold of 0 only the day's total counts.
  EXPECT_EQ(detectWith("R15", with("R15", R"({"burst_threshold": 0})")), (Hits{{"203.0.113.3", 20}}));
}

// Counting only rows stamped after a moment: rows at that second or before it
// count for nothing, a burst does not reach back across it, and a path that
// somebody got a 2xx answer for earlier in the window is still no probe.
TEST_F(DetectTest, CountsOnlyRowsAfterAMoment) {
  const WallTime after = ref_ - seconds{300};
  access("203.0.113.1", 400, "/.env", 404);
  access("203.0.113.1", 300, "/.git/config", 404);  // the very second: not after it
  access("203.0.113.1", 100, "/id_rsa", 404);
  access("203.0.113.9", 500, "/page", 200);
  access("203.0.113.2", 100, "/page", 302);
  access("203.0.113.2", 100, "/nothing-here", 404);
  for (int i = 0; i < 9; ++i) authFail("203.0.113.3", FormatWallTime(after - seconds{i}));
  authFail("203.0.113.3", FormatWallTime(after + seconds{1}));
  for (int i = 0; i < 10; ++i) authFail("203.0.113.4", FormatWallTime(after + seconds{1 + i}));

  auto detectAfter = [&](const Rule& r, std::optional<WallTime> at) {
    auto h = DetectRule(*db_, r.Code, r, ref_, at);
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    return h.value_or(Hits{});
  };
  EXPECT_EQ(detectAfter(rules_.at("R10"), after), (Hits{{"203.0.113.1", 1}}));
  EXPECT_EQ(detectAfter(rules_.at("R10"), std::nullopt), (Hits{{"203.0.113.1", 3}}));
  EXPECT_EQ(detectAfter(with("R1", R"({"max_success_pct": -1})", 1), after),
            (Hits{{"203.0.113.1", 1}, {"203.0.113.2", 1}}));
  EXPECT_EQ(detectAfter(with("R8", "", 1), after), (Hits{{"203.0.113.1", 1}, {"203.0.113.2", 1}}));
  EXPECT_EQ(detectAfter(rules_.at("R15"), after), (Hits{{"203.0.113.4", 10}}));
  EXPECT_EQ(detectAfter(rules_.at("R15"), std::nullopt), (Hits{{"203.0.113.3", 10}, {"203.0.113.4", 10}}));
  // A moment before everything the rule reads changes nothing.
  EXPECT_EQ(detectAfter(rules_.at("R15"), OldestCounted(rules_.at("R15"), ref_) - seconds{1}),
            detectAfter(rules_.at("R15"), std::nullopt));
}

// The burst, failure and secret-file queries are written for speed; on random
// data they must give what the plain forms give.
TEST_F(DetectTest, FastFormsAgreeWithPlainForms) {
  std::mt19937 rng(7);
  // One connection: the rows below go in as one transaction.
  ASSERT_TRUE(db_->Exec("BEGIN"));
  const std::vector<std::string> paths = {
      "/",       "/a",      "/b.php", "/.env", "/x/config.php", "/id_rsa",   "/s.css", "/robots.txt", "/login",
      "/secret", "/A/.ENV", "/c",     "/d",    "/e.js",         "/confog/x", "/f",     "/g",          "/h"};
  const std::vector<int> statuses = {200, 204, 302, 403, 404, 500};
  for (int i = 0; i < 3000; ++i) {
    const std::string ip = fmt::format("203.0.113.{}", rng() % 25);
    const int secs = static_cast<int>(rng() % (1500 * 60)) - 300;
    access(ip, secs, paths[rng() % paths.size()], statuses[rng() % statuses.size()], "GET", "ua", "www", "",
           rng() % 4 == 0 ? paths[rng() % paths.size()] : "");
  }
  for (int i = 0; i < 2000; ++i) {
    const std::string ip = fmt::format("198.51.100.{}", rng() % 30);
    // Clusters of failures, often several in one second.
    const int base = static_cast<int>(rng() % (1500 * 60)) - 600;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k)
      authFail(ip, FormatWallTime(ref_ - seconds{base} + seconds{k * static_cast<int>(rng() % 40)}));
  }
  authFail("198.51.100.99", "garbage");
  authFail("198.51.100.99", "2026-03-10 11:00");
  ASSERT_TRUE(db_->Exec("COMMIT"));

  const std::string since = FormatWallTime(ref_ - minutes{1440});
  const std::string until = FormatWallTime(ref_);
  // R7, R8 and R10 read together: alone and beside the others (with their
  // factory settings), each must give its plain form's rows.
  auto together = [&](const Rule& r) {
    std::vector<Rule> group = {rules_.at("R7"), rules_.at("R8"), rules_.at("R10")};
    std::vector<const Rule*> one = {&r}, all;
    for (Rule& g : group) all.push_back(g.Code == r.Code ? &r : &g);
    auto alone = DetectTogether(*db_, one, ref_);
    auto joint = DetectTogether(*db_, all, ref_);
    EXPECT_TRUE(alone && joint);
    if (!alone || !joint) return Hits{};
    EXPECT_EQ((*alone)[r.Code], (*joint)[r.Code]) << r.Code;
    return (*joint)[r.Code];
  };
  const std::string e7 = "SUM(CASE WHEN status IN (403, 404) THEN 1 ELSE 0 END)";
  const std::string filter =
      " AND SUM(CASE WHEN status BETWEEN 200 AND 299 THEN 1 ELSE 0 END) * 100 < ? * (SUM(CASE WHEN status BETWEEN "
      "200 AND 299 THEN 1 ELSE 0 END) + ";
  for (int threshold : {0, 1, 20, 60}) {
    for (int limit : {-1, 0, 30, 90}) {
      Rule r = with("R7", limit < 0 ? R"({"max_success_pct": -1})" : fmt::format(R"({{"max_success_pct": {}}})", limit),
                    threshold);
      std::string sql = "SELECT client_ip, " + e7 +
                        " c FROM access_log WHERE req_time BETWEEN ? AND ? GROUP BY client_ip HAVING c >= ?";
      store::Args args = {since, until, threshold};
      if (limit >= 0) {
        sql += filter + e7 + ")";
        args.emplace_back(limit);
      }
      const Hits plain = reference(sql, args);
      EXPECT_EQ(detectWith("R7", r), plain) << threshold << " " << limit;
      EXPECT_EQ(together(r), plain) << threshold << " " << limit;
    }
  }

  // R10 with wildcards and case in its fragments, and with more fragments
  // than a function call takes (the fallback form).
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back(fmt::format("zz{}", i));
  many.push_back("/A/.env");
  for (const std::vector<std::string>& frags :
       {std::vector<std::string>{".ENV", "conf_g", "sec%t", "id_rsa"}, std::vector<std::string>{"/"}, many}) {
    nlohmann::json params = {{"paths", frags}};
    std::string sql =
        "SELECT client_ip, COUNT(DISTINCT COALESCE(NULLIF(path_norm,''), path)) c FROM access_log WHERE req_time "
        "BETWEEN ? AND ? AND (";
    store::Args args = {since, until};
    for (size_t i = 0; i < frags.size(); ++i) {
      sql += i ? " OR " : "";
      sql += "COALESCE(NULLIF(path_norm,''), path) LIKE ?";
      args.emplace_back("%" + frags[i] + "%");
    }
    sql += ") GROUP BY client_ip HAVING c >= ?";
    args.emplace_back(0);
    for (int threshold : {1, 2, 3}) {
      Rule r = with("R10", params.dump(), threshold);
      args.back() = store::Value(threshold);
      const Hits got = detectWith("R10", r);
      EXPECT_EQ(got, reference(sql, args)) << frags.size() << " fragments, bar " << threshold;
      EXPECT_EQ(together(r), got) << frags.size() << " fragments, bar " << threshold;
      if (threshold == 1) {
        EXPECT_FALSE(got.empty());
      }
    }
  }

  EXPECT_TRUE(together(with("R10", R"({"paths": []})", 1)).empty());
  {
    Rule shorter = with("R8", "");
    shorter.WindowMinutes = 60;
    std::vector<const Rule*> mixed = {&rules_.at("R7"), &shorter};
    EXPECT_FALSE(DetectTogether(*db_, mixed, ref_)) << "rules of different windows are not read together";
  }

  // R8: the plain form reads every 2xx path of the window.
  std::string probe = "path != '/' AND path NOT IN ('/robots.txt','/favicon.ico','/sitemap.xml') AND ";
  for (const char* ext :
       {"css", "js", "png", "jpg", "jpeg", "gif", "svg", "ico", "woff", "woff2", "ttf", "map", "webp"}) {
    probe += fmt::format("COALESCE(NULLIF(path_norm,''), path) NOT LIKE '%.{}' AND ", ext);
  }
  probe += "COALESCE(NULLIF(path_norm,''), path) NOT IN (SELECT p FROM good_path)";
  for (int threshold : {0, 1, 2, 3, 4, 5}) {
    const Hits got = detectWith("R8", with("R8", "", threshold));
    EXPECT_EQ(together(with("R8", "", threshold)), got) << threshold;
    EXPECT_EQ(got, reference("WITH good_path AS (SELECT DISTINCT COALESCE(NULLIF(path_norm,''), path) p FROM "
                             "access_log WHERE req_time BETWEEN ? AND ? AND status BETWEEN 200 AND 299) SELECT "
                             "client_ip, COUNT(DISTINCT COALESCE(NULLIF(path_norm,''), path)) c FROM access_log WHERE "
                             "req_time BETWEEN ? AND ? AND (status = 404 OR (status = 302 AND " +
                                 probe + ")) GROUP BY client_ip HAVING c >= ?",
                             {since, until, since, until, threshold}))
        << threshold;
    if (threshold == 3) {
      EXPECT_FALSE(got.empty());
    }
  }

  struct Burst {
    int threshold, window, b, w;
  };
  for (const Burst& c : {Burst{20, 1440, 10, 5}, Burst{5, 1440, 3, 1}, Burst{40, 60, 4, 2}, Burst{15, 1440, 8, 30},
                         Burst{1000, 1440, 2, 1}}) {
    Rule r =
        with("R15", fmt::format(R"({{"burst_threshold": {}, "burst_window_minutes": {}}})", c.b, c.w), c.threshold);
    r.WindowMinutes = c.window;
    const std::string s = FormatWallTime(ref_ - minutes{c.window});
    EXPECT_EQ(detectWith("R15", r),
              reference("SELECT client_ip, MAX(c) c FROM (SELECT client_ip, COUNT(*) c FROM auth_fail_log WHERE "
                        "req_time BETWEEN ? AND ? GROUP BY client_ip HAVING c >= ? UNION ALL SELECT a.client_ip, "
                        "COUNT(*) c FROM auth_fail_log a JOIN auth_fail_log b ON b.client_ip = a.client_ip AND "
                        "b.req_time <= a.req_time AND b.req_time > datetime(a.req_time, ?) WHERE a.req_time BETWEEN "
                        "? AND ? GROUP BY a.client_ip, a.id HAVING c >= ?) GROUP BY client_ip",
                        {s, until, c.threshold, fmt::format("-{} minutes", c.w), s, until, c.b}))
        << c.threshold << " " << c.b << "/" << c.w;
  }
}

// The counts DetectTogether keeps from pass to pass follow the window as it
// moves, as rows arrive (also late ones, stamped inside the window, and ones
// stamped past it) and as old rows are deleted: every pass must give what the
// rule queries give over the table as it then is. Kept in the process, or
// saved in the database after each pass and taken up by the next through a
// handle of its own, as a new process does.
class KeptWindowCounts : public DetectTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptWindowCounts, FollowTheTable) {
  const bool acrossProcesses = GetParam();
  ForgetWindowCounts();
  std::mt19937 rng(11);
  const std::vector<std::string> paths = {"/",     "/a",   "/b.php", "/.env", "/x/config.php", "/id_rsa", "/s.css",
                                          "/login", "/c",  "/d",     "/e.js", "/secret",       "/f",      "/robots.txt"};
  const std::vector<int> statuses = {200, 204, 302, 403, 404, 500};
  WallTime ref = ref_;
  // Rows stamped from `from` to `to` seconds before ref.
  auto addRows = [&](int n, int from, int to) {
    ASSERT_TRUE(db_->Exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      const int secs = from + static_cast<int>(rng() % static_cast<unsigned>(to - from + 1));
      const std::string ip = fmt::format("203.0.113.{}", rng() % 20);
      const std::string& path = paths[rng() % paths.size()];
      ASSERT_TRUE(db_->Exec(
          "INSERT INTO access_log (client_ip, req_time, path, path_norm, status) VALUES (?, ?, ?, ?, ?)",
          {ip, FormatWallTime(ref - seconds{secs}), path, rng() % 5 == 0 ? paths[rng() % paths.size()] : "",
           statuses[rng() % statuses.size()]}));
    }
    ASSERT_TRUE(db_->Exec("COMMIT"));
  };
  addRows(2500, 0, 1600 * 60);

  Rule r7 = with("R7", R"({"max_success_pct": 60})", 4), r7all = with("R7", R"({"max_success_pct": -1})", 0);
  Rule r8 = with("R8", "", 2), r10 = with("R10", "", 1);
  struct Step {
    int forwardSecs;  // how far ref moves (negative: back)
    int newRows;      // rows stamped in the last five minutes up to the new ref
    int lateRows;     // rows stamped anywhere in the day before it
    int pastRows;     // rows stamped after the new ref
    bool purge;       // delete the oldest rows
  };
  const std::vector<Step> steps = {
      {0, 0, 0, 0, false},    {300, 40, 0, 0, false},  {300, 40, 10, 5, false}, {0, 0, 0, 0, false},
      {600, 0, 0, 0, false},  {0, 30, 0, 0, true},     {-900, 0, 0, 0, false},  {3 * 3600, 200, 20, 0, false},
      {300, 40, 0, 0, false}, {23 * 3600, 50, 5, 5, false}, {300, 40, 0, 0, false}, {2 * 86400, 60, 0, 0, false},
      {300, 0, 0, 0, false},
  };
  for (size_t n = 0; n < steps.size(); ++n) {
    const Step& st = steps[n];
    ref += seconds{st.forwardSecs};
    if (st.newRows) addRows(st.newRows, 0, 300);
    if (st.lateRows) addRows(st.lateRows, 300, 1439 * 60);
    if (st.pastRows) addRows(st.pastRows, -600, -1);
    if (st.purge) {
      ASSERT_TRUE(db_->Exec("DELETE FROM access_log WHERE id IN (SELECT id FROM access_log ORDER BY id LIMIT 50)"));
    }
    for (const Rule* first : {&r7, &r7all}) {
      std::vector<const Rule*> group = {first, &r8, &r10};
      std::unique_ptr<store::DB> other;
      if (acrossProcesses) {
        ForgetWindowCounts();
        other = MustOpen(db_->Path());
        ASSERT_TRUE(other);
      }
      store::DB& pass = acrossProcesses ? *other : *db_;
      auto got = DetectTogether(pass, group, ref);
      ASSERT_TRUE(got) << got.error().message();
      if (acrossProcesses) {
        ASSERT_TRUE(SaveWindowCounts(pass));
      }
      for (const Rule* r : group) {
        auto plain = DetectRule(*db_, r->Code, *r, ref);
        ASSERT_TRUE(plain);
        EXPECT_EQ((*got)[r->Code], *plain) << "step " << n << " " << r->Code << " bar " << r->Threshold;
        if (n == 1 && r->Code != "R7") {
          EXPECT_FALSE(plain->empty()) << r->Code;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(InTheProcess, KeptWindowCounts, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(AcrossProcesses, KeptWindowCounts, ::testing::Values(true));

// Counts saved by one process are taken up by the next only while they hold
// for the table, the window and R10's fragments as they are then; counts that
// are stale or do not read in full are left aside and the window is read anew.
TEST_F(DetectTest, SavedWindowCountsAreCheckedOnLoad) {
  std::mt19937 rng(5);
  const std::vector<std::string> paths = {"/a", "/.env", "/id_rsa", "/login", "/c", "/secret", "/d", "/x/config.php"};
  const std::vector<int> statuses = {200, 302, 403, 404};
  for (int i = 0; i < 600; ++i) {
    access(fmt::format("203.0.113.{}", rng() % 8), static_cast<int>(rng() % (1430 * 60)), paths[rng() % paths.size()],
           statuses[rng() % statuses.size()]);
  }
  Rule r7 = with("R7", R"({"max_success_pct": -1})", 0), r8 = with("R8", "", 1), r10 = with("R10", "", 1);
  Rule r10other = with("R10", R"({"paths": ["/c"]})", 1);
  const std::string row = "SELECT text_value FROM agg_state WHERE name = 'detect_window_counts'";

  struct Case {
    std::string name;
    std::function<void()> change;  // after the counts are saved
    minutes move{0};               // the next pass's reference time moves by this
    bool otherFragments = false;   // the next pass's R10 has other fragments
    bool taken = false;            // the saved counts must be used as they are
  };
  auto sql = [&](std::string text) {
    return [this, text] { ASSERT_TRUE(db_->Exec(text)); };
  };
  const std::vector<Case> cases = {
      // A row rewritten in place goes unseen (log rows never are): the
      // answer shows the saved counts were used.
      {"unchanged", sql("UPDATE access_log SET status = 404 WHERE status = 200"), minutes{0}, false, true},
      {"new rows", [&] { access("203.0.113.99", 0, "/.env", 404); }, minutes{1}},
      {"rows deleted", sql("DELETE FROM access_log WHERE id IN (SELECT id FROM access_log WHERE status = 404 LIMIT 20)")},
      // As a salvage that lost the newest rows leaves it: ids given again.
      {"ids given again",
       [&] {
         ASSERT_TRUE(db_->Exec("DELETE FROM access_log WHERE id > (SELECT MAX(id) - 5 FROM access_log)"));
         ASSERT_TRUE(db_->Exec("UPDATE sqlite_sequence SET seq = (SELECT MAX(id) FROM access_log) WHERE name = "
                               "'access_log'"));
         for (int i = 0; i < 5; ++i) access("203.0.113.77", 30 + i, "/.env", 404);
       }},
      {"window moved back", {}, minutes{-30}},
      {"a window length later", {}, minutes{1441}},
      {"other R10 fragments", {}, minutes{0}, true},
      {"cut short", sql("UPDATE agg_state SET text_value = substr(text_value, 1, length(text_value) / 2) WHERE name = "
                        "'detect_window_counts'")},
      {"last character gone", sql("UPDATE agg_state SET text_value = substr(text_value, 1, length(text_value) - 1) "
                                  "WHERE name = 'detect_window_counts'")},
      {"other format", sql("UPDATE agg_state SET text_value = replace(text_value, '3:wc1 ', '3:wc0 ') WHERE name = "
                           "'detect_window_counts'")},
      {"not counts", sql("UPDATE agg_state SET text_value = 'x' WHERE name = 'detect_window_counts'")},
      {"a number spoilt", sql("UPDATE agg_state SET text_value = replace(text_value, ' 1 ', ' 1x ') WHERE name = "
                              "'detect_window_counts'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File(fmt::format("{}.db", &c - cases.data()));
    ASSERT_TRUE(db_->Exec("VACUUM INTO ?", {file}));
    auto first = MustOpen(file);
    ASSERT_TRUE(first);
    ForgetWindowCounts();
    std::vector<const Rule*> group = {&r7, &r8, &r10};
    auto before = DetectTogether(*first, group, ref_);
    ASSERT_TRUE(before);
    ASSERT_TRUE(SaveWindowCounts(*first));
    ASSERT_FALSE(Scalar(*first, row).empty());
    first.reset();
    ForgetWindowCounts();

    std::swap(db_, first);
    db_ = MustOpen(file);
    ASSERT_TRUE(db_);
    if (c.change) c.change();
    const WallTime ref = ref_ + c.move;
    if (c.otherFragments) group.back() = &r10other;
    auto got = DetectTogether(*db_, group, ref);
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, Hits> plain;
    for (const Rule* r : group) {
      auto h = DetectRule(*db_, r->Code, *r, ref);
      ASSERT_TRUE(h);
      plain[r->Code] = *h;
    }
    if (c.taken) {
      EXPECT_EQ(*got, *before);
      EXPECT_NE(*got, plain) << "the change was to go unseen";
    } else {
      EXPECT_EQ(*got, plain);
    }
    // What the pass read is saved again for the next.
    ASSERT_TRUE(SaveWindowCounts(*db_));
    ForgetWindowCounts();
    auto again = DetectTogether(*db_, group, ref);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
    db_ = std::move(first);
  }
}

}  // namespace
}  // namespace qv::rules
