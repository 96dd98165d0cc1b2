// Sign-in through the stand-in hub, sign-out and the language relay.
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/web/testutil.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"

namespace qv::web {
namespace {

using store::testing::Scalar;
using testing::Console;
using testing::Location;

// The sign-in cookie an answer sets, as a Cookie header value ("" for none).
std::string SignInCookie(const httplib::Result& r) { return qv::testing::CookieSet(r, "quorvane_signin"); }

// A console under /console bound to the stand-in hub as agent "agent-1".
struct Bound {
  // The hub is built on this directory's path, so the directory has to be declared first. Members
  // are destroyed in reverse order: the console goes before the hub it talks to, and the directory
  // goes last.
  store::testing::TempDir hubDir;
  std::unique_ptr<hubtest::Hub> hub = std::make_unique<hubtest::Hub>(hubDir.path());
  std::unique_ptr<Console> c;
  // Without withKey, fleet.api_key stays unset while the agent uid is still stored, a half-bound
  // host. The store parameter lets a test supply its own session store. The fresh
  // fleet.bound_checked_at stamp keeps a login page from starting a binding check that the test
  // did not ask for.
  explicit Bound(bool withKey = true, std::shared_ptr<webui::MemorySessionStore> store = nullptr) {
    EXPECT_TRUE(hub->ok());
    c = std::make_unique<Console>(
        "console", [&](config::Config& cfg) { cfg.Set("fleet", "host_url", hub->URL()); }, store);
    EXPECT_TRUE(config::SaveSetting(*c->db, "fleet.agent_uid", "agent-1"));
    if (withKey) {
      EXPECT_TRUE(config::SaveSetting(*c->db, "fleet.api_key", "key-agent-1"));
    }
    // The binding check has just run.
    EXPECT_TRUE(config::SaveSetting(*c->db, "fleet.bound_checked_at", FormatLocal(Now())));
  }
  // The hub's answer to a browser at url (a path and query on the hub).
  httplib::Result hubGet(const std::string& url) {
    // The url must begin with the hub's own URL, because that many characters are cut off to leave
    // the path and query. httplib does not follow redirects unless told to, so the caller gets the
    // hub's 302 itself and can read its Location.
    httplib::Client cli(hub->URL());
    return cli.Get(url.substr(hub->URL().size()));
  }
  // A browser that started a sign-in at /hub_login: its sign-in cookie
  // ("quorvane_signin=..."), "" when none was set.
  std::string startedBrowser() {
    // Each call makes the console store another token, so two calls act as two separate browsers.
    // A host without an agent uid is refused before a token is made, which also gives "".
    auto start = c->Get("/console/hub_login");
    return start ? SignInCookie(start) : "";
  }
};

// Walks the full path: console to hub, hub back with a grant, grant exchanged for the user,
// session created. It then tries the same return address again, with the spent token and with a
// new one.
TEST(HubSignIn, ThroughTheHubToADashboardSession) {
  Bound b;
  b.hub->Script(R"({"console_user": {"user_id": 42, "username": "Ana", "lang": "zh-TW"}})");
  auto start = b.c->Get("/console/hub_login", {{"Host", "console.test:8092"}});
  ASSERT_EQ(start->status, 302);
  const std::string hubLogin = Location(start);
  EXPECT_EQ(hubLogin, b.hub->URL() + "/hub/console_login?agent=agent-1&return=http://console.test:8092/console/hub_return")
      << "(the client shows the Location decoded)";
  // The browser keeps a short-lived token of the sign-in it started.
  const std::string started = start->get_header_value("Set-Cookie");
  ASSERT_EQ(started.rfind("quorvane_signin=", 0), 0u) << started;
  // The name and "=" take 16 characters and the token 64, so the attributes begin at offset 80.
  // Max-Age is SignInStarts::kLife in seconds, so the browser drops the cookie when the console
  // stops accepting the token.
  EXPECT_EQ(started.substr(16 + 64), "; Path=/console; Max-Age=600; HttpOnly; SameSite=Lax");
  const httplib::Headers browser = {{"Host", "console.test:8092"}, {"Cookie", SignInCookie(start)}};
  // The hub signs the operator in and sends the browser back with a grant.
  auto back = b.hubGet(hubLogin);
  ASSERT_EQ(back->status, 302);
  const std::string ret = Location(back);
  ASSERT_EQ(ret.rfind("http://console.test:8092/console/hub_return?grant=g-", 0), 0u) << ret;
  // The console client takes a path, so scheme and host are cut off; the Host header in browser
  // stands in for them.
  const std::string retPath = ret.substr(std::string("http://console.test:8092").size());
  auto done = b.c->Get(retPath, browser);
  ASSERT_EQ(done->status, 302);
  EXPECT_EQ(Location(done), "/console/dashboard");
  const std::string cookie = done->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("session_id=", 0), 0u);
  // "session_id=" is 11 characters and the ID 64, so the attributes start at 75. There is no
  // Max-Age, which makes this a cookie for the browser session, unlike the sign-in cookie.
  EXPECT_EQ(cookie.substr(75), "; Path=/console; HttpOnly; SameSite=Lax");
  auto s = b.c->sessions->Get(cookie.substr(11, 64));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, 42);
  EXPECT_EQ(s->Username, "Ana");
  EXPECT_EQ(s->LangTag(), "zh-TW");
  // The hub's user id goes into the session but not into the audit row, where user_id stays NULL;
  // the detail column names the user instead.
  EXPECT_EQ(Scalar(*b.c->db, "SELECT ifnull(user_id, 'null') || ' ' || action || ' ' || detail || ' ' || client_ip "
                             "FROM audit_log"),
            "null login_hub user=Ana 127.0.0.1");
  auto grants = b.hub->Requests("/fleet/console_grant");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["headers"]["x-agent-uid"], "agent-1");
  EXPECT_EQ(grants[0]["headers"]["x-api-key"], "key-agent-1");
  EXPECT_EQ(grants[0]["json"]["version"], "1.2.3");
  // Compares the raw body, not the parsed JSON, so it also fixes grant as the first field sent.
  EXPECT_EQ(grants[0]["body"].get<std::string>().rfind("{\"grant\":\"g-", 0), 0u);
  // The token was used up; with a fresh one the hub refuses the grant: a
  // grant works once.
  auto replay = b.c->Get(retPath, browser);
  // Take erased the token during the first return, so Live fails and the answer is 403 before a
  // hub exchange; the request count stays at 1.
  EXPECT_EQ(replay->status, 403);
  EXPECT_EQ(b.hub->Requests("/fleet/console_grant").size(), 1u);
  auto again = b.c->Get(retPath, {{"Cookie", b.startedBrowser()}});
  // The new token passes both checks, so this time the hub is asked and turns down the spent
  // grant. The failed exchange renders the login page with status 200 and sets no session cookie.
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(b.hub->Requests("/fleet/console_grant").size(), 2u);
}

