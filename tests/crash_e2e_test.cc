// kill -9 end to end: the built programs killed with SIGKILL at random
// moments of their work (collect, maintenance, a threat-feed application and
// the service), then run again to completion on the same database. After
// every rerun the database passes its integrity check, every log line is
// stored exactly once, and the database holds what runs without a kill
// leave. The kill delays are drawn from one seed per test run, printed at
// the start of each test, as fractions of the measured length of the work
// killed; QV_CRASH_SEED=<seed> replays the same fractions.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/feed.h"
#include "tests/hub/hub.h"
#include "tests/netns.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using store::testing::Scalar;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;
const std::string kTestKeyBin = QV_TESTKEY_BIN;  // the same program, trusting the tests' feed key

// ---- the seed and the delays ----

uint64_t runSeed() {
  static const uint64_t seed = [] {
    if (const char* s = std::getenv("QV_CRASH_SEED"); s && *s) return uint64_t{std::strtoull(s, nullptr, 10)};
    std::random_device rd;
    return uint64_t{rd()} << 32 | rd();
  }();
  return seed;
}

// The kill delays of one test: drawn from the run's seed and the test's name,
// so each test replays alone too.
class Delays {
 public:
  Delays() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
    rng_.seed(runSeed() ^ h);
    std::cout << "[ crash    ] seed " << runSeed() << " (replay with QV_CRASH_SEED=" << runSeed() << ")" << std::endl;
    ::testing::Test::RecordProperty("crash_seed", std::to_string(runSeed()));
  }
  // A delay drawn evenly from the first 70% of span (a killed run under more
  // load than the measured one still works at most kills): the same fraction
  // of span for the same seed, whatever span a replay measures.
  std::chrono::microseconds Within(Clock::duration span) {
    const double at = std::uniform_real_distribution<double>(0, 0.7)(rng_);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
    return std::chrono::microseconds(static_cast<int64_t>(at * static_cast<double>(us)));
  }

 private:
  std::mt19937_64 rng_;
};

std::string seedTrace() { return "crash seed " + std::to_string(runSeed()); }

std::string ms(Clock::duration d) {
  return fmt::format("{:.1f} ms", std::chrono::duration<double, std::milli>(d).count());
}

// ---- the programs ----

struct Ran {
  int code = -1;
  std::string out;
  Clock::duration took{};
};

// Runs args to its end (TZ=UTC, no QUORVANE_CONFIG), standard error merged.
Ran runToEnd(const std::vector<std::string>& args) {
  auto env = proc::Environ();
  proc::UnsetEnv(env, "QUORVANE_CONFIG");
  proc::SetEnv(env, "TZ", "UTC");
  const auto start = Clock::now();
  auto r = proc::Run({.args = args, .env = env, .timeout = 300s, .mergeStderr = true});
  Ran out;
  out.took = Clock::now() - start;
  if (!r) {
    out.out = r.error().message();
    return out;
  }
  out.code = r->timedOut ? -2 : r->exitCode;
  out.out = r->out;
  return out;
}

struct Killed {
  bool working = false;  // the program was still running when the signal came
  std::string out;
};

// Waits delay, then kills the started program with SIGKILL.
Killed killAfter(std::unique_ptr<testing::Service> p, std::chrono::microseconds delay) {
  Killed k;
  EXPECT_TRUE(p->started());
  std::this_thread::sleep_for(delay);
  if (!p->WaitExit(0s)) {
    ::kill(p->pid(), SIGKILL);
    const auto status = p->WaitExit(30s);
    EXPECT_TRUE(status.has_value()) << "the signal ends it";
    k.working = status == -1;  // else it ended by itself just before the signal
  }
  k.out = p->Output();
  return k;
}

std::unique_ptr<testing::Service> start(const std::vector<std::string>& args) {
  return std::make_unique<testing::Service>(args);
}

// ---- the database ----

std::string scalar(const std::string& db, const std::string& sql, const store::Args& args = {}) {
  auto h = store::OpenReadOnly(db, 1);
  std::string v = Scalar(*h, sql, args);
  h->Close();
  return v;
}

