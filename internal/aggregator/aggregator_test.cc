/*
 * Tests one aggregation pass two ways. The first group loads a small temporary database with
 * hand-written log rows, calls Run and compares the summary tables with figures worked out by
 * hand. The second group writes the same rows, category changes, blocks and purges to two or three
 * databases, runs each with a different way of counting and requires equal text dumps, with the
 * plain whole-buffer statements as the reference. The clock and time zone are set before each
 * test, because some results carry the program's time. The global test seams are put back after
 * use, since they would otherwise steer later passes.
 */
#include "internal/aggregator/aggregator.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/store/testutil.h"

namespace qv::aggregator {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Forty requests from five addresses to two sites over three hours.
void addFortyRequests(store::DB& db) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(db.Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, status) VALUES (?, ?, ?, ?, ?)",
                        {i % 2 ? "v" : "w", fmt::format("192.0.2.{}", i % 5),
                         fmt::format("2026-03-01 {:02}:{:02}:00", 10 + i % 3, i), fmt::format("/p{}", i % 7),
                         i % 3 ? 404 : 200}));
  }
}

// Every row of the tables aggregation writes, as one text.
std::string dumpAll(store::DB& db) {
  // The access_log_cutoff row is left out on purpose: tests compare dumps taken before and after a
  // purge is recorded, which changes that row and should change nothing else. The pairs in
  // ip_vhost_seen are not dumped either, only their watermark in agg_state.
  std::string out;
  // Each query sorts in an inner select, so that equal tables give equal text whatever order their
  // rows were stored in. In SQL, joining text with a NULL gives NULL, and group_concat skips
  // NULLs, so without ifnull a profile lacking a sighting time would vanish from the dump
  // unnoticed.
  for (const char* sql : {
           "SELECT group_concat(x, ';') FROM (SELECT vhost||'|'||stat_hour||'|'||requests||'|'||unique_ips||'|'||"
           "bytes_sent||'|'||err_4xx||'|'||err_5xx AS x FROM stats_hourly ORDER BY vhost, stat_hour)",
           "SELECT group_concat(x, ';') FROM (SELECT vhost||'|'||stat_date||'|'||requests||'|'||attacker_hits||'|'||"
           "robot_hits||'|'||fixed_hits||'|'||app_hits||'|'||unique_ips||'|'||attacker_ips||'|'||robot_ips||'|'||"
           "fixed_ips||'|'||app_ips AS x FROM stats_vhost_daily ORDER BY vhost, stat_date)",
           "SELECT group_concat(x, ';') FROM (SELECT client_ip||'|'||category||'|'||total_requests||'|'||"
           "ifnull(first_seen,'-')||'|'||ifnull(last_seen,'-')||'|'||ua_sample||'|'||sources AS x "
           "FROM ip_profile ORDER BY client_ip)",
           "SELECT group_concat(x, ';') FROM (SELECT stat_date||'|'||client_ip||'|'||requests||'|'||err_403_404||"
           "'|'||err_404_paths AS x FROM ip_daily_stats ORDER BY stat_date, client_ip)",
           "SELECT group_concat(x, ';') FROM (SELECT path||'|'||client_ip||'|'||first_seen AS x "
           "FROM attack_path_seen ORDER BY path, client_ip)",
           "SELECT group_concat(x, ';') FROM (SELECT name||'|'||int_value AS x FROM agg_state "
           "WHERE name != 'access_log_cutoff' ORDER BY name)",
       }) {
    out += Scalar(db, sql) + "\n";
  }
  return out;
}

// Every pass here runs in Taipei time on a set clock.
class TaipeiClockTest : public ::testing::Test {
 protected:
  // The zone comes first because the text is then read as local time; parsed before tzset, the
  // same text could mean another instant.
  void setClock(const char* at) {
    setenv("TZ", "Asia/Taipei", 1);
    tzset();
    now_.emplace(*ParseLocal(at));
  }
  // Optional because the clock can only be built once the zone and the time are known. It lasts as
  // long as the fixture, so it covers the whole test body.
  std::optional<FakeNow> now_;
};

// Gives each test one new database in its own directory, with short helpers for adding log rows
// and reading back single values.
class AggregatorTest : public TaipeiClockTest {
 protected:
  void SetUp() override {
    setClock("2026-03-02 12:00:00");
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
  }