// A grant is exchanged only in the browser that started the sign-in, and
// anything else is refused before the hub is asked; the browser that did
// start it still signs in with the same grant afterwards.
TEST(HubSignIn, AGrantCountsOnlyInTheBrowserThatStartedIt) {
  Bound b;
  auto start = b.c->Get("/console/hub_login");
  const std::string mine = SignInCookie(start);
  // The hub issues this grant once and it is kept unspent through the refusals below, so the
  // sign-in at the end proves that none of them used it up.
  const std::string grant = Location(b.hubGet(Location(start)));
  const std::string path = grant.substr(grant.find("/console/hub_return"));
  // The last two cases start from the real token: substr(16) drops "quorvane_signin=" to put the
  // value under another cookie name, and the last one drops a single character. Tokens are looked
  // up by their hash, so a 63-character prefix matches nothing.
  struct Case {
    std::string name, cookie;
  } cases[] = {
      {"no cookie", ""},
      {"an empty token", "quorvane_signin="},
      {"a token the console never gave", "quorvane_signin=" + std::string(64, 'a')},
      {"the token under another name", "quorvane_link=" + mine.substr(16)},
      {"the token cut short", mine.substr(0, mine.size() - 1)},
  };
  for (const auto& cs : cases) {
    log::Capture logs;
    auto r = b.c->Get(path, {{"Cookie", cs.cookie}});
    EXPECT_EQ(r->status, 403) << cs.name;
    EXPECT_TRUE(testing::Has(r, "This sign-in was not started in this browser")) << cs.name;
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << cs.name;
    EXPECT_TRUE(logs.Contains("WARNING: [console] sign-in grant refused: this browser did not start a sign-in\n"))
        << cs.name;
  }
  EXPECT_EQ(b.c->sessions->Size(), 0u);
  // Live runs before an exchange place is taken and before exchangeGrant, so a refused browser
  // costs the hub no request.
  EXPECT_TRUE(b.hub->Requests("/fleet/console_grant").empty());
  // The refusals left the stored token alone, since Live does not erase. The extra cookie in front
  // checks that the token is found by name among others.
  auto done = b.c->Get(path, {{"Cookie", "other=1; " + mine}});
  EXPECT_EQ(done->status, 302);
  EXPECT_EQ(done->get_header_value("Set-Cookie").rfind("session_id=", 0), 0u);
  // /hub_open gives the browser a token too: the hub's fleet page may send
  // the operator back with a grant.
  auto open = b.c->Get("/console/hub_open");
  const std::string fromFleet = SignInCookie(open);
  ASSERT_FALSE(fromFleet.empty());
  // This /hub_login is made just to obtain a grant, and its own cookie is thrown away. The grant
  // is then returned with the token from /hub_open: a token shows that the browser started a
  // sign-in, but is not tied to one particular grant.
  const std::string next = Location(b.hubGet(Location(b.c->Get("/console/hub_login"))));
  EXPECT_EQ(b.c->Get(next.substr(next.find("/console/hub_return")), {{"Cookie", fromFleet}})->status, 302);
}

