// The resource page and the rules page with their actions, over a real
// database and the console on 127.0.0.1.
#include <random>

#include <gtest/gtest.h>

#include "internal/analyzer/analyzer.h"
#include "internal/i18n/i18n.h"
#include "internal/resource/resource.h"
#include "internal/web/handlers.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

using testing::Console;
using testing::Location;

// A request that got no answer yields a placeholder instead of a null dereference, so a later
// search for expected text fails with a plain message.
std::string body(const httplib::Result& r) { return r ? r->body : "<no answer>"; }

// Posts an action with the session's token and gives the page it returns to.
std::string act(Console& c, const Console::Signed& s, const std::string& path, httplib::Params form,
                const std::string& page = "/rules") {
  // The form is passed by value, so the token goes into a copy and the caller's form stays as it
  // was.
  form.emplace("csrf_token", s.session->CSRFToken);
  auto r = c.Post(path, form, s.cookie);
  // EXPECT is used because gtest's ASSERT macros need a function returning void, and this one
  // returns the page.
  EXPECT_TRUE(r && r->status == 302) << path;
  // The page is loaded afresh with the same cookie. The tests look here for the notice about the
  // action, which is carried over from the POST to the next page view.
  return body(c.Get(page, s.cookie));
}

// Gives -1 both when the query fails and when its value is NULL, so neither can pass for a real
// count of 0.
int64_t count(store::DB& db, const std::string& sql, const store::Args& args = {}) {
  auto v = db.QueryInt(sql, args);
  return v && *v ? **v : -1;
}

// An absent value becomes "<null>". An aggregate such as group_concat over no rows is NULL in
// SQLite, so comparing with "<null>" is how the tests below state that nothing matched.
std::string text(store::DB& db, const std::string& sql, const store::Args& args = {}) {
  auto v = db.QueryText(sql, args);
  return v && *v ? **v : "<null>";
}

// ---------------------------------------------------------------- resource

TEST(ResourcePage, ClampFieldKeepsTheCurrentValueForAnythingOutOfBounds) {
  // Both bounds are inclusive, and a value outside them gives the current 50, not the nearest
  // bound: 101 becomes 50, not 100. The whole text must be an integer, so "7x" and "1e2" are
  // refused, and 99999999999 does not fit a 32-bit int.
  struct Case {
    std::string text;
    int want;
  } cases[] = {{"70", 70}, {"0", 0}, {"100", 100}, {"101", 50}, {"-1", 50}, {"", 50}, {"7x", 50}, {"1e2", 50},
               {"99999999999", 50}};
  for (const auto& c : cases) EXPECT_EQ(clampField(c.text, 0, 100, 50), c.want) << c.text;
}

TEST(ResourcePage, LatestReadingPerMetricAndOneMarkPerLimit) {
  const TimePoint t0 = std::chrono::system_clock::now();
  // The values are CPU, memory and disk in that order. The newer sample has CPU only and neither
  // has disk, so the three metrics cover the newest value, an older value and no value.
  std::vector<resource::Point> pts = {{t0, 10.0, 20.0, std::nullopt}, {t0 + std::chrono::minutes(1), 30.0, std::nullopt, std::nullopt}};
  auto latest = latestReading(pts, "en");
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest[0].Value, "30.0%");
  EXPECT_EQ(latest[1].Value, "20.0%");  // an older sample's value stands when the newest lacks one
  EXPECT_EQ(latest[2].Value, "—");
  EXPECT_FALSE(latest[2].Measured);

  // Equal limits share one mark and a limit of 0 draws none: 90/0/90 gives one label, 85/90/85
  // gives two and 0/0/0 gives an empty list.
  struct Case {
    int cpu, mem, disk;
    std::vector<std::string> marks;
  } cases[] = {{90, 0, 90, {"90%"}}, {85, 90, 85, {"85%", "90%"}}, {0, 0, 0, {}}};
  for (const auto& c : cases) {
    resource::Config cfg{.CPUPct = c.cpu, .MemPct = c.mem, .DiskPct = c.disk};
    auto view = resourceChart(pts, cfg, "en");
    std::vector<std::string> got;
    for (const auto& m : view.Marks) got.push_back(m.Label);
    EXPECT_EQ(got, c.marks) << c.cpu << "/" << c.mem << "/" << c.disk;
  }
}

TEST(ResourcePage, RangesFiguresAndTheEmptyChart) {
  Console c;
  auto s = c.SignIn();
  // The page is read before anything is recorded, because the empty chart can be seen only on a
  // database without readings.
  std::string page = body(c.Get("/resource", s.cookie));
  EXPECT_NE(page.find("fm-hint\">Nothing to plot"), std::string::npos);
  EXPECT_NE(page.find("0 readings in this window."), std::string::npos);

  const TimePoint now = std::chrono::system_clock::now();
  // The readings fall 30, 20 and 10 minutes ago with CPU 10, 11 and 12, so the newest one holds
  // 12.0, which is looked for further down.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(resource::Record(c.db.get(), now - std::chrono::minutes(10 * (3 - i)), 10.0 + i, 40.0, std::nullopt));
  }
  // Older than a day: only the 48h and 7d ranges see it.
  ASSERT_TRUE(resource::Record(c.db.get(), now - std::chrono::hours(30), 5.0, 5.0, 5.0));
  // The reading from 30 hours ago raises the count from 3 to 4 once the range reaches 48 hours.
  // The unknown range 30d falls back to 24 hours, and 48h highlights neither of the two buttons
  // checked here.
  struct Case {
    std::string query;
    std::string label;
    std::string count;
    bool dayActive, weekActive;
  } cases[] = {
      {"", "Last 24 hours", "3 readings", true, false},
      {"?range=30d", "Last 24 hours", "3 readings", true, false},
      {"?range=48h", "Last 48 hours", "4 readings", false, false},
      {"?range=7d", "Last 7 days", "4 readings", false, true},
  };
  for (const auto& k : cases) {
    page = body(c.Get("/resource" + k.query, s.cookie));
    EXPECT_NE(page.find(k.label), std::string::npos) << k.query;
    EXPECT_NE(page.find(k.count + " in this window."), std::string::npos) << k.query;
    // Comparing the search result with the flag checks both directions: the button must be primary
    // when its range is chosen and must not be otherwise.
    EXPECT_EQ(page.find("fm-btn fm-btn-primary\" href=\"/resource?range=24h\"") != std::string::npos, k.dayActive)
        << k.query;
    EXPECT_EQ(page.find("fm-btn fm-btn-primary\" href=\"/resource?range=7d\"") != std::string::npos, k.weekActive)
        << k.query;
  }
  // Back on the 24-hour range the three recent readings have no disk value, and the 5.0 from 30
  // hours ago is outside the window, so disk shows a dash.
  page = body(c.Get("/resource", s.cookie));
  EXPECT_NE(page.find("12.0%"), std::string::npos);
  EXPECT_NE(page.find("40.0%"), std::string::npos);
  EXPECT_NE(page.find("<b class=\"fm-hint\">—</b>"), std::string::npos) << "disk never read in 24h";
  // The default limits of 90 give one mark.
  EXPECT_EQ(page.find("90%</text>"), page.rfind("90%</text>"));
  // The first and last position are also equal when the text is missing, as both are npos. This
  // line rules that out, so together the two checks mean exactly one mark.
  EXPECT_NE(page.find("90%</text>"), std::string::npos);
}