  // The path is stored as path_norm too. Log ids follow the order of the calls, which is why the
  // tests can expect a watermark equal to the number of rows added.
  void Access(std::string_view vhost, std::string_view ip, std::string_view time, std::string_view path,
              int status, int bytes = 100, std::string_view ua = "Mozilla/5.0") {
    auto s = db_->Exec(
        "INSERT INTO access_log (vhost, client_ip, req_time, path, path_norm, status, bytes_sent, user_agent) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {vhost, ip, time, path, path, status, bytes, ua});
    // An ASSERT in a helper returns from the helper only. The test body carries on, so the message
    // has to say what went wrong.
    ASSERT_TRUE(s) << s.error().message();
  }
  void Auth(std::string_view ip, std::string_view time, std::string_view source) {
    auto s = db_->Exec("INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES (?, ?, 'root', ?)",
                       {ip, time, source});
    ASSERT_TRUE(s) << s.error().message();
  }
  void Exec(std::string_view sql, const store::Args& args = {}) {
    auto s = db_->Exec(sql, args);
    ASSERT_TRUE(s) << sql << ": " << s.error().message();
  }
  std::string Q(std::string_view sql, const store::Args& args = {}) { return Scalar(*db_, sql, args); }

  std::string Dump() { return dumpAll(*db_); }

  // Members are destroyed in reverse order, so the database handle goes before the directory that
  // holds its file. Keep dir_ declared first.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

// The expected figures can be traced by hand. The 10 o'clock hour of a.example has six rows from
// two addresses, 1000 + 500 = 1500 bytes and four 4xx answers (three 404 and one 403). The 11
// o'clock hour has one 404 and one 503, which land in separate error columns.
TEST_F(AggregatorTest, FoldsBufferIntoStatisticsAndProfiles) {
  Access("a.example", "198.51.100.1", "2026-03-01 10:05:00", "/index.html", 200, 1000, "Mozilla/5.0 A");
  Access("a.example", "198.51.100.1", "2026-03-01 10:40:00", "/style.css", 200, 500, "Mozilla/5.0 B");
  Access("a.example", "203.0.113.9", "2026-03-01 10:41:00", "/wp-login.php", 404, 0, "curl/8.0");
  Access("a.example", "203.0.113.9", "2026-03-01 10:42:00", "/wp-login.php", 404, 0, "curl/8.0");
  Access("a.example", "203.0.113.9", "2026-03-01 10:43:00", "/.env", 403, 0, "curl/8.0");
  Access("a.example", "203.0.113.9", "2026-03-01 10:44:00", "", 404, 0, "curl/8.0");
  Access("a.example", "192.0.2.7", "2026-03-01 11:00:00", "/admin", 404, 0, "x");
  Access("a.example", "192.0.2.8", "2026-03-01 11:01:00", "/boom", 503, 0, "x");
  Access("b.example", "198.51.100.1", "2026-03-02 00:10:00", "/", 200, 42, "Mozilla/5.0 C");
  // 203.0.113.9 is blocked and already profiled as an attacker; 192.0.2.7 was
  // blocked once and unblocked since; 192.0.2.8 never.
  Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, status) VALUES "
       "('203.0.113.9', 'R1', 'medium', '2026-03-01 10:44:00', 'blocked'), "
       "('192.0.2.7', 'R2', 'medium', '2026-03-01 11:00:00', 'unblocked')");
  Exec("INSERT INTO ip_profile (client_ip, category, total_requests, first_seen, last_seen) "
       "VALUES ('203.0.113.9', 'attacker', 10, '2026-02-01 00:00:00', '2026-02-02 00:00:00')");

  log::Capture cap;
  ASSERT_TRUE(aggregator::Run(*db_));

  EXPECT_EQ(Q("SELECT group_concat(x, ';') FROM (SELECT vhost||'|'||stat_hour||'|'||requests||'|'||unique_ips||'|'||"
              "bytes_sent||'|'||err_4xx||'|'||err_5xx AS x FROM stats_hourly ORDER BY vhost, stat_hour)"),
            "a.example|2026-03-01 10:00:00|6|2|1500|4|0;"
            "a.example|2026-03-01 11:00:00|2|2|0|1|1;"
            "b.example|2026-03-02 00:00:00|1|1|42|0|0");
  // Hit counters use the categories at fold time; address counters too here.
  EXPECT_EQ(Q("SELECT group_concat(x, ';') FROM (SELECT vhost||'|'||stat_date||'|'||requests||'|'||attacker_hits||'|'||"
              "unique_ips||'|'||attacker_ips AS x FROM stats_vhost_daily ORDER BY vhost, stat_date)"),
            "a.example|2026-03-01|8|4|4|1;b.example|2026-03-02|1|0|1|0");
  // The sample comes from the newest of the three rows, and the profile spans both sites and both
  // days.
  EXPECT_EQ(Q("SELECT total_requests||'|'||first_seen||'|'||last_seen||'|'||ua_sample||'|'||sources||'|'||category "
              "FROM ip_profile WHERE client_ip = '198.51.100.1'"),
            "3|2026-03-01 10:05:00|2026-03-02 00:10:00|Mozilla/5.0 C|web|unknown");
  // An existing profile keeps its earlier first sighting and adds the new rows.
  EXPECT_EQ(Q("SELECT total_requests||'|'||first_seen||'|'||last_seen FROM ip_profile WHERE client_ip = '203.0.113.9'"),
            "14|2026-02-01 00:00:00|2026-03-01 10:44:00");
  EXPECT_EQ(Q("SELECT group_concat(x, ';') FROM (SELECT stat_date||'|'||client_ip||'|'||requests||'|'||err_403_404||"
              "'|'||err_404_paths AS x FROM ip_daily_stats ORDER BY stat_date, client_ip)"),
            "2026-03-01|192.0.2.7|1|1|1;2026-03-01|192.0.2.8|1|0|0;2026-03-01|198.51.100.1|2|0|0;"
            "2026-03-01|203.0.113.9|4|4|2;2026-03-02|198.51.100.1|1|0|0");
  // Empty paths are left out; an unblocked address still counts; first_seen is the program's clock.
  EXPECT_EQ(Q("SELECT group_concat(x, ';') FROM (SELECT path||'|'||client_ip||'|'||first_seen AS x "
              "FROM attack_path_seen ORDER BY path, client_ip)"),
            "/.env|203.0.113.9|2026-03-02 12:00:00;/admin|192.0.2.7|2026-03-02 12:00:00;"
            "/wp-login.php|203.0.113.9|2026-03-02 12:00:00");
  // Nine access rows give id 9 in three watermarks. No authentication row was added, and no
  // watermark for that log appears.
  EXPECT_EQ(Q("SELECT group_concat(name||'='||int_value, ',') FROM (SELECT * FROM agg_state ORDER BY name)"),
            "ip_profile_last_id=9,ip_vhost_last_id=9,stats_vhost_daily_last_id=9");
  EXPECT_TRUE(cap.Contains(
      "INFO aggregate done: stats_hourly=3 rows, ip_profile spanned ~9 new access rows and ~0 new auth rows, "
      "stats_vhost_daily spanned ~9 new rows\n"))
      << cap.Text();
}