TEST(HubSignIn, FailuresShowTheErrorPage) {
  struct Case {
    std::string name;
    bool withKey;
    std::string uid;     // fleet.agent_uid
    std::string script;  // the hub's
    std::string path;
    std::string message;
    std::string title;   // "" : the default title
    bool lastError;      // the joined-the-fleet notice is stored
    // Exchange requests that reach the hub: 0 when the console gives up first, 1 when the hub
    // itself refuses or answers badly.
    size_t grantCalls;
  } cases[] = {
      {"hub_login without an agent", true, "", "", "/console/hub_login",
       "This host is not bound to an account yet — bind it first", "", false, 0},
      {"return without a grant", true, "agent-1", "", "/console/hub_return?grant=%20",
       "The Hub did not return an authorisation code — please try again", "", false, 0},
      {"no API key: nothing is asked", false, "agent-1", "", "/console/hub_return?grant=g-1",
       "This sign-in could not be verified with the Hub — please try again", "", false, 0},
      {"a bound host whose grant is refused", true, "agent-1", "", "/console/hub_return?grant=g-unknown",
       "This host is bound. Only the sign-in that followed did not go through — please sign in.",
       "Joined the fleet, but this sign-in did not complete", true, 1},
      {"an answer that is not JSON", true, "agent-1",
       R"({"routes": {"POST /fleet/console_grant": {"body": "<html>"}}})", "/console/hub_return?grant=g-1",
       "This host is bound. Only the sign-in that followed did not go through — please sign in.",
       "Joined the fleet, but this sign-in did not complete", true, 1},
  };
  for (const auto& cs : cases) {
    // A fresh console and hub for each case, so that a stored fleet.last_error, a session or a
    // request count cannot carry over to the next one.
    Bound b(cs.withKey);
    // Replaces the "agent-1" that Bound stored. With an empty uid, /hub_login stops before it
    // makes a token, so started is "" in that case.
    ASSERT_TRUE(config::SaveSetting(*b.c->db, "fleet.agent_uid", cs.uid));
    b.hub->Script(cs.script);
    // Runs before the log capture, so the captured lines come from the request under test.
    const std::string started = b.startedBrowser();
    log::Capture logs;
    auto r = b.c->Get(cs.path, {{"Cookie", started}});
    ASSERT_TRUE(r) << cs.name;
    // These errors are drawn on the login page with its normal status; refuseReturn is the one
    // that sets 403 or 503.
    EXPECT_EQ(r->status, 200) << cs.name;
    EXPECT_NE(r->body.find("<p>" + cs.message + "</p>"), std::string::npos) << cs.name;
    EXPECT_NE(r->body.find("<h2>" + (cs.title.empty() ? std::string("Binding did not complete") : cs.title) + "</h2>"),
              std::string::npos)
        << cs.name;
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << cs.name;
    EXPECT_EQ(b.c->sessions->Size(), 0u) << cs.name;
    EXPECT_EQ(b.hub->Requests("/fleet/console_grant").size(), cs.grantCalls) << cs.name;
    // A path containing "g-" carries a grant that gets as far as exchangeGrant. The case without
    // an API key is among them: it logs the failure although no request was sent.
    EXPECT_EQ(logs.Contains("WARNING: [console] hub grant exchange: "), cs.path.find("g-") != std::string::npos)
        << cs.name;
    const std::string lastError = config::SettingRow(b.c->db.get(), "fleet.last_error").value_or("");
    EXPECT_EQ(!lastError.empty(), cs.lastError) << cs.name;
    if (cs.lastError) {
      // The notice is saved before the page is rendered, and loginData reads the setting again, so
      // the same answer already shows it.
      EXPECT_NE(r->body.find(lastError), std::string::npos) << cs.name << ": shown on the page";
    }
    EXPECT_EQ(Scalar(*b.c->db, "SELECT count(*) FROM audit_log"), "0") << cs.name;
  }
}

