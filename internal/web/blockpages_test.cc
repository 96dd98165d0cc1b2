// The block list, the address list with manual block and unblock, the
// whitelist and the CSV exports, served by a real console over a real
// database. Firewall syncs run with the "none" backend here; the kernel test
// runs in a fresh network namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "internal/aggregator/aggregator.h"
#include "internal/base/log.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/web/pages.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

using testing::Console;
using testing::Location;

// Passed to the Console constructor as its configuration hook. The whitelist baseline test calls
// it from its own hook as well, before setting one more key.
void noFirewall(config::Config& c) { c.Set("blocklist", "backend", "none"); }

// The addresses of the rows of a list page, in page order.
std::vector<std::string> rowIPs(const std::string& body, std::string_view rowClass) {
  // Duplicates are kept and the matches come left to right, so comparing the vector checks both
  // the set of rows and their order. The pattern wants data-ip directly after the class attribute,
  // and rowClass goes into it unescaped, so pass plain class names.
  std::vector<std::string> out;
  const std::regex re("class=\"" + std::string(rowClass) + "\" data-ip=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// A plain byte search: expected markup must match the page exactly, including quotes and the bytes
// of non-ASCII text.
bool has(const std::string& body, std::string_view s) { return body.find(s) != std::string::npos; }

// The defaults describe a row that is blocked now, so a test names just the fields it cares about.
// Designated initializers must follow the declaration order, so moving a field here breaks the
// callers.
struct Block {
  std::string ip, rule = "R1", severity = "medium", status = "blocked";
  std::string detected = "2026-01-01 00:00:00";
  // nullopt is stored as NULL, which the sort tests treat as a different case from an empty
  // string.
  std::optional<std::string> blocked = std::nullopt;
  std::string source = "nginx", matched = "";
  int offense = 1;
  std::optional<std::string> evidence = std::nullopt;
};

// The parameters follow the column list position by position. A failed ASSERT leaves just this
// helper: the test is marked failed but goes on. Ids grow in insertion order, and the tests that
// expect ties broken by id count on that.
void addBlock(store::DB& db, const Block& b) {
  ASSERT_TRUE(db.Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, "
                      "source, matched_rules, offense_count, evidence) VALUES (?,?,?,?,?,?,?,?,?,?)",
                      {b.ip, b.rule, b.severity, b.status, b.detected, b.blocked, b.source, b.matched, b.offense,
                       b.evidence}));
}

// Uses EXPECT because ASSERT cannot return from a function with a result. When the request itself
// fails the body comes back empty, which would satisfy a later EXPECT_FALSE(has(...)), but the
// failure is already recorded here. Loading a page also shows the pending message of the last
// action, so call it once per action when checking messages.
std::string getPage(Console& c, const Console::Signed& s, const std::string& path) {
  auto r = c.Get(path, s.cookie);
  EXPECT_TRUE(r);
  if (!r) return "";
  EXPECT_EQ(r->status, 200) << path;
  return r->body;
}

// ---------------------------------------------------------------- block list

TEST(Blocklist, FiltersSearchAndSort) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // Rows 3 and 5 share a block time so that the id has to decide between them, and "nginx2" sits
  // beside "nginx" to catch a source filter that matches by substring. Row 4 matches R1 but is
  // unblocked, so it must stay out of all results.
  addBlock(*c.db, {.ip = "10.0.0.1", .rule = "R1", .severity = "low", .blocked = "2026-01-01 00:00:01",
                   .source = "apache,nginx"});
  addBlock(*c.db, {.ip = "10.0.0.2", .rule = "R12", .severity = "high", .blocked = "2026-01-01 00:00:02",
                   .source = "nginx2"});
  addBlock(*c.db, {.ip = "10.0.0.3", .rule = "R2", .severity = "high", .blocked = "2026-01-01 00:00:03",
                   .source = ""});
  addBlock(*c.db, {.ip = "10.0.0.4", .rule = "R1", .status = "unblocked"});
  addBlock(*c.db, {.ip = "10.0.0.5", .rule = "R1", .severity = "medium", .blocked = "2026-01-01 00:00:03"});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"10.0.0.5", "10.0.0.3", "10.0.0.2", "10.0.0.1"}},  // blocked_at DESC, then id DESC
      {"?q=R1", {"10.0.0.5", "10.0.0.2", "10.0.0.1"}},         // R12 too; never the unblocked row
      {"?src=nginx", {"10.0.0.5", "10.0.0.1"}},               // whole members only
      {"?src=-", {"10.0.0.3"}},
      {"?sort=severity&dir=asc", {"10.0.0.3", "10.0.0.2", "10.0.0.5", "10.0.0.1"}},
      {"?sort=sevdate&dir=asc", {"10.0.0.2", "10.0.0.3", "10.0.0.5", "10.0.0.1"}},
      {"?sort=ip&dir=ASC", {"10.0.0.5", "10.0.0.3", "10.0.0.2", "10.0.0.1"}},  // upper case is desc
      {"?sort=nonsense&dir=asc", {"10.0.0.1", "10.0.0.2", "10.0.0.5", "10.0.0.3"}},
      {"?q=10.0.0&src=nginx2", {"10.0.0.2"}},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(rowIPs(getPage(c, s, "/blocklist" + cs.query), "fm-block"), cs.want) << cs.query;
  }
}

