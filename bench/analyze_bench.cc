// The analyze chain after collection (detection, aggregation, classification)
// over a 1,000,000-row buffer: a one-day log of 3,300 addresses is collected
// and analysed, then each iteration appends the next five minutes of
// traffic (range(0) lines; 0 for a pass with nothing new), collects it and
// times the three steps. The counters give each step's seconds per pass, and
// the longest the aggregation pass held the writer.
// A fresh-process pass starts without the window counts detection keeps.
// Classification asks a resolver stand-in that answers at once.
//
// BM_FreshAnalyzeCommand runs the built `quorvane analyze` as a fresh
// process each time, as cron or an operator does, over a collected
// 1,000,000-line log of the last day (3,300 addresses, 60 scanners, about
// 1,300 blocks) that was analysed before: range(0) 0 for a run with nothing
// new, 1 for one with the next five minutes (3,500 lines) appended to the
// log. It reports the command's wall-clock seconds (the time) and its
// processor seconds (cpu_s). BM_FreshSecondAnalyze times the run that comes
// right after the first analysis of that buffer, with nothing new: the one
// that settles the categories the first classification changed; each
// iteration starts again from a copy of the database as the first run left
// it. As root each run gets an empty /var/log and a
// network namespace of its own. QV_BENCH_QUORVANE names another build of the
// program to time instead, for a comparison.
//
//   build/bench/analyze_bench
//   taskset -c 0,1 build/bench/analyze_bench
//   taskset -c 0 build/bench/analyze_bench --benchmark_filter=Fresh
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/benchdb.h"
#include "bench/buffer.h"
#include "bench/genlog.h"
#include "internal/proc/proc.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"
#include "internal/rules/rules.h"