std::string integrity(const std::string& db) { return scalar(db, "PRAGMA integrity_check"); }

// Each query's rows, a line "a|b|c" each.
std::vector<std::string> dump(const std::string& db, std::span<const std::string_view> queries) {
  auto h = store::OpenReadOnly(db, 1);
  std::vector<std::string> out;
  for (std::string_view sql : queries) {
    std::string text;
    auto s = h->Query(sql, {}, [&](const store::Row& r) {
      for (int i = 0; i < r.Columns(); ++i) text += (i ? "|" : "") + (r.IsNull(i) ? std::string("NULL") : r.Text(i));
      text += "\n";
    });
    if (!s) text = "ERROR " + s.error().message();
    out.push_back(std::move(text));
  }
  h->Close();
  return out;
}

// The first line where two dumps of the same queries differ; "" when equal.
std::string difference(const std::vector<std::string>& want, const std::vector<std::string>& got,
                       std::span<const std::string_view> queries) {
  for (size_t q = 0; q < queries.size(); ++q) {
    if (want[q] == got[q]) continue;
    size_t at = 0;
    while (at < want[q].size() && at < got[q].size() && want[q][at] == got[q][at]) ++at;
    const size_t line = want[q].rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = line == std::string::npos || at == 0 ? 0 : line + 1;
    auto lineAt = [&](const std::string& t) { return t.substr(from, t.find('\n', from) - from); };
    return fmt::format("{}\n  want: {}\n  got:  {}", queries[q], lineAt(want[q]), lineAt(got[q]));
  }
  return "";
}

// ---- the logs ----

// Appends n combined-format lines to path, the ith with the marker
// m=<tag>-<i> in its query string, stamped evenly over span seconds from
// from (UTC), from `addresses` client addresses. One address in fifty is a
// scanner probing for well-known files.
void appendLines(const std::string& path, std::string_view tag, int n, std::time_t from, int span, int addresses) {
  static const char* const pages[] = {"/", "/index.php", "/about", "/search", "/static/app.js", "/blog/post-7"};
  static const char* const probes[] = {"/.env", "/wp-login.php", "/.git/config", "/backup.zip", "/db.sql"};
  FILE* f = std::fopen(path.c_str(), "a");
  ASSERT_NE(f, nullptr) << path;
  for (int i = 0; i < n; ++i) {
    const int host = (i * 7919) % addresses;
    const std::time_t t = from + static_cast<std::time_t>(int64_t{i} * span / n);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    const bool scanner = host % 50 == 7;
    std::fprintf(f, "198.51.%d.%d - - [%s] \"GET %s?m=%.*s-%d HTTP/1.1\" %d %d \"-\" \"%s\"\n", host / 250,
                 host % 250, when, scanner ? probes[i % 5] : pages[i % 6], static_cast<int>(tag.size()), tag.data(),
                 i, scanner ? 404 : 200, 200 + i % 5000,
                 scanner ? "Mozilla/5.0 zgrab/0.x" : "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
  }
  std::fclose(f);
}

std::time_t civil(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  return timegm(&tm);
}

std::string writeConfig(const std::string& path, const std::string& db, const std::string& extra) {
  EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + db + "\n" + extra));
  return path;
}

// What the markers of the logs show in access_log: rows, distinct markers.
std::pair<std::string, std::string> markerCounts(const std::string& db) {
  return {scalar(db, "SELECT COUNT(*) FROM access_log"),
          scalar(db, "SELECT COUNT(DISTINCT query_string) FROM access_log")};
}

// That every line of the logs is in access_log exactly once, each log's
// stored offset is its size, and the database is intact.
void expectEveryLineOnce(const std::string& db, int64_t lines, const std::vector<std::string>& logs) {
  const auto [rows, markers] = markerCounts(db);
  EXPECT_EQ(rows, std::to_string(lines)) << "rows stored";
  EXPECT_EQ(markers, std::to_string(lines)) << "distinct lines stored";
  for (const auto& log : logs) {
    EXPECT_EQ(scalar(db, "SELECT read_offset FROM log_files WHERE file_path = ?", {log}),
              std::to_string(std::filesystem::file_size(log)))
        << log;
  }
  EXPECT_EQ(integrity(db), "ok");
}

