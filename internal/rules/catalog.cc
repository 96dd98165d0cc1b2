// Rule tables, parameters, severities, escalation and the loaders.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>

#include "internal/base/strings.h"
#include "internal/rules/rules.h"

namespace qv::rules {

namespace {

using namespace std::chrono;

// Reads n digits from pos, where the caller must ensure that pos + n lies within s. Signs and
// blanks are refused, and out is written only on success. The callers ask for at most four digits,
// so v cannot overflow.
bool readDigits(std::string_view s, size_t pos, size_t n, int& out) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The latest expiry a block can carry: later ones stay four-digit years so
// that expiry texts keep comparing as times.
constexpr WallTime kLastWallTime = local_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};

// Shared by the default exclude_ua lists of R4, R11, R12 and R13, so a change here reaches all
// four.
const std::vector<std::string>& crawlers() {
  static const std::vector<std::string> list = {"googlebot", "bingbot",     "applebot",
                                                "yandexbot", "duckduckbot", "baiduspider"};
  return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// Wall-clock time.

std::string FormatWallTime(WallTime t) {
  // floor, unlike a truncating cast, also gives the right day for times before 1970 and keeps the
  // time of day from going negative.
  const local_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

// Accepts only the fixed layout that FormatWallTime writes, such as "2026-03-01 08:05:00". A
// missing leading zero, a trailing blank or a fraction of a second gives nullopt.
std::optional<WallTime> ParseWallTime(std::string_view s) {
  // The length is tested first because the index checks here and the digit reads below rely on it.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  int y, mo, d, h, mi, se;
  if (!readDigits(s, 0, 4, y) || !readDigits(s, 5, 2, mo) || !readDigits(s, 8, 2, d) || !readDigits(s, 11, 2, h) ||
      !readDigits(s, 14, 2, mi) || !readDigits(s, 17, 2, se)) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates that do not exist, such as 2026-02-30. The numbers come from digits alone
  // and cannot be negative, so the clock fields need only upper bounds.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return local_days{ymd} + hours{h} + minutes{mi} + seconds{se};
}

// Rebuilds the local calendar and clock fields as a time without a zone, so adding days later is
// not affected by daylight saving changes.
WallTime WallTimeOf(TimePoint t) {
  const LocalFields f = LocalFieldsOf(t);
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)}, day{static_cast<unsigned>(f.day)}};
  return local_days{ymd} + hours{f.hour} + minutes{f.minute} + seconds{f.second};
}

// ---------------------------------------------------------------------------
// Tables.

const Table<std::string>& RuleCategory() {
  // Built on the first call and then shared; the reference stays valid for the rest of the
  // program's run.
  static const Table<std::string> t = [] {
    Table<std::string> m;
    for (int i = 1; i <= 13; ++i) m[fmt::format("R{}", i)] = "web_access";
    m["R14"] = "web_error";
    m["R15"] = "ssh";
    return m;
  }();
  return t;
}

const Table<std::string>& CategoryLabels() {
  static const Table<std::string> t = {
      {"web_access", "網站存取（Apache / nginx access log）"},
      {"web_error", "網站拒絕（Apache / nginx error log）"},
      {"ssh", "SSH 登入（auth log）"},
      {"other", "其他"},
  };
  return t;
}

const Table<std::string>& SourceLabels() {
  static const Table<std::string> t = {
      {"apache", "Apache"}, {"nginx", "nginx"}, {"sshd", "SSH"}, {"ftpd", "FTP"}, {"", "未知"},
  };
  return t;
}

const Table<RuleDefault>& RuleDefaults() {
  static const Table<RuleDefault> t = {
      {"R1", {true, 30, 10, "medium"}},    {"R2", {true, 1, 10, "medium"}},    {"R3", {true, 1, 10, "high"}},
      {"R4", {true, 300, 1, "low"}},       {"R5", {true, 1, 1, "high"}},       {"R6", {true, 20, 10, "high"}},
      {"R7", {true, 500, 1440, "medium"}}, {"R8", {true, 15, 1440, "medium"}}, {"R9", {true, 10, 60, "high"}},
      {"R10", {true, 1, 1440, "high"}},    {"R11", {true, 5, 10, "medium"}},   {"R12", {true, 2, 10, "high"}},
      {"R13", {true, 5, 10, "high"}},      {"R14", {true, 5, 10, "medium"}},   {"R15", {true, 20, 1440, "high"}},
  };
  return t;
}

