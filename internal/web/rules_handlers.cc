// The rules page: each detection rule's switch, threshold and window, its
// 30-day record, advisory thresholds for the day-long rules and attack paths
// the path rules do not cover yet. The page reads through the read-only pool;
// the three actions write through the writable handle and take effect at the
// next detection pass, which rereads detect_rules.
#include <charconv>
#include <limits>
#include <numeric>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/rules/rules.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

// The order of the groups on the page. groupByCategory walks this list only, so a rule whose
// category is missing from it would not be shown.
constexpr std::string_view kCategoryOrder[] = {"web_access", "web_error", "ssh", "other"};
// Counted in bytes, so a path of multi-byte characters reaches the limit sooner.
constexpr size_t kMaxAddedPath = 500;
constexpr size_t kPathSuggestionsShown = 10;

// A positive integer that detection can hold (it reads thresholds and windows
// as 32-bit values).
std::optional<int64_t> positiveInt32(std::string_view text) {
  // Parsed as 64 bits so that 2147483648 is read correctly and then refused by the range check.
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "10m", "1.5" and an empty field are all refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return v;
}

std::string categoryOf(std::string_view code) {
  const auto& cats = rules::RuleCategory();
  auto it = cats.find(code);
  // An unlisted code goes under "other", which is one of the groups shown.
  return it == cats.end() ? "other" : it->second;
}

// The rule's parameter object: stored text, else the built-in one; a text
// that does not decode gives an empty object.
nlohmann::ordered_json paramsObject(std::optional<std::string> stored, std::string_view code) {
  std::string text = stored.value_or("");
  // A reset stores NULL, which arrives here as empty text and brings the built-in parameters back.
  if (text.empty()) {
    const auto& defs = rules::DefaultParams();
    if (auto it = defs.find(code); it != defs.end()) text = it->second;
  }
  // Parsing without exceptions returns a discarded value on bad text. The empty text of a rule
  // with no built-in parameters ends the same way. The ordered type keeps the keys in sequence
  // when RulesAddPath writes the object back.
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::ordered_json::object();
  return j;
}

std::vector<std::string> pathsOf(const nlohmann::ordered_json& params) {
  std::vector<std::string> out;
  auto it = params.find("paths");
  if (it == params.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    // Entries that aren't strings are skipped, because get would throw on them.
    if (p.is_string()) out.push_back(p.get<std::string>());
  }
  return out;
}

// Records who did what, from which address. The result of the insert is ignored, so a failed
// record doesn't undo or block the action it describes.
void auditRule(const HandlerContext& hc, const Request& r, const webui::SessionPtr& s, std::string_view action,
               std::string_view target, std::string_view detail) {
  // An empty detail is stored as NULL.
  std::optional<std::string> d;
  if (!detail.empty()) d = std::string(detail);
  (void)hc.db->Exec("INSERT INTO audit_log (user_id, action, target, detail, client_ip) VALUES (?, ?, ?, ?, ?)",
                    {s ? std::optional<int64_t>(s->UserID) : std::nullopt, std::string(action), std::string(target), d,
                     webui::ClientIP(r)});
}

// Setting params to NULL drops added paths as well, since paramsObject then falls back to the
// built-in object. Severity is restored too, although RulesUpdate can't change it.
constexpr std::string_view kResetSQL =
    "UPDATE detect_rules SET enabled = ?, threshold = ?, window_minutes = ?, severity = ?, params = NULL, "
    "updated_at = qv_now() WHERE rule_code = ?";

store::Args resetArgs(std::string_view code, const rules::RuleDefault& d) {
  // The order must follow the placeholders of kResetSQL, with the rule code last.
  return {d.Enabled ? 1 : 0, d.Threshold, d.WindowMinutes, d.Severity, std::string(code)};
}

// A database-time expression evaluated once, to be bound: the engine would
// otherwise call the time function again for every row it filters.
std::string dbTime(store::DB* db, std::string_view expr) {
  // The expression becomes part of the SQL text, so it must be a fixed string from this code and
  // not request data.
  auto v = db->QueryText("SELECT " + std::string(expr));
  return v && *v ? **v : std::string();
}

}  // namespace

