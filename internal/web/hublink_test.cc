// One-click host linking through the stand-in hub: the same-origin test, the
// pending link, the claim and the sign-in that follows it, the failure texts,
// and the refusal to relink a host that is already bound.
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/web/handlers.h"
#include "internal/web/hublink.h"
#include "internal/web/testutil.h"
#include "tests/hub/hub.h"

namespace qv::web {
namespace {

using testing::Console;
using testing::Has;
using testing::Location;
using testing::SettingOf;

constexpr std::string_view kHost = "console.test:8092";
const std::string kConsoleURL = "http://console.test:8092";

// An unpaired console under /console in front of the stand-in hub.
struct Unpaired {
  // The hub is built on hubDir's path and the console on the hub's URL, so member order matters;
  // destruction runs in reverse, console before hub before directory.
  store::testing::TempDir hubDir;
  std::unique_ptr<hubtest::Hub> hub = std::make_unique<hubtest::Hub>(hubDir.path());
  std::unique_ptr<Console> c;
  explicit Unpaired(std::string hubURL = "") {
    EXPECT_TRUE(hub->ok());
    if (hubURL.empty()) hubURL = hub->URL();
    c = std::make_unique<Console>("console", [&](config::Config& cfg) {
      cfg.Set("fleet", "host_url", hubURL);
      cfg.Set("fleet", "agent_uid", "web-7");
    });
  }
  httplib::Headers browser() const { return {{"Host", std::string(kHost)}, {"Origin", kConsoleURL}}; }
  // Starts a link; the browser keeps the link cookie it is given.
  httplib::Result start() {
    auto r = c->client->Post("/console/hub_link", browser(), httplib::Params{});
    const std::string set = r ? r->get_header_value("Set-Cookie") : "";
    // Keeps name=value up to the first ';', the form a Cookie header takes. A refused start sets
    // no such cookie and leaves linkCookie as it was.
    if (set.rfind("quorvane_link=", 0) == 0) linkCookie = set.substr(0, set.find(';'));
    return r;
  }
  // The browser at a URL of the hub, then back at the console.
  httplib::Result hubGet(const std::string& url) {
    // A client with default settings does not follow redirects, so the caller gets the hub's 302
    // itself. The url must begin with the hub's URL, which is cut off by length.
    httplib::Client cli(hub->URL());
    return cli.Get(url.substr(hub->URL().size()));
  }
  httplib::Result back(const std::string& url) {
    // EXPECT rather than ASSERT, because ASSERT_ macros return without a value and this function
    // has to return a Result.
    EXPECT_EQ(url.rfind(kConsoleURL, 0), 0u) << url;
    return c->Get(url.substr(kConsoleURL.size()), {{"Host", std::string(kHost)}, {"Cookie", linkCookie}});
  }
  std::string linkCookie;  // "quorvane_link=..." once a link was started
};

TEST(HubLink, SameOrigin) {
  struct Case {
    std::string origin, referer, host;
    bool pass;
  } cases[] = {
      {"", "", "h.test:8092", true},
      {"http://h.test:8092", "", "h.test:8092", true},
      {"https://user@h.test:8092", "", "h.test:8092", true},
      {"http://h.test:9000", "", "h.test:8092", false},
      {"http://h.test", "", "h.test:8092", false},
      {"http://H.test:8092", "", "h.test:8092", false},
      {"null", "", "h.test:8092", false},
      {"http://%zz", "http://h.test:8092/login", "h.test:8092", false},
      {"::", "http://h.test:8092/login", "h.test:8092", false},
      {"http://[::1", "http://h.test:8092/login", "h.test:8092", false},
      {"", "http://h.test:8092/console/login?x=1", "h.test:8092", true},
      {"", "http://evil.test/h.test:8092", "h.test:8092", false},
      {"http://[::1]:8092", "", "[::1]:8092", true},
  };
  HandlerContext hc;
  for (const auto& cs : cases) {
    httplib::Request r;
    r.headers.emplace("Host", cs.host);
    if (!cs.origin.empty()) r.headers.emplace("Origin", cs.origin);
    if (!cs.referer.empty()) r.headers.emplace("Referer", cs.referer);
    EXPECT_EQ(hc.sameOrigin(r), cs.pass) << cs.origin << " | " << cs.referer;
  }
}

TEST(HubLink, FailureTexts) {
  const std::string refusal = "hub 拒絕了這次加入（HTTP 409）：";
  std::string longText = refusal;
  while (longText.size() < 190) longText += "x";
  longText += "日本語の説明がつづく";  // a character straddles byte 200
  // "hub 沒有回傳 API key" names the hub but lacks the refusal phrase linkFailureMessage searches for,
  // so it gets the same text as a transport error. A refusal is trimmed first, then cut.
  struct Case {
    std::string name;
    Status err;
    std::string want;
  } cases[] = {
      {"no error", Status{}, "綁定失敗，請回到主控台再試一次"},
      {"blank error", Fail("  \n"), "綁定失敗，請回到主控台再試一次"},
      {"transport", Fail("Couldn't connect to server"), "無法完成綁定：連不上 Hub，請確認網路後再試一次"},
      {"no API key", Fail("hub 沒有回傳 API key"), "無法完成綁定：連不上 Hub，請確認網路後再試一次"},
      {"short refusal", Fail("  " + refusal + "nope  "), refusal + "nope"},
      {"long refusal", Fail(longText), CutBytes(longText, 200)},
  };
  // The wanted text of the long case is made with CutBytes, the helper the code itself calls, so
  // the size is checked against a plain number as well.
  for (const auto& cs : cases) EXPECT_EQ(linkFailureMessage(cs.err), cs.want) << cs.name;
  // 42 bytes of refusal, x up to byte 190, then 3-byte characters: the one
  // across byte 200 is dropped whole.
  EXPECT_EQ(linkFailureMessage(Fail(longText)).size(), 199u);
}

TEST(HubLink, ClaimSignsInWithTheGrant) {
  Unpaired u;
  u.hub->Script(R"({"console_user": {"user_id": 9, "username": "ops", "lang": "en"}})");
  log::Capture logs;
  auto start = u.start();
  ASSERT_EQ(start->status, 302);
  const std::string link = Location(start);
  ASSERT_EQ(link.rfind(u.hub->URL() + "/hub/link?n=n-", 0), 0u) << link;
  auto reqs = u.hub->Requests("/fleet/link");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["json"]["agent_uid"], "web-7");
  EXPECT_EQ(reqs[0]["json"]["return_url"], kConsoleURL + "/console/hub_return");
  EXPECT_EQ(SettingOf(*u.c, "console.pending_link_url"), link);
  auto until = ParseRFC3339(SettingOf(*u.c, "console.pending_link_until"));
  ASSERT_TRUE(until) << SettingOf(*u.c, "console.pending_link_until");
  // kPendingFor is 15 minutes, 900 seconds; the tolerance takes in the time since the start and
  // any rounding of the stored text.
  EXPECT_NEAR(std::chrono::duration<double>(*until - Now()).count(), 900, 60);