TEST_F(AggregatorTest, SecondPassChangesNothingAndNewRowsFoldOnce) {
  Access("a.example", "198.51.100.1", "2026-03-01 10:05:00", "/", 200);
  Access("a.example", "198.51.100.2", "2026-03-01 10:06:00", "/x", 404);
  Auth("198.51.100.3", "2026-03-01 10:07:00", "sshd");
  ASSERT_TRUE(aggregator::Run(*db_));
  // The dump includes the watermarks, so the comparison also shows that a pass without new rows
  // leaves them where they were.
  std::string first = Dump();
  {
    log::Capture cap;
    ASSERT_TRUE(aggregator::Run(*db_));
    EXPECT_TRUE(cap.Contains("ip_profile spanned ~0 new access rows and ~0 new auth rows, "
                             "stats_vhost_daily spanned ~0 new rows"))
        << cap.Text();
  }
  EXPECT_EQ(Dump(), first);

  // The new row falls in an hour and day already counted, from an address already known. The
  // profile goes from 1 to 2; folding the old row again would give 3. The day has three requests
  // but still two addresses, since distinct counts are taken afresh and not added up.
  Access("a.example", "198.51.100.1", "2026-03-01 10:30:00", "/", 200);
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT total_requests FROM ip_profile WHERE client_ip = '198.51.100.1'"), "2");
  EXPECT_EQ(Q("SELECT requests||'|'||unique_ips FROM stats_vhost_daily"), "3|2");
  EXPECT_EQ(Q("SELECT requests FROM stats_hourly"), "3");
}

// The daemon names sshd and ftpd show up in a profile as ssh and ftp. An address seen only in the
// authentication log gets a profile with an empty user agent sample, and a repeated source is
// listed once.
TEST_F(AggregatorTest, AuthenticationSourcesJoinTheProfile) {
  Auth("192.0.2.1", "2026-03-01 09:00:00", "sshd");
  Auth("192.0.2.1", "2026-03-01 09:01:00", "sshd");
  Auth("192.0.2.2", "2026-03-01 09:02:00", "ftpd");
  Auth("192.0.2.3", "2026-03-01 09:03:00", "ftpd");
  Auth("192.0.2.3", "2026-03-01 09:04:00", "sshd");
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT group_concat(x, ';') FROM (SELECT client_ip||'|'||total_requests||'|'||ua_sample||'|'||sources "
              "AS x FROM ip_profile ORDER BY client_ip)"),
            "192.0.2.1|2||ssh;192.0.2.2|1||ftp;192.0.2.3|2||ftp,ssh");
  EXPECT_EQ(Q("SELECT int_value FROM agg_state WHERE name = 'ip_profile_auth_last_id'"), "5");

  // Web rows later: web is appended once, the sample is set, counts add up.
  Access("a.example", "192.0.2.1", "2026-03-01 11:00:00", "/", 200, 1, "Mozilla/5.0 X");
  Auth("192.0.2.1", "2026-03-01 12:00:00", "sshd");
  ASSERT_TRUE(aggregator::Run(*db_));
  // A second web row in a pass of its own checks that web is not appended again to a list that
  // already has it. The total of 5 is three authentication rows plus two web rows.
  Access("a.example", "192.0.2.1", "2026-03-01 13:00:00", "/", 200, 1, "Mozilla/5.0 Y");
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT total_requests||'|'||ua_sample||'|'||sources||'|'||first_seen||'|'||last_seen "
              "FROM ip_profile WHERE client_ip = '192.0.2.1'"),
            "5|Mozilla/5.0 Y|ssh,web|2026-03-01 09:00:00|2026-03-01 13:00:00");
}

