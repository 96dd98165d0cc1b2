/*
 * Runs the detection pass against a real SQLite database per test and checks what it stores,
 * returns and logs. The fixture's helpers write log rows at a set number of seconds before kRef,
 * pass() runs the pass as of kRef, and block(), hitLog() and the RunResult show the outcome in
 * malicious_ip, rule_hit_log and the events. The tests cover the bar of each rule, the choice
 * among several rules, refreshed and repeated blocks, skipped addresses, the reference time,
 * failures part-way and evidence text. The last ones compare faster paths with plain queries and
 * check that a repeated pass writes nothing. Two process-wide hooks, g_beforeWrites and
 * g_plainSources, and the in-memory window counts outlive a test, so the tests that touch the
 * hooks set them back.
 */
#include "internal/analyzer/analyzer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>

#include "internal/analyzer/pass_internal.h"
#include "internal/base/log.h"
#include "internal/base/scoped_tz.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"

namespace qv::analyzer {
namespace {

using namespace std::chrono;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// The moment pass() runs as of. Rows are placed relative to it, so secsAgo = 60 is stored as
// 11:59:00 and secsAgo = 0 falls exactly on the end of the window, which still counts.
constexpr const char* kRef = "2026-03-10 12:00:00";
// kRef plus seven days: the expiry of a first offence when the config holds no escalation text.
constexpr const char* kWeekLater = "2026-03-17 12:00:00";

// Text that does not parse is recorded as a test failure and gives a default WallTime, so the
// caller goes on and no empty optional is read.
WallTime W(std::string_view text) {
  auto t = rules::ParseWallTime(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(WallTime{});
}

// A database of its own, a fixed clock one hour after the reference time (in
// a zone of our choosing) and helpers that write log rows relative to kRef.
class DetectPassTest : public ::testing::Test {
 public:
  // The clock matters only to tests that go through analyzer::Run. pass() hands RunAt its
  // reference time directly, and the blocks are then stamped with kRef, not with 13:00.
  DetectPassTest() : clock_(localInstant("2026-03-10 13:00:00")) {}

  static TimePoint localInstant(const char* text) {
    auto t = ParseLocal(text);
    EXPECT_TRUE(t);
    return t.value_or(TimePoint{});
  }

  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
  }

  // Formats the time in the same text form as the log tables' req_time, so the stored values
  // compare correctly as text. ago(300) is "2026-03-10 11:55:00".
  static std::string ago(int secs) { return rules::FormatWallTime(W(kRef) - seconds{secs}); }

  // The defaults describe a harmless request that meets no rule by itself, so a test names just
  // the fields that matter to it. Designated initialisers must follow the order of declaration
  // here: .ua before .vhost, .vhost before .source.
  struct Access {
    std::string ip;
    int secsAgo = 0;
    std::string path = "/";
    int status = 200;
    std::string method = "GET";
    std::string ua = "Mozilla/5.0";
    std::string vhost = "www.example.org";
    std::string query = "";
    std::string source = "nginx";
  };
  // ASSERT_TRUE leaves this helper alone, not the test that called it. The test is marked as
  // failed but runs on without the row. The same holds for denied(), authFail() and exec().
  void access(const Access& a) {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO access_log (vhost, client_ip, req_time, method, path, query_string, status, user_agent, source) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.vhost, a.ip, ago(a.secsAgo), a.method, a.path, a.query, a.status, a.ua, a.source}));
  }
  void denied(const std::string& ip, int secsAgo, const std::string& detail = "client denied by server configuration",
              const std::string& source = "apache") {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO denied_log (vhost, client_ip, req_time, module, err_code, detail, source) VALUES "
                  "('www.example.org', ?, ?, 'authz_core', 'AH01630', ?, ?)",
                  {ip, ago(secsAgo), detail, source}));
  }
  void authFail(const std::string& ip, int secsAgo, const std::string& user = "root") {
    ASSERT_TRUE(db_->Exec(
        "INSERT INTO auth_fail_log (client_ip, req_time, user, method, detail, source) VALUES (?, ?, ?, 'password', "
        "'Failed password', 'sshd')",
        {ip, ago(secsAgo), user}));
  }
  void exec(std::string_view sql, const store::Args& args = {}) {
    auto st = db_->Exec(sql, args);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  std::string scalar(std::string_view sql, const store::Args& args = {}) { return Scalar(*db_, sql, args); }

  // Uses EXPECT because gtest's ASSERT macros need a void function. The result comes back even if
  // the pass failed, holding whatever was done up to then. Repeated calls use the same reference
  // time, which is what lets tests tell a refresh from a new offence.
  RunResult pass(const config::Config& cfg = {}) {
    RunResult res;
    auto st = RunAt(*db_, cfg, W(kRef), res);
    EXPECT_TRUE(st) << st.error().message();
    return res;
  }

  struct Block {
    std::string rule, severity, evidence, status, offense, detected, blocked, expires, source, matched;
  };
  // An address with no row gives a Block whose fields are all empty strings. The numbers are read
  // as text, so offense is compared with "1" and not 1.
  Block block(const std::string& ip) {
    Block b;
    auto st = db_->Query(
        "SELECT rule_code, severity, evidence, status, offense_count, detected_at, blocked_at, expires_at, source, "
        "matched_rules FROM malicious_ip WHERE client_ip = ?",
        {ip}, [&](const store::Row& r) {
          // A NULL expiry means a block without end, and is spelled out as "NULL" so that it
          // differs both from an empty text and from the empty Block of an address that has no
          // row.
          b = {r.Text(0), r.Text(1), r.Text(2), r.Text(3),
               r.Text(4), r.Text(5), r.Text(6), r.IsNull(7) ? "NULL" : r.Text(7),
               r.Text(8), r.Text(9)};
        });
    EXPECT_TRUE(st);
    return b;
  }
  // Flattens the tallies into one string, "code time hits/blocked/updated/skipped;" per row in
  // order of insertion. Comparing the whole string also proves that no further rule left a tally.
  std::string hitLog() {
    std::string out;
    auto st = db_->Query("SELECT rule_code, pass_time, hits, blocked, updated, skipped FROM rule_hit_log ORDER BY id",
                         {}, [&](const store::Row& r) {
                           out += fmt::format("{} {} {}/{}/{}/{};", r.Text(0), r.Text(1), r.Int(2), r.Int(3), r.Int(4),
                                              r.Int(5));
                         });
    EXPECT_TRUE(st);
    return out;
  }
  // Reads the name from the seeded rule table, so the expected events do not repeat the names as
  // literals.
  std::string ruleName(const std::string& code) {
    return scalar("SELECT rule_name FROM detect_rules WHERE rule_code = ?", {code});
  }

  // Must stay declared before clock_: members are built in order of declaration, and the
  // constructor parses "13:00:00" as local time, which needs this zone to be set already. Likewise
  // dir_ stands before db_, so that the database handle is destroyed before its directory.
  ScopedTZ tz_{"Asia/Taipei"};
  FakeNow clock_;
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  log::Capture log_;
};

// ---------------------------------------------------------------------------
// One dataset per rule that triggers it, and one just short of it.

struct RuleCase {
  const char* code;
  const char* severity;
  const char* source;
  const char* firstEvidence;  // newest (or first-ranked) evidence line
  int evidenceLines;
  // Compared with DetectRule's own result rather than with the stored block. It is what the bar is
  // measured against, so for R11 it is 5 sites and for R8 it is 15 missing paths.
  int64_t count;  // what the rule's query counted
  // Writes the dataset for ip; `under` writes the one just short of the bar.
  std::function<void(DetectPassTest&, const std::string& ip, bool under)> load;
};

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.code; }

class RuleCaseTest : public DetectPassTest, public ::testing::WithParamInterface<RuleCase> {};

