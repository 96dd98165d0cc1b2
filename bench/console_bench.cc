// Server-side time of one console request through the router (no network),
// on the 1,000,000-row buffer of buffer.h after collection, aggregation and
// classification, plus 50,000 authentication failures of the buffer's day
// and 100,000 blocked rows besides the detection pass's own: the state a
// running service's console reads. Signed-out pages are asked without a
// cookie, signed-in ones with a live session. Later console pages join the
// table below.
//
//   build/bench/console_bench
//   taskset -c 0 build/bench/console_bench
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/buffer.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"
#include "internal/i18n/i18n.h"
#include "internal/web/web.h"

namespace {

struct World {
  std::unique_ptr<qv::bench::Buffer> buffer;
  std::unique_ptr<qv::store::DB> ro;
  std::shared_ptr<qv::webui::MemorySessionStore> sessions = std::make_shared<qv::webui::MemorySessionStore>();
  std::shared_ptr<qv::daemon::RequestHandler> router;
  std::string cookie;
};

World* world() {
  static std::unique_ptr<World> w = []() -> std::unique_ptr<World> {
    qv::i18n::Init();
    auto out = std::make_unique<World>();
    out->buffer = qv::bench::Buffer::Make("qv-console-bench", 11);
    auto& b = out->buffer;
    qv::analyzer::RunResult res;
    if (!b || !b->Collect() || !qv::analyzer::Run(b->db(), b->cfg(), res) || !qv::aggregator::Run(b->db()) ||
        !qv::classifier::Run(b->db(), b->cfg(), qv::bench::NoAnswerPolicy())) {
      return nullptr;
    }
    // 50,000 SSH failures from 2,000 addresses against 50 accounts, spread
    // over the newest day of the access log.
    if (!b->db().Exec(
            "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 49999), "
            "d(day) AS (SELECT DATE(MAX(req_time)) FROM access_log) "
            "INSERT INTO auth_fail_log (client_ip, req_time, user, source) "
            "SELECT '198.18.' || (i % 2000 / 250) || '.' || (i % 250), "
            "d.day || ' ' || printf('%02d:%02d:%02d', i * 86399 / 50000 / 3600, i * 86399 / 50000 / 60 % 60, "
            "i * 86399 / 50000 % 60), 'user' || (i % 50), 'sshd' FROM k, d")) {
      return nullptr;
    }
    // 100,000 blocked rows: a tenth of them for addresses that have profiles.
    if (auto st = b->db().Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999), "
            "prof(ip, k) AS (SELECT client_ip, row_number() OVER (ORDER BY id) - 1 FROM ip_profile) "
            "INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, "
            "source, matched_rules, evidence) SELECT COALESCE(prof.ip, '100.' || (i / 65536) || '.' || "
            "(i / 256 % 256) || '.' || (i % 256)), 'R' || (1 + i % 15), "
            "CASE i % 3 WHEN 0 THEN 'high' WHEN 1 THEN 'medium' ELSE 'low' END, 'blocked', "
            "'2026-01-01 ' || printf('%02d:%02d:%02d', i / 3600 % 24, i / 60 % 60, i % 60), "
            "'2026-01-01 ' || printf('%02d:%02d:%02d', i / 3600 % 24, i / 60 % 60, i % 60), "
            "CASE i % 4 WHEN 0 THEN 'nginx' WHEN 1 THEN 'apache,nginx' WHEN 2 THEN 'sshd' ELSE '' END, "
            "'R1,R2', 'GET /wp-login.php' FROM n LEFT JOIN prof ON i % 10 = 0 AND prof.k = i / 10");
        !st) {
      fprintf(stderr, "blocked rows: %s\n", st.error().message().c_str());
      return nullptr;
    }
    out->ro = qv::store::OpenReadOnly(b->db().Path(), 4);
    qv::web::Env env;
    env.sessions = out->sessions;
    qv::config::Config cfg = b->cfg();
    cfg.Set("fleet", "host_url", "http://127.0.0.1:9");
    out->router = qv::web::NewRouter(&b->db(), out->ro.get(), cfg, "1.2.3", env);
    auto s = out->sessions->Create(1, "operator");
    if (!s) return nullptr;
    out->cookie = "session_id=" + (*s)->ID;
    return out;
  }();
  return w.get();
}

void BM_ConsoleRequest(benchmark::State& state, std::string path, bool signedIn) {
  qv::log::Capture quiet;
  World* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  httplib::Request r;
  r.method = "GET";
  r.path = path.substr(0, path.find('?'));
  r.target = path;
  r.remote_addr = "127.0.0.1";
  r.headers.emplace("Host", "127.0.0.1:8092");
  if (signedIn) r.headers.emplace("Cookie", w->cookie);
  for (auto _ : state) {
    httplib::Response res;
    w->router->Serve(r, res);
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      return;
    }
    benchmark::DoNotOptimize(res.body.data());
  }
}

BENCHMARK_CAPTURE(BM_ConsoleRequest, login, std::string("/login"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, scandirs, std::string("/scandirs"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, dashboard, std::string("/dashboard"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, analysis, std::string("/analysis"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, weblog, std::string("/weblog"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, blocklist, std::string("/blocklist"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, blocklist_sevdate, std::string("/blocklist?sort=sevdate&dir=desc"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, blocklist_search_src, std::string("/blocklist?q=R1&src=nginx"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, ips, std::string("/ips"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, ips_vhosts, std::string("/ips?sort=vhosts&dir=asc"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, ips_two_hosts, std::string("/ips?vhost=default,%20other.example"), true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConsoleRequest, whitelist, std::string("/whitelist"), true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