// The source choices come from the blocked rows' distinct sources, found
// by stepping through the source index: the same choices as reading every
// distinct value. Random sources with repeats, blanks, the empty source and
// rows that are no longer blocked.
TEST(Blocklist, SourceChoicesFromTheBlockedRowsDistinctSources) {
  Console c("", noFirewall);
  // With no rows there are no choices at all, not even the one that stands for the empty source.
  EXPECT_TRUE(BlockSourceOptions(c.db.get()).empty());
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  // The pool covers what the splitting has to handle: " sshd , x" needs trimming, "b,,a" has a
  // blank member, "zz,aa" is out of order, and "Nginx" and "nginx" must remain two choices.
  const std::string pool[] = {"", "nginx", "apache,nginx", " sshd , x", "zz,aa", "ftpd", "Nginx", "b,,a"};
  // "blocked" stands here twice, so about half of the rows count and the rest must not add
  // choices.
  const std::string statuses[] = {"blocked", "blocked", "unblocked", "expired"};
  // Rows pile up over the rounds, so the comparison runs at 25, 50, 75 and 100 rows.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 25; ++i) {
      addBlock(*c.db, {.ip = "10.7." + std::to_string(round) + "." + std::to_string(i),
                       .status = statuses[rng() % 4], .source = pool[rng() % 8]});
    }
    // The expected choices are built the slow way: read the distinct sources of the blocked rows,
    // split them at commas, and drop blank members.
    std::set<std::string> members;
    bool empty = false;
    ASSERT_TRUE(c.db->Query("SELECT DISTINCT source FROM malicious_ip WHERE status='blocked'", {},
                            [&](const store::Row& r) {
                              // A wholly empty source is noted in its own flag because splitting
                              // and trimming leaves no member to insert for it.
                              if (r.Text(0).empty()) empty = true;
                              for (const auto& piece : Split(r.Text(0), ",")) {
                                if (!Trimmed(piece).empty()) members.insert(Trimmed(piece));
                              }
                            }));
    std::vector<std::string> want, got;
    // Both sides end as option values, and the expected side goes through sourceOptionList, so
    // what is tested is how the distinct sources are gathered, not how the options are ordered or
    // labelled.
    for (const auto& o : sourceOptionList(members, empty)) want.push_back(o.Value);
    for (const auto& o : BlockSourceOptions(c.db.get())) got.push_back(o.Value);
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// Every order gives the rows a plain scan and sort gives, page by page,
// whether an index serves it or not: random severities, rules, offence
// counts, equal times, empty and missing block times.
TEST(Blocklist, IndexedOrdersMatchThePlainSort) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  std::mt19937 rng(11);
  const std::string sev[] = {"high", "medium", "low"};
  const std::string statuses[] = {"blocked", "blocked", "blocked", "unblocked"};
  // Three of the four status slots are "blocked", so around 97 of the 130 rows are listed: enough
  // for a second page, and sometimes for a third.
  for (int i = 0; i < 130; ++i) {
    // Values 0 to 3 become 1 to 4 January, 4 becomes an empty string and 5 leaves the time NULL.
    // With so few values many rows tie, which puts the id tie-break to work.
    const int t = static_cast<int>(rng() % 6);
    std::optional<std::string> blocked;
    if (t == 4) blocked = "";
    if (t < 4) blocked = "2026-01-0" + std::to_string(1 + t) + " 00:00:00";
    // The fields of a braced list are evaluated from left to right, so the random draws fall in a
    // fixed order. Reordering or adding a draw changes the whole data set.
    addBlock(*c.db, {.ip = "10.8.0." + std::to_string(i), .rule = "R" + std::to_string(1 + rng() % 15),
                     .severity = sev[rng() % 3], .status = statuses[rng() % 4],
                     .detected = "2026-01-0" + std::to_string(1 + rng() % 3) + " 00:00:00", .blocked = blocked,
                     .source = rng() % 2 ? "nginx" : "apache,nginx", .offense = 1 + static_cast<int>(rng() % 3)});
  }
  // Ranks high as 1, so an ascending severity sort starts with the worst rows. A plain sort on the
  // text would give high, low, medium.
  const std::string rank = "CASE severity WHEN 'high' THEN 1 WHEN 'medium' THEN 2 WHEN 'low' THEN 3 ELSE 4 END";
  // Maps the sort names of the page to the SQL that defines their order. addBlock does not set
  // expires_at, so under "expires" the rows all tie and the id alone decides.
  const std::pair<std::string, std::string> keys[] = {
      {"blocked", "blocked_at"}, {"severity", rank},         {"ip", "client_ip"},     {"rule", "rule_code"},
      {"offense", "offense_count"}, {"detected", "detected_at"}, {"expires", "expires_at"}};
  // sevdate is added by hand because it sorts on two expressions and does not fit the
  // one-expression table above.
  std::vector<std::string> sorts = {"sevdate"};
  for (const auto& k : keys) sorts.push_back(k.first);
  for (const std::string& sort : sorts) {
    for (std::string dir : {"asc", "desc"}) {
      const std::string d = dir == "asc" ? " ASC" : " DESC";
      // This is the sevdate order, and the loop below replaces it for the other keys. The
      // direction applies to the date while severity stays ascending. A row with an empty or
      // missing block time sorts by its detection time instead, whereas the plain "blocked" key
      // compares the raw column.
      std::string order = rank + " ASC, COALESCE(NULLIF(blocked_at,''), detected_at)" + d;
      for (const auto& [key, expr] : keys) {
        if (key == sort) order = expr + d;
      }
      for (std::string filter : {"", "&q=R1&src=nginx"}) {
        // Repeats the page's filter in plain SQL. R1 also matches R10 to R15, and no address here
        // contains it. Commas around the source turn "apache,nginx" into ",apache,nginx,", so that
        // ",nginx," can match whole members alone.
        const std::string where = filter.empty() ? "" : " AND (client_ip LIKE '%R1%' OR rule_code LIKE '%R1%') AND "
                                                        "',' || source || ',' LIKE '%,nginx,%'";
        for (int page = 1; page <= 3; ++page) {
          std::vector<std::string> want;
          // NOT INDEXED makes SQLite scan the table and sort, which keeps the reference
          // independent of the indexes being tested. Page 2 starts at offset 2 * 50 - 50 = 50.
          ASSERT_TRUE(c.db->Query("SELECT client_ip FROM malicious_ip NOT INDEXED WHERE status='blocked'" + where +
                                      " ORDER BY " + order + ", id DESC LIMIT 50 OFFSET " + std::to_string(page * 50 - 50),
                                  {}, [&](const store::Row& r) { want.push_back(r.Text(0)); }));
          const std::string path = "/blocklist?sort=" + sort + "&dir=" + dir + filter + "&p=" + std::to_string(page);
          if (want.empty()) continue;  // past the last page the page shows the last one
          EXPECT_EQ(rowIPs(getPage(c, s, path), "fm-block"), want) << path;
        }
      }
    }
  }
}

TEST(Blocklist, PagesOfFifty) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // One row more than a page holds, so the second page has exactly one row and the row count tells
  // which page was served.
  for (int i = 0; i < 51; ++i) addBlock(*c.db, {.ip = "10.1.0." + std::to_string(i)});
  // A number past the end, such as 99, shows the last page. Text that is no number, and digits too
  // long for 64 bits, fall back to the first page, so the long value gives 50 rows and not 1.
  struct Case {
    std::string p;
    size_t rows;
    std::string text;
  } cases[] = {
      {"", 50, "Page 1 of 2"}, {"0", 50, "Page 1 of 2"}, {"-3", 50, "Page 1 of 2"}, {"abc", 50, "Page 1 of 2"},
      {"2", 1, "Page 2 of 2"}, {"99", 1, "Page 2 of 2"}, {"99999999999999999999", 50, "Page 1 of 2"},
  };
  for (const auto& cs : cases) {
    const std::string body = getPage(c, s, "/blocklist?p=" + cs.p);
    EXPECT_EQ(rowIPs(body, "fm-block").size(), cs.rows) << cs.p;
    EXPECT_TRUE(has(body, cs.text)) << cs.p;
  }
  // Leaves the ids 1 to 50, exactly one full page, which is the largest list that needs no pager.
  ASSERT_TRUE(c.db->Exec("DELETE FROM malicious_ip WHERE id > 50"));
  EXPECT_FALSE(has(getPage(c, s, "/blocklist"), "fm-pager")) << "one page, no pager";
}

TEST(Blocklist, TagsEmptyTextsAndSyncStates) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // An empty table gives two different texts: one when nothing is blocked, another when a search
  // finds nothing. The sync notice appears because blocker.last_success_at has not been stored
  // yet.
  std::string body = getPage(c, s, "/blocklist");
  EXPECT_TRUE(has(body, "No IPs are currently blocked"));
  EXPECT_TRUE(has(body, "id=\"never-synced\""));
  EXPECT_TRUE(has(getPage(c, s, "/blocklist?q=zzz"), "No blocks match"));

  // The row's own rule R1 and the blank member are dropped from the tag, while the repeated R3 is
  // kept as stored. "Permanent" comes from the missing expiry time.
  addBlock(*c.db, {.ip = "10.0.0.1", .rule = "R1", .matched = "R1,R3,,R3,R5"});
  body = getPage(c, s, "/blocklist");
  EXPECT_TRUE(has(body, "Also matched R3, R3, R5"));
  EXPECT_TRUE(has(body, "Permanent"));
  // The language changes the separator between the rules as well as the words.
  s.session->SetLang("zh-Hant");
  EXPECT_TRUE(has(getPage(c, s, "/blocklist"), "同時命中 R3、R3、R5"));
  s.session->SetLang("en");

  // A recorded successful sync removes the never-synced notice. With no entry in
  // blocker_unenforced there must be no unenforced notice either.
  ASSERT_TRUE(c.db->Exec("INSERT INTO app_settings (name, value) VALUES ('blocker.last_success_at', '2026-01-01 00:00:00')"));
  body = getPage(c, s, "/blocklist");
  EXPECT_FALSE(has(body, "never-synced"));
  EXPECT_FALSE(has(body, "id=\"unenforced\""));
  // One stored entry is enough to raise the notice, and its err text is shown on the page.
  ASSERT_TRUE(c.db->Exec("INSERT INTO blocker_unenforced (target, direction, covers, stage, err, class, backend, mode, "
                         "first_seen_at, last_seen_at) VALUES ('10.0.0.1','add',1,'atomic','set full','set_full',"
                         "'nftables','atomic','2026-01-01 00:00:00','2026-01-01 00:00:00')"));
  body = getPage(c, s, "/blocklist");
  EXPECT_TRUE(has(body, "id=\"unenforced\""));
  EXPECT_TRUE(has(body, "set full"));
  // With the table gone the lookup fails. The page must still answer 200, which getPage checks,
  // and say that the state could not be read, since silence would look like full enforcement.
  ASSERT_TRUE(c.db->Exec("DROP TABLE blocker_unenforced"));
  body = getPage(c, s, "/blocklist");
  EXPECT_TRUE(has(body, "id=\"unenforced-error\""));
}

// ---------------------------------------------------------------- unblock