// Rows keep their incoming order within a group, and a category without rules gives no group.
std::vector<ruleGroup> groupByCategory(const std::vector<ruleRow>& rows) {
  std::vector<ruleGroup> out;
  const auto& labels = rules::CategoryLabels();
  for (std::string_view cat : kCategoryOrder) {
    ruleGroup g;
    g.Category = std::string(cat);
    auto l = labels.find(cat);
    // A category with no label shows its own code.
    g.Name = l == labels.end() ? g.Category : l->second;
    for (const auto& row : rows) {
      if (row.Category == cat) g.Rules.push_back(row);
    }
    if (!g.Rules.empty()) out.push_back(std::move(g));
  }
  return out;
}

// Builds one row per configured rule, then adds rows for codes found only in the hit log and after
// them codes found only among the blocked addresses. Each scan adds its sums to these rows, and
// the rates and status are worked out once both are done.
std::vector<ruleHealthRow> ruleHealth(store::DB* db, std::string_view lang) {
  std::vector<ruleHealthRow> rows;
  (void)db->Query("SELECT rule_code, rule_name FROM detect_rules ORDER BY length(rule_code), rule_code", {},
                  [&rows](const store::Row& r) {
                    auto& h = rows.emplace_back();
                    h.Code = r.Text(0);
                    h.Name = r.Text(1);
                  });
  // Rows before this index are the configured rules and keep their places; only rows after it are
  // sorted.
  const size_t rules = rows.size();
  // A code that is no rule joins after the rules in the order a scan of each
  // table by id first meets it: the smallest id of its rows in the window.
  std::vector<int64_t> firstID(rules, 0);
  size_t last = rows.size();  // the row of the previous code, as rows of one code often follow each other
  // The reference it returns holds only until the next new code, because adding a row may move the
  // vector's storage.
  auto rowFor = [&](std::string_view code, int64_t id) -> ruleHealthRow& {
    // An index equal to the size stands for no remembered row.
    if (last == rows.size() || rows[last].Code != code) {
      auto it = std::find_if(rows.begin(), rows.end(), [code](const ruleHealthRow& r) { return r.Code == code; });
      // For a new code this equals the old size, which is the index of the row appended just
      // below.
      last = static_cast<size_t>(it - rows.begin());
      if (it == rows.end()) {
        rows.emplace_back().Code = std::string(code);
        firstID.push_back(id);
      }
    }
    // Rows may arrive in time order instead of id order, so the smallest id is tracked and not
    // simply the first.
    firstID[last] = std::min(firstID[last], id);
    return rows[last];
  };
  // Codes met in one table, placed in the order of their first rows.
  auto placeNewCodes = [&](size_t from) {
    std::vector<size_t> order(rows.size() - from);
    std::iota(order.begin(), order.end(), from);
    // Indexes are sorted so that rows and firstID stay matched. With new codes at 12 and 13 and
    // first ids 90 and 40, row 13 comes before row 12.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return firstID[a] < firstID[b]; });
    std::vector<ruleHealthRow> placed;
    // The rows pass through a second vector, since writing them straight into place would
    // overwrite ones not yet moved.
    for (size_t i : order) placed.push_back(std::move(rows[i]));
    std::move(placed.begin(), placed.end(), rows.begin() + static_cast<std::ptrdiff_t>(from));
    // Ids of one table can't be compared with those of the next, so they are cleared. The
    // remembered index is dropped too, because the rows have changed places.
    firstID.assign(rows.size(), 0);
    last = rows.size();
  };
  const std::string since = dbTime(db, "qv_ago(30)");
  // The sums are taken here rather than by GROUP BY, which would sort every
  // row of the window first; the window comes from the index on pass_time,
  // which holds every column read, so no table row is visited.
  (void)db->Query("SELECT rule_code, hits, blocked, id FROM rule_hit_log WHERE pass_time > ?", {since},
                  [&](const store::Row& r) {
                    auto& h = rowFor(r.TextView(0), r.Int(3));
                    h.Hits30 += r.Int(1);
                    h.Blocked30 += r.Int(2);
                  });
  // Has to run before the next query, while firstID still holds the hit log's ids.
  placeNewCodes(rules);
  // Codes met in the hit log are settled now; the second placement starts here and leaves them
  // where they are.
  const size_t known = rows.size();
  (void)db->Query(
      "SELECT rule_code, status = 'unblocked' AND unblocked_by <> '', offense_count > 1, id FROM malicious_ip "
      "WHERE detected_at > ?",
      {since}, [&](const store::Row& r) {
        auto& h = rowFor(r.TextView(0), r.Int(3));
        // Counts blocked addresses, not hits. The two expressions in the query yield 0 or 1 per
        // row, so adding them counts the rows for which they hold.
        ++h.Sample;
        h.Unblocked += r.Int(1);
        h.Reoffense += r.Int(2);
      });
  placeNewCodes(known);
  for (auto& h : rows) {
    if (h.Sample > 0) {
      // Integer division rounds down: 2 unblocked of 7 gives 28, which stays under the limit of 30
      // used below.
      h.UnblockRate = h.Unblocked * 100 / h.Sample;
      h.ReoffenseRate = h.Reoffense * 100 / h.Sample;
    }
    std::string_view status = "—";
    // A rule with hits but no blocked address still gets a status, that of too small a sample; the
    // dash is for rules with neither.
    if (h.Sample != 0 || h.Hits30 != 0) {
      // The sample size is tested before the rates, as one unblock among four would already read
      // 25%. With 20 blocked addresses, 1 unblocked is 5% and normal, 3 are 15% and need
      // attention, and 6 are 30% and too high.
      if (h.Sample < 5) {
        status = "樣本不足";
      } else if (h.UnblockRate >= 30) {
        status = "🔴 解封率偏高";
      } else if (h.UnblockRate < 10) {
        status = "✅ 正常";
      } else {
        status = "⚠️ 需關注";
      }
    }
    h.Status = i18n::T(lang, status);
  }
  return rows;
}

