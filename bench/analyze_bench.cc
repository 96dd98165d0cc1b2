// The analyze chain after collection (detection, aggregation, classification)
// over a 1,000,000-row buffer: a one-day log of 3,300 addresses is collected
// and analysed, then each iteration appends the next five minutes of
// traffic (range(0) lines; 0 for a pass with nothing new), collects it and
// times the three steps. The counters give each step's seconds per pass.
// Classification asks a resolver stand-in that answers at once.
//
//   build/bench/analyze_bench
//   taskset -c 0,1 build/bench/analyze_bench
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/genlog.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"
#include "internal/collector/collect.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace {

constexpr int kAddresses = 3300;
constexpr int64_t kBufferRows = 1'000'000;
constexpr int kBaseEnd = 23 * 3600;  // the buffer's day ends at 23:00; passes follow

class NoAnswer : public qv::classifier::Resolver {
 public:
  qv::Result<std::vector<std::string>> LookupAddr(const std::string&) override { return qv::Fail("no such name"); }
  qv::Result<std::vector<std::string>> LookupHost(const std::string&) override { return qv::Fail("no such name"); }
};

struct World {
  std::string dir, log;
  std::unique_ptr<qv::store::DB> db;
  std::unique_ptr<qv::config::Config> cfg;
  std::mt19937 rng{7};
  int nextSec = kBaseEnd;
  ~World() {
    if (db) db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

double seconds(const std::function<bool()>& fn, bool& ok) {
  auto start = std::chrono::steady_clock::now();
  ok = fn() && ok;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const qv::classifier::DNSPolicy& policy() {
  static const qv::classifier::DNSPolicy p{std::make_shared<NoAnswer>(), nullptr};
  return p;
}

bool analyze(World& w, double& detect, double& aggregate, double& classify) {
  bool ok = true;
  qv::analyzer::RunResult res;
  detect = seconds([&] { return static_cast<bool>(qv::analyzer::Run(*w.db, *w.cfg, res)); }, ok);
  aggregate = seconds([&] { return static_cast<bool>(qv::aggregator::Run(*w.db)); }, ok);
  classify = seconds([&] { return static_cast<bool>(qv::classifier::Run(*w.db, *w.cfg, policy())); }, ok);
  return ok;
}

World* world() {
  static std::unique_ptr<World> w = [] {
    auto out = std::make_unique<World>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-analyze-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return std::unique_ptr<World>();
    out->dir = tmpl;
    std::filesystem::create_directories(out->dir + "/logs");
    out->log = out->dir + "/logs/shop_access.log";
    FILE* f = std::fopen(out->log.c_str(), "w");
    if (!f) return std::unique_ptr<World>();
    qv::bench::writeCombinedLines(f, out->rng, kBufferRows, 0, kBaseEnd, kAddresses);
    std::fclose(f);
    auto cfg = qv::config::Config::Parse(fmt::format("[collector]\nlog_dir = {}/logs\n", out->dir), "bench");
    auto db = qv::store::Open(out->dir + "/q.db");
    if (!cfg || !db) return std::unique_ptr<World>();
    out->cfg = std::make_unique<qv::config::Config>(std::move(*cfg));
    out->db = std::move(*db);
    // A first analysis, and a second one that settles what the first
    // classification changed: the state a running service is in.
    double d, a, c;
    if (!qv::collector::Run(*out->db, *out->cfg) || !analyze(*out, d, a, c) || !analyze(*out, d, a, c)) {
      return std::unique_ptr<World>();
    }
    return out;
  }();
  return w.get();
}

// range(0): new lines per pass (five minutes of this log's traffic is ~3,500).
void BM_AnalyzePass(benchmark::State& state) {
  qv::log::Capture quiet;
  World* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  const int64_t lines = state.range(0);
  double detect = 0, aggregate = 0, classify = 0, collect = 0;
  for (auto _ : state) {
    if (lines > 0) {
      FILE* f = std::fopen(w->log.c_str(), "a");
      qv::bench::writeCombinedLines(f, w->rng, lines, w->nextSec, w->nextSec + 300, kAddresses);
      std::fclose(f);
      w->nextSec += 300;
    }
    bool ok = true;
    collect += seconds([&] { return static_cast<bool>(qv::collector::Run(*w->db, *w->cfg)); }, ok);
    double d, a, c;
    auto start = std::chrono::steady_clock::now();
    ok = analyze(*w, d, a, c) && ok;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("a step failed");
      return;
    }
    detect += d;
    aggregate += a;
    classify += c;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["collect_s"] = collect / n;
  state.counters["detect_s"] = detect / n;
  state.counters["aggregate_s"] = aggregate / n;
  state.counters["classify_s"] = classify / n;
}
BENCHMARK(BM_AnalyzePass)->Arg(0)->Arg(3500)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