// Each loader must trip its own rule and no other, because the test compares the complete tally
// log and the matched rules. Paths, spacing and user agents are chosen with that in mind. Change
// one and a second rule may join in. The `under` form differs by one row, or by a few characters
// for rules that fire on a single request.
std::vector<RuleCase> ruleCases() {
  using A = DetectPassTest::Access;
  return {
      {"R1", "medium", "nginx", "2026-03-10 12:00:00 GET /private 403 \"Mozilla/5.0\"", 3, 30,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Thirty rows 10 seconds apart reach back 290 seconds. The newest has i = 0, which is why
         // the first evidence line reads exactly 12:00:00.
         for (int i = 0; i < (under ? 29 : 30); ++i)
           t.access(A{.ip = ip, .secsAgo = i * 10, .path = "/private", .status = 403});
       }},
      {"R2", "medium", "nginx", "2026-03-10 11:59:00 GET /wp-admin/setup 404 \"Mozilla/5.0\"", 1, 1,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         t.access(A{.ip = ip, .secsAgo = 60, .path = under ? "/wp-adm/setup" : "/wp-admin/setup", .status = 404});
       }},
      {"R3", "high", "apache", "2026-03-10 11:59:00 GET / 200 \"sqlmap/1.7#stable\"", 1, 1,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         t.access(
             A{.ip = ip, .secsAgo = 60, .ua = under ? "Mozilla/5.0 (X11)" : "sqlmap/1.7#stable", .source = "apache"});
       }},
      {"R4", "low", "nginx", "2026-03-10 12:00:00 GET /index.html 200 \"curl/8.0\"", 3, 300,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // i % 60 puts five requests into each of the 60 seconds from 11:59:01 to 12:00:00, so all
         // 300 lie inside the one-minute window. Their status is 200, so the rules about failures
         // stay quiet.
         for (int i = 0; i < (under ? 299 : 300); ++i)
           t.access(A{.ip = ip, .secsAgo = i % 60, .path = "/index.html", .ua = "curl/8.0"});
       }},
      {"R5", "high", "nginx", "2026-03-10 11:59:30 GET /search 200 \"Mozilla/5.0\"", 1, 1,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // The attack text sits in the query string, and the evidence line shows just the path, so
         // "/search" is all that appears there. The `under` form has the word union without a
         // following SELECT.
         t.access(A{.ip = ip, .secsAgo = 30, .path = "/search", .query = under ? "q=union" : "q=1 UNION SELECT 2"});
       }},
      {"R6", "high", "nginx", "2026-03-10 12:00:00 POST /signin 200 \"Mozilla/5.0\"", 3, 20,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         for (int i = 0; i < (under ? 19 : 20); ++i)
           t.access(A{.ip = ip, .secsAgo = i * 20, .path = "/signin", .method = "POST"});
       }},
      {"R7", "medium", "nginx", "2026-03-10 12:00:00 GET /private 403 \"Mozilla/5.0\"", 3, 500,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Two minutes apart, 500 rows reach back 499 * 120 = 59880 seconds, about 16.6 hours,
         // which fits in a day. The spacing also keeps R1 out: 30 of these 403 rows span 58
         // minutes.
         for (int i = 0; i < (under ? 499 : 500); ++i)
           t.access(A{.ip = ip, .secsAgo = i * 120, .path = "/private", .status = 403});
       }},
      {"R8", "medium", "nginx", "2026-03-10 12:00:00 GET /missing-0 404 \"Mozilla/5.0\"", 3, 15,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Every request has a path of its own, since R8 is about distinct missing pages. The 15
         // rows span 14 minutes.
         for (int i = 0; i < (under ? 14 : 15); ++i)
           t.access(A{.ip = ip, .secsAgo = i * 60, .path = fmt::format("/missing-{}", i), .status = 404});
       }},
      {"R9", "high", "nginx", "2026-03-10 12:00:00 POST /dana-na/auth/welcome.cgi 200 \"Mozilla/5.0\"", 3, 10,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Ten posts five minutes apart span 45 minutes, too few and too slow for R6, which takes
         // 20 posts here.
         for (int i = 0; i < (under ? 9 : 10); ++i)
           t.access(A{.ip = ip, .secsAgo = i * 300, .path = "/dana-na/auth/welcome.cgi", .method = "POST"});
       }},
      {"R10", "high", "nginx", "2026-03-10 09:00:00 GET /backup/id_rsa 404 \"Mozilla/5.0\"", 1, 1,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Three hours back gives 09:00:00, so this also shows that R10 looks much further back
         // than the short-window rules do.
         t.access(A{.ip = ip, .secsAgo = 3 * 3600, .path = under ? "/backup/id_rs" : "/backup/id_rsa", .status = 404});
       }},
      {"R11", "medium", "apache,nginx", "2026-03-10 12:00:00 GET / 200 \"Mozilla/5.0\"", 3, 5,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Five different sites, one request each. The source alternates between nginx for even i
         // and apache for odd i, and the stored source is the sorted set "apache,nginx".
         for (int i = 0; i < (under ? 4 : 5); ++i)
           t.access(A{.ip = ip,
                      .secsAgo = i * 30,
                      .vhost = fmt::format("site{}.example.org", i),
                      .source = i % 2 ? "apache" : "nginx"});
       }},
      {"R12", "high", "nginx", "2026-03-10 12:00:00 GET /setup.php 404 \"Mozilla/5.0\"", 2, 2,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // The host name phpmyadmin alone is one hit, which is not enough; the second request
         // below makes the two that R12 needs. That row leaves the default vhost, so it counts by
         // other means than the host name.
         t.access(A{.ip = ip, .secsAgo = 0, .path = "/setup.php", .status = 404, .vhost = "phpmyadmin"});
         if (!under) t.access(A{.ip = ip, .secsAgo = 10, .path = "/", .status = 404});
       }},
      {"R13", "high", "nginx", "2026-03-10 12:00:00 GET /login.php 403 \"Mozilla/5.0\"", 3, 5,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         for (int i = 0; i < (under ? 4 : 5); ++i)
           t.access(A{.ip = ip, .secsAgo = i * 10, .path = "/login.php", .status = 403, .vhost = "mantis"});
       }},
      {"R14", "medium", "apache", "2026-03-10 12:00:00 [www.example.org] AH01630 client denied by server configuration",
       3, 5,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Five denials a minute apart. These go to denied_log, so the evidence has the bracketed
         // host and error code instead of a request line.
         for (int i = 0; i < (under ? 4 : 5); ++i) t.denied(ip, i * 60);
       }},
      {"R15", "high", "sshd", "2026-03-10 12:00:00 sshd[password] user=root Failed password", 3, 20,
       [](DetectPassTest& t, const std::string& ip, bool under) {
         // Ten minutes apart, 20 failures span 3 hours 10 minutes. No short burst arises, so this
         // exercises R15's plain count of 20; BurstBarAppliesToClassifiedAddresses covers the
         // burst.
         for (int i = 0; i < (under ? 19 : 20); ++i) t.authFail(ip, i * 600);
       }},
  };
}

// Both datasets go into the same database before a single pass, so the address just short of the
// bar is judged under the same conditions as the one that reaches it.
TEST_P(RuleCaseTest, TriggersAtTheBarAndNotBelow) {
  const RuleCase& c = GetParam();
  const std::string ip = "203.0.113.10";
  const std::string other = "203.0.113.20";
  c.load(*this, ip, false);
  c.load(*this, other, true);

  RunResult res = pass();
  EXPECT_EQ(res.RefTime, kRef);
  EXPECT_EQ(res.New, 1);
  // Summing the other counters checks in one line that each of them is zero, since they are
  // counts.
  EXPECT_EQ(res.Reoffense + res.Updated + res.WhitelistSkipped, 0);
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(res.Events[0], (BlockEvent{ip, c.code, ruleName(c.code), c.severity, 1}));

  const Block b = block(ip);
  EXPECT_EQ(b.rule, c.code);
  EXPECT_EQ(b.severity, c.severity);
  EXPECT_EQ(b.status, "blocked");
  EXPECT_EQ(b.offense, "1");
  EXPECT_EQ(b.detected, kRef);
  EXPECT_EQ(b.blocked, kRef);
  EXPECT_EQ(b.expires, kWeekLater);
  EXPECT_EQ(b.source, c.source);
  EXPECT_EQ(b.matched, c.code);
  const std::vector<std::string> lines = Split(b.evidence, "\n");
  EXPECT_EQ(static_cast<int>(lines.size()), c.evidenceLines) << b.evidence;
  EXPECT_EQ(lines.front(), c.firstEvidence);

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM malicious_ip WHERE client_ip = ?", {other}), "0");
  // One hit and one block for this rule and nothing else in the log: the address below the bar was
  // no hit, and no neighbouring rule fired.
  EXPECT_EQ(hitLog(), fmt::format("{} {} 1/1/0/0;", c.code, kRef));

  // The count the rule computed is what the class bar compares.
  auto rules = rules::LoadRules(*db_);
  ASSERT_TRUE(rules);
  // The local variable `rules` does not hide the namespace here, because a name in front of :: is
  // looked up among namespaces and types only. The expected map holds a single entry, so the
  // address below the bar must be missing from it, not present with a smaller count.
  auto hits = rules::DetectRule(*db_, c.code, rules->at(c.code), W(kRef));
  ASSERT_TRUE(hits);
  EXPECT_EQ(*hits, (rules::Hits{{ip, c.count}}));
}

