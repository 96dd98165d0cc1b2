// Version order: the two readable forms and the one newer-than rule.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// Reads version strings into a scheme and its digit runs, and builds the other version rules on
// that one parse. versionKey turns the runs into numbers, CompareVersions orders two such keys,
// and VersionIsNewer adds the handling of blank input and the error texts. PackageVersion starts
// from the same split but keeps the digits as text. Build revisions take a separate path through
// ParseBuildRev, which accepts a bare number with or without the leading r.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of ASCII digits that fits a signed 32-bit number.
std::optional<int32_t> readNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  int32_t n = 0;
  // The loop above has ruled out signs and letters, so what is left to catch is size: "2147483647"
  // passes, while "2147483648" sets ec and yields none.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// The digit runs of a readable version as written, with its scheme.
struct Runs {
  // These views own nothing, so a Runs is valid only while the text given to splitVersion is
  // alive.
  std::string_view scheme;
  std::vector<std::string_view> runs;
};

std::optional<Runs> splitVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  if (!v.empty() && v[0] == 'r') {
    // r<revision>-<eight-digit date>
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // For "r7725-20250102" the dash is at 5, giving "7725" and "20250102". The dash can't be at 0,
    // where the r stands, so dash - 1 never wraps.
    std::string_view rev = v.substr(1, dash - 1), date = v.substr(dash + 1);
    if (date.size() != 8 || !readNumber(rev) || !readNumber(date)) return std::nullopt;
    return Runs{"svn", {rev, date}};
  }
  // [v]<number>[.<number>]...
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  Runs r{"dotted", {}};
  size_t start = 0;
  // "1.0.42" gives "1", "0" and "42". A leading, trailing or doubled dot, or empty text, produces
  // an empty part, which readNumber refuses.
  while (true) {
    size_t dot = v.find('.', start);
    std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!readNumber(part)) return std::nullopt;
    r.runs.push_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return r;
}

// Written once by the command line before any other thread starts.
std::string runningRev;

}  // namespace

std::optional<VersionKey> versionKey(std::string_view version) {
  auto r = splitVersion(version);
  if (!r) return std::nullopt;
  VersionKey k{std::string(r->scheme), {}};
  // The dereference relies on splitVersion having passed each run through readNumber already.
  for (auto run : r->runs) k.numbers.push_back(*readNumber(run));
  return k;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto ka = versionKey(a), kb = versionKey(b);
  if (!ka || !kb || ka->scheme != kb->scheme) return std::nullopt;
  const size_t n = std::max(ka->numbers.size(), kb->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter key is padded with zeros, so "1.0" equals "1.0.0".
    int32_t x = i < ka->numbers.size() ? ka->numbers[i] : 0;
    int32_t y = i < kb->numbers.size() ? kb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<bool> VersionIsNewer(std::string_view published, std::string_view installed) {
  if (TrimSpace(published).empty()) return Fail("published version is empty");
  if (TrimSpace(installed).empty()) {
    if (versionKey(published)) return true;
    return Failf("cannot read published version {}", Quote(published));
  }
  auto order = CompareVersions(published, installed);
  if (!order) return Failf("no comparable ordering between {} and installed {}", Quote(published), Quote(installed));
  return *order > 0;
}

std::optional<std::string> PackageVersion(std::string_view version) {
  auto r = splitVersion(version);
  if (!r) return std::nullopt;
  if (r->scheme == "svn") return fmt::format("{}.0.{}", r->runs[0], r->runs[1]);
  std::string_view v = TrimSpace(version);
  // v has a first character here, because splitVersion refuses blank text.
  if (v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::optional<int64_t> ParseBuildRev(std::string_view rev) {
  std::string_view s = TrimSpace(rev);
  if (!s.empty() && s[0] == 'r') s.remove_prefix(1);
  auto n = ParseDecimal(s);
  // One r at most is removed, so "r-1" is read as -1 and refused here.
  if (!n || *n < 0) return std::nullopt;
  return n;
}

bool RevIsNewerAtSameVersion(std::string_view candidate, std::string_view current) {
  auto c = ParseBuildRev(candidate);
  auto b = ParseBuildRev(current);
  return c && b && *c > *b;
}

void SetRunningBuildRev(std::string_view rev) { runningRev = std::string(rev); }

const std::string& RunningBuildRev() { return runningRev; }

}  // namespace qv::updater
