// Aggregation and classification over a 1,000,000-row buffer (a one-day log
// of 3,300 addresses), each in its plain form (every hour, day and address of
// the buffer recomputed; every buffered row of each active address read) and
// in the form the passes use (only what changed since the last pass; only the
// rows that decide a verdict). Each iteration appends range(0) lines of the
// next five minutes (0: a pass with nothing new) and collects them untimed;
// then the step runs timed, and the other step untimed so that the next
// iteration sees the state a running service is in.
//
//   build/bench/aggregate_bench
//   taskset -c 0,1 build/bench/aggregate_bench
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/benchdb.h"
#include "bench/genlog.h"
#include "internal/aggregator/aggregator.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

constexpr int kAddresses = 3300;
constexpr int64_t kBufferRows = 1'000'000;
constexpr int kBaseEnd = 23 * 3600;

class NoAnswer : public qv::classifier::Resolver {
 public:
  qv::Result<std::vector<std::string>> LookupAddr(const std::string&) override { return qv::Fail("no such name"); }
  qv::Result<std::vector<std::string>> LookupHost(const std::string&) override { return qv::Fail("no such name"); }
};

const qv::classifier::DNSPolicy& policy() {
  static const qv::classifier::DNSPolicy p{std::make_shared<NoAnswer>(), nullptr};
  return p;
}

struct World {
  qv::bench::TempFolder dir{"qv-aggregate-bench"};
  std::string log;
  std::unique_ptr<qv::store::DB> db;
  std::unique_ptr<qv::config::Config> cfg;
  std::mt19937 rng{11};
  int nextSec = kBaseEnd;
  ~World() {
    if (db) db->Close();
  }
  bool aggregate() { return static_cast<bool>(qv::aggregator::Run(*db)); }
  bool classify() { return static_cast<bool>(qv::classifier::Run(*db, *cfg, policy())); }
  // The next lines of traffic, collected.
  bool append(int64_t lines) {
    if (lines > 0) {
      FILE* f = std::fopen(log.c_str(), "a");
      if (!f) return false;
      qv::bench::writeCombinedLines(f, rng, lines, nextSec, nextSec + 300, kAddresses);
      std::fclose(f);
      nextSec += 300;
    }
    return static_cast<bool>(qv::collector::Run(*db, *cfg));
  }
};

World* world() {
  static std::unique_ptr<World> w = [] {
    auto out = std::make_unique<World>();
    if (out->dir.path().empty()) return std::unique_ptr<World>();
    std::filesystem::create_directories(out->dir.path() + "/logs");
    out->log = out->dir.path() + "/logs/shop_access.log";
    FILE* f = std::fopen(out->log.c_str(), "w");
    if (!f) return std::unique_ptr<World>();
    qv::bench::writeCombinedLines(f, out->rng, kBufferRows, 0, kBaseEnd, kAddresses);
    std::fclose(f);
    auto cfg = qv::config::Config::Parse(fmt::format("[collector]\nlog_dir = {}/logs\n", out->dir.path()), "bench");
    auto db = qv::store::Open(out->dir.path() + "/q.db");
    if (!cfg || !db) return std::unique_ptr<World>();
    out->cfg = std::make_unique<qv::config::Config>(std::move(*cfg));
    out->db = std::move(*db);
    // Two rounds settle what the first classification changed.
    for (int i = 0; i < 2; ++i) {
      if (!out->append(0) || !out->aggregate() || !out->classify()) return std::unique_ptr<World>();
    }
    return out;
  }();
  return w.get();
}

template <typename Fn>
double timed(Fn&& fn, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ok = fn() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// range(0): new lines per pass; range(1): 1 for the plain form.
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
    state.SetIterationTime(timed([&] { return w->aggregate(); }, ok));
    qv::aggregator::g_wholeBuffer = false;
    ok = w->classify() && ok;
    if (!ok) {
      state.SkipWithError("a step failed");
      return;
    }
  }
}
BENCHMARK(BM_Aggregate)
    ->ArgNames({"new", "plain"})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({3500, 1})
    ->Args({3500, 0})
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
    state.SetIterationTime(timed([&] { return w->classify(); }, ok));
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
