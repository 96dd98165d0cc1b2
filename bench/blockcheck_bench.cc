// blockcheck without an address over 100,000 active blocks of which the
// ip_set capacity (65,536) enforces the most recent: the whole checkAll
// report (query, the comparison with every enforced entry, the recomputed
// causes and the printed lines), written to /dev/null. The entry set is
// what the kernel would list after a sync; about a third of the blocks then
// miss it and each of those is looked up against every enforced range.
//   build/bench/blockcheck_bench --benchmark_filter=CheckAll
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>

#include "bench/benchdb.h"
#include "cmd/quorvane/blockcheck.h"
#include "internal/base/log.h"
#include "internal/blocker/blocker.h"

namespace {

using namespace qv;
using bench::v4Text;

const TimePoint kNow = *ParseLocal("2026-03-10 12:00:00");

void CheckAll(benchmark::State& state) {
  const int64_t n = state.range(0);
  bench::TempFolder dir("qvbench-blockcheck");
  auto opened = store::Open(dir.path() + "/q.db");
  if (!opened) std::abort();
  store::DB& db = **opened;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_int_distribution<int> minute(0, 30 * 24 * 60);
  {
    auto tx = db.Begin();
    if (!tx) std::abort();
    auto ins = (*tx)->Prepare(
        "INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at) "
        "VALUES (?, 'R1', 'medium', 'blocked', ?, ?)");
    if (!ins) std::abort();
    std::unordered_set<uint32_t> seen;
    while (static_cast<int64_t>(seen.size()) < n) {
      // Public addresses from 11.0.0.0 up, away from the private ranges.
      const uint32_t a = 0x0b000000u + any(rng) % 0xb0000000u;
      uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                      static_cast<uint8_t>(a)};
      if (blocker::IsPrivateNet(b) || !seen.insert(a).second) continue;
      const std::string since = FormatLocal(kNow - std::chrono::minutes(minute(rng)));
      if (!ins->Run({v4Text(a), since, since})) std::abort();
    }
    if (!tx->Commit()) std::abort();
  }
  auto cfg = config::Config::Parse("[blocklist]\nbackend = ipset\npublic_ip = 192.0.2.250\n", "bench.ini");
  if (!cfg) std::abort();
  quorvane::EntrySet entries;
  {
    log::Capture quiet;
    auto t = blocker::ComputeTargets(db, *cfg, "ipset", "hash:net", [] { return kNow; });
    if (!t) std::abort();
    entries.insert(t->List.begin(), t->List.end());
  }
  quorvane::FirewallReader fw;
  fw.status = [] { return blocker::BackendStatus{.Backend = "ipset", .SetType = "hash:net"}; };
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    log::Capture quiet;
    auto st = quorvane::checkAll(sink, db, *cfg, entries, false, fw, [] { return kNow; });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  std::fclose(sink);
  state.counters["active"] = static_cast<double>(n);
  state.counters["enforced"] = static_cast<double>(entries.size());
}
BENCHMARK(CheckAll)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// For comparison: one address that no entry holds, tested against every one
// of 65,536 entries in turn (the scan a lookup without the index makes); a
// full report makes one such scan for every block the capacity left out.
void ScanEveryEntry(benchmark::State& state) {
  quorvane::EntrySet entries;
  for (uint32_t i = 0; i < 65536; ++i) entries.insert(v4Text(0x0b000000u + i * 7));
  uint8_t b[4] = {203, 0, 113, 9};
  const quorvane::NormAddr addr = *quorvane::normIP(b);
  for (auto _ : state) {
    bool found = false;
    for (const auto& e : entries) found = found || quorvane::rangeContains(e, addr);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(ScanEveryEntry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