// Uses the rule code as the test name's suffix, so one rule can be run by itself with a filter.
// The suffixes must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Rules, RuleCaseTest, ::testing::ValuesIn(ruleCases()),
                         [](const auto& info) { return std::string(info.param.code); });

// ---------------------------------------------------------------------------
// Verdicts of several rules.

TEST_F(DetectPassTest, WorstSeverityDecidesAndTheWidestWindowGivesEvidence) {
  // R2 (medium) and R3 (high).
  access({.ip = "203.0.113.1", .secsAgo = 5, .path = "/.git/HEAD", .status = 404, .ua = "nikto"});
  // R4 (low, 1 minute) and R7 (medium, a day): R7 decides and the evidence
  // reaches back over the day.
  exec("UPDATE detect_rules SET threshold = 2 WHERE rule_code IN ('R4', 'R7')");
  // 5000 seconds is about 83 minutes, outside R4's minute but inside R7's day. Its presence in the
  // evidence therefore proves that the day-long window was used.
  access({.ip = "203.0.113.2", .secsAgo = 5000, .path = "/old", .status = 404});
  // Together with the older 404 these make three rows for R7 and two for R4, both at or over the
  // lowered bar of 2.
  for (int i = 0; i < 2; ++i) access({.ip = "203.0.113.2", .secsAgo = i, .path = "/", .status = 403});
  // R2 and R11 (both medium): the lower-numbered rule decides, every time.
  for (int i = 0; i < 5; ++i)
    access({.ip = "203.0.113.3", .secsAgo = i * 100, .path = "/phpmyadmin/", .vhost = fmt::format("h{}", i)});

  RunResult res = pass();
  EXPECT_EQ(res.New, 3);
  Block b = block("203.0.113.1");
  EXPECT_EQ(b.rule, "R3");
  EXPECT_EQ(b.severity, "high");
  EXPECT_EQ(b.matched, "R2,R3");
  b = block("203.0.113.2");
  EXPECT_EQ(b.rule, "R7");
  EXPECT_EQ(b.matched, "R4,R7");
  EXPECT_EQ(Split(b.evidence, "\n").size(), 3u);
  EXPECT_NE(b.evidence.find("/old 404"), std::string::npos) << b.evidence;  // failures first, even older ones
  b = block("203.0.113.3");
  EXPECT_EQ(b.rule, "R2");
  // matched_rules is sorted as text, so R11 stands before R2, whereas the deciding rule is picked
  // by its number.
  EXPECT_EQ(b.matched, "R11,R2");
  // Events come in address order.
  ASSERT_EQ(res.Events.size(), 3u);
  EXPECT_EQ(res.Events[0].IP, "203.0.113.1");
  EXPECT_EQ(res.Events[2].RuleCode, "R2");
  // Hits are counted for every rule that matched, but a block is charged to the deciding rule
  // alone. R2 matched .1 and .3 and decided only for .3, hence 2/1; R4 and R11 matched once each
  // and decided nothing, hence 1/0.
  EXPECT_EQ(hitLog(),
            fmt::format("R2 {0} 2/1/0/0;R3 {0} 1/1/0/0;R4 {0} 1/0/0/0;R7 {0} 1/1/0/0;R11 {0} 1/0/0/0;", kRef));
}

TEST_F(DetectPassTest, DisabledRulesDoNotRun) {
  access({.ip = "203.0.113.1", .ua = "sqlmap"});
  exec("UPDATE detect_rules SET enabled = 0 WHERE rule_code = 'R3'");
  RunResult res = pass();
  EXPECT_EQ(res.New, 0);
  // A rule without hits leaves no tally row, so the log is empty rather than full of zeros.
  EXPECT_EQ(hitLog(), "");
}

// ---------------------------------------------------------------------------
// Stored blocks.

TEST_F(DetectPassTest, RerunRefreshesWithoutAnEvent) {
  access({.ip = "203.0.113.1", .secsAgo = 5, .path = "/.env", .status = 404, .source = "nginx"});
  ASSERT_EQ(pass().New, 1);
  // The second row adds R3 to the R2 and R10 of the first pass. R3 and R10 are both high, so the
  // lower number takes over as the deciding rule.
  access({.ip = "203.0.113.1", .secsAgo = 4, .path = "/.env", .status = 404, .ua = "sqlmap", .source = "apache"});
  RunResult res = pass();
  EXPECT_EQ(res.New + res.Reoffense, 0);
  EXPECT_EQ(res.Updated, 1);
  EXPECT_TRUE(res.Events.empty());
  const Block b = block("203.0.113.1");
  EXPECT_EQ(b.rule, "R3");
  EXPECT_EQ(b.severity, "high");
  EXPECT_EQ(b.matched, "R10,R2,R3");
  // The address is still blocked, so meeting more rules is no new offence: the count stays at 1,
  // the expiry stays a week after the block, and nobody is notified again.
  EXPECT_EQ(b.offense, "1");
  EXPECT_EQ(b.expires, kWeekLater);
  EXPECT_EQ(b.source, "apache,nginx");
  EXPECT_NE(hitLog().find(fmt::format("R3 {} 1/0/1/0;", kRef)), std::string::npos);
}

TEST_F(DetectPassTest, ManualBlockKeepsItsExpiry) {
  exec(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
      "blocked_at, expires_at, source) VALUES ('203.0.113.1', 'MANUAL', 'high', 'Manual block by admin', 'blocked', "
      "1, '2026-01-01 00:00:00', '2026-01-01 00:00:00', NULL, 'sshd')");
  access({.ip = "203.0.113.1", .path = "/.env", .status = 404});
  RunResult res = pass();
  // The refresh takes over rule, detection time and sources from the log rows but leaves
  // blocked_at and expires_at alone. A permanent manual block thus stays permanent, although a new
  // R10 block would last a week.
  EXPECT_EQ(res.Updated, 1);
  const Block b = block("203.0.113.1");
  EXPECT_EQ(b.rule, "R10");
  EXPECT_EQ(b.expires, "NULL");
  EXPECT_EQ(b.blocked, "2026-01-01 00:00:00");
  EXPECT_EQ(b.detected, kRef);
  EXPECT_EQ(b.source, "nginx,sshd");
}

// Another writer that stores or removes an address's block between the
// pass's read of the stored blocks and its write (an operator's block, the
// fleet): the write is made against the row as it is then, as if that writer
// had come first, instead of ending the pass on the unique address.
TEST_F(DetectPassTest, ABlockStoredOrRemovedMeanwhileIsWrittenAsFound) {
  const std::string stored = "203.0.113.1", removed = "203.0.113.2";
  exec(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
      "blocked_at, expires_at) VALUES (?, 'R10', 'high', 'x', 'blocked', 1, '2026-03-01 00:00:00', "
      "'2026-03-01 00:00:00', '2026-03-08 00:00:00')",
      {removed});
  for (const std::string& ip : {stored, removed}) access({.ip = ip, .path = "/.env", .status = 404});
  // The pass calls this hook after it has read the stored blocks and before it writes. At that
  // point `stored` was seen without a block and `removed` with one; the hook turns both around.
  g_beforeWrites = [&] {
    exec(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
        "blocked_at, expires_at) VALUES (?, 'MANUAL', 'high', 'Manual block by admin', 'blocked', 1, "
        "'2026-01-01 00:00:00', '2026-01-01 00:00:00', NULL)",
        {stored});
    exec("DELETE FROM malicious_ip WHERE client_ip = ?", {removed});
  };
  RunResult res = pass();
  // Must be cleared before the test ends: the hook is global, and the lambda refers to this test's
  // local variables and fixture.
  g_beforeWrites = nullptr;
  EXPECT_EQ(res.New, 1);
  EXPECT_EQ(res.Updated, 1);
  ASSERT_EQ(res.Events.size(), 1u);
  // The address whose row vanished is blocked anew and reported, with offence count 1 as for a
  // stranger. The manual block that appeared is merely refreshed and raises no event.
  EXPECT_EQ(res.Events[0].IP, removed);
  const Block manual = block(stored);
  EXPECT_EQ(manual.rule, "R10");
  EXPECT_EQ(manual.blocked, "2026-01-01 00:00:00");
  EXPECT_EQ(manual.expires, "NULL");
  const Block again = block(removed);
  EXPECT_EQ(again.status, "blocked");
  EXPECT_EQ(again.offense, "1");
  EXPECT_EQ(again.blocked, kRef);
  EXPECT_EQ(again.expires, kWeekLater);
  EXPECT_NE(hitLog().find(fmt::format("R10 {} 2/1/1/0;", kRef)), std::string::npos) << hitLog();
}

