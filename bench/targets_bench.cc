// ComputeTargets over large blocklists: random public IPv4 addresses, a few
// hundred prefixes and 20 whitelist entries, with the default nftables
// capacity (100,000) and with no limit (nft_max_elements = 0).
//
// Peak memory is the process's, so run one case per process for a figure of
// its own, on one core:
//   taskset -c 0 build/bench/targets_bench --benchmark_filter=ComputeTargets/rows:1000000/capped:1
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>

#include "bench/benchdb.h"

#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

using namespace qv;
using bench::v4Text;

bool publicV4(uint32_t a) {
  const uint8_t b[4] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                        static_cast<uint8_t>(a)};
  return b[0] != 0 && b[0] < 224 && !blocker::IsPrivateNet(b);
}

const TimePoint kNow = *ParseLocal("2026-03-10 12:00:00");

// A database with n blocked addresses and 300 blocked prefixes, built once
// per process for each n.
store::DB& blocklist(int64_t n) {
  static std::map<int64_t, std::unique_ptr<store::DB>> dbs;
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(dir); });
    return tmpl;
  }();
  auto& slot = dbs[n];
  if (slot) return *slot;
  auto db = store::Open(dir + "/targets-" + std::to_string(n) + ".db");
  if (!db) std::abort();
  slot = std::move(*db);

  std::mt19937 rng(42);
  std::uniform_int_distribution<uint32_t> any;
  std::uniform_int_distribution<int> minute(0, 30 * 24 * 60);
  const char* severities[] = {"low", "medium", "high"};
  auto tx = slot->Begin();
  if (!tx) std::abort();
  if (!(*tx)->Exec("DELETE FROM whitelist_ip")) std::abort();
  auto ins = (*tx)->Prepare(
      "INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, "
      "expires_at, origin) VALUES (?, 'R1', ?, 'blocked', ?, ?, ?, ?)");
  if (!ins) std::abort();
  auto add = [&](const std::string& ip) {
    const std::string since = FormatLocal(kNow - std::chrono::minutes(minute(rng)));
    const int r = static_cast<int>(any(rng) % 10);
    store::Value expires = r < 3 ? store::Value(nullptr) : store::Value(std::string("2026-04-01 00:00:00"));
    if (!ins->Run({ip, severities[r % 3], since, since, expires, r == 9 ? "grimlist" : ""})) std::abort();
  };
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> addrs;
  while (static_cast<int64_t>(addrs.size()) < n) {
    const uint32_t a = any(rng);
    if (publicV4(a) && seen.insert(a).second) addrs.push_back(a);
  }
  for (uint32_t a : addrs) add(v4Text(a));
  std::vector<uint32_t> prefixes;
  for (int i = 0; i < 300; ++i) {
    const uint32_t a = addrs[any(rng) % addrs.size()];
    const bool wide = i % 3 == 0;
    const uint32_t net = a & (wide ? 0xffff0000u : 0xffffff00u);
    prefixes.push_back(net);
    add(v4Text(net) + (wide ? "/16" : "/24"));
  }
  // Twenty whitelist entries: blocked addresses, holes in blocked prefixes,
  // and networks overlapping blocked prefixes.
  for (int i = 0; i < 20; ++i) {
    std::string w;
    if (i < 8) w = v4Text(addrs[any(rng) % addrs.size()]);
    else if (i < 16) w = v4Text(prefixes[i] + 1 + any(rng) % 250);
    else w = v4Text(prefixes[i] & 0xffffff00u) + "/25";
    if (!(*tx)->Exec("INSERT OR IGNORE INTO whitelist_ip (ip_cidr) VALUES (?)", {w})) std::abort();
  }
  if (!tx->Commit()) std::abort();
  return *slot;
}

void ComputeTargets(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool capped = state.range(1) != 0;
  store::DB& db = blocklist(n);
  auto cfg = config::Config::Parse(capped ? "" : "[blocklist]\nnft_max_elements = 0\n", "bench.ini");
  if (!cfg) std::abort();
  size_t targets = 0, skipped = 0;
  for (auto _ : state) {
    log::Capture quiet;  // the capacity cut logs two lines per run
    auto t = blocker::ComputeTargets(db, *cfg, "nftables", "", [] { return kNow; });
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
    targets = t->List.size();
    skipped = t->Skipped->size();
    benchmark::DoNotOptimize(t);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["targets"] = static_cast<double>(targets);
  state.counters["skipped"] = static_cast<double>(skipped);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(ComputeTargets)
    ->ArgsProduct({{100000, 1000000}, {1, 0}})
    ->ArgNames({"rows", "capped"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The blocked-entry query alone, every row read and dropped: the floor under
// ComputeTargets on this machine, measured in the same run.
void BlockedQueryOnly(benchmark::State& state) {
  store::DB& db = blocklist(state.range(0));
  const std::string now = FormatLocal(kNow);
  for (auto _ : state) {
    size_t bytes = 0;
    auto st = db.Query(
        "SELECT client_ip, severity, COALESCE(origin,''), COALESCE(NULLIF(blocked_at,''), detected_at) AS since "
        "FROM malicious_ip WHERE status = 'blocked' AND (expires_at IS NULL OR expires_at > ?) ORDER BY since DESC",
        {now}, [&](const store::Row& row) {
          for (int c = 0; c < 4; ++c) bytes += row.TextView(c).size();
        });
    if (!st) state.SkipWithError(st.error().message().c_str());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BlockedQueryOnly)
    ->Arg(100000)
    ->Arg(1000000)
    ->ArgName("rows")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