namespace {

// The ordinary visitors' daily values above 0 of the last 30 days, for both
// day-long columns in one pass over the table.
struct dailyValues {
  std::vector<int64_t> errors, paths;  // err_403_404, err_404_paths
};

// Lets the set be searched with a string_view without building a string for each row. That needs
// both this marker and the transparent equal_to. The standard guarantees that a string and a view
// of the same text hash alike.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Loads the ordinary addresses into a set, then scans the window once and keeps the values of rows
// whose address is in it.
dailyValues readDailyValues(store::DB* db) {
  dailyValues out;
  // Whether an address is an ordinary visitor is looked up here: the
  // engine's own IN test per row costs more than the rest of the scan.
  std::unordered_set<std::string, textHash, std::equal_to<>> ordinary;
  (void)db->Query("SELECT client_ip FROM ip_profile WHERE category IN ('fixed_user', 'app_client', 'robot_good')", {},
                  [&ordinary](const store::Row& r) { ordinary.insert(r.Text(0)); });
  // With no ordinary visitor every row would be dropped, so the scan is skipped.
  if (ordinary.empty()) return out;
  const std::string since = dbTime(db, "DATE(qv_ago(30))");
  // No row of the window has an id below the smallest id the date index
  // gives for it; from there the table is read in order, where reaching
  // each row through the date index would be a lookup apiece.
  (void)db->Query(
      "SELECT client_ip, err_403_404, err_404_paths FROM ip_daily_stats "
      "WHERE id >= (SELECT MIN(id) FROM ip_daily_stats INDEXED BY idx_ip_daily_date WHERE stat_date > ?) "
      "AND stat_date > ? AND (err_403_404 > 0 OR err_404_paths > 0)",
      {since, since}, [&](const store::Row& r) {
        if (!ordinary.contains(r.TextView(0))) return;
        // The query lets a row through when either figure is above 0, so each is tested again: 12
        // errors and 0 paths adds to errors only.
        if (r.Int(1) > 0) out.errors.push_back(r.Int(1));
        if (r.Int(2) > 0) out.paths.push_back(r.Int(2));
      });
  return out;
}

// Nearest rank: the value at ceil(0.95 n) - 1 in ascending order, and n.
std::pair<int64_t, int64_t> nearestRank95(std::vector<int64_t> values) {
  // The vector is taken by value because the selection below reorders it.
  const auto n = static_cast<int64_t>(values.size());
  if (n == 0) return {0, 0};
  // Adding 99 before dividing by 100 rounds up. For n = 30 this is 2949 / 100 = 29, so index 28,
  // the 29th smallest; for n = 1 it is index 0.
  const int64_t idx = std::clamp<int64_t>((95 * n + 99) / 100 - 1, 0, n - 1);
  // Only the element at idx has to be in its sorted place, which costs less than sorting
  // everything.
  std::nth_element(values.begin(), values.begin() + idx, values.end());
  return {values[idx], n};
}

}  // namespace

