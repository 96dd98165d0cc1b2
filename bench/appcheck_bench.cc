// One application-error check over a day of traffic: 1,000,000 access rows in
// the window from 5,000 addresses, of which good clients meet 4xx on 50
// failing endpoints and a few scanners probe everywhere. The database is
// generated in a temp folder; each iteration is one whole Run (the record
// table is written by the first and updated by the rest).
//
//   build/bench/appcheck_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchdb.h"
#include "internal/appcheck/appcheck.h"
#include "internal/config/config.h"
#include "internal/rules/rules.h"
#include "internal/store/store.h"

namespace {

using namespace std::chrono;

constexpr int kRows = 1'000'000;
constexpr int kAddresses = 5000;
constexpr int kFailing = 50;
constexpr const char* kRef = "2026-03-10 23:59:59";

struct Dataset {
  qv::bench::TempFolder dir{"qv-appcheck-bench"};
  std::unique_ptr<qv::store::DB> db;  // closed before the folder goes
};

// Fills the day that ends at end, one transaction.
bool insertRows(qv::store::DB& db, qv::rules::WallTime end, std::mt19937& rng) {
  std::uniform_int_distribution<int> when(0, 1440 * 60 - 1), who(0, kAddresses - 1), kind(0, 999);
  std::vector<int> times(kRows);
  for (int& t : times) t = when(rng);
  std::sort(times.begin(), times.end());
  auto tx = db.Begin();
  if (!tx) return false;
  auto ins = (*tx)->Prepare(qv::bench::kInsertAccess);
  if (!ins) return false;
  for (int t : times) {
    int ip = who(rng), k = kind(rng);
    const bool scanner = ip % 100 == 7;  // 1 address in 100 probes for weak spots
    std::string path = fmt::format("/page/{}", k);
    std::string vhost = fmt::format("site{}.example", ip % 4);
    int status = 200;
    if (scanner) {
      path = fmt::format("/probe/{}", k);
      status = 404;
    } else if (k < 60) {  // 6 % of a good client's requests meet a failing endpoint
      path = fmt::format("/api/v1/fail-{}", k % kFailing);
      vhost = "api.example";
      status = k % 3 == 0 ? 403 : 404;
    } else if (k < 160) {
      status = 304;
    }
    std::string ts = qv::rules::FormatWallTime(end - seconds{t});
    auto st = ins->Run({vhost, fmt::format("198.18.{}.{}", ip / 256, ip % 256), ts,
                        path, path, status, fmt::format("Mozilla/5.0 agent-{}", ip % 7)});
    if (!st) return false;
  }
  return tx->Commit().has_value();
}

std::unique_ptr<Dataset> build() {
  auto ds = std::make_unique<Dataset>();
  if (ds->dir.path().empty()) return nullptr;
  auto db = qv::store::Open(ds->dir.path() + "/bench.db");
  if (!db) return nullptr;
  ds->db = std::move(*db);

  std::mt19937 rng(20260310);
  const auto end = *qv::rules::ParseWallTime(kRef);
  if (!insertRows(*ds->db, end, rng)) return nullptr;
  // The steady state of a running host: the daily maintenance checkpoints the log.
  if (!ds->db->Exec("PRAGMA wal_checkpoint(TRUNCATE)")) return nullptr;
  return ds;
}

void BM_AppCheck(benchmark::State& state) {
  auto ds = build();
  if (!ds) {
    state.SkipWithError("could not build the dataset");
    return;
  }
  qv::config::Config cfg;
  size_t found = 0;
  for (auto _ : state) {
    std::vector<qv::appcheck::Finding> out;
    if (auto s = qv::appcheck::Run(*ds->db, cfg, kRef, out); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    found = std::max(found, out.size());
  }
  state.counters["findings"] = static_cast<double>(found);
}
BENCHMARK(BM_AppCheck)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
