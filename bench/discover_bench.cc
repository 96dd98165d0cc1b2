// The scan-root step of a collection pass once every file's verdict is
// cached (goal: under 20 ms for 1,000 files), and one content sniff of a
// 1 MiB tail (goal: under 10 ms).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/collector/pass.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::collector;

std::string accessLine(int i) {
  return fmt::format("198.51.100.{} - - [03/Mar/2024:10:{:02d}:{:02d} +0100] \"GET /shop/item/{} HTTP/1.1\" 200 {} "
                     "\"https://shop.example/\" \"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120.0\"\n",
                     i % 250, (i / 60) % 60, i % 60, i, 1000 + i);
}

std::string authLine(int i) {
  return fmt::format("Mar  3 10:{:02d}:{:02d} web1 sshd[812]: Failed password for invalid user u{} from 203.0.113.{} "
                     "port 5555 ssh2\n",
                     (i / 60) % 60, i % 60, i, i % 250);
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / fmt::format("qv-discover-bench-{}", getpid());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// 1,000 files one level below a root: 20 access logs, 20 authentication logs,
// the rest other text. The first pass sniffs and reads them all; the measured
// passes find every verdict cached and nothing new to read.
void BM_ScanRootsWarm(benchmark::State& state) {
  TempDir dir;
  fs::path root = dir.path / "log";
  for (int i = 0; i < 1000; ++i) {
    fs::path sub = root / fmt::format("d{:02d}", i % 50);
    fs::create_directories(sub);
    std::ofstream f(sub / fmt::format("f{:04d}.log", i));
    for (int j = 0; j < 20; ++j) f << (i < 20 ? accessLine(j) : i < 40 ? authLine(i * 20 + j) : "worker started\n");
  }
  g_builtinRoots = {{root.string(), "*"}};
  SetSniffBudget(0);
  auto cfg = *qv::config::Config::Parse("", "b");
  auto db = std::move(*qv::store::Open((dir.path / "q.db").string()));
  {
    qv::log::Capture quiet;
    PassState first;
    runScannedRoots(*db, cfg, first);
    if (first.authRows != 20 * 20) state.SkipWithError("the first pass did not read the authentication logs");
  }
  for (auto _ : state) {
    qv::log::Capture quiet;
    PassState pass;
    runScannedRoots(*db, cfg, pass);
    benchmark::DoNotOptimize(pass.present.size());
  }
  g_builtinRoots.clear();
}
BENCHMARK(BM_ScanRootsWarm)->Unit(benchmark::kMillisecond);

// One sniff of a 16 MiB access log (and of an authentication log): the last
// 1 MiB is read and its last 2,000 lines judged.
void BM_SniffTail(benchmark::State& state) {
  TempDir dir;
  std::string path = (dir.path / "big.log").string();
  {
    std::ofstream f(path);
    for (int i = 0; f.tellp() < (16 << 20); ++i) f << (state.range(0) == 0 ? accessLine(i) : authLine(i));
  }
  struct stat st{};
  ::stat(path.c_str(), &st);
  for (auto _ : state) {
    sniffResult v = sniffFile(path, st);
    if (v.kind == sniffNone) state.SkipWithError("no verdict");
    benchmark::DoNotOptimize(v.score);
  }
}
BENCHMARK(BM_SniffTail)->Arg(0)->Arg(1)->ArgNames({"auth"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
