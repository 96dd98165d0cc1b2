// Value helpers of the page view models: numbers, sizes, labels and the
// link builders of the sortable lists.
#include <cmath>

#include "internal/base/strings.h"
#include "internal/webui/webui.h"

namespace qv::webui {

namespace {

// Turns raw values into the texts and links that the console's pages show. The number helpers sort
// their argument through asInt and asFloat, and whatever is neither falls back to its own text or
// "<nil>" when formatted and to 0 in arithmetic. The label helpers translate known codes and pass
// unknown ones through. The link builders carry a list's sorting and filters in the query string.
// None of them escapes for HTML, which is left to the template.
std::optional<int64_t> asInt(const Num& v) {
  if (auto p = std::get_if<int>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  return std::nullopt;
}

std::optional<double> asFloat(const Num& v) {
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<float>(&v)) return static_cast<double>(*p);
  return std::nullopt;
}

// Text counts as 0 even when it holds digits. Integers beyond 2^53 may be rounded, since a double
// cannot hold all of them exactly.
double asNumber(const Num& v) {
  if (auto i = asInt(v)) return static_cast<double>(*i);
  if (auto f = asFloat(v)) return *f;
  return 0;
}

// Meant for values that are not integers: an integer would come out as "<nil>", so callers test
// asInt first.
std::string defaultText(const Num& v) {
  if (auto f = asFloat(v)) return fmt::format("{}", *f);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return "<nil>";
}

std::string groupDigits(int64_t n) {
  const bool neg = n < 0;
  std::string digits = std::to_string(n);
  // The sign is cut from the text instead of negating n, because the smallest int64_t has no
  // positive counterpart.
  if (neg) digits.erase(0, 1);
  std::string out;
  const size_t len = digits.size();
  for (size_t i = 0; i < len; ++i) {
    // A comma goes in wherever the number of digits left is a multiple of three: 1234567 gets one
    // before the 2 and one before the 5, giving "1,234,567". Testing i prevents a leading comma in
    // "123456".
    if (i && (len - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return neg ? "-" + out : out;
}

}  // namespace

std::string FormatNum(const Num& v) {
  if (auto i = asInt(v)) return groupDigits(*i);
  // The fraction is dropped, not rounded: 1234.9 gives "1,234" and -1234.9 gives "-1,234".
  if (auto f = asFloat(v)) return groupDigits(static_cast<int64_t>(std::trunc(*f)));
  return defaultText(v);
}

// Scales by powers of 1000, not 1024. Only integers are treated as sizes; a float is printed as a
// plain number without a unit.
std::string FormatBytes(const Num& v) {
  auto i = asInt(v);
  if (!i) return defaultText(v);
  const uint64_t n = static_cast<uint64_t>(*i);
  // Returning early also keeps 0 away from the logarithm below.
  if (n < 10) return fmt::format("{} B", n);
  static const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(n)) / std::log(1000.0)));
  e = std::clamp(e, 0, 6);
  // Rounds to one decimal, which is shown only below 10. For 1536, e is 1 and 1.536 becomes 1.5,
  // giving "1.5 kB"; 25300000 becomes 25.3 and is shown as "25 MB".
  const double val = std::floor(static_cast<double>(n) / std::pow(1000.0, e) * 10 + 0.5) / 10;
  return val < 10 ? fmt::format("{:.1f} {}", val, units[e]) : fmt::format("{:.0f} {}", val, units[e]);
}

double NumAdd(const Num& a, const Num& b) { return asNumber(a) + asNumber(b); }
double NumSub(const Num& a, const Num& b) { return asNumber(a) - asNumber(b); }

// "web,ssh" gives "網頁, SSH". An unknown name is kept as it is, and an empty list gives a dash so
// that the cell is not blank.
std::string SourceNames(std::string_view list) {
  std::string out;
  for (const auto& part : SplitCommaList(list)) {
    std::string name = part == "web" ? "網頁" : part == "ssh" ? "SSH" : part == "ftp" ? "FTP" : part;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "—" : out;
}

std::string CategoryName(std::string_view category) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"attacker", "攻擊者"},       {"app_client", "應用程式"}, {"robot_good", "正規機器人"}, {"robot_bad", "可疑機器人"},
      {"ad_crawler", "行銷爬蟲"}, {"fixed_user", "固定使用者"}, {"unknown", "未分類"},
  };
  for (const auto& [k, v] : names) {
    if (k == category) return std::string(v);
  }
  // An unlisted category shows its raw code instead of disappearing.
  return std::string(category);
}