// Parameter text for the rules that need lists. R1, R7, R8, R14 and R15 have no entry, so for them
// an empty params column stays empty.
const Table<std::string>& DefaultParams() {
  static const Table<std::string> t = [] {
    // Written with a blank after every colon and comma, keys in this order.
    auto list = [](const std::vector<std::string>& items) {
      std::string out = "[";
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        // dump() adds the quotes and escapes for each item. The brackets and separators are
        // written by hand because a compact dump of the whole list would leave out the blanks.
        out += nlohmann::json(items[i]).dump();
      }
      return out + "]";
    };
    auto object = [](std::initializer_list<std::pair<const char*, std::string>> fields) {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, value] : fields) {
        if (!first) out += ", ";
        first = false;
        // The value goes in as it is, so it must already be JSON text, as the result of list() is.
        // Keys are not escaped.
        out += fmt::format("\"{}\": {}", key, value);
      }
      return out + "}";
    };
    // R12 and R13 use the same host list, so their defaults stay in step.
    const std::vector<std::string> adminHosts = {"phpmyadmin", "brinmoretdb", "mantis", "quorvane"};
    Table<std::string> m;
    m["R2"] = object({{"paths", list({"wp-login.php", "/.env", "phpmyadmin", "/etc/passwd", ".git/", ".svn/",
                                      "xmlrpc.php", "/wp-admin", "/.aws", "/config."})}});
    m["R3"] = object({{"ua", list({"sqlmap", "nikto", "masscan", "dirbuster", "nmap", "hydra", "wpscan", "acunetix",
                                   "fimap", "zgrab"})}});
    m["R4"] = object({{"exclude_ua", list(crawlers())}});
    m["R5"] = object({{"patterns", list({"union select", "<script", "base64_decode", "information_schema", "concat(",
                                         "/etc/passwd", "onerror=", "../"})}});
    m["R6"] = object({{"paths", list({"wp-login.php", "/login", "/signin", "/admin/login", "/wp-admin"})}});
    m["R9"] = object({{"paths", list({"/remote/logincheck", "/remote/fgt_lang", "/dana-na/", "/+CSCOE+/", "/vpn/",
                                      "/manager/html", "/api/jsonws/", "/j_spring_security_check", "/owa/auth", "/ecp/",
                                      "/cgi-bin/luci", "/boaform/", "/nice ports"})}});
    m["R10"] = object(
        {{"paths", list({".env",         "config.php",  "config.js",     "config.json", "wp-config",   "aws-config",
                         "aws-ses",      "aws.config",  "/.aws",         "stripe",      "credentials", "secret",
                         ".git/config",  "/.svn/wc.db", "/.svn/entries", "id_rsa",      "/.ssh/",      ".npmrc",
                         "database.yml", "settings.py", ".env.bak",      ".env.prod",   ".env.local"})}});
    m["R11"] = object({{"exclude_ua", list(crawlers())}});
    m["R12"] = object({{"admin_vhosts", list(adminHosts)}, {"exclude_ua", list(crawlers())}});
    m["R13"] = object({{"admin_vhosts", list(adminHosts)},
                       {"exclude_paths", list({"/.well-known/acme-challenge/", "/robots.txt", "/favicon.ico"})},
                       {"exclude_ua", list(crawlers())}});
    return m;
  }();
  return t;
}