TEST(Unblock, FromEitherPageWithThePostedTokenOnly) {
  Console c("", noFirewall);
  auto s = c.SignIn(7, "alice");
  const std::string token = s.session->CSRFToken;
  addBlock(*c.db, {.ip = "10.0.0.1", .offense = 4});
  addBlock(*c.db, {.ip = "10.0.0.2", .status = "expired"});
  addBlock(*c.db, {.ip = "10.0.0.3", .offense = 6});
  // Puts the columns an unblock writes into one string. The time is reduced to 0 or 1 because its
  // value changes from run to run. In SQLite a NULL part makes the whole concatenation NULL, so
  // these expectations also require unblocked_by to be non-NULL.
  auto state = [&](const std::string& ip) {
    return store::testing::Scalar(*c.db,
                                  "SELECT status || '|' || (unblocked_at IS NOT NULL) || '|' || unblocked_by || '|' || "
                                  "unblocked_offense_count FROM malicious_ip WHERE client_ip = ?",
                                  {ip});
  };
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    std::string location, ip, wantState, message;
  } cases[] = {
      {"GET with the token", [&] { return c.Get("/unblock?csrf_token=" + token + "&ip=10.0.0.1", s.cookie); },
       "/blocklist", "10.0.0.1", "blocked|0||0", "The request has expired, please try again"},
      {"POST without a token", [&] { return c.Post("/unblock", {{"ip", "10.0.0.1"}}, s.cookie); }, "/blocklist",
       "10.0.0.1", "blocked|0||0", "The request has expired, please try again"},
      {"expired row", [&] { return c.Post("/unblock", {{"ip", "10.0.0.2"}, {"csrf_token", token}}, s.cookie); },
       "/blocklist", "10.0.0.2", "expired|0||0", "Nothing to unblock — that address is not currently blocked"},
      {"lifted", [&] { return c.Post("/unblock", {{"ip", " 10.0.0.1 "}, {"csrf_token", token}}, s.cookie); },
       "/blocklist", "10.0.0.1", "unblocked|1|alice|4", "Unblocked 10.0.0.1"},
      {"twice", [&] { return c.Post("/unblock", {{"ip", "10.0.0.1"}, {"csrf_token", token}}, s.cookie); },
       "/blocklist", "10.0.0.1", "unblocked|1|alice|4", "Nothing to unblock — that address is not currently blocked"},
      {"from the address list",
       [&] { return c.Post("/ip_unblock?cat=attacker&p=2", {{"ip", "10.0.0.3"}, {"csrf_token", token}}, s.cookie); },
       "/ips?cat=attacker&dir=desc&p=2&sort=requests", "10.0.0.3", "unblocked|1|alice|6", "Unblocked 10.0.0.3"},
  };
  // The redirect is rebuilt from the list's parsed state, so the address list case comes back with
  // its default sort and direction added and the keys in alphabetical order.
  for (const auto& cs : cases) {
    auto r = cs.send();
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->status, 302) << cs.name;
    EXPECT_EQ(Location(r), cs.location) << cs.name;
    EXPECT_EQ(state(cs.ip), cs.wantState) << cs.name;
    // The message waits in the session, so it is read from the block list here even for the
    // unblock sent from the address list.
    EXPECT_TRUE(has(getPage(c, s, "/blocklist"), cs.message)) << cs.name;
  }
  // Two entries for six requests: refused attempts and those that found nothing to lift leave no
  // audit row. The audit holds the user id 7, while the block row holds the name alice.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT group_concat(action || ' ' || target || ' ' || detail || ' ' || "
                                          "user_id, ';') FROM audit_log"),
            "unblock_ip 10.0.0.1 manual unblock 7;unblock_ip 10.0.0.3 manual unblock 7");
}

TEST(Unblock, ADatabaseErrorChangesNothing) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  addBlock(*c.db, {.ip = "10.0.0.1"});
  // The trigger makes updates of this table fail while reads and inserts still work, so the page
  // can still be loaded to show the message.
  ASSERT_TRUE(c.db->Exec("CREATE TRIGGER no_unblock BEFORE UPDATE ON malicious_ip BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto r = c.Post("/unblock", {{"ip", "10.0.0.1"}, {"csrf_token", s.session->CSRFToken}}, s.cookie);
  EXPECT_EQ(r->status, 302);
  EXPECT_TRUE(has(getPage(c, s, "/blocklist"), "Could not write the unblock to the database"));
  // An audit row here would report an unblock that did not happen.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM audit_log"), "0");
}

// ---------------------------------------------------------------- address list

void addProfile(store::DB& db, const std::string& ip, const std::string& cat, int64_t requests,
                const std::string& sources = "web", const std::vector<std::string>& vhosts = {}) {
  // The profile and the log are filled separately: sources is stored as given, and the site list
  // of an address comes from its access_log rows. With no vhosts given, access_log is not touched,
  // which lets a test call this after dropping that table.
  ASSERT_TRUE(db.Exec("INSERT INTO ip_profile (client_ip, category, total_requests, sources) VALUES (?,?,?,?)",
                      {ip, cat, requests, sources}));
  for (const auto& v : vhosts) {
    ASSERT_TRUE(db.Exec("INSERT INTO access_log (vhost, client_ip, req_time, status) VALUES (?, ?, '2026-01-01 00:00:00', 200)",
                        {v, ip}));
  }
}

TEST(Ips, CountsFiltersAndSort) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  addProfile(*c.db, "10.0.0.1", "attacker", 30, "web", {"b.example", "a.example"});
  addProfile(*c.db, "10.0.0.22", "attacker", 10, "ssh", {"c.example"});
  addProfile(*c.db, "10.0.1.3", "robot_good", 20, "web,ssh");
  addProfile(*c.db, "192.0.2.1", "unknown", 5, "ftp", {"a.example"});
  // The category counts follow the source filter but not the chosen category: src=ssh gives All
  // (2), while cat=attacker still gives All (4). A source that no row has, smtp, leaves the list
  // unfiltered. The vhost filter takes several names, trims them and keeps addresses that have at
  // least one.
  struct Case {
    std::string query;
    std::vector<std::string> want;
    std::vector<std::string> texts;
  } cases[] = {
      {"", {"10.0.0.1", "10.0.1.3", "10.0.0.22", "192.0.2.1"},
       {"All (4)", "Attacker (2)", "Good bot (1)", "App client (0)"}},
      {"?cat=attacker", {"10.0.0.1", "10.0.0.22"}, {"All (4)", "Good bot (1)"}},
      {"?src=ssh", {"10.0.1.3", "10.0.0.22"}, {"All (2)", "Attacker (1)"}},
      {"?src=smtp", {"10.0.0.1", "10.0.1.3", "10.0.0.22", "192.0.2.1"}, {"All (4)"}},
      {"?q=10.0.0", {"10.0.0.1", "10.0.0.22"}, {}},
      {"?vhost=c.example,%20a.example", {"10.0.0.1", "10.0.0.22", "192.0.2.1"}, {}},
      {"?sort=ip&dir=desc", {"10.0.1.3", "10.0.0.1", "192.0.2.1", "10.0.0.22"}, {}},
      {"?sort=vhosts&dir=asc", {"10.0.1.3", "192.0.2.1", "10.0.0.1", "10.0.0.22"}, {"a.example, b.example"}},
  };
  for (const auto& cs : cases) {
    const std::string body = getPage(c, s, "/ips" + cs.query);
    EXPECT_EQ(rowIPs(body, "fm-ip"), cs.want) << cs.query;
    for (const auto& t : cs.texts) EXPECT_TRUE(has(body, t)) << cs.query << ": " << t;
  }
}

