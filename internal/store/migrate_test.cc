/*
 * Writes SQLite files in outdated or edited states, reopens them through the migrating open and
 * reads single values back, to pin what a migration changes and what it must leave alone.
 * OpenWritableNoMigrate lays down the old state, MustOpen or Open then applies the schema and the
 * steps, and Scalar fetches one value as text for comparison. Migration happens at open time, so a
 * test that wants another pass has to drop its handle and open the same path again. The fixture's
 * directory holds the files, and the database handles live inside the tests.
 */
#include <gtest/gtest.h>

#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace qv::store {
namespace {

using testing::MustOpen;
using testing::Scalar;
using testing::TempDir;

// The shape of a database written by an early release, before most of the
// columns the migration steps add.
const char* const kOldSchema = R"SQL(
CREATE TABLE schema_version (version INTEGER NOT NULL, applied_at TEXT NOT NULL DEFAULT (qv_now()));
INSERT INTO schema_version VALUES (12, '2023-01-01 00:00:00');
CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL,
  last_login_at TEXT, last_login_ip TEXT, created_at TEXT NOT NULL DEFAULT '');
CREATE TABLE access_log (id INTEGER PRIMARY KEY AUTOINCREMENT, vhost TEXT NOT NULL DEFAULT 'default',
  client_ip TEXT NOT NULL, req_time TEXT NOT NULL, method TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '',
  query_string TEXT NOT NULL DEFAULT '', protocol TEXT NOT NULL DEFAULT '', status INTEGER NOT NULL,
  bytes_sent INTEGER NOT NULL DEFAULT 0, referer TEXT NOT NULL DEFAULT '', user_agent TEXT NOT NULL DEFAULT '');
INSERT INTO access_log (client_ip, req_time, status) VALUES ('203.0.113.1', '2023-01-01 10:00:00', 404);
CREATE TABLE log_files (id INTEGER PRIMARY KEY, inode INTEGER NOT NULL UNIQUE, file_path TEXT NOT NULL,
  read_offset INTEGER NOT NULL DEFAULT 0, last_parsed_at TEXT);
INSERT INTO log_files (inode, file_path, read_offset, last_parsed_at)
  VALUES (77, '/var/log/apache2/access.log', 4096, '2023-01-02 00:00:00');
CREATE TABLE app_error_path (path TEXT PRIMARY KEY, vhost TEXT NOT NULL DEFAULT '', status INTEGER NOT NULL DEFAULT 0,
  hits INTEGER NOT NULL DEFAULT 0, clients INTEGER NOT NULL DEFAULT 0, first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL, notified_at TEXT);
CREATE INDEX idx_app_error_seen ON app_error_path (last_seen);
INSERT INTO app_error_path (path, vhost, status, hits, clients, first_seen, last_seen)
  VALUES ('/api/x', 'shop', 404, 9, 3, '2023-01-01 00:00:00', '2023-01-02 00:00:00');
CREATE TABLE ip_profile (id INTEGER PRIMARY KEY, client_ip TEXT NOT NULL UNIQUE, category TEXT NOT NULL DEFAULT 'unknown',
  rdns TEXT NOT NULL DEFAULT '', country TEXT NOT NULL DEFAULT '', ua_sample TEXT NOT NULL DEFAULT '',
  total_requests INTEGER NOT NULL DEFAULT 0, first_seen TEXT, last_seen TEXT, updated_at TEXT NOT NULL DEFAULT '');
INSERT INTO ip_profile (client_ip) VALUES ('203.0.113.1');
CREATE TABLE malicious_ip (id INTEGER PRIMARY KEY AUTOINCREMENT, client_ip TEXT NOT NULL UNIQUE, rule_code TEXT NOT NULL,
  severity TEXT NOT NULL, evidence TEXT, status TEXT NOT NULL DEFAULT 'blocked', offense_count INTEGER NOT NULL DEFAULT 1,
  detected_at TEXT NOT NULL, blocked_at TEXT, expires_at TEXT, unblocked_at TEXT, unblocked_by TEXT NOT NULL DEFAULT '');
INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, unblocked_by)
  VALUES ('198.51.100.1', 'R1', 'medium', 'unblocked', 3, '2023-01-01 00:00:00', 'admin'),
         ('198.51.100.2', 'R1', 'medium', 'blocked', 2, '2023-01-01 00:00:00', '');
