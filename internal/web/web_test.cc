/*
 * Checks the console from two sides: helpers such as the language, host and scan directory
 * functions are called directly over tables of cases, and pages are fetched over HTTP from a
 * Console, which bundles a server, a client, a database and a session store. A test signs in
 * through SignIn and sends the returned cookie with its later requests; the CSRF token comes from
 * the same session. Results are read from the answer and, for changes, from the database rows
 * behind it. Standing warnings are not held by a Console, so a test that sets one clears it before
 * it ends.
 */
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/web/hostport.h"
#include "internal/web/web.h"

namespace qv::web {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

// Covers the order row, file, "en". A row of white space counts as no row, so "  " over a file
// saying zh-TW gives "zh-Hant", while a language the console does not have, "fr", gives "en".
TEST(ConsoleLang, SettingRowThenFileThenEnglish) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  struct Case {
    std::string name;
    std::optional<std::string> row;  // "console.lang"; none: no row
    std::optional<std::string> ini;  // [console] lang; none: no configuration
    bool withDB;
    std::string want;
  } cases[] = {
      {"nothing given", std::nullopt, std::nullopt, false, "en"},
      {"file zh-TW", std::nullopt, "zh-TW", true, "zh-Hant"},
      {"file zh_hant, no handle", "en", " zh_hant ", false, "zh-Hant"},
      {"file en", std::nullopt, "en", true, "en"},
      {"file empty", std::nullopt, "", true, "en"},
      {"file in another language", std::nullopt, "fr", true, "en"},
      {"row over file", "en", "zh-TW", true, "en"},
      {"row zh over file en", "zh-TW", "en", true, "zh-Hant"},
      {"row over no file", "zh", std::nullopt, true, "zh-Hant"},
      {"blank row falls through", "  ", "zh-TW", true, "zh-Hant"},
      {"empty row falls through", "", "zh-TW", true, "zh-Hant"},
  };
  for (const auto& c : cases) {
    // One database serves all the cases, so the table is emptied each round; otherwise the row of
    // one case would decide the next one that expects none.
    ASSERT_TRUE(db->Exec("DELETE FROM app_settings"));
    if (c.row) {
      ASSERT_TRUE(config::SaveSetting(*db, "console.lang", *c.row));
    }
    config::Config cfg;
    if (c.ini) cfg.Set("console", "lang", *c.ini);
    // A null handle hides the row even when it was saved: in "file zh_hant, no handle" the row
    // says "en", but the file's " zh_hant " is what counts and is trimmed and normalised to
    // "zh-Hant".
    EXPECT_EQ(ConsoleLang(c.withDB ? db.get() : nullptr, c.ini ? &cfg : nullptr), c.want) << c.name;
  }
  // A handle on a file that is not there reads no row.
  auto missing = store::OpenReadOnly(dir.File("none.db"), 1);
  config::Config zh;
  zh.Set("console", "lang", "zh-TW");
  EXPECT_EQ(ConsoleLang(missing.get(), &zh), "zh-Hant");
}

}  // namespace
}  // namespace qv::web

// ---------------------------------------------------------------- router

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/base/log.h"
#include "internal/standing/standing.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

using testing::Console;
using testing::Location;

// Stripping comes before the leading slash is added: "console/" becomes "console" and then
// "/console", while "///" strips down to nothing and stays "" instead of turning into "/".
TEST(BasePath, TrailingSlashesGoAndALeadingOneIsAdded) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, ""}, {"", ""}, {"/", ""}, {"///", ""}, {"console/", "/console"},
      {"/a/b//", "/a/b"}, {"/console", "/console"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    if (c.value) cfg.Set("web", "base_path", *c.value);
    EXPECT_EQ(BasePath(cfg), c.want) << c.value.value_or("<missing>");
  }
}