// A block that has ended, by expiry or by an operator, turns into a new offence with a count one
// higher, and the new count picks the length of the block.
TEST_F(DetectPassTest, EndedBlocksEscalate) {
  struct Case {
    const char* status;
    int offences;
    const char* escalation;  // nullptr: not configured
    const char* expires;
  };
  // With nothing configured, the second offence lasts 30 days (10 March to 9 April) and the fourth
  // has no end. In "7, 30" a third offence runs past the list and takes its last entry, 30. Text
  // that is no number acts as a list of 30 alone, and 0 means no end.
  const Case cases[] = {
      {"expired", 3, nullptr, "NULL"},
      {"unblocked", 1, nullptr, "2026-04-09 12:00:00"},
      {"expired", 2, "7, 30", "2026-04-09 12:00:00"},
      {"expired", 1, "x", "2026-04-09 12:00:00"},
      {"expired", 1, "0", "NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string ip = fmt::format("203.0.113.{}", ++n);
    // Clearing both tables gives each case a pass with exactly one address, so the counters and
    // Events[0] belong to that case.
    exec("DELETE FROM malicious_ip");
    exec("DELETE FROM access_log");
    // The row sets no unblocked_at, so the "unblocked" case has no moment that would rule out
    // earlier log rows; the probe counts in full.
    exec(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, source) "
        "VALUES (?, 'R1', 'low', ?, ?, '2026-01-01 00:00:00', 'apache')",
        {ip, c.status, c.offences});
    access({.ip = ip, .path = "/.env", .status = 404});
    config::Config cfg;
    if (c.escalation) cfg.Set("blocklist", "escalation_days", c.escalation);
    RunResult res = pass(cfg);
    EXPECT_EQ(res.Reoffense, 1) << ip;
    ASSERT_EQ(res.Events.size(), 1u);
    EXPECT_EQ(res.Events[0], (BlockEvent{ip, "R10", ruleName("R10"), "high", c.offences + 1}));
    const Block b = block(ip);
    EXPECT_EQ(b.status, "blocked");
    EXPECT_EQ(b.offense, std::to_string(c.offences + 1));
    EXPECT_EQ(b.blocked, kRef);
    EXPECT_EQ(b.expires, c.expires) << ip;
    // The sources of the ended block are kept and merged with those of the new rows: apache from
    // the old row, nginx from the request.
    EXPECT_EQ(b.source, "apache,nginx");
  }
}