// With nothing in the buffer, a missing daily row is built by adding up its hourly rows: site a
// gets 5 + 7 = 12 requests and 2 + 3 = 5 addresses, so an address present in both hours would
// count twice. Site b already has a daily row, and its 99 stays.
TEST_F(AggregatorTest, EmptyBuffersBackfillDailyRowsFromHourly) {
  Exec("INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips) VALUES "
       "('a', '2026-01-01 10:00:00', 5, 2), ('a', '2026-01-01 11:00:00', 7, 3), ('b', '2026-01-02 00:00:00', 1, 1)");
  Exec("INSERT INTO stats_vhost_daily (vhost, stat_date, requests) VALUES ('b', '2026-01-02', 99)");
  Exec("DELETE FROM agg_state WHERE name = 'stats_vhost_daily_last_id'");
  log::Capture cap;
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT group_concat(x, ';') FROM (SELECT vhost||'|'||stat_date||'|'||requests||'|'||unique_ips AS x "
              "FROM stats_vhost_daily ORDER BY vhost)"),
            "a|2026-01-01|12|5;b|2026-01-02|99|0");
  // An empty buffer must not wipe the hourly history, which outlives the log rows it was made
  // from.
  EXPECT_EQ(Q("SELECT COUNT(*) FROM stats_hourly"), "3");
  EXPECT_TRUE(cap.Contains("INFO aggregate done: stats_hourly=0 rows, ip_profile spanned ~0 new access rows and ~0 "
                           "new auth rows, stats_vhost_daily spanned ~0 new rows"))
      << cap.Text();

  // Only days before the buffer's first day are back-filled.
  Exec("INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips) VALUES ('c', '2026-03-01 08:00:00', 4, 4)");
  Access("c", "192.0.2.1", "2026-03-01 09:00:00", "/", 200);
  ASSERT_TRUE(aggregator::Run(*db_));
  // The buffer's first day is March 1st, so that day is counted from the buffer and gives 1. Had
  // it been back-filled, the 4 requests of the 08:00 hourly row would show up here.
  EXPECT_EQ(Q("SELECT requests FROM stats_vhost_daily WHERE vhost = 'c'"), "1");
  // A daily row of a buffered day for which the buffer holds no rows of its
  // own keeps its counts.
  Exec("INSERT INTO stats_vhost_daily (vhost, stat_date, unique_ips) VALUES ('z', '2026-03-01', 7)");
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT unique_ips FROM stats_vhost_daily WHERE vhost = 'z'"), "7");
  EXPECT_EQ(Q("SELECT unique_ips FROM stats_vhost_daily WHERE vhost = 'c'"), "1");
  // The missing watermark read as 0 and was created.
  EXPECT_EQ(Q("SELECT int_value FROM agg_state WHERE name = 'stats_vhost_daily_last_id'"), "1");
}

// The 10 o'clock hour starts with three requests from two addresses. After the cut at 10:40 only
// the row of 10:50 is left, so a plain recount would store 1 and 1. The dump must stay the same
// because both the hour and the day begin before the cut-off.
TEST_F(AggregatorTest, PartlyPurgedPeriodsDoNotShrink) {
  Access("a", "192.0.2.1", "2026-03-01 10:05:00", "/x", 404, 10);
  Access("a", "192.0.2.2", "2026-03-01 10:30:00", "/y", 404, 10);
  Access("a", "192.0.2.1", "2026-03-01 10:50:00", "/z", 404, 10);
  Access("a", "192.0.2.1", "2026-03-01 12:00:00", "/", 200, 10);
  Access("a", "192.0.2.3", "2026-03-02 09:00:00", "/", 200, 10);
  ASSERT_TRUE(aggregator::Run(*db_));
  std::string whole = Dump();

  // Maintenance cuts the buffer inside the 10 o'clock hour of March 1st.
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->conn().Exec("DELETE FROM access_log WHERE req_time < ?", {"2026-03-01 10:40:00"}));
    ASSERT_TRUE(RecordBufferCutoff(tx->conn(), "2026-03-01 10:40:00"));
    // If this older time replaced the stored one, the 10 o'clock hour would begin after the
    // cut-off, pass for complete and shrink to the one row left.
    ASSERT_TRUE(RecordBufferCutoff(tx->conn(), "2026-02-01 00:00:00"));  // never moves back
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Dump(), whole);

  // Whole periods after the cut-off are still recomputed from the buffer:
  // 192.0.2.3 turns attacker, and its day's address count follows.
  {
    // The lease is held in a block of its own so that it is given back before the next pass. The
    // pair carries the category before the change. March 2nd has no new rows, so the note is what
    // tells the pass to count that day's addresses again.
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(NoteCategoryChanges(**lease, {{"192.0.2.3", "unknown"}}));
  }
  Exec("UPDATE ip_profile SET category = 'attacker' WHERE client_ip = '192.0.2.3'");
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT attacker_ips FROM stats_vhost_daily WHERE stat_date = '2026-03-02'"), "1");
  // A late row in the partly purged hour still counts once the stored value is passed.
  Access("a", "192.0.2.9", "2026-03-01 10:45:00", "/", 200, 10);
  // Three late rows are needed to show the effect. With the remaining row of 10:50 the buffer
  // holds four requests from two addresses, and 4 exceeds the stored 3. After one late row the
  // recount would be 2, and the stored 3 would stand.
  Access("a", "192.0.2.9", "2026-03-01 10:46:00", "/", 200, 10);
  Access("a", "192.0.2.9", "2026-03-01 10:47:00", "/", 200, 10);
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT requests||'|'||unique_ips FROM stats_hourly WHERE stat_hour = '2026-03-01 10:00:00'"), "4|2");
}

// Dropping a table makes one statement of the pass fail, and the error names the step that failed.
TEST_F(AggregatorTest, FailureRollsBackEveryChange) {
  Access("a", "192.0.2.1", "2026-03-01 10:05:00", "/x", 404);
  Exec("DROP TABLE ip_daily_stats");
  auto s = aggregator::Run(*db_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("upsert ip_daily_stats: ")) << s.error().message();
  EXPECT_EQ(Q("SELECT COUNT(*) FROM ip_profile"), "0");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM stats_hourly"), "0");
  // The watermarks must go back together with the counts. If they stayed ahead, the next pass
  // would skip a row that was never stored.
  EXPECT_EQ(Q("SELECT SUM(int_value) FROM agg_state"), "0");
}