// The column name is compared with the two known ones and never reaches the SQL; another name
// gives zero for both value and count.
std::pair<int64_t, int64_t> p95Of(store::DB* db, std::string_view column) {
  if (column == "err_403_404") return nearestRank95(readDailyValues(db).errors);
  if (column == "err_404_paths") return nearestRank95(readDailyValues(db).paths);
  return {0, 0};
}

// The suggestions are advice only: nothing is written here, and a new threshold is stored only
// through RulesUpdate.
std::vector<thresholdSuggestion> thresholdSuggestions(store::DB* db) {
  struct spec {
    std::string_view code, column;
    int64_t floor;
  };
  // The last number is the lowest threshold that may be suggested for the rule, so quiet traffic
  // doesn't lead to one that ordinary visitors would soon reach.
  static constexpr spec kSpecs[] = {{"R7", "err_403_404", 50}, {"R8", "err_404_paths", 5}};
  std::vector<thresholdSuggestion> out;
  std::optional<dailyValues> daily;
  for (const auto& sp : kSpecs) {
    std::optional<thresholdSuggestion> s;
    (void)db->Query("SELECT rule_name, enabled, threshold, window_minutes FROM detect_rules WHERE rule_code = ?",
                    {std::string(sp.code)}, [&](const store::Row& r) {
                      // Created only when the row exists, so a rule missing from the table is left
                      // out of the result.
                      s.emplace();
                      s->Code = std::string(sp.code);
                      s->Name = r.Text(0);
                      s->Enabled = r.Int(1) != 0;
                      s->Current = r.Int(2);
                      s->Window = r.Int(3);
                    });
    if (!s) continue;
    // Read on first need and shared by both rules, so the large table is scanned at most once, and
    // not at all when neither rule exists.
    if (!daily) daily = readDailyValues(db);
    std::tie(s->P95, s->Sample) = nearestRank95(sp.column == "err_403_404" ? daily->errors : daily->paths);
    // The sample counts daily values, not visitors: one visitor seen on 30 days is enough.
    s->OK = s->Sample >= 30;
    // Twice the percentile, but no less than the floor. For R7 a percentile of 40 gives 80, while
    // 20 gives 40 and is raised to 50.
    if (s->OK) s->Suggested = std::max(2 * s->P95, sp.floor);
    out.push_back(std::move(*s));
  }
  return out;
}

std::vector<std::string> rulePathPatterns(store::DB* db, std::string_view code) {
  // Stays empty both for a missing rule and for NULL parameters, and either way the built-in list
  // applies.
  std::optional<std::string> stored;
  (void)db->Query("SELECT params FROM detect_rules WHERE rule_code = ?", {std::string(code)},
                  [&](const store::Row& r) { stored = r.OptText(0); });
  return pathsOf(paramsObject(stored, code));
}

// Used both to filter suggestions and to refuse additions, so a path offered on the page is not
// turned down here when it is submitted.
bool pathTooGeneric(std::string_view path) {
  // The SQL LIKE wildcards don't count, as they match anything. "/a%_b" has three literal
  // characters and is too generic; "/%.php" has five and passes this test.
  const auto literal = std::count_if(path.begin(), path.end(), [](char c) { return c != '%' && c != '_'; });
  if (literal < 5) return true;
  const std::string lower = AsciiLower(path);
  // These are compared with the whole path, so "/blog/index.php" is not caught here.
  for (std::string_view common : {"/robots.txt", "/favicon.ico", "/index.php", "/index.html", "/sitemap.xml"}) {
    if (lower == common) return true;
  }
  return HasPrefix(lower, "/.well-known/");
}

// Lists frequently seen attack paths that contain no pattern of R2 or R10, compared without regard
// to case, most frequent first.
std::vector<pathSuggestion> pathSuggestions(store::DB* db, size_t max) {
  std::vector<std::string> patterns = rulePathPatterns(db, "R2");
  for (auto& p : rulePathPatterns(db, "R10")) patterns.push_back(std::move(p));
  for (auto& p : patterns) p = AsciiLower(p);
  std::vector<pathSuggestion> out;
  (void)db->Query(
      "SELECT path, COUNT(*) AS n FROM attack_path_seen GROUP BY path HAVING n >= 3 ORDER BY n DESC, path LIMIT 100",
      {}, [&](const store::Row& r) {
        // Returning here skips one row and doesn't end the query. The filters run after the
        // query's limit of 100 paths, so fewer than max may remain even if more paths exist.
        if (out.size() >= max || r.IsNull(0)) return;
        std::string path = r.Text(0);
        if (pathTooGeneric(path)) return;
        const std::string lower = AsciiLower(path);
        for (const auto& p : patterns) {
          // An empty pattern would be found in every path and suppress all suggestions.
          if (!p.empty() && lower.find(p) != std::string::npos) return;
        }
        out.push_back({std::move(path), r.Int(1)});
      });
  return out;
}