// That what aggregation folded from access_log counts every stored line
// once: the hourly, daily, per-source and per-address figures add up to the
// rows (none of them purged).
void expectFoldedOnce(const std::string& db, int64_t lines) {
  for (std::string_view sql : {
           "SELECT SUM(requests) FROM stats_hourly",
           "SELECT SUM(requests) FROM stats_vhost_daily",
           "SELECT SUM(requests) FROM source_site_daily",
           "SELECT SUM(requests) FROM ip_daily_stats",
           "SELECT SUM(total_requests) FROM ip_profile",
       }) {
    EXPECT_EQ(scalar(db, std::string(sql)), std::to_string(lines)) << sql;
  }
}

// ---- collect ----

constexpr int kCollectRounds = 8;
constexpr int kCollectLines = 25000;  // per log and round

TEST(CrashE2E, CollectKilledStoresEveryLineOnce) {
  SCOPED_TRACE(seedTrace());
  Delays delays;
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.File("logs")));
  const std::string db = dir.File("q.db");
  const std::string cfg = writeConfig(dir.File("quorvane.ini"), db,
                                      "[blocklist]\nbackend = none\n[collector]\nlog_dir = " + dir.File("logs") + "\n");
  const std::vector<std::string> logs = {dir.File("logs/access.log"), dir.File("logs/shop_access.log")};
  int64_t lines = 0;
  auto append = [&](int round) {
    for (size_t i = 0; i < logs.size(); ++i) {
      appendLines(logs[i], fmt::format("r{}f{}", round, i), kCollectLines, civil(2024, 3, 3) + round * 3600, 3600,
                  3000);
      lines += kCollectLines;
    }
  };

  // A first collection without a kill: how long one round's work takes.
  append(0);
  const Ran first = runToEnd({kBin, "collect", "-config", cfg});
  ASSERT_EQ(first.code, 0) << first.out;
  expectEveryLineOnce(db, lines, logs);
  const auto span = first.took;

  int working = 0;
  for (int round = 1; round <= kCollectRounds; ++round) {
    append(round);
    const auto delay = delays.Within(span);
    SCOPED_TRACE(fmt::format("round {}: collect killed after {} of {}", round, ms(delay), ms(span)));
    const Killed k = killAfter(start({kBin, "collect", "-config", cfg}), delay);
    working += k.working;
    const auto [rows, markers] = markerCounts(db);
    EXPECT_EQ(rows, markers) << "no line stored twice by the killed run";

    const Ran again = runToEnd({kBin, "collect", "-config", cfg});
    ASSERT_EQ(again.code, 0) << again.out;
    expectEveryLineOnce(db, lines, logs);
    if (HasFailure()) return;
  }
  std::cout << "[ crash    ] " << working << " of " << kCollectRounds << " kills came while collect worked"
            << std::endl;
  EXPECT_GE(working, kCollectRounds / 2) << "the kills came after the work: the delays are not calibrated";
}

// ---- maintenance ----

constexpr int kMaintenanceRounds = 6;

