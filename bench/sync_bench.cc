// The whole firewall sync pass from the database (SyncFirewall: backend
// choice, target computation, nftables write, outcome record), in-process in
// a fresh network namespace, for 100,000 and 1,000,000 random public IPv4
// blocks under the default nft_max_elements (100,000: the newest are kept).
// Cases: the first sync into an empty namespace, an unchanged re-sync, and a
// re-sync after 1% of the blocks were replaced. After each timed pass the
// result is checked (untimed): every target applied.
//
//   taskset -c 0 build/bench/sync_bench --benchmark_filter='SyncPass/rows:100000/case:0'
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_set>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/netns.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

using namespace qv;

using qv::bench::Netns;

std::mt19937 rng(7);

std::string publicV4() {
  for (;;) {
    const uint32_t a = rng();
    const uint8_t b[4] = {uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    if (b[0] == 0 || b[0] >= 224 || blocker::IsPrivateNet(b)) continue;
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
}

struct Fixture {
  std::string dir;
  std::unique_ptr<store::DB> db;
  config::Config cfg;
};

Fixture make(int64_t n) {
  Fixture f;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvsync-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  f.dir = tmpl;
  auto db = store::Open(f.dir + "/q.db");
  if (!db) std::abort();
  f.db = std::move(*db);
  auto cfg = config::Config::Parse("[database]\npath = " + f.dir + "/q.db\n[blocklist]\nbackend = nftables\n"
                                   "public_ip = 203.0.113.250\n",
                                   "bench.ini");
  if (!cfg) std::abort();
  f.cfg = std::move(*cfg);
  auto tx = f.db->Begin();
  if (!tx) std::abort();
  auto ins = (*tx)->Prepare(
      "INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at) "
      "VALUES (?, 'R1', 'high', ?, ?)");
  if (!ins) std::abort();
  const TimePoint now = Now();
  for (int64_t i = 0; i < n; ++i) {
    const std::string at = FormatLocal(now - std::chrono::seconds(i));
    if (!ins->Run({publicV4(), at, at})) std::abort();
  }
  if (!tx->Commit()) std::abort();
  return f;
}

// Replaces 1% of the blocks, the newest, with new addresses.
void replaceOnePercent(Fixture& f, int64_t n) {
  std::vector<int64_t> ids;
  if (!f.db->Query("SELECT id FROM malicious_ip ORDER BY blocked_at DESC LIMIT ?", {n / 100},
                   [&](const store::Row& r) { ids.push_back(r.Int(0)); })) {
    std::abort();
  }
  for (int64_t id : ids) (void)f.db->Exec("UPDATE malicious_ip SET client_ip = ? WHERE id = ?", {publicV4(), id});
}

void SyncPass(benchmark::State& state) {
  const int64_t n = state.range(0);
  const int64_t which = state.range(1);  // 0 first, 1 unchanged, 2 one percent replaced
  log::Capture quiet;
  Fixture f = make(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto ns = std::make_unique<Netns>();
    if (!ns->entered()) {
      state.SkipWithError("needs root to create a network namespace");
      break;
    }
    if (which > 0 && !blocker::SyncFirewall(*f.db, f.cfg)) std::abort();
    if (which == 2) replaceOnePercent(f, n);
    state.ResumeTiming();
    auto st = blocker::SyncFirewall(*f.db, f.cfg);
    state.PauseTiming();
    const auto rec = blocker::SyncState(f.db.get());
    if (!st || rec.UnenforcedTargets != 0) state.SkipWithError(st ? "not every target applied" : st.error().message().c_str());
    ns.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(f.dir);
}

}  // namespace

BENCHMARK(SyncPass)
    ->ArgNames({"rows", "case"})
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