// The base is matched by whole path elements, not by its letters: "/console/x" is already under it
// and is kept, but "/consolex" only shares the prefix and becomes "/console/consolex". A "//host"
// location starts with a slash too, yet names another host, so it must stay as it is.
TEST(RewriteLocation, OnlyBareConsolePathsGetTheBase) {
  struct Case {
    std::string loc, want;
  } cases[] = {
      {"/blocklist", "/console/blocklist"},
      {"/", "/console/"},
      {"/console", "/console"},
      {"/console/x", "/console/x"},
      {"//evil.example/x", "//evil.example/x"},
      {"https://hub.example/fleet", "https://hub.example/fleet"},
      {"relative/path", "relative/path"},
      {"", ""},
      {"/consolex", "/console/consolex"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteLocation("/console", c.loc), c.want) << c.loc;
  // With no base configured there is nothing to put in front, so even a bare console path is
  // returned unchanged.
  EXPECT_EQ(RewriteLocation("", "/blocklist"), "/blocklist");
}

// Every gated console path, whatever the method.
const char* kGated[] = {
    "/dashboard", "/runcheck", "/blocklist", "/unblock", "/ips", "/ip_block", "/ip_unblock", "/analysis", "/rules",
    "/rules_update", "/rules_reset", "/rules_addpath", "/seed", "/seed/start", "/seed/status", "/seed/cancel",
    "/seed/apply", "/seed/clear", "/resource", "/resource_save", "/weblog", "/settings", "/settings_save",
    "/settings_test", "/notifylog", "/notifylog_export", "/notifylog_clear", "/fleet_bind", "/sysupdate",
    "/sysupdate_run", "/sysupdate_auto", "/whitelist", "/whitelist_add", "/whitelist_delete", "/export",
    "/scandirs", "/scandirs_save",
};

// The session is checked before the method and the token: a GET of a path meant for POST and a
// POST with the worthless token "x" both end at the login page. A new gated route has to be added
// to kGated to be covered here.
TEST(Router, SignedOutEveryGatedPathRedirectsToTheLoginPage) {
  for (std::string base : {"", "console/"}) {
    Console c(base);
    const std::string b = c.base();
    for (const char* p : kGated) {
      auto g = c.Get(b + p);
      ASSERT_TRUE(g) << p;
      EXPECT_EQ(g->status, 302) << b << p;
      EXPECT_EQ(Location(g), b + "/login") << b << p;
      // The token is deliberately wrong. A signed-in request with a bad token is also answered
      // with 302, but back to its own page, so the Location checked below is what tells the two
      // refusals apart.
      auto po = c.Post(b + p, {{"csrf_token", "x"}});
      ASSERT_TRUE(po) << p;
      EXPECT_EQ(po->status, 302) << "POST " << b << p;
      EXPECT_EQ(Location(po), b + "/login") << "POST " << b << p;
    }
  }
}

TEST(Router, RootRedirectsAndUnknownPathsAre404) {
  {
    Console c;
    auto root = c.Get("/");
    EXPECT_EQ(root->status, 302);
    EXPECT_EQ(Location(root), "/dashboard");
    auto none = c.Get("/nothing");
    EXPECT_EQ(none->status, 404);
    EXPECT_EQ(none->body, "404 page not found\n");
  }
  Console c("console/");
  auto root = c.Get("/console/");
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(Location(root), "/console/dashboard");
  // The base without its slash is the root of a subtree, so it gets the permanent redirect, 301,
  // to "/console/"; only there does the root handler answer with its 302 to the dashboard.
  auto bare = c.Get("/console");
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(Location(bare), "/console/");
  // Under a base path the bare console paths do not exist: "/dashboard" is a plain 404, not a
  // redirect into "/console/dashboard".
  auto outside = c.Get("/dashboard");
  EXPECT_EQ(outside->status, 404);
  EXPECT_EQ(outside->body, "404 page not found\n");
  auto inside = c.Get("/console/nothing");
  EXPECT_EQ(inside->status, 404);
  EXPECT_EQ(inside->body, "404 page not found\n");
  // The update probe is open: without its token it answers as an unknown
  // path, not with a way to the login page.
  EXPECT_EQ(c.Get("/console/sysupdate_probe")->status, 404);
}

// HostName is for configured addresses and is lenient: it trims blanks and takes a bare "::1",
// both of which ParseHost refuses in the next test. A bracket that is never closed, or is followed
// by something other than a port, still gives "".
TEST(Router, HostNameOfAHostHeader) {
  for (auto [in, want] : {std::pair{"127.0.0.1:8092", "127.0.0.1"}, {"Console.Example.:443", "console.example"},
                          {"[::1]:8092", "::1"}, {"[::1]", "::1"}, {"::1", "::1"}, {"[::1", ""}, {"[::1]x", ""},
                          {" h.test ", "h.test"}, {"", ""}}) {
    EXPECT_EQ(HostName(in), want) << in;
  }
}

// A Host is taken only as exactly host[:port]; the parts are what the
// console builds its own address from.
TEST(Router, HostHeaderIsExactlyHostAndPort) {
  // Several cases sit on either side of a limit: port 65535 passes and 65536 does not, a label of
  // 63 characters passes and one of 64 does not. The case with a NUL byte gives its length, 6,
  // because a string built from the literal alone would end at the NUL and test "[::1" instead.
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1", ""},
      {"127.0.0.1:8092", true, "127.0.0.1", "8092"},
      {"Console.Example.:443", true, "Console.Example.", "443"},
      {"app.localhost", true, "app.localhost", ""},
      {"my_host-1.lan:65535", true, "my_host-1.lan", "65535"},
      {"[::1]:8092", true, "::1", "8092"},
      {"[::ffff:127.0.0.1]", true, "::ffff:127.0.0.1", ""},
      {"", false, "", ""},
      {"127.0.0.1:", false, "", ""},
      {"127.0.0.1:8092@evil.example", false, "", ""},
      {"127.0.0.1:@evil.example", false, "", ""},
      {"user@127.0.0.1", false, "", ""},
      {"localhost:1/@evil.example", false, "", ""},
      {"[::1]:1@evil.example", false, "", ""},
      {"127.0.0.1:8092?evil", false, "", ""},
      {"127.0.0.1:8092#evil", false, "", ""},
      {"attacker.example/.localhost", false, "", ""},
      {"attacker.example?.localhost", false, "", ""},
      {"attacker.example#.localhost", false, "", ""},
      {"attacker.example\\.localhost", false, "", ""},
      {"attacker.example%2f.localhost", false, "", ""},
      {" 127.0.0.1", false, "", ""},
      {"127.0.0.1 ", false, "", ""},
      {"127.0.0.1:80:80", false, "", ""},
      {"127.0.0.1:65536", false, "", ""},
      {"127.0.0.1:+80", false, "", ""},
      {"127.0.0.1:123456", false, "", ""},
      {"::1", false, "", ""},
      {"[::1", false, "", ""},
      {"[::1]x", false, "", ""},
      {"[]", false, "", ""},
      {"[evil.example]", false, "", ""},
      {"[fe80::1%25lo]", false, "", ""},
      {std::string("[::1\0]", 6), false, "", ""},
      {"a..b", false, "", ""},
      {".localhost", false, "", ""},
      {"localhost..", false, "", ""},
      {std::string(64, 'a') + ".test", false, "", ""},
      {std::string(63, 'a') + ".test", true, std::string(63, 'a') + ".test", ""},
  };
  for (const auto& cs : cases) {
    auto hp = ParseHost(cs.in);
    ASSERT_EQ(hp.has_value(), cs.ok) << cs.in;
    // A refused header has no parts to compare; has_value was already checked against the table,
    // so reading hp beyond this point is valid.
    if (!hp) continue;
    EXPECT_EQ(hp->host, cs.host) << cs.in;
    EXPECT_EQ(hp->port, cs.port) << cs.in;
    // Text() must give back the header exactly, brackets, letter case and trailing dot included,
    // so parsing loses nothing. Lower case and the dropped dot belong to Name() alone, as the two
    // checks after the loop show.
    EXPECT_EQ(hp->Text(), cs.in);
  }
  EXPECT_EQ(ParseHost("Console.Example.:443")->Name(), "console.example");
  EXPECT_EQ(ParseHost("[::1]")->Name(), "::1");
}

