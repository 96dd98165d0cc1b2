// The block list: every address being blocked, why and how severely, what
// the firewall really enforces, and lifting one block.
#include <set>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"
#include "internal/web/pages.h"

namespace qv::web {

namespace {

// Builds the block list page and handles the request that lifts a block. The page handler first
// reduces the query parameters to known values, then builds one set of SQL conditions that both
// the count and the row query use, with user text always bound as arguments. The count limits the
// page number before any row is read, and the firewall's own state is added last. Lifting a block
// goes the other way: the database row is changed first, an audit entry follows, and only then is
// the firewall synchronised from the database.
constexpr int64_t kBlocklistPageSize = 50;

// The schema indexes these two expressions as written here
// (idx_malicious_status_sevdate): keep them word for word alike.
constexpr std::string_view kSeverityRank =
    "CASE severity WHEN 'high' THEN 1 WHEN 'medium' THEN 2 WHEN 'low' THEN 3 ELSE 4 END";

// The ORDER BY text of a sort key and direction ("ASC" or "DESC"); an
// unknown key orders as "blocked". Only fixed fragments reach the SQL.
std::string blocklistOrder(std::string_view key, std::string_view dir) {
  const std::string d(dir);
  if (key == "sevdate") {
    // The direction applies to the date only; severity always runs from high to low. A block time
    // that is NULL or empty is replaced by the detection time, so such rows still sort by a date.
    return std::string(kSeverityRank) + " ASC, COALESCE(NULLIF(blocked_at,''), detected_at) " + d + ", id DESC";
  }
  static const std::pair<std::string_view, std::string_view> cols[] = {
      {"severity", kSeverityRank}, {"ip", "client_ip"},      {"rule", "rule_code"}, {"offense", "offense_count"},
      {"detected", "detected_at"}, {"blocked", "blocked_at"}, {"expires", "expires_at"},
  };
  std::string_view expr = "blocked_at";
  for (const auto& [k, e] : cols) {
    if (k == key) expr = e;
  }
  return std::string(expr) + " " + d + ", id DESC";
}

// Must accept the same keys as blocklistOrder. A key added only there would be turned into
// "blocked" by the handler before it could take effect.
bool knownBlocklistSort(std::string_view key) {
  for (std::string_view k : {"severity", "ip", "rule", "offense", "detected", "blocked", "expires", "sevdate"}) {
    if (k == key) return true;
  }
  return false;
}

// The other rules of the judgement, in stored order, repeats kept.
std::vector<std::string> alsoRules(std::string_view matched, std::string_view rule) {
  std::vector<std::string> out;
  for (const auto& piece : Split(matched, ",")) {
    // With the rule "A", the stored text "A,B,,B" gives B and B: the rule itself and empty pieces
    // are dropped. The comparison is exact, without trimming.
    if (!piece.empty() && piece != rule) out.push_back(piece);
  }
  return out;
}

}  // namespace

// A stored source can be a comma-separated list, so the distinct column values are split again and
// the set removes members that occur in several lists. The recursion takes the smallest source,
// then the smallest one greater than it, until MIN finds nothing and returns NULL, which the outer
// SELECT leaves out.
std::vector<SourceOption> BlockSourceOptions(store::DB* rdb) {
  std::set<std::string> members;
  bool empty = false;
  // The distinct sources, found by stepping through the source index from
  // one value to the next instead of reading every blocked row.
  auto st = rdb->Query(
      "WITH RECURSIVE s(v) AS (SELECT MIN(source) FROM malicious_ip WHERE status='blocked' UNION ALL "
      "SELECT (SELECT MIN(source) FROM malicious_ip WHERE status='blocked' AND source > s.v) FROM s "
      "WHERE s.v IS NOT NULL) SELECT v FROM s WHERE v IS NOT NULL",
      {},
                       [&](const store::Row& row) {
                         if (row.IsNull(0)) return;
                         const std::string v = row.Text(0);
                         if (v.empty()) {
                           // Blocks without a source are noted apart from the names, because an
                           // empty string would be dropped as a member.
                           empty = true;
                           return;
                         }
                         for (const auto& piece : Split(v, ",")) {
                           std::string t = Trimmed(piece);
                           if (!t.empty()) members.insert(std::move(t));
                         }
                       });
  // After a failed query the members already collected are discarded too, so no partial list is
  // offered.
  if (!st) return {};
  return sourceOptionList(std::move(members), empty);
}

int64_t PageArg(std::string_view text) {
  auto v = ParseDecimal(TrimSpace(text));
  // Blank text, anything that isn't a number, zero and negatives all give page 1; " 7 " gives 7,
  // and large numbers are capped at kMaxPageArg.
  return v && *v > 1 ? std::min<int64_t>(*v, kMaxPageArg) : 1;
}

void HandlerContext::Blocklist(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  const std::string q = Trimmed(webui::QueryValue(r, "q"));
  const std::string src = Trimmed(webui::QueryValue(r, "src"));
  std::string sort = webui::QueryValue(r, "sort");
  // Replaced here rather than left to blocklistOrder, so that the header and page links built from
  // sort carry the order really in use.
  if (!knownBlocklistSort(sort)) sort = "blocked";
  const std::string dir = webui::QueryValue(r, "dir") == "asc" ? "asc" : "desc";

  std::string filters;
  store::Args args;
  if (!q.empty()) {
    filters += " AND (client_ip LIKE ? OR rule_code LIKE ?)";
    // One argument for each of the two marks. Arguments are bound by position, so they must be
    // added in the order in which the conditions are written.
    args.emplace_back("%" + q + "%");
    args.emplace_back("%" + q + "%");
  }
  // A lone dash selects blocks without a source, since an empty parameter already means no filter.
  if (src == "-") {
    filters += " AND source = ''";
  } else if (!src.empty()) {
    // Commas around both sides make this a match on whole members: "web,ssh" becomes ",web,ssh,",
    // which contains ",ssh," but not ",ss,".
    filters += " AND ',' || source || ',' LIKE ?";
    args.emplace_back("%," + src + ",%");
  }

  // A filtered count reads every blocked row anyway: in table order, not
  // through an index of the status.
  const std::string where = " WHERE status='blocked'" + filters;
  // The unary plus leaves the value as it is but keeps SQLite from using an index for this term.
  const std::string countWhere = (filters.empty() ? " WHERE status='blocked'" : " WHERE +status='blocked'") + filters;
  // A failed query and a missing value both count as 0, which leads to a single page.
  const int64_t total =
      rdb->QueryInt("SELECT COUNT(*) FROM malicious_ip" + countWhere, args).value_or(0).value_or(0);
  // Rounds up: 101 rows at 50 a page give (101 + 49) / 50 = 3, and 100 give 2. The minimum of 1
  // keeps the page number from becoming 0 and the offset from going negative.
  const int64_t totalPages = std::max<int64_t>(1, (total + kBlocklistPageSize - 1) / kBlocklistPageSize);
  // A page past the end shows the last one, as can happen when blocks were lifted since the link
  // was made.
  const int64_t page = std::min(PageArg(webui::QueryValue(r, "p")), totalPages);

  PageData d;
  const bool filtered = !q.empty() || !src.empty();
  std::vector<PageData> rows;
  // Added only after the count has run, because the count has no marks for them. They come last to
  // match LIMIT and OFFSET; page 3 skips 100 rows.
  args.emplace_back(kBlocklistPageSize);
  args.emplace_back((page - 1) * kBlocklistPageSize);
  // The page's ids are picked first (a sort of small records: every order
  // ends with the id, so it is total), then their rows are read.
  const std::string order = " ORDER BY " + blocklistOrder(sort, dir == "asc" ? "ASC" : "DESC");
  (void)rdb->Query(
      "SELECT id, client_ip, rule_code, severity, evidence, offense_count, detected_at, blocked_at, expires_at, "
      "source, matched_rules FROM malicious_ip WHERE id IN (SELECT id FROM malicious_ip" + where + order +
          " LIMIT ? OFFSET ?)" + order,
      args, [&](const store::Row& row) {
        PageData b;
        const std::string ip = row.Text(1);
        const std::string rule = row.Text(2);
        const auto blockedAt = row.OptText(7);
        const std::string detectedAt = row.Text(6);
        const auto expires = row.OptText(8);
        b.Set("ID", std::to_string(row.Int(0)));
        b.Set("IP", ip);
        b.Set("IPHref", ui.URL("/ips") + "?q=" + webui::QueryEscape(ip));
        b.Flag("NotEnforced", NotEnforced(blockedAt, detectedAt));
        b.Set("Rule", rule);
        b.Set("RuleName", i18n::T(lang, RuleName(rule)));
        b.Set("Category", i18n::T(lang, RuleCategoryLabel(rule)));
        const auto also = alsoRules(row.Text(10), rule);
        b.Set("AlsoRules", Join(also, i18n::T(lang, "、")));
        b.Set("Severity", row.Text(3));
        b.Set("SeverityLabel", i18n::T(lang, row.Text(3)));
        for (const auto& label : SourceLabels(row.Text(9))) {
          b.lists["Sources"].push_back(PageData().Set("Label", i18n::T(lang, label)));
        }
        b.Set("Offense", std::to_string(row.Int(5)));
        // A row without a block time shows when it was detected instead; a missing expiry below is
        // shown as permanent.
        b.Set("When", blockedAt ? *blockedAt : detectedAt);
        b.Set("Expires", expires ? *expires : i18n::T(lang, "永久"));
        b.Set("Evidence", EscapeBidiControls(row.OptText(4).value_or("")));
        b.Set("Confirm", i18n::Tf(lang, "確定解除封鎖 %v？", ip));
        rows.push_back(std::move(b));
      });
  // Has to be read before the rows are moved into d further down.
  d.Flag("NoRows", rows.empty());
  d.Set("EmptyText", i18n::T(lang, filtered ? "沒有符合條件的封鎖紀錄" : "目前沒有封鎖中的 IP"));
  d.lists["Rows"] = std::move(rows);

  d.Set("TotalText", i18n::Tf(lang, "共 %v 個封鎖中的 IP ·", total));
  d.Set("ExportHref", ui.URL("/export") + "?type=blocklist");
  d.Set("ListHref", ui.URL("/blocklist"));
  d.Set("Query", q).Set("SrcFilter", src).Set("Sort", sort).Set("Dir", dir);
  d.Flag("Filtered", filtered);
  // The options come from all blocked rows, not the filtered ones, so the other sources can still
  // be chosen while a filter is active.
  for (const auto& o : BlockSourceOptions(rdb)) {
    d.lists["Sources"].push_back(
        PageData().Set("Value", o.Value).Set("Label", i18n::T(lang, o.Label)).Flag("Selected", o.Value == src));
  }
  // The loop creates the "Sources" entry with its first option, so the entry's presence alone
  // tells whether there are any.
  d.Flag("HasSources", d.lists.count("Sources") > 0);

  d.Flag("Pager", totalPages > 1);
  // Both links carry the sort, direction and filters along. At either end the link is left unset.
  if (page > 1) d.Set("PrevHref", webui::BlocklistPageLink(base, page - 1, sort, dir, q, src));
  if (page < totalPages) d.Set("NextHref", webui::BlocklistPageLink(base, page + 1, sort, dir, q, src));
  d.Set("PageText", i18n::Tf(lang, "第 %v / %v 頁", page, totalPages));
  d.Set("Page", std::to_string(page)).Set("TotalPages", std::to_string(totalPages));

  struct Head {
    std::string_view key, label;
  };
  // Each key here must be one that knownBlocklistSort accepts, and it also forms the names of the
  // two template values, such as "Sort_ip" and "SortLabel_ip".
  for (const Head& h : {Head{"severity", "危害"}, Head{"sevdate", "＋日期"}, Head{"ip", "IP"}, Head{"rule", "規則"},
                        Head{"offense", "累犯"}, Head{"blocked", "封鎖時間"}, Head{"expires", "到期"}}) {
    const auto link = webui::BlocklistSortLink(base, sort, dir, h.key, i18n::T(lang, h.label), q, src);
    d.Set("Sort_" + std::string(h.key), link.Href);
    d.Set("SortLabel_" + std::string(h.key), link.Label + link.Marker);
  }

  // What the firewall really enforces.
  const auto status = blocker::Status();
  d.Flag("Truncated", status.Truncated);
  if (status.Truncated) {
    d.Set("TruncFigures", i18n::Tf(lang, "資料庫有 %d 筆封鎖中，防火牆只載入最新的 %d 筆（上限 %d）。",
                                   status.Enforced + status.Dropped, status.Enforced, status.Limit));
    d.Set("TruncDropped",
          i18n::Tf(lang, "%d 筆較舊的封鎖仍記錄在資料庫，但目前『沒有實際擋下流量』——下表以標記標示。", status.Dropped));
    d.Set("TruncSince", i18n::Tf(lang, "生效範圍：%s 之後封鎖的。", webui::FmtTime(status.EnforcedSince)));
  }
  std::vector<blocker::UnenforcedEntry> unenforced;
  std::string unenforcedErr;
  // On failure only the error text reaches the page; the list is shown only when this call
  // succeeded.
  if (auto st = blocker::UnenforcedTargets(*rdb, unenforced); !st) unenforcedErr = st.error().message();
  const bool syncedEver = !blocker::SyncState(rdb).LastSuccess.empty();
  d.Set("UnenforcedErr", unenforcedErr);
  if (unenforcedErr.empty() && !unenforced.empty()) {
    d.Flag("HasUnenforced", true);
    for (const auto& e : unenforced) {
      d.lists["Unenforced"].push_back(
          PageData()
              .Set("Target", e.IsBatch() ? i18n::T(lang, "整批（此後端不提供逐筆結果）") : e.Target)
              .Set("Direction", i18n::T(lang, e.Direction == "del" ? "解除封鎖" : "封鎖"))
              .Set("Covers", std::to_string(e.Covers))
              .Set("Stage", e.Stage)
              .Set("Backend", e.Backend)
              .Set("FirstSeen", e.FirstSeenAt)
              .Set("Err", e.Err));
    }
  }
  // An empty list says little if no sync has ever succeeded, so that state gets its own flag,
  // raised only when there is neither an error nor an entry to show.
  d.Flag("NeverSynced", unenforcedErr.empty() && unenforced.empty() && !syncedEver);
  d.Set("UnblockHref", ui.URL("/unblock"));
  render(w, r, "blocklist", i18n::T(lang, "封鎖清單"), std::move(d));
}

void HandlerContext::syncFirewall() const {
  // A failure is logged and not returned: the database change already stands, and the caller
  // continues with its redirect.
  if (auto st = blocker::SyncFirewall(*db, cfg); !st) {
    log::Printf("WARNING: [web] firewall sync after a console change failed: {}", st.error().message());
  }
}

// Every path ends in a redirect to back, with the outcome left as a message in the session. The
// two failure texts come from the caller: one for a failed write, one for an address that is not
// blocked.
void HandlerContext::liftBlock(const Request& r, Response& w, std::string_view back, std::string_view dbFailed,
                               std::string_view notBlocked) const {
  auto s = ui.SessionOf(r);
  auto redirect = [&] { ui.Redirect(w, r, back); };
  if (!ui.ActionCheck(r)) {
    // The session may be absent when the check fails, hence the test. Further down s is used
    // without one, since the code takes a passed check to mean that a session exists.
    if (s) s->Fail("請求已過期，請重試");
    return redirect();
  }
  const std::string ip = Trimmed(webui::FormValue(r, "ip"));
  // The status condition makes a repeated request harmless: the second finds no blocked row and
  // changes nothing. The offense count at this moment is copied in the same statement, so the two
  // can't drift apart.
  auto changed = db->ExecChanges(
      "UPDATE malicious_ip SET status='unblocked', unblocked_at=?, unblocked_by=?, "
      "unblocked_offense_count=offense_count WHERE client_ip=? AND status='blocked'",
      {FormatLocal(SystemClock()()), s->Username, ip});
  if (!changed) {
    s->Fail(dbFailed);
    return redirect();
  }
  // A statement that ran but matched no row is not a database error, so it gets the other message,
  // and neither an audit entry nor a sync follows.
  if (*changed == 0) {
    s->Fail(notBlocked);
    return redirect();
  }
  (void)db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                 {s->UserID, "unblock_ip", ip, "manual unblock", webui::ClientIP(r)});
  // Comes after the update, because the sync works from the database and would otherwise still
  // find the address blocked.
  syncFirewall();
  s->Flash("已解除封鎖 %v", {ip});
  redirect();
}

void HandlerContext::Unblock(const Request& r, Response& w) const {
  // The second text covers an address that was never blocked as well as one already lifted, since
  // the update can't tell them apart.
  liftBlock(r, w, "/blocklist", "解封資料庫寫入失敗", "解封失敗（該 IP 未處於封鎖狀態）");
}

}  // namespace qv::web