// Besides the numbered rules this holds MANUAL, IMPORT, RF and GRL, which have names but no entry
// in RuleDefaults.
const Table<std::string>& RuleNames() {
  static const Table<std::string> t = {
      {"R1", "掃描行為 (404/403)"},
      {"R2", "敏感路徑探測"},
      {"R3", "攻擊工具 UA"},
      {"R4", "高頻請求"},
      {"R5", "注入特徵"},
      {"R6", "登入暴力破解"},
      {"R7", "持續掃描（日累計）"},
      {"R8", "亂試不存在頁面"},
      {"R9", "驗證端點暴力破解"},
      {"R10", "機密檔掃描"},
      {"R11", "多網站虛擬主機掃描"},
      {"R12", "探測管理與資料庫網站"},
      {"R13", "未授權存取管理站台"},
      {"R14", "伺服器拒絕存取 (error log)"},
      {"R15", "SSH 暴力破解"},
      {"MANUAL", "手動封鎖"},
      {"IMPORT", "匯入既有清單"},
      {"RF", "全網情報封鎖 (Fleet)"},
      {"GRL", "共享威脅情報 (威脅位址庫)"},
  };
  return t;
}

// Matches lower case only, so callers with mixed case must lower the text first, as WorseSeverity
// does. Unknown text ranks 0, below "low".
int SeverityRank(std::string_view severity) {
  if (severity == "low") return 1;
  if (severity == "medium") return 2;
  if (severity == "high") return 3;
  return 0;
}

// ---------------------------------------------------------------------------
// Small operations.

std::string SourceName(std::string_view source) {
  const auto& t = SourceLabels();
  auto it = t.find(source);
  return it != t.end() ? it->second : std::string(source);
}

// A code without a name is shown as the code itself, so a caller always gets some text for a code
// it passes.
std::string DisplayName(std::string_view code) {
  const auto& t = RuleNames();
  auto it = t.find(code);
  return it != t.end() ? it->second : std::string(code);
}

// Case is ignored for the comparison but kept in the result. A tie returns a, so "High" against
// "high" gives "High", and two unknown texts give the first.
std::string WorseSeverity(std::string_view a, std::string_view b) {
  if (SeverityRank(ToLower(b)) > SeverityRank(ToLower(a))) return std::string(b);
  return std::string(a);
}

// Reads a comma-separated list of days and drops the pieces that do not read: "1, x, +7" gives 1
// and 7. The result is never empty.
std::vector<int> ParseEscalation(std::string_view text) {
  std::vector<int> out;
  for (const std::string& piece : Split(text, ",")) {
    std::string_view item = TrimSpace(piece);
    if (item.empty()) continue;
    // from_chars does not accept a leading plus, so it is removed here.
    if (item.front() == '+') {
      item.remove_prefix(1);
      // A second sign ("+-5") does not read.
      if (!item.empty() && item.front() == '-') continue;
    }
    int v = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v, 10);
    // The whole piece must be used up, so "12h" is dropped, as is a number too large for int. Zero
    // and negative numbers are kept, because ExpiresAtFor gives them a meaning.
    if (ec != std::errc() || end != item.data() + item.size() || item.empty()) continue;
    out.push_back(v);
  }
  if (out.empty()) out.push_back(30);
  return out;
}

// Picks the block length by offence number, counted from 1. With 1, 7, 30 the first offence gets 1
// day, the second 7, and the third and later ones 30. Numbers below 1 use the first entry.
std::optional<WallTime> ExpiresAtFor(int offence, const std::vector<int>& escalation, WallTime ref) {
  static const std::vector<int> kDefault = {30};
  const std::vector<int>& list = escalation.empty() ? kDefault : escalation;
  // Widened before the subtraction so that the smallest int does not overflow.
  int64_t pos = static_cast<int64_t>(offence) - 1;
  // The upper bound is valid only for a list with at least one entry, which the default above
  // ensures.
  pos = std::clamp<int64_t>(pos, 0, static_cast<int64_t>(list.size()) - 1);
  const int entry = list[static_cast<size_t>(pos)];
  // An entry of 0 or less means no expiry time at all, not one that has already passed.
  if (entry < 1) return std::nullopt;
  // Calendar days on a wall-clock reading keep the clock time.
  if (entry > (kLastWallTime - ref) / days{1}) return kLastWallTime;
  // The cap was tested by dividing the remaining time, so this sum cannot pass the last wall time.
  // From 2026-03-01 08:00:00, 30 days give 2026-03-31 08:00:00.
  return ref + days{entry};
}