TEST(ResourcePage, SaveClampsEachFieldAndNeedsPostWithTheToken) {
  Console c;
  auto s = c.SignIn();
  // The form has no token yet, which the refused requests below rely on. It mixes values out of
  // bounds (101 for CPU, 0 for the sample interval) with acceptable ones, among them 0 for disk.
  httplib::Params form = {{"cpu_pct", "101"}, {"mem_pct", "70"}, {"disk_pct", "0"}, {"sample_minutes", "0"},
                          {"retain_days", "60"}};
  // Refused requests save nothing and say nothing.
  EXPECT_EQ(Location(c.client->Get("/resource_save?cpu_pct=10&csrf_token=" + s.session->CSRFToken, s.cookie)),
            "/resource");
  // Params is a multimap, so a second emplace would add a token beside the first instead of
  // replacing it. The wrong token therefore goes into a copy.
  httplib::Params wrong = form;
  wrong.emplace("csrf_token", "0000");
  EXPECT_EQ(Location(c.Post("/resource_save", wrong, s.cookie)), "/resource");
  EXPECT_EQ(Location(c.Post("/resource_save", form, s.cookie)), "/resource");
  // Loading still gives a default Config, so none of the three refused requests stored anything.
  EXPECT_EQ(resource::Load(c.db.get(), &c.cfg), resource::Config{});

  form.emplace("csrf_token", s.session->CSRFToken);
  auto r = c.Post("/resource_save", form, s.cookie);
  EXPECT_EQ(Location(r), "/resource?saved=1");
  // Fields are judged one by one: CPU stays at 90 and the sample interval at 5 because their new
  // values were out of bounds, while 70, 0 and 60 from the same form are stored.
  EXPECT_EQ(resource::Load(c.db.get(), &c.cfg),
            (resource::Config{.CPUPct = 90, .MemPct = 70, .DiskPct = 0, .SampleMinutes = 5, .RetainDays = 60}));
  EXPECT_NE(body(c.Get("/resource?saved=1", s.cookie)).find("Settings saved."), std::string::npos);

  // A save that fails says so and does not claim success.
  ASSERT_TRUE(c.db->Exec("DROP TABLE app_settings"));
  // The same valid form is sent again, so the dropped table is the only difference from the save
  // that worked. The redirect must then lack saved=1.
  r = c.Post("/resource_save", form, s.cookie);
  EXPECT_EQ(Location(r), "/resource");
  // The page has to render without the settings table too, since it is what shows the error.
  const std::string page = body(c.Get("/resource", s.cookie));
  EXPECT_NE(page.find("Update failed: "), std::string::npos);
  EXPECT_EQ(page.find("Settings saved."), std::string::npos);
}

// ---------------------------------------------------------------- rules page

TEST(RulesPage, GroupsRulesInOrderWithDefaultMarks) {
  Console c;
  auto s = c.SignIn();
  // Changed severity only still counts as the default; a changed threshold does not.
  ASSERT_TRUE(c.db->Exec("UPDATE detect_rules SET severity = 'low' WHERE rule_code = 'R3'"));
  ASSERT_TRUE(c.db->Exec("UPDATE detect_rules SET threshold = threshold + 1 WHERE rule_code = 'R12'"));
  ASSERT_TRUE(c.db->Exec("UPDATE detect_rules SET params = '{\"paths\":[\"/x\"]}' WHERE rule_code = 'R2'"));
  const std::string page = body(c.Get("/rules", s.cookie));
  // Each row must start further down than the one before. The sequence puts R9 before R10, so it
  // is numeric order, which sorting the codes as text would not give.
  size_t at = 0;
  for (std::string code : {"R1", "R2", "R3", "R9", "R10", "R12", "R13", "R14", "R15"}) {
    // The closing quote is part of the search, otherwise "rule-R1" would also match the row of
    // R10.
    const size_t next = page.find("id=\"rule-" + code + "\"");
    ASSERT_NE(next, std::string::npos) << code;
    EXPECT_GT(next, at) << code;
    at = next;
  }
  // Cuts out the text from a rule's id to the end of its table row, so a word found there cannot
  // come from another rule.
  auto rowOf = [&page](const std::string& code) {
    const size_t b = page.find("id=\"rule-" + code + "\"");
    return page.substr(b, page.find("</tr>", b) - b);
  };
  // R3 had only its severity changed, so its row still says Default and holds a disabled control.
  // R12, with its threshold raised by one, shows the opposite.
  EXPECT_NE(rowOf("R3").find("Default"), std::string::npos);
  EXPECT_NE(rowOf("R3").find("disabled"), std::string::npos);
  EXPECT_NE(rowOf("R12").find("<b>Modified</b>"), std::string::npos);
  EXPECT_EQ(rowOf("R12").find("disabled"), std::string::npos);
  // R2 has stored params and R1 has none, so the params block must appear in the first row and not
  // in the second.
  EXPECT_NE(rowOf("R2").find("fm-params"), std::string::npos);
  EXPECT_EQ(rowOf("R1").find("fm-params"), std::string::npos);
  EXPECT_NE(page.find("No uncovered attack paths right now"), std::string::npos);
}

