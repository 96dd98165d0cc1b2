#include "internal/analyzer/maintenance.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/aggregator/aggregator.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/store/testutil.h"

namespace qv::analyzer {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Taipei", 1);
    tzset();
    now_.emplace(*ParseLocal("2026-12-15 08:00:00"));
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
  }
  void TearDown() override { g_purgeChunk = kPurgeChunk; }
  static inline const int64_t kPurgeChunk = g_purgeChunk;
  void Exec(std::string_view sql, const store::Args& args = {}) {
    auto s = db_->Exec(sql, args);
    ASSERT_TRUE(s) << sql << ": " << s.error().message();
  }
  std::string Q(std::string_view sql, const store::Args& args = {}) { return Scalar(*db_, sql, args); }
  void Access(std::string_view ip, std::string_view time, int status = 200) {
    Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, status) VALUES ('a', ?, ?, '/p', ?)",
         {ip, time, status});
  }
  void Buffers(std::string_view time) {
    Access("192.0.2.1", time);
    Exec("INSERT INTO denied_log (client_ip, req_time) VALUES ('192.0.2.1', ?)", {time});
    Exec("INSERT INTO auth_fail_log (client_ip, req_time, source) VALUES ('192.0.2.1', ?, 'sshd')", {time});
  }
  // A reader of another handle in a transaction that began before the
  // last write, so its snapshot keeps the log from being truncated.
  void holdOldSnapshot(std::unique_ptr<store::DB>& reader, std::optional<store::Lease>& lease) {
    Buffers("2026-12-14 10:00:00");
    reader = store::OpenReadOnly(dir_.File("q.db"), 1);
    auto got = reader->Acquire();
    ASSERT_TRUE(got);
    lease.emplace(std::move(*got));
    ASSERT_TRUE((*lease)->Exec("BEGIN"));
    ASSERT_TRUE((*lease)->QueryInt("SELECT COUNT(*) FROM access_log"));
    Exec("INSERT INTO app_settings (name, value) VALUES ('x', 'y')");
  }
  void Block(std::string_view ip, std::string_view status, std::optional<std::string> expires) {
    Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, status, expires_at) "
         "VALUES (?, 'R1', 'medium', '2026-12-01 00:00:00', ?, ?)",
         {ip, status, expires});
  }
  std::string Rows(std::string_view table) {
    return Q(std::string("SELECT group_concat(req_time, ',') FROM (SELECT req_time FROM ") + std::string(table) +
             " ORDER BY req_time)");
  }

  TempDir dir_;
  std::optional<FakeNow> now_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(MaintenanceTest, PurgesByTheirWindowsFromTheReferenceTime) {
  Buffers("2026-12-11 10:23:44");
  Buffers("2026-12-11 10:23:45");
  Buffers("2026-12-14 10:23:45");  // the newest request: the reference time
  Block("198.51.100.1", "blocked", "2026-12-14 10:23:45");
  Block("198.51.100.2", "blocked", "2026-12-14 10:23:46");
  Block("198.51.100.3", "blocked", std::nullopt);
  Block("198.51.100.4", "unblocked", "2026-12-01 00:00:00");
  Exec("INSERT INTO ip_daily_stats (stat_date, client_ip) VALUES ('2026-09-14', 'a'), ('2026-09-15', 'b')");
  Exec("INSERT INTO attack_path_seen (path, client_ip, first_seen) VALUES "
       "('/old', 'a', '2026-06-17 10:23:44'), ('/kept', 'a', '2026-06-17 10:23:45')");
  Exec("INSERT INTO rule_hit_log (rule_code, pass_time) VALUES "
       "('R1', '2026-09-15 10:23:44'), ('R2', '2026-09-15 10:23:45')");
  // Not seen for 100 days: kept only when the address was ever blocked.
  Exec("INSERT INTO ip_profile (client_ip, last_seen) VALUES "
       "('198.51.100.4', '2026-09-05 00:00:00'), ('203.0.113.5', '2026-09-05 00:00:00'), "
       "('203.0.113.6', '2026-09-15 10:23:45')");
  // The notification history is measured from the clock (2026-12-15 08:00:00).
  Exec("INSERT INTO notify_log (created_at) VALUES ('2025-12-15 07:59:59'), ('2025-12-15 08:00:00')");
  Exec("INSERT INTO app_settings (name, value) VALUES ('maintenance.last_run', 'before')");

  log::Capture cap;
  ASSERT_TRUE(RunMaintenance(*db_, 3));

  for (const char* t : {"access_log", "denied_log", "auth_fail_log"}) {
    EXPECT_EQ(Rows(t), "2026-12-11 10:23:45,2026-12-14 10:23:45") << t;
  }
  EXPECT_EQ(Q("SELECT group_concat(client_ip||'='||status, ',') FROM (SELECT * FROM malicious_ip ORDER BY client_ip)"),
            "198.51.100.1=expired,198.51.100.2=blocked,198.51.100.3=blocked,198.51.100.4=unblocked");
  EXPECT_EQ(Q("SELECT group_concat(stat_date) FROM ip_daily_stats WHERE client_ip IN ('a', 'b')"), "2026-09-15");
  EXPECT_EQ(Q("SELECT group_concat(path) FROM attack_path_seen"), "/kept");
  EXPECT_EQ(Q("SELECT group_concat(rule_code) FROM rule_hit_log"), "R2");
  EXPECT_EQ(Q("SELECT group_concat(client_ip) FROM (SELECT client_ip FROM ip_profile "
              "WHERE client_ip NOT LIKE '192.0.2.%' ORDER BY client_ip)"),
            "198.51.100.4,203.0.113.6");
  EXPECT_EQ(Q("SELECT group_concat(created_at) FROM notify_log"), "2025-12-15 08:00:00");
  EXPECT_EQ(Q("SELECT value FROM app_settings WHERE name = 'maintenance.last_run'"), "2026-12-15 08:00:00");
  // The kept (address, site) pairs stand for what the purge left at once.
  {
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(aggregator::IpVhostsCover(**lease).value_or(std::nullopt));
  }
  EXPECT_EQ(Q("SELECT group_concat(client_ip || ' ' || vhost) FROM ip_vhost_seen"),
            Q("SELECT group_concat(client_ip || ' ' || vhost) FROM (SELECT DISTINCT client_ip, vhost FROM access_log "
              "ORDER BY 1, 2)"));

  std::string text = cap.Text();
  size_t agg = text.find("INFO aggregate done:");
  size_t done = text.find(
      "INFO maintenance done: expired=1 blocks, purged=1 access_log + 1 denied_log + 1 auth_fail_log rows older "
      "than 2026-12-11 10:23:45\n");
  size_t wal = text.find("INFO maintenance: WAL checkpointed and truncated (");
  ASSERT_NE(agg, std::string::npos) << text;
  ASSERT_NE(done, std::string::npos) << text;
  ASSERT_NE(wal, std::string::npos) << text;
  EXPECT_LT(agg, done);
  EXPECT_LT(done, wal);
}