// ---------------------------------------------------------------------------
// Parameters.

RuleParams parseParams(std::string_view code, std::string_view params) {
  RuleParams p;
  std::string text(params);
  // Only empty text takes the defaults. Text that is present but broken gives empty parameters
  // instead, so a damaged row does not quietly run with the default lists.
  if (text.empty()) {
    const auto& defaults = DefaultParams();
    auto it = defaults.find(code);
    if (it != defaults.end()) text = it->second;
  }
  if (text.empty()) return p;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and is caught by
  // the next test.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return p;

  auto list = [&](const char* key, std::vector<std::string>& out) {
    auto it = doc.find(key);
    // A missing key or a value of the wrong type leaves the list empty without affecting the other
    // keys.
    if (it == doc.end() || !it->is_array()) return;
    // A non-text item is left out: an empty fragment would match every row.
    for (const auto& item : *it) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  };
  auto integer = [&](const char* key, std::optional<int32_t>& out) {
    auto it = doc.find(key);
    // A number written with a fraction, even 10.0, is not an integer here and leaves the field
    // unset.
    if (it == doc.end() || !it->is_number_integer()) return;
    // The parser stores non-negative integers as unsigned. Reading them as such keeps a value
    // above the int64 range from wrapping to a negative one, and 3000000000 is left unset because
    // it does not fit 32 bits.
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(INT32_MAX)) out = static_cast<int32_t>(v);
      return;
    }
    const auto v = it->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) out = static_cast<int32_t>(v);
  };
  list("paths", p.Paths);
  list("ua", p.UA);
  list("exclude_ua", p.ExcludeUA);
  list("patterns", p.Patterns);
  list("admin_vhosts", p.AdminVhosts);
  list("exclude_paths", p.ExcludePaths);
  // None of the default texts sets these three keys. The optionals stay empty in that case, which
  // keeps "not given" apart from 0.
  integer("burst_threshold", p.BurstThreshold);
  integer("burst_window_minutes", p.BurstWindowMinutes);
  integer("max_success_pct", p.MaxSuccessPct);
  return p;
}

// ---------------------------------------------------------------------------
// Loaders.

Result<std::map<std::string, Rule>> LoadRules(store::DB& db) {
  std::map<std::string, Rule> out;
  const std::function<Status(const store::Row&)> scan = [&](const store::Row& row) -> Status {
    Rule r;
    r.Code = row.Text(0);
    r.Name = row.Text(1);
    r.Enabled = row.Int(2) != 0;
    // Read as 64 bits and checked before narrowing, so an oversized value is reported with its
    // rule code instead of being cut to another number.
    const int64_t threshold = row.Int(3);
    const int64_t window = row.Int(4);
    if (threshold < INT32_MIN || threshold > INT32_MAX || window < INT32_MIN || window > INT32_MAX) {
      return Failf("scan detect_rules row {}: threshold or window out of range", r.Code);
    }
    r.Threshold = static_cast<int32_t>(threshold);
    r.WindowMinutes = static_cast<int32_t>(window);
    r.Severity = row.Text(5);
    r.Params = row.Text(6);
    // Fills in the text that parseParams would choose for an empty value, so Params shows what the
    // rule works with.
    if (r.Params.empty()) {
      const auto& defaults = DefaultParams();
      auto it = defaults.find(r.Code);
      if (it != defaults.end()) r.Params = it->second;
    }
    // The key is copied into the map before r is moved from. A second row with the same code would
    // replace the first.
    out[r.Code] = std::move(r);
    return {};
  };
  auto st = db.Query(
      "SELECT rule_code, rule_name, enabled, threshold, window_minutes, severity, params FROM detect_rules", {}, scan);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Returns the entries as stored, without checking that they are addresses, and in no set order
// because the query names none.
Result<std::vector<std::string>> LoadWhitelist(store::DB& db) {
  std::vector<std::string> out;
  auto st =
      db.Query("SELECT ip_cidr FROM whitelist_ip", {}, [&](const store::Row& row) { out.push_back(row.Text(0)); });
  if (!st) return std::unexpected(st.error());
  return out;
}

}  // namespace qv::rules