TEST(RulesPage, UpdateRefusesAnythingButAPositive32BitInteger) {
  Console c;
  auto s = c.SignIn();
  // Either field alone is enough to refuse the form. 2147483648 is one above the largest signed
  // 32-bit value, and the empty window shows that a missing number is not read as a default.
  struct Case {
    std::string threshold, window;
  } bad[] = {{"0", "10"}, {"5", "-1"}, {"abc", "10"}, {"2147483648", "10"}, {"3000000000", "10"}, {"5", ""}};
  for (const auto& b : bad) {
    const std::string page =
        act(c, s, "/rules_update", {{"code", "R3"}, {"threshold", b.threshold}, {"window", b.window}, {"enabled", "1"}});
    EXPECT_NE(page.find("must both be integers of 1 or more"), std::string::npos) << b.threshold << "/" << b.window;
  }
  // R3 keeps user_modified = 0 after six refusals, so a refused form does not touch the mark
  // either.
  EXPECT_EQ(count(*c.db, "SELECT user_modified FROM detect_rules WHERE rule_code = 'R3'"), 0);

  // Without "enabled" the rule is switched off; the largest value is taken.
  std::string page = act(c, s, "/rules_update", {{"code", "R3"}, {"threshold", "2147483647"}, {"window", "15"}});
  EXPECT_NE(page.find("Rule R3 updated"), std::string::npos);
  // The conditions sit in one WHERE clause, so a count of 1 means that a single row carries the
  // whole change.
  EXPECT_EQ(count(*c.db,
                  "SELECT COUNT(*) FROM detect_rules WHERE rule_code = 'R3' AND enabled = 0 AND "
                  "threshold = 2147483647 AND window_minutes = 15 AND user_modified = 1"),
            1);
  // The entry ends with the id of the signed-in user, here 7. The switch-off is logged as
  // enabled=0 although the form never sent that field.
  EXPECT_EQ(text(*c.db, "SELECT action || ' ' || target || ' ' || detail || ' ' || user_id FROM audit_log"),
            "rule_update R3 enabled=0 threshold=2147483647 window=15 7");
  // An unknown code changes nothing and says nothing.
  page = act(c, s, "/rules_update", {{"code", "R99"}, {"threshold", "3"}, {"window", "3"}});
  // With no alert on the page, the notice from the update before is also shown to appear once and
  // not again.
  EXPECT_EQ(page.find("fm-alert"), std::string::npos);
  // Still one entry: neither the refused forms nor the unknown code were logged.
  EXPECT_EQ(count(*c.db, "SELECT COUNT(*) FROM audit_log"), 1);
}

TEST(RulesPage, ResetOneOrAllKeepsTheModifiedMark) {
  Console c;
  auto s = c.SignIn();
  // There is no WHERE clause, so the fifteen rules all leave their defaults and whatever a reset
  // touches can be told from what it leaves.
  ASSERT_TRUE(c.db->Exec(
      "UPDATE detect_rules SET enabled = 0, threshold = 99, window_minutes = 99, severity = 'low', "
      "params = '{\"paths\":[\"/x\"]}', user_modified = 1"));
  std::string page = act(c, s, "/rules_reset", {{"code", "R2"}});
  EXPECT_NE(page.find("Rule R2 is back to its default"), std::string::npos);
  // Resetting R2 must leave the other 14 of the 15 rules at 99.
  EXPECT_EQ(count(*c.db, "SELECT COUNT(*) FROM detect_rules WHERE threshold = 99"), 14);
  EXPECT_EQ(text(*c.db, "SELECT params FROM detect_rules WHERE rule_code = 'R2'"), "<null>");

  // R16 is one past the last rule, so it has no default to return to.
  page = act(c, s, "/rules_reset", {{"code", "R16"}});
  EXPECT_NE(page.find("Unknown rule code"), std::string::npos);

  page = act(c, s, "/rules_reset", {{"code", "all"}});
  EXPECT_NE(page.find("Every rule is back to its default"), std::string::npos);
  // The rules have their default params again, yet user_modified stays 1: a reset is itself a
  // choice by the user and does not clear the mark.
  EXPECT_EQ(count(*c.db, "SELECT COUNT(*) FROM detect_rules WHERE params IS NULL AND user_modified = 1"), 15);
  // group_concat over no rows is NULL, so "<null>" means no rule is still at 99 or switched off.
  // Had some been left, their codes would show in the failure.
  EXPECT_EQ(text(*c.db, "SELECT group_concat(rule_code) FROM detect_rules WHERE threshold = 99 OR enabled = 0"),
            "<null>");
  EXPECT_EQ(text(*c.db, "SELECT severity FROM detect_rules WHERE rule_code = 'R1'"), "medium");
  // The refused reset of R16 left no entry, and resetting the whole set writes a single entry with
  // the target "all" instead of one per rule.
  EXPECT_EQ(text(*c.db, "SELECT group_concat(action || ':' || target, ' ') FROM audit_log"),
            "rule_reset:R2 rules_reset_all:all");

  // A failure part-way changes no rule and is reported.
  ASSERT_TRUE(c.db->Exec("UPDATE detect_rules SET threshold = 99"));
  // The trigger is created after the update above, which it would otherwise abort. It lets other
  // rules through and fails on R9, so a reset of the whole set breaks in the middle.
  ASSERT_TRUE(c.db->Exec(
      "CREATE TRIGGER no_r9 BEFORE UPDATE ON detect_rules WHEN NEW.rule_code = 'R9' "
      "BEGIN SELECT RAISE(ABORT, 'r9 is locked'); END"));
  page = act(c, s, "/rules_reset", {{"code", "all"}});
  EXPECT_NE(page.find("Could not update the rule: "), std::string::npos);
  EXPECT_NE(page.find("r9 is locked"), std::string::npos);
  // The count of 15 shows that rules already reset before R9 was reached went back to 99, so the
  // reset has to run as one transaction.
  EXPECT_EQ(count(*c.db, "SELECT COUNT(*) FROM detect_rules WHERE threshold = 99"), 15);
}

