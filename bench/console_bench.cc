// Server-side time of one console request through the router (no network),
// on the 1,000,000-row buffer of buffer.h after collection, aggregation and
// classification, plus 50,000 authentication failures of the buffer's day
// and 100,000 blocked rows besides the detection pass's own: the state a
// running service's console reads. Signed-out pages are asked without a
// cookie, signed-in ones with a live session. Later console pages join the
// table below; the rules and resource pages run over a database of their
// own (RulesWorld). The CSV exports report their size and the peak memory
// they add (BM_Export).
//
//   build/bench/console_bench
//   taskset -c 0 build/bench/console_bench
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/buffer.h"
#include "internal/aggregator/aggregator.h"
#include "internal/analyzer/analyzer.h"
#include "internal/base/log.h"
#include "internal/classifier/classifier.h"
#include "internal/daemon/head.h"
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

// One request from 127.0.0.1 as the console's listener hands it over, with
// the cookie when given.
httplib::Request consoleRequest(const std::string& method, const std::string& path, const std::string& cookie) {
  httplib::Request r;
  r.method = method;
  r.path = path.substr(0, path.find('?'));
  r.target = path;
  r.remote_addr = "127.0.0.1";
  r.headers.emplace("Host", "127.0.0.1:8092");
  if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
  return r;
}

// Serves one GET of path (with its query) through the router per iteration;
// any answer but 200 ends the run with an error.
void serveLoop(benchmark::State& state, qv::daemon::RequestHandler& router, const std::string& path,
               const std::string& cookie) {
  const httplib::Request r = consoleRequest("GET", path, cookie);
  for (auto _ : state) {
    httplib::Response res;
    router.Serve(r, res);
    if (res.status != 200) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      return;
    }
    benchmark::DoNotOptimize(res.body.data());
  }
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unread.
long statusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// One CSV export per iteration, its chunked body drained into a counter.
// heap_growth_MB is the most heap in use during an export (sampled at every
// piece it writes) above what was in use before it; peak_rss_growth_MB the
// process's peak resident memory above its resident memory before the first
// export (the peak is reset first). Beside csv_MB, the size of one download:
// a streamed export stays flat however many rows it holds.
void BM_Export(benchmark::State& state, std::string type) {
  qv::log::Capture quiet;
  World* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  const httplib::Request r = consoleRequest("GET", "/export?type=" + type, w->cookie);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long before = statusKiB("VmRSS");
  size_t bytes = 0, lines = 0, heapGrowth = 0;
  for (auto _ : state) {
    const size_t heapBefore = mallinfo2().uordblks;
    httplib::Response res;
    w->router->Serve(r, res);
    if (res.status != 200 || !res.content_provider_) {
      state.SkipWithError(("status " + std::to_string(res.status)).c_str());
      return;
    }
    bytes = lines = 0;
    bool done = false;
    httplib::DataSink sink;
    sink.write = [&](const char* data, size_t n) {
      bytes += n;
      lines += static_cast<size_t>(std::count(data, data + n, '\n'));
      const size_t heap = mallinfo2().uordblks;
      if (heap > heapBefore) heapGrowth = std::max(heapGrowth, heap - heapBefore);
      return true;
    };
    sink.done = [&] { done = true; };
    sink.is_writable = [] { return true; };
    if (!res.content_provider_(0, 0, sink) || !done) {
      state.SkipWithError("the export failed");
      return;
    }
  }
  const long peak = statusKiB("VmHWM");
  state.counters["rows"] = static_cast<double>(lines > 0 ? lines - 1 : 0);
  state.counters["csv_MB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["heap_growth_MB"] = static_cast<double>(heapGrowth) / (1024.0 * 1024.0);
  if (before >= 0 && peak >= 0) state.counters["peak_rss_growth_MB"] = static_cast<double>(peak - before) / 1024.0;
}

void BM_ConsoleRequest(benchmark::State& state, std::string path, bool signedIn) {
  qv::log::Capture quiet;
  World* w = world();
  if (!w) {
    state.SkipWithError("could not build the buffer");
    return;
  }
  serveLoop(state, *w->router, path, signedIn ? w->cookie : "");
}

// The rules and resource pages over a database that holds what 30 days of a
// busy host leave behind: a detection pass every 5 minutes for 15 rules in
// rule_hit_log (~130,000 rows), 100,000 blocks, 30 days of daily statistics
// for 3,300 addresses, 100,000 probed paths and 7 days of 1-minute resource
// samples.
struct RulesWorld {
  std::string dir;
  std::unique_ptr<qv::store::DB> db, ro;
  std::shared_ptr<qv::webui::MemorySessionStore> sessions = std::make_shared<qv::webui::MemorySessionStore>();
  std::shared_ptr<qv::daemon::RequestHandler> router;
  std::string cookie;
  ~RulesWorld() {
    router.reset();
    ro.reset();
    db.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A database of its own filled by the script, with a router and a session
// over it; null when any step fails.
std::unique_ptr<RulesWorld> openWorld(std::string dirTemplate, const char* fill) {
  qv::i18n::Init();
  auto out = std::make_unique<RulesWorld>();
  if (!mkdtemp(dirTemplate.data())) return nullptr;
  out->dir = dirTemplate;
  auto db = qv::store::Open(out->dir + "/q.db");
  if (!db) return nullptr;
  out->db = std::move(*db);
  if (auto st = out->db->ExecScript(fill); !st) {
    fprintf(stderr, "fill: %s\n", st.error().message().c_str());
    return nullptr;
  }
  out->ro = qv::store::OpenReadOnly(out->dir + "/q.db", 4);
  qv::web::Env env;
  env.sessions = out->sessions;
  qv::config::Config cfg;
  cfg.Set("fleet", "host_url", "http://127.0.0.1:9");
  out->router = qv::web::NewRouter(out->db.get(), out->ro.get(), cfg, "1.2.3", env);
  auto s = out->sessions->Create(1, "operator");
  if (!s) return nullptr;
  out->cookie = "session_id=" + (*s)->ID;
  return out;
}

RulesWorld* rulesWorld() {
  static std::unique_ptr<RulesWorld> w = [] {
    const char* fill = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8639),
  r(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM r WHERE j < 15)
INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked)
  SELECT 'R' || j, datetime(qv_now(), '-' || (i * 5) || ' minutes'), (i * j) % 7, (i + j) % 3 = 0 FROM n, r;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, unblocked_by)
  SELECT '10.' || (i / 65536) || '.' || ((i / 256) % 256) || '.' || (i % 256), 'R' || (1 + i % 15), 'medium',
         CASE WHEN i % 9 = 0 THEN 'unblocked' ELSE 'blocked' END, 1 + i % 3,
         datetime(qv_now(), '-' || (i % 60) || ' days'), CASE WHEN i % 18 = 0 THEN 'admin' ELSE '' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3299)
INSERT INTO ip_profile (client_ip, category)
  SELECT '172.16.' || (i / 256) || '.' || (i % 256),
         CASE i % 4 WHEN 0 THEN 'fixed_user' WHEN 1 THEN 'app_client' WHEN 2 THEN 'robot_good' ELSE 'unknown' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3299),
  d(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM d WHERE k < 29)
