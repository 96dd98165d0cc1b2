// One SQL query per rule over the log tables. Every query returns
// (client_ip, c) rows grouped by address; values reach SQL only as bound
// parameters and the texts are assembled from the fixed fragments below.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <tuple>
#include <utility>

#include "internal/base/interner.h"
#include "internal/rules/rules.h"

namespace qv::rules {

namespace {

using namespace std::chrono;

constexpr std::string_view kPathExpr = "COALESCE(NULLIF(path_norm,''), path)";

// Path expressions that any client received a 2xx answer for inside the
// window. Takes since and until. Materialized so that it is computed once
// however often the query refers to it, and "+status" keeps the status index
// (which spans every day held) out of it: the window's time range is the
// narrow one.
constexpr std::string_view kGoodPath =
    "WITH good_path AS MATERIALIZED (SELECT DISTINCT COALESCE(NULLIF(path_norm,''), path) p FROM access_log WHERE "
    "req_time BETWEEN ? AND ? AND +status BETWEEN 200 AND 299)";

// A page-like path: not the root, not a well-known file (raw path), not a
// static asset (by the extension of the path expression).
const std::string& pageLike() {
  static const std::string text = [] {
    std::string s = "path != '/' AND path NOT IN ('/robots.txt','/favicon.ico','/sitemap.xml')";
    for (const char* ext :
         {"css", "js", "png", "jpg", "jpeg", "gif", "svg", "ico", "woff", "woff2", "ttf", "map", "webp"}) {
      s += fmt::format(" AND {} NOT LIKE '%.{}'", kPathExpr, ext);
    }
    return s;
  }();
  return text;
}

// A page-like path that nobody got a 2xx answer for in the window.
const std::string& probeCondition() {
  static const std::string text = pageLike() + fmt::format(" AND {} NOT IN (SELECT p FROM good_path)", kPathExpr);
  return text;
}

// The address's 2xx answers, times 100, stay below limit percent of
// (2xx answers + e). Appended to a HAVING clause; takes the limit.
std::string successFilter(std::string_view e) {
  return fmt::format(
      " AND SUM(CASE WHEN status BETWEEN 200 AND 299 THEN 1 ELSE 0 END) * 100 < ? * (SUM(CASE WHEN status BETWEEN "
      "200 AND 299 THEN 1 ELSE 0 END) + {})",
      e);
}

std::string wrap(std::string_view fragment) { return fmt::format("%{}%", fragment); }

struct Query {
  std::string sql;
  store::Args args;

  void add(std::string_view text) { sql += text; }
  template <typename T>
  void bind(const T& v) {
    args.emplace_back(v);
  }
  void orList(std::string_view column, const std::vector<std::string>& fragments) {
    auto [text, values] = likeOr(column, fragments);
    sql += text;
    for (auto& v : values) args.emplace_back(std::move(v));
  }
  // [× list] " AND <column> NOT LIKE ?" with each fragment wrapped.
  void notLikeEach(std::string_view column, const std::vector<std::string>& fragments) {
    for (const auto& f : fragments) {
      sql += fmt::format(" AND {} NOT LIKE ?", column);
      args.emplace_back(wrap(f));
    }
  }
};

Result<Hits> run(store::Conn& conn, const Query& q) {
  Hits out;
  auto st = conn.Query(q.sql, q.args, [&](const store::Row& row) { out[row.Text(0)] = row.Int(1); });
  if (!st) return std::unexpected(st.error());
  return out;
}

// qv_like_any(x, p1, ..., pn): 1 when x LIKE p1 OR ... OR x LIKE pn, as the
// engine's LIKE has it (ASCII case folded, "%" and "_" wildcards, no escape);
// NULL for a NULL x. The answer for each distinct x is remembered for the rest
// of the statement, so a day of requests costs one match per distinct path.
struct likeMemo {
  std::vector<std::string> patterns;
  std::unordered_map<std::string, bool> seen;
};
constexpr size_t kMemoLimit = 1 << 16;

void likeAny(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The memo rides on the first pattern argument, a bound parameter, which
  // keeps it for the whole run of the statement.
  std::unique_ptr<likeMemo> fresh;
  auto* memo = static_cast<likeMemo*>(sqlite3_get_auxdata(ctx, 1));
  if (!memo) {
    fresh = std::make_unique<likeMemo>();
    for (int i = 1; i < argc; ++i) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
      fresh->patterns.emplace_back(p ? p : "");
    }
    memo = fresh.get();
  }
  const auto* x = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!x) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  const std::string key(x, static_cast<size_t>(sqlite3_value_bytes(argv[0])));
  bool hit = false;
  if (auto it = memo->seen.find(key); it != memo->seen.end()) {
    hit = it->second;
  } else {
    for (const auto& p : memo->patterns) {
      if (sqlite3_strlike(p.c_str(), x, 0) == 0) {
        hit = true;
        break;
      }
    }
    if (memo->seen.size() < kMemoLimit) memo->seen.emplace(key, hit);
  }
  if (fresh) sqlite3_set_auxdata(ctx, 1, fresh.release(), [](void* m) { delete static_cast<likeMemo*>(m); });
  sqlite3_result_int(ctx, hit ? 1 : 0);
}