// The folds also work outside Run, on a connection without an explicit transaction. The first call
// returns 2 - 0 = 2 and moves the watermark; the second finds nothing above it and returns 0.
TEST_F(AggregatorTest, FoldsRunOnALeasedConnection) {
  Access("a", "192.0.2.1", "2026-03-01 10:05:00", "/x", 404);
  Access("a", "192.0.2.1", "2026-03-01 10:06:00", "/x", 404);
  auto lease = db_->Acquire();
  ASSERT_TRUE(lease);
  auto span = UpdateIpProfile(**lease);
  ASSERT_TRUE(span);
  EXPECT_EQ(*span, 2);
  auto again = UpdateIpProfile(**lease);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  auto wm = getWatermark(**lease, "no_such_row");
  ASSERT_TRUE(wm);
  EXPECT_EQ(*wm, 0);
}

// Holds no database of its own: each test opens the ones it compares side by side.
class AggregatorEquivalence : public TaipeiClockTest {
 protected:
  // All passes of a test share this set time, so first_seen in attack_path_seen is the same in
  // every database however long the passes take. The date lies after the generated traffic.
  void SetUp() override { setClock("2026-03-04 12:00:00"); }
};

// Random traffic over three days and five virtual hosts, folded pass after
// pass: the passes that recompute only what changed and the whole-buffer
// passes counted in memory leave every table exactly as the whole-buffer
// statements, through new rows in old hours, category changes, blocks,
// purges that cut a day and an hour, and handles opened anew (the state a
// pass starts from in a fresh process).
TEST_F(AggregatorEquivalence, ChangedOnlyAndCountedEqualWholeBuffer) {
  TempDir dir;
  auto whole = MustOpen(dir.File("whole.db"));
  auto counted = MustOpen(dir.File("counted.db"));
  auto changed = MustOpen(dir.File("changed.db"));
  ASSERT_TRUE(whole && counted && changed);
  const auto all = [&] { return std::vector<store::DB*>{whole.get(), counted.get(), changed.get()}; };
  // The fixed seed makes each run repeat the same rows. Draws are reduced with % instead of a
  // library distribution, whose results may differ between standard libraries.
  std::mt19937 rng(3120);
  const char* cats[] = {"attacker", "app_client", "robot_good", "robot_bad", "ad_crawler", "fixed_user", "unknown"};
  const char* paths[] = {"/", "/a", "/b", "/.env", "/wp-login.php", ""};
  const int statuses[] = {200, 200, 302, 403, 404, 404, 500, 503};
  // A round's writes, made in one transaction on each database.
  std::vector<std::pair<std::string_view, store::Args>> ops;
  // Only a view of the SQL text is kept until apply runs, so pass string literals.
  auto both = [&](std::string_view sql, const store::Args& args) { ops.emplace_back(sql, args); };
  // Every database gets the same statements in the same order. Log ids then agree, which matters
  // because the dumps compare watermarks as well.
  auto apply = [&] {
    for (auto* db : all()) {
      auto tx = db->Begin();
      ASSERT_TRUE(tx);
      for (const auto& [sql, args] : ops) ASSERT_TRUE(tx->conn().Exec(sql, args)) << sql;
      ASSERT_TRUE(tx->Commit());
    }
    ops.clear();
  };
  // The switches are global, so they are reset before the assertion, which leaves the lambda when
  // it fails.
  auto pass = [&](bool wholeBuffer, bool plain, store::DB& db) {
    g_wholeBuffer = wholeBuffer;
    g_plainStatements = plain;
    auto s = aggregator::Run(db);
    g_wholeBuffer = g_plainStatements = false;
    ASSERT_TRUE(s) << s.error().message();
  };
  // The first database is the reference, the second counts the whole buffer in memory, and the
  // third uses the normal choice and recomputes what changed.
  auto passes = [&] {
    pass(true, true, *whole);
    pass(true, false, *counted);
    pass(false, false, *changed);
  };
  int minute = 0;  // rows move forward through three days, with stragglers
  for (int round = 0; round < 40; ++round) {
    const int rows = static_cast<int>(rng() % 300);
    for (int i = 0; i < rows; ++i) {
      // Time moves on by 0 to 2 minutes per row. About one row in ten is then set back by up to
      // 1499 minutes, a little over a day, and so lands in hours already folded. Taking the minute
      // modulo 4300 keeps all rows before 23:41 on March 3rd.
      minute += static_cast<int>(rng() % 3);
      int at = rng() % 10 == 0 ? std::max(0, minute - static_cast<int>(rng() % 1500)) : minute;
      std::string t = FormatLocal(*ParseLocal("2026-03-01 00:00:00") + std::chrono::minutes(at % 4300) +
                                  std::chrono::seconds(rng() % 60));
      std::string ip = fmt::format("192.0.2.{}", rng() % 60);
      // A few addresses probe many paths.
      const bool probe = ip.ends_with("7") && rng() % 4 != 0;
      // The probing addresses are those ending in 7, six of the sixty. About three in four of
      // their requests ask for one of fifty paths and get a 404, which drives up the count of
      // distinct failed paths.
      std::string path = probe ? fmt::format("/probe{}", rng() % 50) : paths[rng() % 6];
      both("INSERT INTO access_log (vhost, client_ip, req_time, path, path_norm, status, bytes_sent, user_agent) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
           {fmt::format("v{}", rng() % 5), ip, t, path, "", probe ? 404 : statuses[rng() % 8],
            static_cast<int>(rng() % 5000), fmt::format("ua{}", rng() % 4)});
    }
    // Numbers run up to 79 here but only to 59 in the access rows, so some profiles come from the
    // authentication log alone.
    for (int i = 0; i < 3; ++i) {
      both("INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES (?, ?, 'root', 'sshd')",
           {fmt::format("192.0.2.{}", rng() % 80), "2026-03-02 08:00:00"});
    }
    apply();
    // Classification between passes: some addresses change category, now
    // and then a large share of them at once.
    const int moves = round % 10 == 5 ? 40 : static_cast<int>(rng() % 8);
    // The old category is read from each database, then noted and replaced in one transaction.
    // Addresses without a profile and draws that match the present category are skipped, so round
    // 0 changes nothing. Without the note, the database that recomputes only changes could keep
    // outdated address counts per category.
    for (int i = 0; i < moves; ++i) {
      std::string ip = fmt::format("192.0.2.{}", rng() % 60);
      std::string cat = cats[rng() % 7];
      for (auto* db : all()) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx);
        auto old = tx->conn().QueryText("SELECT category FROM ip_profile WHERE client_ip = ?", {ip});
        ASSERT_TRUE(old);
        if (old->has_value() && **old != cat) {
          ASSERT_TRUE(NoteCategoryChanges(tx->conn(), {{ip, **old}}));
          ASSERT_TRUE(tx->conn().Exec("UPDATE ip_profile SET category = ? WHERE client_ip = ?", {cat, ip}));
        }
        ASSERT_TRUE(tx->Commit());
      }
    }
    // A block can hit an address whose requests were folded rounds ago. Its earlier paths must
    // then enter attack_path_seen even though those log rows lie below the watermarks.
    if (rng() % 4 == 0) {
      both("INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, status, detected_at) "
           "VALUES (?, 'R1', 'high', ?, '2026-03-02 10:00:00')",
           {fmt::format("192.0.2.{}", rng() % 60), rng() % 2 ? "blocked" : "expired"});
      apply();
    }
    if (round == 32) {  // maintenance with nothing to cut: its other purges still count
      passes();
      for (auto* db : all()) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().Exec("DELETE FROM attack_path_seen WHERE client_ip LIKE '%5'"));
        ASSERT_TRUE(tx->conn().Exec("DELETE FROM ip_daily_stats WHERE client_ip LIKE '%3'"));
        auto cutoff = tx->conn().QueryText("SELECT text_value FROM agg_state WHERE name = ?", {kBufferCutoff});
        // The row exists because round 25 recorded a cut-off. Recording the same time again leaves
        // the cut-off alone but raises the purge count, which makes the next pass go over the
        // whole buffer and restore the deleted rows that the buffer still supports.
        ASSERT_TRUE(cutoff && cutoff->has_value());
        ASSERT_TRUE(RecordBufferCutoff(tx->conn(), **cutoff));
        ASSERT_TRUE(tx->Commit());
      }
    }
    if (round == 25) {  // maintenance: fold, then cut the buffer inside an hour
      // This round's rows are folded first; otherwise those older than the cut-off would be
      // deleted before any pass had counted them.
      passes();
      // With minute at 3900, for example, the cut falls 1967 minutes after the start, at 08:47 on
      // March 2nd, inside both an hour and a day.
      std::string cutoff = FormatLocal(*ParseLocal("2026-03-01 00:00:00") + std::chrono::minutes(minute / 2 + 17));
      for (auto* db : all()) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->conn().Exec("DELETE FROM access_log WHERE req_time < ?", {cutoff}));
        ASSERT_TRUE(RecordBufferCutoff(tx->conn(), cutoff));
        ASSERT_TRUE(tx->Commit());
      }
    }
    if (round % 7 == 3) {
      for (auto* h : {&counted, &changed}) {
        // The path is copied before the handle is closed and replaced. Reopening shows that a pass
        // needs nothing remembered in the old handle.
        const std::string path = (*h)->Path();
        (*h)->Close();
        *h = MustOpen(path);
        ASSERT_TRUE(*h);
      }
    }
    passes();
    ASSERT_EQ(dumpAll(*counted), dumpAll(*whole)) << "round " << round;
    ASSERT_EQ(dumpAll(*changed), dumpAll(*whole)) << "round " << round;
  }
  // Equal dumps would prove little if the tables were nearly empty, so these lower bounds check
  // that the random traffic filled the columns under test.
  EXPECT_GT(std::stoi(Scalar(*whole, "SELECT COUNT(*) FROM stats_hourly")), 100);
  EXPECT_GT(std::stoi(Scalar(*whole, "SELECT SUM(attacker_ips) + SUM(robot_ips) + SUM(fixed_ips) + SUM(app_ips) "
                                     "FROM stats_vhost_daily")), 10);
  EXPECT_GT(std::stoi(Scalar(*whole, "SELECT SUM(err_404_paths) FROM ip_daily_stats")), 10);
  EXPECT_GT(std::stoi(Scalar(*whole, "SELECT COUNT(*) FROM attack_path_seen")), 10);
}