INSERT INTO ip_daily_stats (stat_date, client_ip, requests, err_403_404, err_404_paths)
  SELECT DATE(qv_ago(k)), '172.16.' || (i / 256) || '.' || (i % 256), 50, (i * k) % 40, (i + k) % 9 FROM n, d;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
INSERT INTO attack_path_seen (path, client_ip)
  SELECT '/probe/' || (i % 20000) || '.php', '10.9.' || ((i / 256) % 256) || '.' || (i % 256) FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10079)
INSERT INTO resource_sample (captured_at, cpu_pct, mem_pct, disk_pct)
  SELECT datetime(qv_now(), '-' || i || ' minutes'), (i % 100) * 1.0, 50.0, CASE WHEN i % 50 = 0 THEN NULL ELSE 70.0 END
  FROM n;
COMMIT;
)SQL";
    return openWorld("/tmp/qv-rules-bench-XXXXXX", fill);
  }();
  return w.get();
}

// One GET per iteration on a database of its own.
void serveWorld(benchmark::State& state, RulesWorld* (*world)(), const std::string& path) {
  qv::log::Capture quiet;
  RulesWorld* w = world();
  if (!w) {
    state.SkipWithError("could not fill the database");
    return;
  }
  serveLoop(state, *w->router, path, w->cookie);
}

void BM_RulesWorldRequest(benchmark::State& state, std::string path) { serveWorld(state, rulesWorld, path); }

// The notification history over 1,000,000 notify_log rows: a year of
// notices on two channels, one in ten of them failed.
RulesWorld* notifyWorld() {
  static std::unique_ptr<RulesWorld> w = [] {
    const char* fill = R"SQL(
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999)
INSERT INTO notify_log (created_at, kind, channel, target, subject, body, ok, error)
  SELECT datetime('2026-01-01 00:00:00', '-' || (i * 31) || ' seconds'),
         CASE i % 3 WHEN 0 THEN 'blocks' WHEN 1 THEN 'summary' ELSE 'message' END,
         CASE i % 2 WHEN 0 THEN 'email' ELSE 'syslog' END,
         CASE i % 2 WHEN 0 THEN 'ops@example.test, "Night desk" <desk@example.test>' ELSE 'local' END,
         'Host: web-1 — ' || (i % 40) || ' addresses blocked',
         'Host: web-1' || char(10) || char(10) || 'R2 198.51.100.' || (i % 250) || ', GET /wp-login.php "Mozilla/5.0"',
         i % 10 != 0, CASE WHEN i % 10 = 0 THEN 'smtp dial: connection refused' ELSE '' END FROM n;
COMMIT;
)SQL";
    return openWorld("/tmp/qv-notify-bench-XXXXXX", fill);
  }();
  return w.get();
}

