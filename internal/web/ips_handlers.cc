// The address list: every address seen, by category, source, site and
// search, with blocking and unblocking by hand.
#include <arpa/inet.h>

#include <limits>

#include "internal/aggregator/aggregator.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"
#include "internal/web/pages.h"

namespace qv::web {

namespace {

// Both the LIMIT of the list query and the step of its OFFSET; the page count is worked out from
// it as well, so the three agree.
constexpr int64_t kIpsPageSize = 50;

// These keys seed the counts map in Ips with zeros, so each gets a tab even when no address has
// that category. A category found only in the table gets a tab as well.
const std::string_view kCategories[] = {"attacker",  "app_client", "robot_good", "robot_bad",
                                        "ad_crawler", "fixed_user", "unknown"};
// The keys have to be values that IpsQuery::From accepts for "src"; a key added here alone would
// link to a view that From leaves unfiltered.
const std::pair<std::string_view, std::string_view> kSourceNames[] = {{"ftp", "FTP"}, {"ssh", "SSH"}, {"web", "網頁"}};

// The fixed order expressions of the sort keys; an unknown key orders as
// "requests".
std::string ipsOrder(std::string_view key, std::string_view dir) {
  const std::string d(dir);
  if (key == "ip") return "length(p.client_ip), p.client_ip " + d;
  // The sort key of the request is only compared with this table; what reaches the ORDER BY is one
  // of these expressions. v.vhosts and b.blocked exist only when Ips adds the join for that sort,
  // so these two rows and the join branches there must change together.
  static const std::pair<std::string_view, std::string_view> cols[] = {
      {"country", "p.country"},     {"category", "p.category"}, {"vhosts", "v.vhosts"},
      {"requests", "p.total_requests"}, {"first", "p.first_seen"}, {"recent", "p.last_seen"},
      {"rdns", "p.rdns"},           {"blocked", "COALESCE(b.blocked, 0)"},
  };
  std::string_view expr = "p.total_requests";
  for (const auto& [k, e] : cols) {
    if (k == key) expr = e;
  }
  return std::string(expr) + " " + d;
}

// The filter values of an /ips request, parsed once: the page, the forms and
// the way back of the actions are all built from these.
struct IpsQuery {
  std::string cat, q, vhost, src, sort, dir;
  int64_t page = 1;

  // Nothing is rejected here. cat, vhost and sort keep what was typed: cat and vhost reach the SQL
  // as bound arguments, and sort only picks an expression in ipsOrder.
  static IpsQuery From(const Request& r) {
    IpsQuery v;
    v.cat = webui::QueryValue(r, "cat");
    v.q = Trimmed(webui::QueryValue(r, "q"));
    v.vhost = webui::QueryValue(r, "vhost");
    const std::string src = webui::QueryValue(r, "src");
    // An unknown source becomes no filter at all, the same view as the all-sources tab.
    if (src == "web" || src == "ssh" || src == "ftp") v.src = src;
    v.sort = webui::QueryValue(r, "sort");
    if (v.sort.empty()) v.sort = "requests";
    // Anything but exactly "asc" sorts descending, so a request with no parameters lists the
    // busiest addresses first.
    v.dir = webui::QueryValue(r, "dir") == "asc" ? "asc" : "desc";
    // The last page is not known yet; Ips lowers a number past the end once the rows are counted.
    v.page = PageArg(webui::QueryValue(r, "p"));
    return v;
  }