// The rule table is the one part the page can't do without, so a failure there answers 500. Failed
// queries in the helpers for the other sections only leave those with fewer or no entries.
void HandlerContext::Rules(const Request& r, Response& w) const {
  const std::string lang = ui.LangFor(r);
  std::vector<ruleRow> rows;
  const auto& defaults = rules::RuleDefaults();
  auto st = rdb->Query(
      "SELECT rule_code, rule_name, enabled, threshold, window_minutes, severity, "
      "COALESCE(params, '') <> '', updated_at FROM detect_rules ORDER BY length(rule_code), rule_code",
      {}, [&](const store::Row& q) {
        ruleRow row;
        row.Code = q.Text(0);
        row.Name = q.Text(1);
        row.Enabled = q.Int(2) != 0;
        row.Threshold = q.Int(3);
        row.Window = q.Int(4);
        row.Severity = q.Text(5);
        row.HasParams = q.Int(6) != 0;
        row.UpdatedAt = q.Text(7);
        row.Category = categoryOf(row.Code);
        if (auto d = defaults.find(row.Code); d != defaults.end()) {
          row.HasDefault = true;
          // Severity and parameters are not compared, so a rule with added paths can still count
          // as default; HasParams reports those separately.
          row.IsDefault = row.Enabled == d->second.Enabled && row.Threshold == d->second.Threshold &&
                          row.Window == d->second.WindowMinutes;
        }
        rows.push_back(std::move(row));
      });
  if (!st) {
    w.status = 500;
    w.set_content(st.error().message(), "text/plain; charset=utf-8");
    return;
  }

  PageData d;
  const std::string updateHref = ui.URL("/rules_update"), resetHref = ui.URL("/rules_reset");
  const std::string addHref = ui.URL("/rules_addpath");
  d.Set("UpdateHref", updateHref).Set("ResetHref", resetHref).Set("AddPathHref", addHref);
  for (const auto& row : rows) {
    PageData f;
    f.Set("Code", row.Code);
    d.lists["Forms"].push_back(std::move(f));
  }
  for (const auto& g : groupByCategory(rows)) {
    PageData gd;
    gd.Set("Label", i18n::T(lang, g.Name));
    for (const auto& row : g.Rules) {
      PageData rd;
      rd.Set("Code", row.Code).Set("Name", i18n::T(lang, row.Name)).Flag("HasParams", row.HasParams);
      rd.Set("Severity", row.Severity).Flag("Enabled", row.Enabled);
      rd.Set("Threshold", std::to_string(row.Threshold)).Set("Window", std::to_string(row.Window));
      rd.Flag("IsDefault", row.IsDefault).Flag("HasDefault", row.HasDefault);
      gd.lists["Rules"].push_back(std::move(rd));
    }
    d.lists["Groups"].push_back(std::move(gd));
  }
  d.Flag("HasGroups", !rows.empty());

  for (const auto& h : ruleHealth(rdb, lang)) {
    PageData hd;
    // Without a sample the stored rate of 0 would look like a measured 0%, so a dash is shown.
    auto rate = [&h](int64_t v) { return h.Sample != 0 ? std::to_string(v) + "%" : std::string("—"); };
    // Codes that belong to no configured rule have no name to translate.
    hd.Set("Code", h.Code).Set("Name", h.Name.empty() ? "" : i18n::T(lang, h.Name));
    hd.Set("Hits30", webui::FormatNum(h.Hits30)).Set("Blocked30", webui::FormatNum(h.Blocked30));
    hd.Set("Sample", webui::FormatNum(h.Sample)).Set("Unblocked", webui::FormatNum(h.Unblocked));
    hd.Set("UnblockRate", rate(h.UnblockRate)).Set("Reoffense", webui::FormatNum(h.Reoffense));
    hd.Set("ReoffenseRate", rate(h.ReoffenseRate)).Set("Status", h.Status);
    d.lists["Health"].push_back(std::move(hd));
  }
  // The list comes into being with its first entry, so a missing key means no rows. Reading it
  // with [] before this point would create it and break the test.
  d.Flag("NoHealth", d.lists.count("Health") == 0);

  for (const auto& s : thresholdSuggestions(rdb)) {
    PageData sd;
    sd.Set("Code", s.Code).Set("Name", i18n::T(lang, s.Name)).Set("Current", webui::FormatNum(s.Current));
    sd.Set("P95", s.OK ? webui::FormatNum(s.P95) : "—").Flag("OK", s.OK);
    sd.Set("Suggested", s.OK ? webui::FormatNum(s.Suggested) : "—").Set("Sample", webui::FormatNum(s.Sample));
    // SuggestedValue holds plain digits, the form RulesUpdate can parse, while Suggested is
    // formatted for display.
    sd.Set("SuggestedValue", std::to_string(s.Suggested)).Set("Window", std::to_string(s.Window));
    // Apply and Matches exclude each other, and both are off when the sample is too small.
    sd.Flag("Enabled", s.Enabled).Flag("Apply", s.OK && s.Suggested != s.Current);
    sd.Flag("Matches", s.OK && s.Suggested == s.Current);
    d.lists["Suggestions"].push_back(std::move(sd));
  }
  d.Flag("HasSuggestions", d.lists.count("Suggestions") > 0);

  for (const auto& p : pathSuggestions(rdb, kPathSuggestionsShown)) {
    PageData pd;
    // Path keeps the exact text for adding it to a rule. PathText has the bidirectional control
    // characters escaped, so that they can't reorder what the reader sees.
    pd.Set("Path", p.Path).Set("PathText", EscapeBidiControls(p.Path)).Set("Attackers", webui::FormatNum(p.Attackers));
    d.lists["PathSuggest"].push_back(std::move(pd));
  }
  d.Flag("HasPaths", d.lists.count("PathSuggest") > 0);
  render(w, r, "rules", i18n::T(lang, "偵測規則"), std::move(d));
}

