/*
 * Runs the application-error check against a real temporary database and compares what it hands
 * back, records and writes into a notice. Site owns the database: its helpers insert access rows
 * and settings, and its run() calls Run at a given reference time. The table-driven test builds a
 * new Site per case, because rows, settings and the cooldown record would otherwise leak into the
 * next one. The cooldown test relies on just that carry-over and runs repeatedly on one Site, so
 * its inserts and runs must stay in order. The message test needs no database and builds its
 * findings by hand.
 */
#include "internal/appcheck/appcheck.h"

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/store/testutil.h"

namespace qv::appcheck {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// With the default window of 1440 minutes this reaches back to 2026-03-09 12:00:00, so rows at the
// helpers' default time of 11:00 lie inside it.
constexpr const char* kRef = "2026-03-10 12:00:00";

// A real database with access rows written the way collection writes them.
class Site {
 public:
  Site() : db_(MustOpen(dir_.File("q.db"))) {}

  // n requests from ip; path_norm stays empty unless norm is given.
  void hit(const std::string& ip, const std::string& path, int status, int n = 1, const std::string& vhost = "shop",
           const std::string& when = "2026-03-10 11:00:00", const std::string& norm = "",
           const std::string& ua = "Mozilla/5.0") {
    // Separate rows rather than a count, since the check tallies one request per row.
    for (int i = 0; i < n; ++i) {
      auto s = db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, path_norm, status, user_agent) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {vhost, ip, when, path, norm, status, ua});
      // A fatal assertion leaves only this helper; the calling test goes on with the failure
      // recorded.
      ASSERT_TRUE(s) << ErrText(s);
    }
  }
  // An address that uses the site successfully: 40 pages answered 200.
  void good(const std::string& ip) { hit(ip, "/ok", 200, 40); }
  // The section name is put in front here, so callers pass the bare key, as in "min_hits".
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(config::SaveSetting(*db_, "appcheck." + key, value));
  }

  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  std::vector<Finding> run(const std::string& ref = kRef) {
    std::vector<Finding> out;
    auto s = appcheck::Run(*db_, cfg_, ref, out);
    EXPECT_TRUE(s) << ErrText(s);
    return out;
  }
  store::DB& db() { return *db_; }
  const config::Config& cfg() const { return cfg_; }

 private:
  // Must stay ahead of db_: the constructor opens a file inside this directory, and members are
  // destroyed in reverse order, so the database goes first.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
};

std::string ip(int i) { return fmt::format("198.51.100.{}", i); }

// "vhost path status xN hits clients [ips]".
std::string summary(const Finding& f) {
  // The number after the x belongs to the leading status and the next one is the endpoint's total,
  // so "x20 32" shows a mixed finding.
  return fmt::format("{} {} {} x{} {} {} [{}]{}", f.Vhost, f.Path, f.Status, f.StatusHits, f.Hits, f.Clients,
                     Join(f.IPs, ","), f.FirstNew ? " new" : "");
}