CREATE TABLE detect_rules (id INTEGER PRIMARY KEY, rule_code TEXT NOT NULL UNIQUE, rule_name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1, threshold INTEGER NOT NULL, window_minutes INTEGER NOT NULL,
  severity TEXT NOT NULL, params TEXT, updated_at TEXT NOT NULL DEFAULT '');
INSERT INTO detect_rules (rule_code, rule_name, threshold, window_minutes, severity, params, updated_at) VALUES
  ('R2', 'x', 5, 10, 'medium', NULL, '2023-06-01 00:00:00'),
  ('R10', 'x', 10, 1440, 'high', '{"paths":["/.env"]}', '2023-01-01 00:00:00'),
  ('R15', 'x', 10, 10, 'high', NULL, '2023-01-01 00:00:00');
CREATE TABLE stats_vhost_daily (id INTEGER PRIMARY KEY, vhost TEXT NOT NULL, stat_date TEXT NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0, attacker_hits INTEGER NOT NULL DEFAULT 0, robot_hits INTEGER NOT NULL DEFAULT 0,
  UNIQUE (vhost, stat_date));
CREATE TABLE agg_state (name TEXT PRIMARY KEY, int_value INTEGER NOT NULL DEFAULT 0, updated_at TEXT NOT NULL DEFAULT '');
INSERT INTO agg_state (name, int_value) VALUES ('rule_pack_version', 3), ('grimlist_version', 0);
CREATE TABLE stats_page_daily (id INTEGER PRIMARY KEY, vhost TEXT NOT NULL, path TEXT NOT NULL, stat_date TEXT NOT NULL,
  hits INTEGER NOT NULL DEFAULT 0, unique_ips INTEGER NOT NULL DEFAULT 0, UNIQUE (vhost, path, stat_date));
INSERT INTO stats_page_daily (vhost, path, stat_date) VALUES ('a', '/x', '2023-01-01');
)SQL";

// gtest builds a new fixture object for each test, so a file made by one test is not carried into
// the next through dir_.
class MigrateTest : public ::testing::Test {
 protected:
  // Writes kOldSchema plus extraSQL to old.db without migrating, then returns a handle from the
  // migrating open, so the caller only sees the result. Call it once per test: the old schema has
  // plain CREATE TABLE statements, which fail when run on the same file again.
  std::unique_ptr<DB> openOld(const std::string& extraSQL = "") {
    std::string path = dir_.File("old.db");
    {
      // The inner block ends this connection before the path is opened again, so the migration
      // starts from a file nobody else holds.
      auto raw = OpenWritableNoMigrate(path);
      // EXPECT rather than ASSERT, because the fatal form returns void and cannot stand in a
      // function that returns a value.
      EXPECT_TRUE(raw->ExecScript(std::string(kOldSchema) + extraSQL));
    }
    return MustOpen(path);
  }
  TempDir dir_;
};