// An operator's unblock is judged by what the address does after it: the rows
// it was made over never block the address again (nor raise its offence count
// pass after pass); a later offending row does.
TEST_F(DetectPassTest, UnblockCountsOnlyLaterRows) {
  // The comparison with this time is strict, and the cases probe it from both sides with rows at
  // 301, 300 and 299 seconds.
  const std::string unblocked = ago(300);  // 11:55:00
  // Rows before the unblock that R2, R10, R14 and R15 would each block on.
  auto overruled = [](DetectPassTest& t, const std::string& ip) {
    t.access({.ip = ip, .secsAgo = 400, .path = "/.env", .status = 404});
    for (int i = 0; i < 5; ++i) t.denied(ip, 310 + i * 10);
    for (int i = 0; i < 20; ++i) t.authFail(ip, 301 + i);
  };
  struct Case {
    const char* name;
    std::function<void(DetectPassTest&, const std::string&)> load;
    std::string unblockedAt;
    const char* rule;      // the re-block's deciding rule; nullptr: stays unblocked
    const char* evidence;  // the re-block's evidence
  };
  // The cases with a null rule expect the row to stay exactly as the operator left it; the others
  // name the rule and the evidence of the new block.
  const Case cases[] = {
      {"only the overruled rows", overruled, unblocked, nullptr, ""},
      {"a row in the second of the unblock",
       [](DetectPassTest& t, const std::string& ip) { t.access({.ip = ip, .secsAgo = 300, .path = "/.env", .status = 404}); },
       unblocked, nullptr, ""},
      {"a burst that spans the unblock",
       [](DetectPassTest& t, const std::string& ip) {
         // Nine failures before the unblock and one after make ten, the burst threshold. The
         // address stays unblocked because the single later failure is counted alone.
         for (int i = 0; i < 9; ++i) t.authFail(ip, 301 + i);
         t.authFail(ip, 299);
       },
       unblocked, nullptr, ""},
      {"unblocked after the newest row",
       [](DetectPassTest& t, const std::string& ip) { t.access({.ip = ip, .secsAgo = 0, .path = "/.env", .status = 404}); },
       "2026-03-10 12:30:00", nullptr, ""},
      {"one new offending row",
       [&overruled](DetectPassTest& t, const std::string& ip) {
         overruled(t, ip);
         // The evidence expected below is this one line. The request at 11:53:20 is just as much
         // an offence, yet it stays out since it came before the unblock.
         t.access({.ip = ip, .secsAgo = 100, .path = "/.env", .status = 404});
       },
       unblocked, "R10", "2026-03-10 11:58:20 GET /.env 404 \"Mozilla/5.0\""},
      {"a new burst",
       [](DetectPassTest& t, const std::string& ip) {
         // Ten failures from 290 down to 281 seconds ago, that is 11:55:10 to 11:55:19, all after
         // the unblock. They meet the burst threshold, and the evidence lists the newest three.
         for (int i = 0; i < 10; ++i) t.authFail(ip, 290 - i);
       },
       unblocked, "R15",
       "2026-03-10 11:55:19 sshd[password] user=root Failed password\n"
       "2026-03-10 11:55:18 sshd[password] user=root Failed password\n"
       "2026-03-10 11:55:17 sshd[password] user=root Failed password"},
      {"unblocked before the window", overruled, "2026-03-01 00:00:00", "R10",
       "2026-03-10 11:53:20 GET /.env 404 \"Mozilla/5.0\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ip = fmt::format("203.0.113.{}", ++n);
    for (const char* table : {"malicious_ip", "access_log", "denied_log", "auth_fail_log", "rule_hit_log"}) {
      exec(fmt::format("DELETE FROM {}", table));
    }
    // The offence count starts at 2, so a re-block shows as 3, and evidence 'old' reveals a row
    // that was rewritten when it should have been left alone.
    exec(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
        "blocked_at, unblocked_at, unblocked_by, unblocked_offense_count, source) VALUES (?, 'R10', 'high', 'old', "
        "'unblocked', 2, '2026-03-10 11:50:00', '2026-03-10 11:50:00', ?, 'admin', 2, 'nginx')",
        {ip, c.unblockedAt});
    c.load(*this, ip);
    // The second round runs over the same rows. It catches an offence count that climbs on every
    // pass, and a block that comes back although nothing new was logged.
    for (int round = 0; round < 2; ++round) {
      RunResult res = pass();
      const Block b = block(ip);
      if (!c.rule) {
        EXPECT_EQ(res.Reoffense + res.New + res.Updated, 0);
        EXPECT_TRUE(res.Events.empty());
        EXPECT_EQ(b.status, "unblocked");
        EXPECT_EQ(b.offense, "2");
        EXPECT_EQ(b.evidence, "old");
        // Hits ruled out by the unblock are dropped before counting, so they show neither as
        // skipped nor as hits in the tally log.
        EXPECT_EQ(hitLog(), "");
        continue;
      }
      if (round == 0) {
        EXPECT_EQ(res.Reoffense, 1);
        ASSERT_EQ(res.Events.size(), 1u);
        EXPECT_EQ(res.Events[0], (BlockEvent{ip, c.rule, ruleName(c.rule), "high", 3}));
      } else {
        EXPECT_EQ(res.Updated, 1);  // blocked now: refreshed, no new offence
      }
      EXPECT_EQ(b.status, "blocked");
      EXPECT_EQ(b.rule, c.rule);
      EXPECT_EQ(b.offense, "3");
      EXPECT_EQ(b.blocked, kRef);
      if (round == 0) {
        EXPECT_EQ(b.evidence, c.evidence);
      }
    }
  }
}

TEST_F(DetectPassTest, NewBlocksFollowTheEscalationText) {
  access({.ip = "203.0.113.1", .path = "/.env", .status = 404});
  config::Config cfg;
  cfg.Set("blocklist", "escalation_days", "x");
  exec("INSERT INTO app_settings (name, value) VALUES ('blocklist.escalation_days', '1')");
  pass(cfg);
  // The bad text applies to first offences too: 30 days instead of the usual 7. Had the stored
  // setting of 1 been read, the expiry would be 2026-03-11.
  EXPECT_EQ(block("203.0.113.1").expires, "2026-04-09 12:00:00");  // [30]; the settings row does not count
}

// ---------------------------------------------------------------------------
// Addresses passed over.

TEST_F(DetectPassTest, WhitelistedAddressesAreSkipped) {
  // Covers just 2001:db8::7. The private address and the loopback address are passed over without
  // an entry made here.
  exec("INSERT INTO whitelist_ip (ip_cidr) VALUES ('2001:db8::/32')");
  for (const char* ip : {"192.168.1.20", "2001:db8::7", "127.0.0.1", "203.0.113.1"}) {
    access({.ip = ip, .path = "/.env", .status = 404});
  }
  RunResult res = pass();
  // The skips are counted per address, not per rule: three addresses met both R2 and R10, and the
  // total is 3 rather than 6.
  EXPECT_EQ(res.WhitelistSkipped, 3);
  EXPECT_EQ(res.New, 1);
  EXPECT_EQ(scalar("SELECT group_concat(client_ip) FROM malicious_ip"), "203.0.113.1");
  // ".env" also meets R10, which decides (high) and is charged with the skips.
  EXPECT_EQ(hitLog(), fmt::format("R2 {0} 4/0/0/0;R10 {0} 4/1/0/3;", kRef));
}

TEST_F(DetectPassTest, ClassifiedVisitorsNeedAMultipleOfTheBar) {
  // R4 (low) with a bar of 3 and R3 (high) with its bar of 1.
  exec("UPDATE detect_rules SET threshold = 3 WHERE rule_code = 'R4'");
  struct Case {
    const char* category;  // nullptr: no profile
    const char* rule;
    int count;
    bool blocked;
  };
  // The factor depends on the category and on the severity of the verdict. For R4 with its bar of
  // 3, app_client and fixed_user need 5 * 3 = 15 requests and robot_good needs 10 * 3 = 30. For
  // the high R3 the first two need 2 * 1 and robot_good 10 * 1. The remaining categories, and
  // addresses with no profile, keep the plain bar.
  const Case cases[] = {
      {"app_client", "R4", 14, false}, {"app_client", "R4", 15, true},  // 5 x
      {"fixed_user", "R4", 14, false}, {"fixed_user", "R4", 15, true}, {"app_client", "R3", 1, false},
      {"app_client", "R3", 2, true},  // 2 x for a high verdict
      {"fixed_user", "R3", 1, false},  {"fixed_user", "R3", 2, true},  {"robot_good", "R4", 29, false},
      {"robot_good", "R4", 30, true},  // 10 x
      {"robot_good", "R3", 9, false},  {"robot_good", "R3", 10, true}, {"robot_bad", "R4", 3, true},
      {"attacker", "R3", 1, true},     {"unknown", "R4", 3, true},     {nullptr, "R4", 3, true},
  };
  int n = 0;
  int skipped = 0;
  for (const auto& c : cases) {
    const std::string ip = fmt::format("203.0.113.{}", ++n);
    if (c.category) exec("INSERT INTO ip_profile (client_ip, category) VALUES (?, ?)", {ip, c.category});
    for (int i = 0; i < c.count; ++i) {
      // i % 50 keeps up to 30 requests inside R4's one-minute window. The rule is compared as a
      // std::string because comparing two char pointers would compare addresses, not text.
      access({.ip = ip, .secsAgo = i % 50, .path = "/api", .ua = std::string(c.rule) == "R3" ? "nikto" : "app/1.0"});
    }
    // An address that meets a rule's plain bar but not its multiple is counted with the
    // whitelisted ones.
    skipped += c.blocked ? 0 : 1;
  }
  RunResult res = pass();
  EXPECT_EQ(res.WhitelistSkipped, skipped);
  // Starting n again gives the same addresses in the same order as in the loop that loaded the
  // rows.
  n = 0;
  for (const auto& c : cases) {
    const std::string ip = fmt::format("203.0.113.{}", ++n);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM malicious_ip WHERE client_ip = ?", {ip}), c.blocked ? "1" : "0")
        << (c.category ? c.category : "none") << " " << c.rule << " " << c.count;
  }
}

TEST_F(DetectPassTest, BurstBarAppliesToClassifiedAddresses) {
  // A fixed user with 12 failures in 3 minutes: R15's bar is the burst
  // threshold of 10, times 2 for a high verdict, so 12 is not enough; 20 is.
  exec(
      "INSERT INTO ip_profile (client_ip, category) VALUES ('203.0.113.1', 'fixed_user'), ('203.0.113.2', "
      "'fixed_user')");
  // The last failures are 11 * 15 = 165 and 19 * 9 = 171 seconds back, so both runs fit into three
  // minutes.
  for (int i = 0; i < 12; ++i) authFail("203.0.113.1", i * 15);
  for (int i = 0; i < 20; ++i) authFail("203.0.113.2", i * 9);
  RunResult res = pass();
  EXPECT_EQ(res.New, 1);
  EXPECT_EQ(res.WhitelistSkipped, 1);
  EXPECT_EQ(block("203.0.113.2").rule, "R15");
}

// ---------------------------------------------------------------------------
// Reference time and Run.

TEST_F(DetectPassTest, NoLogDataIsNoError) {
  RunResult res;
  // A leftover value, to show that Run starts its result afresh even when there is nothing to do.
  res.New = 5;
  auto st = analyzer::Run(*db_, config::Config{}, res);
  ASSERT_TRUE(st);
  // An empty reference time is how a caller can tell a run without data from a pass that found
  // nothing.
  EXPECT_EQ(res.RefTime, "");
  EXPECT_EQ(res.New, 0);
  EXPECT_TRUE(log_.Contains("WARNING: no log data in any buffer (access / denied / auth), nothing to detect"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM rule_hit_log"), "0");
}

TEST_F(DetectPassTest, ReferenceTimeIsTheNewestRow) {
  exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('203.0.113.1', '2026-03-10 11:00:00', 200)");
  exec("INSERT INTO denied_log (client_ip, req_time) VALUES ('203.0.113.1', '2026-03-10 11:30:05')");
  exec("INSERT INTO auth_fail_log (client_ip, req_time) VALUES ('203.0.113.1', '2026-03-10 11:29:59')");
  auto ref = GetReferenceTime(*db_);
  // Two layers are checked: whether the reading worked, and whether any log row gave a time. An
  // empty database fills the first and not the second.
  ASSERT_TRUE(ref && *ref);
  EXPECT_EQ(rules::FormatWallTime(**ref), "2026-03-10 11:30:05");

  // A value that is no time text makes its table count for nothing.
  exec("INSERT INTO denied_log (client_ip, req_time) VALUES ('203.0.113.1', 'zzz')");
  ref = GetReferenceTime(*db_);
  ASSERT_TRUE(ref && *ref);
  EXPECT_EQ(rules::FormatWallTime(**ref), "2026-03-10 11:29:59");

  // RFC 3339 text is read too; its own clock reading becomes the reference.
  exec("INSERT INTO auth_fail_log (client_ip, req_time) VALUES ('203.0.113.1', '2026-03-10T11:45:00Z')");
  ref = GetReferenceTime(*db_);
  ASSERT_TRUE(ref && *ref);
  EXPECT_EQ(rules::FormatWallTime(**ref), "2026-03-10 11:45:00");

  exec("DROP TABLE denied_log");
  // A missing table is tolerated here, in contrast to the rule queries, where
  // FailedRuleQueryNamesTheRule expects an error.
  EXPECT_TRUE(GetReferenceTime(*db_));
}

TEST_F(DetectPassTest, ReferenceTimeNeverPassesTheClock) {
  // The clock reads 13:00 local time. One forged row a year ahead must not
  // move the windows past the attack happening now.
  for (int i = 0; i < 5; ++i) {
    // Rows between 12:59:00 and 12:59:04, just before the fake clock's 13:00. They lie inside a
    // window that ends at the clock and far outside one that ends in 2027.
    exec("INSERT INTO access_log (client_ip, req_time, path, status) VALUES ('203.0.113.1', ?, '/.env', 404)",
         {fmt::format("2026-03-10 12:59:0{}", i)});
  }
  exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('198.51.100.1', '2027-03-10 00:00:00', 200)");
  RunResult res;
  ASSERT_TRUE(analyzer::Run(*db_, config::Config{}, res));
  // The later log time is replaced by the clock's reading, not discarded in favour of the newest
  // plausible row, which would give 12:59:04.
  EXPECT_EQ(res.RefTime, "2026-03-10 13:00:00");
  EXPECT_EQ(res.New, 1);
  EXPECT_TRUE(log_.Contains("newest log time 2027-03-10 00:00:00 is ahead of the clock (2026-03-10 13:00:00)"));
  EXPECT_TRUE(
      log_.Contains("INFO detect run done: ref=2026-03-10 13:00:00 new=1 reoffense=0 updated=0 "
                    "whitelisted_skipped=0"));
}

TEST_F(DetectPassTest, RunAtNeedsAReferenceTime) {
  RunResult res;
  auto st = RunAt(*db_, config::Config{}, std::nullopt, res);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "RunAt: nil reference time");
  EXPECT_EQ(res.RefTime, "");
}

// ---------------------------------------------------------------------------
// Failures part-way.

TEST_F(DetectPassTest, FailedWriteKeepsWhatWasWritten) {
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) access({.ip = ip, .ua = "sqlmap"});
  // Refuses just the second of the three addresses. Blocks are written in address order, so the
  // first is stored before the failure and the third is not reached.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON malicious_ip WHEN NEW.client_ip = '203.0.113.2' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  RunResult res;
  auto st = RunAt(*db_, config::Config{}, W(kRef), res);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("refused"), std::string::npos) << st.error().message();
  EXPECT_EQ(res.RefTime, kRef);
  // The result describes what is really in the table, so the caller can still report the block of
  // the first address although the pass returned an error.
  EXPECT_EQ(res.New, 1);
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(res.Events[0].IP, "203.0.113.1");
  EXPECT_EQ(scalar("SELECT group_concat(client_ip) FROM malicious_ip"), "203.0.113.1");
  // Tallies are written after the blocks, so a pass that stops among the blocks leaves none.
  EXPECT_EQ(hitLog(), "");
  EXPECT_FALSE(log_.Contains("detect run done"));
}