TEST(RulesPage, AddPathRefusalsDuplicatesAndTheFirstR10Path) {
  Console c;
  auto s = c.SignIn();
  const std::string refused = "Invalid rule code or path";
  // R3 takes no paths at all. For R2 and R10 the refusals cover an empty path, one that is too
  // short, one of 501 characters, the /.well-known/ prefix, robots.txt in any case, and paths made
  // of little but the wildcards _ and %.
  struct Case {
    std::string code, path;
  } bad[] = {{"R3", "/admin-panel"}, {"R2", ""},        {"R2", "/abc"},   {"R2", std::string(501, 'a')},
             {"R2", "/.well-known/x.txt"}, {"R10", "/ROBOTS.TXT"}, {"R2", "/____"}, {"R2", "/%_%_%_%_"}};
  for (const auto& b : bad) {
    // The failure message is cut to 20 characters so that the path of 501 does not flood the
    // output.
    EXPECT_NE(act(c, s, "/rules_addpath", {{"code", b.code}, {"path", b.path}}).find(refused), std::string::npos)
        << b.code << " " << b.path.substr(0, 20);
  }
  // The stored params of both rules are still NULL, so a refusal does not write even an unchanged
  // list.
  EXPECT_EQ(text(*c.db, "SELECT group_concat(rule_code || params) FROM detect_rules WHERE params IS NOT NULL AND rule_code IN ('R2', 'R10')"), "<null>");

  // R10 has no stored params at this point, so this call gives the built-in list. It is taken
  // before the addition to have something to compare with.
  const auto defaults = rulePathPatterns(c.db.get(), "R10");
  ASSERT_FALSE(defaults.empty());
  std::string page = act(c, s, "/rules_addpath", {{"code", "R10"}, {"path", "/backup/db.sql.gz"}});
  EXPECT_NE(page.find("Path added to R10"), std::string::npos);
  auto stored = rulePathPatterns(c.db.get(), "R10");
  // The first addition must keep the built-in paths and put the new one after them. Storing the
  // new path alone would silently drop the defaults from the rule.
  auto want = defaults;
  want.push_back("/backup/db.sql.gz");
  EXPECT_EQ(stored, want);
  EXPECT_EQ(count(*c.db, "SELECT user_modified FROM detect_rules WHERE rule_code = 'R10'"), 1);
  EXPECT_EQ(text(*c.db, "SELECT detail FROM audit_log WHERE action = 'rule_add_path'"), "/backup/db.sql.gz");

  // The same path in upper case counts as a duplicate, so the comparison ignores case and the list
  // does not grow.
  page = act(c, s, "/rules_addpath", {{"code", "R10"}, {"path", "/BACKUP/DB.SQL.GZ"}});
  EXPECT_NE(page.find("That path is already in the R10 list"), std::string::npos);
  EXPECT_EQ(rulePathPatterns(c.db.get(), "R10").size(), want.size());
  // A path in the default list counts too, in any case.
  const auto r2 = rulePathPatterns(c.db.get(), "R2");
  ASSERT_FALSE(r2.empty());
  std::string upper = r2.front();
  // toupper is undefined for negative values, and a plain char can be negative, hence the cast to
  // unsigned char first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A path that is too generic is refused with a different message, so the duplicate check is made
  // only when the first R2 pattern passes that rule.
  if (!pathTooGeneric(upper)) {
    page = act(c, s, "/rules_addpath", {{"code", "R2"}, {"path", upper}});
    EXPECT_NE(page.find("That path is already in the R2 list"), std::string::npos) << upper;
  }
}

TEST(RulesPage, AdditionsAtTheSameTimeAllLand) {
  Console c;
  auto s = c.SignIn();
  // The additions append to one list held in a single row. If two requests read the list before
  // either wrote it, one path would be lost, so reading and writing must not interleave.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those variables
    // go away.
    threads.emplace_back([&, i] {
      // Every thread has its own client, so the requests can overlap at the server instead of
      // queuing on one connection.
      httplib::Client cl("127.0.0.1", c.server->Port());
      httplib::Params form = {{"code", "R2"}, {"path", "/parallel-" + std::to_string(i)},
                              {"csrf_token", s.session->CSRFToken}};
      auto r = cl.Post("/rules_addpath", s.cookie, form);
      EXPECT_TRUE(r && r->status == 302);
    });
  }
  // The list is read only after the joins, when the eight requests have been answered.
  for (auto& t : threads) t.join();
  auto paths = rulePathPatterns(c.db.get(), "R2");
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const std::string& p) { return p.starts_with("/parallel-"); }),
            8);
}

TEST(RulesPage, PathTooGeneric) {
  // The wildcards % and _ do not count towards the length: "/a%b_c%" leaves "/abc", four
  // characters and too generic, while "/a%bcd_e" leaves "/abcde", six, and passes. Whole names
  // such as /index.php are matched exactly, so /index.php5 passes, but /.well-known/ is matched as
  // a prefix. Case is ignored.
  struct Case {
    std::string path;
    bool want;
  } cases[] = {{"/admin", false}, {"/abc", true},       {"/ROBOTS.TXT", true}, {"/.well-known/", true},
               {"/.Well-Known/a", true}, {"/_____", true}, {"/a%b_c%", true},     {"/a%bcd_e", false},
               {"/index.php", true},    {"/index.php5", false}};
  for (const auto& c : cases) EXPECT_EQ(pathTooGeneric(c.path), c.want) << c.path;
}

// ---------------------------------------------------------------- health

