// The historical scan over a generated 30-day set of rotated access logs (the
// live file and .1 plain, .2 to .29 gzip), as logrotate leaves them: staging
// speed, the staging database's size, seconds per replayed day, the whole dry
// run, and peak resident memory for two sizes of the set (compare them to see
// that memory does not grow with the logs).
//
// Each measure runs in a child process so its peak memory is its own. The
// sets are generated once under $QV_BENCH_DIR (default: the temporary
// directory) and kept for later runs; delete qv-seed-bench-* to make new ones.
//
//   build/bench/seed_bench --benchmark_filter=Seed
#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/timetext.h"
#include "internal/collector/discover.h"
#include "internal/config/config.h"
#include "internal/seed/internal.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr int kDays = 30;
// The scan's "now": every generated line lies in the 30 days before it.
const qv::TimePoint kNow = sys_days{year{2024} / March / 20} + hours{12};

fs::path benchRoot() {
  const char* d = std::getenv("QV_BENCH_DIR");
  return d && *d ? fs::path(d) : fs::temp_directory_path();
}

// One day of traffic: ordinary visitors and a few scanners, about 200 bytes a line.
void writeDay(std::string& buf, int64_t lines, qv::TimePoint dayStart, std::mt19937& rng) {
  static const char* paths[] = {"/", "/index.php", "/products/shoes?id=42&color=red", "/static/app.3f2a.js",
                                "/api/v1/items?page=2", "/images/logo.png", "/search?q=winter+boots", "/cart"};
  static const char* agents[] = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"};
  static const int statuses[] = {200, 200, 200, 200, 304, 301, 404};
  const std::time_t base = system_clock::to_time_t(dayStart);
  std::time_t lastSec = -1;
  char stamp[40] = {};
  for (int64_t i = 0; i < lines; ++i) {
    const std::time_t t = base + static_cast<std::time_t>(i * 86400 / lines);
    if (t != lastSec) {
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &tm);
      lastSec = t;
    }
    const uint32_t r = rng();
    if (r % 5000 == 0) {  // a scanner probing for secrets
      fmt::format_to(std::back_inserter(buf), "203.0.113.{} - - [{}] \"GET /.env HTTP/1.1\" 404 153 \"-\" \"sqlmap/1.7\"\n",
                     (r >> 13) % 200, stamp);
      continue;
    }
    const int host = static_cast<int>(r % 20000);
    fmt::format_to(std::back_inserter(buf),
                   "198.{}.{}.{} - - [{}] \"GET {} HTTP/1.1\" {} {} \"https://shop.example/\" \"{}\"\n", 51 + host / 10000,
                   (host / 250) % 40, host % 250, stamp, paths[(r >> 12) % 8], statuses[(r >> 16) % 7],
                   (r >> 8) % 50000, agents[(r >> 20) % 3]);
  }
}

void writeFile(const fs::path& path, const std::string& data) {
  if (path.extension() != ".gz") {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return;
  }
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_raw(a);
  archive_write_open_filename(a, path.c_str());
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "log");
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

// The set of `lines` lines over 30 days; made once and kept.
fs::path dataSet(int64_t lines) {
  const fs::path dir = benchRoot() / fmt::format("qv-seed-bench-{}", lines);
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir / "apache");
  std::mt19937 rng(42);
  std::string buf;
  for (int k = kDays - 1; k >= 0; --k) {
    buf.clear();
    writeDay(buf, lines / kDays, kNow - hours{24 * (k + 1)} + minutes{1}, rng);
    std::string name = k == 0 ? "access.log" : k == 1 ? "access.log.1" : fmt::format("access.log.{}.gz", k);
    writeFile(dir / "apache" / name, buf);
  }
  std::fclose(std::fopen((dir / "complete").c_str(), "w"));
  return dir;
}

struct measures {
  int64_t lines = 0, rows = 0;
  double stagingSecs = 0, indexSecs = 0, replaySecs = 0, maxDaySecs = 0, totalSecs = 0;
  int64_t stagingBytes = 0;
  int days = 0, findings = 0;
};