// The page picks its 50 rows before it computes the per-address columns;
// every sort key gives the rows the plain per-row form gives.
TEST(Ips, SameRowsAsThePerRowSubqueries) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // Seven distinct values for seven rows. The reference query has no tie-break, so the columns
  // being sorted must not repeat.
  const char* countries[] = {"us", "de", "tw", "jp", "fr", "br", "ca"};
  for (int i = 0; i < 7; ++i) {
    // Multiplying by 37 modulo 7 visits each of 0 to 6 once, in the order 0, 2, 4, 6, 1, 3, 5, so
    // address order differs from insertion order. Row 0 ends in 100 and is one character longer
    // than the others, which exercises the length part of the sort.
    const std::string ip = "10.0." + std::to_string(i * 37 % 7) + "." + std::to_string(100 - i * 13);
    std::vector<std::string> hosts;
    // Row i gets i sites, so row 0 has none and its list is NULL. Row 5 starts at 15 % 9 = 6 and
    // wraps round to h0 and h1, which makes the insertion order differ from the sorted list.
    for (int h = 0; h < i; ++h) hosts.push_back("h" + std::to_string((i * 3 + h) % 9) + ".example");
    // The request counts come out as 10, 31, 52, 23, 44, 15 and 36: all different, and not in row
    // order.
    addProfile(*c.db, ip, "unknown", 10 + i * 7 % 5 * 10 + i, "web", hosts);
    // first_seen rises with i while last_seen falls, so using one column in place of the other
    // reverses the result and is noticed.
    ASSERT_TRUE(c.db->Exec("UPDATE ip_profile SET country=?, rdns=?, first_seen=?, last_seen=? WHERE client_ip=?",
                           {countries[i], "r" + std::to_string(i * 5 % 7), "2026-01-0" + std::to_string(i + 1),
                            "2026-02-0" + std::to_string(7 - i), ip}));
  }
  // The direction is appended to the end of the expression, so for "ip" it applies to the address
  // and the length stays ascending.
  const std::pair<std::string, std::string> keys[] = {
      {"ip", "length(p.client_ip), p.client_ip"}, {"country", "p.country"}, {"vhosts", "vhosts"},
      {"requests", "p.total_requests"}, {"first", "p.first_seen"}, {"recent", "p.last_seen"}, {"rdns", "p.rdns"}};
  for (const auto& [key, expr] : keys) {
    for (std::string dir : {"asc", "desc"}) {
      std::vector<std::string> want;
      // Builds the site list with one subquery per profile, the simple form the page's result must
      // equal. ORDER BY can use the alias vhosts because the list is in the select.
      ASSERT_TRUE(c.db->Query(
          "SELECT p.client_ip, (SELECT group_concat(vhost, ', ') FROM (SELECT DISTINCT vhost FROM access_log a "
          "WHERE a.client_ip = p.client_ip ORDER BY vhost)) AS vhosts FROM ip_profile p ORDER BY " + expr + " " + dir +
              " LIMIT 50",
          {}, [&](const store::Row& r) { want.push_back(r.Text(0)); }));
      EXPECT_EQ(rowIPs(getPage(c, s, "/ips?sort=" + key + "&dir=" + dir), "fm-ip"), want) << key << " " << dir;
    }
  }
}

// The rows of /ips?sort=vhosts and each row's site list, in page order.
std::vector<std::pair<std::string, std::string>> vhostRows(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts at the row's address, skips to the first closing span and cell, passes over one more
  // cell and captures the site list. The class [\s\S] is needed because a dot does not match line
  // breaks in this regex syntax. Moving a column means changing this pattern, or no row will
  // match.
  const std::regex re("class=\"fm-ip\" data-ip=\"([^\"]*)\">[\\s\\S]*?</span></td><td>[^<]*</td><td class=\"fm-wrap\">([^<]*)</td>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), re); it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

// Sorting by sites orders as the per-row site lists do, whether the order
// comes from the pairs aggregation keeps (with rows it has not folded yet)
// or, when those cannot stand for the buffer, from the buffer itself.
// Random sites with repeats, shared lists (ties) and addresses without any.
TEST(Ips, SiteOrderMatchesThePerRowLists) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  std::mt19937 rng(43);
  // The names are close on purpose: two differ in case alone and one is the beginning of another,
  // so a different comparison rule would change the order.
  const std::string hosts[] = {"a.example", "B.example", "b.example", "a.example2", "c"};
  // Gives each address in the range from ipFrom up to but not including ipTo between zero and
  // three rows, so some stay without a site and some repeat one.
  auto addRows = [&](int ipFrom, int ipTo, const std::string& when) {
    for (int i = ipFrom; i < ipTo; ++i) {
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        ASSERT_TRUE(c.db->Exec("INSERT INTO access_log (vhost, client_ip, req_time, status) VALUES (?, ?, ?, 200)",
                               {hosts[rng() % 5], "10.9.0." + std::to_string(i), when}));
      }
    }
  };
  // 45 profiles fit on one page of 50, so the page can be compared with a reference query that has
  // no LIMIT.
  for (int i = 0; i < 45; ++i) addProfile(*c.db, "10.9.0." + std::to_string(i), "unknown", i);
  addRows(0, 60, "2026-01-01 00:00:00");  // some addresses have no profile

  // Returns the highest access_log id the stored pairs account for, or nothing when they cannot be
  // used. A failed read gives nothing too, so the EXPECT_FALSE checks below do not tell the two
  // apart. The lease ends with the call, before a page is requested.
  auto cover = [&] {
    auto lease = c.db->Acquire();
    EXPECT_TRUE(lease);
    return aggregator::IpVhostsCover(**lease).value_or(std::nullopt);
  };
  auto check = [&](const std::string& step) {
    for (std::string dir : {"asc", "desc"}) {
      std::vector<std::pair<std::string, std::string>> want;
      // The page shows a dash where an address has no sites, so the NULL list is turned into the
      // same dash before comparing. SQLite sorts NULL first when ascending and last when
      // descending.
      ASSERT_TRUE(c.db->Query(
          "SELECT p.client_ip, (SELECT group_concat(vhost, ', ') FROM (SELECT DISTINCT vhost FROM access_log a "
          "WHERE a.client_ip = p.client_ip ORDER BY vhost)) AS vhosts FROM ip_profile p ORDER BY vhosts " + dir,
          {}, [&](const store::Row& r) { want.emplace_back(r.Text(0), r.OptText(1).value_or("—")); }));
      auto got = vhostRows(getPage(c, s, "/ips?sort=vhosts&dir=" + dir));
      // The lists in the same order, each beside the same address (ties
      // have no order of their own).
      std::vector<std::string> wantLists, gotLists;
      for (const auto& r : want) wantLists.push_back(r.second);
      for (const auto& r : got) gotLists.push_back(r.second);
      EXPECT_EQ(gotLists, wantLists) << step << " " << dir;
      std::set<std::pair<std::string, std::string>> wantSet(want.begin(), want.end()), gotSet(got.begin(), got.end());
      EXPECT_EQ(gotSet, wantSet) << step << " " << dir;
    }
  };

  // From here on the steps build on each other. Each check compares the page with the raw rows,
  // and the cover checks between them show whether the stored pairs could have been used.
  check("never built");
  EXPECT_FALSE(cover());
  ASSERT_TRUE(aggregator::UpdateIpVhosts(*c.db));
  EXPECT_TRUE(cover());
  check("built");
  // These rows have ids above the covered one. They may add sites to addresses 20 to 44, so a page
  // that relied on the stored pairs alone would be out of date.
  addRows(20, 50, "2026-01-02 00:00:00");
  check("rows not folded yet");
  ASSERT_TRUE(aggregator::UpdateIpVhosts(*c.db));
  // After folding, the cover must reach the newest row exactly.
  EXPECT_EQ(cover(), std::optional<int64_t>(std::stoll(store::testing::Scalar(*c.db, "SELECT MAX(id) FROM access_log"))));
  check("folded");

  // A purge recorded: the pairs are not used until rebuilt; built while
  // rows before the cut-off remain, they are partial and still not used.
  {
    // The block ends the lease before the database is used again. The cut-off at noon lies between
    // the first batch, stamped midnight on 1 January, and the second, stamped 2 January.
    auto lease = c.db->Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(aggregator::RecordBufferCutoff(**lease, "2026-01-01 12:00:00"));
  }
  EXPECT_FALSE(cover());
  ASSERT_TRUE(aggregator::UpdateIpVhosts(*c.db));
  EXPECT_FALSE(cover()) << "rows before the cut-off remain";
  // Removes about a third of the old rows, a purge stopped half way. Pairs collected earlier may
  // now name sites that have no rows left.
  ASSERT_TRUE(c.db->Exec("DELETE FROM access_log WHERE req_time < '2026-01-01 12:00:00' AND id % 3 = 0"));
  check("purge under way");
  ASSERT_TRUE(c.db->Exec("DELETE FROM access_log WHERE req_time < '2026-01-01 12:00:00'"));
  // New rows arrive after the purge but before a rebuild, so the next check still has to be
  // answered from the buffer.
  addRows(40, 55, "2026-01-03 00:00:00");
  check("purged");
  // No row from before the cut-off remains now, so this rebuild produces pairs that may be used
  // again.
  ASSERT_TRUE(aggregator::UpdateIpVhosts(*c.db));
  EXPECT_TRUE(cover());
  check("rebuilt");
  // The rebuilt table must hold exactly the distinct pairs still in the log, with the purged ones
  // gone. The left side has no ORDER BY, so it also counts on the table being read in address and
  // vhost order.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT group_concat(client_ip || ' ' || vhost) FROM ip_vhost_seen"),
            store::testing::Scalar(*c.db, "SELECT group_concat(client_ip || ' ' || vhost) FROM "
                                          "(SELECT DISTINCT client_ip, vhost FROM access_log ORDER BY 1, 2)"));
}