  // The query text of this view, every value encoded.
  std::string Encoded() const {
    // Sort, direction and page are written even at their defaults, while empty filters are left
    // out. From reads this text back to the same values, which is what brings an action back to
    // the view it started from.
    std::vector<std::pair<std::string, std::string>> kv{
        {"sort", sort}, {"dir", dir}, {"p", std::to_string(page)}};
    for (auto [k, v] : {std::pair{"cat", &cat}, {"q", &q}, {"vhost", &vhost}, {"src", &src}}) {
      if (!v->empty()) kv.emplace_back(k, *v);
    }
    return webui::EncodeQuery(std::move(kv));
  }
};

bool isLiteralIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Works in order through the category counts, the filtered total, the rows of one page and the
// links, all from the same parsed query. A failed query does not stop the page: it still renders
// with what the other steps found.
void HandlerContext::Ips(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  IpsQuery v = IpsQuery::From(r);
  std::string queryErr;
  // Every failure goes to the log, but the page names only the first step that failed.
  auto fail = [&](std::string_view step, const Error& e) {
    log::Printf("ERROR: [web] ips {}: {}", step, e.message());
    if (queryErr.empty()) queryErr = step;
  };

  // Category counts: only the source filter narrows them.
  std::map<std::string, int64_t> counts;
  for (auto c : kCategories) counts[std::string(c)] = 0;
  // The number on the all-categories tab. It differs from totalItems, which also follows the
  // category, search and host filters.
  int64_t totalSum = 0;
  {
    std::string sql = "SELECT category, COUNT(*) FROM ip_profile";
    store::Args args;
    if (!v.src.empty()) {
      // sources is a comma list. With commas added at both ends, "ssh,web" becomes ",ssh,web," and
      // is searched for ",web,", so only a whole item matches, wherever it stands in the list.
      sql += " WHERE (','||sources||',') LIKE ?";
      args.emplace_back("%," + v.src + ",%");
    }
    auto st = rdb->Query(sql + " GROUP BY category", args, [&](const store::Row& row) {
      counts[row.Text(0)] = row.Int(1);
      totalSum += row.Int(1);
    });
    if (!st) fail("category counts", st.error());
  }

  // Placeholders are bound by position, so each condition must add its arguments in the same order
  // as its text. The count and the list share these conditions, which keeps the pager and the rows
  // on the same set.
  std::vector<std::string> conds;
  store::Args args;
  if (!v.cat.empty()) {
    conds.push_back("p.category = ?");
    args.emplace_back(v.cat);
  }
  if (!v.q.empty()) {
    conds.push_back("p.client_ip LIKE ?");
    args.emplace_back(v.q + "%");
  }
  if (!v.src.empty()) {
    conds.push_back("(','||p.sources||',') LIKE ?");
    args.emplace_back("%," + v.src + ",%");
  }
  // Takes several hosts at once: "a.test, b.test" gives the marks "?,?" and two trimmed arguments,
  // so host text does not become part of the SQL.
  if (!v.vhost.empty()) {
    std::string marks;
    for (const auto& piece : Split(v.vhost, ",")) {
      if (!marks.empty()) marks += ",";
      marks += "?";
      args.emplace_back(Trimmed(piece));
    }
    // The addresses that requested any of the hosts, found once through the
    // host index (the same rows as a per-address EXISTS).
    conds.push_back("p.client_ip IN (SELECT a.client_ip FROM access_log a WHERE a.vhost IN (" + marks + "))");
  }
  const std::string where = conds.empty() ? "" : " WHERE " + Join(conds, " AND ");

  // Stays 0 when the count fails. totalPages is then 0 too and, as pages start at 1, the list
  // query is skipped.
  int64_t totalItems = 0;
  if (auto n = rdb->QueryInt("SELECT COUNT(*) FROM ip_profile p" + where, args)) {
    totalItems = n->value_or(0);
  } else {
    fail("count", n.error());
  }
  // Rounds up: 120 rows give (120 + 49) / 50 = 3 pages, and 0 rows give 0.
  const int64_t totalPages = (totalItems + kIpsPageSize - 1) / kIpsPageSize;
  // A page past the end becomes the last one. This also bounds the OFFSET below, however large the
  // requested number was.
  if (totalPages > 0 && totalPages < v.page) v.page = totalPages;

  // The page's rows are chosen first; the per-address columns are computed
  // for those 50 only. Sorting by a computed column joins its grouped form.
  std::vector<PageData> rows;
  if (v.page <= totalPages) {
    // One read transaction, so that the kept pairs the order may use and
    // the rows they stand for are of one moment.
    auto lease = rdb->Acquire();
    // Everything up to the COMMIT must run on this leased connection; a query made through rdb
    // could use one outside the transaction.
    if (!lease) {
      fail("list", lease.error());
    } else {
      (void)(*lease)->Exec("BEGIN");
    }
    // Filled in the order the marks stand in the finished SQL: the row id of the join, if there is
    // one, then the filter values, then LIMIT and OFFSET. The joins come before WHERE, so the id
    // must go in before args are appended.
    store::Args listArgs;
    std::string joins;
    // Only the chosen sort gets its join, so other orders do not pay for grouping over all
    // addresses.
    if (v.sort == "vhosts") {
      // Every address's sites: the pairs aggregation keeps plus those of
      // the rows it has not folded yet, or the whole buffer when the kept
      // pairs cannot stand for it (never built, or rows purged since), read
      // in table order rather than a site lookup per row of the address index.
      std::optional<int64_t> cover;
      // A value means that ip_vhost_seen stands for the log rows up to that id. A failed lookup
      // counts as no value and falls back to reading the whole log.
      if (lease) cover = aggregator::IpVhostsCover(**lease).value_or(std::nullopt);
      std::string pairs = "SELECT DISTINCT client_ip, vhost FROM access_log NOT INDEXED";
      if (cover) {
        // Nested, so the new rows are found by their ids rather than by
        // walking the address index of the whole buffer in order.
        pairs = "SELECT client_ip, vhost FROM (SELECT client_ip, vhost FROM ip_vhost_seen UNION "
                "SELECT client_ip, vhost FROM access_log WHERE id > ?)";
        listArgs.emplace_back(*cover);
      }
      // The inner ORDER BY hands the hosts to group_concat sorted, so addresses are ordered by
      // their alphabetically first host. LEFT JOIN keeps the addresses without any logged host; an
      // inner join would drop them and the rows would no longer match totalItems.
      joins += " LEFT JOIN (SELECT client_ip, group_concat(vhost, ', ') AS vhosts FROM (" + pairs +
               " ORDER BY client_ip, vhost) GROUP BY client_ip) v ON v.client_ip = p.client_ip";
    } else if (v.sort == "blocked") {
      // An address without an active block gets no row from this join, which is why ipsOrder wraps
      // the column in COALESCE with 0.
      joins += " LEFT JOIN (SELECT client_ip, COUNT(*) AS blocked FROM malicious_ip WHERE status='blocked' "
               "GROUP BY client_ip) b ON b.client_ip = p.client_ip";
    }
    listArgs.insert(listArgs.end(), args.begin(), args.end());
    listArgs.emplace_back(kIpsPageSize);
    // Page 3 starts at offset (3 - 1) * 50 = 100.
    listArgs.emplace_back((v.page - 1) * kIpsPageSize);
    // The callback below reads by position: 0 to 7 are the ip_profile columns, 8 the number of
    // active blocks, 9 the status of the newest malicious_ip row, 10 the host list. A column added
    // in the middle shifts those indexes. The outer select has no ORDER BY, so the row order comes
    // from the inner one.
    const std::string sql =
        "SELECT l.client_ip, l.category, l.country, l.rdns, l.total_requests, l.first_seen, l.last_seen, l.sources, "
        "(SELECT COUNT(*) FROM malicious_ip m WHERE m.client_ip = l.client_ip AND m.status='blocked'), "
        "(SELECT status FROM malicious_ip m WHERE m.client_ip = l.client_ip ORDER BY m.id DESC LIMIT 1), "
        "(SELECT group_concat(vhost, ', ') FROM (SELECT DISTINCT a.vhost FROM access_log a "
        "WHERE a.client_ip = l.client_ip ORDER BY a.vhost)) "
        "FROM (SELECT p.client_ip, p.category, p.country, p.rdns, p.total_requests, p.first_seen, p.last_seen, "
        "p.sources FROM ip_profile p" + joins + where + " ORDER BY " + ipsOrder(v.sort, v.dir == "asc" ? "ASC" : "DESC") +
        " LIMIT ? OFFSET ?) l";
    auto each = [&](const store::Row& row) {
      PageData p;
      const std::string ip = row.Text(0);
      const std::string country = webui::LowerTrim(row.Text(2));
      p.Set("IP", ip);
      p.Set("Country", country);
      // The lower-case code names the flag file and the upper-case one is displayed. Without a
      // country the flag, code and tip stay unset.
      if (!country.empty()) {
        p.Set("FlagHref", ui.URL("/assets/flags/" + country + ".svg"));
        p.Set("CountryCode", webui::Upper(country));
        p.Set("CountryTip", i18n::T(lang, CountryName(country)) + " (" + webui::Upper(country) + ")");
      }
      p.Set("Category", row.Text(1));
      p.Set("CategoryLabel", i18n::T(lang, webui::CategoryName(row.Text(1))));
      std::vector<std::string> names;
      for (const auto& s : SplitCommaList(row.Text(7))) names.push_back(i18n::T(lang, webui::SourceNames(s)));
      p.Set("Sources", names.empty() ? "—" : Join(names, ", "));
      // Host names and rDNS are chosen by outside parties; direction controls in them could make
      // the text read in another order than it is stored, so they are shown escaped.
      p.Set("Vhosts", EscapeBidiControls(row.OptText(10).value_or("—")));
      p.Set("Requests", webui::FormatNum(row.Int(4)));
      p.Set("First", row.OptText(5).value_or("—"));
      p.Set("Last", row.OptText(6).value_or("—"));
      const std::string rdns = row.Text(3);
      p.Set("RDNS", rdns.empty() ? "—" : EscapeBidiControls(rdns));
      const int64_t blocked = row.Int(8);
      const std::string last = row.OptText(9).value_or("");
      // An active block wins over the last status. Without one, the newest row tells how the last
      // block ended; an address with no row at all shows a dash.
      p.Set("State", blocked > 0            ? i18n::T(lang, "封鎖中")
                     : last == "unblocked" ? i18n::T(lang, "人工解除")
                     : last == "expired"   ? i18n::T(lang, "到期解除")
                                           : "—");
      p.Flag("Blocked", blocked > 0);
      p.Set("Confirm", i18n::Tf(lang, blocked > 0 ? "確定解除封鎖 %v？" : "確定封鎖 %v？", ip));
      rows.push_back(std::move(p));
    };
    if (lease) {
      // The result is looked at only after the COMMIT, so the transaction ends on this connection
      // whether or not the query worked.
      auto st = (*lease)->Query(sql, listArgs, std::function<void(const store::Row&)>(each));
      (void)(*lease)->Exec("COMMIT");
      if (!st) fail("list", st.error());
    }
  }

  PageData d;
  d.Set("QueryErr", queryErr);
  d.Set("QueryErrText", i18n::Tf(lang, "（%v）", queryErr));
  d.Set("TotalText", i18n::Tf(lang, "%v 筆（分頁顯示）·", webui::FormatNum(totalItems)));
  d.Set("ExportHref", ui.URL("/export") + "?type=ips");
  d.Set("Category", v.cat).Set("Search", v.q).Set("Sort", v.sort).Set("Dir", v.dir).Set("Vhost", v.vhost);
  d.Set("Src", v.src);
  d.Set("PageNum", std::to_string(v.page)).Set("TotalPages", std::to_string(totalPages));
  d.Set("TotalItems", std::to_string(totalItems)).Set("TotalSum", std::to_string(totalSum));
  const std::string ips = ui.URL("/ips");
  // Drops empty values, so with no filter set the link is plain /ips. Sort and page are not among
  // the values passed in, so a tab opens its first page in the default order.
  auto link = [&](std::vector<std::pair<std::string, std::string>> kv) {
    std::erase_if(kv, [](const auto& p) { return p.second.empty(); });
    return kv.empty() ? ips : ips + "?" + webui::EncodeQuery(std::move(kv));
  };
  d.Set("AllSourcesHref", link({{"cat", v.cat}})).Flag("AllSources", v.src.empty());
  for (const auto& [key, name] : kSourceNames) {
    d.lists["SourceTabs"].push_back(PageData()
                                        .Set("Href", link({{"src", std::string(key)}, {"cat", v.cat}}))
                                        .Set("Label", i18n::T(lang, name))
                                        .Flag("Current", v.src == key));
  }
  d.Set("AllCatsHref", link({{"vhost", v.vhost}})).Flag("AllCats", v.cat.empty());
  d.Set("AllCatsLabel", i18n::Tf(lang, "全部 (%v)", webui::FormatNum(totalSum)));
  // counts is a std::map, so the tabs stand in alphabetical order of their keys, not in the order
  // of kCategories.
  for (const auto& [key, n] : counts) {
    d.lists["CatTabs"].push_back(
        PageData()
            .Set("Href", link({{"cat", key}, {"vhost", v.vhost}}))
            .Set("Label", i18n::T(lang, webui::CategoryName(key)) + " (" + webui::FormatNum(n) + ")")
            .Flag("Current", v.cat == key));
  }
  d.Set("SearchHref", ips);
  d.Flag("Pager", totalPages > 1);
  // The first and previous links are set only past page 1, the next and last links only before the
  // last page. Unlike the tabs, these links carry the whole view.
  if (v.page > 1) {
    d.Set("FirstHref", webui::IpsPageLink(base, 1, v.sort, v.dir, v.cat, v.q, v.vhost, v.src));
    d.Set("PrevHref", webui::IpsPageLink(base, v.page - 1, v.sort, v.dir, v.cat, v.q, v.vhost, v.src));
  }
  if (v.page < totalPages) {
    d.Set("NextHref", webui::IpsPageLink(base, v.page + 1, v.sort, v.dir, v.cat, v.q, v.vhost, v.src));
    d.Set("LastHref", webui::IpsPageLink(base, totalPages, v.sort, v.dir, v.cat, v.q, v.vhost, v.src));
  }
  d.Set("PageText", i18n::Tf(lang, "第 %v / %v 頁 (共 %v 筆)", v.page, totalPages, webui::FormatNum(totalItems)));
  struct Head {
    std::string_view key, label;
  };
  // Each key must be one that ipsOrder knows, or its column would sort by requests. It also forms
  // the names of the two values set below.
  for (const Head& h : {Head{"ip", "IP"}, Head{"country", "國家"}, Head{"category", "屬性"}, Head{"vhosts", "存取網站"},
                        Head{"requests", "總請求"}, Head{"first", "首次"}, Head{"recent", "最近"}, Head{"rdns", "rDNS"},
                        Head{"blocked", "狀態"}}) {
    const auto s = webui::IpsSortLink(base, v.sort, v.dir, h.key, i18n::T(lang, h.label), v.cat, v.q, v.vhost, v.src);
    d.Set("Sort_" + std::string(h.key), s.Href);
    d.Set("SortLabel_" + std::string(h.key), s.Label + s.Marker);
  }
  // Taken after the page was clamped: a request for page 99 of 3 comes back to page 3 after an
  // action. The view travels in the query of the action link, where ipsBack reads it.
  const std::string back = v.Encoded();
  d.Set("BlockHref", ui.URL("/ip_block") + "?" + back);
  d.Set("UnblockHref", ui.URL("/ip_unblock") + "?" + back);
  // Must be read before rows is moved into the page on the next line.
  d.Flag("NoRows", rows.empty());
  d.lists["Rows"] = std::move(rows);
  render(w, r, "ips", i18n::T(lang, "IP 管理"), std::move(d));
}

namespace {

// The way back to the list the action came from, rebuilt from its parsed
// values (never the raw query).
std::string ipsBack(const Request& r) { return "/ips?" + IpsQuery::From(r).Encoded(); }

}  // namespace

// Every exit redirects to the list the action came from; the outcome travels as a message in the
// session.
void HandlerContext::IpBlock(const Request& r, Response& w) const {
  const std::string back = ipsBack(r);
  auto s = ui.SessionOf(r);
  // The session can be missing when this check fails, hence the test on s. Below this point s is
  // used without one, so the code relies on ActionCheck refusing a request that has no session.
  if (!ui.ActionCheck(r)) {
    if (s) s->Fail("請求已過期，請重試");
    return ui.Redirect(w, r, back);
  }
  const std::string ip = Trimmed(webui::FormValue(r, "ip"));
  if (!isLiteralIP(ip)) {
    s->Fail("IP 格式不正確");
    return ui.Redirect(w, r, back);
  }
  if (blocker::NeverASource(ip)) {
    s->Fail("未封鎖 %v：這是未指定、廣播或群播位址，從來不是攻擊的來源", {ip});
    return ui.Redirect(w, r, back);
  }
  const std::string now = FormatLocal(SystemClock()());
  // An address already in the table is turned into a manual block: an earlier expiry is cleared
  // and blocked_at is renewed, while evidence, detected_at and offense_count keep their old
  // values.
  auto st = db->Exec(
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, detected_at, "
      "blocked_at, expires_at) VALUES (?, 'MANUAL', 'high', ?, 'blocked', 1, ?, ?, NULL) "
      "ON CONFLICT(client_ip) DO UPDATE SET status='blocked', rule_code='MANUAL', severity='high', "
      "blocked_at=excluded.blocked_at, expires_at=NULL, matched_rules=''",
      {ip, "manual block by " + s->Username, now, now});
  // Returns before the audit row and the firewall, so neither reflects a block that was not
  // stored.
  if (!st) {
    s->Fail("寫入封鎖名單失敗");
    return ui.Redirect(w, r, back);
  }
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                 {s->UserID, "block_ip", ip, "manual block", webui::ClientIP(r)});
  // Runs only after the block is stored. A failed audit write does not prevent it, as that result
  // is dropped.
  syncFirewall();
  s->Flash("已封鎖 %v", {ip});
  ui.Redirect(w, r, back);
}

// liftBlock does the work and gets the way back and two messages: one for a failed database
// update, one for an address that is not blocked.
void HandlerContext::IpUnblock(const Request& r, Response& w) const {
  liftBlock(r, w, ipsBack(r), "解封資料庫更新失敗", "解封失敗（該 IP 未在封鎖中）");
}

}  // namespace qv::web
