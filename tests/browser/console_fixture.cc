// The console for browser tests: the real router over a temporary database,
// served on 127.0.0.1, with one signed-in session made in its session store.
// It prints one JSON line ({"url", "session", "token"}) and serves until its
// standard input closes.
//
//   console_fixture [--base PATH] [--user NAME] [--setting NAME=VALUE]...
//                   [--standing TEXT] [--lang TAG] [--hub URL] [--sql STATEMENT]...
//                   [--logs DIR] [--seed-gate FILE]
//                   [--version V] [--db PATH] [--port N] [--cfg SECTION.KEY=VALUE]...
//
// Statements (rows a test needs) run after the settings are written.
// Settings are written after the router is built (building it clears the
// update mark, which a test may want to set), then the SQL statements in
// order (the pages' data). The run-check action only counts its passes: a
// browser test never reads the host's logs or touches its firewall. Besides the console it serves
// test pages under /__test/: "chart" (a lineChart), "forms" (forms for the
// busy guard), "nocontent" (answers 204 and counts the requests it got,
// shown by "count") and "redirect" (a 302 to its "to" value). The historical scan reads the web logs of --logs (none
// without it) and never the host's own logs; with --seed-gate it holds at
// its first progress report until FILE exists, so a test sees it running.
// The update child is never started: its spawn creates the file "spawned"
// beside the database instead. --db (a database kept after the fixture
// ends), --port and --version let a second fixture play the restarted
// service.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/collector/discover.h"
#include "internal/daemon/console.h"
#include "internal/i18n/i18n.h"
#include "internal/standing/standing.h"
#include "internal/store/store.h"
#include "internal/web/web.h"
#include "internal/webui/webui.h"

namespace {

using namespace qv;

const webui::FileTree kTestPages = {
    {"chart.html", "{{%AUTOESCAPE context=\"HTML\"}}<h1>chart</h1>{{>CHART}}"},
    {"forms.html",
     "{{%AUTOESCAPE context=\"HTML\"}}"
     "<form id=plain method=post action=\"/__test/nocontent\"><input name=a value=1>"
     "<button id=plain-go type=submit>Go</button></form>"
     "<form id=confirm method=post action=\"/__test/nocontent\" onsubmit=\"return confirm('sure?')\">"
     "<button id=confirm-go type=submit>Ask</button></form>"
     "<form id=cover method=post action=\"/__test/nocontent\" data-cover=\"inline\">"
     "<button id=cover-go type=submit>Cover</button></form>"},
};

class fixture : public daemon::RequestHandler {
 public:
  fixture(std::shared_ptr<daemon::RequestHandler> console, webui::Renderer test)
      : console_(std::move(console)), test_(std::move(test)) {}