// The session store's random source reports failure. The sign-in token does not come from that
// store, so the flow gets through the exchange and fails at Sessions->Create, ahead of the session
// cookie and the audit entry.
TEST(HubSignIn, AFailedRandomSourceMakesNoSession) {
  auto failing = std::make_shared<webui::MemorySessionStore>(
      SystemClock(), [](std::span<unsigned char>) { return false; });
  Bound b(true, failing);
  auto start = b.c->Get("/console/hub_login", {{"Host", "console.test"}});
  auto back = b.hubGet(Location(start));
  auto done = b.c->Get(Location(back).substr(std::string("http://console.test").size()),
                       {{"Cookie", SignInCookie(start)}});
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("This sign-in could not be verified with the Hub — please try again"), std::string::npos);
  EXPECT_EQ(done->get_header_value("Set-Cookie"), "");
  EXPECT_EQ(Scalar(*b.c->db, "SELECT count(*) FROM audit_log"), "0");
}

TEST(HubSignIn, AnswerWithoutLangAndTheSchemeBehindAProxy) {
  Bound b;
  auto start = b.c->Get("/console/hub_login", {{"Host", "h.test"}, {"X-Forwarded-Proto", "HTTPS"}});
  // The upper-case "HTTPS" from the proxy header still gives a lower-case https return address.
  EXPECT_NE(Location(start).find("&return=https://h.test/console/hub_return"), std::string::npos) << Location(start);
  auto back = b.hubGet(Location(start));
  auto done = b.c->Get(Location(back).substr(std::string("https://h.test").size()), {{"Cookie", SignInCookie(start)}});
  ASSERT_EQ(done->status, 302);
  // Secure follows only the exact lower-case value.
  EXPECT_EQ(done->get_header_value("Set-Cookie").find("Secure"), std::string::npos);
  auto s = b.c->sessions->Get(done->get_header_value("Set-Cookie").substr(11, 64));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LangTag(), "");
}