int64_t dirBytes(const fs::path& dir) {
  int64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += static_cast<int64_t>(e.file_size());
  return n;
}

// The dry run's steps, as seed::Run takes them, each timed.
measures measureRun(const fs::path& set) {
  measures m;
  setenv("TZ", "UTC", 1);
  tzset();
  qv::FakeNow clock(kNow);
  qv::collector::g_builtinRoots.clear();  // the host's /var/log is not part of the measure
  auto cfg = qv::config::Config::Parse(fmt::format("[collector]\nlog_dir = {}\n", (set / "apache").string()), "b");
  auto mainDB = qv::store::Open((set / "main.db").string());
  if (!cfg || !mainDB) return m;
  const auto t0 = steady_clock::now();
  auto area = qv::seed::stagingArea::Create();
  if (!area || !(*area)->open()) return m;
  qv::store::DB& st = (*area)->db();
  qv::seed::Result res;
  if (!qv::seed::copyRulesAndWhitelist(**mainDB, st)) return m;
  if (!qv::seed::stageHistory({}, st, **mainDB, *cfg, qv::AddDays(kNow, -kDays), int64_t{512} << 20, res, nullptr)) {
    return m;
  }
  const auto t1 = steady_clock::now();
  if (!(*area)->indexForReplay()) return m;
  const auto t1i = steady_clock::now();
  m.stagingBytes = dirBytes((*area)->dir());
  auto last = steady_clock::now();
  auto onDay = [&](const qv::seed::Progress&) {
    auto now = steady_clock::now();
    m.maxDaySecs = std::max(m.maxDaySecs, duration<double>(now - last).count());
    last = now;
    ++m.days;
  };
  if (!qv::seed::replayDetection({}, st, *cfg, qv::AddDays(kNow, -kDays), kNow, onDay)) return m;
  const auto t2 = steady_clock::now();
  auto found = qv::seed::collectFindings(st, kNow);
  const auto t3 = steady_clock::now();
  m.lines = res.LinesParsed;
  m.rows = res.StagedRows;
  m.findings = found ? static_cast<int>(found->size()) : -1;
  m.stagingSecs = duration<double>(t1 - t0).count();
  m.indexSecs = duration<double>(t1i - t1).count();
  m.replaySecs = duration<double>(t2 - t1i).count();
  m.totalSecs = duration<double>(t3 - t0).count();
  return m;
}

void BM_SeedDryRun(benchmark::State& state) {
  const int64_t lines = state.range(0);
  const fs::path set = dataSet(lines);
  measures m;
  long maxRSS = 0;
  for (auto _ : state) {
    fs::remove(set / "main.db");
    fs::remove(set / "main.db-wal");
    fs::remove(set / "main.db-shm");
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      setenv("TMPDIR", set.c_str(), 1);
      measures got = measureRun(set);
      (void)!write(fds[1], &got, sizeof got);
      _exit(got.lines > 0 ? 0 : 2);
    }
    close(fds[1]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (read(fds[0], &m, sizeof m) != sizeof m || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the scan failed");
    }
    close(fds[0]);
    state.SetIterationTime(m.totalSecs);
    maxRSS = ru.ru_maxrss;
  }
  state.counters["lines"] = static_cast<double>(m.lines);
  state.counters["staging_lines_per_s"] = m.stagingSecs > 0 ? static_cast<double>(m.lines) / m.stagingSecs : 0;
  state.counters["staging_s"] = m.stagingSecs;
  state.counters["index_s"] = m.indexSecs;
  state.counters["staging_db_MiB"] = static_cast<double>(m.stagingBytes) / (1 << 20);
  state.counters["replay_days"] = m.days;
  state.counters["s_per_day_mean"] = m.days > 0 ? m.replaySecs / m.days : 0;
  state.counters["s_per_day_max"] = m.maxDaySecs;
  state.counters["findings"] = m.findings;
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRSS) / 1024.0;
}
// About 1 GB and 3 GB of log text.
BENCHMARK(BM_SeedDryRun)->Arg(600'000)->Arg(5'000'000)->Arg(15'000'000)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