namespace {

using qv::bench::Timed;

// The longest write transaction of the last aggregation pass, in seconds.
double g_aggregateHold = 0;

bool analyze(qv::bench::Buffer& b, double& detect, double& aggregate, double& classify) {
  bool ok = true;
  qv::analyzer::RunResult res;
  detect = Timed([&] { return static_cast<bool>(qv::analyzer::Run(b.db(), b.cfg(), res)); }, ok);
  (void)qv::store::TakeLongestWriteHold();
  aggregate = Timed([&] { return static_cast<bool>(qv::aggregator::Run(b.db())); }, ok);
  g_aggregateHold = std::chrono::duration<double>(qv::store::TakeLongestWriteHold()).count();
  classify = Timed(
      [&] { return static_cast<bool>(qv::classifier::Run(b.db(), b.cfg(), qv::bench::NoAnswerPolicy())); }, ok);
  return ok;
}

qv::bench::Buffer* world() {
  static std::unique_ptr<qv::bench::Buffer> w = []() -> std::unique_ptr<qv::bench::Buffer> {
    auto out = qv::bench::Buffer::Make("qv-analyze-bench", 7);
    // A first analysis, and a second one that settles what the first
    // classification changed: the state a running service is in.
    double d, a, c;
    if (!out || !out->Collect() || !analyze(*out, d, a, c) || !analyze(*out, d, a, c)) return nullptr;
    return out;
  }();
  return w.get();
}

// range(0): new lines per pass (five minutes of this log's traffic is ~3,500);
// range(1): 1 for a pass as a fresh process makes it (`quorvane analyze`),
// without the window counts an earlier pass of the process kept.
void BM_AnalyzePass(benchmark::State& state) {
  qv::log::Capture quiet;
  qv::bench::Buffer* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  const int64_t lines = state.range(0);
  double detect = 0, aggregate = 0, classify = 0, collect = 0, hold = 0;
  for (auto _ : state) {
    bool ok = w->Grow(lines);
    collect += Timed([&] { return w->Collect(); }, ok);
    if (state.range(1) == 1) qv::rules::ForgetWindowCounts();
    double d, a, c;
    auto start = std::chrono::steady_clock::now();
    ok = analyze(*w, d, a, c) && ok;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("a step failed");
      return;
    }
    detect += d;
    aggregate += a;
    classify += c;
    hold = std::max(hold, g_aggregateHold);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["collect_s"] = collect / n;
  state.counters["detect_s"] = detect / n;
  state.counters["aggregate_s"] = aggregate / n;
  state.counters["classify_s"] = classify / n;
  state.counters["aggregate_hold_max_s"] = hold;
}
BENCHMARK(BM_AnalyzePass)
    ->ArgNames({"new", "fresh"})
    ->ArgsProduct({{0, 3500}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A configuration over a log of the last day, collected and analysed twice
// by the command; the next five-minute slices of the log held back.
class FreshWorld {
 public:
  static constexpr int kSlices = 3;
  static constexpr int64_t kSliceLines = 3500;

  static FreshWorld* Get() {
    static std::unique_ptr<FreshWorld> w = [] {
      std::unique_ptr<FreshWorld> out(new FreshWorld());
      return out->build() ? std::move(out) : nullptr;
    }();
    return w.get();
  }

  // Runs `quorvane args` on the buffer; false when it fails. cpu gets its
  // processor seconds (user and system).
  bool Run(const std::vector<std::string>& args, double& cpu) { return run(args, config_, cpu); }

  // Runs `quorvane analyze` on a fresh copy of the database as the first
  // analysis left it, before any slice was appended.
  bool RunSecond(double& cpu) { return run({"analyze"}, second_.config, cpu); }

  // Makes the copy RunSecond runs on; false once a slice was appended (the
  // log then holds lines the copy never saw).
  bool RestoreSecond() {
    if (next_ > 0) return false;
    std::error_code ec;
    std::filesystem::remove(second_.db + "-shm", ec);
    return copyDatabase(second_.afterFirst, second_.db);
  }

 private:
  bool run(const std::vector<std::string>& args, const std::string& config, double& cpu) {
    std::vector<std::string> argv;
    if (geteuid() == 0) {
      argv = {"unshare", "-m", "-n", "/bin/sh", "-c", "mount -t tmpfs -o mode=0755 tmpfs /var/log && exec \"$@\"",
              "sh"};
    }
    // QV_BENCH_QUORVANE: another build of the program to time, for a comparison.
    const char* bin = std::getenv("QV_BENCH_QUORVANE");
    argv.push_back(bin && *bin ? bin : QV_QUORVANE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"-config", config});
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    auto r = qv::proc::Run({.args = argv, .timeout = std::chrono::minutes(10), .mergeStderr = true});
    getrusage(RUSAGE_CHILDREN, &after);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    cpu = secs(after.ru_utime) - secs(before.ru_utime) + secs(after.ru_stime) - secs(before.ru_stime);
    if (!r || r->exitCode != 0) {
      std::fprintf(stderr, "quorvane %s failed:\n%s\n", args.front().c_str(), r ? r->out.c_str() : "");
      return false;
    }
    return true;
  }

 public:
  // Appends the next held-back slice to the log; false when none is left.
  bool Grow() {
    if (next_ >= kSlices) return false;
    std::ofstream(log_, std::ios::app) << slices_[next_++];
    return true;
  }

 private:
  FreshWorld() : dir_("qv-fresh-analyze-bench") {}

  // Copies a database no process has open: its file and the write-ahead log
  // the last one may have left (a stale log at to is removed).
  static bool copyDatabase(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) return false;
    if (fs::exists(from + "-wal")) {
      return fs::copy_file(from + "-wal", to + "-wal", fs::copy_options::overwrite_existing, ec);
    }
    fs::remove(to + "-wal", ec);
    return !ec;
  }

  bool build() {
    if (dir_.path().empty()) return false;
    std::filesystem::create_directories(dir_.path() + "/logs");
    log_ = dir_.path() + "/logs/shop_access.log";
    config_ = dir_.path() + "/quorvane.ini";
    auto writeConfig = [&](const std::string& path, const std::string& db) {
      std::ofstream(path) << "[database]\npath = " << db << "\n[blocklist]\nbackend = none\n"
                          << "[collector]\nlog_dir = " << dir_.path() << "/logs\n";
    };
    writeConfig(config_, dir_.path() + "/q.db");
    second_ = {dir_.path() + "/second.ini", dir_.path() + "/second.db", dir_.path() + "/after-first.db"};
    writeConfig(second_.config, second_.db);
    // The day up to the held-back slices, which end now.
    const std::time_t now = std::time(nullptr);
    const std::time_t held = now - kSlices * 300;
    std::mt19937 rng(56);
    FILE* f = std::fopen(log_.c_str(), "w");
    if (!f) return false;
    qv::bench::writeCombinedLinesBetween(f, rng, qv::bench::kBufferRows, now - 86400, held, qv::bench::kBufferAddresses,
                                         true);
    std::fclose(f);
    for (int i = 0; i < kSlices; ++i) {
      char* text = nullptr;
      size_t size = 0;
      FILE* m = open_memstream(&text, &size);
      if (!m) return false;
      qv::bench::writeCombinedLinesBetween(m, rng, kSliceLines, held + i * 300, held + (i + 1) * 300,
                                           qv::bench::kBufferAddresses, true);
      std::fclose(m);
      slices_[i].assign(text, size);
      std::free(text);
    }
    double cpu = 0;
    if (!Run({"initdb"}, cpu) || !Run({"collect"}, cpu) || !Run({"analyze"}, cpu)) return false;
    if (!copyDatabase(dir_.path() + "/q.db", second_.afterFirst)) return false;
    return Run({"analyze"}, cpu);
  }

  qv::bench::TempFolder dir_;
  std::string log_, config_;
  struct {
    std::string config, db, afterFirst;
  } second_;
  std::string slices_[kSlices];
  int next_ = 0;
};

// Times run once an iteration, after before (untimed; false skips with
// skip's message); reports the runs' processor seconds as cpu_s.
void timeRuns(benchmark::State& state, const std::function<bool()>& before, const char* skip,
              const std::function<bool(double&)>& run) {
  if (!FreshWorld::Get()) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    if (!before()) {
      state.SkipWithError(skip);
      return;
    }
    double c = 0;
    auto start = std::chrono::steady_clock::now();
    const bool ok = run(c);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("analyze failed");
      return;
    }
    cpu += c;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

// Registered before BM_FreshAnalyzeCommand, which appends slices to the log.
void BM_FreshSecondAnalyze(benchmark::State& state) {
  FreshWorld* w = FreshWorld::Get();
  timeRuns(
      state, [&] { return w->RestoreSecond(); }, "could not copy the database the first run left",
      [&](double& cpu) { return w->RunSecond(cpu); });
}
BENCHMARK(BM_FreshSecondAnalyze)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FreshAnalyzeCommand(benchmark::State& state) {
  FreshWorld* w = FreshWorld::Get();
  timeRuns(
      state, [&] { return state.range(0) == 0 || w->Grow(); }, "no five-minute slice left",
      [&](double& cpu) { return w->Run({"analyze"}, cpu); });
}
BENCHMARK(BM_FreshAnalyzeCommand)
    ->ArgName("new_slice")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(FreshWorld::kSlices)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