TEST_F(MaintenanceTest, UnusableRetentionKeepsTheDefault) {
  for (int days : {0, -5}) {
    Exec("DELETE FROM access_log");
    Exec("DELETE FROM denied_log");
    Exec("DELETE FROM auth_fail_log");
    Buffers("2026-12-12 10:00:00");
    Buffers("2026-12-14 10:00:00");
    log::Capture cap;
    ASSERT_TRUE(RunMaintenance(*db_, days));
    EXPECT_TRUE(cap.Contains("WARNING: [maintenance] a retention of " + std::to_string(days) +
                             " days would empty the log buffers; keeping 3 days instead\n"))
        << cap.Text();
    EXPECT_TRUE(cap.Contains("rows older than 2026-12-11 10:00:00")) << cap.Text();
    EXPECT_EQ(Rows("access_log"), "2026-12-12 10:00:00,2026-12-14 10:00:00") << days;
  }
  // One day is honoured as given.
  ASSERT_TRUE(RunMaintenance(*db_, 1));
  EXPECT_EQ(Rows("access_log"), "2026-12-14 10:00:00");
}

TEST_F(MaintenanceTest, EmptyBuffersSkipTheRun) {
  Exec("INSERT INTO stats_hourly (vhost, stat_hour, requests) VALUES ('a', '2026-12-01 10:00:00', 3)");
  Exec("INSERT INTO app_settings (name, value) VALUES ('maintenance.last_run', 'before')");
  Block("198.51.100.1", "blocked", "2020-01-01 00:00:00");
  log::Capture cap;
  ASSERT_TRUE(RunMaintenance(*db_, 3));
  EXPECT_TRUE(cap.Contains("INFO aggregate done:")) << cap.Text();
  EXPECT_TRUE(cap.Contains("WARNING: no access_log data, skipping maintenance\n")) << cap.Text();
  EXPECT_FALSE(cap.Contains("maintenance done")) << cap.Text();
  EXPECT_FALSE(cap.Contains("WAL")) << cap.Text();
  // Aggregation ran (its back-fill); nothing lapsed; the run was not stamped.
  EXPECT_EQ(Q("SELECT requests FROM stats_vhost_daily"), "3");
  EXPECT_EQ(Q("SELECT status FROM malicious_ip"), "blocked");
  EXPECT_EQ(Q("SELECT value FROM app_settings WHERE name = 'maintenance.last_run'"), "before");
}

