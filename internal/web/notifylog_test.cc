// The notification history pages over a real database: paging, the filters,
// the CSV export byte for byte, and the clear with its audit row and its
// system-log line.
#include <gtest/gtest.h>

#include <regex>

#include "internal/base/log.h"
#include "internal/syslogsink/syslogsink.h"
#include "internal/syslogsink/testlistener.h"
#include "internal/web/notifylog.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

using store::testing::Scalar;
using testing::Console;
using testing::Has;
using testing::Location;
using testing::SettingOf;

// Counts the entries on a page by the opening of their table row. The needles stop after the first
// class name, so rows that also carry the warning class are counted.
size_t count(const std::string& body, std::string_view needle) {
  size_t n = 0;
  for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
  return n;
}

// The fields stand in the column order of the INSERT below, and the tests fill them by position.
// ok is 1 for a sent notification and 0 for a failed one.
struct entry {
  std::string at, kind, channel, target, subject, body;
  int ok;
  std::string error;
};

// Writes straight to the table, so a test picks its own created_at. ASSERT_TRUE in a helper
// returns from the helper only: the test is marked as failed but runs on.
void insert(store::DB& db, const entry& e) {
  ASSERT_TRUE(db.Exec("INSERT INTO notify_log (created_at, kind, channel, target, subject, body, ok, error) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      {e.at, e.kind, e.channel, e.target, e.subject, e.body, e.ok, e.error}));
}

// A small history over three days, newest last.
void history(store::DB& db) {
  // The times sit on the edges of 2025-01-31: the second before it, its first second, noon, its
  // last second, and the first second of the next day. A bound that is off by one second therefore
  // changes which subjects come back. s2, s4 and s5 are the failed ones.
  insert(db, {"2025-01-30 23:59:59", "message", "syslog", "local", "s1", "b1", 1, ""});
  insert(db, {"2025-01-31 00:00:00", "blocks", "email", "ops@example.test", "s2", "b2", 0, "smtp dial: refused"});
  insert(db, {"2025-01-31 12:00:00", "message", "email", "ops@example.test", "s3", "b3", 1, ""});
  insert(db, {"2025-01-31 23:59:59", "summary", "syslog", "local", "s4", "b4", 0, "syslog: gone"});
  insert(db, {"2025-02-01 00:00:00", "message", "none", "", "s5", "b5", 0, "no notify channel configured"});
}

// 51 rows are one more than a page holds, so (51 + 49) / 50 gives 2 pages and the second has a
// single row.
TEST(NotifyLog, Paging) {
  Console c;
  auto s = c.SignIn();
  for (int i = 0; i < 51; ++i) {
    // The index becomes the minute, so subj-50 at 10:50 is the newest and subj-00 the oldest.
    insert(*c.db, {fmt::format("2025-03-01 10:{:02d}:00", i), "message", "syslog", "local", fmt::format("subj-{:02d}", i),
                   "b", 1, ""});
  }
  auto first = c.Get("/notifylog", s.cookie);
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(count(first->body, "<tr class=\"fm-notify"), 50u);
  EXPECT_TRUE(Has(first, "Page 1 of 2, 51 in all"));
  EXPECT_TRUE(Has(first, "<div class=\"fm-user\">alice</div>")) << "inside the signed-in layout";
  EXPECT_TRUE(Has(first, "<summary>subj-50</summary>")) << "newest first";
  EXPECT_FALSE(Has(first, "<summary>subj-00</summary>"));
  // The link keeps the empty filters, with its keys in alphabetical order and each & escaped for
  // HTML.
  EXPECT_TRUE(Has(first, "href=\"/notifylog?channel=&amp;failed=&amp;page=2&amp;since=&amp;until=\""));
  auto second = c.Get("/notifylog?page=2", s.cookie);
  EXPECT_EQ(count(second->body, "<tr class=\"fm-notify"), 1u);
  EXPECT_TRUE(Has(second, "<summary>subj-00</summary>")) << "page 2 holds the oldest row";
  // Zero, a negative number, a word and an empty value all read as page 1.
  for (std::string p : {"0", "-3", "abc", ""}) {
    auto r = c.Get("/notifylog?page=" + p, s.cookie);
    EXPECT_TRUE(Has(r, "Page 1 of 2")) << p;
    EXPECT_TRUE(Has(r, "<summary>subj-50</summary>")) << p;
  }
  // Page 9 means offset (9 - 1) * 50 = 400, beyond the 51 rows, so nothing is read. This page is
  // not pulled back to the last one, as the address list does.
  auto past = c.Get("/notifylog?page=9", s.cookie);
  EXPECT_EQ(count(past->body, "<tr class=\"fm-notify"), 0u);
  EXPECT_TRUE(Has(past, "No notifications recorded"));
}

// Each case compares the whole list of subjects on the page, so a missing row, an extra one and a
// wrong order all fail.
TEST(NotifyLog, Filters) {
  Console c;
  auto s = c.SignIn();
  history(*c.db);
  // Only "1" turns the failed filter on, so "true" returns all five. The bounds compare as text:
  // "2025-01-31 00:00:00" sorts after its own prefix "2025-01-31", which keeps s2 for that since.
  // The same day as until becomes "2025-01-31 23:59:59", which keeps s4 and leaves out s5.
  struct Case {
    std::string query;
    std::vector<std::string> subjects;  // newest first
  } cases[] = {
      {"", {"s5", "s4", "s3", "s2", "s1"}},
      {"channel=email", {"s3", "s2"}},
      {"channel=none", {"s5"}},
      {"failed=1", {"s5", "s4", "s2"}},
      {"failed=true", {"s5", "s4", "s3", "s2", "s1"}},
      {"since=2025-01-31", {"s5", "s4", "s3", "s2"}},
      // A bare day as "until" takes the whole day.
      {"until=2025-01-31", {"s4", "s3", "s2", "s1"}},
      {"since=2025-01-31&until=2025-01-31", {"s4", "s3", "s2"}},
      {"until=2025-01-31%2012:00:00", {"s3", "s2", "s1"}},
      {"channel=syslog&failed=1&until=2025-01-31", {"s4"}},
  };
  for (const auto& cs : cases) {
    auto r = c.Get("/notifylog?" + cs.query, s.cookie);
    ASSERT_EQ(r->status, 200) << cs.query;
    std::vector<std::string> got;
    // Reads the subjects in the order the page shows them.
    std::regex summary("<summary>(s[0-9])</summary>");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), summary), end; it != end; ++it) {
      got.push_back((*it)[1]);
    }
    EXPECT_EQ(got, cs.subjects) << cs.query;
  }
  // Only s2 matches. It shows how a failed entry is drawn, and that the form and the export link
  // take over the active filters.
  auto failed = c.Get("/notifylog?failed=1&channel=email&since=2025-01-01", s.cookie);
  EXPECT_TRUE(Has(failed, "<strong>Not sent</strong> smtp dial: refused"));
  EXPECT_TRUE(Has(failed, "class=\"fm-notify fm-row-warn\""));
  EXPECT_TRUE(Has(failed, "href=\"/notifylog_export?channel=email&amp;failed=1&amp;since=2025-01-01&amp;until=\""));
  EXPECT_TRUE(Has(failed, "<option value=\"email\" selected>"));
  EXPECT_TRUE(Has(failed, "name=\"failed\" value=\"1\" checked"));
  EXPECT_FALSE(Has(failed, "Page 1 of")) << "one page: no pager";
}