void BM_NotifyLogRequest(benchmark::State& state, std::string path) { serveWorld(state, notifyWorld, path); }

// The whole history as CSV, drained through the streaming writer the server
// uses; reports the bytes and the process's peak resident memory, which must
// stay flat as the rows grow.
void BM_NotifyLogExport(benchmark::State& state) {
  qv::log::Capture quiet;
  RulesWorld* w = notifyWorld();
  if (!w) {
    state.SkipWithError("could not fill the database");
    return;
  }
  httplib::Request r;
  r.method = "GET";
  r.path = r.target = "/notifylog_export";
  r.remote_addr = "127.0.0.1";
  r.headers.emplace("Host", "127.0.0.1:8092");
  r.headers.emplace("Cookie", w->cookie);
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  size_t bytes = 0;
  for (auto _ : state) {
    httplib::Response res;
    w->router->Serve(r, res);
    if (res.status != 200 || !res.content_provider_) {
      state.SkipWithError("no download");
      return;
    }
    bytes = 0;
    bool done = false;
    httplib::DataSink sink;
    sink.write = [&](const char*, size_t n) {
      bytes += n;
      return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [&] { done = true; };
    while (!done && res.content_provider_(bytes, 0, sink)) {
    }
    if (!done) {
      state.SkipWithError("the download did not finish");
      return;
    }
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_before_MiB"] = static_cast<double>(before.ru_maxrss) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

BENCHMARK_CAPTURE(BM_NotifyLogRequest, notifylog, std::string("/notifylog"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NotifyLogRequest, notifylog_failed, std::string("/notifylog?failed=1"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_NotifyLogRequest, notifylog_failed_page_900, std::string("/notifylog?failed=1&page=900"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotifyLogExport)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_CAPTURE(BM_RulesWorldRequest, rules, std::string("/rules"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RulesWorldRequest, resource_7d, std::string("/resource?range=7d"))
    ->Unit(benchmark::kMillisecond);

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
BENCHMARK_CAPTURE(BM_ConsoleRequest, settings, std::string("/settings"), true)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Export, export_blocklist, std::string("blocklist"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Export, export_ips, std::string("ips"))->Unit(benchmark::kMillisecond);

// The listener's reading of one browser's request head (its bounds and
// Content-Length), byte by byte as the HTTP library takes it: what every
// request adds to the pages' figures above.
void BM_RequestHead(benchmark::State& state) {
  const std::string head =
      "POST /whitelist_add HTTP/1.1\r\nHost: 127.0.0.1:8092\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) "
      "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\nAccept: text/html,application/xhtml+xml,"
      "application/xml;q=0.9,*/*;q=0.8\r\nAccept-Language: zh-TW,zh;q=0.9,en;q=0.8\r\nAccept-Encoding: gzip, "
      "deflate, br\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 64\r\nOrigin: "
      "http://127.0.0.1:8092\r\nReferer: http://127.0.0.1:8092/whitelist\r\nCookie: session_id=" +
      std::string(64, 'f') + "; lang=zh-TW\r\n\r\n";
  for (auto _ : state) {
    qv::daemon::RequestHead h;
    for (char c : head) h.Take(c);
    if (h.Where() != qv::daemon::RequestHead::kComplete || h.Length() != 64u) {
      state.SkipWithError("the head was not read");
      return;
    }
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_RequestHead);

// The historical-scan pages over the buffer above with 10,000 blocks a scan
// wrote, and a finished scan of 10,000 findings held by a router of their own
// (the scan is a stand-in that fills the result at once).
struct SeedWorld {
  std::shared_ptr<qv::daemon::RequestHandler> router;
  std::string cookie;
};

SeedWorld* seedWorld() {
  static std::unique_ptr<SeedWorld> w = []() -> std::unique_ptr<SeedWorld> {
    World* base = world();
    if (!base) return nullptr;
    auto& db = base->buffer->db();
    if (auto st = db.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
            "INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, "
            "source, evidence, origin) SELECT '100.200.' || (i / 256) || '.' || (i % 256), 'R' || (1 + i % 15), "
            "'high', 'blocked', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'nginx', 'GET /x', 'seed' FROM n");
        !st) {
      fprintf(stderr, "seed rows: %s\n", st.error().message().c_str());
      return nullptr;
    }
    auto out = std::make_unique<SeedWorld>();
    qv::web::Env env;
    env.sessions = base->sessions;
    env.seedScan = [](std::stop_token, qv::store::DB&, const qv::config::Config&, bool dryRun,
                      const qv::seed::ProgressFn&, qv::seed::Result& res) -> qv::Status {
      res.DryRun = dryRun;
      for (int i = 0; i < 10000; ++i) {
        res.Findings.push_back({.IP = "100.201." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                .RuleCode = "R" + std::to_string(1 + i % 15),
                                .Severity = i % 2 ? "high" : "medium",
                                .Source = "apache,nginx",
                                .DetectedAt = qv::Now(),
                                .AgeDays = i % 40,
                                .Action = i % 40 > 30 ? "statistics_only" : "block",
                                .Evidence = "GET /wp-login.php <script>"});
      }
      res.Blocked = 9000;
      res.StatisticsOnly = 1000;
      return {};
    };
    qv::config::Config cfg = base->buffer->cfg();
    cfg.Set("fleet", "host_url", "http://127.0.0.1:9");
    out->router = qv::web::NewRouter(&db, base->ro.get(), cfg, "1.2.3", env);
    auto s = base->sessions->Create(1, "operator");
    if (!s) return nullptr;
    out->cookie = "session_id=" + (*s)->ID;
    httplib::Request r = consoleRequest("POST", "/seed/start", out->cookie);
    r.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    r.body = "mode=preview&csrf_token=" + (*s)->CSRFToken;
    httplib::Response res;
    out->router->Serve(r, res);
    // The stand-in scan ends at once; wait for its task to say so.
    for (int i = 0; i < 1000; ++i) {
      httplib::Response a;
      out->router->Serve(consoleRequest("GET", "/seed/status", out->cookie), a);
      if (a.body.find("\"running\":false") != std::string::npos && a.body.find("\"findings\":[") != std::string::npos) {
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fprintf(stderr, "the stand-in scan did not finish\n");
    return nullptr;
  }();
  return w.get();
}

void BM_SeedRequest(benchmark::State& state, std::string path) {
  qv::log::Capture quiet;
  SeedWorld* w = seedWorld();
  if (!w) {
    state.SkipWithError("could not build the scan world");
    return;
  }
  serveLoop(state, *w->router, path, w->cookie);
}

BENCHMARK_CAPTURE(BM_SeedRequest, seed, std::string("/seed"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SeedRequest, seed_status, std::string("/seed/status"))->Unit(benchmark::kMillisecond);

// The update centre over the same buffer: without an update source or a hub
// (the page's own time, no network), and with a local stand-in that answers
// the manifest at once (the hub calls then fail at once on a closed port).
struct UpdateWorld {
  httplib::Server source;
  std::thread serving;
  std::shared_ptr<qv::daemon::RequestHandler> bare, sourced;
  std::string cookie;
  ~UpdateWorld() {
    source.stop();
    if (serving.joinable()) serving.join();
  }
};

UpdateWorld* updateWorld() {
  static std::unique_ptr<UpdateWorld> w = []() -> std::unique_ptr<UpdateWorld> {
    World* base = world();
    if (!base) return nullptr;
    auto out = std::make_unique<UpdateWorld>();
    out->source.Get("/releases/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version": "1.2.4", "build_rev": "r12", "platforms": {}})", "application/json");
    });
    const int port = out->source.bind_to_any_port("127.0.0.1");
    if (port <= 0) return nullptr;
    out->serving = std::thread([s = &out->source] { s->listen_after_bind(); });
    qv::web::Env env;
    env.sessions = base->sessions;
    qv::config::Config cfg = base->buffer->cfg();
    cfg.Set("fleet", "host_url", "http://127.0.0.1:9");
    out->bare = qv::web::NewRouter(&base->buffer->db(), base->ro.get(), cfg, "1.2.3", env);
    cfg.Set("update", "url", "http://127.0.0.1:" + std::to_string(port) + "/releases");
    out->sourced = qv::web::NewRouter(&base->buffer->db(), base->ro.get(), cfg, "1.2.3", env);
    out->cookie = base->cookie;
    return out;
  }();
  return w.get();
}

void BM_UpdateCentre(benchmark::State& state, bool sourced) {
  qv::log::Capture quiet;
  UpdateWorld* w = updateWorld();
  if (!w) {
    state.SkipWithError("could not build the update world");
    return;
  }
  serveLoop(state, sourced ? *w->sourced : *w->bare, "/sysupdate", w->cookie);
}

BENCHMARK_CAPTURE(BM_UpdateCentre, sysupdate_no_network, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UpdateCentre, sysupdate_local_source, true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