TEST(Ips, PageNumbersAndStates) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // A page number beyond an empty list must still give a normal page with the empty text.
  std::string body = getPage(c, s, "/ips?p=7");
  EXPECT_TRUE(has(body, "No matching IPs"));
  EXPECT_TRUE(has(body, "All (0)"));
  EXPECT_FALSE(has(body, "<nav class=\"fm-pager"));
  // 120 rows make pages of 50, 50 and 20, so page 7 is shown as page 3 with 20 rows. The request
  // count equals i, which puts the highest addresses on the first page.
  for (int i = 0; i < 120; ++i) addProfile(*c.db, "10.2.0." + std::to_string(i), "unknown", i);
  body = getPage(c, s, "/ips?p=7");
  EXPECT_EQ(rowIPs(body, "fm-ip").size(), 20u);
  EXPECT_TRUE(has(body, "Page 3 of 3 (120 entries)"));
  EXPECT_EQ(rowIPs(getPage(c, s, "/ips?p=99999999999999999999"), "fm-ip").size(), 50u);

  // The three addresses with the most requests, so they appear on the first page in the default
  // order. Their statuses cover the three block states the list words differently.
  addBlock(*c.db, {.ip = "10.2.0.119"});
  addBlock(*c.db, {.ip = "10.2.0.118", .status = "unblocked"});
  addBlock(*c.db, {.ip = "10.2.0.117", .status = "expired"});
  body = getPage(c, s, "/ips");
  for (std::string t : {"data-ip=\"10.2.0.119\"><td>10.2.0.119</td>", "Blocked</td>", "Unblocked by hand</td>",
                        "Block expired</td>"}) {
    EXPECT_TRUE(has(body, t)) << t;
  }
}

// A page number at the edge of the 64-bit range is clamped before any
// arithmetic on every paged page.
TEST(BlockPages, PageNumbersAtTheEdgeOfTheRange) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // 60 rows give a last page of 10, so the row count tells the last page from the first.
  for (int i = 0; i < 60; ++i) {
    addProfile(*c.db, "10.3.0." + std::to_string(i), "unknown", i);
    addBlock(*c.db, {.ip = "10.3.0." + std::to_string(i)});
  }
  struct Case {
    std::string path, rowClass;
    size_t rows;
  } cases[] = {
      {"/ips?p=", "fm-ip", 10},       {"/blocklist?p=", "fm-block", 10},
  };
  for (const auto& cs : cases) {
    // The first value times the page size of 50 no longer fits in 64 bits, so an offset computed
    // before clamping would overflow. The last one would not overflow but still lies far past the
    // end.
    for (std::string p : {"9223372036854775807", "4611686018427387905", "-9223372036854775808", "1000000001"}) {
      const std::string body = getPage(c, s, cs.path + p);
      // Negative numbers go to the first page with its 50 rows, large ones to the last with 10.
      const size_t want = p[0] == '-' ? 50 : cs.rows;
      EXPECT_EQ(rowIPs(body, cs.rowClass).size(), want) << cs.path << p;
    }
  }
}

TEST(Ips, AFailedReadIsNamedAndLogged) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  ASSERT_TRUE(c.db->Exec("DROP TABLE access_log"));
  // The capture has to be in place before the requests whose log lines are checked at the end.
  log::Capture cap;
  const std::string body = getPage(c, s, "/ips");
  EXPECT_FALSE(has(body, "id=\"query-error\"")) << "no vhost filter, nothing fails yet";
  // One listed address is enough to make the page read its sites from the dropped table, so the
  // next request fails where the one before succeeded.
  addProfile(*c.db, "10.0.0.1", "unknown", 1);
  const std::string failed = getPage(c, s, "/ips");
  EXPECT_TRUE(has(failed, "id=\"query-error\"")) << failed.substr(0, 200);
  // The part in brackets names the read that failed, and it stays the same in both languages.
  EXPECT_TRUE(has(failed, "(list) — the list and counts below are incomplete"));
  s.session->SetLang("zh-Hant");
  EXPECT_TRUE(has(getPage(c, s, "/ips"), "（list）——下面的清單與筆數不完整"));
  EXPECT_TRUE(cap.Contains("ERROR: [web] ips list: "));
}

TEST(IpBlock, LiteralAddressesOnlyAndExistingRowsKeepTheirHistory) {
  Console c("", noFirewall);
  auto s = c.SignIn(7, "alice");
  const std::string token = s.session->CSRFToken;
  // An expired block with history, differing from a manual block in rule, severity and matched
  // rules, so the checks below can tell kept columns from replaced ones.
  addBlock(*c.db, {.ip = "10.0.0.9", .rule = "R3", .severity = "low", .status = "expired", .source = "apache",
                   .matched = "R3,R4", .offense = 5, .evidence = "GET /x"});
  // Sets the two columns addBlock has no field for.
  ASSERT_TRUE(c.db->Exec("UPDATE malicious_ip SET unblocked_by='bob', origin='local' WHERE client_ip='10.0.0.9'"));
  struct Case {
    std::string ip, message;
    bool stored;
  } cases[] = {
      {"10.0.0.0/8", "That is not a valid IP address", false},
      {"example.com", "That is not a valid IP address", false},
      {"2001:db8::1", "Blocked 2001:db8::1", true},
      {" 192.0.2.7 ", "Blocked 192.0.2.7", true},
      {"10.0.0.9", "Blocked 10.0.0.9", true},
  };
  for (const auto& cs : cases) {
    // The list state travels in the query and the address in the form. The redirect returns the
    // query's values in alphabetical order of their keys and leaves the address and the token out.
    auto r = c.Post("/ip_block?q=10.&sort=ip&dir=asc&p=2&src=web", {{"ip", cs.ip}, {"csrf_token", token}}, s.cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(Location(r), "/ips?dir=asc&p=2&q=10.&sort=ip&src=web") << cs.ip;
    EXPECT_TRUE(has(getPage(c, s, "/ips"), cs.message)) << cs.ip;
  }
  // One old row updated in place plus two new ones. The range and the host name were refused and
  // stored nothing.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM malicious_ip"), "3");
  // A new manual block has one offence and no expiry, names the user in its evidence, and leaves
  // source, origin and matched rules empty rather than NULL, since a NULL would blank the whole
  // string.
  EXPECT_EQ(store::testing::Scalar(*c.db,
                                   "SELECT rule_code||'|'||severity||'|'||status||'|'||evidence||'|'||offense_count||'|'||"
                                   "(expires_at IS NULL)||'|'||source||'|'||origin||'|'||matched_rules FROM malicious_ip "
                                   "WHERE client_ip='192.0.2.7'"),
            "MANUAL|high|blocked|manual block by alice|1|1|||");
  // Blocking a known address replaces its rule, severity and status and clears the matched rules.
  // The evidence, the five offences, the detection time, source, origin and the name of who last
  // unblocked it stay. The final 1 shows that a new block time was written.
  EXPECT_EQ(store::testing::Scalar(*c.db,
                                   "SELECT rule_code||'|'||severity||'|'||status||'|'||evidence||'|'||offense_count||'|'||"
                                   "detected_at||'|'||source||'|'||origin||'|'||matched_rules||'|'||unblocked_by||'|'||"
                                   "(blocked_at > detected_at) FROM malicious_ip WHERE client_ip='10.0.0.9'"),
            "MANUAL|high|blocked|GET /x|5|2026-01-01 00:00:00|apache|local||bob|1");
  // One entry for each accepted address and none for the two refusals.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM audit_log WHERE action='block_ip' AND "
                                          "detail='manual block' AND user_id=7"),
            "3");
  // A GET with the token changes nothing.
  auto g = c.Get("/ip_block?ip=198.51.100.1&csrf_token=" + token, s.cookie);
  EXPECT_EQ(g->status, 302);
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM malicious_ip"), "3");
}