std::string WhitelistSourceLabel(std::string_view source) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"echo", "本機公網出口位址（外部查詢）"}, {"user", "手動加入"}, {"hub_ip", "Hub 位址"},
      {"loopback", "本機回送位址"}, {"interface", "本機網卡與私有網段"}, {"public_ip", "本機公網出口位址"},
  };
  for (const auto& [k, v] : labels) {
    if (k == source) return std::string(v);
  }
  return std::string(source);
}

bool IsLink(std::string_view s) { return s.size() > 3 && HasPrefix(s, "http"); }

std::string FmtTime(std::optional<TimePoint> t) {
  if (!t) return "-";
  return FormatLocal(*t);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, so bytes above 0x7f must go through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string LowerTrim(std::string_view s) { return ToLower(TrimSpace(s)); }

namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

// Leaves an unset filter out of the link instead of writing an empty parameter.
void addIf(KV& kv, std::string_view k, std::string_view v) {
  if (!v.empty()) kv.emplace_back(k, v);
}

}  // namespace

// The link holds the direction a click will switch to, while the marker shows the current one:
// sorted by "requests" descending, the header shows " ▾" and links to dir=asc. No page number is
// included, so re-sorting does not carry the current page over.
SortLink IpsSortLink(std::string_view base, std::string_view curSort, std::string_view curDir, std::string_view col,
                     std::string_view label, std::string_view cat, std::string_view q, std::string_view vhost,
                     std::string_view src) {
  std::string dir;
  std::string marker;
  if (col == curSort) {
    // Anything but "desc", including an empty direction, counts as ascending.
    const bool ascending = curDir != "desc";
    dir = ascending ? "desc" : "asc";
    marker = ascending ? " ▴" : " ▾";
  } else {
    // On a newly chosen column, these four start with the largest or latest values; the others
    // start ascending.
    dir = (col == "requests" || col == "first" || col == "recent" || col == "blocked") ? "desc" : "asc";
  }
  KV kv{{"sort", std::string(col)}, {"dir", dir}};
  addIf(kv, "cat", cat);
  addIf(kv, "q", q);
  addIf(kv, "vhost", vhost);
  addIf(kv, "src", src);
  return {std::string(base) + "/ips?" + EncodeQuery(std::move(kv)), std::string(label), marker};
}

std::string IpsPageLink(std::string_view base, const Num& page, std::string_view sort, std::string_view dir,
                        std::string_view cat, std::string_view q, std::string_view vhost, std::string_view src) {
  // An integer is used directly, which keeps it exact. The other branch serves results of NumAdd
  // and NumSub, which are doubles: 2 plus 1 arrives as 3.0 and becomes p=3.
  const int64_t p = asInt(page) ? *asInt(page) : static_cast<int64_t>(std::trunc(asNumber(page)));
  KV kv{{"p", std::to_string(p)}, {"sort", std::string(sort)}, {"dir", std::string(dir)}};
  addIf(kv, "cat", cat);
  addIf(kv, "q", q);
  addIf(kv, "vhost", vhost);
  addIf(kv, "src", src);
  return std::string(base) + "/ips?" + EncodeQuery(std::move(kv));
}

// Unlike the address list, every newly chosen column starts ascending, and on the current column
// only an exact "asc" counts as ascending. An empty direction therefore shows " ▾" and links to
// dir=asc.
SortLink BlocklistSortLink(std::string_view base, std::string_view curSort, std::string_view curDir,
                           std::string_view col, std::string_view label, std::string_view q, std::string_view src) {
  std::string dir = "asc";
  std::string marker;
  if (col == curSort) {
    if (curDir == "asc") {
      dir = "desc";
      marker = " ▴";
    } else {
      marker = " ▾";
    }
  }
  KV kv{{"sort", std::string(col)}, {"dir", dir}};
  addIf(kv, "q", q);
  addIf(kv, "src", src);
  return {std::string(base) + "/blocklist?" + EncodeQuery(std::move(kv)), std::string(label), marker};
}

std::string BlocklistPageLink(std::string_view base, int64_t page, std::string_view sort, std::string_view dir,
                              std::string_view q, std::string_view src) {
  // Sort and direction are written even when empty; only the filters are left out.
  KV kv{{"p", std::to_string(page)}, {"sort", std::string(sort)}, {"dir", std::string(dir)}};
  addIf(kv, "q", q);
  addIf(kv, "src", src);
  return std::string(base) + "/blocklist?" + EncodeQuery(std::move(kv));
}

}  // namespace qv::webui