  void Serve(const webui::Request& r, webui::Response& w) override {
    if (r.path == "/__test/nocontent") {
      ++count_;
      w.status = 204;
      return;
    }
    if (r.path == "/__test/count") return w.set_content(std::to_string(count_.load()), "text/plain");
    if (r.path == "/__test/redirect") return w.set_redirect(r.get_param_value("to"), 302);
    if (r.path == "/__test/forms") return test_.Render(w, r, "forms", "forms", {});
    if (r.path == "/__test/chart") {
      std::vector<TimePoint> times;
      const TimePoint start = std::chrono::sys_seconds(std::chrono::seconds(1'767'225'600));
      for (int i = 0; i < 6; ++i) times.push_back(start + std::chrono::hours(i));
      std::vector<webui::ChartInput> lines = {{"CPU", "#60a5fa", {10.0, 20.0, std::nullopt, 40.0, 50.0, 60.0}},
                                              {"<b>mem</b>", "#22c55e", {5.0, 5.0, 5.0, 5.0, 5.0, 5.0}}};
      std::vector<webui::ChartMark> marks = {{"85%", 0, "#f59e0b"}};
      auto view = webui::BuildChart(times, lines, 100, "%", marks);
      webui::PageData d;
      d.includes["CHART"] = {"_chart.html", webui::ChartData(view, "load", "Load", test_.LangFor(r))};
      return test_.Render(w, r, "chart", "chart", std::move(d));
    }
    console_->Serve(r, w);
  }
  bool Admit(const webui::Request& r, webui::Response& w) override { return console_->Admit(r, w); }
  size_t BodyLimit(const webui::Request& r) const override {
    return r.path.starts_with("/__test/") ? daemon::kFormBodyLimit : console_->BodyLimit(r);
  }

 private:
  std::shared_ptr<daemon::RequestHandler> console_;
  webui::Renderer test_;
  std::atomic<int> count_{0};
};

}  // namespace

int main(int argc, char** argv) {
  i18n::Init();
  std::string base, user = "operator", lang, hub = "http://127.0.0.1:9", logs, seedGate, version = "1.2.3",
              dbPath, port = "0";
  std::vector<std::pair<std::string, std::string>> cfgValues;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> standings, statements;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--base") {
      base = value;
    } else if (flag == "--user") {
      user = value;
    } else if (flag == "--hub") {
      hub = value;
    } else if (flag == "--lang") {
      lang = value;
    } else if (flag == "--sql") {
      statements.push_back(value);
    } else if (flag == "--logs") {
      logs = value;
    } else if (flag == "--version") {
      version = value;
    } else if (flag == "--db") {
      dbPath = value;
    } else if (flag == "--port") {
      port = value;
    } else if (flag == "--cfg") {
      const size_t eq = value.find('=');
      cfgValues.emplace_back(value.substr(0, eq), eq == std::string::npos ? "" : value.substr(eq + 1));
    } else if (flag == "--seed-gate") {
      seedGate = value;
    } else if (flag == "--standing") {
      standings.push_back(value);
    } else if (flag == "--setting") {
      const size_t eq = value.find('=');
      settings.emplace_back(value.substr(0, eq), eq == std::string::npos ? "" : value.substr(eq + 1));
    }
  }
  char dirTemplate[] = "/tmp/qv-browser-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  if (dbPath.empty()) dbPath = dir + "/q.db";
  auto db = store::Open(dbPath);
  if (!db) {
    std::cerr << "open: " << db.error().message() << "\n";
    return 1;
  }
  auto ro = store::OpenReadOnly(dbPath, 4);
  config::Config cfg;
  cfg.Set("database", "path", dbPath);
  cfg.Path = dir + "/quorvane.ini";
  for (const auto& [k, v] : cfgValues) {
    const size_t dot = k.find('.');
    cfg.Set(k.substr(0, dot), dot == std::string::npos ? "" : k.substr(dot + 1), v);
  }
  cfg.Set("fleet", "host_url", hub);
  if (!base.empty()) cfg.Set("web", "base_path", base);
  std::filesystem::create_directories(dir + "/roots");
  collector::g_builtinRoots = {{dir + "/roots", "*"}};
  cfg.Set("collector", "log_dir", logs.empty() ? dir + "/roots" : logs);
  cfg.Set("collector", "nginx_log_dir", dir + "/roots");
  auto sessions = std::make_shared<webui::MemorySessionStore>();
  web::Env env;
  env.sessions = sessions;
  env.checkPass = [](store::DB&, const config::Config&) {};
  env.notify.syslogPaths = {dir + "/no-syslog"};  // never the host's own syslog
  if (!seedGate.empty()) {
    env.seedScan = [seedGate](std::stop_token stop, store::DB& db, const config::Config& c, bool dryRun,
                              const seed::ProgressFn& progress, seed::Result& out) {
      bool held = false;
      return seed::Run(stop, db, c, 0, dryRun, 0,
                       [&](const seed::Progress& p) {
                         progress(p);
                         if (held) return;
                         held = true;
                         std::mutex mu;
                         std::condition_variable_any cv;
                         std::unique_lock lock(mu);
                         while (!std::filesystem::exists(seedGate) &&
                                !cv.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; })) {
                         }
                       },
                       out);
    };
  }
  env.updateOps = [version, spawned = std::filesystem::path(dbPath).parent_path() / "spawned"](updateops::Ops& ops) {
    ops.ReadOwnVersion = [version] { return updater::VersionLine{"quorvane " + version, std::nullopt}; };
    ops.SpawnBinary = [spawned](const std::string&) -> Status {
      std::ofstream(spawned) << "update\n";
      return {};
    };
  };
  auto router = web::NewRouter(db->get(), ro.get(), cfg, version, env);
  for (const auto& [k, v] : settings) {
    if (auto st = config::SaveSetting(**db, k, v); !st) std::cerr << "setting " << k << ": " << st.error().message() << "\n";
  }
  for (const auto& sql : statements) {
    if (auto st = (*db)->Exec(sql); !st) std::cerr << "sql: " << st.error().message() << "\n";
  }
  for (const auto& s : standings) standing::Set("degraded", "%v", {s});
  auto session = sessions->Create(1, user);
  if (!session) return 1;
  if (!lang.empty()) (*session)->SetLang(lang);

  webui::Renderer test;
  test.Base = web::BasePath(cfg);
  test.Sessions = sessions;
  test.Pages = kTestPages;
  test.Version = version;
  test.Lang = [](const webui::Request&) { return std::string("en"); };

  daemon::ConsoleServer server("127.0.0.1:" + port, std::make_shared<fixture>(router, std::move(test)));
  server.Start();
  if (!server.WaitReady(std::chrono::seconds(10))) return 1;
  nlohmann::json out = {{"url", "http://127.0.0.1:" + std::to_string(server.Port())},
                        {"base", web::BasePath(cfg)},
                        {"session", (*session)->ID},
                        {"token", (*session)->CSRFToken},
                        {"db", dbPath}};
  std::cout << out.dump() << std::endl;
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  server.Shutdown(std::chrono::seconds(5));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
