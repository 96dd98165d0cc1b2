// The nftables backend's Sync against the real kernel, each case in a fresh
// network namespace (needs root): random public IPv4 addresses, none adjacent
// to another, first into an empty table, then an unchanged re-sync and one
// with 1% of the list replaced. Every sync lists the set before it writes, so
// the re-syncs show the cost of that listing plus the difference.
//
// peak_rss_mb is the process's peak resident memory when the case ends: run
// one case per process (--benchmark_filter) to read it for that case alone.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"
#include "internal/base/log.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/nft.h"

namespace {

using qv::blocker::FillResult;
using qv::blocker::NftBlocker;

using qv::bench::Netns;

// n distinct public IPv4 addresses, each ending in binary 01, so no two are
// adjacent and none merges with another.
std::vector<std::string> targets(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<uint32_t> seen;
  std::vector<std::string> out;
  out.reserve(n);
  while (out.size() < n) {
    const uint32_t a = (rng() & ~3u) | 1u;
    const uint8_t b[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    if (b[0] == 0 || b[0] >= 224 || qv::blocker::IsPrivateNet(b) || !seen.insert(a).second) continue;
    out.push_back(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
  }
  return out;
}

// True in a fresh namespace; else the case is skipped with the reason.
bool entered(const Netns& ns, benchmark::State& state) {
  if (!ns.entered()) state.SkipWithError("needs root to create a network namespace");
  return ns.entered();
}

void peakRSS(benchmark::State& state) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The log lines of every sync would drown the report.
struct quietLog {
  qv::log::Capture capture;
};

void syncOrFail(benchmark::State& state, NftBlocker& b, const std::vector<std::string>& list) {
  FillResult r;
  auto st = b.Sync(list, r);
  if (!st || r.Applied != r.Wanted) state.SkipWithError(st ? "not every target applied" : st.error().message().c_str());
}

// Each iteration in a fresh namespace with a new backend; fill is timed.
template <typename Fill>
void eachInFreshNamespace(benchmark::State& state, Fill fill) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      Netns ns;
      if (!entered(ns, state)) break;
      NftBlocker b(16);
      state.ResumeTiming();
      fill(b);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  peakRSS(state);
}

void BM_NftSyncIntoEmptyTable(benchmark::State& state) {
  const auto list = targets(static_cast<size_t>(state.range(0)), 1);
  quietLog quiet;
  eachInFreshNamespace(state, [&](NftBlocker& b) { syncOrFail(state, b, list); });
}
BENCHMARK(BM_NftSyncIntoEmptyTable)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NftSyncIntoEmptyTable)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under a first fill: the one element transaction alone, into the
// empty set of a fresh namespace, from elements built beforehand. The rest of
// IntoEmptyTable is parsing, merging and the structure commands.
void BM_NftCommitOnly(benchmark::State& state) {
  const auto list = targets(static_cast<size_t>(state.range(0)), 1);
  const auto elems = qv::blocker::orderElements(qv::blocker::nftElements(qv::blocker::mergeTargets(list).v4));
  quietLog quiet;
  eachInFreshNamespace(state, [&](NftBlocker& b) {
    state.PauseTiming();
    syncOrFail(state, b, {});
    auto c = qv::blocker::nftConn::Open();
    state.ResumeTiming();
    auto st = c ? c->commitElements(qv::blocker::kNftIPv4, {}, elems) : qv::Status(std::unexpected(c.error()));
    if (!st) state.SkipWithError(st.error().message().c_str());
  });
}
BENCHMARK(BM_NftCommitOnly)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NftCommitOnly)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Alternates between two lists; replaced = 0 gives the same list each time.
void resync(benchmark::State& state, double replaced) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto a = targets(n, 1);
  auto b = a;
  const auto swap = static_cast<size_t>(static_cast<double>(n) * replaced);
  const auto fresh = targets(n + swap, 2);  // addresses outside a, picked below
  std::set<std::string> inA(a.begin(), a.end());
  for (size_t i = 0, j = 0; i < swap && j < fresh.size(); ++j) {
    if (!inA.contains(fresh[j])) b[i++] = fresh[j];
  }
  quietLog quiet;
  Netns ns;
  if (!entered(ns, state)) return;
  NftBlocker blocker(16);
  syncOrFail(state, blocker, a);
  bool onA = true;
  for (auto _ : state) {
    onA = !onA;
    syncOrFail(state, blocker, onA ? a : b);
  }
  peakRSS(state);
}

void BM_NftResyncUnchanged(benchmark::State& state) { resync(state, 0); }
BENCHMARK(BM_NftResyncUnchanged)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NftResyncOnePercentReplaced(benchmark::State& state) { resync(state, 0.01); }
BENCHMARK(BM_NftResyncOnePercentReplaced)->Arg(100000)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The element listing alone, which every sync starts with.
void BM_NftListElements(benchmark::State& state) {
  const auto list = targets(static_cast<size_t>(state.range(0)), 1);
  quietLog quiet;
  Netns ns;
  if (!entered(ns, state)) return;
  NftBlocker blocker(16);
  syncOrFail(state, blocker, list);
  auto c = qv::blocker::nftConn::Open();
  if (!c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto es = c->listElements(qv::blocker::kNftIPv4);
    if (!es || es->size() != 2 * list.size()) state.SkipWithError("listing incomplete");
  }
  peakRSS(state);
}
BENCHMARK(BM_NftListElements)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