// Rows whose values the in-memory count does not mirror (times the engine
// reads in its own ways, a status or size that is not an integer) leave the
// tables as the whole-buffer statements do.
TEST_F(AggregatorEquivalence, UnusualRowsGiveTheStatementsResults) {
  struct Case {
    const char* name;
    store::Value time, status, bytes;
  };
  // Each case alters one of time, status and size and keeps ordinary values in the other two, so a
  // difference points to a single column.
  const Case cases[] = {
      {"time with T", "2026-03-01T10:05:00", 404, 10},
      {"day past the month's end", "2026-02-30 10:05:00", 404, 10},
      {"hour 24", "2026-03-01 24:00:00", 404, 10},
      {"time with fraction", "2026-03-01 10:05:00.250", 404, 10},
      {"status text", "2026-03-01 10:05:00", "404x", 10},
      {"status real", "2026-03-01 10:05:00", 404.5, 10},
      {"size text", "2026-03-01 10:05:00", 404, "n/a"},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    auto plain = MustOpen(dir.File("plain.db"));
    auto counted = MustOpen(dir.File("counted.db"));
    ASSERT_TRUE(plain && counted);
    for (auto* db : {plain.get(), counted.get()}) {
      // The odd row comes from the same address as the first ordinary row, and that address is
      // blocked below. Its values therefore reach the hourly, daily, profile and attack path
      // results together.
      for (const store::Args& row : {store::Args{"192.0.2.1", "2026-03-01 10:00:00", 200, 5},
                                     store::Args{"192.0.2.2", "2026-03-01 11:00:00", 404, 7},
                                     store::Args{"192.0.2.1", tc.time, tc.status, tc.bytes}}) {
        ASSERT_TRUE(db->Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, status, bytes_sent) "
                             "VALUES ('v', ?, ?, '/p', ?, ?)",
                             row));
      }
      ASSERT_TRUE(db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) "
                           "VALUES ('192.0.2.1', 'R1', 'high', '2026-03-01 12:00:00')"));
    }
    g_plainStatements = true;
    auto s = aggregator::Run(*plain);
    g_plainStatements = false;
    ASSERT_TRUE(s) << tc.name << ": " << s.error().message();
    // No switch is needed here: the first pass on a new database covers the whole buffer and takes
    // the counting route by itself.
    s = aggregator::Run(*counted);
    ASSERT_TRUE(s) << tc.name << ": " << s.error().message();
    EXPECT_EQ(dumpAll(*counted), dumpAll(*plain)) << tc.name;
  }
}

