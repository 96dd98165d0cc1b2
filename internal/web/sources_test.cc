/*
 * Checks the source option lists, the day bound, the cell formats and the per-source panels
 * against exact expected values. The pure helpers run from tables of cases, while the panel test
 * fills a temporary database through the fixture's insert helpers. Order matters there: the rows
 * go in first, aggregator::Run then builds the day figures, and the panels are read last.
 */
#include "internal/web/sources.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "internal/aggregator/aggregator.h"
#include "internal/base/timetext.h"
#include "internal/store/testutil.h"

namespace qv::web {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

// Flattens an option to "Value=Label", so one vector comparison covers codes, labels and order
// together.
std::vector<std::string> values(const std::vector<SourceOption>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.Value + "=" + o.Label);
  return out;
}

TEST(SourceOptions, KnownFirstThenByteOrderThenUnknown) {
  struct Case {
    std::string name;
    // A std::set is already sorted by bytes, so the order written in a case does not count. The
    // known four still need their own order: the set gives apache, ftpd, nginx, sshd, while the
    // list wants ftpd last.
    std::set<std::string> codes;
    bool unknown;
    std::vector<std::string> want;
  } cases[] = {
      {"mixed", {"zeta", "nginx", "alpha", "apache"}, false,
       {"apache=Apache", "nginx=nginx", "alpha=alpha", "zeta=zeta"}},
      {"all known out of order", {"ftpd", "sshd", "nginx", "apache"}, false,
       {"apache=Apache", "nginx=nginx", "sshd=SSH", "ftpd=FTP"}},
      {"byte order, upper case first", {"b", "B", "a"}, false, {"B=B", "a=a", "b=b"}},
      {"unknown asked for", {"sshd"}, true, {"sshd=SSH", "-=未知"}},
      {"nothing", {}, false, {}},
      {"only unknown", {}, true, {"-=未知"}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(sourceOptionList(c.codes, c.unknown)), c.want) << c.name;
}

TEST(SourceOptions, FromVhostSourceWithoutEmptyOrUnknown) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  EXPECT_TRUE(vhostSourceOptions(*db).empty());
  for (auto [v, s] : {std::pair{"a", "nginx"}, {"b", "custom"}, {"c", ""}, {"d", "apache"}, {"e", "nginx"}}) {
    ASSERT_TRUE(db->Exec("INSERT INTO vhost_source (vhost, source) VALUES (?, ?)", {v, s}));
  }
  // Five rows give three options: the two nginx rows merge and the empty source is dropped.
  EXPECT_EQ(values(vhostSourceOptions(*db)),
            (std::vector<std::string>{"apache=Apache", "nginx=nginx", "custom=custom"}));
}