// Takes one old file through the whole migration. The version list "12,27" shows that the old row
// stays and a single row is added for the version reached, not one per step. The rule count of 15
// is the three old rules plus the twelve the schema seeds; the seeds for R2, R10 and R15 are
// ignored because those codes exist. A table added to the schema raises the expected 29.
TEST_F(MigrateTest, OldDatabaseReachesCurrentVersion) {
  auto db = openOld();
  ASSERT_TRUE(db);
  // Each query yields one value, with several columns joined by || to check them together.
  // "4096|0|0||1" reads as offset 4096 kept, birth 0, head length 0, empty digest and
  // missing_since NULL. "3,0" means the unblocked address took over its offense count of 3 while
  // the blocked one stayed at 0.
  struct Check {
    const char* sql;
    const char* want;
  } checks[] = {
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", "29"},
      {"SELECT group_concat(version) FROM schema_version", "12,27"},
      // a log's offset kept, with no mark yet and met by the last pass
      {"SELECT read_offset || '|' || file_birth || '|' || head_len || '|' || head_digest || '|' || "
       "(missing_since IS NULL) FROM log_files WHERE inode = 77",
       "4096|0|0||1"},
      // columns added in place, existing rows kept
      {"SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'must_change_password'", "1"},
      {"SELECT path_norm || '|' || source FROM access_log", "|"},
      {"SELECT city || latitude || longitude || sources FROM ip_profile", "0.00.0web"},
      {"SELECT COUNT(*) FROM pragma_table_info('stats_vhost_daily')", "13"},
      // exemptions granted before the column existed stay in force
      {"SELECT group_concat(unblocked_offense_count) FROM (SELECT * FROM malicious_ip ORDER BY id)", "3,0"},
      {"SELECT origin || matched_rules || source FROM malicious_ip LIMIT 1", ""},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_malicious_origin'", "1"},
      // the rules page's 30-day sums read an index an older database lacked
      {"SELECT group_concat(name) FROM pragma_index_info('idx_rule_hit_time_sums')", "pass_time,rule_code,hits,blocked"},
      // integer versions become version strings
      {"SELECT text_value FROM agg_state WHERE name = 'rule_pack_version'", "1.0.3"},
      {"SELECT text_value FROM agg_state WHERE name = 'grimlist_version'", ""},
      // rekeyed app_error_path keeps its rows and index
      {"SELECT COUNT(*) FROM pragma_table_info('app_error_path') WHERE pk > 0", "2"},
      {"SELECT vhost || path || hits || ips FROM app_error_path", "shop/api/x9"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_app_error_seen'", "1"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'app_error_path_v14'", "0"},
      // R2 was edited after the database was created: kept as the operator left it
      {"SELECT threshold || '/' || user_modified FROM detect_rules WHERE rule_code = 'R2'", "5/1"},
      // R15 and R10 still held the old factory values: retuned
      {"SELECT threshold || '/' || window_minutes FROM detect_rules WHERE rule_code = 'R15'", "20/1440"},
      {"SELECT threshold FROM detect_rules WHERE rule_code = 'R10'", "1"},
      {"SELECT params FROM detect_rules WHERE rule_code = 'R10'", R"({"paths":["/.env","/.svn/wc.db","/.svn/entries"]})"},
      {"SELECT COUNT(*) FROM detect_rules", "15"},
      {"SELECT COUNT(*) FROM stats_page_daily", "0"},
      {"SELECT value FROM app_settings WHERE name = 'maintenance.page_daily_purged'", "1"},
  };
  // Non-fatal checks, so one wrong value does not hide the rest; the query text is printed to tell
  // which row failed.
  for (const auto& c : checks) EXPECT_EQ(Scalar(*db, c.sql), c.want) << c.sql;
}

// Guards the rule that the steps can be repeated: opening a migrated file once more must not alter
// rules, add a version row or change any table or index definition.
TEST_F(MigrateTest, SecondRunChangesNothing) {
  auto db = openOld();
  ASSERT_TRUE(db);
  // Joins the three kinds of state into one string. ifnull is needed because || with a NULL params
  // gives NULL, which group_concat skips, and a change to that rule would then go unseen. The
  // capture is by reference, so the later call reads the reopened handle.
  auto snapshot = [&] {
    return Scalar(*db, "SELECT group_concat(rule_code || threshold || window_minutes || user_modified || "
                       "ifnull(params,'')) FROM detect_rules") +
           Scalar(*db, "SELECT COUNT(*) FROM schema_version") +
           Scalar(*db, "SELECT group_concat(sql) FROM sqlite_master");
  };
  std::string before = snapshot();
  // Copied into a string of its own, because the handle it came from is destroyed on the next
  // line.
  std::string path = db->Path();
  db.reset();
  db = MustOpen(path);
  EXPECT_EQ(snapshot(), before);
}

// A retune must match the complete old factory pair and an unset user_modified. 10/10 untouched
// becomes 20/1440, the same pair marked as modified stays, and 10/60 stays because only the
// threshold matches. The files are already at the current version when edited, so the retune
// cannot depend on the version number rising.
TEST_F(MigrateTest, RetunesTouchOnlyUntouchedFactoryValues) {
  struct Case {
    const char* name;
    const char* setup;  // run on a current database, then user_modified etc. as given
    const char* want;
  } cases[] = {
      {"old default, untouched", "UPDATE detect_rules SET threshold=10, window_minutes=10 WHERE rule_code='R15'", "20/1440"},
      {"old default, operator's choice",
       "UPDATE detect_rules SET threshold=10, window_minutes=10, user_modified=1 WHERE rule_code='R15'", "10/10"},
      {"other window", "UPDATE detect_rules SET threshold=10, window_minutes=60 WHERE rule_code='R15'", "10/60"},
  };
  for (const auto& c : cases) {
    // The case name becomes the file name, so names must differ for each case to start from a
    // fresh database.
    std::string path = dir_.File(std::string(c.name) + ".db");
    {
      // This first open creates the current schema with factory rules, which the setup statement
      // then winds back.
      auto db = MustOpen(path);
      ASSERT_TRUE(db->Exec(c.setup)) << c.name;
    }
    // The second open is the one under test; it meets the values written above.
    auto db = MustOpen(path);
    EXPECT_EQ(Scalar(*db, "SELECT threshold || '/' || window_minutes FROM detect_rules WHERE rule_code='R15'"),
              c.want)
        << c.name;
  }
}

// Covers adding a path to a rule's JSON list: nothing to add, text that cannot be parsed, and a
// list that lacks the entry.
TEST_F(MigrateTest, RulePathsAddedOnlyToExistingLists) {
  std::string path = dir_.File("q.db");
  {
    auto db = MustOpen(path);
    // The list already holds ".svn/", and the number 7 checks that an element which is not a
    // string does no harm.
    ASSERT_TRUE(db->Exec(R"(UPDATE detect_rules SET params = '{"zeta":1,"paths":["a",".svn/",7]}' WHERE rule_code='R2')"));
    // Unparsable params must neither stop the open nor be replaced.
    ASSERT_TRUE(db->Exec(R"(UPDATE detect_rules SET params = 'not json' WHERE rule_code='R10')"));
  }
  auto db = MustOpen(path);
  // The text comes back exactly as written, with "zeta" still ahead of "paths", so a list that
  // needs no addition is not serialised again.
  EXPECT_EQ(Scalar(*db, "SELECT params FROM detect_rules WHERE rule_code='R2'"), R"({"zeta":1,"paths":["a",".svn/",7]})");
  EXPECT_EQ(Scalar(*db, "SELECT params FROM detect_rules WHERE rule_code='R10'"), "not json");
  // Without ".svn/" in the list, the next open has something to add.
  ASSERT_TRUE(db->Exec(R"(UPDATE detect_rules SET params = '{"zeta":1,"paths":["a"]}' WHERE rule_code='R2')"));
  db.reset();
  db = MustOpen(path);
  // Here the value was rewritten: the entry is appended after "a", and the keys now come out in
  // sorted order. The unrelated "zeta" key survives.
  EXPECT_EQ(Scalar(*db, "SELECT params FROM detect_rules WHERE rule_code='R2'"), R"({"paths":["a",".svn/"],"zeta":1})");
}

TEST_F(MigrateTest, FailedRekeyLeavesDatabaseUsable) {
  // An old table whose rows cannot be copied (NULL path violates the new NOT NULL
  // key) makes the rebuild fail; the old table must survive intact and no
  // leftover may block later attempts.
  std::string path = dir_.File("q.db");
  {
    // The table already has the ips column, and path carries no NOT NULL, so the NULL row can be
    // stored here and is what breaks the copy.
    auto raw = OpenWritableNoMigrate(path);
    ASSERT_TRUE(raw->ExecScript(
        "CREATE TABLE app_error_path (path TEXT, vhost TEXT NOT NULL DEFAULT '', status INTEGER NOT NULL DEFAULT 0,"
        " hits INTEGER NOT NULL DEFAULT 0, clients INTEGER NOT NULL DEFAULT 0, ips TEXT NOT NULL DEFAULT '',"
        " first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, notified_at TEXT);"
        "INSERT INTO app_error_path (path, first_seen, last_seen) VALUES (NULL, 'a', 'b');"));
  }
  // Open is called directly because the error it returns is examined below.
  auto db = Open(path);
  ASSERT_FALSE(db);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(db.error().message().rfind("migrate v14 app_error_path key: ", 0), 0u) << db.error().message();
  // Inspecting through the non-migrating open keeps the check from starting another attempt.
  auto raw = OpenWritableNoMigrate(path);
  EXPECT_EQ(Scalar(*raw, "SELECT COUNT(*) FROM app_error_path"), "1");
  EXPECT_EQ(Scalar(*raw, "SELECT COUNT(*) FROM sqlite_master WHERE name='app_error_path_v14'"), "0");
  // Once the bad row is mended the next open completes.
  ASSERT_TRUE(raw->Exec("UPDATE app_error_path SET path = '/x'"));
  // Closes the inspecting handle before the retry, which now finds a valid key of '' and '/x'.
  raw.reset();
  EXPECT_TRUE(MustOpen(path));
}

}  // namespace
}  // namespace qv::store
