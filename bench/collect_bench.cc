// A full collection pass into a fresh database over a generated combined-format
// access log (one day, 3,300 addresses). Each run happens in a child process so
// its peak resident memory can be read on its own; compare the figures for the
// three sizes to see that memory does not grow with the file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/genlog.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

void BM_CollectPass(benchmark::State& state) {
  const int64_t lines = state.range(0);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-collect-bench-{}", getpid());
  std::filesystem::create_directories(dir / "logs");
  qv::bench::writeCombinedLog((dir / "logs/shop_access.log").string(), lines, 3300);
  long maxRSS = 0;
  double cpu = 0;
  for (auto _ : state) {
    std::filesystem::remove(dir / "q.db");
    std::filesystem::remove(dir / "q.db-wal");
    std::filesystem::remove(dir / "q.db-shm");
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      auto cfg = qv::config::Config::Parse(fmt::format("[collector]\nlog_dir = {}\n", (dir / "logs").string()), "b");
      auto db = qv::store::Open((dir / "q.db").string());
      if (!db || !cfg) _exit(1);
      qv::collector::g_builtinRoots.clear();  // the host's /var/log is not part of the measure
      auto n = qv::collector::Run(**db, *cfg);
      _exit(n && *n == lines ? 0 : 2);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("collection pass failed");
    state.SetIterationTime(secs);
    maxRSS = ru.ru_maxrss;
    cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRSS) / 1024.0;
  // Lines per second of processor time: the figure waiting on the disk does not move.
  state.counters["lines_per_cpu_s"] = static_cast<double>(lines) * static_cast<double>(state.iterations()) / cpu;
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CollectPass)->Arg(250'000)->Arg(1'000'000)->Arg(3'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