  // The sign-in page offers the pending link, 14 whole minutes left plus
  // one, to the browser that started it (its cookie) and to no other.
  const std::string owner = start->get_header_value("Set-Cookie");
  ASSERT_EQ(owner.rfind("quorvane_link=", 0), 0u) << owner;
  EXPECT_NE(owner.find("; Path=/console; Max-Age=900; HttpOnly; SameSite=Lax"), std::string::npos) << owner;
  const std::string ownerCookie = owner.substr(0, owner.find(';'));
  auto login = u.c->Get("/console/login", {{"Cookie", ownerCookie}});
  EXPECT_TRUE(Has(login, "href=\"" + link + "\"")) << login->body;
  EXPECT_TRUE(Has(login, "about 15 more minutes"));
  EXPECT_FALSE(Has(login, "action=\"/console/hub_link\""));
  for (const std::string& other : {std::string(), std::string("quorvane_link=") + std::string(64, '0'),
                                   std::string("quorvane_link=")}) {
    auto elsewhere = u.c->Get("/console/login", {{"Cookie", other}});
    EXPECT_FALSE(Has(elsewhere, link)) << other;
    EXPECT_TRUE(Has(elsewhere, "action=\"/console/hub_link\"")) << other;
  }

  auto confirmed = u.hubGet(link);
  ASSERT_EQ(confirmed->status, 302);
  auto done = u.back(Location(confirmed));
  ASSERT_EQ(done->status, 302) << done->body;
  EXPECT_EQ(Location(done), "/console/dashboard");
  const std::string cookie = done->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("session_id=", 0), 0u);
  // 11 is the length of "session_id=" and 64 that of the token behind it. Looking it up in the
  // console's own store shows that the cookie belongs to a real session.
  auto s = u.c->sessions->Get(cookie.substr(11, 64));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->UserID, 9);
  EXPECT_EQ(SettingOf(*u.c, "fleet.agent_uid"), "web-7");
  EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "key-web-7");
  EXPECT_EQ(SettingOf(*u.c, "console.pending_link_url"), "");
  EXPECT_EQ(SettingOf(*u.c, "console.pending_link_until"), "");
  EXPECT_TRUE(logs.Contains("INFO: [console] joined a hub as web-7\n")) << logs.Text();
  EXPECT_EQ(u.hub->Requests("/fleet/claim").size(), 1u);
}

