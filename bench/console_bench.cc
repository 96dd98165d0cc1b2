// Server-side time of one console request through the router (no network),
// on the 1,000,000-row buffer of buffer.h after collection, aggregation and
// classification, plus 50,000 authentication failures of the buffer's day:
// the state a running service's console reads. Signed-out pages are asked
// without a cookie, signed-in ones with a live session. Later console pages
// join the table below.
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
  r.path = path;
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

}  // namespace

BENCHMARK_MAIN();
