// Rebuilding the ip_set set with 65,536 targets, in this process and through
// the helper program (goals: under 0.5 s and under 1 s). Runs as root in a
// network namespace of its own, so the host's sets are never touched; the
// helper is the one built beside this tree, run as root.
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/blocker/internal.h"

namespace {

using namespace qv::blocker;

std::vector<std::string> targets(size_t n) {
  std::vector<std::string> t;
  t.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Every 16th a network, the others single addresses.
    if (i % 16 == 0) t.push_back(fmt::format("100.{}.{}.0/24", 64 + (i >> 16), (i >> 8) & 255));
    else t.push_back(fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255));
  }
  return t;
}

void rebuild(benchmark::State& state, ruleOps& ops) {
  const auto list = targets(65536);
  const ipsetSet v4 = setsFor("hash:net").first;
  for (auto _ : state) {
    auto n = ops.syncSet(v4, "hash:net", list);
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*n);
  }
  state.counters["targets"] = static_cast<double>(list.size());
}

void BM_RebuildInProcess(benchmark::State& state) {
  execOps ops;
  rebuild(state, ops);
}
BENCHMARK(BM_RebuildInProcess)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RebuildThroughHelper(benchmark::State& state) {
  auto helper = helperAt("hash:net", QV_FW_BIN);
  if (!helper) {
    state.SkipWithError(helper.error().message().c_str());
    return;
  }
  rebuild(state, **helper);
}
BENCHMARK(BM_RebuildThroughHelper)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "ipset_bench: needs root and a network namespace of its own; skipped\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