// A claim, and the grant that comes with it, count only in the browser that
// started the link: any other is refused before the hub is asked, and the
// link still completes in the browser that started it.
TEST(HubLink, AClaimCountsOnlyInTheBrowserThatStartedTheLink) {
  Unpaired u;
  const std::string back = Location(u.hubGet(Location(u.start())));
  const std::string path = back.substr(kConsoleURL.size());
  ASSERT_NE(path.find("claim="), std::string::npos) << back;
  // The last case sends the right token under the sign-in cookie's name: substr(14) skips
  // "quorvane_link=". The value alone must not count, since startedLink looks for it under one
  // name.
  struct Case {
    std::string name, cookie;
  } cases[] = {
      {"no cookie", ""},
      {"an empty token", "quorvane_link="},
      {"another token", "quorvane_link=" + std::string(64, '0')},
      {"the token under another name", "quorvane_signin=" + u.linkCookie.substr(14)},
  };
  for (const auto& cs : cases) {
    log::Capture logs;
    auto r = u.c->Get(path, {{"Host", std::string(kHost)}, {"Cookie", cs.cookie}});
    EXPECT_EQ(r->status, 403) << cs.name;
    EXPECT_TRUE(Has(r, "This binding was not started in this browser")) << cs.name << "\n" << r->body;
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "") << cs.name;
    EXPECT_TRUE(logs.Contains("WARNING: [console] link claim refused: this browser did not start the link\n"))
        << cs.name;
  }
  // finishLink tests startedLink before it takes an exchange slot or calls LinkClaim, so the
  // refusals leave no request at the hub and no key here.
  EXPECT_TRUE(u.hub->Requests("/fleet/claim").empty());
  EXPECT_TRUE(u.hub->Requests("/fleet/console_grant").empty());
  EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "<none>");
  // The refusals must not use up the link: the same return URL still completes with the cookie
  // from start().
  auto done = u.back(back);
  EXPECT_EQ(done->status, 302) << done->body;
  EXPECT_EQ(Location(done), "/console/dashboard");
  EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "key-web-7");
}

TEST(HubLink, AfterTheClaimWithoutAUsableGrantTheHubSignInFollows) {
  // Both cases end in HubLoginStart, by different ways: with no grant finishLink skips the
  // exchange silently, with a refused one it logs the 403 first.
  struct Case {
    std::string name, script;
    bool warned;
  } cases[] = {
      {"no grant came", R"({"link_grant": false})", false},
      {"the grant is refused", R"({"routes": {"POST /fleet/console_grant": {"status": 403, "body": "no"}}})", true},
  };
  for (const auto& cs : cases) {
    Unpaired u;
    u.hub->Script(cs.script);
    log::Capture logs;
    auto confirmed = u.hubGet(Location(u.start()));
    auto done = u.back(Location(confirmed));
    ASSERT_EQ(done->status, 302) << cs.name;
    EXPECT_EQ(Location(done), u.hub->URL() + "/hub/console_login?agent=web-7&return=" + kConsoleURL +
                                  "/console/hub_return")
        << cs.name;
    // No session; the browser is given the token of the sign-in it goes to.
    EXPECT_EQ(u.c->sessions->Size(), 0u) << cs.name;
    EXPECT_EQ(done->get_header_value("Set-Cookie").rfind("quorvane_signin=", 0), 0u) << cs.name;
    // The claim is complete before the grant is tried, so a failed sign-in keeps the key, and the
    // pending link is already cleared.
    EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "key-web-7") << cs.name;
    EXPECT_EQ(SettingOf(*u.c, "console.pending_link_url"), "") << cs.name;
    EXPECT_EQ(logs.Contains("WARNING: [console] sign-in grant after join: hub returned HTTP 403"), cs.warned)
        << cs.name;
  }
}