TEST(HubSignIn, HubOpenAndTheLoginPage) {
  Bound b;
  auto open = b.c->Get("/console/hub_open", {{"Host", "h.test:1"}});
  EXPECT_EQ(Location(open), b.hub->URL() + "/hub/fleet?agent=agent-1&from=http://h.test:1/console/");
  ASSERT_TRUE(config::SaveSetting(*b.c->db, "fleet.agent_uid", ""));
  // With no agent uid, /hub_open adds no query and gives the browser no token.
  EXPECT_EQ(Location(b.c->Get("/console/hub_open")), b.hub->URL() + "/hub/fleet");

  auto page = b.c->Get("/console/login");
  // The agent uid was just emptied, yet the page still counts as paired, because the Paired flag
  // depends on fleet.api_key.
  EXPECT_NE(page->body.find("href=\"/console/hub_login\""), std::string::npos) << "paired: open this host";
  EXPECT_NE(page->body.find("href=\"/console/hub_open\""), std::string::npos);
  auto out = b.c->Get("/console/login?out=1");
  EXPECT_NE(out->body.find("You have signed out of this host&#39;s console"), std::string::npos);
  // LoginGet tests for a non-empty value, so a bare "out=" does not show the signed-out notice.
  EXPECT_EQ(b.c->Get("/console/login?out=")->body.find("You have signed out"), std::string::npos);

  // The hub no longer has the host bound: the page shows it unpaired.
  ASSERT_TRUE(config::SaveSetting(*b.c->db, "fleet.agent_uid", "agent-1"));
  // An old check time makes the binding check due again. loginData calls refreshBinding before it
  // reads the settings, so the hub's "unbound" answer shows on this very page.
  ASSERT_TRUE(config::SaveSetting(*b.c->db, "fleet.bound_checked_at", "2000-01-01 00:00:00"));
  b.hub->Script(R"({"routes": {"GET /fleet/binding": {"json": {"bound": false, "reason": "unbound"}}}})");
  auto unbound = b.c->Get("/console/login");
  EXPECT_EQ(unbound->body.find("href=\"/console/hub_login\""), std::string::npos);
  EXPECT_NE(unbound->body.find("action=\"/console/hub_link\""), std::string::npos);
}

TEST(HubSignIn, SignOutGoesToTheHubsSignOut) {
  Bound b;
  auto s = b.c->SignIn(5, "eve");
  // Logout requires the session's CSRF token; a POST without it would be sent to the dashboard
  // with the session intact.
  auto out = b.c->Post("/console/logout", {{"csrf_token", s.session->CSRFToken}},
                       {{"Cookie", "session_id=" + s.session->ID}, {"Host", "h.test"}});
  // The return address is built from the request's Host, and its out=1 is what makes the login
  // page confirm the sign-out when the browser comes back.
  EXPECT_EQ(Location(out), b.hub->URL() + "/hub/logout?return=http://h.test/console/login?out=1");
  auto back = b.hubGet(Location(out));
  EXPECT_EQ(Location(back), "http://h.test/console/login?out=1");
}

TEST(HubSignIn, TheLanguageChoiceIsRelayedToTheHub) {
  Bound b;
  auto s = b.c->SignIn(42, "Ana");
  auto r = b.c->Post("/console/lang", {{"to", "zh-Hant"}, {"csrf_token", s.session->CSRFToken}, {"next", "/console/scandirs"}},
                     s.cookie);
  EXPECT_EQ(Location(r), "/console/scandirs");
  auto sent = b.hub->Requests("/fleet/console_lang");
  ASSERT_EQ(sent.size(), 1u);
  // The user id comes from the signed-in session, as the form does not send one.
  EXPECT_EQ(sent[0]["json"], nlohmann::json::parse(R"({"lang": "zh-Hant", "user_id": 42})"));
  EXPECT_EQ(s.session->LangTag(), "zh-Hant");
  // The hub is down: the cookie is set, the session keeps its language.
  b.hub.reset();
  log::Capture logs;
  auto down = b.c->Post("/console/lang", {{"to", "en"}, {"csrf_token", s.session->CSRFToken}}, s.cookie);
  EXPECT_EQ(down->status, 302);
  // Cookies with the same name but different paths are separate, so the one under /console is
  // expired first; left in place, it would be sent along with the new one set for "/", which lasts
  // 365 days.
  EXPECT_EQ(down->get_header_value("Set-Cookie", 0), "quorvane_lang=; Path=/console; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(down->get_header_value("Set-Cookie", 1), "quorvane_lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  // Still the value from the first, successful relay: the failed one does not touch the session,
  // and the user gets the redirect with just a warning in the log.
  EXPECT_EQ(s.session->LangTag(), "zh-Hant");
  EXPECT_TRUE(logs.Contains("WARNING: [console] could not store the language choice: "));
}

}  // namespace
}  // namespace qv::web
