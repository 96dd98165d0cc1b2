// Aggregation and classification over a 1,000,000-row buffer (a one-day log
// of 3,300 addresses), each in its plain form (every hour, day and address of
// the buffer recomputed, for aggregation either by its statements in the
// write transaction or counted from one read of a snapshot; every buffered
// row of each active address read) and
// in the form the passes use (only what changed since the last pass; only the
// rows that decide a verdict). Each iteration appends range(0) lines of the
// next five minutes (0: a pass with nothing new) and collects them untimed;
// then the step runs timed, and the other step untimed so that the next
// iteration sees the state a running service is in.
//
//   build/bench/aggregate_bench
//   taskset -c 0,1 build/bench/aggregate_bench
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/buffer.h"
#include "internal/aggregator/aggregator.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"

namespace {

using qv::bench::Timed;

struct World {
  std::unique_ptr<qv::bench::Buffer> buffer;
  bool aggregate() { return static_cast<bool>(qv::aggregator::Run(buffer->db())); }
  bool classify() {
    return static_cast<bool>(qv::classifier::Run(buffer->db(), buffer->cfg(), qv::bench::NoAnswerPolicy()));
  }
  // The next lines of traffic, collected.
  bool append(int64_t lines) { return buffer->Grow(lines) && buffer->Collect(); }
};

World* world() {
  static std::unique_ptr<World> w = [] {
    auto out = std::make_unique<World>();
    out->buffer = qv::bench::Buffer::Make("qv-aggregate-bench", 11);
    if (!out->buffer) return std::unique_ptr<World>();
    // Two rounds settle what the first classification changed.
    for (int i = 0; i < 2; ++i) {
      if (!out->append(0) || !out->aggregate() || !out->classify()) return std::unique_ptr<World>();
    }
    return out;
  }();
  return w.get();
}

// range(0): new lines per pass; range(1): 1 for the plain form; range(2): 1
// for the plain form run as statements in the write transaction (rather than
// counted in memory from one read of a snapshot).
void BM_Aggregate(benchmark::State& state) {
  qv::log::Capture quiet;
  World* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  for (auto _ : state) {
    bool ok = w->append(state.range(0));
    qv::aggregator::g_wholeBuffer = state.range(1) == 1;
    qv::aggregator::g_plainStatements = state.range(2) == 1;
    state.SetIterationTime(Timed([&] { return w->aggregate(); }, ok));
    qv::aggregator::g_wholeBuffer = qv::aggregator::g_plainStatements = false;
    ok = w->classify() && ok;
    if (!ok) {
      state.SkipWithError("a step failed");
      return;
    }
  }
}
BENCHMARK(BM_Aggregate)
    ->ArgNames({"new", "plain", "statements"})
    ->Args({0, 1, 1})
    ->Args({0, 1, 0})
    ->Args({0, 0, 0})
    ->Args({3500, 1, 1})
    ->Args({3500, 1, 0})
    ->Args({3500, 0, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_Classify(benchmark::State& state) {
  qv::log::Capture quiet;
  World* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  for (auto _ : state) {
    bool ok = w->append(state.range(0)) && w->aggregate();
    qv::classifier::g_wholeBehaviour = state.range(1) == 1;
    state.SetIterationTime(Timed([&] { return w->classify(); }, ok));
    qv::classifier::g_wholeBehaviour = false;
    if (!ok) {
      state.SkipWithError("a step failed");
      return;
    }
  }
}
BENCHMARK(BM_Classify)
    ->ArgNames({"new", "plain"})
    ->Args({3500, 1})
    ->Args({3500, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
