// The threat-address feed's application: a signed snapshot of 200,000
// records (about what the hub's 8 MiB download holds) applied with an
// in-memory fetch function to a database that already holds 100,000 blocks,
// then a snapshot with 10% of its records changed. Reported: the parse alone,
// the transaction (the longest write hold on the service's one writable
// connection), the whole check-and-apply, the data file's size and the peak
// resident memory of the child process that applied it. The write-ahead log
// is copied back into the database file on the handle's checkpoint thread,
// after the application returns: close_s is the time the handle then takes
// to close (that checkpoint's rest and the engine's last one).
//
// Each measure runs in a child process so its peak memory is its own.
//
//   build/bench/feed_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/benchdb.h"
#include "internal/base/files.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"
#include "tests/feed.h"

namespace {

using namespace std::chrono;

constexpr int kRecords = 200'000;
constexpr int kBlocks = 100'000;

std::string address(std::mt19937& rng, int i) {
  if (i % 10 == 0) return fmt::format("2001:db8:{:x}:{:x}::{:x}", rng() & 0xffff, i >> 16, i & 0xffff);
  return qv::bench::v4Text(0x0B000000u + static_cast<uint32_t>(i) * 7u);  // distinct, spread over 11.0.0.0/8
}

std::string record(std::mt19937& rng, const std::string& ip, int gen) {
  static const char* cats[] = {"scanner", "brute_force", "web_attack", "spam"};
  static const char* conf[] = {"high", "medium", "low"};
  return fmt::format(
      R"({{"ip":"{}","first_seen":"2026-11-{:02}T{:02}:00:00Z","last_seen":"2026-12-16T{:02}:{:02}:00Z",)"
      R"("hit_count":{},"agent_count":{},"category":"{}","confidence":"{}","severity":"{}",)"
      R"("expires_at":"2027-0{}-{:02}T00:00:00Z"}})",
      ip, 1 + rng() % 28, rng() % 24, rng() % 24, rng() % 60, rng() % 5000, 1 + rng() % 40, cats[rng() % 4],
      conf[rng() % 3], conf[(rng() + gen) % 3], 1 + rng() % 9, 1 + rng() % 28);
}

// The snapshot's data: kRecords lines; changed=true replaces every tenth
// record by a new address and changes the fields of another tenth.
std::string feedText(bool changed) {
  std::mt19937 rng(7);
  std::string text;
  text.reserve(size_t{kRecords} * 260);
  for (int i = 0; i < kRecords; ++i) {
    std::string ip = address(rng, i);
    if (changed && i % 20 == 1) ip = address(rng, kRecords + i);
    text += record(rng, ip, changed && i % 20 == 2 ? 1 : 0);
    text += '\n';
  }
  return text;
}

// CPU time of this process so far, in seconds.
double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct measures {
  double parseSecs = 0, txSecs = 0, totalSecs = 0, cpuSecs = 0, closeSecs = 0;
  int64_t entries = 0, blocked = 0, lifted = 0, dataBytes = 0;
};

// Writes the snapshot's three files into dir.
void writeSnapshot(const std::string& dir, const std::string& version, bool changed, const std::string& key) {
  qv::feedtest::Snapshot s =
      qv::feedtest::MakeRaw(version, qv::testing::Gzip(feedText(changed)), key, "2026-12-17T12:00:00Z", kRecords);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : s.files) {
    if (!qv::WriteFileAtomic(dir + "/" + name, bytes)) std::abort();
  }
}