TEST_F(MaintenanceTest, StatisticsOfTheCutHourAndDaySurvive) {
  Access("192.0.2.1", "2026-12-11 10:05:00", 404);
  Access("192.0.2.2", "2026-12-11 10:10:00", 404);
  Access("192.0.2.1", "2026-12-11 10:50:00", 404);
  Access("192.0.2.3", "2026-12-14 10:23:45");
  ASSERT_TRUE(RunMaintenance(*db_, 3));  // cut-off 2026-12-11 10:23:45
  EXPECT_EQ(Rows("access_log"), "2026-12-11 10:50:00,2026-12-14 10:23:45");
  // The next pass recomputes from what is left, and must not lose the rest.
  Access("192.0.2.3", "2026-12-14 10:30:00");
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(Q("SELECT requests||'|'||unique_ips||'|'||err_4xx FROM stats_hourly WHERE stat_hour = '2026-12-11 10:00:00'"),
            "3|2|3");
  EXPECT_EQ(Q("SELECT unique_ips FROM stats_vhost_daily WHERE stat_date = '2026-12-11'"), "2");
  EXPECT_EQ(Q("SELECT requests||'|'||err_403_404 FROM ip_daily_stats WHERE stat_date = '2026-12-11' "
              "AND client_ip = '192.0.2.1'"),
            "2|2");
  EXPECT_EQ(Q("SELECT requests FROM stats_hourly WHERE stat_hour = '2026-12-14 10:00:00'"), "2");
}

TEST_F(MaintenanceTest, FailuresChangeNothing) {
  Buffers("2026-12-01 00:00:00");
  Buffers("2026-12-14 10:00:00");
  Block("198.51.100.1", "blocked", "2026-12-02 00:00:00");

  // A failing purge statement stops the run where it failed: the purge takes
  // several transactions, so what came before stays done (the cut-off is
  // recorded before any row goes), the failing table keeps its rows and the
  // run is not stamped (the next run finishes the purge: see
  // PurgeInChunksEndsAsOneTransactionWould).
  Exec("CREATE TRIGGER refuse BEFORE DELETE ON denied_log BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    log::Capture cap;
    auto s = RunMaintenance(*db_, 3);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "refused");
    EXPECT_EQ(Q("SELECT status FROM malicious_ip"), "expired");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM agg_state WHERE name = ?", {aggregator::kBufferCutoff}), "1");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM access_log"), "1");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM denied_log"), "2");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM auth_fail_log"), "2");
    EXPECT_EQ(Q("SELECT COUNT(*) FROM app_settings WHERE name = 'maintenance.last_run'"), "0");
    EXPECT_FALSE(cap.Contains("maintenance done")) << cap.Text();
  }
  Exec("DROP TRIGGER refuse");
  ASSERT_TRUE(aggregator::Run(*db_));  // the recount that the recorded cut-off asks for

  // A failing aggregation stops the run before anything is purged.
  Access("192.0.2.1", "2026-12-14 10:05:00");
  Exec("DROP TABLE attack_path_seen");
  auto a = RunMaintenance(*db_, 3);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().message().starts_with("upsert attack_path_seen: ")) << a.error().message();
  EXPECT_EQ(Q("SELECT COUNT(*) FROM denied_log"), "2");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM access_log"), "2");
}

