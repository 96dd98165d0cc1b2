// One detection pass over a day of traffic: by default 1,000,000 access rows
// from 5,000 addresses spread over 24 hours plus 50,000 SSH failures, in a
// database generated in a temp folder. BM_DetectPass/<rows>/<kept> runs the whole
// pass (blocks cleared before each run, so every run writes its blocks anew);
// BM_DetectRule/<rule> times each rule's query alone on the 1,000,000-row set;
// BM_R15Burst/<n> times R15 over one burst of n failures.
//
//   build/bench/detect_bench --benchmark_filter=BM_DetectPass
//   taskset -c 3 build/bench/detect_bench --benchmark_filter=BM_DetectPass/1000000
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/rules/rules.h"
#include "internal/store/store.h"

namespace {

using namespace std::chrono;
using qv::rules::WallTime;

constexpr int kAddresses = 5000;
constexpr int kAuthRows = 50000;

WallTime refTime() { return *qv::rules::ParseWallTime("2026-03-10 23:59:59"); }

std::string address(int i) { return fmt::format("198.18.{}.{}", i / 256, i % 256); }

struct Dataset {
  std::string dir;
  std::unique_ptr<qv::store::DB> db;
  ~Dataset() {
    if (db) db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Fills a fresh database with `rows` access rows: ordinary visitors reading
// pages and assets, a few scanners, brute-forcers and fast clients, spread
// uniformly over the day that ends at refTime(); and kAuthRows SSH failures,
// some of them in bursts.
std::unique_ptr<Dataset> build(int rows) {
  auto ds = std::make_unique<Dataset>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-detect-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return nullptr;
  ds->dir = tmpl;
  auto db = qv::store::Open(ds->dir + "/bench.db");
  if (!db) return nullptr;
  ds->db = std::move(*db);

  std::mt19937 rng(20260310);
  const WallTime end = refTime();
  const WallTime start = end - minutes{1440};
  const auto span = static_cast<int>((end - start).count());

  const std::vector<std::string> pages = [] {
    std::vector<std::string> p = {"/", "/index.php", "/about", "/contact", "/login", "/search", "/blog"};
    for (int i = 0; i < 150; ++i) p.push_back(fmt::format("/blog/post-{}", i));
    for (int i = 0; i < 40; ++i) p.push_back(fmt::format("/static/app-{}.js", i));
    for (int i = 0; i < 40; ++i) p.push_back(fmt::format("/img/photo-{}.jpg", i));
    return p;
  }();
  const std::vector<std::string> probes = {
      "/.env",           "/wp-login.php", "/phpmyadmin/index.php", "/.git/config",   "/config.php", "/admin/login",
      "/vendor/phpunit", "/cgi-bin/luci", "/owa/auth/logon.aspx",  "/server-status", "/backup.zip", "/db.sql"};
  const std::vector<std::string> agents = {
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
      "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
      "curl/8.4.0",
      "python-requests/2.31",
      "Mozilla/5.0 zgrab/0.x"};
  const std::vector<std::string> vhosts = {"www.example.org", "shop.example.org", "api.example.org", "blog.example.org",
                                           "mantis"};

  struct Row {
    int t;
    int ip;
    int kind;
  };
  std::vector<Row> all;
  all.reserve(static_cast<size_t>(rows));
  // Address popularity follows a skewed distribution; 1% of addresses scan.
  std::vector<double> weights(kAddresses);
  for (int i = 0; i < kAddresses; ++i) weights[static_cast<size_t>(i)] = 1.0 / (1.0 + i % 500);
  std::discrete_distribution<int> pick(weights.begin(), weights.end());
  std::uniform_int_distribution<int> when(0, span);
  for (int i = 0; i < rows; ++i) all.push_back({when(rng), pick(rng), static_cast<int>(rng() % 1000)});
  std::sort(all.begin(), all.end(), [](const Row& a, const Row& b) { return a.t < b.t; });

  auto tx = ds->db->Begin();
  if (!tx) return nullptr;
  auto ins = (*tx)->Prepare(
      "INSERT INTO access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, protocol, status, "
      "bytes_sent, referer, user_agent, source) VALUES (?, ?, ?, ?, ?, ?, ?, 'HTTP/1.1', ?, ?, '', ?, ?)");
  if (!ins) return nullptr;
  for (const Row& r : all) {
    // 1 address in 100 scans for weak spots, 1 in 250 tries logins.
    const bool scanner = r.ip % 100 == 7;
    const bool bruteForce = r.ip % 250 == 3;
    std::string path, method = "GET", query;
    int status = 200;
    std::string ua = agents[static_cast<size_t>(r.ip % 3)];
    std::string vhost = vhosts[static_cast<size_t>(r.ip % 4)];
    if (scanner) {
      path = probes[static_cast<size_t>(r.kind % probes.size())];
      status = r.kind % 5 == 0 ? 403 : 404;
      ua = agents[3 + static_cast<size_t>(r.kind % 3)];
      vhost = vhosts[static_cast<size_t>(r.kind % vhosts.size())];
      if (r.kind % 50 == 0) query = "id=1 union select 1,2";
    } else if (bruteForce && r.kind < 500) {
      path = "/login";
      method = "POST";
    } else {
      path = pages[static_cast<size_t>(r.kind % pages.size())];
      if (r.kind < 10) {
        path = r.kind < 5 ? "/favicon.ico" : fmt::format("/blog/missing-{}", r.kind % 3);
        status = 404;
      } else if (r.kind < 110) {
        status = 304;
      } else if (r.kind < 130) {
        path = "/account";
        status = 302;
      }
    }
    auto st = ins->Run({vhost, address(r.ip), qv::rules::FormatWallTime(start + seconds{r.t}), method, path, path,
                        query, status, 512 + r.kind, ua, r.ip % 2 ? "nginx" : "apache"});
    if (!st) return nullptr;
  }
  auto auth = (*tx)->Prepare(
      "INSERT INTO auth_fail_log (client_ip, req_time, user, method, detail, source) VALUES (?, ?, ?, 'password', "
      "'Failed password', 'sshd')");
  if (!auth) return nullptr;
  std::uniform_int_distribution<int> authIP(0, 499);
  for (int i = 0; i < kAuthRows;) {
    const int ip = authIP(rng) * 10;
    int t = when(rng);
    // One failure in four begins a burst of up to 30 tries a few seconds apart.
    const int n = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 30) : 1;
    for (int k = 0; k < n && i < kAuthRows; ++k, ++i) {
      t = std::min(span, t + static_cast<int>(rng() % 7));
      auto st = auth->Run({address(ip), qv::rules::FormatWallTime(start + seconds{t}), "root"});
      if (!st) return nullptr;
    }
  }
  ins = qv::store::Stmt();
  auth = qv::store::Stmt();
  if (!tx->Commit()) return nullptr;
  // A running service keeps its write-ahead log short (automatic checkpoints,
  // and writes start it over); one huge load would leave every page read
  // going through the log instead.
  if (!(*tx)->Exec("PRAGMA wal_checkpoint(TRUNCATE)")) return nullptr;
  return ds;
}

Dataset* dataset(int rows) {
  static std::map<int, std::unique_ptr<Dataset>> cache;
  auto& slot = cache[rows];
  if (!slot) slot = build(rows);
  return slot.get();
}

void clearBlocks(qv::store::DB& db) {
  (void)db.Exec("DELETE FROM malicious_ip");
  (void)db.Exec("DELETE FROM rule_hit_log");
}

// range(1) 0: R7, R8 and R10 count their day from scratch in every pass (a
// first pass, or one after old rows were purged); 1: they start from the
// previous pass's counts (nothing new since).
void BM_DetectPass(benchmark::State& state) {
  Dataset* ds = dataset(static_cast<int>(state.range(0)));
  const bool kept = state.range(1) != 0;
  if (!ds) {
    state.SkipWithError("could not build the dataset");
    return;
  }
  qv::log::Capture quiet;
  const qv::config::Config cfg;
  qv::analyzer::RunResult res;
  for (auto _ : state) {
    state.PauseTiming();
    clearBlocks(*ds->db);
    if (!kept) qv::rules::ForgetWindowCounts();
    state.ResumeTiming();
    auto st = qv::analyzer::RunAt(*ds->db, cfg, refTime(), res);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  state.counters["blocked"] = res.New;
  state.counters["rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_DetectPass)
    ->ArgsProduct({{250000, 500000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DetectRule(benchmark::State& state) {
  Dataset* ds = dataset(1000000);
  if (!ds) {
    state.SkipWithError("could not build the dataset");
    return;
  }
  auto rules = qv::rules::LoadRules(*ds->db);
  if (!rules) {
    state.SkipWithError(rules.error().message().c_str());
    return;
  }
  const std::string code = fmt::format("R{}", state.range(0));
  const qv::rules::Rule& rule = rules->at(code);
  size_t found = 0;
  for (auto _ : state) {
    auto hits = qv::rules::DetectRule(*ds->db, code, rule, refTime());
    if (!hits) {
      state.SkipWithError(hits.error().message().c_str());
      return;
    }
    found = hits->size();
  }
  state.SetLabel(code);
  state.counters["addresses"] = static_cast<double>(found);
}
BENCHMARK(BM_DetectRule)->DenseRange(1, 15)->Unit(benchmark::kMillisecond)->UseRealTime();

// R15 over one address whose failures all fall in one burst: the count per
// failure must cost the same however dense the burst (a self-join would visit
// every pair of failures inside it).
void BM_R15Burst(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Dataset ds;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-burst-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  ds.dir = tmpl;
  auto db = qv::store::Open(ds.dir + "/burst.db");
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  ds.db = std::move(*db);
  {
    auto tx = ds.db->Begin();
    if (!tx) return;
    auto ins =
        (*tx)->Prepare("INSERT INTO auth_fail_log (client_ip, req_time, source) VALUES ('198.51.100.7', ?, 'sshd')");
    if (!ins) return;
    // n failures spread over four minutes, many in the same second.
    for (int i = 0; i < n; ++i) {
      if (!ins->Run({qv::rules::FormatWallTime(refTime() - seconds{(i * 240) / n})})) return;
    }
    ins = qv::store::Stmt();
    if (!tx->Commit()) return;
  }
  auto rules = qv::rules::LoadRules(*ds.db);
  if (!rules) return;
  const qv::rules::Rule& rule = rules->at("R15");
  int64_t count = 0;
  for (auto _ : state) {
    auto hits = qv::rules::DetectRule(*ds.db, "R15", rule, refTime());
    if (!hits) {
      state.SkipWithError(hits.error().message().c_str());
      return;
    }
    count = hits->empty() ? 0 : hits->begin()->second;
  }
  state.counters["count"] = static_cast<double>(count);
}
BENCHMARK(BM_R15Burst)->Arg(2000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