TEST_F(DetectPassTest, FailedRuleQueryNamesTheRule) {
  access({.ip = "203.0.113.1", .ua = "sqlmap"});
  exec("DROP TABLE auth_fail_log");
  RunResult res;
  auto st = RunAt(*db_, config::Config{}, W(kRef), res);
  ASSERT_FALSE(st);
  // rfind with position 0 matches at the start only, which makes this a test for the prefix.
  EXPECT_EQ(st.error().message().rfind("detect R15: ", 0), 0u) << st.error().message();
  // R3 had already matched this address, yet nothing is stored: all rules are queried before the
  // first block is written, so a failing query leaves the table untouched.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM malicious_ip"), "0");
}

TEST_F(DetectPassTest, FailedTallyOnlyWarns) {
  access({.ip = "203.0.113.1", .ua = "sqlmap"});
  // The block is worth more than its statistics: a tally that cannot be stored is logged, and
  // pass() still expects the run to succeed.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON rule_hit_log BEGIN SELECT RAISE(ABORT, 'no tallies'); END");
  RunResult res = pass();
  EXPECT_EQ(res.New, 1);
  EXPECT_TRUE(log_.Contains("WARNING: rule_hit_log insert failed for R3: no tallies"));
}

// ---------------------------------------------------------------------------
// Evidence and small pieces.

TEST_F(DetectPassTest, EvidenceLines) {
  const std::string ip = "203.0.113.1";
  // A user agent of 200 bytes; the cut at 80 falls inside a three-byte character.
  const std::string ua = std::string(79, 'a') + "中" + std::string(118, 'b');
  access({.ip = ip, .secsAgo = 50, .path = "/a", .status = 200, .ua = ua});
  access({.ip = ip, .secsAgo = 40, .path = "/b", .status = 302});
  access({.ip = ip, .secsAgo = 30, .path = "/c", .status = 404});
  access({.ip = ip, .secsAgo = 20, .path = "/d", .status = 200});
  access({.ip = ip, .secsAgo = 700, .path = "/old", .status = 500});  // outside a 10-minute window
  auto ev = FetchEvidence(*db_, ip, W(kRef), 10);
  ASSERT_TRUE(ev);
  // Failures come first, newest first, and a redirect with 302 counts as one. So /c and /b lead
  // although /d is newer, /d takes the last of three places, and /a falls off the end.
  EXPECT_EQ(*ev,
            "2026-03-10 11:59:30 GET /c 404 \"Mozilla/5.0\"\n"
            "2026-03-10 11:59:20 GET /b 302 \"Mozilla/5.0\"\n"
            "2026-03-10 11:59:40 GET /d 200 \"Mozilla/5.0\"");
  // Moves the window to 11:58:15 through 11:59:15. Only /a at 11:59:10 lies in it; the later rows
  // are left out, so evidence does not show what came after the reference time.
  ev = FetchEvidence(*db_, ip, W(kRef) - seconds{45}, 1);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, "2026-03-10 11:59:10 GET /a 200 \"" + std::string(79, 'a') + "\"");
  ev = FetchEvidence(*db_, "198.51.100.1", W(kRef), 10);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, "");

  // The limit for this detail is 120 bytes. 119 letters and the first byte of the two-byte
  // character would fill it, so the cut falls back to 119.
  denied(ip, 5, std::string(119, 'x') + "é" + "tail");
  ev = FetchDeniedEvidence(*db_, ip, W(kRef), 10);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, "2026-03-10 11:59:55 [www.example.org] AH01630 " + std::string(119, 'x'));

  authFail(ip, 5, "admin");
  // An empty user name is printed as it is, leaving "user=" followed by a space, so the line keeps
  // its shape.
  authFail(ip, 6, "");
  ev = FetchAuthEvidence(*db_, ip, W(kRef), 10);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev,
            "2026-03-10 11:59:55 sshd[password] user=admin Failed password\n"
            "2026-03-10 11:59:54 sshd[password] user= Failed password");
}

TEST_F(DetectPassTest, EvidenceSources) {
  const std::string ip = "203.0.113.1";
  access({.ip = ip, .secsAgo = 1, .source = "nginx"});
  access({.ip = ip, .secsAgo = 2, .source = "apache"});
  access({.ip = ip, .secsAgo = 3, .source = ""});
  // 4000 seconds is about 67 minutes: beyond the 10-minute window of R1, inside the 1440 minutes
  // of R7.
  access({.ip = ip, .secsAgo = 4000, .source = "lighttpd"});
  denied(ip, 1, "x", "apache");
  authFail(ip, 1);
  struct Case {
    const char* rule;
    int window;
    const char* want;
  };
  // The rule code picks the table: access_log for R1 and R7, denied_log for R14, auth_fail_log for
  // R15. The row with the empty source adds nothing to any list.
  for (const Case& c : {Case{"R1", 10, "apache,nginx"}, Case{"R7", 1440, "apache,lighttpd,nginx"},
                        Case{"R14", 10, "apache"}, Case{"R15", 10, "sshd"}}) {
    auto s = FetchEvidenceSources(*db_, ip, c.rule, W(kRef), c.window);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, c.want) << c.rule;
  }
}