void HandlerContext::RulesUpdate(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/rules");
  if (!s) return;
  const std::string code = Trimmed(webui::FormValue(r, "code"));
  const auto threshold = positiveInt32(Trimmed(webui::FormValue(r, "threshold")));
  const auto window = positiveInt32(Trimmed(webui::FormValue(r, "window")));
  // An unticked box sends nothing at all, which reads as off.
  const bool enabled = webui::FormValue(r, "enabled") == "1";
  // Both numbers must be valid before anything is written, so a bad window doesn't leave a new
  // threshold behind.
  if (!threshold || !window) {
    s->Fail("閾值與時間窗必須是 ≥1 的整數");
    return ui.Redirect(w, r, "/rules");
  }
  auto changed = db->ExecChanges(
      "UPDATE detect_rules SET enabled = ?, threshold = ?, window_minutes = ?, updated_at = qv_now(), "
      "user_modified = 1 WHERE rule_code = ?",
      {enabled ? 1 : 0, *threshold, *window, code});
  // A failed statement and a code that matches no row are different cases: the second is not an
  // error, and it changes nothing and is not audited.
  if (!changed) {
    s->Fail("規則更新失敗：%v", {changed.error().message()});
  } else if (*changed > 0) {
    auditRule(*this, r, s, "rule_update", code,
              Sprintf("enabled=%d threshold=%d window=%d", enabled ? 1 : 0, *threshold, *window));
    s->Flash("規則 %v 已更新（下一輪偵測 pass 生效）", {code});
  }
  ui.Redirect(w, r, "/rules");
}