// The part after the base is cleaned by itself: "/assets/../scandirs" becomes "/scandirs" and gets
// "/console" in front again. Cleaned as a whole, the second path would climb out of the base and
// end at "/etc/passwd"; instead its ".." elements stop at the console's own root.
TEST(Router, DotSegmentsAreCleanedBeforeAnyMatch) {
  Console c("console/");
  auto r = c.Get("/console/assets/../scandirs");
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(Location(r), "/console/scandirs");
  auto up = c.Get("/console/assets/../../etc/passwd");
  EXPECT_EQ(up->status, 301);
  EXPECT_EQ(Location(up), "/console/etc/passwd") << "never leaves the console";
}

TEST(Router, AssetsComeFromMemoryWithTheirTypesAndRanges) {
  Console c("console/");
  struct Case {
    std::string path;
    std::string type;
  } cases[] = {
      {"/console/assets/app.css", "text/css; charset=utf-8"},
      {"/console/assets/logo.svg", "image/svg+xml"},
      {"/console/assets/favicon.ico", "image/vnd.microsoft.icon"},
      {"/console/assets/apple-touch-icon.png", "image/png"},
      {"/console/assets/flags/eu.svg", "image/svg+xml"},
      {"/console/assets/vendor/leaflet/leaflet.js", "text/javascript; charset=utf-8"},
      {"/console/assets/vendor/leaflet/leaflet.css", "text/css; charset=utf-8"},
  };
  for (const auto& cs : cases) {
    auto r = c.Get(cs.path);
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, 200) << cs.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), cs.type) << cs.path;
    EXPECT_FALSE(r->body.empty()) << cs.path;
    EXPECT_FALSE(r->has_header("Cache-Control"));
  }
  EXPECT_NE(c.Get("/console/assets/vendor/leaflet/leaflet.js")->body.find("1.9.4"), std::string::npos);
  // Both ends of a byte range are inclusive, so 0-1 asks for two bytes. They are the opening of
  // the comment at the top of app.css, and a partial answer has status 206.
  auto part = c.Get("/console/assets/app.css", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "/*");
  for (std::string missing : {"/console/assets/none.css", "/console/assets/flags/zz.svg", "/console/assets/nothing/",
                              "/console/assets/templates/layout.html", "/console/assets/../templates/layout.html"}) {
    auto r = c.Get(missing);
    // The check is for anything but 200, not for 404, because the path with ".." is answered with
    // a redirect to its clean form. AUTOESCAPE stands in the first line of each page template, so
    // finding it in a body would mean that template source was served.
    EXPECT_NE(r->status, 200) << missing;
    EXPECT_EQ(r->body.find("AUTOESCAPE"), std::string::npos) << missing;
  }
  // A folder lists what it holds; without its slash it is sent there first.
  auto root = c.Get("/console/assets/");
  EXPECT_EQ(root->status, 200);
  EXPECT_NE(root->body.find("<a href=\"flags/\">flags/</a>"), std::string::npos);
  EXPECT_NE(root->body.find("<a href=\"app.css\">app.css</a>"), std::string::npos);
  EXPECT_EQ(root->body.find("templates"), std::string::npos);
  auto flags = c.Get("/console/assets/flags");
  EXPECT_EQ(flags->status, 301);
  EXPECT_EQ(Location(flags), "/console/assets/flags/");
  EXPECT_NE(c.Get("/console/assets/flags/")->body.find("eu.svg"), std::string::npos);
}