measures applySnapshot(qv::store::DB& db, const std::string& dir) {
  measures m;
  std::map<std::string, std::string> files;
  for (const char* name : {"grimlist.json", "grimlist.jsonl.gz", "grimlist.sig"}) {
    auto bytes = qv::ReadFile(dir + "/" + name);
    if (!bytes) return m;
    files[name] = std::move(*bytes);
  }
  m.dataBytes = static_cast<int64_t>(files["grimlist.jsonl.gz"].size());
  {
    const auto t0 = steady_clock::now();
    auto recs = qv::updater::parseGrimlistFeed(files["grimlist.jsonl.gz"]);
    m.parseSecs = duration<double>(steady_clock::now() - t0).count();
    if (!recs) {
      std::fprintf(stderr, "parse: %s\n", recs.error().message().c_str());
      return m;
    }
  }
  (void)qv::store::TakeLongestWriteHold();
  const double cpu0 = cpuNow();
  const auto t0 = steady_clock::now();
  auto r = qv::updater::CheckAndApplyGrimlistFrom(db, qv::feedtest::Fetcher(files, nullptr), nullptr);
  m.totalSecs = duration<double>(steady_clock::now() - t0).count();
  m.cpuSecs = cpuNow() - cpu0;
  m.txSecs = duration<double>(qv::store::TakeLongestWriteHold()).count();
  if (!r) {
    std::fprintf(stderr, "apply: %s\n", r.error().message().c_str());
    return m;
  }
  m.entries = r->Entries;
  m.blocked = r->Blocked;
  m.lifted = r->Reclaimed + r->Expired;
  return m;
}

// A database holding kBlocks detection blocks, a tenth of them on feed addresses.
bool seedBlocks(qv::store::DB& db) {
  auto tx = db.Begin();
  if (!tx) return false;
  auto ins = tx->conn().Prepare(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at) "
      "VALUES (?, 'SCAN', 'high', 'blocked', qv_now(), qv_now())");
  if (!ins) return false;
  for (int i = 0; i < kBlocks; ++i) {
    const uint32_t a = i % 10 == 1 ? 0x0B000000u + static_cast<uint32_t>(i) * 7u : 0x0C000000u + static_cast<uint32_t>(i);
    if (!ins->Run({qv::bench::v4Text(a)})) return false;
  }
  return tx->Commit().has_value();
}

void BM_FeedApply(benchmark::State& state) {
  const bool second = state.range(0) == 1;
  measures m;
  long maxRSS = 0;
  for (auto _ : state) {
    qv::bench::TempFolder dir("qv-feed-bench");
    {
      // Made before the child starts, so its memory holds only the application's.
      const std::string key = qv::feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
      writeSnapshot(dir.path() + "/v1", "1.0", false, key);
      if (second) writeSnapshot(dir.path() + "/v2", "1.1", true, key);
    }
    int fds[2];
    if (dir.path().empty() || pipe(fds) != 0) state.SkipWithError("set-up");
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      measures got;
      auto db = qv::store::Open(dir.path() + "/q.db");
      if (!db) std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
      if (db && !seedBlocks(**db)) {
        std::fprintf(stderr, "the blocks could not be written\n");
      } else if (db) {
        got = applySnapshot(**db, dir.path() + "/v1");
        if (second) {
          // A day later: the first snapshot's checkpoint has long finished.
          db->reset();
          db = qv::store::Open(dir.path() + "/q.db");
          if (db) got = applySnapshot(**db, dir.path() + "/v2");
        }
        const auto t0 = steady_clock::now();
        db->reset();
        got.closeSecs = duration<double>(steady_clock::now() - t0).count();
      }
      (void)!write(fds[1], &got, sizeof got);
      _exit(got.entries > 0 ? 0 : 2);
    }
    close(fds[1]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (read(fds[0], &m, sizeof m) != sizeof m || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the application failed");
    }
    close(fds[0]);
    state.SetIterationTime(m.totalSecs);
    maxRSS = ru.ru_maxrss;
  }
  state.counters["entries"] = static_cast<double>(m.entries);
  state.counters["blocked"] = static_cast<double>(m.blocked);
  state.counters["lifted"] = static_cast<double>(m.lifted);
  state.counters["data_MiB"] = static_cast<double>(m.dataBytes) / (1 << 20);
  state.counters["parse_s"] = m.parseSecs;
  state.counters["tx_s"] = m.txSecs;
  state.counters["total_s"] = m.totalSecs;
  state.counters["total_cpu_s"] = m.cpuSecs;
  state.counters["close_s"] = m.closeSecs;
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRSS) / 1024.0;
}
// 0: the first snapshot; 1: then one with 10% changed (measured).
BENCHMARK(BM_FeedApply)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