TEST(DetectPieces, MergeSourcesMatchedRulesPlaceholders) {
  EXPECT_EQ(MergeSources("nginx", "apache,nginx"), "apache,nginx");
  EXPECT_EQ(MergeSources("apache", "nginx,apache"), "apache,nginx");
  // Names are trimmed, empty entries dropped, duplicates merged and the rest sorted, so the same
  // set of sources is stored as the same text whatever the order of arrival.
  EXPECT_EQ(MergeSources(" sshd ,, apache", ""), "apache,sshd");
  EXPECT_EQ(MergeSources("", ""), "");

  hitInfo h;
  h.matched = {"R2", "R1", "R10"};
  EXPECT_EQ(h.matchedRules(), "R1,R10,R2");

  EXPECT_EQ(placeholders(0), "");
  EXPECT_EQ(placeholders(1), "?");
  EXPECT_EQ(placeholders(3), "?, ?, ?");

  // Compared by number, unlike the text order of matchedRules() above. A code that is no numbered
  // rule, such as MANUAL, sorts behind the numbered one.
  EXPECT_TRUE(ruleOrderLess("R2", "R10"));
  EXPECT_FALSE(ruleOrderLess("R10", "R2"));
  EXPECT_TRUE(ruleOrderLess("R15", "MANUAL"));

  // Cuts never split a character, and leave stray bytes to the byte count.
  EXPECT_EQ(cutBytes("abc", 3), "abc");
  // The string is five bytes long. Four would split the last character, so two remain; at five it
  // fits whole.
  EXPECT_EQ(cutBytes("ab中", 4), "ab");
  EXPECT_EQ(cutBytes("ab中", 5), "ab中");
  // Four bytes end exactly after the complete character, so it stays and the stray lead byte goes.
  EXPECT_EQ(cutBytes("a\xe4\xb8\xad\xe6", 4), "a\xe4\xb8\xad");
  // Continuation bytes with no lead byte have no character start to go back to. The cut then stays
  // at four bytes instead of shrinking to nothing.
  EXPECT_EQ(cutBytes(std::string(6, '\x80'), 4), std::string(4, '\x80'));
}

TEST(DetectPieces, BlockEventJSON) {
  const BlockEvent e{"203.0.113.1", "R3", "攻擊工具 User-Agent", "high", 2};
  const nlohmann::json j = e;
  // nlohmann::json keeps object keys sorted, so the text is in alphabetical order and not in the
  // order of the struct's fields. dump() leaves non-ASCII characters unescaped by default.
  EXPECT_EQ(
      j.dump(),
      R"({"ip":"203.0.113.1","offense_count":2,"rule_code":"R3","rule_name":"攻擊工具 User-Agent","severity":"high"})");
  EXPECT_EQ(j.get<BlockEvent>(), e);
}

// FetchEvidence against the query that orders every row of the window, on
// random rows with many requests in the same second: every address, several
// windows, the same text.
TEST(EvidenceEquivalence, NewestFirstEqualsOrderingTheWindow) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  // A fixed seed, and plain remainders instead of the standard distributions, whose output may
  // differ between libraries. A failure therefore repeats with the same rows everywhere.
  std::mt19937 rng(3103);
  const int statuses[] = {200, 200, 200, 304, 302, 301, 400, 403, 404, 500};
  {
    // One transaction around the 20000 inserts, so that SQLite does not commit after each of them.
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 20000; ++i) {
      const int ip = static_cast<int>(rng() % 60);
      // Address n sends mostly failures when n % 4 == 0, rarely when n % 4 == 1.
      int status = statuses[rng() % 10];
      // Half of the table's entries lead in kPlain's order (302, 400, 403, 404, 500). For these
      // addresses one row in twenty keeps its draw and about one in forty is a failure, so short
      // windows often hold fewer than three failures and must be filled up with ordinary rows.
      if (ip % 4 == 1 && rng() % 20 != 0) status = 200;
      // Paths are unique, so choosing a different row of the same second shows up in the text. The
      // random values stand in braces, which fixes their evaluation from left to right. User
      // agents run up to 119 bytes, so some pass the cut at 80.
      ASSERT_TRUE(tx->conn().Exec(
          "INSERT INTO access_log (client_ip, req_time, method, path, status, user_agent) VALUES (?, ?, ?, ?, ?, ?)",
          {fmt::format("192.0.2.{}", ip), rules::FormatWallTime(W(kRef) - seconds{rng() % 900}),
           rng() % 2 ? "GET" : "POST", fmt::format("/p{}", i), status, std::string(rng() % 120, 'u')}));
    }
    ASSERT_TRUE(tx->Commit());
  }
  constexpr std::string_view kPlain =
      "SELECT req_time, method, path, status, user_agent FROM access_log WHERE client_ip = ? AND req_time "
      "BETWEEN ? AND ? ORDER BY (status >= 400 OR status = 302) DESC, req_time DESC LIMIT 3";
  // Zero minutes leaves just the second of kRef itself, and 15 minutes covers all the rows, whose
  // ages are below 900 seconds.
  for (int window : {0, 1, 5, 15}) {
    // Rows exist for addresses 0 to 59. Number 60 has none and checks that both forms give an
    // empty text.
    for (int ip = 0; ip < 61; ++ip) {
      const std::string addr = fmt::format("192.0.2.{}", ip);
      std::vector<std::string> lines;
      ASSERT_TRUE(db->Query(kPlain,
                            {addr, rules::FormatWallTime(W(kRef) - minutes{window}), rules::FormatWallTime(W(kRef))},
                            [&](const store::Row& r) {
                              lines.push_back(fmt::format("{} {} {} {} \"{}\"", r.TextView(0), r.TextView(1),
                                                          r.TextView(2), r.TextView(3), cutBytes(r.TextView(4), 80)));
                            }));
      auto fast = FetchEvidence(*db, addr, W(kRef), window);
      ASSERT_TRUE(fast) << fast.error().message();
      ASSERT_EQ(*fast, Join(lines, "\n")) << addr << " window " << window;
    }
  }
}

}  // namespace
}  // namespace qv::analyzer

