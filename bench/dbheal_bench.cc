// Salvage speed: the table-by-table rebuild of a database holding 1,000,000
// access rows, undamaged and with three access_log leaf pages overwritten.
// The goal is a damaged rebuild within 3 times the undamaged one.
//
//   build/bench/dbheal_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/benchdb.h"
#include "internal/base/log.h"
#include "internal/dbheal/internal.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
// Times qv::dbheal::rebuild on two database files that differ only in a few overwritten pages. The
// first benchmark to run pays for the set-up: files() fills one database, copies it and damages
// the copy, and later calls get the same pair. Both benchmarks go through rebuildFrom, which picks
// the source file and writes to one shared output path, so that path has to be cleared before
// every run. Set-up failures travel up as false or null and end in a skipped benchmark.
constexpr int kRows = 1'000'000;

struct Files {
  qv::bench::TempFolder dir{"qv-dbheal-bench"};
  std::string healthy, damaged;
};

// kRows access rows in one transaction.
bool insertRows(qv::store::DB& db) {
  auto tx = db.Begin();
  if (!tx) return false;
  auto ins = (*tx)->Prepare(qv::bench::kInsertAccess);
  if (!ins) return false;
  for (int i = 0; i < kRows; ++i) {
    std::string path = fmt::format("/page/{}", i % 997);
    // Dividing by 41667 spreads the rows over the day: row 999,999 gets hour 23. Minutes and
    // seconds cycle separately, so times don't rise strictly with i.
    auto st = ins->Run({fmt::format("site{}.example", i % 4), fmt::format("198.18.{}.{}", (i / 256) % 20, i % 256),
                        fmt::format("2026-03-10 {:02}:{:02}:{:02}", i / 41667 % 24, i / 700 % 60, i % 60), path,
                        path, i % 10 == 0 ? 404 : 200, fmt::format("Mozilla/5.0 agent-{}", i % 7)});
    if (!st) return false;
  }
  return tx->Commit().has_value();
}

// A database of kRows access rows and the hub identity.
bool fill(const std::string& path) {
  auto db = qv::store::Open(path);
  if (!db) return false;
  if (!insertRows(**db)) return false;
  if (!(*db)->Exec("INSERT INTO app_settings (name, value) VALUES ('fleet.agent_uid', 'bench-uid')")) return false;
  (*db)->Close();
  return true;
}

// Overwrites three access_log leaf pages spread over the table.
bool damage(const std::string& path) {
  std::vector<int64_t> leaves;
  {
    auto db = qv::store::OpenReadOnly(path, 1);
    // Ordering by path follows the b-tree, not the page numbers, so positions in the list
    // correspond to positions in the table.
    auto s = db->Query("SELECT pageno FROM dbstat WHERE name = 'access_log' AND pagetype = 'leaf' ORDER BY path", {},
                       std::function<void(const qv::store::Row&)>(
                           [&](const qv::store::Row& r) { leaves.push_back(r.Int(0)); }));
    db->Close();
    if (!s || leaves.size() < 100) return false;
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string junk(4096, '\x5a');
  // With 1,000 leaves these are entries 200, 500 and 800; the minimum of 100 checked above keeps
  // the three distinct.
  for (size_t at : {leaves.size() / 5, leaves.size() / 2, leaves.size() * 4 / 5}) {
    // Page numbers start at 1, so page 3 begins at byte 8192. This relies on 4096-byte pages.
    f.seekp(static_cast<std::streamoff>((leaves[at] - 1) * 4096));
    f.write(junk.data(), 4096);
  }
  return f.good();
}

Files* files() {
  // Initialised once per process; a failed build is kept as null and not tried again.
  static std::unique_ptr<Files> f = [] {
    auto out = std::make_unique<Files>();
    if (out->dir.path().empty()) return std::unique_ptr<Files>();
    out->healthy = out->dir.path() + "/healthy.db";
    out->damaged = out->dir.path() + "/damaged.db";
    if (!fill(out->healthy)) return std::unique_ptr<Files>();
    // Copies the main file alone, so fill must have closed the database first.
    fs::copy_file(out->healthy, out->damaged);
    if (!damage(out->damaged)) return std::unique_ptr<Files>();
    return out;
  }();
  return f.get();
}

void rebuildFrom(benchmark::State& state, bool damaged) {
  Files* f = files();
  if (!f) {
    state.SkipWithError("could not build the database");
    return;
  }
  qv::log::Capture quiet;
  std::string out = f->dir.path() + "/rebuilt.db";
  int64_t unreadable = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Removing a file that doesn't exist is no error, so the first run passes here too.
    for (const char* end : {"", "-wal", "-shm"}) fs::remove(out + end);
    state.ResumeTiming();
    qv::dbheal::rebuilt r;
    if (auto s = qv::dbheal::rebuild(damaged ? f->damaged : f->healthy, out, r); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    unreadable = r.unreadable;
  }
  state.counters["unreadable"] = static_cast<double>(unreadable);
}

void BM_RebuildUndamaged(benchmark::State& state) { rebuildFrom(state, false); }
void BM_RebuildThreeDamagedLeaves(benchmark::State& state) { rebuildFrom(state, true); }
BENCHMARK(BM_RebuildUndamaged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RebuildThreeDamagedLeaves)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