// Only the exact form YYYY-MM-DD is extended. A one-digit month, a letter in the day, a leading
// space and the empty text come back as they went in; refusing a malformed bound is left to the
// clear.
TEST(NotifyLog, UntilBound) {
  for (auto [in, want] : {std::pair{"2025-01-31", "2025-01-31 23:59:59"}, {"2025-01-31 08:00:00", "2025-01-31 08:00:00"},
                          {"2025-1-31", "2025-1-31"}, {"2025-01-3x", "2025-01-3x"}, {"", ""},
                          {" 2025-01-31", " 2025-01-31"}}) {
    EXPECT_EQ(UntilBound(in), want) << in;
  }
}

// Whole bodies are compared, which pins the mark at the start, the header, the quoting, the line
// ends and the order of the rows at once.
TEST(NotifyLog, ExportBytes) {
  Console c;
  auto s = c.SignIn();
  const std::string bom = "\xEF\xBB\xBF";
  const std::string header = "created_at,kind,channel,target,subject,body,ok,error\n";
  // An empty history still gives a valid file: the byte order mark and the header line.
  auto empty = c.Get("/notifylog_export", s.cookie);
  ASSERT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, bom + header);
  EXPECT_EQ(empty->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  // The name holds the time of the request, so only its shape can be matched: eight digits for the
  // date and six for the time.
  EXPECT_TRUE(std::regex_match(empty->get_header_value("Content-Disposition"),
                               std::regex(R"(attachment; filename="quorvane-notifications-\d{8}-\d{6}\.csv")")))
      << empty->get_header_value("Content-Disposition");

  history(*c.db);
  // Commas, double quotes and line breaks each put a cell in quotes, and inner quotes are doubled.
  // The \n and \r\n inside the body stay as they are, while each record ends in a plain \n.
  insert(*c.db, {"2025-02-02 08:00:00", "message", "email", "a@x.test, b@x.test", "say \"hi\"",
                 "line one\nline two, with comma\r\nend", 0, "smtp: 550 \"no\""});
  auto all = c.Get("/notifylog_export", s.cookie);
  EXPECT_EQ(all->body, bom + header +
                           "2025-02-02 08:00:00,message,email,\"a@x.test, b@x.test\",\"say \"\"hi\"\"\","
                           "\"line one\nline two, with comma\r\nend\",0,\"smtp: 550 \"\"no\"\"\"\n"
                           "2025-02-01 00:00:00,message,none,,s5,b5,0,no notify channel configured\n"
                           "2025-01-31 23:59:59,summary,syslog,local,s4,b4,0,syslog: gone\n"
                           "2025-01-31 12:00:00,message,email,ops@example.test,s3,b3,1,\n"
                           "2025-01-31 00:00:00,blocks,email,ops@example.test,s2,b2,0,smtp dial: refused\n"
                           "2025-01-30 23:59:59,message,syslog,local,s1,b1,1,\n");
  // The export takes the same filters as the page: syslog leaves s4 and s1, and the bare day still
  // reaches its last second.
  auto filtered = c.Get("/notifylog_export?channel=syslog&until=2025-01-31", s.cookie);
  EXPECT_EQ(filtered->body, bom + header +
                                "2025-01-31 23:59:59,summary,syslog,local,s4,b4,0,syslog: gone\n"
                                "2025-01-30 23:59:59,message,syslog,local,s1,b1,1,\n");
}