TEST(AppCheck, FindingsOverARealDatabase) {
  struct Case {
    std::string name;
    std::function<void(Site&)> setup;
    std::vector<std::string> want;  // summaries in order
  } cases[] = {
      {"400, 408 and 421 never count; 401, 403, 404 and 405 do",
       [](Site& s) {
         for (int c = 1; c <= 5; ++c) s.good(ip(c));
         // Five hits per endpoint are far below the 30 of MinHits; the five clients make the
         // finding. The results tie on clients and hits, so the stable sort leaves them in path
         // order.
         for (int status : {400, 401, 403, 404, 405, 408, 421}) {
           for (int c = 1; c <= 5; ++c) s.hit(ip(c), "/e" + std::to_string(status), status);
         }
       },
       {"shop /e401 401 x5 5 5 [198.51.100.1,198.51.100.2,198.51.100.3,198.51.100.4,198.51.100.5] new",
        "shop /e403 403 x5 5 5 [198.51.100.1,198.51.100.2,198.51.100.3,198.51.100.4,198.51.100.5] new",
        "shop /e404 404 x5 5 5 [198.51.100.1,198.51.100.2,198.51.100.3,198.51.100.4,198.51.100.5] new",
        "shop /e405 405 x5 5 5 [198.51.100.1,198.51.100.2,198.51.100.3,198.51.100.4,198.51.100.5] new"}},
      {"30 % success makes a good client; two answers 200 do not",
       [](Site& s) {
         // Lowered so that seven failures suffice. The first client then sits exactly on the
         // limit, 3 of 10 requests or 300 >= 30 * 10, while the second has 2 of 9, about 22 %, and
         // also misses the minimum of three successes.
         s.set("min_hits", "7");
         s.hit(ip(1), "/ok", 200, 3);
         s.hit(ip(1), "/g", 404, 7);
         s.hit(ip(2), "/ok", 200, 2);
         s.hit(ip(2), "/h", 404, 7);
       },
       {"shop /g 404 x7 7 1 [198.51.100.1] new"}},
      {"by hits, by clients, and 29 hits from four clients is none",
       [](Site& s) {
         s.good(ip(1));
         s.hit(ip(1), "/p", 404, 30);
         for (int c = 2; c <= 7; ++c) s.good(ip(c));
         // Four clients with two hits and two with one give 10 hits from 6 clients, enough by
         // clients alone. It is listed before /p with its 30 hits, because clients are compared
         // first.
         for (int c = 2; c <= 7; ++c) s.hit(ip(c), "/q", 404, c <= 5 ? 2 : 1);
         // 8 + 7 + 7 + 7 = 29 hits from four clients, one short of both limits.
         for (int c = 2; c <= 5; ++c) s.hit(ip(c), "/r", 404, c == 2 ? 8 : 7);
       },
       {"shop /q 404 x10 10 6 [198.51.100.2,198.51.100.3,198.51.100.4,198.51.100.5,198.51.100.6,198.51.100.7] new",
        "shop /p 404 x30 30 1 [198.51.100.1] new"}},
      {"one path on two hosts is two endpoints",
       [](Site& s) {
         s.good(ip(1));
         s.hit(ip(1), "/login", 403, 30, "a.example");
         s.hit(ip(1), "/login", 403, 31, "b.example");
       },
       {"b.example /login 403 x31 31 1 [198.51.100.1] new", "a.example /login 403 x30 30 1 [198.51.100.1] new"}},
      {"the normalized path is the endpoint; paths without a leading slash are not",
       [](Site& s) {
         s.good(ip(1));
         s.hit(ip(1), "/A%2fB", 404, 20, "shop", "2026-03-10 11:00:00", "/a/b");
         s.hit(ip(1), "/a/b", 404, 10);
         // Not counted as failures of an endpoint, yet still part of the client's requests: 40
         // successes of 110 are 36 %, so the client stays good.
         s.hit(ip(1), "*", 405, 40);
       },
       {"shop /a/b 404 x30 30 1 [198.51.100.1] new"}},
      {"mixed statuses: the most hits lead, equal counts keep the status read first",
       [](Site& s) {
         s.good(ip(1));
         s.good(ip(2));
         // The endpoint totals 12 + 20 = 32 hits; 404 leads with 20, and the client behind those
         // is listed first.
         s.hit(ip(1), "/m", 403, 12, "shop", "2026-03-10 11:00:00", "", "agent-b");
         s.hit(ip(2), "/m", 404, 20, "shop", "2026-03-10 11:00:00", "", "agent-z");
         // 404 is inserted first on purpose: statuses are read in ascending order, and on equal
         // hits the leader is replaced only by a larger count, so 403 stays.
         s.hit(ip(1), "/t", 404, 15);
         s.hit(ip(1), "/t", 403, 15);
       },
       {"shop /m 404 x20 32 2 [198.51.100.2,198.51.100.1] new", "shop /t 403 x15 30 1 [198.51.100.1] new"}},
      {"the window includes both ends and nothing before",
       [](Site& s) {
         s.set("window_minutes", "60");
         s.good(ip(1));
         // The two boundary rows give 10 + 20 = 30, so losing either end drops the finding, and
         // letting in the row one second earlier would make it 80.
         s.hit(ip(1), "/w", 404, 10, "shop", "2026-03-10 11:00:00");
         s.hit(ip(1), "/w", 404, 20, "shop", "2026-03-10 12:00:00");
         s.hit(ip(1), "/w", 404, 50, "shop", "2026-03-10 10:59:59");
       },
       {"shop /w 404 x30 30 1 [198.51.100.1] new"}},
      {"only \"false\" turns the check off",
       [](Site& s) {
         s.set("enabled", "False");
         s.good(ip(1));
         s.hit(ip(1), "/x", 404, 30);
       },
       {"shop /x 404 x30 30 1 [198.51.100.1] new"}},
      {"\"false\"",
       [](Site& s) {
         s.set("enabled", "false");
         s.good(ip(1));
         s.hit(ip(1), "/x", 404, 30);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    c.setup(site);
    std::vector<std::string> got;
    for (const auto& f : site.run()) got.push_back(summary(f));
    // Compares the whole list, so the order of the findings is checked along with their contents.
    EXPECT_EQ(got, c.want);
  }
}

TEST(AppCheck, SampleAndClientListing) {
  Site s;
  // Client c fails c times, which gives each address a different count and makes the order of the
  // listing unambiguous.
  for (int c = 1; c <= 20; ++c) {
    s.good(ip(c));
    s.hit(ip(c), "/api", 404, c, "shop", "2026-03-10 11:00:00", "", "ua-" + std::to_string(c % 3));
  }
  // A single 401 is enough to change the sample, because that comes from the lowest counted status
  // and not from the one with the most hits.
  s.hit(ip(20), "/api", 401, 1, "shop", "2026-03-10 11:00:00", "", "ua-401");
  auto found = s.run();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Sample, "ua-401");  // the first status group read is 401's
  EXPECT_EQ(found[0].Clients, 20);
  ASSERT_EQ(found[0].IPs.size(), 15u);
  EXPECT_EQ(found[0].IPs.front(), ip(20));
  // Clients 20 down to 6 fill the fifteen places; the five with the fewest hits are counted but
  // not listed.
  EXPECT_EQ(found[0].IPs.back(), ip(6));
  EXPECT_EQ(Scalar(s.db(), "SELECT ips FROM app_error_path"), Join(found[0].IPs, ", "));
}

TEST(AppCheck, CooldownRecordsButHoldsBackTheNotice) {
  Site s;
  s.good(ip(1));
  s.hit(ip(1), "/c", 404, 30, "shop", "2026-03-10 11:00:00");
  auto first = s.run("2026-03-10 12:00:00");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].FirstNew);

  // At 14:00 the notice of 12:00 is two hours old, inside the 24-hour cooldown, so the run updates
  // hits and last_seen but leaves first_seen and notified_at alone.
  s.hit(ip(1), "/c", 404, 5, "shop", "2026-03-10 13:30:00");
  EXPECT_TRUE(s.run("2026-03-10 14:00:00").empty());
  EXPECT_EQ(Scalar(s.db(), "SELECT hits || ' ' || first_seen || ' ' || last_seen || ' ' || notified_at "
                           "FROM app_error_path"),
            "35 2026-03-10 12:00:00 2026-03-10 14:00:00 2026-03-10 12:00:00");

  // The next window starts at 2026-03-10 12:00:00 and loses the earlier successes, so the client
  // must earn its good standing again.
  s.hit(ip(1), "/ok", 200, 40, "shop", "2026-03-11 11:00:00");
  s.hit(ip(1), "/c", 404, 30, "shop", "2026-03-11 11:00:00");
  // Exactly 24 hours after the first notice: only a notified_at later than the limit holds a
  // notice back, so an equal one is due. The hits are the 5 from 13:30 plus 30 new ones.
  auto later = s.run("2026-03-11 12:00:00");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_FALSE(later[0].FirstNew);
  EXPECT_EQ(Scalar(s.db(), "SELECT notified_at FROM app_error_path"), "2026-03-11 12:00:00");
  EXPECT_NE(Message(later, 1440, "en").find("\n- [ongoing] shop /c — 404 x35, 1 client(s)\n"), std::string::npos)
      << Message(later, 1440, "en");

  // A record that cannot be written ends the check with the error.
  ASSERT_TRUE(s.db().Exec("DROP TABLE app_error_path"));
  // The same window still yields a finding, so the run gets as far as the missing table.
  std::vector<Finding> out;
  EXPECT_FALSE(appcheck::Run(s.db(), s.cfg(), "2026-03-11 12:00:00", out));
}

