/*
 * Checks the web console's sessions, request guards, language choice, page rendering and chart
 * helpers by calling them directly in the test process. A hand-built Request goes into a Renderer
 * method, and the test reads back the status, headers, cookies and body of the Response. Tests
 * that need a signed-in user create a session in a MemorySessionStore, share that store with the
 * Renderer and send the session's ID as a cookie. Time comes from FakeClock where expiry matters,
 * and the TZ guard pins the process time zone where labels show local time. The value and chart
 * tests compare exact strings and coordinates, so a change in rounding or geometry shows up here.
 */
#include "internal/webui/webui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/base/log.h"
#include "internal/i18n/i18n.h"
#include <nlohmann/json.hpp>

namespace qv::webui {
namespace {

using namespace std::chrono_literals;

// Builds a request as if it came from a loopback peer. A non-empty form becomes the body together
// with its content type; an empty one leaves both out, so a POST without a form carries no parsed
// fields.
Request req(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
            std::string form = "") {
  Request r;
  r.method = std::move(method);
  // Copied, not moved, because the path on the next line is cut from the same string.
  r.target = target;
  // For /lang?to=en the path is /lang. Without a question mark find returns npos, and substr then
  // keeps the whole target.
  r.path = target.substr(0, target.find('?'));
  r.remote_addr = "127.0.0.1";
  for (auto& [k, v] : headers) r.headers.emplace(k, v);
  if (!form.empty()) {
    r.body = std::move(form);
    r.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  }
  return r;
}

// Collects each Set-Cookie value into a vector. Tests compare the whole vector, so an extra,
// missing or reordered cookie fails, where a lookup by name would show just one of them.
std::vector<std::string> cookies(const Response& w) {
  std::vector<std::string> out;
  auto [a, b] = w.headers.equal_range("Set-Cookie");
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

// ---------------------------------------------------------------- sessions

struct FakeClock {
  TimePoint now = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));
  // The returned function holds a pointer to this object, so a test moves time by changing now.
  // The FakeClock must outlive the store and stay where it is; the tests declare it first for that
  // reason.
  Clock clock() {
    return [this] { return now; };
  }
};

// Walks the expiry edge: at 7200 s Get still answers and Sweep keeps the session, at 7201 s Get
// refuses it. Expiry and removal are separate steps, so Size stays 1 until the next Sweep.
TEST(Sessions, LiveForExactly7200SecondsThenSweptAway) {
  FakeClock t;
  MemorySessionStore store(t.clock());
  auto s = store.Create(7, "alice");
  ASSERT_TRUE(s);
  // 64 lowercase hex digits stand for 32 bytes. The CSRF token has the same length but must be a
  // different value, since it is printed into pages while the ID belongs in the cookie.
  EXPECT_EQ((*s)->ID.size(), 64u);
  EXPECT_EQ((*s)->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ((*s)->CSRFToken.size(), 64u);
  EXPECT_NE((*s)->ID, (*s)->CSRFToken);
  const std::string id = (*s)->ID;
  t.now += 7200s;
  EXPECT_TRUE(store.Get(id)) << "valid at the exact instant";
  store.Sweep();
  EXPECT_EQ(store.Size(), 1u);
  t.now += 1s;
  EXPECT_FALSE(store.Get(id)) << "invalid just after";
  EXPECT_EQ(store.Size(), 1u) << "stays until the sweep";
  store.Sweep();
  EXPECT_EQ(store.Size(), 0u);
  // Sign-out removes at once; an unknown id is nothing.
  auto other = store.Create(8, "bob");
  store.Destroy((*other)->ID);
  store.Destroy("nope");
  EXPECT_FALSE(store.Get((*other)->ID));
}

TEST(Sessions, TheSweeperRunsOnItsOwn) {
  FakeClock t;
  auto store = std::make_shared<MemorySessionStore>(t.clock());
  ASSERT_TRUE(store->Create(1, "a"));
  // Time moves before the sweeper starts, because now is a plain field that the sweeper reads in
  // the background; changing it later would be a data race.
  t.now += 7201s;
  store->StartSweeper(5ms);
  // Polls for up to 2000 × 5 ms, about 10 seconds of sleep, and stops as soon as the store is
  // empty. A slow machine gets time without slowing the normal run.
  for (int i = 0; i < 2000 && store->Size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store->Size(), 0u);
}

TEST(Sessions, AFailedRandomSourceMakesNoSession) {
  int calls = 0;
  // Succeeds once and then fails on the second draw, so Create breaks off with one of its two
  // random values already made. It must then return an error and store nothing, not a session with
  // half its secrets.
  RandomSource failSecond = [&](std::span<unsigned char> buf) {
    if (++calls == 2) return false;
    std::fill(buf.begin(), buf.end(), 1);
    return true;
  };
  MemorySessionStore store(SystemClock(), failSecond);
  auto s = store.Create(1, "a");
  EXPECT_FALSE(s);
  EXPECT_EQ(store.Size(), 0u);
  // A source that fails at once must give no token at all, rather than one made from an unfilled
  // buffer.
  EXPECT_FALSE(GenerateToken([](std::span<unsigned char>) { return false; }));
  auto a = GenerateToken();
  auto b = GenerateToken();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// Two requests of one browser change the session at once: its fields are
// guarded by its own lock (run under ThreadSanitizer to see a race).
TEST(Sessions, OneSessionUsedByManyRequestsAtOnce) {
  // The threads share one session object directly and also reach it through the cookie in Render,
  // so writes by Flash and SetLang meet the reads of rendering. The renderer itself is shared as
  // well.
  auto store = std::make_shared<MemorySessionStore>();
  Renderer ui;
  ui.Sessions = store;
  ui.Pages = {{"p.html", "{{%AUTOESCAPE context=\"HTML\"}}<p>{{Flash}}</p>"}};
  auto s = store->Create(1, "a");
  ASSERT_TRUE(s);
  const std::string cookie = "session_id=" + (*s)->ID;
  std::vector<std::thread> threads;
  // Atomic because all the threads add to it. The check comes after the joins and expects 8
  // threads × 50 rounds = 400 answers with status 200.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        (*s)->Flash("x%d", {i});
        (*s)->SetLang(j % 2 ? "en" : "zh-Hant");
        Response w;
        ui.Render(w, req("GET", "/p", {{"Cookie", cookie}}), "p", "t", {});
        if (w.status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
}

// SafeNext returns the target unchanged or an empty string. It must start with the base plus a
// slash, so /console alone is refused, as is a second slash right after the first, which a browser
// reads as a host name. The case with a NUL byte gives its length, 15, because a plain C string
// would end after the first slash.
TEST(SafeNext, KeepsOnlyPathsUnderTheBase) {
  struct Case {
    std::string base, target, want;
  } cases[] = {
      {"/console", "/console/rules", "/console/rules"},
      {"/console", "/rules", ""},
      {"/console", "//host/x", ""},
      {"/console", "/console\\x", ""},
      {"/console", "https://evil.example/console/", ""},
      {"/console", "/console", ""},
      {"", "/rules?x=1", "/rules?x=1"},
      {"", "", ""},
      {"", "rules", ""},
      // Browsers drop tabs and line breaks from URLs: these end at //evil.
      {"", "/\t/evil.example", ""},
      {"", "/\n/evil.example", ""},
      {"", "/\r/evil.example", ""},
      {"", "/ /evil.example", ""},
      {"", std::string("/\0/evil.example", 15), ""},
      {"", "/a\x7f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeNext(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(ClientIP, ForwardedForOnlyFromALoopbackPeer) {
  struct Case {
    std::string peer, xff, want;
  } cases[] = {
      // The proxy appends what it saw; what came before is the client's claim.
      {"127.0.0.1", "203.0.113.9, 10.0.0.1", "10.0.0.1"},
      {"127.0.0.1", "forged, 203.0.113.9", "203.0.113.9"},
      {"127.0.0.1", "203.0.113.9, <script>", "127.0.0.1"},  // not an address: the peer
      {"127.0.0.1", "2001:db8::7", "2001:db8::7"},
      {"::1", " 203.0.113.9 ", "203.0.113.9"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"198.51.100.4", "203.0.113.9", "198.51.100.4"},  // a remote client's claim is not believed
      {"[2001:db8::1]", "203.0.113.9", "2001:db8::1"},
      {"::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientIPFrom(c.peer, c.xff), c.want) << c.peer << " / " << c.xff;
}

// The clearing cookie must repeat the Path of the one it removes: a browser tells cookies apart by
// name, domain and path, so a different path would leave the session cookie in place. An empty
// base gives the path /.
TEST(Cookies, SessionCookieFlagsPathAndSecureRule) {
  struct Case {
    std::string base;
    bool secure;
    std::string set, clear;
  } cases[] = {
      {"", false, "session_id=abc; Path=/; HttpOnly; SameSite=Lax", "session_id=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"/console", true, "session_id=abc; Path=/console; HttpOnly; Secure; SameSite=Lax",
       "session_id=; Path=/console; Max-Age=0; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    Renderer ui;
    ui.Base = c.base;
    ui.Secure = [&](const Request&) { return c.secure; };
    Response w;
    ui.SetSessionCookie(w, req("GET", "/"), "abc");
    ui.ClearSessionCookie(w, req("GET", "/"));
    // Both calls write to the same response, so this also shows that the second adds its own
    // header and does not replace the first.
    EXPECT_EQ(cookies(w), (std::vector<std::string>{c.set, c.clear}));
  }
}

TEST(Cookies, TheFirstOfTwoSessionCookiesCounts) {
  auto r = req("GET", "/", {{"Cookie", "a=1; session_id=first; session_id=second"}});
  EXPECT_EQ(Cookie(r, "session_id"), "first");
  EXPECT_FALSE(Cookie(r, "none"));
}

// The token counts only in the body of a POST whose cookie names a live session. The 64 zeros have
// the right length but the wrong content, and the 10-character prefix has the right content but
// the wrong length, so both kinds of mismatch are covered.
TEST(ActionCheck, PostWithTheFormTokenOnly) {
  auto store = std::make_shared<MemorySessionStore>();
  Renderer ui;
  ui.Sessions = store;
  auto s = *store->Create(1, "a");
  const std::string c = "session_id=" + s->ID;
  const std::string tok = s->CSRFToken;
  struct Case {
    std::string name;
    Request r;
    bool want;
  } cases[] = {
      {"post form token", req("POST", "/x", {{"Cookie", c}}, "csrf_token=" + tok), true},
      {"post no session", req("POST", "/x", {}, "csrf_token=" + tok), false},
      {"post token in the query", req("POST", "/x?csrf_token=" + tok, {{"Cookie", c}}, "a=1"), false},
      {"get token in the query", req("GET", "/x?csrf_token=" + tok, {{"Cookie", c}}), false},
      {"post empty token", req("POST", "/x", {{"Cookie", c}}, "csrf_token="), false},
      {"post wrong token", req("POST", "/x", {{"Cookie", c}}, "csrf_token=" + std::string(64, '0')), false},
      {"post short token", req("POST", "/x", {{"Cookie", c}}, "csrf_token=" + tok.substr(0, 10)), false},
  };
  for (const auto& cs : cases) EXPECT_EQ(ui.ActionCheck(cs.r), cs.want) << cs.name;
}

// RequireLogin wraps a handler and looks the session up first. An unknown ID is treated like no
// session, and a POST is redirected just as a GET would be, to the login page under the base.
TEST(RequireLogin, SignedOutRedirectsAndTheHandlerDoesNotRun) {
  Renderer ui;
  ui.Base = "/console";
  ui.Sessions = std::make_shared<MemorySessionStore>();
  bool ran = false;
  auto h = ui.RequireLogin([&](const Request&, Response&) { ran = true; });
  Response w;
  h(req("POST", "/console/runcheck", {{"Cookie", "session_id=unknown"}}), w);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.get_header_value("Location"), "/console/login");
  EXPECT_FALSE(ran);
}

// ---------------------------------------------------------------- language

TEST(Lang, SessionThenCookieThenHookThenEnglish) {
  i18n::Init();
  auto store = std::make_shared<MemorySessionStore>();
  auto s = *store->Create(1, "a");
  struct Case {
    std::string name;
    std::string sessionLang;  // "-": no session
    std::string cookie;       // "": none
    std::string hook;         // "-": no hook
    std::string want;
  } cases[] = {
      {"session first", "zh-TW", "en", "en", "zh-Hant"},
      {"empty session lang: cookie", "", "zh", "en", "zh-Hant"},
      {"no session: cookie", "-", "en", "zh", "en"},
      {"no cookie: hook", "-", "", "zh_TW", "zh-Hant"},
      {"nothing", "-", "", "-", "en"},
  };
  for (const auto& c : cases) {
    Renderer ui;
    ui.Sessions = store;
    if (c.hook != "-") ui.Lang = [&](const Request&) { return c.hook; };
    std::string header;
    // The cases share one session, so its language is set anew here. Cases marked with a dash send
    // no session cookie, so the language left by an earlier case cannot reach them.
    if (c.sessionLang != "-") {
      s->SetLang(c.sessionLang);
      header = "session_id=" + s->ID;
    }
    // The separator is added only after a session cookie, giving for example session_id=...;
    // quorvane_lang=zh, while a lone language cookie starts the header.
    if (!c.cookie.empty()) header += (header.empty() ? "" : "; ") + std::string("quorvane_lang=") + c.cookie;
    auto r = header.empty() ? req("GET", "/") : req("GET", "/", {{"Cookie", header}});
    EXPECT_EQ(ui.LangFor(r), c.want) << c.name;
  }
}

// Each case sends one request through LangHandler and checks the redirect, cookies, session
// language and number of saves. A missing or refused next leads to the login page under the base.
// With a base, a cookie under the base path is cleared before the one for / is set, since the two
// paths would otherwise hold two cookies of the same name. A GET changes neither the session nor
// the hub.
TEST(Lang, TheSwitch) {
  auto store = std::make_shared<MemorySessionStore>();
  auto s = *store->Create(9, "a");
  const std::string c = "session_id=" + s->ID;
  struct Saved {
    std::string lang;
    int calls = 0;
  };
  struct Case {
    std::string name;
    std::string base;
    Request r;
    bool hubFails;
    std::vector<std::string> wantCookies;
    std::string wantLocation;
    std::string wantSessionLang;
    int wantHubCalls;
  } cases[] = {
      {"GET without parameters", "/console", req("GET", "/console/lang"), false,
       {"quorvane_lang=; Path=/console; Max-Age=0; HttpOnly; SameSite=Lax",
        "quorvane_lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"},
       "/console/login", "", 0},
      {"GET zh-TW with next", "", req("GET", "/lang?to=zh-TW&next=%2Fscandirs"), false,
       {"quorvane_lang=zh-Hant; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"}, "/scandirs", "", 0},
      {"GET with a next outside", "", req("GET", "/lang?to=en&next=%2F%09%2Fevil.example"), false,
       {"quorvane_lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"}, "/login", "", 0},
      {"GET signed in changes only the cookie", "", req("GET", "/lang?to=en", {{"Cookie", c}}), false,
       {"quorvane_lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"}, "/login", "", 0},
      {"POST signed out: cookie, no hub", "", req("POST", "/lang", {}, "to=zh-Hant&next=%2Fscandirs"), false,
       {"quorvane_lang=zh-Hant; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"}, "/scandirs", "", 1},
      {"POST signed in, wrong token: nothing", "", req("POST", "/lang", {{"Cookie", c}}, "to=zh-Hant&csrf_token=x"),
       false, {}, "/login", "", 0},
      {"POST signed in: session, hub and cookie", "",
       req("POST", "/lang", {{"Cookie", c}}, "to=zh-Hant&next=%2Fscandirs&csrf_token=" + s->CSRFToken), false,
       {"quorvane_lang=zh-Hant; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"}, "/scandirs", "zh-Hant", 1},
      {"POST signed in, hub down: cookie only", "",
       req("POST", "/lang", {{"Cookie", c}}, "to=en&csrf_token=" + s->CSRFToken), true,
       {"quorvane_lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"}, "/login", "", 1},
  };
  for (auto& cs : cases) {
    // Resets the session shared by the cases. Without this the zh-Hant stored by the successful
    // POST would still be there in the next case, which expects an empty language after a failed
    // save.
    s->SetLang("");
    Saved saved;
    Renderer ui;
    ui.Base = cs.base;
    ui.Sessions = store;
    // Stands in for the hub: it counts the calls and fails on demand. After a failure the cookie
    // is still set, but the session language must stay as it was.
    ui.SaveLang = [&](const Request&, std::string_view lang) -> Status {
      ++saved.calls;
      saved.lang = lang;
      if (cs.hubFails) return Fail("hub unreachable");
      return {};
    };
    // Must exist before the handler runs, so that the warning is caught. The warning has to appear
    // when the save fails and be absent in the other cases.
    log::Capture logs;
    Response w;
    ui.LangHandler(cs.r, w);
    EXPECT_EQ(w.status, 302) << cs.name;
    EXPECT_EQ(w.get_header_value("Location"), cs.wantLocation) << cs.name;
    EXPECT_EQ(cookies(w), cs.wantCookies) << cs.name;
    EXPECT_EQ(s->LangTag(), cs.wantSessionLang) << cs.name;
    EXPECT_EQ(saved.calls, cs.wantHubCalls) << cs.name;
    EXPECT_EQ(logs.Contains("WARNING: [console] could not store the language choice: hub unreachable"), cs.hubFails)
        << cs.name;
  }
}

// ---------------------------------------------------------------- renderer

const FileTree kPages = {
    {"page.html", "{{%AUTOESCAPE context=\"HTML\"}}<div id=c>{{Mine}}|{{Flash}}|{{Error}}|{{Title}}</div>"},
    {"bad.html", "{{%AUTOESCAPE context=\"HTML\"}}{{#OPEN}}never closed"},
    {"_part.html", "{{%AUTOESCAPE context=\"HTML\"}}<i>{{Name}}</i>"},
};

// A renderer with the sample pages, the base /console and a shared session store; a test can
// replace single hooks on it. The navigation labels are message texts in Chinese, and the Lang
// hook answers en, so pages come out with their English translations.
struct RenderFixture {
  std::shared_ptr<MemorySessionStore> store = std::make_shared<MemorySessionStore>();
  Renderer ui;
  RenderFixture() {
    i18n::Init();
    ui.Base = "/console";
    ui.Sessions = store;
    ui.Pages = kPages;
    ui.Version = "1.0.0";
    ui.Nav = {{"/dashboard", "儀表板"}, {"/scandirs", "掃描目錄"}};
    ui.Lang = [](const Request&) { return "en"; };
  }
};

TEST(Render, CommonKeysAndMessagesShownOnce) {
  RenderFixture f;
  auto s = *f.store->Create(3, "carol");
  // Messages are stored as untranslated text plus arguments and translated when the page is drawn.
  // The %v in the second one is filled with logs/app, giving the English sentence checked below.
  s->Flash("已儲存，下一輪掃描生效");
  s->Fail("目錄必須是絕對路徑：%v", {"logs/app"});
  // The query is part of the request because the language form must send the user back to the full
  // target, /console/scandirs?x=1, and not just to the path.
  auto r = req("GET", "/console/scandirs?x=1", {{"Cookie", "session_id=" + s->ID}});
  Response w;
  f.ui.Render(w, r, "page", "掃描目錄", {});
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const std::string& want : std::vector<std::string>{"<html lang=\"en\">", "<title>Scanned directories · Quorvane</title>",
                           "|Saved; it applies on the next pass|A directory must be an absolute path: logs/app|",
                           "href=\"/console/dashboard\">Dashboard</a>", "<div class=\"fm-user\">carol</div>",
                           "name=\"csrf_token\" value=\"" + s->CSRFToken + "\"",
                           "name=\"next\" value=\"/console/scandirs?x=1\"", "action=\"/console/lang\"",
                           "data-version=\"1.0.0\""}) {
    EXPECT_NE(w.body.find(want), std::string::npos) << want;
  }
  // The same session is drawn a second time. The first Render took both messages out, so the
  // fields for Flash and Error are now empty and only their separators remain.
  Response again;
  f.ui.Render(again, r, "page", "掃描目錄", {});
  EXPECT_NE(again.body.find("<div id=c>||"), std::string::npos) << "messages shown once";
  // Signed out: no user, no token, no sidebar.
  Response out;
  f.ui.Render(out, req("GET", "/console/login"), "page", "登入", {});
  EXPECT_EQ(out.body.find("fm-sidebar"), std::string::npos);
  EXPECT_EQ(out.body.find("fm-user"), std::string::npos);
}

// Keys set by a page replace the common ones of the same name, as Flash does here, while
// UpdateOverlay comes from the renderer's hook even if the page sets it. That way no page can hide
// a running update.
TEST(Render, PageDataWinsExceptTheUpdateKeys) {
  RenderFixture f;
  f.ui.UpdateOverlay = [] { return std::string("正在更新程式，服務將重新啟動…"); };
  f.ui.UpdateProbeHref = [] { return std::string("/console/sysupdate_probe?t=abc"); };
  PageData d;
  d.Set("Mine", "<b>mine</b>").Set("Flash", "page flash").Set("UpdateOverlay", "ignored");
  Response w;
  f.ui.Render(w, req("GET", "/console/x"), "page", "t", d);
  // Page values are escaped as well, so the bold tags appear as text.
  EXPECT_NE(w.body.find("&lt;b&gt;mine&lt;/b&gt;|page flash|"), std::string::npos);
  EXPECT_NE(w.body.find("Updating the program. The service will restart."), std::string::npos);
  EXPECT_NE(w.body.find("data-status-href=\"/console/sysupdate_probe?t=abc\""), std::string::npos);
  EXPECT_EQ(w.body.find("fm-update-cover\" hidden"), std::string::npos) << "the cover is up";
  EXPECT_EQ(w.body.find("ignored"), std::string::npos);
  // Without a running update the cover is hidden and never polls.
  f.ui.UpdateOverlay = [] { return std::string(); };
  Response idle;
  f.ui.Render(idle, req("GET", "/console/x"), "page", "t", {});
  EXPECT_NE(idle.body.find("class=\"fm-update-cover\" hidden"), std::string::npos);
  EXPECT_EQ(idle.body.find("data-status-href=\""), std::string::npos);
}

// The broken page is asked for twice, so a failed parse must give the same 500 answer again and
// not an empty or half-loaded template. A good page from the same tree still renders afterwards.
TEST(Render, AParseErrorAnswers500OnItsPageOnly) {
  RenderFixture f;
  log::Capture logs;
  for (int i = 0; i < 2; ++i) {
    Response bad;
    f.ui.Render(bad, req("GET", "/console/bad"), "bad", "t", {});
    EXPECT_EQ(bad.status, 500);
    // rfind with position 0 can match only at the start, so a result of 0 means the body begins
    // with this text.
    EXPECT_EQ(bad.body.rfind("Template parse error: parse bad.html", 0), 0u) << bad.body;
  }
  EXPECT_TRUE(logs.Contains("ERROR: template parse bad: parse bad.html"));
  Response good;
  f.ui.Render(good, req("GET", "/console/page"), "page", "t", {});
  EXPECT_EQ(good.status, 200);
}

// A template without the autoescape marker would print its values raw, so the check covers the
// embedded templates by their folder prefix instead of a list of names.
TEST(Templates, EveryOneBeginsWithAutoescape) {
  int n = 0;
  for (const auto& [name, src] : EmbeddedFiles()) {
    if (!name.starts_with("templates/")) continue;
    ++n;
    EXPECT_TRUE(src.starts_with("{{%AUTOESCAPE context=\"HTML\"}}")) << name;
    EXPECT_EQ(src.find(":none}}"), std::string_view::npos) << name << ": unescaped output";
  }
  // Guards against an empty pass: if the prefix matched nothing, the loop would check nothing. The
  // number has to be changed when a template is added or removed.
  EXPECT_EQ(n, 2);
}

// Preformatted text keeps its line breaks and tabs and is escaped like any
// other text; outside <pre> a line break still becomes a space.
TEST(Templates, PreformattedTextKeepsItsLinesAndStaysEscaped) {
  const FileTree pages = {{"pre.html",
                           "{{%AUTOESCAPE context=\"HTML\"}}<pre>{{V:pre_escape}}</pre><p>{{V}}</p>"}};
  const FileTree* trees[] = {&pages};
  PageData page;
  // Mixes each character that needs escaping with line breaks and a tab. In the paragraph the
  // break and the tab each become one space, hence the two spaces before UA.
  page.Set("V", "GET /<script>alert(1)</script>&x=\"'\n\tUA: <b>\nend");
  auto html = ExpandTemplate(trees, "pre.html", "", page, "en");
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html,
            "<pre>GET /&lt;script&gt;alert(1)&lt;/script&gt;&amp;x=&quot;&#39;\n\tUA: &lt;b&gt;\nend</pre>"
            "<p>GET /&lt;script&gt;alert(1)&lt;/script&gt;&amp;x=&quot;&#39;  UA: &lt;b&gt; end</p>");
}

// Markup around a marker stays as it is, while the text put in its place is escaped. Braces become
// character entities too, so a translated text cannot open a template tag when the result is
// expanded later.
TEST(Templates, TranslatedMarkersAreEscapedText) {
  i18n::Init();
  EXPECT_EQ(TranslateMarkers("<b>{{t \"登出\"}}</b>", "en"), "<b>Sign Out</b>");
  EXPECT_EQ(TranslateMarkers("{{t \"<x>{{y}}\"}}", "zh-Hant"), "&lt;x&gt;&#123;&#123;y&#125;&#125;");
  // The characters are written as JSON unicode escapes, which leave the parsed value the same but
  // keep a closing script tag inside a string from ending the script element. The three bytes e2
  // 80 a8 are U+2028.
  EXPECT_EQ(ScriptJSON("{\"a\":\"</script><!--&'\xe2\x80\xa8\"}"),
            "{\"a\":\"\\u003c/script\\u003e\\u003c!--\\u0026\\u0027\\u2028\"}");
}

// ---------------------------------------------------------------- values

TEST(Values, NumbersAndSizes) {
  struct Case {
    Num v;
    std::string num, bytes;
  } cases[] = {
      {int{1000}, "1,000", "1.0 kB"},
      {int64_t{-1234}, "-1,234", "18 EB"},
      {12.9, "12", "12.9"},
      {std::string("abc"), "abc", "abc"},
      {int{9}, "9", "9 B"},
      {int64_t{999'999}, "999,999", "1000 kB"},
      {int64_t{1500}, "1,500", "1.5 kB"},
      {int64_t{82'854'982}, "82,854,982", "83 MB"},
      {int{0}, "0", "0 B"},
      {float{2.5f}, "2", "2.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatNum(c.v), c.num) << c.num;
    EXPECT_EQ(FormatBytes(c.v), c.bytes) << c.num;
  }
  // Text operands are parsed as numbers, so 2 plus the string 3 gives 5 − 3 is not the rule here
  // but 5 itself less the check
  EXPECT_EQ(NumAdd(int{2}, std::string("3")), 2);
  EXPECT_EQ(NumSub(5.5, int64_t{2}), 3.5);
}

// Source names are split at commas and trimmed. Known names get a label, unknown ones such as
// nginx pass through unchanged, and an empty list gives a dash. The category and whitelist labels
// also return an unknown key as it came.
TEST(Values, LabelsAndNames) {
  EXPECT_EQ(SourceNames(" web , ssh "), "網頁, SSH");
  EXPECT_EQ(SourceNames(""), "—");
  EXPECT_EQ(SourceNames("ftp,nginx"), "FTP, nginx");
  EXPECT_EQ(CategoryName("attacker"), "攻擊者");
  EXPECT_EQ(CategoryName("other"), "other");
  EXPECT_EQ(WhitelistSourceLabel("hub_ip"), "Hub 位址");
  EXPECT_EQ(WhitelistSourceLabel("x"), "x");
  EXPECT_TRUE(IsLink("https://a"));
  EXPECT_FALSE(IsLink("htt"));
  EXPECT_FALSE(IsLink("ftp://x"));
  EXPECT_EQ(FmtTime(std::nullopt), "-");
  EXPECT_EQ(Upper("ab1"), "AB1");
  EXPECT_EQ(LowerTrim("  AbC "), "abc");
}

// The link on the active column turns the direction round, and the marker shows the present one.
// On the IP list an inactive column starts with its own direction: asc for ip, desc for first.
// Query keys come out in alphabetical order and empty filters are dropped, while sort and dir stay
// even when empty.
TEST(Values, SortAndPageLinks) {
  struct Case {
    std::string sort, dir, col;
    std::string href, marker;
  } ips[] = {
      {"requests", "desc", "requests", "/c/ips?dir=asc&q=a+b&sort=requests", " ▾"},
      {"requests", "desc", "ip", "/c/ips?dir=asc&q=a+b&sort=ip", ""},
      {"requests", "desc", "first", "/c/ips?dir=desc&q=a+b&sort=first", ""},
      {"ip", "", "ip", "/c/ips?dir=desc&q=a+b&sort=ip", " ▴"},
  };
  for (const auto& c : ips) {
    auto l = IpsSortLink("/c", c.sort, c.dir, c.col, "<IP>", "", "a b", "", "");
    EXPECT_EQ(l.Href, c.href) << c.col;
    EXPECT_EQ(l.Marker, c.marker) << c.col;
    // The label comes back unescaped; escaping it is left to the template that prints it.
    EXPECT_EQ(l.Label, "<IP>");
  }
  // The page number is cut to a whole number, so 2.7 gives p=2, and text that is no number gives
  // p=0 in the next check.
  EXPECT_EQ(IpsPageLink("", 2.7, "", "", "attacker", "", "", ""), "/ips?cat=attacker&dir=&p=2&sort=");
  EXPECT_EQ(IpsPageLink("", std::string("x"), "ip", "asc", "", "", "v", "s"), "/ips?dir=asc&p=0&sort=ip&src=s&vhost=v");
  EXPECT_EQ(BlocklistSortLink("", "ip", "asc", "ip", "IP", "", "").Href, "/blocklist?dir=desc&sort=ip");
  EXPECT_EQ(BlocklistSortLink("", "ip", "asc", "ip", "IP", "", "").Marker, " ▴");
  // An empty direction means descending on the blocklist, unlike the IP list above, where ip
  // without a direction shows the ascending marker.
  EXPECT_EQ(BlocklistSortLink("", "ip", "", "ip", "IP", "", "").Marker, " ▾");
  EXPECT_EQ(BlocklistSortLink("", "ip", "", "at", "IP", "q", "").Href, "/blocklist?dir=asc&q=q&sort=at");
  EXPECT_EQ(BlocklistPageLink("/c", 3, "at", "desc", "", "web"), "/c/blocklist?dir=desc&p=3&sort=at&src=web");
  EXPECT_EQ(EncodeQuery({{"return", "http://h:1/a?b=1&c"}}), "return=http%3A%2F%2Fh%3A1%2Fa%3Fb%3D1%26c");
}

// ---------------------------------------------------------------- charts

struct TZ {
  explicit TZ(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv runs, because setenv may make the pointer from getenv invalid.
    if (old) saved = old;
    had = old != nullptr;
    setenv("TZ", zone, 1);
    // The C library keeps using the zone it has already read until tzset is called, so both the
    // constructor and the destructor need it.
    tzset();
  }
  ~TZ() {
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved;
  // Tells an unset TZ from one set to an empty string, which mean different things, so the
  // destructor knows whether to restore or to remove it.
  bool had = false;
};

// Gives n times spaced by step from a fixed start at midnight UTC. hours(2, 48h) is therefore the
// start and the instant exactly 48 hours later.
std::vector<TimePoint> hours(size_t n, std::chrono::seconds step = 3600s) {
  std::vector<TimePoint> t;
  const TimePoint start = std::chrono::sys_seconds(std::chrono::seconds(1'767'225'600));  // 2026-01-01 00:00 UTC
  for (size_t i = 0; i < n; ++i) t.push_back(start + step * static_cast<int64_t>(i));
  return t;
}

// A series whose values are all missing counts as no data. The view then has no ticks or marks
// either, even though a mark was passed in.
TEST(Chart, EmptyWithoutTimesOrValues) {
  std::vector<ChartInput> none = {{"cpu", "#f00", {std::nullopt, std::nullopt}}};
  EXPECT_TRUE(BuildChart({}, {}, 100, "%", {}).Empty);
  auto v = BuildChart(hours(2), none, 100, "%", std::vector<ChartMark>{{"85%", 0, "#f00"}});
  EXPECT_TRUE(v.Empty);
  EXPECT_TRUE(v.Series.empty() && v.YTicks.empty() && v.XTicks.empty() && v.Marks.empty());
}

// The plot runs from x 38 to 708 and from y 194 at the bottom to 12 at the top. The third of four
// times lies at 38 + 670 × 2/3 = 484.7, and 20 of 100 at 194 − 182 × 0.2 = 157.6. A missing value
// breaks the line, and the lone 10 before the gap draws nothing because a line needs two points.
TEST(Chart, SegmentsAreaAndLast) {
  TZ utc("UTC");
  std::vector<ChartInput> l = {{"cpu", "#f00", {10.0, std::nullopt, 20.0, 30.0}}};
  auto v = BuildChart(hours(4), l, 100, "%", {});
  ASSERT_EQ(v.Series.size(), 1u);
  EXPECT_EQ(v.Series[0].Points, "484.7,157.6 708.0,139.4");
  EXPECT_EQ(v.Series[0].Area, "M484.7,194.0 L484.7,157.6 L708.0,139.4 L708.0,194.0 Z");
  EXPECT_EQ(v.Series[0].Last, "30.0%");
  EXPECT_TRUE(v.Series[0].Present);
  std::vector<double> ys;
  for (const auto& t : v.YTicks) ys.push_back(t.Pos);
  EXPECT_EQ(ys, (std::vector<double>{194, 148.5, 103, 57.5, 12}));
}

// One time has no span to scale by, so it sits in the middle, at x 373. It draws no line, but the
// series still counts as present and shows its last value.
TEST(Chart, SingleTimeAutomaticTopTicksAndMarks) {
  TZ utc("UTC");
  std::vector<ChartInput> one = {{"m", "#0f0", {5.0}}};
  auto v = BuildChart(hours(1), one, 0, "", {});
  EXPECT_EQ(v.Series[0].Points, "");
  EXPECT_EQ(v.Series[0].Area, "");
  EXPECT_TRUE(v.Series[0].Present);
  EXPECT_EQ(v.Series[0].Last, "5");
  EXPECT_EQ(v.XTicks[0].Pos, 373);

  std::vector<ChartInput> up40 = {{"m", "#0f0", {0.0, 40.0}}};
  std::vector<ChartMark> marks = {{"150%", 0, "#f00"}, {"none", 0, "#f00"}};
  // A maximum of 0 asks for an automatic top. Here it becomes 46, which is 15% above the largest
  // value of 40, and the ticks divide it into four steps of 11.5.
  auto a = BuildChart(hours(2), up40, 0, "%", marks);
  std::vector<std::string> labels;
  for (const auto& t : a.YTicks) labels.push_back(t.Label);
  EXPECT_EQ(labels, (std::vector<std::string>{"0%", "11.5%", "23%", "34.5%", "46%"}));
  auto m = BuildChart(hours(2), up40, 100, "%", marks);
  // With the top at 100 a mark of 150% is held at the upper edge, y 12. The label none has no
  // number, counts as 0 and lies on the bottom line, y 194.
  EXPECT_EQ(m.Marks[0].Y, 12);
  EXPECT_EQ(m.Marks[1].Y, 194);
}

// 121 values are averaged into 120 points: the first 119 stand alone, and the last is (119 + 120)
// / 2 = 119.5. The zone is UTC so that the first label reads midnight.
TEST(Chart, ThinningTo120AndTickLabels) {
  TZ utc("UTC");
  std::vector<std::optional<double>> vals;
  for (int i = 0; i < 121; ++i) vals.push_back(static_cast<double>(i));
  std::vector<ChartInput> l = {{"m", "#00f", vals}};
  auto v = BuildChart(hours(121), l, 0, "", {});
  auto hover = nlohmann::json::parse(v.Hover);
  ASSERT_EQ(hover["points"].size(), 120u);
  EXPECT_EQ(hover["points"][0]["v"][0], 0.0);
  EXPECT_EQ(hover["points"][119]["v"][0], 119.5);  // the last bucket holds two values
  EXPECT_EQ(hover["points"][0]["t"], "01/01 00:00");
  std::vector<double> xs;
  for (const auto& t : v.XTicks) xs.push_back(t.Pos);
  EXPECT_EQ(v.XTicks.size(), 5u);  // indexes 0, 24, 48, 72, 96
  EXPECT_EQ(v.XTicks[0].Label, "01/01") << "five days: month/day";
  // Exactly 48 hours: hour:minute.
  std::vector<ChartInput> two = {{"m", "#00f", {1.0, 2.0}}};
  EXPECT_EQ(BuildChart(hours(2, 48h), two, 0, "", {}).XTicks[0].Label, "00:00");
  // One second past 48 hours switches the labels from the time to the date, so the limit itself
  // still belongs to the short form.
  EXPECT_EQ(BuildChart(hours(2, 48h + 1s), two, 0, "", {}).XTicks[0].Label, "01/01");
}

// Points are spread over x 2 to 98 and scaled to the largest value between y 24 and y 2. With
// seven values the step is 16, and a 1 out of 6 lies at 24 − 22/6 = 20.3. All zeros stay on the
// bottom line instead of dividing by zero.
TEST(Chart, SparkPointsAndLocalTime) {
  EXPECT_EQ(SparkPoints(std::vector<int64_t>{}), "");
  EXPECT_EQ(SparkPoints(std::vector<int64_t>{5}), "2.0,2.0");
  EXPECT_EQ(SparkPoints(std::vector<int64_t>{0, 0}), "2.0,24.0 98.0,24.0");
  EXPECT_EQ(SparkPoints(std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}),
            "2.0,24.0 18.0,20.3 34.0,16.7 50.0,13.0 66.0,9.3 82.0,5.7 98.0,2.0");
  // Taipei is eight hours ahead of UTC, so midnight becomes 08:00. Input that is not a full date
  // and time is returned unchanged.
  TZ taipei("Asia/Taipei");
  EXPECT_EQ(LocalFromUTC("2026-01-01 00:00:00"), "2026-01-01 08:00:00");
  EXPECT_EQ(LocalFromUTC(""), "");
  EXPECT_EQ(LocalFromUTC("2026-01-01"), "2026-01-01");
  EXPECT_EQ(LocalFromUTC("yesterday"), "yesterday");
  EXPECT_EQ(FormatTick(25, "%"), "25%");
  EXPECT_EQ(FormatTick(12.5, "%"), "12.5%");
  EXPECT_EQ(FormatTick(150.4, ""), "150");
  EXPECT_EQ(ParseMarkValue("85%"), 85);
  EXPECT_EQ(ParseMarkValue("abc"), 0);
}

// Uses the same numbers as the segment test, so the points in the markup must match the ones
// worked out there. The second series has no values and must still appear in the legend, switched
// off and with its name escaped.
TEST(Chart, TheLineChartPartialDrawsTheView) {
  TZ utc("UTC");
  i18n::Init();
  std::vector<ChartInput> l = {{"cpu", "#f00", {10.0, std::nullopt, 20.0, 30.0}}, {"<mem>", "#0f0", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}}};
  auto view = BuildChart(hours(4), l, 100, "%", std::vector<ChartMark>{{"85%", 0, "#fa0"}});
  PageData page;
  // The key is the name the page uses to include the partial; the pair gives the template to draw
  // and the data it sees.
  page.includes["CHART"] = {"_chart.html", ChartData(view, "cpu", "CPU <load>", "en")};
  FileTree pages = {{"chart.html", "{{%AUTOESCAPE context=\"HTML\"}}{{>CHART}}"}};
  const FileTree* trees[] = {&pages};
  auto html = ExpandTemplate(trees, "chart.html", "", page, "en");
  ASSERT_TRUE(html) << html.error().message();
  for (const std::string& want : std::vector<std::string>{"id=\"fm-chart-cpu\"", "aria-label=\"CPU &lt;load&gt;\"", "points=\"484.7,157.6 708.0,139.4\"",
                           "class=\"fm-legend fm-legend-off\"", "&lt;mem&gt;", "Threshold 85%", "viewBox=\"0 0 720 220\""}) {
    EXPECT_NE(html->find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace qv::webui