// What maintenance leaves and a rerun must leave alike: the buffers, the
// aggregates folded from them and the blocks (time stamps of the run left out).
constexpr std::string_view kMaintained[] = {
    "SELECT COUNT(*), MIN(id), MAX(id) FROM access_log",
    "SELECT COUNT(*) FROM denied_log",
    "SELECT COUNT(*) FROM auth_fail_log",
    "SELECT vhost, stat_hour, requests, unique_ips, bytes_sent, err_4xx, err_5xx FROM stats_hourly ORDER BY 1, 2",
    "SELECT vhost, stat_date, requests, attacker_hits, robot_hits, fixed_hits, app_hits, unique_ips, attacker_ips, "
    "robot_ips, fixed_ips, app_ips FROM stats_vhost_daily ORDER BY 1, 2",
    "SELECT vhost, path, stat_date, hits, unique_ips FROM stats_page_daily ORDER BY 1, 2, 3",
    "SELECT stat_date, client_ip, requests, err_403_404, err_404_paths FROM ip_daily_stats ORDER BY 1, 2",
    "SELECT client_ip, category, sources, total_requests, first_seen, last_seen, ua_sample FROM ip_profile "
    "ORDER BY 1",
    "SELECT client_ip, vhost FROM ip_vhost_seen ORDER BY 1, 2",
    // A source's figures of the day the cut-off falls in are counted again
    // from the buffer by the pass after a purge: until then they are either
    // the day's before the cut or what the buffer still holds of it.
    "SELECT * FROM source_site_daily WHERE stat_date > (SELECT substr(text_value, 1, 10) FROM agg_state "
    "WHERE name = 'access_log_cutoff') ORDER BY 1, 2, 3",
    "SELECT * FROM source_daily WHERE stat_date > (SELECT substr(text_value, 1, 10) FROM agg_state "
    "WHERE name = 'access_log_cutoff') ORDER BY 1, 2",
    "SELECT path, client_ip FROM attack_path_seen ORDER BY 1, 2",
    "SELECT client_ip, rule_code, status, expires_at FROM malicious_ip ORDER BY 1",
    "SELECT text_value FROM agg_state WHERE name = 'access_log_cutoff'",
};

void copyDatabase(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(to).parent_path());
  for (std::string_view suffix : {"", "-wal"}) {
    if (fs::exists(from + std::string(suffix))) {
      fs::copy_file(from + std::string(suffix), to + std::string(suffix), fs::copy_options::overwrite_existing);
    }
  }
}

TEST(CrashE2E, MaintenanceKilledEndsAsOneRunWould) {
  SCOPED_TRACE(seedTrace());
  Delays delays;
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.File("logs")));
  ASSERT_TRUE(MkdirAll(dir.File("empty")));
  // Six days of two sites' logs, collected without aggregation: maintenance
  // folds them, then cuts the buffers to their last three days.
  for (std::string name : {"access.log", "shop_access.log"}) {
    appendLines(dir.File("logs/" + name), name, 60000, civil(2024, 3, 3), 6 * 86400, 3000);
  }
  const std::string base = dir.File("base/q.db");
  ASSERT_TRUE(MkdirAll(dir.File("base")));
  const std::string baseCfg = writeConfig(dir.File("base.ini"), base,
                                          "[blocklist]\nbackend = none\n[collector]\nlog_dir = " + dir.File("logs") +
                                              "\n");
  const Ran collected = runToEnd({kBin, "collect", "-config", baseCfg});
  ASSERT_EQ(collected.code, 0) << collected.out;
  ASSERT_EQ(scalar(base, "SELECT COUNT(*) FROM access_log"), "120000");
  // Timed blocks, two of which lapse by the newest request time.
  const Ran blocked = runToEnd(
      {kBin, "exec", "-config", baseCfg, "-yes",
       "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at, expires_at) VALUES "
       "('198.51.0.7', 'SCAN', 'high', '2024-03-03 01:00:00', '2024-03-03 01:00:00', '2024-03-04 01:00:00'), "
       "('198.51.0.57', 'SCAN', 'high', '2024-03-03 01:00:00', '2024-03-03 01:00:00', '2024-03-08 12:00:00'), "
       "('198.51.0.107', 'SCAN', 'high', '2024-03-03 01:00:00', '2024-03-03 01:00:00', '2030-01-01 00:00:00')"});
  ASSERT_EQ(blocked.code, 0) << blocked.out;

  auto configFor = [&](const std::string& name) {
    return writeConfig(dir.File(name + ".ini"), dir.File(name + "/q.db"),
                       "[blocklist]\nbackend = none\n[collector]\nlog_dir = " + dir.File("empty") +
                           "\n[maintenance]\nretention_days = 3\n");
  };
  // The reference: one run without a kill.
  copyDatabase(base, dir.File("ref/q.db"));
  const Ran ref = runToEnd({kBin, "maintenance", "-config", configFor("ref")});
  ASSERT_EQ(ref.code, 0) << ref.out;
  const auto want = dump(dir.File("ref/q.db"), kMaintained);
  const std::string kept = scalar(dir.File("ref/q.db"), "SELECT COUNT(*) FROM access_log");
  ASSERT_LT(std::stoll(kept), 80000) << "the fixture's buffers are cut:\n" << ref.out;
  ASSERT_GT(std::stoll(kept), 40000);
  ASSERT_EQ(scalar(dir.File("ref/q.db"), "SELECT COUNT(*) FROM malicious_ip WHERE status = 'expired'"), "2");

  int working = 0;
  for (int round = 1; round <= kMaintenanceRounds; ++round) {
    const std::string name = fmt::format("r{}", round);
    const std::string db = dir.File(name + "/q.db");
    const std::string cfg = configFor(name);
    copyDatabase(base, db);
    const auto delay = delays.Within(ref.took);
    SCOPED_TRACE(fmt::format("round {}: maintenance killed after {} of {}", round, ms(delay), ms(ref.took)));
    const Killed k = killAfter(start({kBin, "maintenance", "-config", cfg}), delay);
    working += k.working;
    EXPECT_EQ(integrity(db), "ok") << "after the kill";

    const Ran again = runToEnd({kBin, "maintenance", "-config", cfg});
    ASSERT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(integrity(db), "ok");
    const std::string diff = difference(want, dump(db, kMaintained), kMaintained);
    EXPECT_EQ(diff, "") << "the killed run and its rerun left another database than one run:\n"
                        << k.out << "\n--- rerun\n"
                        << again.out;
    if (HasFailure()) return;
    std::filesystem::remove_all(dir.File(name));
  }
  std::cout << "[ crash    ] " << working << " of " << kMaintenanceRounds << " kills came while maintenance worked"
            << std::endl;
  EXPECT_GE(working, kMaintenanceRounds / 2) << "the kills came after the work: the delays are not calibrated";
}