// Random buffers over five days, rows out of time order, written alike into
// every database given: the newest request is 2026-12-14 10:00:00, so a
// three-day run cuts at 2026-12-11 10:00:00. The longer-lived tables get
// rows on both sides of their windows, out of order too.
void fillRandom(store::DB& db) {
  std::mt19937 rng(32);
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  auto time = [&] {
    return FormatLocal(*ParseLocal("2026-12-09 10:00:00") + std::chrono::seconds(rng() % (5 * 86400)));
  };
  auto ip = [&] { return fmt::format("192.0.2.{}", rng() % 12); };
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(tx->conn().Exec(
        "INSERT INTO access_log (vhost, client_ip, req_time, path, status) VALUES (?, ?, ?, ?, ?)",
        {rng() % 2 ? "a" : "b", ip(), time(), fmt::format("/p{}", rng() % 5), rng() % 3 ? 200 : 404}));
    if (i % 3 == 0) {
      ASSERT_TRUE(tx->conn().Exec("INSERT INTO denied_log (client_ip, req_time) VALUES (?, ?)", {ip(), time()}));
    }
    if (i % 3 == 1) {
      ASSERT_TRUE(tx->conn().Exec("INSERT INTO auth_fail_log (client_ip, req_time, source) VALUES (?, ?, 'sshd')",
                                  {ip(), time()}));
    }
  }
  ASSERT_TRUE(tx->conn().Exec(
      "INSERT INTO access_log (client_ip, req_time, path, status) VALUES ('192.0.2.1', '2026-12-14 10:00:00', '/', 200)"));
  ASSERT_TRUE(tx->conn().Exec(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, status, expires_at) VALUES "
      "('198.51.100.1', 'R1', 'medium', '2026-12-01 00:00:00', 'blocked', '2026-12-13 00:00:00'), "
      "('198.51.100.2', 'R1', 'medium', '2026-12-01 00:00:00', 'blocked', '2026-12-15 00:00:00')"));
  // Around each window's edge, a few days either way.
  auto around = [&](std::string_view edge) {
    return FormatLocal(*ParseLocal(edge) + std::chrono::seconds(rng() % (6 * 86400)) - std::chrono::days(3));
  };
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tx->conn().Exec("INSERT OR IGNORE INTO ip_daily_stats (stat_date, client_ip, requests) VALUES (?, ?, ?)",
                                {around("2026-09-15 10:00:00").substr(0, 10), fmt::format("203.0.113.{}", i), i}));
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO attack_path_seen (path, client_ip, first_seen) VALUES (?, ?, ?)",
                                {fmt::format("/probe{}", i), ip(), around("2026-06-17 10:00:00")}));
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO rule_hit_log (rule_code, pass_time) VALUES (?, ?)",
                                {fmt::format("R{}", 1 + i % 15), around("2026-09-15 10:00:00")}));
    // Every fifth address was blocked once: its profile stays.
    const std::string addr = fmt::format("203.0.113.{}", i);
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO ip_profile (client_ip, last_seen) VALUES (?, ?)",
                                {addr, around("2026-09-15 10:00:00")}));
    if (i % 5 == 0) {
      ASSERT_TRUE(tx->conn().Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, status) "
                                  "VALUES (?, 'R1', 'low', '2026-06-01 00:00:00', 'unblocked')",
                                  {addr}));
    }
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO notify_log (created_at) VALUES (?)", {around("2025-12-15 08:00:00")}));
  }
  ASSERT_TRUE(tx->Commit());
}

