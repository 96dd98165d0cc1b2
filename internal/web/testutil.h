// Test helpers: a console router served on 127.0.0.1 over a temp database,
// with its own session store, and a client that signs in by creating a
// session in that store (the hub's part of the sign-in is tested on its own).
#pragma once

#include <httplib.h>

#include <atomic>

#include <gtest/gtest.h>

#include "internal/daemon/console.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"
#include "internal/web/web.h"

namespace qv::web::testing {

struct Console {
  store::testing::TempDir dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<store::DB> ro;
  config::Config cfg;
  std::shared_ptr<webui::MemorySessionStore> sessions = std::make_shared<webui::MemorySessionStore>();
  std::unique_ptr<daemon::ConsoleServer> server;
  std::unique_ptr<httplib::Client> client;
  std::atomic<int> checkPasses{0};  // run-check passes asked for (the real pass runs only when asked)

  explicit Console(std::string basePath = "", std::function<void(config::Config&)> more = nullptr,
                   std::shared_ptr<webui::MemorySessionStore> store = nullptr, bool realCheckPass = false,
                   std::function<void(Env&)> moreEnv = nullptr) {
    if (store) sessions = store;
    // The standing warnings live in the process; an earlier test's must not
    // show on this console's pages, as they would not in a fresh service.
    for (auto slot : standing::SlotOrder()) standing::Set(slot, "");
    db = store::testing::MustOpen(dir.File("q.db"));
    // No test reaches a real hub: one that is not given points at a closed port.
    cfg.Set("fleet", "host_url", "http://127.0.0.1:9");
    ro = store::OpenReadOnly(dir.File("q.db"), 4);
    if (!basePath.empty()) cfg.Set("web", "base_path", basePath);
    // The names the tests reach the console by besides 127.0.0.1.
    cfg.Set("web", "allowed_hosts", "console.test, h.test");
    if (more) more(cfg);
    Env env;
    env.sessions = sessions;
    if (!realCheckPass) env.checkPass = [this](store::DB&, const config::Config&) { ++checkPasses; };
    if (moreEnv) moreEnv(env);
    server = std::make_unique<daemon::ConsoleServer>("127.0.0.1:0", NewRouter(db.get(), ro.get(), cfg, "1.2.3", env));
    server->Start();
    EXPECT_TRUE(server->WaitReady(std::chrono::seconds(5)));
    client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
  }
  ~Console() {
    client.reset();
    server.reset();
  }

  std::string base() const { return BasePath(cfg); }

  // A live session for a hub user: its cookie header and CSRF token.
  struct Signed {
    webui::SessionPtr session;
    httplib::Headers cookie;
  };
  Signed SignIn(int64_t userID = 7, std::string name = "alice") {
    auto s = sessions->Create(userID, name);
    EXPECT_TRUE(s.has_value());
    return {*s, {{"Cookie", "session_id=" + (*s)->ID}}};
  }

  httplib::Result Get(const std::string& path, const httplib::Headers& h = {}) { return client->Get(path, h); }
  httplib::Result Post(const std::string& path, const httplib::Params& form, const httplib::Headers& h = {}) {
    return client->Post(path, h, form);
  }
};

inline std::string Location(const httplib::Result& r) { return r ? r->get_header_value("Location") : "<no answer>"; }

// Whether the answer's body holds text.
inline bool Has(const httplib::Result& r, std::string_view text) {
  return r && r->body.find(text) != std::string::npos;
}

// A settings row as stored, "<none>" without one.
inline std::string SettingOf(Console& c, std::string_view name) {
  return config::SettingRow(c.db.get(), name).value_or("<none>");
}

}  // namespace qv::web::testing
