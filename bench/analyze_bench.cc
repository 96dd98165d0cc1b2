// The analyze chain after collection (detection, aggregation, classification)
// over a 1,000,000-row buffer: a one-day log of 3,300 addresses is collected
// and analysed, then each iteration appends the next five minutes of
// traffic (range(0) lines; 0 for a pass with nothing new), collects it and
// times the three steps. The counters give each step's seconds per pass.
// A fresh-process pass starts without the window counts detection keeps.
// Classification asks a resolver stand-in that answers at once.
//
//   build/bench/analyze_bench
//   taskset -c 0,1 build/bench/analyze_bench
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/buffer.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"
#include "internal/rules/rules.h"

namespace {

using qv::bench::Timed;

bool analyze(qv::bench::Buffer& b, double& detect, double& aggregate, double& classify) {
  bool ok = true;
  qv::analyzer::RunResult res;
  detect = Timed([&] { return static_cast<bool>(qv::analyzer::Run(b.db(), b.cfg(), res)); }, ok);
  aggregate = Timed([&] { return static_cast<bool>(qv::aggregator::Run(b.db())); }, ok);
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
  double detect = 0, aggregate = 0, classify = 0, collect = 0;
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
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["collect_s"] = collect / n;
  state.counters["detect_s"] = detect / n;
  state.counters["aggregate_s"] = aggregate / n;
  state.counters["classify_s"] = classify / n;
}
BENCHMARK(BM_AnalyzePass)
    ->ArgNames({"new", "fresh"})
    ->ArgsProduct({{0, 3500}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