// The buffers, the blocks and what aggregation made of them, as one text.
std::string dumpPurged(store::DB& db) {
  std::string out;
  for (const char* sql : {
           "SELECT group_concat(id||'|'||req_time, ';') FROM (SELECT * FROM access_log ORDER BY id)",
           "SELECT group_concat(id||'|'||req_time, ';') FROM (SELECT * FROM denied_log ORDER BY id)",
           "SELECT group_concat(id||'|'||req_time, ';') FROM (SELECT * FROM auth_fail_log ORDER BY id)",
           "SELECT group_concat(client_ip||'|'||status, ';') FROM (SELECT * FROM malicious_ip ORDER BY client_ip)",
           "SELECT group_concat(vhost||'|'||stat_hour||'|'||requests||'|'||unique_ips||'|'||err_4xx, ';') "
           "FROM (SELECT * FROM stats_hourly ORDER BY vhost, stat_hour)",
           "SELECT group_concat(vhost||'|'||stat_date||'|'||requests||'|'||unique_ips, ';') "
           "FROM (SELECT * FROM stats_vhost_daily ORDER BY vhost, stat_date)",
           "SELECT group_concat(stat_date||'|'||client_ip||'|'||requests||'|'||err_403_404, ';') "
           "FROM (SELECT * FROM ip_daily_stats ORDER BY stat_date, client_ip)",
           "SELECT group_concat(client_ip||'|'||total_requests||'|'||first_seen||'|'||last_seen, ';') "
           "FROM (SELECT * FROM ip_profile ORDER BY client_ip)",
           "SELECT group_concat(path||'|'||first_seen, ';') FROM (SELECT * FROM attack_path_seen ORDER BY path)",
           "SELECT group_concat(rule_code||'|'||pass_time, ';') FROM (SELECT * FROM rule_hit_log ORDER BY id)",
           "SELECT group_concat(created_at, ';') FROM (SELECT * FROM notify_log ORDER BY id)",
       }) {
    out += Scalar(db, sql) + "\n";
  }
  return out;
}