// ---------------------------------------------------------------- pages

TEST(Pages, BothRenderOnAnEmptyDatabase) {
  // Nothing is stored before the pages are fetched, so they have to render from defaults: the scan
  // directory page shows /var/log although no row names it.
  Console c;
  auto login = c.Get("/login");
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(login->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(login->body.find("<title>Sign In · Quorvane</title>"), std::string::npos);
  EXPECT_EQ(login->body.find("fm-sidebar"), std::string::npos) << "no sidebar signed out";
  auto s = c.SignIn(7, "alice");
  auto dirs = c.Get("/scandirs", s.cookie);
  EXPECT_EQ(dirs->status, 200);
  EXPECT_NE(dirs->body.find("fm-sidebar"), std::string::npos);
  EXPECT_NE(dirs->body.find("<code>/var/log</code>"), std::string::npos);
  // A signed-in visit to the login page goes on to the dashboard.
  auto again = c.Get("/login", s.cookie);
  EXPECT_EQ(again->status, 302);
  EXPECT_EQ(Location(again), "/dashboard");
}

// The base is given without any slash, and the links must still come out as "/console/...". Links,
// form actions and assets are each sampled, since a single one written without the base would lead
// outside the console.
TEST(Pages, UnderABasePathEveryLinkCarriesIt) {
  Console c("console");
  auto s = c.SignIn();
  auto r = c.Get("/console/scandirs", s.cookie);
  ASSERT_EQ(r->status, 200);
  for (std::string want : {"href=\"/console/dashboard\"", "action=\"/console/lang\"", "action=\"/console/logout\"",
                           "href=\"/console/assets/app.css\"", "action=\"/console/scandirs_save\"",
                           "href=\"/console/hub_open\""}) {
    EXPECT_NE(r->body.find(want), std::string::npos) << want;
  }
}

TEST(Pages, AnswerWhileAnotherConnectionHoldsAWriteTransaction) {
  Console c;
  auto s = c.SignIn();
  // A second connection to the same file, apart from the handles the server uses. Its transaction
  // stays open until the test ends, so the requests below are answered while the write is pending.
  auto writer = store::Open(c.dir.File("q.db"));
  ASSERT_TRUE(writer);
  auto tx = (*writer)->Begin();
  ASSERT_TRUE(tx);
  // The insert turns the transaction into a real writer; a transaction that has only begun might
  // not stand in anyone's way. The row is never committed.
  ASSERT_TRUE((*tx)->Exec("INSERT INTO app_settings (name, value) VALUES ('x.held', '1')"));
  // A minute of patience keeps a slow machine from looking like a blocked page; a page that waits
  // for the writer to finish would still run into it.
  c.client->set_read_timeout(60, 0);
  for (std::string p : {"/scandirs", "/blocklist", "/ips", "/whitelist", "/export?type=blocklist"}) {
    EXPECT_EQ(c.Get(p, s.cookie)->status, 200) << p;
  }
  EXPECT_EQ(c.Get("/login")->status, 200);
}

// An entry may carry a file pattern after a colon; blanks around the colon go, and an empty
// pattern goes with its colon, so "/srv/x:" gives "/srv/x". One bad entry voids the whole text:
// "/ok, rel , /other" returns "" and names "rel". "C:/logs" is refused because the part before its
// colon, "C", is not absolute.
TEST(ScanDirs, NormaliseTable) {
  struct Case {
    std::string in, want, bad;
  } cases[] = {
      {"/var//www/./logs/", "/var/www/logs", ""},
      {"/srv/app/../log", "/srv/log", ""},
      {"/opt/app/logs : *.log", "/opt/app/logs:*.log", ""},
      {"/srv/x:", "/srv/x", ""},
      {"logs/app", "", "logs/app"},
      {"C:/logs", "", "C:/logs"},
      {" /a\n\n/b, /c:*.txt ,, \n", "/a, /b, /c:*.txt", ""},
      {"", "", ""},
      {"/ok, rel , /other", "", "rel"},
      {":*.log", "", ":*.log"},
  };
  for (const auto& cs : cases) {
    auto [got, bad] = NormaliseScanDirs(cs.in);
    EXPECT_EQ(got, cs.want) << cs.in;
    EXPECT_EQ(bad, cs.bad) << cs.in;
  }
}

TEST(ScanDirs, SaveNeedsPostAndTheTokenAndShowsItsMessageOnce) {
  Console c;
  auto s = c.SignIn();
  const std::string token = s.session->CSRFToken;
  // Reads the row as an optional, so that "no row" and "a row holding empty text" remain different
  // results; the last case depends on that difference.
  auto stored = [&] { return config::SettingRow(c.db.get(), "collector.scan_dirs"); };

  // The order matters, since the cases share one database. The four refused requests come first
  // and expect no row at all; once "saved" has written one, they would find its value instead. The
  // last case then replaces that value with empty text.
  struct Case {
    std::string name;
    std::function<httplib::Result()> send;
    std::optional<std::string> want;  // the row afterwards
    std::string message;
  } cases[] = {
      {"GET with the token in the query", [&] { return c.Get("/scandirs_save?csrf_token=" + token + "&scan_dirs=/x", s.cookie); },
       std::nullopt, "The request has expired, please try again"},
      {"POST without a token", [&] { return c.Post("/scandirs_save", {{"scan_dirs", "/x"}}, s.cookie); }, std::nullopt,
       "The request has expired, please try again"},
      {"POST with another token", [&] { return c.Post("/scandirs_save", {{"scan_dirs", "/x"}, {"csrf_token", std::string(64, 'a')}}, s.cookie); },
       std::nullopt, "The request has expired, please try again"},
      {"relative entry", [&] { return c.Post("/scandirs_save", {{"scan_dirs", "/ok\nlogs/app"}, {"csrf_token", token}}, s.cookie); },
       std::nullopt, "A directory must be an absolute path: logs/app"},
      {"saved", [&] { return c.Post("/scandirs_save", {{"scan_dirs", "/var//www/./logs/\n/opt/a : *.log"}, {"csrf_token", token}}, s.cookie); },
       "/var/www/logs, /opt/a:*.log", "Saved; it applies on the next pass"},
      {"empty text is stored too", [&] { return c.Post("/scandirs_save", {{"scan_dirs", ""}, {"csrf_token", token}}, s.cookie); },
       "", "Saved; it applies on the next pass"},
  };
  for (const auto& cs : cases) {
    auto r = cs.send();
    ASSERT_TRUE(r) << cs.name;
    // Refusal and success give the same redirect to "/scandirs", so the status proves little here;
    // the stored row and the message on the next page tell them apart.
    EXPECT_EQ(r->status, 302) << cs.name;
    EXPECT_EQ(Location(r), "/scandirs") << cs.name;
    EXPECT_EQ(stored(), cs.want) << cs.name;
    auto page = c.Get("/scandirs", s.cookie);
    EXPECT_NE(page->body.find(cs.message), std::string::npos) << cs.name;
    // The first page view uses the message up. A second view with the same session must not find
    // it, otherwise an old result would seem to belong to a later action.
    auto second = c.Get("/scandirs", s.cookie);
    EXPECT_EQ(second->body.find(cs.message), std::string::npos) << cs.name << ": shown twice";
  }
  // Neither the refused attempts nor the two saves leave a row in the audit log, unlike signing
  // out, which does.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM audit_log"), "0");
}

// Text from outside reaches the page escaped: a hub user name, a standing
// warning's argument, the hub's last error and a stored scan directory.
TEST(Pages, HostileTextIsEscaped) {
  Console c;
  const std::string evil = "<script>alert(1)</script>\"'";
  // The warning is set through its format and argument, so the text passes through "%v" before it
  // reaches the page and must be escaped after that, not before.
  standing::Set("degraded", "%v", {evil});
  ASSERT_TRUE(config::SaveSetting(*c.db, "collector.scan_dirs", evil));
  ASSERT_TRUE(config::SaveSetting(*c.db, "fleet.last_error", evil));
  auto s = c.SignIn(1, evil);
  for (auto [path, headers] : {std::pair{"/scandirs", s.cookie}, std::pair{"/login", httplib::Headers{}}}) {
    auto r = c.Get(path, headers);
    ASSERT_EQ(r->status, 200) << path;
    // Both checks are needed: the raw text could be absent simply because the page did not show
    // the value, and the escaped form could appear in one place while another printed it raw.
    EXPECT_EQ(r->body.find("<script>alert(1)"), std::string::npos) << path;
    EXPECT_NE(r->body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << path;
  }
  // The warning is kept outside the Console and would outlast it; an empty text removes it, so
  // pages fetched by later tests do not show it.
  standing::Set("degraded", "");
}

TEST(Logout, OnlyAPostWithTheTokenEndsTheSession) {
  Console c("console");
  auto s = c.SignIn(42, "bob");
  // A GET (an image on another page) shows the button and ends nothing.
  auto get = c.Get("/console/logout", s.cookie);
  EXPECT_EQ(get->status, 200);
  EXPECT_NE(get->body.find("action=\"/console/logout\""), std::string::npos);
  EXPECT_TRUE(c.sessions->Get(s.session->ID));
  auto noToken = c.Post("/console/logout", {}, s.cookie);
  EXPECT_EQ(noToken->status, 302);
  EXPECT_TRUE(c.sessions->Get(s.session->ID));
  // The headers are written out to set a Host of the test's choosing. The address the hub is to
  // return to is built from it and the base path, giving console.test:8092 followed by
  // /console/login.
  auto out = c.Post("/console/logout", {{"csrf_token", s.session->CSRFToken}},
                    {{"Cookie", "session_id=" + s.session->ID}, {"Host", "console.test:8092"}});
  EXPECT_EQ(out->status, 302);
  EXPECT_FALSE(c.sessions->Get(s.session->ID));
  // (The client shows the Location with its query decoded.)
  EXPECT_EQ(Location(out), "http://127.0.0.1:9/hub/logout?return=http://console.test:8092/console/login?out=1");
  // A browser drops a cookie only when name and path match the stored one, so the expiring cookie
  // must carry Path=/console; with another path the old cookie would stay.
  EXPECT_EQ(out->get_header_value("Set-Cookie"), "session_id=; Path=/console; Max-Age=0; HttpOnly; SameSite=Lax");
  // The row ties the action to its user: 42 is the id given to SignIn, and the address is the one
  // the test client connects from, not the Host it sent.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT user_id || ' ' || action || ' ' || client_ip FROM audit_log"),
            "42 logout 127.0.0.1");
  // Without a session (another site's form arrives without the cookie)
  // nothing changes: the sign-in page, no cookie, no trip to the hub.
  for (auto& anon : {c.Get("/console/logout"), c.Post("/console/logout", {{"csrf_token", s.session->CSRFToken}},
                                                      {{"Origin", "http://evil.example"}})}) {
    EXPECT_EQ(anon->status, 200);
    EXPECT_FALSE(anon->has_header("Location"));
    EXPECT_FALSE(anon->has_header("Set-Cookie"));
    EXPECT_NE(anon->body.find("action=\"/console/hub_link\""), std::string::npos);
  }
  // Still the single row of the real sign-out: the GET, the POST without a token and the two
  // requests without a session added nothing.
  EXPECT_EQ(store::testing::Scalar(*c.db, "SELECT count(*) FROM audit_log"), "1");
}

// Every answer, signed in or not, forbids framing and content sniffing;
// pages, their data and the exports are kept out of caches, the assets are
// not.
TEST(Headers, NoAnswerMayBeFramed) {
  // The table reaches different kinds of answer, a page, JSON-style status data, exports, a
  // redirect, a 404 and an asset, because a header set only where pages are rendered would be
  // missing from the others. An empty cache value means that the header is absent.
  Console c("console");
  auto s = c.SignIn();
  struct Case {
    std::string path;
    bool signedIn;
    int status;
    const char* cache;
  } cases[] = {
      {"/console/dashboard", true, 200, "no-store"},
      {"/console/seed/status", true, 200, "no-store"},
      {"/console/export?type=whitelist", true, 200, "no-store"},
      {"/console/notifylog_export", true, 200, "no-store"},
      {"/console/login", false, 200, "no-store"},
      {"/console/dashboard", false, 302, "no-store"},
      {"/console/nothing", false, 404, "no-store"},
      {"/console/assets/app.css", false, 200, ""},
  };
  for (const auto& cs : cases) {
    auto r = c.Get(cs.path, cs.signedIn ? s.cookie : httplib::Headers{});
    ASSERT_TRUE(r) << cs.path;
    EXPECT_EQ(r->status, cs.status) << cs.path;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << cs.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << cs.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << cs.path;
    EXPECT_EQ(r->get_header_value("Cache-Control"), cs.cache) << cs.path;
    // get_header_value returns just one value, so a header written twice would pass the checks
    // above; the count catches it.
    EXPECT_EQ(r->get_header_value_count("X-Frame-Options"), 1u) << cs.path;
  }
}

TEST(Server, SlowClientsHoldingConnectionsDoNotStopOthers) {
  Console c;
  // More idle connections than a fixed worker pool would have.
  std::vector<int> idle;
  // Each connection sends a complete request line of 21 bytes but no blank line to end the
  // headers, so the server has to go on waiting for it. The request after the loop then needs to
  // be served alongside 20 unfinished ones.
  for (int i = 0; i < 20; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the socket structure in network byte order. The port is asked of
    // the running server, not fixed in the test.
    a.sin_port = htons(static_cast<uint16_t>(c.server->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::send(fd, "GET /login HTTP/1.1\r\n", 21, MSG_NOSIGNAL);  // and never the rest
    idle.push_back(fd);
  }
  c.client->set_read_timeout(60, 0);
  auto r = c.Get("/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Answered while every idle connection was still open (not after the
  // server had given up on them).
  int stillOpen = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    // With a timeout of 0, poll reports the present state and returns at once. A connection closed
    // by the server, or one it has answered, is readable and gives 1, so 0 means it is open and
    // still waiting.
    if (::poll(&p, 1, 0) == 0) ++stillOpen;
    ::close(fd);
  }
  EXPECT_EQ(stillOpen, 20);
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

using testing::Console;

TEST(Pages, UpdateMarkShowsTheCoverAndANewRouterClearsIt) {
  Console c;
  auto s = c.SignIn();
  // The mark is a version, a space and the start time in Unix seconds. The current time is used so
  // that the mark describes an update that has just begun.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.in_progress", "9.9.9 " + std::to_string(now)));
  for (auto [path, h] : {std::pair{"/scandirs", s.cookie}, std::pair{"/login", httplib::Headers{}}}) {
    auto r = c.Get(path, h);
    ASSERT_EQ(r->status, 200) << path;
    EXPECT_NE(r->body.find("Updating the program. The service will restart."), std::string::npos) << path;
    // Only the beginning of the address is compared, because a token follows "t=". The probe
    // answers 404 without it, so the page has to hand it over.
    EXPECT_NE(r->body.find("data-status-href=\"/sysupdate_probe?t="), std::string::npos) << path;
  }
  // Built only for its side effect on the shared database and never served. The page fetched
  // afterwards comes from the first router, which shows that the mark is read from the database
  // again and not remembered from the earlier request.
  auto again = NewRouter(c.db.get(), c.ro.get(), c.cfg, "1.2.3");
  EXPECT_EQ(config::SettingRow(c.db.get(), "update.in_progress").value_or(""), "");
  auto r = c.Get("/scandirs", s.cookie);
  EXPECT_EQ(r->body.find("Updating the program"), std::string::npos);
}

TEST(Pages, StandingWarningAndTheHeldBackUpdate) {
  Console c;
  auto s = c.SignIn();
  standing::Set("degraded", "資料庫損壞");
  // The reason is stored as a message id with its arguments, not as finished text. The page puts
  // "<x>" in place of %s and escapes it, which gives "held &lt;x&gt;".
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.auto_blocked_reason", "{\"id\":\"held %s\",\"args\":[\"<x>\"]}"));
  auto r = c.Get("/scandirs", s.cookie);
  EXPECT_NE(r->body.find("⚠️ 資料庫損壞"), std::string::npos);
  EXPECT_NE(r->body.find("<div class=\"fm-hint\">held &lt;x&gt;</div>"), std::string::npos);
  // Both notices are withdrawn by storing empty text, and the next request has to show neither.
  // This also clears the process-wide warning for the tests that follow.
  standing::Set("degraded", "");
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.auto_blocked_reason", ""));
  r = c.Get("/scandirs", s.cookie);
  EXPECT_EQ(r->body.find("⚠️"), std::string::npos);
}

}  // namespace
}  // namespace qv::web

#include "internal/web/handlers.h"

namespace qv::web {
namespace {

TEST(Templates, EveryPageAndPartialBeginsWithAutoescape) {
  int n = 0;
  for (const auto& [name, src] : PageTemplates()) {
    ++n;
    EXPECT_TRUE(src.starts_with("{{%AUTOESCAPE context=\"HTML\"}}")) << name;
    EXPECT_EQ(src.find(":none}}"), std::string_view::npos) << name << ": unescaped output";
    // The one modifier a page may name is the escaping that keeps line
    // breaks, and only inside a <pre> element.
    static const std::regex kModified(R"(\{\{[A-Za-z_][A-Za-z0-9_]*:([^}]*)\}\})");
    // The regex iterator walks over a std::string and keeps iterators into it, so the view is
    // copied into a string that lives as long as the loop.
    const std::string text(src);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kModified); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[1].str(), "pre_escape") << name << ": " << it->str();
      const std::string before = text.substr(0, static_cast<size_t>(it->position()));
      // The placeholder lies inside a <pre> when the last "<pre" before it has no "</pre>" after
      // it. In "<pre>a</pre> {{X:pre_escape}}" the closing tag is found at 6 and the opening one
      // at 0, so the check fails.
      const size_t open = before.rfind("<pre"), close = before.rfind("</pre>");
      EXPECT_TRUE(open != std::string::npos && (close == std::string::npos || close < open))
          << name << ": " << it->str() << " outside <pre>";
    }
  }
  // Every template file of the source tree is embedded, so none escapes the check.
  int files = 0;
  // Adds 1 for each .html file directly in the folder; the iterator does not go down into
  // subfolders.
  for (const auto& e : std::filesystem::directory_iterator(QV_WEB_TEMPLATES)) files += e.path().extension() == ".html";
  EXPECT_EQ(n, files);
  // Without this, an empty folder and an empty template list would agree, 0 and 0, and the test
  // would pass having checked nothing.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

// The expected Chinese texts are display keys, not translations for one language. An unknown code
// is treated differently by the two rule helpers: RuleName hands "R99" back, while
// RuleCategoryLabel falls to the label of "other".
TEST(ViewHelpers, RulesSourcesCountriesAndVirtualHosts) {
  EXPECT_EQ(RuleCategoryLabel("R15"), "SSH 登入（auth log）");
  EXPECT_EQ(RuleCategoryLabel("R99"), "其他");
  EXPECT_EQ(RuleName("R99"), "R99");
  EXPECT_EQ(SourceLabels(""), std::vector<std::string>{"未知"});
  EXPECT_EQ(SourceLabels("nginx, sshd"), (std::vector<std::string>{"nginx", "SSH"}));
  EXPECT_EQ(SourceLabel("unlisted"), "unlisted");
  EXPECT_FALSE(NotEnforced(std::string("2000-01-01 00:00:00"), "")) << "the last sync did not truncate";

  struct Case {
    std::string domain, numeric, host, want;
  } cases[] = {
      {"example.test", "", " Shop ", "https://shop.example.test/x"},
      {"", "", "shop", "shop"},
      {"", "", "8080", "8080"},
      {"", "10.0.0.5", "8080", "http://10.0.0.5:8080/x"},
      {"example.test", "", "www.Other.test", "https://www.other.test/x"},
      {"example.test", "", "  ", ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    // Both settings are written even when empty, so the cases also show that an empty value counts
    // as not configured.
    cfg.Set("web", "vhost_domain", c.domain);
    cfg.Set("web", "vhost_numeric_host", c.numeric);
    EXPECT_EQ(VhostURL(cfg, c.host, "/x"), c.want) << c.host;
  }
}

}  // namespace
}  // namespace qv::web