// The way back is rebuilt from the parsed values: markup in the query never
// reaches the forms unescaped.
TEST(Ips, HostileQueryStaysText) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // Markup arrives here by the two stored routes, a host name from the log and a reverse DNS name.
  // The queries below add the routes through a parameter name, a category and the search text.
  addProfile(*c.db, "10.0.0.1", "attacker", 1, "web", {"<b>v</b>"});
  ASSERT_TRUE(c.db->Exec("UPDATE ip_profile SET rdns='<img src=x onerror=alert(1)>'"));
  // The encoded text closes an attribute and opens a script tag, once as a bare parameter name and
  // once as the category.
  const std::string body = getPage(c, s, "/ips?%22%3E%3Cscript%3Ealert(1)%3C/script%3E&cat=%22%3E%3Cscript%3E");
  EXPECT_FALSE(has(body, "<script>alert(1)"));
  EXPECT_FALSE(has(body, "\"><script>"));
  EXPECT_FALSE(has(body, "<img src=x"));
  EXPECT_FALSE(has(body, "<b>v</b>"));
  const std::string rows = getPage(c, s, "/ips?q=%22%3E%3Cb%3E");
  EXPECT_FALSE(has(rows, "\"><b>"));
  // Loaded without a filter so that the row is certainly listed. The check for the escaped form
  // then shows that the name was written as text and not just left out.
  const std::string listed = getPage(c, s, "/ips");
  EXPECT_FALSE(has(listed, "<b>v</b>"));
  EXPECT_FALSE(has(listed, "<img src=x"));
  EXPECT_TRUE(has(listed, "&lt;b&gt;v&lt;/b&gt;"));
}

// ---------------------------------------------------------------- whitelist

TEST(Whitelist, SchemaRowsAddAndDelete) {
  Console c("", noFirewall);
  auto s = c.SignIn(7);
  const std::string token = s.session->CSRFToken;
  // The two rows come from the schema, so a new database is never without them.
  std::string body = getPage(c, s, "/whitelist");
  EXPECT_TRUE(has(body, "<td>127.0.0.1</td><td class=\"fm-wrap\">localhost</td>"));
  EXPECT_TRUE(has(body, "<td>192.168.0.0/16</td><td class=\"fm-wrap\">LAN</td>"));

  // The three-byte character occupies bytes 200 to 202, across the note's limit of 200. Cutting
  // there would split it, so the stored note ends before it at 199 bytes.
  const std::string longNote = std::string(199, 'n') + "\xE6\x97\xA5" + std::string(48, 'x');  // 250 bytes
  struct Case {
    std::string entry, note, message;
  } cases[] = {
      {"10.1.2.3/8", "office", "Added 10.1.2.3/8 to the whitelist"},
      {"office.example", "", "Wrong format"},
      {"300.1.1.1", "", "Wrong format"},
      {"10.0.0.1/33", "", "Wrong format"},
      {"10.1.2.3/8", "", "Could not add it, possibly because it is already there: "},
      {" 2001:db8::/32 ", longNote, "Added 2001:db8::/32 to the whitelist"},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/whitelist_add", {{"ip_cidr", cs.entry}, {"note", cs.note}, {"csrf_token", token}}, s.cookie);
    EXPECT_EQ(Location(r), "/whitelist");
    EXPECT_TRUE(has(getPage(c, s, "/whitelist"), cs.message)) << cs.entry;
  }
  // The cast makes SQLite count bytes; on text, length() counts characters.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT length(CAST(note AS BLOB)) FROM whitelist_ip WHERE ip_cidr='2001:db8::/32'"),
            "199");
  // The audit entry keeps the full 250 bytes: the cut applies to the whitelist note alone.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT length(CAST(detail AS BLOB)) FROM audit_log WHERE target='2001:db8::/32'"),
            "250");
  const std::string id = store::testing::Scalar(*c.db, "SELECT id FROM whitelist_ip WHERE ip_cidr='10.1.2.3/8'");
  c.Post("/whitelist_delete", {{"id", id}, {"csrf_token", token}}, s.cookie);
  EXPECT_TRUE(has(getPage(c, s, "/whitelist"), "Removed 10.1.2.3/8 from the whitelist"));
  // Deleting an id that is already gone gives no message and no audit entry. The earlier "Removed"
  // text must not return either, since a message is shown once.
  c.Post("/whitelist_delete", {{"id", id}, {"csrf_token", token}}, s.cookie);
  EXPECT_FALSE(has(getPage(c, s, "/whitelist"), "Removed"));
  c.Post("/whitelist_delete", {{"id", "1"}}, s.cookie);
  EXPECT_TRUE(has(getPage(c, s, "/whitelist"), "The request has expired, please try again"));
  // Two successful adds and one delete. Wrong formats, the duplicate, the repeated delete and the
  // request without a token are absent.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT group_concat(action, ',') FROM audit_log"),
            "whitelist_add,whitelist_add,whitelist_delete");

  // The schema's rows come back at the next migrating open.
  ASSERT_TRUE(c.db->Exec("DELETE FROM whitelist_ip"));
  // Opens the console's own database file a second time. The two schema rows return, while the
  // ranges added by hand stay deleted.
  auto again = store::Open(c.dir.File("q.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ(store::testing::Scalar(**again, "SELECT group_concat(ip_cidr || ' ' || note, ',') FROM whitelist_ip"),
            "127.0.0.1 localhost,192.168.0.0/16 LAN");
}

// An entry is stored in one spelling, so the same range typed another way
// is the duplicate it is.
TEST(Whitelist, EntriesAreStoredInOneSpelling) {
  Console c("", noFirewall);
  auto s = c.SignIn(7);
  const std::string token = s.session->CSRFToken;
  // The cases come in pairs: the first spelling is added, and the second must collide with the
  // stored form. The leading zero in /08 and the capitals in DB8 are gone from the message too.
  struct Case {
    std::string typed, message;
  } cases[] = {
      {"0.0.0.0/08", "Added 0.0.0.0/8 to the whitelist"},
      {"0.0.0.0/8", "Could not add it, possibly because it is already there: "},
      {"2001:DB8:0::/032", "Added 2001:db8::/32 to the whitelist"},
      {"2001:0db8::/32", "Could not add it, possibly because it is already there: "},
  };
  for (const auto& cs : cases) {
    c.Post("/whitelist_add", {{"ip_cidr", cs.typed}, {"csrf_token", token}}, s.cookie);
    EXPECT_TRUE(has(getPage(c, s, "/whitelist"), cs.message)) << cs.typed;
  }
  // The first two ids belong to the schema's rows, so this reads just what the test added.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT group_concat(ip_cidr, ' ') FROM whitelist_ip WHERE id > 2"),
            "0.0.0.0/8 2001:db8::/32");
  // The audit names the stored spelling, not the typed one, and the refused duplicates leave
  // nothing.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT group_concat(target, ' ') FROM audit_log"), "0.0.0.0/8 2001:db8::/32");
}

// The baseline beside the list leaves out the hidden infrastructure
// addresses and lists an entry the firewall subsystem gives twice once; the
// same address from two sources is two entries.
TEST(Whitelist, BaselineWithoutHiddenOrRepeatedEntries) {
  // The public address set here also appears in the hub list below, which makes it one address
  // from two sources.
  Console c("", [](config::Config& cfg) {
    noFirewall(cfg);
    cfg.Set("blocklist", "public_ip", "203.0.113.9");
  });
  auto s = c.SignIn();
  ASSERT_TRUE(c.db->Exec("INSERT INTO app_settings (name, value) VALUES ('net.hub_ip', ?), ('net.infra_ips', ?)",
                         {"203.0.113.9, 203.0.113.10, 203.0.113.10", "198.51.100.4, 203.0.113.10"}));
  const std::string body = getPage(c, s, "/whitelist");
  // Counts matches that may overlap, since the search resumes one byte after each hit.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<tr><td>203.0.113.9</td>"), 2u) << "the public address and the hub address";
  EXPECT_EQ(count("<tr><td>203.0.113.10</td>"), 1u) << "given twice as the hub's, and hidden once";
  // Searched without the surrounding cell, so the address may not appear anywhere on the page.
  EXPECT_EQ(count("198.51.100.4"), 0u) << "hidden";
}