// Another writer between the count on the snapshot and the write: new rows
// are left to the next pass, a category change or a fold makes the pass
// count again; either way the tables end as the statements leave them.
TEST_F(AggregatorEquivalence, WritersBetweenCountAndWrite) {
  const std::vector<std::pair<const char*, std::function<void(store::DB&)>>> writers = {
      {"new rows",
       [](store::DB& db) {
         ASSERT_TRUE(db.Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, status) "
                             "VALUES ('v', '192.0.2.9', '2026-03-01 12:30:00', '/n', 404)"));
       }},
      {"category change",
       [](store::DB& db) {
         auto tx = db.Begin();
         ASSERT_TRUE(tx);
         ASSERT_TRUE(NoteCategoryChanges(tx->conn(), {{"192.0.2.1", "unknown"}}));
         ASSERT_TRUE(tx->conn().Exec("UPDATE ip_profile SET category = 'attacker' WHERE client_ip = '192.0.2.1'"));
         ASSERT_TRUE(tx->Commit());
       }},
      {"another pass", [](store::DB& db) { ASSERT_TRUE(aggregator::Run(db)); }},
  };
  for (const auto& [name, write] : writers) {
    TempDir dir;
    auto plain = MustOpen(dir.File("plain.db"));
    auto counted = MustOpen(dir.File("counted.db"));
    ASSERT_TRUE(plain && counted);
    // Both databases get the same start: a finished pass, then a block and a recorded purge for
    // the next pass to handle. The cut-off at midnight lies before every row, so no period counts
    // as partly purged. The temporary lease is returned when that statement ends.
    for (auto* db : {plain.get(), counted.get()}) {
      addFortyRequests(*db);
      ASSERT_TRUE(aggregator::Run(*db));  // profiles to change
      ASSERT_TRUE(db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) "
                           "VALUES ('192.0.2.2', 'R1', 'high', '2026-03-01 12:00:00')"));
      ASSERT_TRUE(RecordBufferCutoff(**db->Acquire(), "2026-03-01 00:00:00"));  // the next pass counts whole
    }
    // The plain database sees the writer before its pass, the counted one
    // while its pass is under way (once).
    write(*plain);
    g_plainStatements = true;
    ASSERT_TRUE(aggregator::Run(*plain)) << name;
    g_plainStatements = false;
    // The counter is raised before the writer runs. This matters for the writer that is itself a
    // pass: if its own count reaches the hook, calls is already 1 and it does not start yet
    // another pass. A repeated count by the outer pass is left undisturbed in the same way.
    int calls = 0;
    g_afterCount = [&, &write = write] {
      if (calls++ == 0) write(*counted);
    };
    auto s = aggregator::Run(*counted);
    // The hook refers to local variables, so it is cleared before an assertion can leave the test.
    g_afterCount = nullptr;
    ASSERT_TRUE(s) << name << ": " << s.error().message();
    // One more pass on both lets the counted database pick up the row that arrived during its
    // count. The plain one had it before its pass.
    for (auto* db : {plain.get(), counted.get()}) ASSERT_TRUE(aggregator::Run(*db));
    EXPECT_EQ(dumpAll(*counted), dumpAll(*plain)) << name;
  }
}

