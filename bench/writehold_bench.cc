// How long each kind of pass holds the database's write transaction over a
// 1,000,000-row buffer (a one-day log of 3,300 addresses): the collection of
// the whole log, the first detection, aggregation and classification after
// it, the same passes with five minutes of new traffic, the daily
// maintenance, the aggregation after its purge, and the aggregation after a
// purge that cuts the first six hours from the buffer. Each counter is the
// longest single write transaction of that pass in seconds (detection opens
// none: each of its statements commits by itself and is not counted).
//
// Daily maintenance is measured three times: after the passes above, once
// more at once (its aggregation then counts the whole buffer again, after the
// first run's cut-off), and with a cut-off six hours into the buffer, so it
// deletes a quarter of it. For each, a connection of its own (as another
// process would) takes the write lock every 20 ms while the run lasts; the
// _wait_s counters are the longest it waited: what every other writer sees,
// the single statements and the checkpoint that open no transaction of ours
// included.
//
// BM_CollectBesidePoller: the collection of 250,000 new lines after the
// buffer, while another connection asks for the write lock every 100 ms (a
// process polling for it); collect_250k_wait_s is the longest it waited.
//
//   build/bench/writehold_bench
//   taskset -c 7 build/bench/writehold_bench
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

// Runs fn while another connection on path takes and gives back the write
// lock every `every`; hold is fn's longest write transaction, wait the
// longest the other connection waited for the lock, both in seconds (-1 when
// fn fails or the lock cannot be taken).
struct Held {
  double hold = -1;
  double wait = -1;
};
template <typename Fn>
Held heldBeside(const std::string& path, std::chrono::milliseconds every, Fn&& fn) {
  sqlite3* probe = nullptr;
  if (sqlite3_open_v2(path.c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(probe);
    return {};
  }
  sqlite3_busy_timeout(probe, 600'000);
  std::atomic<bool> done = false, failed = false;
  std::chrono::steady_clock::duration longest{};
  std::thread t([&] {
    while (!done) {
      const auto began = std::chrono::steady_clock::now();
      if (sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        failed = true;
        return;
      }
      longest = std::max(longest, std::chrono::steady_clock::now() - began);
      sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
      std::this_thread::sleep_for(every);
    }
  });
  Held out;
  out.hold = hold(fn);
  done = true;
  t.join();
  sqlite3_close(probe);
  if (!failed) out.wait = std::chrono::duration<double>(longest).count();
  return out;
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
    auto maintenance = [&](int days) {
      return [&b, days] { return static_cast<bool>(qv::analyzer::RunMaintenance(b->db(), days)); };
    };
    auto beside = [&](const std::string& name, auto fn) {
      const Held h = heldBeside(b->db().Path(), std::chrono::milliseconds(20), fn);
      c[name + "_s"] = h.hold;
      c[name + "_wait_s"] = h.wait;
    };
    beside("maintenance", maintenance(3));
    beside("maintenance_again", maintenance(3));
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
    // The six hours after the purged ones made two days older: a
    // maintenance that keeps one day cuts them.
    if (!b->db().Exec("UPDATE access_log SET req_time = datetime(req_time, '-2 days') "
                      "WHERE req_time < (SELECT datetime(MIN(req_time), '+6 hours') FROM access_log)")) {
      state.SkipWithError("could not age the buffer's first hours");
      return;
    }
    beside("maintenance_purging", maintenance(1));
    for (const auto& [name, v] : c) {
      if (v.value < 0) state.SkipWithError((name + ": the pass failed").c_str());
    }
  }
}
BENCHMARK(BM_WriteHolds)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CollectBesidePoller(benchmark::State& state) {
  qv::log::Capture quiet;
  for (auto _ : state) {
    auto b = qv::bench::Buffer::Make("qv-writehold-bench", 13);
    if (!b || !b->Collect() || !b->Grow(250'000)) {
      state.SkipWithError("could not build the buffer");
      return;
    }
    const Held h = heldBeside(b->db().Path(), std::chrono::milliseconds(100), [&] { return b->Collect(); });
    if (h.hold < 0 || h.wait < 0) {
      state.SkipWithError("the collection or the poller failed");
      return;
    }
    state.counters["collect_250k_s"] = h.hold;
    state.counters["collect_250k_wait_s"] = h.wait;
  }
}
BENCHMARK(BM_CollectBesidePoller)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
