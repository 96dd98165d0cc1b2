// Test helper: signing in to a running console through the stand-in hub the
// way a browser follows the redirects (console /hub_login -> hub
// /hub/console_login -> console /hub_return), and the form token of a page.
#pragma once

#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::testing {

// Binds the host whose database is at dbPath to the stand-in hub as a
// pairing leaves it: its agent id, its key and a fresh bound check.
inline void BindHostToHub(const std::string& dbPath) {
  auto db = store::Open(dbPath);
  ASSERT_TRUE(db);
  for (auto [name, value] : {std::pair{"fleet.agent_uid", std::string("agent-1")},
                             {"fleet.api_key", std::string("key-agent-1")},
                             {"fleet.bound_checked_at", FormatLocal(Now())}}) {
    ASSERT_TRUE(config::SaveSetting(**db, name, value));
  }
  (*db)->Close();
}

// The cookie ("name=value") an answer sets under that name; "" for none,
// or for no answer.
inline std::string CookieSet(const httplib::Result& r, const std::string& name) {
  for (size_t i = 0, n = r ? r->get_header_value_count("Set-Cookie") : 0; i < n; ++i) {
    const std::string c = r->get_header_value("Set-Cookie", i);
    if (c.rfind(name + "=", 0) == 0) return c.substr(0, c.find(';'));
  }
  return "";
}

// The session cookie ("session_id=...") of a sign-in to the console at
// origin ("http://127.0.0.1:<port>") through the hub at hubURL; "" with a
// test failure when a step does not answer as it should.
inline std::string HubSignIn(const std::string& origin, const std::string& hubURL) {
  httplib::Client console(origin);
  auto start = console.Get("/hub_login");
  if (!start || start->status != 302) {
    ADD_FAILURE() << "GET /hub_login: " << (start ? std::to_string(start->status) + " " + start->body : "no answer");
    return "";
  }
  // The browser keeps the cookie of the sign-in it started.
  const std::string started = CookieSet(start, "quorvane_signin");
  const std::string atHub = start->get_header_value("Location");
  if (atHub.rfind(hubURL + "/hub/console_login?", 0) != 0) {
    ADD_FAILURE() << "the console sent the browser to " << atHub;
    return "";
  }
  httplib::Client hub(hubURL);
  auto granted = hub.Get(atHub.substr(hubURL.size()));
  const std::string back = granted ? granted->get_header_value("Location") : "";
  if (!granted || granted->status != 302 || back.rfind(origin + "/hub_return?grant=", 0) != 0) {
    ADD_FAILURE() << "the hub's sign-in answered " << (granted ? std::to_string(granted->status) + " " + back : "nothing");
    return "";
  }
  auto done = console.Get(back.substr(origin.size()), {{"Cookie", started}});
  const std::string setCookie = done ? done->get_header_value("Set-Cookie") : "";
  if (!done || done->status != 302 || setCookie.rfind("session_id=", 0) != 0) {
    ADD_FAILURE() << "GET /hub_return: " << (done ? std::to_string(done->status) + " " + setCookie : "no answer");
    return "";
  }
  return setCookie.substr(0, setCookie.find(';'));
}

// The form token a console page carries, "" when it has none.
inline std::string FormToken(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\""))) return "";
  return m[1];
}

}  // namespace qv::testing