// Without the table every read of the history fails. The export counts first, so it can still
// answer 500 instead of breaking off a download already begun with 200. The page logs a warning
// and shows an empty list.
TEST(NotifyLog, ExportOfAnUnreadableHistoryFails) {
  Console c;
  auto s = c.SignIn();
  ASSERT_TRUE(c.db->Exec("DROP TABLE notify_log"));
  log::Capture logs;
  auto r = c.Get("/notifylog_export", s.cookie);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "export failed");
  EXPECT_TRUE(logs.Contains("WARNING: export notify_log: "));
  auto page = c.Get("/notifylog", s.cookie);
  EXPECT_EQ(page->status, 200) << "the page still renders";
  EXPECT_TRUE(Has(page, "No notifications recorded"));
  EXPECT_TRUE(logs.Contains("WARNING: count notify_log: "));
}

// Each case clears a fresh history, then checks the redirect, the rows left, the audit row, the
// system-log line and the message on the next page.
TEST(NotifyLog, Clear) {
  store::testing::TempDir sockDir;
  syslogsink::testing::Listener syslog(sockDir.File("log"));
  ASSERT_TRUE(syslog.ok());
  // From here on the system-log line of a clear arrives at this listener, where the test can read
  // it.
  syslogsink::SetSystemPathsForTest({syslog.path()});
  // A since bound includes its own second: 12:00:00 takes s3, s4 and s5 and leaves two rows. The
  // detail keeps its separator when one bound is empty, hence the two spaces before "rows=3".
  struct Case {
    std::string since, until;
    std::vector<std::string> left;
    std::string detail;
  } cases[] = {
      {"", "", {}, "scope=all rows=5"},
      {"2025-01-31 12:00:00", "", {"s1", "s2"}, "scope=2025-01-31 12:00:00 ~  rows=3"},
      // A clear up to a bare day takes that whole day too.
      {"", "2025-01-31", {"s5"}, "scope= ~ 2025-01-31 rows=4"},
      {"2025-01-31", "2025-01-31", {"s1", "s5"}, "scope=2025-01-31 ~ 2025-01-31 rows=3"},
  };
  for (const auto& cs : cases) {
    Console c;
    // The id 12 is expected again as the first field of the audit row.
    auto s = c.SignIn(12, "ann");
    history(*c.db);
    (void)syslog.Drain(std::chrono::milliseconds(10));
    // The channel is sent although NotifyLogClear reads only the two bounds; were it applied, the
    // syslog and "none" rows would survive the first case.
    auto r = c.Post("/notifylog_clear",
                    {{"csrf_token", s.session->CSRFToken}, {"since", cs.since}, {"until", cs.until}, {"channel", "email"}},
                    s.cookie);
    ASSERT_EQ(r->status, 302);
    EXPECT_EQ(Location(r), "/notifylog");
    std::vector<std::string> left;
    ASSERT_TRUE(c.db->Query("SELECT subject FROM notify_log ORDER BY subject", {},
                            std::function<void(const store::Row&)>([&](const store::Row& row) {
                              left.push_back(row.Text(0));
                            })));
    EXPECT_EQ(left, cs.left) << cs.detail << ": the channel filter is not applied";
    // Joining the columns with "|" lets one scalar query check the whole audit row.
    EXPECT_EQ(Scalar(*c.db, "SELECT user_id || '|' || action || '|' || target || '|' || detail || '|' || client_ip "
                            "FROM audit_log"),
              "12|notify_log_clear|notify_log|" + cs.detail + "|127.0.0.1");
    auto lines = syslog.Drain();
    // The drain before the post discards older lines, so this one comes from the clear.
    ASSERT_EQ(lines.size(), 1u) << cs.detail;
    EXPECT_NE(lines[0].find("quorvane"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("notification history cleared: " + cs.detail + "\n")) << lines[0];
    // A syslog priority is facility * 8 + severity: daemon is 3 and error is 3, so 3 * 8 + 3 = 27.
    EXPECT_EQ(lines[0].substr(0, 4), "<27>") << "daemon facility, error priority";
    auto page = c.Get("/notifylog", s.cookie);
    // history() writes five rows, so what is not left was cleared: 5 - 2 = 3 in the second case.
    const size_t rows = 5 - cs.left.size();
    EXPECT_TRUE(Has(page, "Cleared " + std::to_string(rows) + " notification records")) << cs.detail;
  }
  // The listener ends with this test, so the path is moved to a name where nothing listens.
  syslogsink::SetSystemPathsForTest({sockDir.File("none")});
}

// The bounds compare as text: "2025/01/05" would sort after every day of
// 2025 and clear them all, so anything but a day or a stored time clears
// nothing.
TEST(NotifyLog, ClearRefusesBoundsThatAreNotDates) {
  // The form with "T" has the right length of 19 but fails on the character between day and time.
  // The leading space makes the day 11 characters long, which fits neither form.
  for (auto [bound, ok] : {std::pair{"", true}, {"2025-01-31", true}, {"2025-01-31 08:00:00", true},
                           {"2025/01/05", false}, {"2025-1-5", false}, {"2025-01-31T08:00:00", false},
                           {" 2025-01-31", false}, {"yesterday", false}}) {
    EXPECT_EQ(ClearBoundValid(bound), ok) << bound;
  }
  Console c;
  auto s = c.SignIn();
  history(*c.db);
  // One bad bound is enough to refuse the clear, in either field. The other one is empty, which by
  // itself is accepted and sets no limit.
  for (std::string field : {"since", "until"}) {
    auto r = c.Post("/notifylog_clear", {{"csrf_token", s.session->CSRFToken}, {field, "2025/01/05"}}, s.cookie);
    ASSERT_EQ(r->status, 302);
    EXPECT_EQ(Location(r), "/notifylog");
    EXPECT_TRUE(Has(c.Get("/notifylog", s.cookie), "Invalid date (2025/01/05): use YYYY-MM-DD; nothing was cleared"))
        << field;
    // The refusal comes before the delete and the audit entry, so all five rows stay and nothing
    // is recorded.
    EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM notify_log"), "5") << field;
    EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM audit_log"), "0") << field;
  }
}

// A clear needs a POST with the token of the session. The GET case carries the right token, so it
// is refused for its method alone.
TEST(NotifyLog, ClearRefusesGetAndAMissingToken) {
  Console c;
  auto s = c.SignIn();
  history(*c.db);
  struct Case {
    std::string name;
    // Held as a function so that each request is sent just before its own checks; the next page
    // load then shows the message that request left.
    std::function<httplib::Result()> send;
  } cases[] = {
      {"GET", [&] { return c.Get("/notifylog_clear?csrf_token=" + s.session->CSRFToken, s.cookie); }},
      {"no token", [&] { return c.Post("/notifylog_clear", {}, s.cookie); }},
      {"wrong token", [&] { return c.Post("/notifylog_clear", {{"csrf_token", std::string(64, 'a')}}, s.cookie); }},
  };
  for (const auto& cs : cases) {
    auto r = cs.send();
    ASSERT_EQ(r->status, 302) << cs.name;
    EXPECT_EQ(Location(r), "/notifylog") << cs.name;
    EXPECT_TRUE(Has(c.Get("/notifylog", s.cookie), "The request has expired, please try again")) << cs.name;
    EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM notify_log"), "5") << cs.name;
    EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM audit_log"), "0") << cs.name;
  }
}

// A page number near the top of the 64-bit range is clamped before any
// arithmetic: it shows an empty page past the end, never the first rows.
TEST(NotifyLog, PageNumbersAtTheEdgeOfTheRange) {
  Console c;
  auto s = c.SignIn();
  history(*c.db);
  // 4611686018427387905 is 2^62 + 1. Unclamped, its offset 2^62 * 50 does not fit in 64 bits and
  // would wrap to a negative number, which passes the "offset <= total" test and would show the
  // first rows.
  for (std::string p : {"9223372036854775807", "4611686018427387905", "184467440737095517", "1000000001"}) {
    auto r = c.Get("/notifylog?page=" + p, s.cookie);
    ASSERT_EQ(r->status, 200) << p;
    EXPECT_EQ(count(r->body, "<tr class=\"fm-notify"), 0u) << p;
    EXPECT_TRUE(Has(r, "No notifications recorded")) << p;
  }
  // Past what a number holds: page 1.
  EXPECT_EQ(count(c.Get("/notifylog?page=9223372036854775808", s.cookie)->body, "<tr class=\"fm-notify"), 5u);
}

// Cells that a spreadsheet would run as formulas are written as text.
TEST(NotifyLog, ExportWritesFormulaCellsAsText) {
  Console c;
  auto s = c.SignIn();
  // The cells start with @, =, - and +, and each gets a leading apostrophe. That happens before
  // the CSV quoting, so in the subject the apostrophe stands inside the quotes.
  insert(*c.db, {"2025-01-01 00:00:00", "message", "email", "@ops", "=HYPERLINK(\"http://x\")", "-2+3", 0, "+cmd"});
  auto r = c.Get("/notifylog_export", s.cookie);
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(Has(r, "\n2025-01-01 00:00:00,message,email,'@ops,\"'=HYPERLINK(\"\"http://x\"\")\",'-2+3,0,'+cmd\n"))
      << r->body;
}

TEST(NotifyLog, HostileTextIsEscapedAndEmptyHistoryIsSaid) {
  // The console language is set to zh-Hant, so the first check also shows that the page follows
  // this setting.
  Console c("", [](config::Config& cfg) { cfg.Set("console", "lang", "zh-Hant"); });
  auto s = c.SignIn();
  auto empty = c.Get("/notifylog", s.cookie);
  EXPECT_TRUE(Has(empty, "沒有通知紀錄"));
  // Kind, target, subject, body and error each carry markup, as each is put into the page
  // separately. The target starts with a quote and a bracket that would close an attribute.
  insert(*c.db, {"2025-01-01 00:00:00", "<i>k</i>", "email", "\"><script>t()</script>", "<script>s()</script>",
                 "GET /<img src=x onerror=b()>", 0, "<b>e</b>"});
  auto r = c.Get("/notifylog", s.cookie);
  for (std::string_view raw : {"<i>k", "<script>t()", "<script>s()", "<img src=x", "<b>e"}) {
    EXPECT_FALSE(Has(r, raw)) << raw;
  }
  // Finding the escaped text shows that it was kept and encoded rather than dropped.
  EXPECT_TRUE(Has(r, "&lt;script&gt;s()&lt;/script&gt;"));
  EXPECT_TRUE(Has(r, "GET /&lt;img src=x onerror=b()&gt;"));
}

TEST(NotifyLog, PagesReadThroughTheReadOnlyPool) {
  Console c;
  auto s = c.SignIn();
  history(*c.db);
  // A long write holds the one writable connection; the pages must not wait
  // for it.
  auto tx = c.db->Begin();
  ASSERT_TRUE(tx);
  // A page that waited for the writer would run into this limit and give no response, so the test
  // fails at ASSERT_TRUE(r) instead of hanging.
  c.client->set_read_timeout(10, 0);
  for (std::string p : {"/notifylog?failed=1", "/notifylog_export", "/settings"}) {
    auto r = c.Get(p, s.cookie);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
  }
  // Committed only after the loop, so the write connection stays held during all the requests
  // above.
  EXPECT_TRUE(tx->Commit());
}

// No request carries a session cookie. Pages and actions alike must lead to the login page.
TEST(NotifyLog, EveryRouteIsBehindTheLoginGate) {
  Console c;
  for (std::string p : {"/notifylog", "/notifylog_export", "/notifylog_clear", "/settings", "/settings_save",
                        "/settings_test", "/fleet_bind"}) {
    auto get = c.Get(p);
    EXPECT_EQ(get->status, 302) << p;
    EXPECT_EQ(Location(get), "/login") << p;
    // The token is made up. Ending at /login and not at /notifylog, where a refused clear goes,
    // shows that the login is checked before the token.
    auto post = c.Post(p, {{"csrf_token", "x"}});
    EXPECT_EQ(Location(post), "/login") << p;
  }
}

}  // namespace
}  // namespace qv::web