TEST(RuleHealth, RatesStatusesAndNonRuleCodes) {
  Console c;
  auto add = [&](const std::string& code, int n, int unblocked, int reoffend) {
    // The counter is static so that addresses keep rising across calls and no two calls insert the
    // same address.
    static int ip = 0;
    // The first rows of a batch carry the marks: with n = 10, unblocked = 3 and reoffend = 5, rows
    // 0 to 2 are unblocked by an operator and rows 0 to 4 have a second offense.
    for (int i = 0; i < n; ++i) {
      ++ip;
      ASSERT_TRUE(c.db->Exec(
          "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, unblocked_by) "
          "VALUES (?, ?, 'medium', ?, ?, qv_ago(1), ?)",
          {"10.0." + std::to_string(ip / 250) + "." + std::to_string(ip % 250), code,
           i < unblocked ? "unblocked" : "blocked", i < reoffend ? 2 : 1, i < unblocked ? "op" : ""}));
    }
  };
  // The batches aim at the different statuses: R1 has too few blocks to judge, R3 has 3 of 10
  // unblocked (30%), R4 has 1 of 10 (10%) and R5 none.
  add("R1", 4, 0, 0);
  add("R3", 10, 3, 5);
  add("R4", 10, 1, 0);
  add("R5", 10, 0, 0);
  add("MANUAL", 2, 0, 0);
  // An unblock the system made (no operator) is not counted; an old block is outside the window.
  ASSERT_TRUE(c.db->Exec(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, unblocked_by) VALUES "
      "('192.0.2.1', 'R5', 'medium', 'unblocked', qv_ago(1), ''), ('192.0.2.2', 'R6', 'medium', 'blocked', qv_ago(40), '')"));
  // Only the first two rows are inside the 30 days, so R6 gets 7 + 3 = 10 hits and 1 block. The 50
  // from day 31 would stand out at once if they were counted.
  ASSERT_TRUE(c.db->Exec("INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked) VALUES "
                         "('R6', qv_ago(2), 7, 1), ('R6', qv_ago(3), 3, 0), ('R6', qv_ago(31), 50, 50)"));
  auto rows = ruleHealth(c.ro.get(), "zh-Hant");
  // Fifteen rules plus MANUAL, which has blocks but is not a rule.
  ASSERT_EQ(rows.size(), 16u);
  // An unknown code gives an empty row, so a missing rule shows up as a failed comparison and not
  // as a crash.
  auto get = [&rows](const std::string& code) {
    for (const auto& r : rows) {
      if (r.Code == code) return r;
    }
    return ruleHealthRow{};
  };
  EXPECT_EQ(get("R1").Status, "樣本不足");
  EXPECT_EQ(get("R3").UnblockRate, 30);
  EXPECT_EQ(get("R3").ReoffenseRate, 50);
  EXPECT_EQ(get("R3").Status, "🔴 解封率偏高");
  EXPECT_EQ(get("R4").UnblockRate, 10);
  EXPECT_EQ(get("R4").Status, "⚠️ 需關注");
  // The ten blocks plus the one the system lifted: that block belongs to the sample but not to the
  // unblocked count, so the rate is not affected by automatic releases.
  EXPECT_EQ(get("R5").Sample, 11);
  EXPECT_EQ(get("R5").Unblocked, 0);
  EXPECT_EQ(get("R5").Status, "✅ 正常");
  EXPECT_EQ(get("R6").Hits30, 10);
  EXPECT_EQ(get("R6").Blocked30, 1);
  // The only block of R6 is 40 days old, so its sample is 0. Having hits, it reads as too small a
  // sample, while R7 with neither hits nor blocks shows a dash.
  EXPECT_EQ(get("R6").Sample, 0);
  EXPECT_EQ(get("R6").Status, "樣本不足");
  EXPECT_EQ(get("R7").Status, "—");
  // Codes that are no rule come after the rules and have no name.
  EXPECT_EQ(rows.back().Code, "MANUAL");
  EXPECT_EQ(rows.back().Name, "");
}

// The health figures against the plain grouped queries, on rows whose ids
// do not follow their times: blocks detected again (a new time on an old
// row), rows deleted, rows exactly at the window's edge, codes that are no
// rule appearing in both tables.
TEST(RuleHealth, MatchesThePlainGroupedQueriesOnRandomData) {
  // Rows on the window's edge test that edge only if the inserts and the later queries work from
  // the same current time, so one time point is set for the whole test.
  FakeNow clock(std::chrono::system_clock::now());
  const std::vector<std::string> codes = {"R1", "R2", "R7", "R10", "R15", "MANUAL", "RF", "GRL", "X9"};
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    Console c;
    // Fixed seeds give the same rows on each run, so a failure reported with its seed can be
    // repeated.
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Days back in whole seconds, a tenth of them on the edge itself.
    auto when = [&]() -> std::string {
      // The result is SQL text that is joined into the statement, because a bound parameter would
      // be stored as a string and not evaluated. The queries compare with a strict >, so a row
      // exactly at qv_ago(30) must be left out.
      if (pick(10) == 0) return "qv_ago(30)";
      return "datetime(qv_now(), '-" + std::to_string(pick(60 * 86400)) + " seconds')";
    };
    {
      auto tx = c.db->Begin();
      ASSERT_TRUE(tx);
      // By time GRL comes first, then RF twice; by id RF comes first.
      ASSERT_TRUE(tx->conn().Exec("INSERT INTO rule_hit_log (rule_code, pass_time, hits) VALUES "
                                  "('RF', qv_ago(3), 1), ('GRL', qv_ago(5), 1), ('RF', qv_ago(4), 1)"));
      // The bound is drawn again on each pass, so at least 400 and at most 799 rows go in. The
      // draws use the same generator as the data, so changing this condition changes the rows of
      // every seed.
      for (int i = 0; i < 400 + pick(400); ++i) {
        // Some codes only in one table, so each table brings new ones.
        const std::string code = codes[static_cast<size_t>(pick(static_cast<int>(codes.size()) - 1))];
        ASSERT_TRUE(tx->conn().Exec("INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked) VALUES (?, " +
                                        when() + ", ?, ?)",
                                    {code, pick(9), pick(3)}));
      }
      for (int i = 0; i < 300 + pick(300); ++i) {
        // The index runs from 1 to 8, so R1 never gets a block row. X9 can therefore only enter
        // through this table.
        const std::string code = codes[static_cast<size_t>(1 + pick(static_cast<int>(codes.size()) - 1))];
        ASSERT_TRUE(tx->conn().Exec(
            "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, "
            "unblocked_by) VALUES (?, ?, 'low', ?, ?, " + when() + ", ?)",
            {"10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), code,
             std::vector<std::string>{"blocked", "unblocked", "expired"}[static_cast<size_t>(pick(3))], 1 + pick(3),
             pick(2) ? "op" : ""}));
      }
      // The deletions leave gaps in the ids, and the update gives old rows the newest time, so
      // neither the lowest id nor the id order says anything about time.
      ASSERT_TRUE(tx->conn().Exec("DELETE FROM rule_hit_log WHERE id % 7 = 6"));
      ASSERT_TRUE(tx->conn().Exec("DELETE FROM malicious_ip WHERE id % 11 = 5"));
      ASSERT_TRUE(tx->conn().Exec("UPDATE malicious_ip SET detected_at = qv_now() WHERE id % 13 = 1"));
      ASSERT_TRUE(tx->Commit());
    }

    // The expected rows are built in the order the page must use: the rules first, then new codes
    // from the hit log, then codes that only the blocks bring.
    std::vector<ruleHealthRow> want;
    // Finds the row of a code or appends one, so the order of first calls is the order of rows.
    // The reference holds only until the next append, which may move the vector, so the callbacks
    // below finish with it before asking for another.
    auto rowFor = [&want](const std::string& code) -> ruleHealthRow& {
      for (auto& r : want) {
        if (r.Code == code) return r;
      }
      want.emplace_back().Code = code;
      return want.back();
    };
    // Sorting by length before the code puts R2 ahead of R10.
    ASSERT_TRUE(c.db->Query("SELECT rule_code, rule_name FROM detect_rules ORDER BY length(rule_code), rule_code",
                            {}, [&](const store::Row& r) { rowFor(r.Text(0)).Name = r.Text(1); }));
    // The window applies before the grouping, so MIN(id) is the lowest id among rows inside the 30
    // days, not the first the code ever had.
    ASSERT_TRUE(c.db->Query("SELECT rule_code, SUM(hits), SUM(blocked) FROM rule_hit_log WHERE pass_time > "
                            "qv_ago(30) GROUP BY rule_code ORDER BY MIN(id)",
                            {}, [&](const store::Row& r) {
                              auto& h = rowFor(r.Text(0));
                              h.Hits30 = r.Int(1);
                              h.Blocked30 = r.Int(2);
                            }));
    // The comparisons yield 0 or 1 in SQLite, so SUM counts the rows where they hold. An unblock
    // counts only with an operator's name on it.
    ASSERT_TRUE(c.db->Query(
        "SELECT rule_code, COUNT(*), SUM(status = 'unblocked' AND unblocked_by <> ''), SUM(offense_count > 1) "
        "FROM malicious_ip WHERE detected_at > qv_ago(30) GROUP BY rule_code ORDER BY MIN(id)",
        {}, [&](const store::Row& r) {
          auto& h = rowFor(r.Text(0));
          h.Sample = r.Int(1);
          h.Unblocked = r.Int(2);
          h.Reoffense = r.Int(3);
        }));

    const auto got = ruleHealth(c.ro.get(), "en");
    // The sizes are asserted first, as the loop below indexes both lists.
    ASSERT_EQ(got.size(), want.size()) << seed;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " row " + std::to_string(i));
      EXPECT_EQ(got[i].Code, want[i].Code);
      EXPECT_EQ(got[i].Name, want[i].Name);
      EXPECT_EQ(got[i].Hits30, want[i].Hits30);
      EXPECT_EQ(got[i].Blocked30, want[i].Blocked30);
      EXPECT_EQ(got[i].Sample, want[i].Sample);
      EXPECT_EQ(got[i].Unblocked, want[i].Unblocked);
      EXPECT_EQ(got[i].Reoffense, want[i].Reoffense);
    }
    EXPECT_GT(got.size(), 15u) << "codes that are no rule take part";
  }
}