TEST(HubLink, FailedClaimsShowTheirText) {
  const std::string body(400, 'z');
  // The first want is counted in raw bytes: 42 of refusal and 13 of "<b>taken</b> " leave 200 - 42
  // - 13 = 145 for the z. The closing </p> right behind them proves where the cut fell; escaping
  // comes after it and does not use up the 200.
  struct Case {
    std::string name, script, hubURL;
    std::string want;  // the message on the page
  } cases[] = {
      {"refused with a long answer",
       R"({"routes": {"POST /fleet/claim": {"status": 409, "body": "<b>taken</b> )" + body + R"("}}})", "",
       // the refusal as the page escapes it, cut at 200 bytes of the raw text
       "hub 拒絕了這次加入（HTTP 409）：&lt;b&gt;taken&lt;/b&gt; " + std::string(200 - 42 - 13, 'z') + "</p>"},
      {"the hub cannot be reached", "", "http://127.0.0.1:9", "無法完成綁定：連不上 Hub，請確認網路後再試一次"},
  };
  for (const auto& cs : cases) {
    Unpaired u(cs.hubURL);
    u.hub->Script(cs.script);
    // The pending link is written straight into the settings, without a start. Its owner t-1
    // equals the cookie sent below; otherwise finishLink would answer 403 and never reach the
    // claim.
    ASSERT_TRUE(config::SaveSetting(*u.c->db, "console.pending_link_url", "https://hub.test/link?n=1"));
    ASSERT_TRUE(config::SaveSetting(*u.c->db, "console.pending_link_until", FormatRFC3339Local(Now() + std::chrono::minutes(5))));
    ASSERT_TRUE(config::SaveSetting(*u.c->db, "console.pending_link_owner", "t-1"));
    log::Capture logs;
    auto r = u.c->Get("/console/hub_return?claim=g-n-unknown&grant=g-1",
                      {{"Host", std::string(kHost)}, {"Cookie", "quorvane_link=t-1"}});
    ASSERT_EQ(r->status, 200) << cs.name;
    EXPECT_TRUE(Has(r, "<h2>Binding did not complete</h2>")) << cs.name;
    EXPECT_TRUE(Has(r, "<p>" + cs.want)) << cs.name << "\n" << r->body;
    EXPECT_FALSE(Has(r, "<b>taken")) << cs.name;
    EXPECT_TRUE(logs.Contains("WARNING: [console] link claim: ")) << cs.name;
    EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "<none>") << cs.name;
    // finishLink returns before clearPendingLink when the claim fails, so the browser can still be
    // offered the link and try again.
    EXPECT_EQ(SettingOf(*u.c, "console.pending_link_url"), "https://hub.test/link?n=1") << cs.name << ": kept";
  }
}

TEST(HubLink, StartFailures) {
  // The unreachable case sends neither Origin nor Referer, which sameOrigin accepts, so it gets as
  // far as LinkStart. The cross-origin case sends both, and the log line holds them joined without
  // a separator in one pair of quotes.
  struct Case {
    std::string name, hubURL;
    httplib::Headers headers;
    std::string message, log;
  } cases[] = {
      {"cross-origin", "", {{"Host", "console.test:8092"}, {"Origin", "http://evil.test"}, {"Referer", "http://r.test/"}},
       "Start this from the console&#39;s own page",
       "WARNING: [console] link start refused: cross-origin request from \"http://evil.testhttp://r.test/\""},
      {"unreachable hub", "http://127.0.0.1:9", {{"Host", "console.test:8092"}},
       "Could not register this host with the Hub — check the address", "WARNING: [console] link start: "},
  };
  for (const auto& cs : cases) {
    Unpaired u(cs.hubURL);
    log::Capture logs;
    auto r = u.c->client->Post("/console/hub_link", cs.headers, httplib::Params{});
    ASSERT_EQ(r->status, 200) << cs.name;
    EXPECT_TRUE(Has(r, "<p>" + cs.message + "</p>")) << cs.name << "\n" << r->body;
    EXPECT_TRUE(logs.Contains(cs.log)) << cs.name << "\n" << logs.Text();
    EXPECT_EQ(SettingOf(*u.c, "console.pending_link_url"), "<none>") << cs.name;
    EXPECT_TRUE(u.hub->Requests("/fleet/link").empty()) << cs.name;
  }
}