// ---- the threat feed ----

constexpr int kFeedVersions = 6;
constexpr int kFeedPool = 30000;  // addresses a snapshot draws from

// What an application leaves, without the time stamps of the run.
constexpr std::string_view kApplied[] = {
    "SELECT * FROM grimlist ORDER BY ip",
    "SELECT client_ip, rule_code, severity, evidence, status, offense_count, expires_at, origin FROM malicious_ip "
    "ORDER BY client_ip",
    "SELECT text_value FROM agg_state WHERE name = 'grimlist_version'",
    "SELECT value FROM app_settings WHERE name = 'grimlist.generated_at'",
};

// Snapshot v: nine tenths of the pool, a tenth different each time, with
// changing categories, some entries already expired and some without an end.
feedtest::Snapshot snapshot(int v, const std::string& key) {
  std::vector<std::string> lines;
  for (int i = 0; i < kFeedPool; ++i) {
    if ((i + v) % 10 == 0) continue;
    const std::string ip = fmt::format("203.{}.{}.{}", i / 65536 + 1, i / 256 % 256, i % 256);
    const std::string ends = i % 97 == 0 ? "2020-01-01T00:00:00Z" : i % 13 == 0 ? "" : "2030-01-01T00:00:00Z";
    const char* category = (i + v) % 7 == 0 ? "bruteforce" : "scanner";
    lines.push_back(feedtest::Line(ip, ends, i % 3 == 0 ? "medium" : "high", "high", category));
  }
  return feedtest::Make(fmt::format("1.{}", v), lines, key);
}