// ---------------------------------------------------------------- suggestions

TEST(RuleSuggestions, PercentileAndTheThresholdAdvice) {
  Console c;
  auto s = c.SignIn();
  // n ordinary visitors' days, plus rows that do not count: an attacker, a
  // day older than 30 days and a zero day.
  auto fillSpread = [&](int n, auto value) {
    // Both tables are emptied so that a spread consists of exactly the n days asked for, with
    // nothing left from the case before.
    ASSERT_TRUE(c.db->Exec("DELETE FROM ip_daily_stats"));
    ASSERT_TRUE(c.db->Exec("DELETE FROM ip_profile"));
    for (int i = 1; i <= n; ++i) {
      const std::string ip = "198.51.100." + std::to_string(i);
      // The profiles rotate through three categories, and each of them must count as ordinary for
      // the sample size to come out as n.
      ASSERT_TRUE(c.db->Exec("INSERT INTO ip_profile (client_ip, category) VALUES (?, ?)",
                             {ip, i % 3 == 0 ? "fixed_user" : i % 3 == 1 ? "app_client" : "robot_good"}));
      ASSERT_TRUE(c.db->Exec(
          "INSERT INTO ip_daily_stats (stat_date, client_ip, err_403_404) VALUES (DATE(qv_ago(1)), ?, ?)",
          {ip, value(i)}));
    }
    ASSERT_TRUE(c.db->Exec("INSERT INTO ip_profile (client_ip, category) VALUES ('203.0.113.9', 'attacker')"));
    // The two 9999 values would push the percentile far up if the attacker or the old day were
    // counted, and the zero day would raise the sample size by one.
    ASSERT_TRUE(c.db->Exec("INSERT INTO ip_daily_stats (stat_date, client_ip, err_403_404) VALUES "
                           "(DATE(qv_ago(1)), '203.0.113.9', 9999), (DATE(qv_ago(40)), '198.51.100.1', 9999), "
                           "(DATE(qv_ago(2)), '198.51.100.1', 0)"));
  };
  // With the values 1 to n the percentile equals its own rank, 0.95 * n rounded up: 19 for n = 20,
  // 95 for n = 100 and 1 for n = 1.
  struct PCase {
    int n;
    int64_t want;
  } pcases[] = {{1, 1}, {20, 19}, {100, 95}};
  for (const auto& p : pcases) {
    fillSpread(p.n, [](int i) { return i; });
    EXPECT_EQ(p95Of(c.ro.get(), "err_403_404"), (std::pair<int64_t, int64_t>{p.want, p.n})) << p.n;
  }
  // The inserts never set this column, so it has no positive day to count.
  EXPECT_EQ(p95Of(c.ro.get(), "requests"), (std::pair<int64_t, int64_t>{0, 0}));

  // 29 days are one short of enough for advice and 30 suffice. A percentile of 40 suggests 80,
  // while 20 suggests 50.
  struct Case {
    int n;
    int value;
    bool ok;
    int64_t suggested;
    std::string shows;
  } cases[] = {
      {29, 20, false, 0, "(insufficient)"},
      {30, 20, true, 50, "Apply"},
      {30, 40, true, 80, "Apply"},
  };
  for (const auto& k : cases) {
    fillSpread(k.n, [&k](int) { return k.value; });
    auto sug = thresholdSuggestions(c.ro.get());
    ASSERT_EQ(sug.size(), 2u);
    EXPECT_EQ(sug[0].Code, "R7");
    EXPECT_EQ(sug[0].OK, k.ok) << k.n;
    EXPECT_EQ(sug[0].Suggested, k.suggested) << k.value;
    EXPECT_EQ(sug[1].Code, "R8");
    // The rows fill err_403_404 alone, and R8 stays without advice.
    EXPECT_FALSE(sug[1].OK);
    const std::string page = body(c.Get("/rules", s.cookie));
    const size_t row = page.find("id=\"suggest-R7\"");
    ASSERT_NE(row, std::string::npos);
    const std::string r7 = page.substr(row, page.find("</tr>", row) - row);
    EXPECT_NE(r7.find(k.shows), std::string::npos) << r7;
    // The button's form must send enabled=1 along with the threshold, because /rules_update
    // switches a rule off when that field is absent.
    if (k.ok) {
      EXPECT_NE(r7.find("name=\"threshold\" value=\"" + std::to_string(k.suggested) + "\""), std::string::npos);
      EXPECT_NE(r7.find("name=\"enabled\" value=\"1\""), std::string::npos);
    }
  }
  // At the suggestion already: no button.
  ASSERT_TRUE(c.db->Exec("UPDATE detect_rules SET threshold = 80 WHERE rule_code = 'R7'"));
  const std::string page = body(c.Get("/rules", s.cookie));
  const size_t row = page.find("id=\"suggest-R7\"");
  const std::string r7 = page.substr(row, page.find("</tr>", row) - row);
  EXPECT_NE(r7.find("already matches"), std::string::npos);
  EXPECT_EQ(r7.find("Apply"), std::string::npos);
}

