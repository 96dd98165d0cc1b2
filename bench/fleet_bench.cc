// The hub exchanges' database work at fleet scale:
//   - CollectObservations over 1,000 offenders, 450,000 ip_daily_stats rows
//     and 1,000,000 access rows (goal: 1 s), beside the plain form that
//     looks up each offender's statistics one row at a time;
//   - a 100,000-entry fleet blocklist pulled from the stand-in hub and
//     applied (goal: 1.5 s);
//   - a block-event run with nothing new and 100,000 blocks in the window.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/benchdb.h"
#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/timetext.h"
#include "internal/store/store.h"
#include "tests/hub/hub.h"

namespace qv {
namespace {

std::unique_ptr<store::DB> openDB(const std::string& path) {
  auto db = store::Open(path);
  if (!db) return nullptr;
  return std::move(*db);
}

// 15,000 addresses over 30 days of statistics, 1,000,000 access rows over
// 20,000 addresses and 10 sites, and the first 1,000 addresses as offenders
// changed after the watermark.
bool fillObservations(store::DB& db) {
  auto tx = db.Begin();
  if (!tx) return false;
  const char* script[] = {
      "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 29), "
      "i(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM i WHERE n < 14999) "
      "INSERT INTO ip_daily_stats (stat_date, client_ip, requests) "
      "SELECT date('2026-11-01', '+' || d.n || ' days'), '10.' || (i.n / 65536) || '.' || ((i.n / 256) % 256) || "
      "'.' || (i.n % 256), 1 + (i.n + d.n) % 50 FROM d, i",
      "WITH RECURSIVE a(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM a WHERE n < 999999) "
      "INSERT INTO access_log (vhost, client_ip, req_time, status) "
      "SELECT 'site' || (n % 10), '10.' || ((n % 20000) / 65536) || '.' || (((n % 20000) / 256) % 256) || '.' || "
      "(n % 20000 % 256), datetime('2026-11-01 00:00:00', '+' || (n / 4) || ' seconds'), 404 FROM a",
      "WITH RECURSIVE o(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM o WHERE n < 999) "
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at) "
      "SELECT '10.' || (n / 65536) || '.' || ((n / 256) % 256) || '.' || (n % 256), 'R1', 'high', 'blocked', "
      "datetime('2026-12-10 00:00:00', '+' || n || ' seconds'), datetime('2026-12-10 00:00:00', '+' || n || "
      "' seconds') FROM o",
      "INSERT INTO app_settings (name, value) VALUES ('grimlist.cutoff', '2026-12-01 00:00:00')",
  };
  for (const char* sql : script) {
    if (!tx->conn().Exec(sql)) return false;
  }
  return tx->Commit().has_value();
}

// The filled database in dir; none (the benchmark skipped) when it could not
// be built.
std::unique_ptr<store::DB> observationsDB(benchmark::State& state, const bench::TempFolder& dir) {
  auto db = openDB(dir.path() + "/q.db");
  if (!db || !fillObservations(*db)) {
    state.SkipWithError("could not build the database");
    return nullptr;
  }
  return db;
}

void BM_CollectObservations(benchmark::State& state) {
  bench::TempFolder dir("qv-fleet-bench");
  auto db = observationsDB(state, dir);
  if (!db) return;
  size_t n = 0;
  for (auto _ : state) {
    auto got = agent::CollectObservations(*db, 1000);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    n = got->items.size();
  }
  state.counters["observations"] = static_cast<double>(n);
}
BENCHMARK(BM_CollectObservations)->Unit(benchmark::kMillisecond)->Iterations(3);

// The plain form: each offender's statistics looked up on their own.
void BM_CollectObservationsPerRow(benchmark::State& state) {
  bench::TempFolder dir("qv-fleet-bench");
  auto db = observationsDB(state, dir);
  if (!db) return;
  for (auto _ : state) {
    std::vector<std::string> ips;
    (void)db->Query("SELECT client_ip FROM malicious_ip ORDER BY blocked_at, id LIMIT 1000", {},
                    [&](const store::Row& r) { ips.push_back(r.Text(0)); });
    int64_t sum = 0;
    for (const auto& ip : ips) {
      auto h = db->QueryInt("SELECT SUM(requests) FROM ip_daily_stats WHERE client_ip = ?", {ip});
      auto v = db->QueryInt("SELECT COUNT(DISTINCT vhost) FROM access_log WHERE client_ip = ?", {ip});
      if (h && *h) sum += **h;
      if (v && *v) sum += **v;
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_CollectObservationsPerRow)->Unit(benchmark::kMillisecond)->Iterations(1);

// A stand-in hub and a database with a stored key for the Uplink.
struct hubSetup {
  bench::TempFolder dir{"qv-fleet-bench"};
  std::unique_ptr<store::DB> db;
  std::unique_ptr<hubtest::Hub> hub;
  config::Config cfg;
  bool ok() const { return db && hub && hub->ok(); }
  hubSetup() {
    db = openDB(dir.path() + "/q.db");
    hub = std::make_unique<hubtest::Hub>(dir.path() + "/hub");
    if (!db || !hub->ok()) return;
    cfg.Set("fleet", "host_url", hub->URL());
    cfg.Set("fleet", "agent_uid", "bench-1");
    (void)config::SaveSetting(*db, "fleet.api_key", "k-1");
  }
};

void BM_PullBlocklist100k(benchmark::State& state) {
  hubSetup s;
  if (!s.ok()) {
    state.SkipWithError("the stand-in hub did not start");
    return;
  }
  std::string list = R"({"entries": [)";
  for (uint32_t i = 0; i < 100000; ++i) {
    list += fmt::format(R"({}{{"ip": "{}", "seen_agents": 3, "max_severity": "high", "expires_at": "2031-01-01 )"
                        R"(00:00:00"}})",
                        i ? "," : "", bench::v4Text((100u << 24) + i));
  }
  list += "]}";
  (void)WriteFileAtomic(s.hub->FilesDir() + "/blocklist.json", list);
  if (state.range(0) == 0) {
    // Only the request and its decoding, for the breakdown.
    for (auto _ : state) {
      auto u = agent::Uplink::New(s.db.get(), &s.cfg, "bench", nullptr);
      nlohmann::json answer;
      auto r = u.getAuthCond("/fleet/blocklist", "k-1", nullptr, &answer);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    return;
  }
  const bool again = state.range(0) == 2;  // every entry already an "RF" block: all extended
  if (again) {
    auto u = agent::Uplink::New(s.db.get(), &s.cfg, "bench", nullptr);
    (void)u.PullBlocklist();
  }
  int64_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!again) (void)s.db->Exec("DELETE FROM malicious_ip");
    (void)s.db->Exec("DELETE FROM app_settings WHERE name = 'supply.blocklist_etag'");
    auto u = agent::Uplink::New(s.db.get(), &s.cfg, "bench", nullptr);
    state.ResumeTiming();
    auto n = u.PullBlocklist();
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    added = *n;
  }
  state.counters["new"] = static_cast<double>(added);
}
// Argument 1: the whole pull onto an empty table; 2: the same list again (all
// extended); 0: only the download and its decoding.
BENCHMARK(BM_PullBlocklist100k)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EventsNothingNew100k(benchmark::State& state) {
  hubSetup s;
  if (!s.ok()) {
    state.SkipWithError("the stand-in hub did not start");
    return;
  }
  const std::string base = FormatLocal(Now() - std::chrono::hours(72));
  (void)s.db->Exec(
      "WITH RECURSIVE o(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM o WHERE n < 99999) "
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at) "
      "SELECT '10.' || (n / 65536) || '.' || ((n / 256) % 256) || '.' || (n % 256), 'R1', 'high', 'blocked', ?, "
      "datetime(?, '+' || (n / 10) || ' seconds') FROM o",
      {base, base});
  auto u = agent::Uplink::New(s.db.get(), &s.cfg, "bench", nullptr);
  for (int i = 0; i < 200; ++i) {
    if (auto st = u.PushEvents(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  const size_t before = s.hub->Requests("/fleet/events").size();
  for (auto _ : state) {
    if (auto st = u.PushEvents(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
  if (s.hub->Requests("/fleet/events").size() != before) state.SkipWithError("a run with nothing new sent events");
}
BENCHMARK(BM_EventsNothingNew100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv

BENCHMARK_MAIN();