// The purge in chunks ends where the purge in one transaction ends, also when
// a run is killed between two chunks (of a log buffer, or of a longer-lived
// table), a pass aggregates the half-cut tables and the next run finishes
// the purge.
TEST_F(MaintenanceTest, PurgeInChunksEndsAsOneTransactionWould) {
  log::Capture quiet;
  auto once = MustOpen(dir_.File("once.db"));
  fillRandom(*once);
  ASSERT_TRUE(aggregator::Run(*once));
  {
    auto tx = once->Begin();
    ASSERT_TRUE(tx);
    store::Conn& c = tx->conn();
    const std::string cutoff = "2026-12-11 10:00:00";
    ASSERT_TRUE(c.Exec("UPDATE malicious_ip SET status = 'expired' WHERE status = 'blocked' "
                       "AND expires_at IS NOT NULL AND expires_at <= ?",
                       {"2026-12-14 10:00:00"}));
    for (const char* t : {"access_log", "denied_log", "auth_fail_log"}) {
      ASSERT_TRUE(c.Exec(fmt::format("DELETE FROM {} WHERE req_time < ?", t), {cutoff}));
    }
    for (const char* sql : {
             "DELETE FROM ip_daily_stats WHERE stat_date < DATE(?, '-90 days')",
             "DELETE FROM attack_path_seen WHERE first_seen < datetime(?, '-180 days')",
             "DELETE FROM rule_hit_log WHERE pass_time < datetime(?, '-90 days')",
             "DELETE FROM ip_profile WHERE last_seen < datetime(?, '-90 days') "
             "AND client_ip NOT IN (SELECT client_ip FROM malicious_ip)",
         }) {
      ASSERT_TRUE(c.Exec(sql, {"2026-12-14 10:00:00"}));
    }
    ASSERT_TRUE(c.Exec("DELETE FROM notify_log WHERE created_at < qv_ago(365)"));
    ASSERT_TRUE(aggregator::RecordBufferCutoff(c, cutoff));
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(aggregator::Run(*once));
  const std::string want = dumpPurged(*once);
  ASSERT_NE(want.find("198.51.100.1|expired"), std::string::npos) << want;

  g_purgeChunk = 7;
  fillRandom(*db_);
  int chunks = 0;
  g_afterPurgeChunk = [&] { ++chunks; };
  ASSERT_TRUE(RunMaintenance(*db_, 3));
  g_afterPurgeChunk = nullptr;
  ASSERT_TRUE(aggregator::Run(*db_));
  EXPECT_EQ(dumpPurged(*db_), want);

  // Killed among the chunks of access_log, and among those of the
  // longer-lived tables (the last few chunks are theirs).
  for (const int killAt : {3, chunks - 3}) {
    SCOPED_TRACE(killAt);
    const std::string path = dir_.File(fmt::format("killed-{}.db", killAt));
    auto killed = MustOpen(path);
    fillRandom(*killed);
    killed.reset();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int done = 0;
      g_afterPurgeChunk = [&] {
        if (++done == killAt) raise(SIGKILL);
      };
      auto db = store::Open(path);
      if (db) (void)RunMaintenance(**db, 3);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    killed = MustOpen(path);
    if (killAt == 3) {
      EXPECT_NE(Scalar(*killed, "SELECT COUNT(*) FROM access_log WHERE req_time < '2026-12-11 10:00:00'"), "0");
    } else {
      EXPECT_EQ(Scalar(*killed, "SELECT COUNT(*) FROM access_log WHERE req_time < '2026-12-11 10:00:00'"), "0");
      EXPECT_NE(Scalar(*killed, "SELECT COUNT(*) FROM notify_log WHERE created_at < '2025-12-15 08:00:00'"), "0");
    }
    EXPECT_NE(dumpPurged(*killed), want);
    ASSERT_TRUE(aggregator::Run(*killed));  // a pass between the two runs
    ASSERT_TRUE(RunMaintenance(*killed, 3));
    ASSERT_TRUE(aggregator::Run(*killed));
    EXPECT_EQ(dumpPurged(*killed), want);
  }
}

// Another process that wants the writer while the purge goes on gets it
// between two of its transactions, again and again, instead of waiting for
// the purge to end: each chunk here holds the writer a while (20 ms), and
// the chunks follow one another at once.
TEST_F(MaintenanceTest, AnotherProcessWritesBetweenPurgeChunks) {
  log::Capture quiet;
  g_purgeChunk = 2;
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE(tx->conn().Exec("INSERT INTO access_log (client_ip, req_time, path, status) VALUES (?, ?, '/', 200)",
                                  {fmt::format("192.0.2.{}", i % 50), "2026-12-01 10:00:00"}));
    }
    ASSERT_TRUE(tx->conn().Exec(
        "INSERT INTO access_log (client_ip, req_time, path, status) VALUES ('192.0.2.1', '2026-12-14 10:00:00', '/', 200)"));
    ASSERT_TRUE(tx->Commit());
  }
  const std::string path = dir_.File("q.db");
  // No connection open across the fork: the child's own opens the file anew.
  db_.reset();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto db = store::Open(path);
    if (!db) _exit(2);
    g_afterPurgeChunk = [&] {
      // The next chunk's work, as a slow host would do it.
      auto tx = (*db)->Begin();
      if (!tx) _exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!tx->Commit()) _exit(3);
    };
    _exit(RunMaintenance(**db, 3) ? 0 : 1);
  }
  db_ = MustOpen(path);
  ASSERT_TRUE(db_);
  const auto old = [&] { return Q("SELECT COUNT(*) FROM access_log WHERE req_time < '2026-12-11 10:00:00'"); };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       old() == "400" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This process's writes, each waiting as long as it must (no busy time
  // out runs out here): what each one found of the purge.
  Exec("PRAGMA busy_timeout = 120000");
  std::vector<std::string> found;
  for (int i = 0; i < 3; ++i) {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto left = tx->conn().QueryText("SELECT COUNT(*) FROM access_log WHERE req_time < '2026-12-11 10:00:00'");
    ASSERT_TRUE(left);
    found.push_back(left->value_or(""));
    ASSERT_TRUE(tx->conn().Exec("INSERT INTO app_settings (name, value) VALUES (?, 'x')", {fmt::format("w{}", i)}));
    ASSERT_TRUE(tx->Commit());
  }
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       waitpid(pid, &status, WNOHANG) == 0;) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the maintenance run did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int during = 0;
  for (const auto& f : found) during += f != "0";
  EXPECT_GE(during, 2) << "rows still to purge when each write got the writer: " << fmt::format("{}", fmt::join(found, ", "));
  EXPECT_EQ(old(), "0");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM app_settings WHERE name IN ('w0', 'w1', 'w2')"), "3");
}