// The percentile of both day-long columns against the count and offset
// queries, on days stored out of order (ids do not follow dates), with
// zero values, the window's edge day, addresses without a profile and
// profiles of other kinds; and with nothing inside the window.
TEST(RuleSuggestions, PercentileMatchesTheCountAndOffsetQueriesOnRandomData) {
  FakeNow clock(std::chrono::system_clock::now());
  // A column name cannot be a bound parameter, so {col} is replaced in the text before the query
  // runs.
  const std::string population =
      " FROM ip_daily_stats WHERE stat_date > DATE(qv_ago(30)) AND {col} > 0 AND client_ip IN (SELECT client_ip FROM "
      "ip_profile WHERE category IN ('fixed_user', 'app_client', 'robot_good'))";
  auto plain = [&population](store::DB& db, const std::string& col) -> std::pair<int64_t, int64_t> {
    auto sql = [&](const std::string& head, const std::string& tail) {
      std::string p = population;
      // 5 is the length of "{col}", which occurs once in this text.
      p.replace(p.find("{col}"), 5, col);
      return head + p + tail;
    };
    const int64_t n = count(db, sql("SELECT COUNT(*)", ""));
    // An empty population has no row at any offset. A failed count comes back as -1 and is passed
    // on, so it cannot match a proper result of 0.
    if (n <= 0) return {0, n};
    // Adding 99 before the integer division rounds up, and the 1 is taken off because OFFSET
    // starts at 0. For n = 20: (1900 + 99) / 100 = 19, so offset 18 is the 19th smallest value.
    const int64_t idx = std::clamp<int64_t>((95 * n + 99) / 100 - 1, 0, n - 1);
    return {count(db, sql("SELECT " + col, " ORDER BY " + col + " LIMIT 1 OFFSET ?"), {idx}), n};
  };
  // The empty string stands for an address that gets no profile row at all.
  const std::vector<std::string> kinds = {"fixed_user", "app_client", "robot_good", "unknown", "attacker", ""};
  // The window keeps dates later than 30 days ago, so day 29 counts and day 30 does not. Seed 3
  // puts its rows around that edge, and seed 4 starts at day 31 so that nothing falls inside.
  struct Case {
    unsigned seed;
    int oldestDay, newestDay;  // the days rows fall on, counted back from today
  } cases[] = {{1, 0, 90}, {2, 0, 40}, {3, 25, 35}, {4, 31, 90}};
  for (const auto& k : cases) {
    Console c;
    std::mt19937 rng(k.seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    {
      auto tx = c.db->Begin();
      ASSERT_TRUE(tx);
      for (int ip = 0; ip < 120; ++ip) {
        const std::string& kind = kinds[static_cast<size_t>(pick(static_cast<int>(kinds.size())))];
        const std::string addr = "198.18.0." + std::to_string(ip);
        if (!kind.empty()) {
          ASSERT_TRUE(tx->conn().Exec("INSERT INTO ip_profile (client_ip, category) VALUES (?, ?)", {addr, kind}));
        }
        for (int day = k.oldestDay; day <= k.newestDay; ++day) {
          // About one day in four gets a row, so the addresses differ in which days they have.
          if (pick(4) != 0) continue;
          // Days go in from newest to oldest for half the addresses.
          const int d = ip % 2 ? day : k.newestDay - (day - k.oldestDay);
          // Either value is set to zero about a third of the time, independently of the other, so
          // the two columns have different populations.
          ASSERT_TRUE(tx->conn().Exec(
              "INSERT INTO ip_daily_stats (stat_date, client_ip, err_403_404, err_404_paths) "
              "VALUES (DATE(qv_ago(?)), ?, ?, ?)",
              {d, addr, pick(3) ? pick(60) : 0, pick(3) ? pick(12) : 0}));
        }
      }
      ASSERT_TRUE(tx->Commit());
    }
    for (const std::string col : {"err_403_404", "err_404_paths"}) {
      EXPECT_EQ(p95Of(c.ro.get(), col), plain(*c.db, col)) << "seed " << k.seed << " " << col;
    }
    // The comparison above would also hold if both sides were wrong in the same way, so the empty
    // window is checked against fixed numbers as well.
    if (k.oldestDay > 30) {
      EXPECT_EQ(p95Of(c.ro.get(), "err_403_404"), (std::pair<int64_t, int64_t>{0, 0}));
    }
  }
}

TEST(RuleSuggestions, PathsNeedThreeAttackersAndNoCover) {
  Console c;
  auto s = c.SignIn();
  // Each row for a path has a different address, so the number passed in is the number of distinct
  // attackers.
  auto probe = [&](const std::string& path, int attackers) {
    for (int i = 0; i < attackers; ++i) {
      ASSERT_TRUE(c.db->Exec("INSERT INTO attack_path_seen (path, client_ip) VALUES (?, ?)",
                             {path, "203.0.113." + std::to_string(i)}));
    }
  };
  probe("/two-only", 2);
  probe("/blog/wp-login.php", 5);  // covered by R2's defaults
  // This path and the next have plenty of attackers but are too generic to be added to a rule, so
  // they must not be suggested.
  probe("/robots.txt", 9);
  probe("/_____", 9);
  // The attackers rise with the number: /probe-100 has 3 and /probe-111 has 14. That makes 12
  // candidates for a limit of 10, with the busiest inserted last.
  for (int i = 0; i < 12; ++i) probe("/probe-" + std::to_string(100 + i), 3 + i);
  auto got = pathSuggestions(c.ro.get(), 10);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front().Path, "/probe-111");
  EXPECT_EQ(got.front().Attackers, 14);
  // With the list full, any covered or generic path in it would have taken the place of a probe.
  for (const auto& p : got) EXPECT_TRUE(p.Path.starts_with("/probe-")) << p.Path;
}