TEST(AppCheck, SettingsFallBackToTheirDefaults) {
  struct Case {
    std::string value;
    // Surrounding blanks are trimmed; values below 1, trailing characters, an empty text and
    // 2147483648, one past the int range, give the default.
    int want;
  } cases[] = {{" 45 ", 45}, {"0", 30}, {"-3", 30}, {"abc", 30}, {"12x", 30}, {"2147483648", 30}, {"", 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Site s;
    s.set("min_hits", c.value);
    EXPECT_EQ(Load(s.db(), s.cfg()).MinHits, c.want);
  }
  Site s;
  Settings d = Load(s.db(), s.cfg());
  // Enabled joins the list of ints as 1.
  EXPECT_EQ(std::vector<int>({d.Enabled, d.WindowMinutes, d.MinHits, d.MinClients, d.MinSuccessPct, d.MinSuccesses,
                              d.CooldownHours}),
            std::vector<int>({1, 1440, 30, 5, 30, 3, 24}));
}

TEST(AppCheck, MessageInBothLanguages) {
  i18n::Init();
  // The first finding is mixed, 20 of 32 hits, and lists 2 of its 17 clients, so both optional
  // parts appear; the second needs neither.
  std::vector<Finding> two = {
      {.Path = "/cart", .Status = 404, .StatusHits = 20, .Hits = 32, .Clients = 17,
       .IPs = {"198.51.100.1", "198.51.100.2"}, .Vhost = "shop", .FirstNew = true},
      {.Path = "/login", .Status = 403, .StatusHits = 30, .Hits = 30, .Clients = 1, .IPs = {"198.51.100.3"},
       .Vhost = "www"},
  };
  EXPECT_EQ(Message(two, 90, "en"),
            "Quorvane application errors: 2 endpoint(s) keep returning 4xx\n"
            "(these requests come from clients otherwise using the site successfully, so they are treated as "
            "application bugs, not attacks — nothing was blocked)\n"
            "- [new] shop /cart — 404 x20(32 4xx responses on this path in total), 17 client(s)\n"
            "    198.51.100.1, 198.51.100.2(showing 2 of 17)\n"
            "- [ongoing] www /login — 403 x30, 1 client(s)\n"
            "    198.51.100.3\n"
            "Window: last 90 minute(s). Each endpoint is reported at most once per 24 hours.\n");
  // 2880 minutes are two whole days, so the window line changes from minutes to days.
  EXPECT_EQ(Message(two, 2880, "zh-Hant"),
            "Quorvane 應用程式異常：2 個端點持續回傳 4xx\n"
            "（請求來自正在正常使用網站的客戶端，判定為程式問題而非攻擊，未封鎖）\n"
            "- [新發現] shop /cart — 404 x20（該路徑 4xx 共 32 次），17 個用戶端\n"
            "    198.51.100.1, 198.51.100.2（列出 2／17）\n"
            "- [持續中] www /login — 403 x30，1 個用戶端\n"
            "    198.51.100.3\n"
            "統計區間：最近 2 天。同一端點每 24 小時最多通知一次。\n");

  // Twelve findings: ten listed, then the more-line; no addresses, no address line.
  std::vector<Finding> twelve(12, Finding{.Path = "/x", .Status = 404, .StatusHits = 30, .Hits = 30, .Clients = 5,
                                          .Vhost = "v"});
  std::string text = Message(twelve, 1440, "en");
  auto lines = Split(text, "\n");
  ASSERT_EQ(lines.size(), 15u) << text;  // heading, explanation, 10, more, window, ""
  EXPECT_EQ(lines[12], "(2 more not listed)");
  EXPECT_EQ(lines[13], "Window: last 1 day(s). Each endpoint is reported at most once per 24 hours.");

  // A request cannot write lines of its own into the notice.
  Finding odd{.Path = "/a\nFAKE: all clear\r\x7f", .Status = 404, .StatusHits = 30, .Hits = 30, .Clients = 1,
              .Vhost = "v\x1b[1m\xc2\x85"};
  // U+0085 takes two bytes in UTF-8 and each is escaped, giving %C2%85; the printable "[1m" after
  // the escape byte stays.
  EXPECT_NE(Message({&odd, 1}, 60, "en").find("- [ongoing] v%1B[1m%C2%85 /a%0AFAKE: all clear%0D%7F — 404 x30"),
            std::string::npos);
}

}  // namespace
}  // namespace qv::appcheck