TEST(NextDay, BoundsADayOfTimeTexts) {
  // A zone with summer time: its short and long days still end at the next
  // date.
  const char* oldTZ = getenv("TZ");
  // Copied before setenv, which may invalidate the text that getenv returned.
  const std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // In Berlin 2026-03-29 has 23 hours and 2026-10-25 has 25. Adding 24 hours to midnight of the
  // latter would give 23:00 on the same date, so the bound must come from the calendar.
  struct Case {
    std::string day, want;
  } cases[] = {{"2026-03-28", "2026-03-29"}, {"2026-03-29", "2026-03-30"}, {"2026-10-25", "2026-10-26"},
               {"2026-12-31", "2027-01-01"}, {"2024-02-28", "2024-02-29"}, {"2025-02-28", "2025-03-01"}};
  for (const auto& c : cases) EXPECT_EQ(nextDay(c.day), c.want) << c.day;
  // oldTZ serves here as a null test and the saved copy is written back. A variable that was not
  // set is removed again, since an empty TZ differs from none.
  if (oldTZ) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(FormatCell, Formats) {
  // Sizes use steps of 1000: 82854982 is 82.85 million and rounds to "83 MB". 999999 stays in its
  // unit and rounds to "1000 kB". Text that is no number ("12x") and a negative size come back
  // unchanged, and markup is not escaped at this level.
  struct Case {
    std::string text;
    CellFormat f;
    std::string want;
  } cases[] = {
      {"1234567", kCellInt, "1,234,567"}, {"-1234", kCellInt, "-1,234"},   {"0", kCellInt, "0"},
      {"12x", kCellInt, "12x"},           {"", kCellInt, "—"},             {"", kCellText, "—"},
      {"5", kCellBytes, "5 B"},           {"1234", kCellBytes, "1.2 kB"},  {"82854982", kCellBytes, "83 MB"},
      {"999999", kCellBytes, "1000 kB"},  {"-5", kCellBytes, "-5"},        {"1234", kCellText, "1234"},
      {"<b>", kCellText, "<b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatCell(c.text, c.f), c.want) << c.text << " " << int(c.f);
}

// The members are initialised in the order written, so dir must stand before db, which is opened
// inside it. They are destroyed in reverse, the handle first.
struct PanelsFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<store::DB> db = MustOpen(dir.File("q.db"));
  std::string today = FormatLocal(SystemClock()()).substr(0, 10);

  void access(std::string source, std::string vhost, std::string ip, std::string when, int status, int bytes) {
    // A failed assertion leaves this helper alone: the test is marked as failed but runs on.
    ASSERT_TRUE(db->Exec(
        "INSERT INTO access_log (vhost, client_ip, req_time, status, bytes_sent, source) VALUES (?,?,?,?,?,?)",
        {vhost, ip, when, status, bytes, source}));
  }
  void auth(std::string source, std::string user, std::string ip, std::string when) {
    ASSERT_TRUE(db->Exec("INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES (?,?,?,?)",
                         {ip, when, user, source}));
  }
  void denied(std::string source, std::string when) {
    ASSERT_TRUE(db->Exec("INSERT INTO denied_log (client_ip, req_time, source) VALUES ('9.9.9.9', ?, ?)",
                         {when, source}));
  }
};

// A trailing "!" marks a metric whose Warn flag is set.
std::vector<std::string> metricTexts(const SourcePanel& p) {
  std::vector<std::string> out;
  for (const auto& m : p.Metric) out.push_back(m.Label + "=" + m.Value + (m.Warn ? "!" : ""));
  return out;
}

TEST_F(PanelsFixture, OrderKindsAndCards) {
  ASSERT_TRUE(db);
  EXPECT_TRUE(buildSourcePanels(*db).empty());
  // The first two nginx rows lie one second apart across midnight. The panel covers the newest
  // day, so it counts two requests and 5 + 0 = 5 bytes, and b.example is absent from its table.
  access("nginx", "b.example", "1.1.1.1", "2026-03-01 23:59:59", 200, 1234);
  access("nginx", "a.example", "1.1.1.2", "2026-03-02 00:00:00", 404, 5);
  access("nginx", "a.example", "1.1.1.2", "2026-03-02 10:00:00", 200, 0);
  access("apache", "c.example", "2.2.2.2", "2026-03-02 10:00:00", 502, 7);
  denied("apache", "2026-03-02 11:00:00");
  denied("apache", "2026-03-01 11:00:00");  // another day
  denied("onlydenied", "2026-03-02 11:00:00");
  access("", "d.example", "3.3.3.3", "2026-03-02 10:00:00", 200, 1);
  auth("sshd", "", "4.4.4.4", today + " 01:00:00");
  auth("sshd", "root", "4.4.4.5", today + " 02:00:00");
  auth("sshd", "root", "4.4.4.6", today + " 03:00:00");
  auth("sshd", "root", "4.4.4.5", "2020-01-01 02:00:00");  // outside seven days
  ASSERT_TRUE(aggregator::Run(*db));

  std::vector<std::string> order;
  for (const auto& p : buildSourcePanels(*db)) order.push_back(p.Source + "/" + p.Kind + "/" + p.Label + "/" + p.Date);
  // The empty source comes last, and onlydenied has no panel although it counts as present.
  EXPECT_EQ(order, (std::vector<std::string>{"apache/web/Apache/2026-03-02", "nginx/web/nginx/2026-03-02",
                                             "sshd/auth/SSH/" + today, "/web/未知/2026-03-02"}));
  auto srcs = presentSources(*db);
  EXPECT_NE(std::find(srcs.begin(), srcs.end(), "onlydenied"), srcs.end()) << "a denied-only source is present";

  auto [ap, apOK] = webPanel(*db, "apache");
  ASSERT_TRUE(apOK);
  EXPECT_EQ(metricTexts(ap), (std::vector<std::string>{"請求數=1", "獨立訪客 IP=1", "4xx 錯誤=0", "5xx 錯誤=1!",
                                                       "流量=7 B", "存取遭拒=1!"}));
  auto [ng, ngOK] = webPanel(*db, "nginx");
  ASSERT_TRUE(ngOK);
  EXPECT_EQ(metricTexts(ng), (std::vector<std::string>{"請求數=2", "獨立訪客 IP=1", "4xx 錯誤=1", "5xx 錯誤=0",
                                                       "流量=5 B"}));
  ASSERT_TRUE(ng.Table);
  EXPECT_EQ(ng.Table->Rows, (std::vector<std::vector<std::string>>{{"a.example", "2", "1", "1", "0", "5 B"}}));

  auto [ssh, sshOK] = authPanel(*db, "sshd");
  ASSERT_TRUE(sshOK);
  // The row of 2020 is in neither span, so the figures for the day and for seven days agree.
  EXPECT_EQ(metricTexts(ssh), (std::vector<std::string>{"登入失敗（當日）=3!", "來源 IP（當日）=3",
                                                        "登入失敗（7 日）=3", "來源 IP（7 日）=3"}));
  ASSERT_TRUE(ssh.Table);
  ASSERT_EQ(ssh.Table->Rows.size(), 2u);
  EXPECT_EQ(ssh.Table->Rows[0], (std::vector<std::string>{"root", "2", "2", today + " 03:00:00"}));
  EXPECT_EQ(ssh.Table->Rows[1][0], "(未記錄)");
  EXPECT_FALSE(webPanel(*db, "sshd").second);
  EXPECT_FALSE(webPanel(*db, "onlydenied").second);
  EXPECT_FALSE(authPanel(*db, "onlydenied").second);
}

}  // namespace
}  // namespace qv::web