TEST(RulesPage, EmptyDatabaseAndHostilePaths) {
  Console c;
  auto s = c.SignIn();
  std::string page = body(c.Get("/rules", s.cookie));
  EXPECT_NE(page.find("No uncovered attack paths right now"), std::string::npos);
  EXPECT_NE(page.find("(insufficient)"), std::string::npos);
  size_t rows = 0;
  // The search resumes one character after the last match, so each row is counted once and the
  // loop ends at npos.
  for (size_t at = page.find("id=\"rule-"); at != std::string::npos; at = page.find("id=\"rule-", at + 1)) ++rows;
  EXPECT_EQ(rows, 15u);

  // The quote and the bracket would close an attribute and its tag if the path were written
  // unescaped.
  const std::string hostile = "/x\"><script>alert(1)</script>'";
  // Three addresses are the least that makes a path a suggestion, and only then does it reach the
  // page.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.db->Exec("INSERT INTO attack_path_seen (path, client_ip) VALUES (?, ?)",
                           {hostile, "203.0.113." + std::to_string(i)}));
  }
  page = body(c.Get("/rules", s.cookie));
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);

  // Both pages still answer while another connection holds the write lock.
  auto other = store::Open(c.db->Path());
  ASSERT_TRUE(other);
  // The transaction is never committed and stays open during both requests, so the pages must be
  // able to render without writing to the database first.
  auto tx = (*other)->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->conn().Exec("UPDATE detect_rules SET threshold = 5 WHERE rule_code = 'R1'"));
  for (std::string p : {"/rules", "/resource"}) {
    auto r = c.Get(p, s.cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << p;
  }
}

TEST(RulesPage, SignedOutAndWrongMethods) {
  // The console runs under a path prefix here, so the redirects must carry it as well.
  Console c("/console");
  auto s = c.SignIn();
  for (std::string p : {"/rules", "/rules_update", "/rules_reset", "/rules_addpath", "/resource", "/resource_save"}) {
    // "/console/login" is 14 characters long. Comparing only that much leaves room for a query
    // after it.
    EXPECT_EQ(Location(c.Get("/console" + p)).substr(0, 14), "/console/login") << p;
  }
  // A GET with the token in the query changes nothing.
  for (std::string p : {"/rules_update?code=R3&threshold=7&window=7", "/rules_reset?code=all",
                        "/rules_addpath?code=R2&path=/secret-admin"}) {
    // The token is valid, so the method alone is the reason for the refusal.
    EXPECT_EQ(Location(c.Get("/console" + p + "&csrf_token=" + s.session->CSRFToken, s.cookie)), "/console/rules");
  }
  // The changes on this page write an audit entry, so an empty log shows that none of the three
  // went through.
  EXPECT_EQ(count(*c.db, "SELECT COUNT(*) FROM audit_log"), 0);
  EXPECT_NE(body(c.Get("/console/rules", s.cookie)).find("The request has expired"), std::string::npos);
}

}  // namespace
}  // namespace qv::web

// ---------------------------------------------------------------- detection follows

namespace qv::web {
namespace {

TEST(RulesPage, TheNextDetectionPassFollowsTheChanges) {
  Console c;
  auto s = c.SignIn();
  // One request for a file no built-in pattern names.
  auto probe = [&](const std::string& ip, const std::string& suffix = "") {
    // A single request, one minute old, for an address that the calling step has not used before.
    // The suffix makes further distinct paths that still contain the added one.
    ASSERT_TRUE(c.db->Exec(
        "INSERT INTO access_log (client_ip, req_time, method, path, status, source) "
        "VALUES (?, datetime(qv_now(), '-1 minutes'), 'GET', ?, 404, 'apache')",
        {ip, "/backup/site-db.sql.gz" + suffix}));
  };
  // The pass is run directly on the console's database, so it reads the rules as the pages stored
  // them.
  auto pass = [&]() {
    analyzer::RunResult out;
    ASSERT_TRUE(analyzer::Run(*c.db, c.cfg, out));
  };
  // Gives the code of the rule that blocked the address, or "<null>" when it has no row.
  auto blocked = [&](const std::string& ip) {
    return text(*c.db, "SELECT rule_code FROM malicious_ip WHERE client_ip = ?", {ip});
  };
  // This is the baseline: without it, the block after the path is added could not be put down to
  // the addition. Each stage uses a new address, so an earlier block cannot answer for a later
  // one.
  probe("203.0.113.1");
  pass();
  EXPECT_EQ(blocked("203.0.113.1"), "<null>");

  act(c, s, "/rules_addpath", {{"code", "R10"}, {"path", "/backup/site-db.sql.gz"}});
  probe("203.0.113.2");
  pass();
  EXPECT_EQ(blocked("203.0.113.2"), "R10");

  // The threshold of 1 would be met by a single request, so only the missing enabled field can
  // keep this address unblocked.
  act(c, s, "/rules_update", {{"code", "R10"}, {"threshold", "1"}, {"window", "1440"}});  // switched off
  probe("203.0.113.3");
  pass();
  EXPECT_EQ(blocked("203.0.113.3"), "<null>");

  // The rule is on again but now needs three, so one request must not be enough. The window of
  // 1440 minutes is a full day.
  act(c, s, "/rules_update", {{"code", "R10"}, {"threshold", "3"}, {"window", "1440"}, {"enabled", "1"}});
  probe("203.0.113.4");
  pass();
  EXPECT_EQ(blocked("203.0.113.4"), "<null>");
  probe("203.0.113.4", ".1");
  probe("203.0.113.4", ".2");  // three distinct paths reach the raised threshold
  // The request from the previous pass still counts with the two new ones, since it lies within
  // the window; a pass does not use up what it has read.
  pass();
  EXPECT_EQ(blocked("203.0.113.4"), "R10");
}

}  // namespace
}  // namespace qv::web
