// How long each kind of pass holds the database's write transaction over a
// 1,000,000-row buffer (a one-day log of 3,300 addresses): the collection of
// the whole log, the first detection, aggregation and classification after
// it, the same passes with five minutes of new traffic, the daily
// maintenance, the aggregation after its purge, and the aggregation after a
// purge that cuts the first six hours from the buffer. Each counter is the
// longest single write transaction of that pass in seconds (detection opens
// none: each of its statements commits by itself and is not counted).
//
//   build/bench/writehold_bench
//   taskset -c 7 build/bench/writehold_bench
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/buffer.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/maintenance.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"

namespace {

// The longest write hold of fn in seconds, or -1 when fn fails.
template <typename Fn>
double hold(Fn&& fn) {
  (void)qv::store::TakeLongestWriteHold();
  if (!fn()) return -1;
  return std::chrono::duration<double>(qv::store::TakeLongestWriteHold()).count();
}

void BM_WriteHolds(benchmark::State& state) {
  qv::log::Capture quiet;
  for (auto _ : state) {
    auto b = qv::bench::Buffer::Make("qv-writehold-bench", 13);
    if (!b) {
      state.SkipWithError("could not build the buffer");
      return;
    }
    auto detect = [&] {
      qv::analyzer::RunResult res;
      return static_cast<bool>(qv::analyzer::Run(b->db(), b->cfg(), res));
    };
    auto aggregate = [&] { return static_cast<bool>(qv::aggregator::Run(b->db())); };
    auto classify = [&] {
      return static_cast<bool>(qv::classifier::Run(b->db(), b->cfg(), qv::bench::NoAnswerPolicy()));
    };
    auto& c = state.counters;
    c["collect_first_s"] = hold([&] { return b->Collect(); });
    c["detect_first_s"] = hold(detect);
    c["aggregate_first_s"] = hold(aggregate);
    c["classify_first_s"] = hold(classify);
    // A second round settles what the first classification changed.
    c["aggregate_second_s"] = hold(aggregate);
    c["classify_second_s"] = hold(classify);
    c["collect_5min_s"] = hold([&] { return b->Grow(3500) && b->Collect(); });
    c["detect_5min_s"] = hold(detect);
    c["aggregate_5min_s"] = hold(aggregate);
    c["classify_5min_s"] = hold(classify);
    c["maintenance_s"] = hold([&] { return static_cast<bool>(qv::analyzer::RunMaintenance(b->db(), 3)); });
    c["aggregate_after_maintenance_s"] = hold(aggregate);
    c["purge_6h_s"] = hold([&] {
      auto day = b->db().QueryText("SELECT substr(MIN(req_time), 1, 10) FROM access_log");
      if (!day || !*day) return false;
      const std::string cutoff = **day + " 06:00:00";
      // As daily maintenance cuts a buffer: the cut-off first, then the rows
      // in chunks.
      {
        auto tx = b->db().Begin();
        if (!tx || !qv::aggregator::RecordBufferCutoff(tx->conn(), cutoff) || !tx->Commit()) return false;
      }
      return static_cast<bool>(qv::analyzer::PurgeBuffer(b->db(), "access_log", cutoff));
    });
    c["aggregate_after_purge_s"] = hold(aggregate);
    for (const auto& [name, v] : c) {
      if (v.value < 0) state.SkipWithError((name + ": the pass failed").c_str());
    }
  }
}
BENCHMARK(BM_WriteHolds)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