namespace qv::analyzer {
namespace {

// ---------------------------------------------------------------------------
// Passes with nothing new.

// The rows the engine inserted, updated or deleted on the handle's one
// connection (every write of a pass) while fn ran.
int64_t changesDuring(store::DB& db, const std::function<void()>& fn) {
  // The lease ends when the lambda returns, so the connection is free again for the pass run by
  // fn. The engine's counter runs from the opening of the connection, hence the difference. It
  // also counts an UPDATE that stores equal values, so 0 means that no row was written at all.
  auto total = [&]() -> int64_t {
    auto lease = db.Acquire();
    return lease ? sqlite3_total_changes64((*lease)->raw()) : -1;
  };
  const int64_t before = total();
  fn();
  return total() - before;
}

// A pass that finds nothing new or changed rewrites no block and logs no
// tally again, whether it keeps the window counts of the pass before (the
// service) or starts from the ones stored (a fresh process); a new row for
// one address changes what it changes.
TEST_F(DetectPassTest, NothingNewWritesNothing) {
  using A = Access;
  // Three hours back, from apache, while the next row is a harmless nginx request of the last
  // hour. The block's evidence and sources must therefore come from the long window.
  access(A{.ip = "203.0.113.1", .secsAgo = 3 * 3600, .path = "/.env", .status = 404, .source = "apache"});
  access(A{.ip = "203.0.113.1", .secsAgo = 60, .path = "/", .source = "nginx"});
  access(A{.ip = "203.0.113.2", .secsAgo = 30, .ua = "sqlmap/1.7"});
  for (int i = 0; i < 30; ++i) access(A{.ip = "203.0.113.3", .secsAgo = i * 10, .path = "/private", .status = 403});
  for (int i = 0; i < 5; ++i) denied("203.0.113.4", i * 60);
  for (int i = 0; i < 20; ++i) authFail("203.0.113.5", i * 600);
  access(A{.ip = "192.0.2.9", .secsAgo = 30, .path = "/.env", .status = 404});
  exec("INSERT INTO whitelist_ip (ip_cidr) VALUES ('192.0.2.0/24')");
  // An address an operator unblocked, probing again since.
  exec(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
      "blocked_at, unblocked_at, source) VALUES ('203.0.113.6', 'R10', 'high', 'x', 'unblocked', 1, ?, ?, ?, 'nginx')",
      {ago(7200), ago(7200), ago(3600)});
  access(A{.ip = "203.0.113.6", .secsAgo = 1800, .path = "/.git/config", .status = 404});

  const RunResult first = pass();
  ASSERT_EQ(first.New + first.Reoffense, 6);
  // Each row is folded into one string for a comparison before and after. The inner query sorts
  // the addresses, so the order does not depend on how the engine scans the table.
  const std::string blocks = scalar(
      "SELECT group_concat(client_ip || ' ' || rule_code || ' ' || evidence || ' ' || detected_at || ' ' || source "
      "|| ' ' || matched_rules, ' | ') FROM (SELECT * FROM malicious_ip ORDER BY client_ip)");
  const std::string tallies = hitLog();

  struct Case {
    const char* name;
    bool fresh;  // the window counts of the pass before dropped: read from the database
  };
  for (const Case& c : {Case{"long-lived", false}, Case{"fresh process", true}, Case{"long-lived again", false}}) {
    SCOPED_TRACE(c.name);
    if (c.fresh) rules::ForgetWindowCounts();
    RunResult res;
    EXPECT_EQ(changesDuring(*db_, [&] { res = pass(); }), 0);
    // Updated counts the blocks that are still confirmed, not the rows written: all six are
    // reported although the statement above saw no change in the database.
    EXPECT_EQ(res.Updated, 6);
    EXPECT_EQ(res.New + res.Reoffense, 0);
    EXPECT_EQ(res.WhitelistSkipped, 1);
  }
  EXPECT_EQ(scalar("SELECT group_concat(client_ip || ' ' || rule_code || ' ' || evidence || ' ' || detected_at || "
                   "' ' || source || ' ' || matched_rules, ' | ') FROM (SELECT * FROM malicious_ip ORDER BY "
                   "client_ip)"),
            blocks);
  EXPECT_EQ(hitLog(), tallies);

  // A row that came since changes the one block it belongs to.
  access(A{.ip = "203.0.113.1", .secsAgo = 20, .path = "/.git/config", .status = 404, .source = "nginx"});
  // All six are confirmed again, but now there is something to write for .1.
  EXPECT_GT(changesDuring(*db_, [&] { EXPECT_EQ(pass().Updated, 6); }), 0);
  const Block b = block("203.0.113.1");
  // The first 19 characters are the time of the first evidence line. The new 404 is the newest
  // failure, so it moves to the top.
  EXPECT_EQ(b.evidence.substr(0, 19), ago(20));
  EXPECT_EQ(b.source, "apache,nginx");
  EXPECT_EQ(block("203.0.113.2").detected, kRef);
}

// A fresh process's pass starts from the window counts an earlier pass
// stored and takes the blocks' sources from them; the service's pass keeps
// them in memory. Over random buffers that grow (and sometimes do not) from
// pass to pass, with late rows and operators' unblocks, both store and
// return what the plain form does: counts read from scratch and sources read
// by their query on every pass.
TEST(PassEquivalence, FreshLongLivedAndPlainPassesAgree) {
  ScopedTZ tz("UTC");
  const WallTime start = W("2026-03-01 00:00:00");
  struct Row {
    std::string ip, time, path, ua, source;
    int status;
  };
  struct Step {
    std::vector<Row> rows;
    std::vector<std::string> unblock;  // addresses an operator unblocks before the pass
    WallTime ref;
  };
  const char* const paths[] = {"/",          "/shop",     "/.env",     "/backup/id_rsa", "/wp-login.php",
                               "/missing-1", "/missing-2", "/missing-3", "/missing-4",     "/a.css"};
  const char* const sources[] = {"apache", "nginx", ""};
  const int statuses[] = {200, 200, 302, 403, 404, 404, 500};

  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Step> steps;
    WallTime ref = start;
    for (int s = 0; s < 10; ++s) {
      Step step;
      // Without new rows the reference time below stays put as well, giving a pass over exactly
      // the same data.
      const int n = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % 150);  // a pass with nothing new now and then
      ref += minutes{n == 0 ? 0 : static_cast<int>(rng() % 600)};
      for (int i = 0; i < n; ++i) {
        // Most rows of the last hours, some a day or more old (late, or
        // leaving the window as it moves).
        const int back = rng() % 5 == 0 ? static_cast<int>(rng() % (3 * 86400)) : static_cast<int>(rng() % 7200);
        step.rows.push_back({fmt::format("203.0.113.{}", rng() % 25), rules::FormatWallTime(ref - seconds{back}),
                             paths[rng() % 10], rng() % 30 == 0 ? "sqlmap/1.7" : "Mozilla/5.0", sources[rng() % 3],
                             statuses[rng() % 7]});
      }
      // From the fourth step on, when there has been time for blocks to arise. The address is
      // drawn at random and may have no block, in which case the update touches nothing.
      if (s > 2 && rng() % 3 == 0) step.unblock.push_back(fmt::format("203.0.113.{}", rng() % 25));
      step.ref = ref;
      // The steps are drawn once and replayed three times. Drawing them inside replay would feed
      // each kind different rows and make the comparison meaningless.
      steps.push_back(std::move(step));
    }

    struct Outcome {
      std::vector<std::string> results, blocks, tallies;
    };
    // kLongLived keeps the counts in memory between passes, kFresh drops them and reads the stored
    // ones, kPlain drops both and also looks up the sources by query.
    enum class Kind { kLongLived, kFresh, kPlain };
    auto replay = [&](Kind kind) {
      Outcome out;
      TempDir dir;
      auto db = MustOpen(dir.File("q.db"));
      EXPECT_TRUE(db);
      if (!db) return out;
      // Lower bars, so that the day-long rules block often.
      EXPECT_TRUE(db->Exec("UPDATE detect_rules SET threshold = 3 WHERE rule_code IN ('R7', 'R8')"));
      // The counts in memory belong to the process, not to a database. Without this a replay would
      // begin with those of the previous one, whose database is gone.
      rules::ForgetWindowCounts();
      g_plainSources = kind == Kind::kPlain;
      for (const Step& step : steps) {
        for (const Row& r : step.rows) {
          EXPECT_TRUE(db->Exec(
              "INSERT INTO access_log (vhost, client_ip, req_time, method, path, status, user_agent, source) VALUES "
              "('shop', ?, ?, 'GET', ?, ?, ?, ?)",
              {r.ip, r.time, r.path, r.status, r.ua, r.source}));
        }
        for (const std::string& ip : step.unblock) {
          // Half an hour before the pass, so some of the address's recent rows lie before the
          // unblock and some after it, and the counts have to be split.
          EXPECT_TRUE(db->Exec("UPDATE malicious_ip SET status = 'unblocked', unblocked_at = ? WHERE client_ip = ?",
                               {rules::FormatWallTime(step.ref - minutes{30}), ip}));
        }
        // Dropping the counts in memory plays the part of a restart; what the last pass stored in
        // agg_state is still there to start from.
        if (kind != Kind::kLongLived) rules::ForgetWindowCounts();
        if (kind == Kind::kPlain) {
          // Removes the stored counts too, so this pass has to count the whole window from the log
          // rows.
          EXPECT_TRUE(db->Exec("DELETE FROM agg_state WHERE name = 'detect_window_counts'"));
        }
        RunResult res;
        auto st = RunAt(*db, config::Config{}, step.ref, res);
        EXPECT_TRUE(st) << st.error().message();
        nlohmann::json events = res.Events;
        out.results.push_back(fmt::format("{} new={} re={} upd={} skip={} {}", res.RefTime, res.New, res.Reoffense,
                                          res.Updated, res.WhitelistSkipped, events.dump()));
        // Joining a NULL with || gives NULL, and group_concat leaves such rows out. The coalesce
        // keeps blocks without an expiry in the comparison.
        out.blocks.push_back(Scalar(
            *db,
            "SELECT group_concat(client_ip || ' ' || rule_code || ' ' || severity || ' ' || status || ' ' || "
            "offense_count || ' ' || detected_at || ' ' || blocked_at || ' ' || coalesce(expires_at, '-') || ' ' || "
            "source || ' ' || matched_rules || ' [' || evidence || ']', char(10)) FROM (SELECT * FROM malicious_ip "
            "ORDER BY client_ip)"));
        out.tallies.push_back(Scalar(*db,
                                     "SELECT group_concat(rule_code || ' ' || pass_time || ' ' || hits || '/' || "
                                     "blocked || '/' || updated || '/' || skipped, ';') FROM rule_hit_log"));
      }
      // Both are process-wide, so they are put back before the next replay or test runs.
      g_plainSources = false;
      rules::ForgetWindowCounts();
      db->Close();
      return out;
    };
    const Outcome plain = replay(Kind::kPlain);
    for (Kind kind : {Kind::kLongLived, Kind::kFresh}) {
      const Outcome got = replay(kind);
      // Stops here on a difference in length, since the loop below indexes both lists by the same
      // number.
      ASSERT_EQ(got.results.size(), plain.results.size());
      // Comparing after every pass, not just at the end, points at the first step where the forms
      // part, before later steps cover it up.
      for (size_t i = 0; i < plain.results.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} pass {}", kind == Kind::kFresh ? "fresh" : "long-lived", i));
        EXPECT_EQ(got.results[i], plain.results[i]);
        EXPECT_EQ(got.blocks[i], plain.blocks[i]);
        EXPECT_EQ(got.tallies[i], plain.tallies[i]);
      }
    }
    // The buffers block someone, and blocks are refreshed with their sources.
    EXPECT_NE(plain.blocks.back(), "");
  }
}

}  // namespace
}  // namespace qv::analyzer
