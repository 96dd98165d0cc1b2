// A full collection pass into a fresh database over a generated combined-format
// access log. Each run happens in a child process so its peak resident memory
// can be read on its own; compare the figures for the two sizes to see that
// memory does not grow with the file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

std::string makeLog(const std::string& dir, int64_t lines) {
  std::string path = dir + "/shop_access.log";
  FILE* f = std::fopen(path.c_str(), "w");
  std::mt19937 rng(42);
  const char* paths[] = {"/", "/index.php", "/wp-login.php", "/static/app.js", "/api/v1/items?id=42", "/.env",
                         "/images/logo.png", "/search?q=shoes&page=2"};
  const char* agents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/120.0 Safari/537.36",
                          "curl/8.4.0", "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"};
  const int statuses[] = {200, 200, 200, 304, 404, 403, 500};
  for (int64_t i = 0; i < lines; ++i) {
    uint32_t r = rng();
    int host = static_cast<int>(r % 4000);
    int sec = static_cast<int>(i * 86400 / lines);
    std::fprintf(f,
                 "198.51.%d.%d - - [03/Mar/2024:%02d:%02d:%02d +0100] \"GET %s HTTP/1.1\" %d %u "
                 "\"https://shop.example/\" \"%s\"\n",
                 host / 250, host % 250, sec / 3600, (sec / 60) % 60, sec % 60, paths[(r >> 12) % 8],
                 statuses[(r >> 16) % 7], (r >> 8) % 50000, agents[(r >> 20) % 3]);
  }
  std::fclose(f);
  return path;
}

void BM_CollectPass(benchmark::State& state) {
  const int64_t lines = state.range(0);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv-collect-bench-{}", getpid());
  std::filesystem::create_directories(dir / "logs");
  makeLog((dir / "logs").string(), lines);
  long maxRSS = 0;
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
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(maxRSS) / 1024.0;
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CollectPass)->Arg(250'000)->Arg(1'000'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