// Registers qv_like_any on the connection; false when it cannot take n
// patterns or the engine refuses.
bool registerLikeAny(store::Conn& conn, size_t patterns) {
  sqlite3* raw = conn.raw();
  if (static_cast<int64_t>(patterns) + 1 > sqlite3_limit(raw, SQLITE_LIMIT_FUNCTION_ARG, -1)) return false;
  return sqlite3_create_function_v2(raw, "qv_like_any", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, likeAny,
                                    nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> likeOr(std::string_view column,
                                                        const std::vector<std::string>& fragments) {
  if (fragments.empty()) return {"1=0", {}};
  std::string sql = "(";
  std::vector<std::string> args;
  for (size_t i = 0; i < fragments.size(); ++i) {
    if (i > 0) sql += " OR ";
    sql += fmt::format("{} LIKE ?", column);
    args.push_back(wrap(fragments[i]));
  }
  sql += ")";
  return {sql, args};
}

int32_t matchThreshold(const Rule& rule) {
  if (rule.Code == "R15") {
    // R15 has no built-in parameters, so this reads Params alone.
    const RuleParams p = parseParams(rule.Code, rule.Params);
    const int32_t b = p.burstThreshold();
    const int32_t w = p.burstWindow();
    if (b > 0 && w > 0 && b < rule.Threshold) return b;
  }
  return rule.Threshold;
}

namespace {

// Whether R15 with these parameters counts bursts (and so reads failures from
// before its window).
bool burstForm(const RuleParams& p) { return p.burstThreshold() >= 1 && p.burstWindow() >= 1; }

}  // namespace

WallTime FirstCounted(WallTime start, std::optional<WallTime> after) {
  return after && *after >= start ? *after + seconds{1} : start;
}

WallTime OldestCounted(const Rule& rule, WallTime ref) {
  WallTime t = ref - minutes{rule.WindowMinutes};
  if (rule.Code == "R15") {
    if (const RuleParams p = parseParams(rule.Code, rule.Params); burstForm(p)) t -= minutes{p.burstWindow()};
  }
  return t;
}

Result<Hits> DetectRule(store::DB& db, std::string_view code, const Rule& rule, WallTime ref,
                        std::optional<WallTime> after) {
  const WallTime windowStart = ref - minutes{rule.WindowMinutes};
  // The paths anybody got a 2xx answer for, which make a 302 no probe, are
  // those of the whole window; `after` only narrows the rows counted.
  const std::string goodSince = FormatWallTime(windowStart);
  const std::string since = FormatWallTime(FirstCounted(windowStart, after));
  const std::string until = FormatWallTime(ref);
  const RuleParams p = parseParams(code, rule.Params);
  const int32_t threshold = rule.Threshold;
  const int32_t limit = p.MaxSuccessPct.value_or(30);
  const bool filter = limit >= 0;
  const std::string& probe = probeCondition();
  // Every query of the rule runs on this one connection.
  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());

  Query q;
  if (code == "R1") {
    const std::string e = "SUM(CASE WHEN status IN (403, 404) OR (status = 302 AND " + probe + ") THEN 1 ELSE 0 END)";
    q.add(kGoodPath);
    q.add(" SELECT client_ip, " + e +
          " c FROM access_log WHERE req_time BETWEEN ? AND ? GROUP BY client_ip HAVING c >= ?");
    q.args = {goodSince, until, since, until, threshold};
    if (filter) {
      q.add(successFilter(e));
      q.bind(limit);
    }
  } else if (code == "R2" || code == "R3") {
    q.add("SELECT client_ip, COUNT(*) c FROM access_log WHERE req_time BETWEEN ? AND ? AND ");
    q.args = {since, until};
    if (code == "R2") {
      q.orList(kPathExpr, p.Paths);
    } else {
      q.orList("user_agent", p.UA);
    }
    q.add(" GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
  } else if (code == "R4" || code == "R11") {
    q.add(code == "R4" ? "SELECT client_ip, COUNT(*) c FROM access_log WHERE req_time BETWEEN ? AND ?"
                       : "SELECT client_ip, COUNT(DISTINCT vhost) c FROM access_log WHERE req_time BETWEEN ? AND ?");
    q.args = {since, until};
    q.notLikeEach("user_agent", p.ExcludeUA);
    q.add(" GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
  } else if (code == "R5") {
    q.add("SELECT client_ip, COUNT(*) c FROM access_log WHERE req_time BETWEEN ? AND ? AND (");
    q.args = {since, until};
    q.orList("query_string", p.Patterns);
    q.add(" OR ");
    q.orList(kPathExpr, p.Patterns);
    q.add(") GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
  } else if (code == "R6" || code == "R9") {
    q.add("SELECT client_ip, COUNT(*) c FROM access_log WHERE req_time BETWEEN ? AND ? AND method = 'POST' AND ");
    q.args = {since, until};
    q.orList("path", p.Paths);
    q.add(" GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
  } else if (code == "R7" && threshold < 1) {
    // A bar of 0 reports addresses without any failure, so every row counts.
    const std::string e = "SUM(CASE WHEN status IN (403, 404) THEN 1 ELSE 0 END)";
    q.add("SELECT client_ip, " + e +
          " c FROM access_log WHERE req_time BETWEEN ? AND ? GROUP BY client_ip HAVING c >= ?");
    q.args = {since, until, threshold};
    if (filter) {
      q.add(successFilter(e));
      q.bind(limit);
    }
  } else if (code == "R7") {
    // The day's 403/404 answers are few next to its traffic: count them per
    // address first, and only for the addresses that reach the bar count the
    // 2xx answers of the success filter (through the address-and-time index).
    // Same answers as summing both over every row of the window and grouping
    // them all, which sorted the whole day.
    q.add(
        "WITH f AS MATERIALIZED (SELECT client_ip, COUNT(*) c FROM access_log WHERE req_time BETWEEN ? AND ? AND "
        "status IN (403, 404) GROUP BY client_ip HAVING c >= ?)");
    q.args = {since, until, threshold};
    if (filter) {
      q.add(
          ", g AS MATERIALIZED (SELECT client_ip, c, (SELECT COUNT(*) FROM access_log s WHERE s.client_ip = "
          "f.client_ip AND s.req_time BETWEEN ? AND ? AND +s.status BETWEEN 200 AND 299) ok FROM f) SELECT "
          "client_ip, c FROM g WHERE ok * 100 < ? * (ok + c)");
      q.bind(since);
      q.bind(until);
      q.bind(limit);
    } else {
      q.add(" SELECT client_ip, c FROM f");
    }
  } else if (code == "R8") {
    // Counting distinct paths answered 404, or 302 for a probe path, needs
    // the day's good paths only for 302 paths of addresses that could reach
    // the bar. cand holds each (address, path expression) met by a 404 row
    // or by a 302 row for a page-like path, marked when a 404 row is among
    // them; reach the addresses with enough such paths; need the 302-only
    // paths of those addresses. good_path then reads only the paths in need
    // (nothing at all when need is empty) instead of every 2xx path of the
    // day, and a pair counts when a 404 marks it or its path is no good path:
    // the same count as the plain form. "+req_time" leaves the 404 and 302
    // rows to the status index.
    q.add(
        "WITH cand AS MATERIALIZED (SELECT client_ip, COALESCE(NULLIF(path_norm,''), path) pe, MAX(status = 404) "
        "is404 FROM access_log WHERE +req_time BETWEEN ? AND ? AND (status = 404 OR (status = 302 AND " +
        pageLike() +
        ")) GROUP BY client_ip, pe), reach AS MATERIALIZED (SELECT client_ip FROM cand GROUP BY client_ip HAVING "
        "COUNT(*) >= ?), need AS MATERIALIZED (SELECT DISTINCT pe FROM cand WHERE is404 = 0 AND client_ip IN "
        "(SELECT client_ip FROM reach)), good_path AS MATERIALIZED (SELECT DISTINCT COALESCE(NULLIF(path_norm,''), "
        "path) p FROM access_log WHERE req_time BETWEEN ? AND ? AND +status BETWEEN 200 AND 299 AND "
        "COALESCE(NULLIF(path_norm,''), path) IN (SELECT pe FROM need)) SELECT client_ip, COUNT(*) c FROM cand "
        "WHERE client_ip IN (SELECT client_ip FROM reach) AND (is404 = 1 OR pe NOT IN (SELECT p FROM good_path)) "
        "GROUP BY client_ip HAVING c >= ?");
    q.args = {since, until, threshold, goodSince, until, threshold};
  } else if (code == "R10" && p.Paths.empty()) {
    q.add(
        "SELECT client_ip, COUNT(DISTINCT COALESCE(NULLIF(path_norm,''), path)) c FROM access_log WHERE "
        "req_time BETWEEN ? AND ? AND ");
    q.args = {since, until};
    q.orList(kPathExpr, p.Paths);
    q.add(" GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
  } else if (code == "R10") {
    // A day holds many requests and few distinct paths: qv_like_any matches
    // each distinct path expression once. Where it cannot be registered, the
    // fragments are matched once per distinct path of the window first and
    // the requests counted against those matches. LIKE depends on the text
    // alone, so both give what matching every request gives.
    if (registerLikeAny(**lease, p.Paths.size())) {
      q.add(
          "SELECT client_ip, COUNT(DISTINCT COALESCE(NULLIF(path_norm,''), path)) c FROM access_log WHERE "
          "req_time BETWEEN ? AND ? AND qv_like_any(COALESCE(NULLIF(path_norm,''), path)");
      q.args = {since, until};
      for (const auto& f : p.Paths) {
        q.add(", ?");
        q.bind(wrap(f));
      }
      q.add(") GROUP BY client_ip HAVING c >= ?");
    } else {
      q.add(
          "WITH paths AS MATERIALIZED (SELECT DISTINCT COALESCE(NULLIF(path_norm,''), path) p FROM access_log "
          "WHERE req_time BETWEEN ? AND ?) SELECT client_ip, COUNT(DISTINCT COALESCE(NULLIF(path_norm,''), path)) "
          "c FROM access_log WHERE req_time BETWEEN ? AND ? AND COALESCE(NULLIF(path_norm,''), path) IN (SELECT p "
          "FROM paths WHERE ");
      q.args = {since, until, since, until};
      q.orList("p", p.Paths);
      q.add(")");
      q.add(" GROUP BY client_ip HAVING c >= ?");
    }
    q.bind(threshold);
  } else if (code == "R12") {
    if (p.AdminVhosts.empty()) return Hits{};
    std::string v = "(";
    std::string marks;
    for (size_t i = 0; i < p.AdminVhosts.size(); ++i) {
      if (i > 0) {
        v += " + ";
        marks += ", ";
      }
      v += "SUM(CASE WHEN vhost = ? THEN 1 ELSE 0 END)";
      marks += "?";
    }
    v += ")";
    q.add(kGoodPath);
    q.add(" SELECT client_ip, COUNT(DISTINCT vhost) c FROM access_log WHERE req_time BETWEEN ? AND ?");
    q.args = {goodSince, until, since, until};
    q.notLikeEach("user_agent", p.ExcludeUA);
    q.add(" GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
    q.add(" AND " + v + " > 0");
    for (const auto& h : p.AdminVhosts) q.bind(h);
    q.add(" AND SUM(CASE WHEN vhost IN (" + marks + ") AND " + probe + " THEN 1 ELSE 0 END) > 0");
    for (const auto& h : p.AdminVhosts) q.bind(h);
    if (filter) {
      q.add(successFilter(v));
      q.bind(limit);
      for (const auto& h : p.AdminVhosts) q.bind(h);
    }
  } else if (code == "R13") {
    if (p.AdminVhosts.empty()) return Hits{};
    std::string marks;
    for (size_t i = 0; i < p.AdminVhosts.size(); ++i) marks += i > 0 ? ", ?" : "?";
    q.add(kGoodPath);
    q.add(" SELECT client_ip, COUNT(*) c FROM access_log WHERE req_time BETWEEN ? AND ?");
    q.args = {goodSince, until, since, until};
    q.add(" AND vhost IN (" + marks + ")");
    for (const auto& h : p.AdminVhosts) q.bind(h);
    for (const auto& prefix : p.ExcludePaths) {
      q.add(" AND path NOT LIKE ?");
      q.bind(prefix + "%");
    }
    q.notLikeEach("user_agent", p.ExcludeUA);
    q.add(" GROUP BY client_ip HAVING c >= ?");
    q.bind(threshold);
    q.add(" AND SUM(CASE WHEN " + probe + " THEN 1 ELSE 0 END) > 0");
    if (filter) {
      q.add(successFilter("COUNT(*)"));
      q.bind(limit);
    }
  } else if (code == "R14") {
    q.add(
        "SELECT client_ip, COUNT(*) c FROM denied_log WHERE req_time BETWEEN ? AND ? GROUP BY client_ip HAVING "
        "c >= ?");
    q.args = {since, until, threshold};
  } else if (code == "R15") {
    const int32_t b = p.burstThreshold();
    const int32_t w = p.burstWindow();
    if (!burstForm(p)) {
      q.add(
          "SELECT client_ip, COUNT(*) c FROM auth_fail_log WHERE req_time BETWEEN ? AND ? GROUP BY client_ip "
          "HAVING c >= ?");
      q.args = {since, until, threshold};
    } else {
      // Sliding burst: for every failure a inside the window, the failures of
      // the same address in the w minutes up to and including a (those may lie
      // before since), kept when at least b; the address's count is the
      // largest of these and of its window total (when that reaches the
      // threshold). A window function over the address's failures ordered by
      // time counts each frame in one sorted pass, where a self-join would
      // visit every pair inside a burst. With whole-second stamps, "later than
      // a minus w minutes" is "at most w*60-1 seconds before a", and RANGE
      // frames take rows stamped the same second as a (its peers) in, as the
      // join's b.req_time <= a.req_time did. Stamps that do not read as time
      // text take no part in a burst. "+req_time" steers both scans to the
      // (client_ip, req_time) index, which holds every column they read and
      // is already in address order: no row lookups, no sort for grouping.
      // Failures stamped no later than `after` start no burst either.
      const WallTime burstStart = windowStart - minutes{w};
      const std::string lookback = FormatWallTime(after ? std::max(burstStart, *after) : burstStart);
      q.add(
          "SELECT client_ip, MAX(c) c FROM (SELECT client_ip, COUNT(*) c FROM auth_fail_log WHERE +req_time BETWEEN ? "
          "AND ? GROUP BY client_ip HAVING c >= ? UNION ALL SELECT client_ip, MAX(n) c FROM (SELECT client_ip, "
          "req_time, t, COUNT(*) OVER (PARTITION BY client_ip ORDER BY t RANGE BETWEEN ? PRECEDING AND CURRENT ROW) "
          "n FROM (SELECT client_ip, req_time, unixepoch(req_time) t FROM auth_fail_log WHERE +req_time > ? AND "
          "req_time <= ?) WHERE t IS NOT NULL) WHERE req_time BETWEEN ? AND ? GROUP BY client_ip HAVING c >= ?) "
          "GROUP BY client_ip");
      q.args = {since, until, threshold, int64_t{w} * 60 - 1, lookback, until, since, until, b};
    }
  } else {
    return Hits{};
  }
  return run(**lease, q);
}


bool DetectableTogether(std::string_view code) { return code == "R7" || code == "R8" || code == "R10"; }

namespace {

uint64_t pairKey(int32_t ip, int32_t pe) { return (uint64_t{static_cast<uint32_t>(ip)} << 32) | static_cast<uint32_t>(pe); }

// Distinct (address, path) keys per address: the COUNT(DISTINCT path) of the
// pairs kept, for the addresses that have any.
std::vector<std::pair<int32_t, int64_t>> distinctPerAddress(std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::pair<int32_t, int64_t>> out;
  for (uint64_t k : keys) {
    const auto ip = static_cast<int32_t>(k >> 32);
    if (out.empty() || out.back().first != ip) out.emplace_back(ip, 0);
    ++out.back().second;
  }
  return out;
}

// What the rows of one window hold for R7, R8 and R10, by address and path
// expression, as counts of rows, so that rows can leave the window as well
// as enter it.
struct windowCounts {
  std::string dbPath, fragmentsKey;
  std::string since, until;  // the window the counts are of
  std::string builtUntil;    // the end of the window when they were counted from scratch
  int64_t seq = 0;           // the highest id ever given (sqlite_sequence) when read
  int64_t rows = 0;          // the table's rows when read
  // The newest row then (id 0: none) as "req_time client_ip": a table whose
  // ids were given again (rebuilt short of its newest rows) no longer has it.
  int64_t lastId = 0;
  std::string lastMark;
  std::vector<std::string> fragments;  // R10's, wrapped
  Interner ips, pes, srcs;  // addresses, path expressions, log sources
  std::vector<int64_t> inWindow, fail, ok;  // by address
  std::vector<int64_t> good;                // by path: 2xx rows
  std::vector<signed char> secretPath;      // by path: -1 unknown, else the fragment match
  std::unordered_map<uint64_t, int64_t> notFound, redirect, secret;  // by (address, path)
  std::unordered_map<uint64_t, int64_t> sourced;  // by (address, non-empty source): the rows

  void add(std::unordered_map<uint64_t, int64_t>& m, uint64_t k, int sign) {
    auto& n = m[k];
    n += sign;
    if (n == 0) m.erase(k);
  }

  // Adds (sign 1) or takes away (sign -1) one row of the scan below.
  void apply(const store::Row& row, int sign) {
    const int32_t ip = ips.Of(row.TextView(0));
    if (static_cast<size_t>(ip) == fail.size()) {
      inWindow.push_back(0);
      fail.push_back(0);
      ok.push_back(0);
    }
    // An integer compares as a number, a real as a real; text and blobs sort
    // after every number, so no status test holds for them.
    bool failed = false, success = false, is404 = false;
    if (const int type = row.Type(1); type == SQLITE_INTEGER) {
      const int64_t v = row.Int(1);
      failed = v == 403 || v == 404;
      success = v >= 200 && v <= 299;
      is404 = v == 404;
    } else if (type == SQLITE_FLOAT) {
      const double v = row.Real(1);
      failed = v == 403 || v == 404;
      success = v >= 200 && v <= 299;
      is404 = v == 404;
    }
    const bool probeRedirect = row.Int(4) != 0;
    const auto i = static_cast<size_t>(ip);
    inWindow[i] += sign;
    fail[i] += failed ? sign : 0;
    ok[i] += success ? sign : 0;
    if (std::string_view source = row.TextView(5); !source.empty()) add(sourced, pairKey(ip, srcs.Of(source)), sign);
    std::string_view norm = row.TextView(2);
    const int32_t pe = pes.Of(norm.empty() ? row.TextView(3) : norm);
    const auto j = static_cast<size_t>(pe);
    if (j == good.size()) {
      good.push_back(0);
      secretPath.push_back(-1);
    }
    if (success) good[j] += sign;
    if (is404) {
      add(notFound, pairKey(ip, pe), sign);
    } else if (probeRedirect) {
      add(redirect, pairKey(ip, pe), sign);
    }
    if (fragments.empty()) return;
    signed char& m = secretPath[j];
    if (m < 0) {
      m = 0;
      for (const auto& f : fragments) {
        if (sqlite3_strlike(f.c_str(), pes.Text(j).c_str(), 0) == 0) {
          m = 1;
          break;
        }
      }
    }
    if (m) add(secret, pairKey(ip, pe), sign);
  }
};

// The counts of the last window read; one pass at a time uses them.
std::mutex g_countsMu;
std::unique_ptr<windowCounts> g_counts;
// What of g_counts the database holds: the window and table state of the
// counts last saved or loaded; the counts are saved again when it differs.
std::string g_savedAs;

// The agg_state row that keeps the counts between processes, and the first
// word of its text (a different one is not read).
constexpr std::string_view kCountsRow = "detect_window_counts";
constexpr std::string_view kCountsFormat = "wc2";

constexpr std::string_view kMarkExpr = "COALESCE(req_time, '') || ' ' || COALESCE(client_ip, '')";

// The newest row with an id up to seq: its id and mark (0 and "" for none).
Result<std::pair<int64_t, std::string>> newestRow(store::Conn& c, int64_t seq) {
  std::pair<int64_t, std::string> out{0, ""};
  auto st = c.Query(fmt::format("SELECT id, {} FROM access_log WHERE id <= ? ORDER BY id DESC LIMIT 1", kMarkExpr),
                    {seq}, [&](const store::Row& row) { out = {row.Int(0), row.Text(1)}; });
  if (!st) return std::unexpected(st.error());
  return out;
}

// The window and table state counts are valid for.
std::string stateKey(const windowCounts& w) {
  return fmt::format("{} {} {} {} {}", w.since, w.until, w.builtUntil, w.seq, w.rows);
}

// The counts as text: numbers in decimal and texts as "length:text",
// separated by single spaces.
class countsWriter {
 public:
  void num(int64_t v) {
    out_ += std::to_string(v);
    out_ += ' ';
  }
  void text(std::string_view t) {
    out_ += std::to_string(t.size());
    out_ += ':';
    out_ += t;
    out_ += ' ';
  }
  void pairs(const std::unordered_map<uint64_t, int64_t>& m) {
    num(static_cast<int64_t>(m.size()));
    for (const auto& [k, n] : m) {
      num(static_cast<int32_t>(k >> 32));
      num(static_cast<int32_t>(k & 0xffffffffu));
      num(n);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class countsReader {
 public:
  explicit countsReader(std::string_view in) : in_(in) {}
  bool num(int64_t& v) {
    const char* end = in_.data() + in_.size();
    auto [p, ec] = std::from_chars(in_.data(), end, v);
    if (ec != std::errc() || p == end || *p != ' ') return false;
    in_.remove_prefix(static_cast<size_t>(p - in_.data()) + 1);
    return true;
  }
  bool text(std::string_view& t) {
    size_t n = 0;
    const char* end = in_.data() + in_.size();
    auto [p, ec] = std::from_chars(in_.data(), end, n);
    if (ec != std::errc() || p == end || *p != ':') return false;
    const auto used = static_cast<size_t>(p - in_.data()) + 1;
    if (in_.size() - used < n + 1 || in_[used + n] != ' ') return false;
    t = in_.substr(used, n);
    in_.remove_prefix(used + n + 1);
    return true;
  }
  bool text(std::string& t) {
    std::string_view v;
    if (!text(v)) return false;
    t = v;
    return true;
  }
  // n in [0, limit].
  bool count(size_t& n, size_t limit) {
    int64_t v = 0;
    if (!num(v) || v < 0 || static_cast<uint64_t>(v) > limit) return false;
    n = static_cast<size_t>(v);
    return true;
  }
  // (address, path, count) entries with known numbers and a count above 0.
  bool pairs(std::unordered_map<uint64_t, int64_t>& m, size_t ips, size_t pes) {
    size_t n = 0;
    if (!count(n, in_.size())) return false;
    m.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      int64_t ip = 0, pe = 0, c = 0;
      if (!num(ip) || !num(pe) || !num(c)) return false;
      if (ip < 0 || static_cast<uint64_t>(ip) >= ips || pe < 0 || static_cast<uint64_t>(pe) >= pes || c <= 0) {
        return false;
      }
      if (!m.emplace(pairKey(static_cast<int32_t>(ip), static_cast<int32_t>(pe)), c).second) return false;
    }
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

std::string encodeCounts(const windowCounts& w) {
  countsWriter out;
  out.text(kCountsFormat);
  out.text(w.fragmentsKey);
  out.text(w.since);
  out.text(w.until);
  out.text(w.builtUntil);
  out.num(w.seq);
  out.num(w.rows);
  out.num(w.lastId);
  out.text(w.lastMark);
  out.num(static_cast<int64_t>(w.ips.Size()));
  for (size_t i = 0; i < w.ips.Size(); ++i) {
    out.text(w.ips.Text(i));
    out.num(w.inWindow[i]);
    out.num(w.fail[i]);
    out.num(w.ok[i]);
  }
  out.num(static_cast<int64_t>(w.pes.Size()));
  for (size_t j = 0; j < w.pes.Size(); ++j) {
    out.text(w.pes.Text(j));
    out.num(w.good[j]);
    out.num(w.secretPath[j]);
  }
  out.pairs(w.notFound);
  out.pairs(w.redirect);
  out.pairs(w.secret);
  out.num(static_cast<int64_t>(w.srcs.Size()));
  for (size_t k = 0; k < w.srcs.Size(); ++k) out.text(w.srcs.Text(k));
  out.pairs(w.sourced);
  return out.take();
}

// The counts saved by encodeCounts, or null for a text that is not such
// counts in full, or whose R10 fragments are not fragmentsKey.
std::unique_ptr<windowCounts> decodeCounts(std::string_view text, std::string_view fragmentsKey) {
  countsReader in(text);
  auto w = std::make_unique<windowCounts>();
  std::string_view format, key;
  if (!in.text(format) || format != kCountsFormat || !in.text(key) || key != fragmentsKey) return nullptr;
  w->fragmentsKey = key;
  if (!in.text(w->since) || !in.text(w->until) || !in.text(w->builtUntil) || !in.num(w->seq) || !in.num(w->rows) ||
      !in.num(w->lastId) || !in.text(w->lastMark)) {
    return nullptr;
  }
  if (!ParseWallTime(w->since) || !ParseWallTime(w->until) || !ParseWallTime(w->builtUntil)) return nullptr;
  size_t ips = 0, pes = 0;
  if (!in.count(ips, text.size())) return nullptr;
  for (size_t i = 0; i < ips; ++i) {
    std::string_view ip;
    int64_t inWindow = 0, fail = 0, ok = 0;
    if (!in.text(ip) || !in.num(inWindow) || !in.num(fail) || !in.num(ok)) return nullptr;
    if (w->ips.Of(ip) != static_cast<int32_t>(i)) return nullptr;  // a text twice
    w->inWindow.push_back(inWindow);
    w->fail.push_back(fail);
    w->ok.push_back(ok);
  }
  if (!in.count(pes, text.size())) return nullptr;
  for (size_t j = 0; j < pes; ++j) {
    std::string_view pe;
    int64_t good = 0, secret = 0;
    if (!in.text(pe) || !in.num(good) || !in.num(secret) || secret < -1 || secret > 1) return nullptr;
    if (w->pes.Of(pe) != static_cast<int32_t>(j)) return nullptr;
    w->good.push_back(good);
    w->secretPath.push_back(static_cast<signed char>(secret));
  }
  if (!in.pairs(w->notFound, ips, pes) || !in.pairs(w->redirect, ips, pes) || !in.pairs(w->secret, ips, pes)) {
    return nullptr;
  }
  size_t srcs = 0;
  if (!in.count(srcs, text.size())) return nullptr;
  for (size_t k = 0; k < srcs; ++k) {
    std::string_view src;
    if (!in.text(src) || src.empty() || w->srcs.Of(src) != static_cast<int32_t>(k)) return nullptr;
  }
  if (!in.pairs(w->sourced, ips, srcs) || !in.done()) return nullptr;
  return w;
}

// The counts the database keeps for fragmentsKey, or null when it keeps none
// that can be read.
Result<std::unique_ptr<windowCounts>> loadCounts(store::Conn& c, std::string_view fragmentsKey) {
  std::unique_ptr<windowCounts> w;
  auto st = c.Query("SELECT text_value FROM agg_state WHERE name = ?", {kCountsRow},
                    [&](const store::Row& row) { w = decodeCounts(row.TextView(0), fragmentsKey); });
  if (!st) return std::unexpected(st.error());
  return w;
}

// The columns apply reads; the engine judges the rare 302 rows' paths with
// the probe condition's own LIKE terms.
const std::string& scanColumns() {
  static const std::string text =
      "SELECT client_ip, status, path_norm, path, CASE WHEN status = 302 THEN (" + pageLike() +
      ") ELSE 0 END, source FROM access_log ";
  return text;
}

Status scan(store::Conn& c, windowCounts& w, std::string_view where, const store::Args& args, int sign) {
  return c.Query(scanColumns() + std::string(where), args, [&](const store::Row& row) { w.apply(row, sign); });
}

// Moves w from its window to [since, until] by the rows that left and
// entered it; false when it cannot (the window went back, or rows were
// deleted or given old ids since w was read): w must be counted anew.
Result<bool> slide(store::Conn& c, windowCounts& w, const std::string& since, const std::string& until, int64_t seq,
                   int64_t rows) {
  if (since < w.since || until < w.until || since > w.until || since > w.builtUntil) return false;
  // Every row stored since w was read has a higher id than any before it;
  // with as many rows more in the table, none was deleted.
  auto added = c.QueryInt("SELECT COUNT(*) FROM access_log WHERE id > ?", {w.seq});
  if (!added) return std::unexpected(added.error());
  if (rows != w.rows + added->value_or(0)) return false;
  // Left: rows of the old window before the new start. Entered: new rows of
  // the new window, and older rows past the old end.
  if (auto s = scan(c, w, "WHERE req_time >= ? AND req_time < ? AND req_time <= ? AND id <= ?",
                    {w.since, since, w.until, w.seq}, -1);
      !s) {
    return std::unexpected(s.error());
  }
  if (auto s = scan(c, w, "WHERE id > ? AND +req_time BETWEEN ? AND ?", {w.seq, since, until}, 1); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = scan(c, w, "WHERE req_time > ? AND req_time <= ? AND id <= ?", {w.until, until, w.seq}, 1); !s) {
    return std::unexpected(s.error());
  }
  w.since = since;
  w.until = until;
  w.seq = seq;
  w.rows = rows;
  return true;
}

}  // namespace

// Each rule's query groups the window's rows by address and counts what its
// conditions pick out of them; the three queries read the same rows. Here the
// window's rows are counted once by address and path expression, and each
// rule's answer is taken from those counts:
// - R7: the 403/404 rows (c) and the 2xx rows of each address; an address
//   counts when c reaches the bar and, with the success filter, its 2xx rows
//   stay below the limit; with a bar below 1 every address of the window.
// - R8: the distinct path expressions of an address's 404 rows and of its
//   302 rows for page-like paths that no row of the window answered 2xx.
// - R10: the distinct path expressions of an address that contain a fragment.
// The counts are kept for the next pass: when its window starts and ends no
// earlier, only the rows that left the window and the rows that entered it
// are read. Log rows are never changed once stored and ids only grow, so the
// table's highest id and its row count tell whether anything else changed;
// when it did, or once a window's length has gone by, the counts are read
// from scratch.
Result<std::map<std::string, Hits>> DetectTogether(store::DB& db, const std::vector<const Rule*>& group, WallTime ref) {
  const Rule *r7 = nullptr, *r8 = nullptr, *r10 = nullptr;
  for (const Rule* r : group) {
    if (!DetectableTogether(r->Code) || r->WindowMinutes != group.front()->WindowMinutes) {
      return Fail("DetectTogether: rule " + r->Code + " cannot join the others");
    }
    (r->Code == "R7" ? r7 : r->Code == "R8" ? r8 : r10) = r;
  }
  std::map<std::string, Hits> out;
  if (group.empty()) return out;
  const std::string since = FormatWallTime(ref - minutes{group.front()->WindowMinutes});
  const std::string until = FormatWallTime(ref);
  const int32_t limit7 = r7 ? parseParams("R7", r7->Params).MaxSuccessPct.value_or(30) : 0;
  std::vector<std::string> fragments;
  if (r10) {
    for (const auto& f : parseParams("R10", r10->Params).Paths) fragments.push_back(wrap(f));
  }
  std::string fragmentsKey;
  for (const auto& f : fragments) fragmentsKey += std::to_string(f.size()) + ":" + f;

  std::lock_guard countsLock(g_countsMu);
  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());
  store::Conn& c = **lease;
  // One read transaction (or a part of the caller's): the id, the row count
  // and the rows agree.
  if (auto s = c.Exec("SAVEPOINT qv_window"); !s) return std::unexpected(s.error());
  auto read = [&]() -> Status {
    auto seq = c.QueryInt("SELECT seq FROM sqlite_sequence WHERE name = 'access_log'");
    if (!seq) return std::unexpected(seq.error());
    auto rows = c.QueryInt("SELECT COUNT(*) FROM access_log");
    if (!rows) return std::unexpected(rows.error());
    if (!g_counts || g_counts->dbPath != db.Path() || g_counts->fragmentsKey != fragmentsKey) {
      // Another process (or an earlier handle) may have left its counts.
      g_counts.reset();
      g_savedAs.clear();
      auto kept = loadCounts(c, fragmentsKey);
      if (!kept) return std::unexpected(kept.error());
      if (*kept) {
        (*kept)->dbPath = db.Path();
        (*kept)->fragments = fragments;
        g_savedAs = stateKey(**kept);
        g_counts = std::move(*kept);
      }
    }
    auto newest = newestRow(c, seq->value_or(0));
    if (!newest) return std::unexpected(newest.error());
    windowCounts* w = g_counts.get();
    if (w && w->lastId != 0) {
      auto mark = c.QueryText(fmt::format("SELECT {} FROM access_log WHERE id = ?", kMarkExpr), {w->lastId});
      if (!mark) return std::unexpected(mark.error());
      if (*mark != w->lastMark) w = nullptr;
    }
    if (w) {
      auto slid = slide(c, *w, since, until, seq->value_or(0), rows->value_or(0));
      if (!slid) {
        g_counts.reset();
        return std::unexpected(slid.error());
      }
      if (*slid) {
        std::tie(w->lastId, w->lastMark) = *newest;
        return {};
      }
    }
    g_counts.reset();
    auto fresh = std::make_unique<windowCounts>();
    fresh->dbPath = db.Path();
    fresh->fragmentsKey = fragmentsKey;
    fresh->fragments = fragments;
    fresh->since = since;
    fresh->until = fresh->builtUntil = until;
    fresh->seq = seq->value_or(0);
    fresh->rows = rows->value_or(0);
    std::tie(fresh->lastId, fresh->lastMark) = *newest;
    if (auto s = scan(c, *fresh, "WHERE req_time BETWEEN ? AND ?", {since, until}, 1); !s) return s;
    g_counts = std::move(fresh);
    return {};
  };
  Status st = read();
  // Only read: releasing cannot lose anything, but it must not leave the
  // connection inside a transaction that later writes would join.
  if (!c.Exec("RELEASE qv_window")) {
    (void)c.Exec("ROLLBACK TO qv_window");
    (void)c.Exec("RELEASE qv_window");
  }
  if (!st) return std::unexpected(st.error());
  const windowCounts& w = *g_counts;

  if (r7) {
    Hits& h = out["R7"];
    for (size_t i = 0; i < w.fail.size(); ++i) {
      if (w.inWindow[i] <= 0) continue;
      const int64_t n = w.fail[i], good = w.ok[i];
      if (n < r7->Threshold) continue;
      if (limit7 >= 0 && !(good * 100 < int64_t{limit7} * (good + n))) continue;
      h.emplace(w.ips.Text(i), n);
    }
  }
  if (r8) {
    Hits& h = out["R8"];
    std::vector<uint64_t> keys;
    keys.reserve(w.notFound.size() + w.redirect.size());
    for (const auto& [k, n] : w.notFound) keys.push_back(k);
    for (const auto& [k, n] : w.redirect) {
      if (w.good[static_cast<uint32_t>(k)] == 0) keys.push_back(k);
    }
    for (const auto& [ip, n] : distinctPerAddress(keys)) {
      if (n >= r8->Threshold) h.emplace(w.ips.Text(static_cast<size_t>(ip)), n);
    }
  }
  if (r10) {
    Hits& h = out["R10"];
    std::vector<uint64_t> keys;
    keys.reserve(w.secret.size());
    for (const auto& [k, n] : w.secret) keys.push_back(k);
    for (const auto& [ip, n] : distinctPerAddress(keys)) {
      if (n >= r10->Threshold) h.emplace(w.ips.Text(static_cast<size_t>(ip)), n);
    }
  }
  return out;
}

std::optional<std::string> KeptWindowSources(const store::DB& db, WallTime ref, int windowMinutes,
                                             std::string_view ip) {
  std::lock_guard countsLock(g_countsMu);
  const windowCounts* w = g_counts.get();
  if (!w || w->dbPath != db.Path() || w->until != FormatWallTime(ref) ||
      w->since != FormatWallTime(ref - minutes{windowMinutes})) {
    return std::nullopt;
  }
  std::vector<std::string> found;
  if (auto id = w->ips.Find(ip)) {
    for (size_t k = 0; k < w->srcs.Size(); ++k) {
      if (w->sourced.contains(pairKey(*id, static_cast<int32_t>(k)))) found.push_back(w->srcs.Text(k));
    }
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& f : found) out += (out.empty() ? "" : ",") + f;
  return out;
}

void ForgetWindowCounts() {
  std::lock_guard countsLock(g_countsMu);
  g_counts.reset();
  g_savedAs.clear();
}

Status SaveWindowCounts(store::DB& db) {
  std::string key, text;
  {
    std::lock_guard countsLock(g_countsMu);
    const windowCounts* w = g_counts.get();
    if (!w || w->dbPath != db.Path()) return {};
    key = stateKey(*w);
    if (key == g_savedAs) return {};
    text = encodeCounts(*w);
  }
  // Written outside the lock, which the next pass's detection takes: the
  // text holds for the state it names whenever it lands.
  auto st = db.Exec(
      "INSERT INTO agg_state (name, int_value, text_value, updated_at) VALUES (?, 0, ?, qv_now()) "
      "ON CONFLICT(name) DO UPDATE SET text_value = excluded.text_value, updated_at = excluded.updated_at",
      {kCountsRow, std::move(text)});
  if (!st) return st;
  std::lock_guard countsLock(g_countsMu);
  if (g_counts && g_counts->dbPath == db.Path() && stateKey(*g_counts) == key) g_savedAs = std::move(key);
  return {};
}

}  // namespace qv::rules