// One entry must not switch protection off: a range wider than /8 (IPv4) or
// /16 (IPv6) is refused with its own message and nothing is stored.
TEST(Whitelist, RangesThatCoverTooMuchAreRefused) {
  Console c("", noFirewall);
  auto s = c.SignIn(7);
  // Compared again at the end, so the test does not depend on how many rows the schema provides.
  const std::string rows = store::testing::Scalar(*c.db, "SELECT count(*) FROM whitelist_ip");
  // IPv6 ranges that carry IPv4 addresses count by the IPv4 range they hold.
  for (std::string entry : {"0.0.0.0/0", "::/0", "10.0.0.0/7", "2001:db8::/15", "::ffff:0.0.0.0/96",
                            "::ffff:10.0.0.0/103", "64:ff9b::/96", "::/96", "::ffff:0:0/96", "64:ff9b::a00:0/103",
                            "64:ff9b::/64", "::/80", "2002::/16", "2002:a00::/23"}) {
    auto r = c.Post("/whitelist_add", {{"ip_cidr", entry}, {"note", "all"}, {"csrf_token", s.session->CSRFToken}},
                    s.cookie);
    EXPECT_EQ(Location(r), "/whitelist");
    EXPECT_TRUE(has(getPage(c, s, "/whitelist"), "That range is too wide")) << entry;
  }
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM whitelist_ip"), rows);
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM audit_log"), "0");
  for (std::string entry : {"10.0.0.0/8", "2001:db8::/16", "::ffff:10.0.0.0/104", "64:ff9b::a00:0/104", "::10.0.0.0/104",
                            "2002:a00::/24", "64:ff9b:1::/48", "::1", "::1/128", "2001::/32"}) {
    c.Post("/whitelist_add", {{"ip_cidr", entry}, {"csrf_token", s.session->CSRFToken}}, s.cookie);
    EXPECT_TRUE(has(getPage(c, s, "/whitelist"), "Added " + entry + " to the whitelist")) << entry;
  }
}

TEST(Whitelist, HelpersTable) {
  for (auto [in, want] : {std::pair{"1.2.3.4", true}, {"1.2.3.0/24", true}, {"10.1.2.3/8", true}, {"::1", true},
                          {"2001:db8::/128", true}, {"2001:db8::/129", false}, {"1.2.3.4/", false},
                          {"1.2.3.4/-1", false}, {"1.2.3.4/ 8", false}, {"host", false}, {"", false}}) {
    EXPECT_EQ(ValidCIDR(in), want) << in;
  }
  // 2002::/16 is too wide while 2003::/16 is not, because the first holds all IPv4 addresses. An
  // address without a prefix is not too wide. Malformed text gives false here as well, so a false
  // result does not mean the entry is valid; ValidCIDR decides that.
  for (auto [in, want] : {std::pair{"0.0.0.0/0", true}, {"1.0.0.0/7", true}, {"1.0.0.0/8", false}, {"1.2.3.4", false},
                          {"::/0", true}, {"2001::/15", true}, {"2001::/16", false}, {"::", false},
                          {"::ffff:0:0/96", true}, {"::ffff:1.0.0.0/103", true}, {"::ffff:1.0.0.0/104", false},
                          {"64:ff9b::/96", true}, {"64:ff9b::1.2.3.4/96", true}, {"64:ff9b::/95", true},
                          {"64:ff9b::1.0.0.0/104", false}, {"::/96", true}, {"::/104", false}, {"2002::/16", true},
                          {"2002:100::/24", false}, {"2003::/16", false}, {"64:ff9b::/96junk", false}}) {
    EXPECT_EQ(TooWideCIDR(in), want) << in;
  }
  // Normalises the address spelling and the digits of the prefix but keeps the host bits, so
  // ::1/064 stays ::1/64. Text that is no address comes back unchanged.
  for (auto [in, want] : {std::pair{"0.0.0.0/08", "0.0.0.0/8"}, {"10.1.2.3/8", "10.1.2.3/8"}, {"1.2.3.4", "1.2.3.4"},
                          {"2001:DB8:0:0::1/064", "2001:db8::1/64"}, {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
                          {"host", "host"}}) {
    EXPECT_EQ(CanonicalCIDR(in), want) << in;
  }
  // The character takes three bytes. A limit of 4 would keep two of them, so the cut moves back to
  // 2; a limit of 5 holds it whole.
  EXPECT_EQ(CutUTF8("ab\xE6\x97\xA5", 4), "ab");
  EXPECT_EQ(CutUTF8("ab\xE6\x97\xA5", 5), "ab\xE6\x97\xA5");
  EXPECT_EQ(CutUTF8("abc", 2), "ab");
}

// ---------------------------------------------------------------- exports

TEST(Export, ExactBytesPerType) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // The UTF-8 byte order mark, expected once at the start of each file.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string type, want;
  } empty[] = {
      {"ips", bom + "client_ip,category,sources,country,rdns,total_requests,first_seen,last_seen,block_state\n"},
      {"blocklist", bom + "client_ip,rule_code,severity,status,offense_count,detected_at,expires_at,unblocked_at,unblocked_by\n"},
  };
  // An empty table still gives a file with its header line, and the file name varies in its digits
  // alone.
  for (const auto& cs : empty) {
    auto r = c.Get("/export?type=" + cs.type, s.cookie);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, cs.want) << cs.type;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_TRUE(std::regex_match(r->get_header_value("Content-Disposition"),
                                 std::regex("attachment; filename=quorvane_" + cs.type + "_[0-9]{8}_[0-9]{6}\\.csv")));
  }
  addProfile(*c.db, "10.0.0.1", "attacker", 5, "web,ssh");
  addProfile(*c.db, "10.0.0.2", "unknown", 9);
  // The first block has the later detection time although its id is smaller, so the expected order
  // shows the export sorting by detection time, newest first. Expired rows are exported too.
  addBlock(*c.db, {.ip = "10.0.0.1", .detected = "2026-01-02 00:00:00"});
  addBlock(*c.db, {.ip = "10.0.0.2", .status = "expired"});
  // One note with a leading space, quotes, a comma and a line break. It has to be quoted, with the
  // inner quotes doubled and the line break kept.
  ASSERT_TRUE(c.db->Exec("UPDATE whitelist_ip SET note = ' a \"b\", c' || char(10) || 'd' WHERE ip_cidr='127.0.0.1'"));
  EXPECT_EQ(c.Get("/export?type=ips", s.cookie)->body,
            empty[0].want + "10.0.0.2,unknown,web,,,9,,,expired\n10.0.0.1,attacker,\"web,ssh\",,,5,,,blocked\n");
  EXPECT_EQ(c.Get("/export?type=blocklist", s.cookie)->body,
            empty[1].want + "10.0.0.1,R1,medium,blocked,1,2026-01-02 00:00:00,,,\n"
                            "10.0.0.2,R1,medium,expired,1,2026-01-01 00:00:00,,,\n");
  // Compared in parts because created_at of the schema's rows depends on when the database was
  // made.
  const std::string wl = c.Get("/export?type=whitelist", s.cookie)->body;
  EXPECT_EQ(wl.rfind(bom + "ip_cidr,note,created_at\n127.0.0.1,", 0), 0u) << wl;
  EXPECT_TRUE(has(wl, "127.0.0.1,\" a \"\"b\"\", c\nd\",")) << wl;
  // A missing type, one in the wrong case and an unknown one are all refused. Type names are
  // matched exactly.
  for (std::string bad : {"", "IPS", "notify"}) {
    auto r = c.Get("/export" + (bad.empty() ? std::string() : "?type=" + bad), s.cookie);
    EXPECT_EQ(r->status, 400) << bad;
    EXPECT_EQ(r->body, "unknown export type\n") << bad;
  }
}