// A large import between two passes (more new rows than a pass recounts
// inside its write transaction): the buffer is counted on a snapshot and the
// new pairs of ip_vhost_seen read on one, with the results the statements
// give inside one transaction.
TEST_F(AggregatorEquivalence, LargeImportCountedOnASnapshot) {
  TempDir dir;
  auto plain = MustOpen(dir.File("plain.db"));
  auto counted = MustOpen(dir.File("counted.db"));
  ASSERT_TRUE(plain && counted);
  std::mt19937 rng(56);
  // Ten rows share each minute. The first 500 rows fill minutes 0 to 49, the 12000 imported ones
  // minutes 50 to 1249, and the last 300 start at 1300. Each batch is drawn once and then inserted
  // into both databases.
  auto rows = [&](int n, int fromMinute) {
    std::vector<store::Args> out;
    for (int i = 0; i < n; ++i) {
      const int at = fromMinute + i / 10;
      out.push_back({fmt::format("v{}", rng() % 3), fmt::format("192.0.2.{}", rng() % 200),
                     FormatLocal(*ParseLocal("2026-03-01 00:00:00") + std::chrono::minutes(at % 4300)),
                     fmt::format("/p{}", rng() % 40), rng() % 4 ? 200 : 404});
    }
    return out;
  };
  auto insert = [&](const std::vector<store::Args>& batch) {
    for (auto* db : {plain.get(), counted.get()}) {
      auto tx = db->Begin();
      ASSERT_TRUE(tx);
      for (const auto& r : batch) {
        ASSERT_TRUE(tx->conn().Exec(
            "INSERT INTO access_log (vhost, client_ip, req_time, path, status) VALUES (?, ?, ?, ?, ?)", r));
      }
      ASSERT_TRUE(tx->Commit());
    }
  };
  auto passes = [&] {
    g_plainStatements = true;
    auto s = aggregator::Run(*plain);
    g_plainStatements = false;
    ASSERT_TRUE(s) << s.error().message();
    s = aggregator::Run(*counted);
    ASSERT_TRUE(s) << s.error().message();
  };
  // The common dump shows only the watermark of ip_vhost_seen, so its pairs are compared with a
  // query of their own.
  const char* pairs = "SELECT group_concat(client_ip || '|' || vhost, ';') FROM (SELECT * FROM ip_vhost_seen "
                      "ORDER BY client_ip, vhost)";
  insert(rows(500, 0));
  passes();
  // These changes wait for the same pass as the import, so the count on the snapshot has to take
  // in new categories and a new block as well as new rows. The blocked address may also have paths
  // among the first 500 rows.
  for (auto* db : {plain.get(), counted.get()}) {
    {  // classified meanwhile, as classification notes it
      auto tx = db->Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(NoteCategoryChanges(tx->conn(), {{"192.0.2.10", "unknown"}, {"192.0.2.11", "unknown"}}));
      ASSERT_TRUE(tx->conn().Exec(
          "UPDATE ip_profile SET category = 'attacker' WHERE client_ip IN ('192.0.2.10', '192.0.2.11')"));
      ASSERT_TRUE(tx->Commit());
    }
    ASSERT_TRUE(db->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) "
                         "VALUES ('192.0.2.7', 'R1', 'high', '2026-03-01 12:00:00')"));
  }
  insert(rows(12000, 50));  // the import
  passes();
  EXPECT_EQ(dumpAll(*counted), dumpAll(*plain));
  EXPECT_EQ(Scalar(*counted, pairs), Scalar(*plain, pairs));
  // 500 rows before the import and 12000 in it give 12500 as the newest id, so the pairs cover the
  // whole buffer.
  EXPECT_EQ(Scalar(*counted, "SELECT int_value FROM agg_state WHERE name = 'ip_vhost_last_id'"), "12500");
  insert(rows(300, 1300));  // and ordinary passes after it
  passes();
  EXPECT_EQ(dumpAll(*counted), dumpAll(*plain));
  EXPECT_EQ(Scalar(*counted, pairs), Scalar(*plain, pairs));
}

// A pass whose count on the snapshot is overtaken every time gives up after
// a few counts without changing anything (never counting the buffer inside
// the write transaction); the next pass stores what the statements store.
TEST_F(AggregatorEquivalence, APassOvertakenAtEveryCountChangesNothing) {
  TempDir dir;
  auto plain = MustOpen(dir.File("plain.db"));
  auto counted = MustOpen(dir.File("counted.db"));
  ASSERT_TRUE(plain && counted);
  for (auto* db : {plain.get(), counted.get()}) {
    addFortyRequests(*db);
  }
  // A purge recorded while each count is under way moves the state.
  int purges = 0;
  // Each purge raises the purge count that the pass read on its snapshot, so its check before
  // writing fails every time. The hook can write through a second connection because the pass does
  // not hold the write transaction while it counts.
  g_afterCount = [&] {
    ++purges;
    ASSERT_TRUE(RecordBufferCutoff(**counted->Acquire(), "2026-03-01 00:00:00"));
  };
  const std::string before = dumpAll(*counted);
  auto s = aggregator::Run(*counted);
  g_afterCount = nullptr;
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("the next pass folds these rows"), std::string::npos) << s.error().message();
  // More than one call of the hook means that the pass counted again before giving up.
  EXPECT_GT(purges, 1);
  EXPECT_EQ(dumpAll(*counted), before);
  // The plain database gets as many purges as the other, so both hold the same cut-off and purge
  // count before the final passes. With the hook cleared, the counted pass is no longer overtaken
  // and can store its results.
  for (int i = 0; i < purges; ++i) ASSERT_TRUE(RecordBufferCutoff(**plain->Acquire(), "2026-03-01 00:00:00"));
  g_plainStatements = true;
  ASSERT_TRUE(aggregator::Run(*plain));
  g_plainStatements = false;
  ASSERT_TRUE(aggregator::Run(*counted));
  EXPECT_EQ(dumpAll(*counted), dumpAll(*plain));
}

}  // namespace
}  // namespace qv::aggregator