TEST_F(MaintenanceTest, CheckpointReportsBusyWhenAReaderHoldsAnOldSnapshot) {
  std::unique_ptr<store::DB> reader;
  std::optional<store::Lease> lease;
  ASSERT_NO_FATAL_FAILURE(holdOldSnapshot(reader, lease));
  Exec("PRAGMA busy_timeout = 50");
  {
    log::Capture cap;
    checkpointWAL(*db_);
    EXPECT_TRUE(cap.Contains("INFO maintenance: WAL checkpoint was busy (readers active); the log still holds "))
        << cap.Text();
    EXPECT_TRUE(cap.Contains(" frames and will be tried again tomorrow\n")) << cap.Text();
  }
  ASSERT_TRUE((*lease)->Exec("COMMIT"));
  log::Capture cap;
  checkpointWAL(*db_);
  EXPECT_TRUE(cap.Contains("INFO maintenance: WAL checkpointed and truncated (")) << cap.Text();
}

// The truncation holds the writer while it waits for a reader; a writer of
// another handle that begins waiting once it holds it gets the writer within
// a busy time out shorter than the connection's own (5 s).
TEST_F(MaintenanceTest, CheckpointHoldsTheWriterOnlyBrieflyForAReader) {
  std::unique_ptr<store::DB> reader;
  std::optional<store::Lease> lease;
  ASSERT_NO_FATAL_FAILURE(holdOldSnapshot(reader, lease));

  auto other = MustOpen(dir_.File("q.db"));
  ASSERT_TRUE(other);
  auto writer = other->Acquire();
  ASSERT_TRUE(writer);
  store::Conn& w = **writer;
  ASSERT_TRUE(w.Exec("PRAGMA busy_timeout = 0"));
  log::Capture cap;
  std::thread maintenance([&] { checkpointWAL(*db_); });
  // Once the truncation has the writer, a writer begins to wait for it.
  bool held = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !held && std::chrono::steady_clock::now() < until;) {
    if (w.Exec("BEGIN IMMEDIATE")) {
      ASSERT_TRUE(w.Exec("ROLLBACK"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      held = true;
    }
  }
  ASSERT_TRUE(w.Exec("PRAGMA busy_timeout = 2500"));
  auto begun = w.Exec("BEGIN IMMEDIATE");
  maintenance.join();
  EXPECT_TRUE(held) << "the truncation never took the writer";
  EXPECT_TRUE(begun) << begun.error().message();
  if (begun) {
    ASSERT_TRUE(w.Exec("ROLLBACK"));
  }
  EXPECT_TRUE(cap.Contains("INFO maintenance: WAL checkpoint was busy (readers active); the log still holds "))
      << cap.Text();
  EXPECT_EQ(Q("PRAGMA busy_timeout"), "5000") << "the connection's own time out is back";
  ASSERT_TRUE((*lease)->Exec("COMMIT"));
}

// A long commit just before (the purge's, say) has the handle's checkpoint
// thread copying the log back; the engine would refuse a second checkpoint
// at once, so the truncating one waits for it.
TEST_F(MaintenanceTest, CheckpointWaitsForTheHandlesOwnCheckpoint) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      auto tx = db_->Begin();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(tx->conn().Exec("CREATE TABLE IF NOT EXISTS filler (b BLOB)"));
      ASSERT_TRUE(tx->conn().Exec("DELETE FROM filler"));
      for (int i = 0; i < 8 * store::DB::kCheckpointFrames; ++i) {
        ASSERT_TRUE(tx->conn().Exec("INSERT INTO filler VALUES (zeroblob(4000))"));
      }
      ASSERT_TRUE(tx->Commit());
    }
    // Long enough for the thread to have begun copying the 32 MiB, not to
    // have finished.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    log::Capture cap;
    checkpointWAL(*db_);
    EXPECT_TRUE(cap.Contains("INFO maintenance: WAL checkpointed and truncated (")) << cap.Text();
  }
}

}  // namespace
}  // namespace qv::analyzer