TEST(HubLink, OnlyAPostStartsALink) {
  Unpaired u;
  // The headers are those of a valid start, so the method alone makes the difference; HubLinkStart
  // tests it first, before origin and binding.
  auto r = u.c->Get("/console/hub_link", u.browser());
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(Location(r), "/console/login");
  EXPECT_TRUE(u.hub->Requests().empty());
  EXPECT_EQ(SettingOf(*u.c, "console.pending_link_url"), "<none>");
}

TEST(HubLink, ABoundHostRefusesToRelink) {
  Unpaired u;
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "fleet.agent_uid", "owner-host"));
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "fleet.api_key", "key-owner"));
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "fleet.bound_checked_at", FormatLocal(Now())));
  // Someone else's link: a nonce the hub knows, and a grant for them.
  auto start = u.start();
  // No link cookie is sent, yet the bound message is expected and not the 403: finishLink asks
  // isBound before startedLink.
  auto claim = u.c->Get("/console/hub_return?claim=g-n-1&grant=g-2", {{"Host", std::string(kHost)}});
  // An httplib::Result cannot be copied, and a braced list would copy its elements, so the loop
  // goes over references.
  for (const auto& r : {std::cref(start), std::cref(claim)}) {
    ASSERT_EQ(r.get()->status, 200);
    EXPECT_TRUE(Has(r.get(), "<p>This host is already bound to an account; unbind it in System settings first</p>"))
        << r.get()->body;
    EXPECT_EQ(r.get()->get_header_value("Set-Cookie"), "");
  }
  EXPECT_TRUE(u.hub->Requests("/fleet/link").empty());
  EXPECT_TRUE(u.hub->Requests("/fleet/claim").empty());
  EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "key-owner");
  EXPECT_EQ(SettingOf(*u.c, "fleet.agent_uid"), "owner-host");
}

TEST(HubLink, PendingLinkCountsOnlyWhileValid) {
  // Each row but the first breaks one condition of pendingLink: a deadline in the past, one
  // ParseRFC3339 does not take (FormatLocal's form, or a word), or a URL that is blank once
  // trimmed.
  struct Case {
    std::string name, url, until;
    bool shown;
  } cases[] = {
      {"valid", "https://hub.test/link?n=1", FormatRFC3339Local(Now() + std::chrono::minutes(5)), true},
      {"expired", "https://hub.test/link?n=1", FormatRFC3339Local(Now() - std::chrono::minutes(1)), false},
      {"not RFC 3339", "https://hub.test/link?n=1", FormatLocal(Now() + std::chrono::minutes(5)), false},
      {"garbage", "https://hub.test/link?n=1", "soon", false},
      {"blank URL", "  ", FormatRFC3339Local(Now() + std::chrono::minutes(5)), false},
  };
  for (const auto& cs : cases) {
    Console c("", [](config::Config& cfg) { cfg.Set("fleet", "agent_uid", "web-7"); });
    ASSERT_TRUE(config::SaveSetting(*c.db, "console.pending_link_url", cs.url));
    ASSERT_TRUE(config::SaveSetting(*c.db, "console.pending_link_until", cs.until));
    ASSERT_TRUE(config::SaveSetting(*c.db, "console.pending_link_owner", "t-1"));
    auto r = c.Get("/login", {{"Cookie", "quorvane_link=t-1"}});
    EXPECT_EQ(Has(r, "href=\"https://hub.test/link?n=1\""), cs.shown) << cs.name;
    // Slightly under 5 minutes are left by now: 4 whole minutes plus one make the 5 on the page.
    EXPECT_EQ(Has(r, "about 5 more minutes"), cs.shown) << cs.name;
    EXPECT_EQ(Has(r, "action=\"/hub_link\""), !cs.shown) << cs.name;
  }
}

}  // namespace
}  // namespace qv::web