// Accepts either one rule code or the word "all", which therefore can't serve as a rule code.
void HandlerContext::RulesReset(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/rules");
  if (!s) return;
  const std::string code = Trimmed(webui::FormValue(r, "code"));
  const auto& defaults = rules::RuleDefaults();
  if (code == "all") {
    // Every rule or none: a failure part-way leaves the table as it was.
    auto run = [&]() -> Status {
      auto tx = db->Begin();
      if (!tx) return std::unexpected(tx.error());
      // Covers the rules with built-in defaults; a row with any other code is left alone. An early
      // return skips the commit.
      for (const auto& [c, def] : defaults) {
        if (auto st = tx->conn().Exec(kResetSQL, resetArgs(c, def)); !st) return st;
      }
      return tx->Commit();
    };
    if (auto st = run(); !st) {
      s->Fail("規則更新失敗：%v", {st.error().message()});
    } else {
      // Written after the commit, so the log doesn't claim a reset that was rolled back.
      auditRule(*this, r, s, "rules_reset_all", "all", "");
      s->Flash("全部規則已回復預設值");
    }
  } else if (auto d = defaults.find(code); d != defaults.end()) {
    if (auto st = db->Exec(kResetSQL, resetArgs(code, d->second)); !st) {
      s->Fail("規則更新失敗：%v", {st.error().message()});
    } else {
      auditRule(*this, r, s, "rule_reset", code, "");
      s->Flash("規則 %v 已回復預設值", {code});
    }
  } else {
    s->Fail("未知的規則代碼");
  }
  ui.Redirect(w, r, "/rules");
}

void HandlerContext::RulesAddPath(const Request& r, Response& w) const {
  auto s = checkedAction(r, w, "/rules");
  if (!s) return;
  const std::string code = Trimmed(webui::FormValue(r, "code"));
  const std::string path = Trimmed(webui::FormValue(r, "path"));
  // Only these two rules take paths here, the same two whose patterns pathSuggestions checks. The
  // posted values are checked again because a form can carry something the page didn't offer.
  if ((code != "R2" && code != "R10") || path.empty() || path.size() > kMaxAddedPath || pathTooGeneric(path)) {
    s->Fail("無效的規則代碼或路徑（過短/過於泛用的路徑會誤傷正常流量，不可加入）");
    return ui.Redirect(w, r, "/rules");
  }
  // Read, append and write under the write lock, so two additions at once
  // both land.
  enum class outcome { added, duplicate, unencodable, failed };
  std::string cause;
  // The transaction is local to this lambda and is over when it returns. The audit record, which
  // goes through the same writable handle, is written only after that.
  auto run = [&]() -> outcome {
    auto tx = db->Begin();
    if (!tx) {
      cause = tx.error().message();
      return outcome::failed;
    }
    std::optional<std::string> stored;
    if (auto st = tx->conn().Query("SELECT params FROM detect_rules WHERE rule_code = ?", {code},
                                   [&](const store::Row& q) { stored = q.OptText(0); });
        !st) {
      cause = st.error().message();
      return outcome::failed;
    }
    // For a rule without stored parameters this is the built-in object, so its default paths are
    // saved together with the new one. Storing the new path alone would replace them.
    auto params = paramsObject(stored, code);
    std::vector<std::string> list = pathsOf(params);
    const std::string lower = AsciiLower(path);
    for (const auto& p : list) {
      // Case is ignored when looking for duplicates, but the path is stored as it was typed.
      if (AsciiLower(p) == lower) return outcome::duplicate;
    }
    list.push_back(path);
    // Replaces this one key, so the rule's other parameters survive.
    params["paths"] = list;
    std::string text;
    try {
      // dump throws when a string isn't valid UTF-8, which a posted path may contain. Catching it
      // here turns that into a message.
      text = params.dump();
    } catch (const nlohmann::json::exception& e) {
      cause = e.what();
      return outcome::unencodable;
    }
    if (auto st = tx->conn().Exec(
            "UPDATE detect_rules SET params = ?, updated_at = qv_now(), user_modified = 1 WHERE rule_code = ?",
            {text, code});
        !st) {
      cause = st.error().message();
      return outcome::failed;
    }
    // Until this succeeds nothing is stored, so a failed commit is reported like a failed update.
    if (auto st = tx->Commit(); !st) {
      cause = st.error().message();
      return outcome::failed;
    }
    return outcome::added;
  };
  switch (run()) {
    case outcome::added:
      // Only a path that was really added is audited; the other outcomes changed nothing.
      auditRule(*this, r, s, "rule_add_path", code, path);
      s->Flash("已將路徑加入 %v（下一輪偵測 pass 生效）", {code});
      break;
    case outcome::duplicate:
      s->Fail("該路徑已在 %v 清單中", {code});
      break;
    case outcome::unencodable:
      s->Fail("參數序列化失敗：%v", {cause});
      break;
    case outcome::failed:
      s->Fail("更新失敗：%v", {cause});
      break;
  }
  ui.Redirect(w, r, "/rules");
}

}  // namespace qv::web