TEST(CrashE2E, FeedApplicationKilledLeavesOldOrNewSnapshot) {
  SCOPED_TRACE(seedTrace());
  Delays delays;
  TempDir dir;
  hubtest::Hub hub(dir.File("hub"));
  ASSERT_TRUE(hub.ok()) << "the stand-in hub did not start";
  const std::string key = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");

  // The database under test, and a reference that applies every snapshot
  // without a kill.
  auto prepare = [&](const std::string& name) {
    const std::string cfg = writeConfig(dir.File(name + ".ini"), dir.File(name + ".db"),
                                        "[blocklist]\nbackend = none\n[fleet]\nhost_url = " + hub.URL() +
                                            "\nagent_uid = web-1\n");
    EXPECT_EQ(runToEnd({kTestKeyBin, "initdb", "-config", cfg}).code, 0);
    EXPECT_EQ(runToEnd({kTestKeyBin, "exec", "-config", cfg, "-yes",
                        "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1')"})
                  .code,
              0);
    EXPECT_EQ(runToEnd({kTestKeyBin, "block", "-config", cfg, "203.1.0.5"}).code, 0);
    return cfg;
  };
  const std::string cfg = prepare("live"), refCfg = prepare("ref");
  ASSERT_FALSE(HasFailure());
  const std::string db = dir.File("live.db");

  auto before = dump(db, kApplied);
  int working = 0, applied = 0;
  for (int v = 1; v <= kFeedVersions; ++v) {
    ASSERT_TRUE(feedtest::Publish(hub.FilesDir(), snapshot(v, key)));
    const Ran ref = runToEnd({kTestKeyBin, "grimlist-update", "-config", refCfg});
    ASSERT_EQ(ref.code, 0) << ref.out;
    ASSERT_NE(ref.out.find(fmt::format("INFO: [grimlist] v1.{} applied", v)), std::string::npos) << ref.out;
    const auto after = dump(dir.File("ref.db"), kApplied);

    const auto delay = delays.Within(ref.took);
    SCOPED_TRACE(fmt::format("v1.{}: grimlist-update killed after {} of {}", v, ms(delay), ms(ref.took)));
    const Killed k = killAfter(start({kTestKeyBin, "grimlist-update", "-config", cfg}), delay);
    working += k.working;
    const auto killed = dump(db, kApplied);
    const std::string asBefore = difference(before, killed, kApplied), asAfter = difference(after, killed, kApplied);
    applied += asAfter.empty();
    EXPECT_TRUE(asBefore.empty() || asAfter.empty())
        << "neither the old nor the new snapshot:\n-- against the old: " << asBefore << "\n-- against the new: "
        << asAfter << "\n"
        << k.out;
    EXPECT_EQ(integrity(db), "ok") << "after the kill";

    const Ran again = runToEnd({kTestKeyBin, "grimlist-update", "-config", cfg});
    ASSERT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(difference(after, dump(db, kApplied), kApplied), "") << again.out;
    EXPECT_EQ(integrity(db), "ok");
    if (HasFailure()) return;
    before = after;
  }
  std::cout << "[ crash    ] " << working << " of " << kFeedVersions << " kills came while the feed was applied; "
            << applied << " left the new snapshot" << std::endl;
  EXPECT_GE(working, kFeedVersions / 2) << "the kills came after the work: the delays are not calibrated";
}

// ---- the service ----

constexpr int kServiceRounds = 6;
constexpr int kServiceLines = 20000;  // per round
constexpr int kFirstStartRounds = 4;
constexpr const char* kSynced = "INFO [blocker] syncing ";

// The service on a database in dir/var with its log in dir/logs, in a fresh
// network namespace (its firewall set is real) with /var/log empty.
class CrashService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::EnterServiceNetns(ns_); !why.empty()) GTEST_SKIP() << why;
    if (!proc::LookPath("nft")) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
  }
  void TearDown() override { ns_.reset(); }

  // A configuration of the service over dir (passes every minute, the
  // console on 127.0.0.1 in the namespace).
  static std::string configIn(const std::string& dir) {
    EXPECT_TRUE(MkdirAll(dir + "/logs"));
    return writeConfig(dir + "/quorvane.ini", dir + "/var/q.db",
                       "[blocklist]\nbackend = auto\n[scheduler]\ninterval_minutes = 1\n[collector]\nlog_dir = " +
                           dir + "/logs\n[web]\nlisten_addr = 127.0.0.1:18093\n");
  }
  // Starts the service on cfg, waits for the end of its first pass, and
  // stops it: it must end with status 0. Gives the time from the start to
  // the end of the first pass.
  static Clock::duration startAndStop(const std::string& cfg) {
    const auto started = Clock::now();
    auto svc = testing::RunWithEmptyVarLog(kBin, cfg);
    EXPECT_TRUE(svc->started());
    if (!svc->WaitFor(kSynced, 1, 180s)) {
      ADD_FAILURE() << "the service did not end its first pass:\n" << svc->Output();
      return {};
    }
    const auto firstPass = *svc->SeenAt(kSynced, 1) - started;
    EXPECT_EQ(svc->Terminate(60s), 0) << svc->Output();
    return firstPass;
  }

  std::unique_ptr<blocker::testing::FreshNetns> ns_;
};