// A cell that begins like a formula gets a single quote in front, inside
// its quotes when it has them; the same characters further in change
// nothing.
TEST(Export, FormulaCellsAreWrittenAsText) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  const std::string bom = "\xEF\xBB\xBF";
  // Removes the schema's rows so that the whole file can be compared.
  ASSERT_TRUE(c.db->Exec("DELETE FROM whitelist_ip"));
  // A tab or carriage return at the start counts as a formula start and also forces quotes. " =x"
  // is quoted for its leading space but gets no single quote, because its first character is not
  // one of those that start a formula.
  struct Case {
    std::string note, cell;
  } cases[] = {
      {"=1+2", "'=1+2"},         {"+1", "'+1"},           {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"}, {"\tx", "\"'\tx\""},     {"\rx", "\"'\rx\""},
      {"=a,b", "\"'=a,b\""},     {"a=b", "a=b"},          {"1-2", "1-2"},
      {" =x", "\" =x\""},
  };
  int n = 0;
  for (const auto& cs : cases) {
    ASSERT_TRUE(c.db->Exec("INSERT INTO whitelist_ip (ip_cidr, note, created_at) VALUES (?, ?, '2026-01-01 00:00:00')",
                           {"10.9.0." + std::to_string(++n), cs.note}));
  }
  std::string want = bom + "ip_cidr,note,created_at\n";
  n = 0;
  for (const auto& cs : cases) want += "10.9.0." + std::to_string(++n) + "," + cs.cell + ",2026-01-01 00:00:00\n";
  EXPECT_EQ(c.Get("/export?type=whitelist", s.cookie)->body, want);

  // An attacker's own PTR name in the address list.
  addProfile(*c.db, "10.0.0.1", "attacker", 5);
  ASSERT_TRUE(c.db->Exec("UPDATE ip_profile SET rdns = '=HYPERLINK(\"http://evil.example\",\"x\")'"));
  // Both rules apply to one cell: the single quote goes inside the outer quotes, and the quotes of
  // the value are doubled.
  EXPECT_TRUE(has(c.Get("/export?type=ips", s.cookie)->body,
                  "\n10.0.0.1,attacker,web,,\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\",5,"));
}

TEST(Export, AQueryThatCannotRunAnswers500) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  // The statement cannot even start, so the status can still be chosen. The next test covers a
  // failure after rows have gone out.
  ASSERT_TRUE(c.db->Exec("DROP TABLE whitelist_ip"));
  auto r = c.Get("/export?type=whitelist", s.cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500) << "the query fails before the download starts";
}

// A row that cannot be read ends the download without its last chunk, so
// the client sees a failed transfer instead of a file that looks whole.
TEST(Export, AnUnreadableRowFailsTheDownload) {
  Console c("", noFirewall);
  auto s = c.SignIn();
  ASSERT_TRUE(c.db->Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
                         "INSERT INTO whitelist_ip (ip_cidr, note) SELECT '10.9.' || (i / 256) || '.' || (i % 256), "
                         "'MARK' || i || '.' || printf('%.300c', 'x') FROM n"));
  const int64_t pageSize = std::stoll(store::testing::Scalar(*c.db, "PRAGMA page_size"));
  // Closed before the file is rewritten, so that pages already held in memory cannot hide the
  // change.
  c.db->Close();
  // Zero the page that holds row 1500: the rows before it are sent first.
  std::string bytes;
  {
    std::ifstream in(c.dir.File("q.db"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = bytes.find("MARK1500.");
  // Without the mark the offset below would be computed from npos and lie outside the buffer.
  ASSERT_NE(at, std::string::npos);
  // Rounds the offset down to the start of its page; with 4096-byte pages, 10000 becomes 8192. A
  // zeroed page has no valid page type, so SQLite reports corruption when it gets there.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at / pageSize * pageSize), pageSize, '\0');
  {
    std::ofstream out(c.dir.File("q.db"), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  log::Capture cap;
  auto r = c.Get("/export?type=whitelist", s.cookie);
  // The result itself must be a failure, since the status line and the first rows were sent before
  // the bad page was reached.
  EXPECT_FALSE(r) << "the download ended as complete: " << (r ? r->body.size() : 0) << " bytes";
  EXPECT_TRUE(cap.Contains("ERROR: [web] export whitelist: ")) << cap.Text();
}

// ---------------------------------------------------------------- gates

TEST(BlockPages, SignedOutRequestsGoToTheLogin) {
  // Runs under a base path to check that the redirect keeps it. The two actions that change data
  // are requested with GET here and must still lead to the login.
  Console c("/console", noFirewall);
  for (std::string p : {"/blocklist", "/ips", "/whitelist", "/export?type=ips", "/unblock", "/ip_block"}) {
    auto r = c.Get("/console" + p);
    EXPECT_EQ(r->status, 302) << p;
    // Compares the beginning alone, so the login address may carry a query.
    EXPECT_EQ(Location(r).rfind("/console/login", 0), 0u) << p << " " << Location(r);
  }
}

// ---------------------------------------------------------------- kernel

// The firewall follows an unblock and a manual block before the redirect
// arrives, and the page marks what a full set leaves out: nftables with a
// capacity of two in a fresh network namespace.
TEST(BlockPages, KernelFollowsBeforeTheRedirect) {
  // Entered before the Console is built, so that its firewall work happens in the new namespace.
  // Where that is not possible the test is skipped rather than failed.
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << ns.Reason();
  // A new namespace starts with its loopback interface down, and local connections need it.
  blocker::testing::IP("link set lo up");
  Console c("", [](config::Config& cfg) {
    cfg.Set("blocklist", "backend", "nftables");
    cfg.Set("blocklist", "nft_max_elements", "2");
  });
  auto s = c.SignIn();
  const std::string token = s.session->CSRFToken;
  // Asks nft for the live set, so the checks do not rely on what the console believes it wrote.
  // Error output is merged in and so appears in the failure messages; a command that could not run
  // gives an empty string.
  auto held = [] {
    proc::Options o;
    o.args = {"nft", "list", "set", "ip", "quorvane", "blocklist"};
    o.mergeStderr = true;
    o.timeout = std::chrono::seconds(10);
    auto out = proc::Run(o);
    return out ? out->out : std::string();
  };
  // Written straight to the database, so nothing is in the firewall until the first post triggers
  // a sync. These two would fill the set on their own.
  addBlock(*c.db, {.ip = "198.51.100.7", .blocked = "2026-01-01 00:00:00"});
  addBlock(*c.db, {.ip = "198.51.100.8", .blocked = "2026-01-02 00:00:00"});
  ASSERT_EQ(c.Post("/ip_block", {{"ip", "203.0.113.9"}, {"csrf_token", token}}, s.cookie)->status, 302);
  // Read at once, without waiting or retrying: the sync has to be finished by the time the
  // redirect arrives. With room for two, the new block and the later of the stored ones remain.
  std::string set = held();
  EXPECT_TRUE(has(set, "203.0.113.9")) << set;
  EXPECT_TRUE(has(set, "198.51.100.8")) << set;
  EXPECT_FALSE(has(set, "198.51.100.7")) << "the oldest block is left out: " << set;
  const std::string page = getPage(c, s, "/blocklist");
  EXPECT_TRUE(has(page, "The blocklist does not fit in the firewall")) << page;
  // The mark must stand beside the address that was left out and not beside one that is in the
  // set.
  EXPECT_TRUE(std::regex_search(page, std::regex("198\\.51\\.100\\.7</a> <span class=\"fm-tag fm-unenforced\"")));
  EXPECT_FALSE(has(page, "198.51.100.8</a> <span class=\"fm-tag fm-unenforced\""));

  // Lifting one block frees a place, and the address left out before must move into it during the
  // same request.
  ASSERT_EQ(c.Post("/unblock", {{"ip", "198.51.100.8"}, {"csrf_token", token}}, s.cookie)->status, 302);
  set = held();
  EXPECT_FALSE(has(set, "198.51.100.8")) << set;
  EXPECT_TRUE(has(set, "198.51.100.7")) << set;
  EXPECT_TRUE(has(set, "203.0.113.9")) << set;
}

}  // namespace
}  // namespace qv::web
