// The dashboard's day figures, read from what aggregation keeps, against the
// plain day queries over the log tables, on random data, with aggregation in
// each of its forms and across daily maintenance.
#include <stdlib.h>

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/aggregator/aggregator.h"
#include "internal/aggregator/sourcedays.h"
#include "internal/analyzer/maintenance.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/rules/rules.h"
#include "internal/store/testutil.h"
#include "internal/web/dashboard.h"
#include "internal/web/sources.h"

namespace qv::web {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Flattens a panel and its found flag into one text, so a failed ASSERT_EQ prints both sides in
// full. A false flag gives "none" whatever the panel holds. Metrics and table rows keep their
// order, so a swapped card counts as a difference; "!" marks a warning card. Column headings are
// not part of the text.
std::string describe(const std::pair<SourcePanel, bool>& panel) {
  const auto& [p, ok] = panel;
  if (!ok) return "none";
  std::string out = fmt::format("{}|{}|{}|{}:", p.Source, p.Label, p.Date, p.Kind);
  for (const auto& m : p.Metric) out += fmt::format(" {}={}{}", m.Label, m.Value, m.Warn ? "!" : "");
  if (p.Table) {
    out += "\n" + p.Table->Title;
    for (const auto& row : p.Table->Rows) out += "\n  " + fmt::format("{}", fmt::join(row, " | "));
  }
  return out;
}

// The value is kept as display text made by FormatNum, because describe compares the text a panel
// shows and not the number behind it.
PanelMetric card(std::string label, int64_t v, bool warn = false) {
  return {std::move(label), webui::FormatNum(v), "", warn};
}

// MAX over no rows still gives one row, holding NULL, so a source without entries ends as "",
// which the callers take as "no panel".
std::string dayOf(store::DB& db, std::string_view sql, std::string_view source) {
  auto v = db.QueryText(sql, {source});
  return v && *v ? **v : "";
}

// The web panel by the plain queries: MAX(DATE(req_time)) and DATE(req_time)
// equal to the day, over access_log and denied_log.
std::pair<SourcePanel, bool> plainWebPanel(store::DB& db, std::string_view source) {
  SourcePanel p{std::string(source), rules::SourceName(source), "", "web", {}, std::nullopt};
  p.Date = dayOf(db, "SELECT MAX(DATE(req_time)) FROM access_log WHERE source = ?", source);
  // The day comes from access_log alone: a source with entries only in denied_log has no panel.
  if (p.Date.empty()) return {p, false};
  const store::Args args{source, p.Date};
  int64_t reqs = 0, ips = 0, e4 = 0, e5 = 0, bytes = 0;
  // A comparison in SQL is 0 or 1, so SUM counts the matching rows. Statuses 404, 499, 500 and 600
  // give e4 = 2 and e5 = 2, as the 5xx figure has no upper bound.
  EXPECT_TRUE(db.Query("SELECT COUNT(*), COUNT(DISTINCT client_ip), COALESCE(SUM(status BETWEEN 400 AND 499),0), "
                       "COALESCE(SUM(status >= 500),0), COALESCE(SUM(bytes_sent),0) FROM access_log "
                       "WHERE source = ? AND DATE(req_time) = ?",
                       args, [&](const store::Row& r) {
                         reqs = r.Int(0), ips = r.Int(1), e4 = r.Int(2), e5 = r.Int(3), bytes = r.Int(4);
                       }));
  auto denied = db.QueryInt("SELECT COUNT(*) FROM denied_log WHERE source = ? AND DATE(req_time) = ?", args);
  EXPECT_TRUE(denied);
  const int64_t d = denied && *denied ? **denied : 0;
  // The cards stand in the order webPanel must produce, and the refused-access card is added only
  // for a count above 0.
  p.Metric = {card("請求數", reqs), card("獨立訪客 IP", ips), card("4xx 錯誤", e4), card("5xx 錯誤", e5, e5 > 0),
              {"流量", webui::FormatBytes(bytes), "", false}};
  if (d > 0) p.Metric.push_back(card("存取遭拒", d, true));
  // The data has up to 12 hosts for the 10 rows allowed here, so the cut matters. Ordering equal
  // counts by vhost fixes which hosts survive it; without that, two correct queries could list
  // different ones.
  p.Table = queryTable(db, "各網站流量", {"網站", "請求數", "獨立 IP", "4xx", "5xx", "流量"},
                       {kCellText, kCellInt, kCellInt, kCellInt, kCellInt, kCellBytes},
                       "SELECT vhost, COUNT(*), COUNT(DISTINCT client_ip), COALESCE(SUM(status BETWEEN 400 AND 499),0), "
                       "COALESCE(SUM(status >= 500),0), COALESCE(SUM(bytes_sent),0) FROM access_log "
                       "WHERE source = ? AND DATE(req_time) = ? GROUP BY vhost ORDER BY COUNT(*) DESC, vhost LIMIT 10",
                       args);
  return {p, true};
}

// The login-attempt panel's day and its day figures by the plain queries
// (its seven-day figures and table do not depend on the day).
std::string plainAuthDay(store::DB& db, std::string_view source) {
  // Both this function and authDay answer "none" for a source without login attempts, so an absent
  // panel compares equal.
  const std::string day = dayOf(db, "SELECT MAX(DATE(req_time)) FROM auth_fail_log WHERE source = ?", source);
  if (day.empty()) return "none";
  std::string out;
  EXPECT_TRUE(db.Query("SELECT COUNT(*), COUNT(DISTINCT client_ip) FROM auth_fail_log "
                       "WHERE source = ? AND DATE(req_time) = ?",
                       {source, day}, [&](const store::Row& r) {
                         out = fmt::format("{} {} {}", day, webui::FormatNum(r.Int(0)), webui::FormatNum(r.Int(1)));
                       }));
  return out;
}

// Takes only the date and the first two cards from the panel, the ones that depend on the day. The
// size test keeps the indexes in range, and its text can never equal what plainAuthDay returns.
std::string authDay(store::DB& db, std::string_view source) {
  auto [p, ok] = authPanel(db, source);
  if (!ok) return "none";
  if (p.Metric.size() < 2) return "no day figures";
  return fmt::format("{} {} {}", p.Date, p.Metric[0].Value, p.Metric[1].Value);
}

// The dashboard's access-log figures: the day, its 4xx/5xx and server errors.
std::string describeDay(const DashboardView& v, std::string_view day) {
  // Both sides of the comparison go through this one format. The day is a parameter because the
  // view plainDay builds has no Date filled in.
  std::string out = fmt::format("{} 4xx={} 5xx={}", day, v.Err4xx, v.Err5xx);
  for (const auto& e : v.ServerErrors) {
    out += fmt::format("\n  {} {} {} {} {} {} {}", e.Vhost, e.E500, e.E502, e.E503, e.Eother, e.Total, e.LastError);
  }
  return out;
}

// The view here only carries the three fields that describeDay prints. An empty access log gives
// "", the same text compare uses for that case.
std::string plainDay(store::DB& db) {
  auto day = db.QueryText("SELECT MAX(DATE(req_time)) FROM access_log");
  EXPECT_TRUE(day);
  if (!day || !*day) return "";
  DashboardView v;
  // Statuses 500, 504, 599 and 600 on one host give E500 = 1, Eother = 3 and Total = 4. The WHERE
  // clause keeps lower statuses out, so NOT IN cannot count a 200 or a 404.
  EXPECT_TRUE(db.Query("SELECT vhost, SUM(status = 500), SUM(status = 502), SUM(status = 503), "
                       "SUM(status NOT IN (500,502,503)), COUNT(*), MAX(req_time) FROM access_log "
                       "WHERE DATE(req_time) = ? AND status >= 500 GROUP BY vhost ORDER BY COUNT(*) DESC, vhost",
                       {**day}, [&](const store::Row& r) {
                         v.ServerErrors.push_back(
                             {r.Text(0), r.Int(1), r.Int(2), r.Int(3), r.Int(4), r.Int(5), r.Text(6)});
                       }));
  // A separate query over the whole day, since a host with nothing but 4xx answers has no row in
  // the list above.
  EXPECT_TRUE(db.Query("SELECT COALESCE(SUM(status BETWEEN 400 AND 499),0), COALESCE(SUM(status >= 500),0) "
                       "FROM access_log WHERE DATE(req_time) = ?",
                       {**day}, [&](const store::Row& r) {
                         v.Err4xx = r.Int(0);
                         v.Err5xx = r.Int(1);
                       }));
  return describeDay(v, **day);
}

// Every day of the buffer, not only the newest: the kept rows against the
// grouped buffer.
constexpr std::string_view kPlainSites =
    "SELECT group_concat(x, char(10)) FROM (SELECT d || ' ' || source || ' ' || vhost || ' ' || COUNT(*) || ' ' || "
    "COUNT(DISTINCT client_ip) || ' ' || SUM(status BETWEEN 400 AND 499) || ' ' || SUM(status >= 500) || ' ' || "
    "SUM(status = 500) || ' ' || SUM(status = 502) || ' ' || SUM(status = 503) || ' ' || "
    "COALESCE(SUM(bytes_sent),0) || ' ' || ifnull(MAX(CASE WHEN status >= 500 THEN req_time END), '-') AS x "
    "FROM (SELECT *, DATE(req_time) AS d FROM access_log) WHERE d IS NOT NULL "
    "GROUP BY d, source, vhost ORDER BY d, source, vhost)";
// Prints the kept rows with the fields and separators of kPlainSites; the two must change
// together. Joining a NULL with || makes the whole line NULL and group_concat skips it, so a site
// without server errors needs the "-" to stay visible.
constexpr std::string_view kKeptSites =
    "SELECT group_concat(x, char(10)) FROM (SELECT stat_date || ' ' || source || ' ' || vhost || ' ' || requests || "
    "' ' || unique_ips || ' ' || err_4xx || ' ' || err_5xx || ' ' || err_500 || ' ' || err_502 || ' ' || err_503 || "
    "' ' || bytes_sent || ' ' || ifnull(last_5xx, '-') AS x FROM source_site_daily "
    "ORDER BY stat_date, source, vhost)";
// Distinct addresses are counted again per source because site counts cannot be added up: one
// address that visits v1 and v2 is 1 in each site's row but still 1 for the source.
constexpr std::string_view kPlainSources =
    "SELECT group_concat(x, char(10)) FROM (SELECT d || ' ' || source || ' ' || COUNT(DISTINCT client_ip) AS x "
    "FROM (SELECT *, DATE(req_time) AS d FROM access_log) WHERE d IS NOT NULL GROUP BY d, source ORDER BY d, source)";
constexpr std::string_view kKeptSources =
    "SELECT group_concat(x, char(10)) FROM (SELECT stat_date || ' ' || source || ' ' || unique_ips AS x "
    "FROM source_daily ORDER BY stat_date, source)";

// Three databases receive identical rows. Each round inserts a random batch, aggregates every
// database in its own form and compares what was kept with the plain queries. The fixed seed makes
// a failing round repeatable.
TEST(DayFigures, KeptFiguresEqualThePlainDayQueries) {
  // Set before the first ParseLocal, so that local times and day limits do not depend on the
  // machine's zone.
  setenv("TZ", "Asia/Taipei", 1);
  tzset();
  log::Capture quiet;
  FakeNow now(*ParseLocal("2027-01-03 12:00:00"));
  TempDir dir;
  // Aggregation counts the whole buffer by its statements every pass, from a
  // snapshot in memory every pass, or adds only what changed.
  struct Form {
    std::string name;
    std::unique_ptr<store::DB> db;
    // Copied to g_wholeBuffer and g_plainStatements before the form's pass; "changed" leaves both
    // false.
    bool whole, plain;
  } forms[] = {{"statements", MustOpen(dir.File("s.db")), true, true},
               {"counted", MustOpen(dir.File("c.db")), true, false},
               {"changed", MustOpen(dir.File("n.db")), false, false}};
  for (const auto& f : forms) ASSERT_TRUE(f.db) << f.name;
  std::mt19937 rng(42);
  // Log rows draw from the first four names only, so "sshd" has login attempts but no web panel,
  // and the other four the reverse. The empty name is a source like the others.
  const char* sources[] = {"apache", "nginx", "", "custom", "sshd"};
  // Includes both ends of the 4xx range, and 504, 599 and 600 for the errors without a column of
  // their own.
  const int statuses[] = {200, 200, 304, 400, 404, 499, 500, 502, 503, 504, 599, 600};
  // Three hours before midnight: the front enters 31 December after 180 minutes and the new year
  // after 1620.
  const TimePoint start = *ParseLocal("2026-12-30 21:00:00");
  int minute = 0;
  // A time on the moving front (now and then an older one), sometimes the
  // first or last second of its day.
  auto when = [&] {
    minute += static_cast<int>(rng() % 3);
    // One time in ten steps back by up to 1499 minutes, almost 25 hours, so late rows reach days
    // that were already aggregated. The lower bound of 0 keeps them from falling before the start.
    const int at = rng() % 10 == 0 ? std::max(0, minute - static_cast<int>(rng() % 1500)) : minute;
    std::string t = FormatLocal(start + std::chrono::minutes(at) + std::chrono::seconds(rng() % 60));
    // Keeps the date and replaces the clock: "2026-12-31 14:05:09" becomes "2026-12-31 00:00:00"
    // or "2026-12-31 23:59:59", where a wrong day limit would show.
    if (rng() % 20 == 0) t = t.substr(0, 10) + (rng() % 2 ? " 00:00:00" : " 23:59:59");
    return t;
  };
  // The random values are drawn once, by the caller, and the same arguments go to each database;
  // drawing inside the loop would give them different data.
  auto all = [&](std::string_view sql, const store::Args& args) {
    for (auto& f : forms) ASSERT_TRUE(f.db->Exec(sql, args)) << sql;
  };
  // The kept tables are compared before the panels, so a failure tells whether the stored rows or
  // the code reading them differ.
  auto compare = [&](int round) {
    for (auto& f : forms) {
      store::DB& db = *f.db;
      const std::string where = fmt::format("{} round {}", f.name, round);
      ASSERT_EQ(Scalar(db, kKeptSites), Scalar(db, kPlainSites)) << where;
      ASSERT_EQ(Scalar(db, kKeptSources), Scalar(db, kPlainSources)) << where;
      for (const char* s : sources) {
        ASSERT_EQ(describe(webPanel(db, s)), describe(plainWebPanel(db, s))) << where << " " << s;
        ASSERT_EQ(authDay(db, s), plainAuthDay(db, s)) << where << " " << s;
      }
      const DashboardView v = dashboardView(db, config::Config(), Now());
      auto day = db.QueryText("SELECT MAX(DATE(req_time)) FROM access_log");
      ASSERT_TRUE(day);
      ASSERT_EQ(day->has_value() ? describeDay(v, **day) : "", plainDay(db)) << where;
    }
  };
  for (int round = 0; round < 30; ++round) {
    // May be 0, so a round can bring few changes or none.
    const int rows = static_cast<int>(rng() % 250);
    for (int i = 0; i < rows; ++i) {
      all("INSERT INTO access_log (vhost, client_ip, req_time, status, bytes_sent, source) VALUES (?, ?, ?, ?, ?, ?)",
          {fmt::format("v{}", rng() % 12), fmt::format("192.0.2.{}", rng() % 40), when(),
           statuses[rng() % std::size(statuses)], static_cast<int>(rng() % 5000), sources[rng() % 4]});
    }
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) {
      all("INSERT INTO denied_log (client_ip, req_time, source) VALUES (?, ?, ?)",
          {fmt::format("192.0.2.{}", rng() % 40), when(), sources[rng() % 4]});
    }
    // About a third of the attempts belong to "ftpd", which must not count toward "sshd"; one in
    // five has an empty user.
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
      all("INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES (?, ?, ?, ?)",
          {fmt::format("198.51.100.{}", rng() % 30), when(), rng() % 5 == 0 ? std::string() : fmt::format("u{}", rng() % 12),
           rng() % 3 ? "sshd" : "ftpd"});
    }
    // Runs after this round's inserts and before its aggregation, so the next pass meets new rows
    // and deleted ones together.
    if (round == 18) {
      // Daily maintenance with a one-day buffer: the oldest days go, the
      // one at the cut-off is left in part.
      for (auto& f : forms) ASSERT_TRUE(analyzer::RunMaintenance(*f.db, 1)) << f.name;
      // With an empty buffer the comparison after maintenance would prove nothing.
      ASSERT_GT(std::stoi(Scalar(*forms[0].db, "SELECT COUNT(*) FROM access_log")), 0);
    }
    for (auto& f : forms) {
      if (f.plain) {  // the statements count the whole buffer again too
        ASSERT_TRUE(f.db->Exec("DELETE FROM app_settings WHERE name = ?", {aggregator::kSourceDaysState}));
      }
      aggregator::g_wholeBuffer = f.whole;
      aggregator::g_plainStatements = f.plain;
      auto s = aggregator::Run(*f.db);
      // Reset before the result is checked: the flags are global, and a failing ASSERT leaves the
      // test at once, which would carry them into later tests.
      aggregator::g_wholeBuffer = aggregator::g_plainStatements = false;
      ASSERT_TRUE(s) << f.name << ": " << s.error().message();
    }
    compare(round);
  }
  // One database is enough for the closing checks, as all three got the same rows. They show that
  // the random data reached the cases that matter.
  store::DB& db = *forms[0].db;
  EXPECT_GT(std::stoi(Scalar(db, "SELECT COUNT(DISTINCT stat_date) FROM source_daily")), 1);
  // Asks for one site and day with 500, 502, 503 and some other server error together: counts of
  // 1, 1 and 2 need an err_5xx of at least 5.
  EXPECT_GT(std::stoi(Scalar(db, "SELECT COUNT(*) FROM source_site_daily WHERE err_500 > 0 AND err_502 > 0 "
                                 "AND err_503 > 0 AND err_5xx > err_500 + err_502 + err_503")),
            0);
  EXPECT_GT(std::stoi(Scalar(db, "SELECT COUNT(*) FROM denied_log")), 0);
}

}  // namespace
}  // namespace qv::web