TEST_F(CrashService, KilledServiceLosesAndDoublesNoLine) {
  SCOPED_TRACE(seedTrace());
  Delays delays;
  TempDir dir;
  const std::string cfg = configIn(dir.path());
  const std::string db = dir.File("var/q.db");
  const std::vector<std::string> logs = {dir.File("logs/access.log")};
  int64_t lines = 0;
  auto append = [&](int round) {
    appendLines(logs[0], fmt::format("s{}", round), kServiceLines, std::time(nullptr) - 600, 600, 3000);
    lines += kServiceLines;
  };

  // After each stop: every line stored and folded once, and every block of
  // the database in the kernel's set.
  auto check = [&] {
    expectEveryLineOnce(db, lines, logs);
    expectFoldedOnce(db, lines);
    EXPECT_NE(scalar(db, "SELECT COUNT(*) FROM malicious_ip WHERE status = 'blocked'"), "0");
    const Ran blockcheck = runToEnd({kBin, "blockcheck", "-config", cfg});
    EXPECT_EQ(blockcheck.code, 0) << blockcheck.out;
    EXPECT_NE(blockcheck.out.find("In sync: every active block is enforced by the firewall."), std::string::npos)
        << blockcheck.out;
  };

  append(0);
  const Clock::duration firstPass = startAndStop(cfg);
  check();
  if (HasFailure()) return;

  int working = 0;
  for (int round = 1; round <= kServiceRounds; ++round) {
    append(round);
    const auto delay = delays.Within(firstPass);
    SCOPED_TRACE(fmt::format("round {}: the service killed after {} of {}", round, ms(delay), ms(firstPass)));
    const Killed k = killAfter(testing::RunWithEmptyVarLog(kBin, cfg), delay);
    working += k.out.find(kSynced) == std::string::npos;  // still in its first pass
    const auto [rows, markers] = markerCounts(db);
    EXPECT_EQ(rows, markers) << "no line stored twice by the killed run";
    startAndStop(cfg);
    check();
    if (HasFailure()) return;
  }
  std::cout << "[ crash    ] " << working << " of " << kServiceRounds
            << " kills came before the service's first pass ended" << std::endl;
  EXPECT_GE(working, kServiceRounds / 2) << "the kills came after the work: the delays are not calibrated";
}

// The very first start killed while it makes the database: right after the
// file appears, when it may still be empty.
TEST_F(CrashService, FirstStartKilledStartsAgain) {
  SCOPED_TRACE(seedTrace());
  Delays delays;
  int empty = 0;
  for (int round = 1; round <= kFirstStartRounds; ++round) {
    TempDir dir;
    const std::string cfg = configIn(dir.path());
    const std::string db = dir.File("var/q.db");
    const std::vector<std::string> logs = {dir.File("logs/access.log")};
    appendLines(logs[0], fmt::format("f{}", round), 500, std::time(nullptr) - 600, 600, 100);

    auto svc = testing::RunWithEmptyVarLog(kBin, cfg);
    ASSERT_TRUE(svc->started());
    const auto limit = Clock::now() + 60s;
    while (!std::filesystem::exists(db) && Clock::now() < limit) std::this_thread::sleep_for(100us);
    ASSERT_TRUE(std::filesystem::exists(db)) << svc->Output();
    const auto delay = delays.Within(20ms);
    SCOPED_TRACE(fmt::format("round {}: the first start killed {} after the file appeared", round, ms(delay)));
    const Killed k = killAfter(std::move(svc), delay);
    std::error_code ec;
    empty += std::filesystem::file_size(db, ec) == 0 && !ec;

    startAndStop(cfg);
    expectEveryLineOnce(db, 500, logs);
    if (HasFailure()) return;
  }
  std::cout << "[ crash    ] " << empty << " of " << kFirstStartRounds << " kills left an empty database file"
            << std::endl;
}

}  // namespace
}  // namespace qv
