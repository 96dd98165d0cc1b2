#include "cmd/quorvane/version.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "internal/base/strings.h"

namespace qv::quorvane {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits that fits a signed 32-bit number.
bool fitsInt32(std::string_view digits) {
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return ec == std::errc() && end == digits.data() + digits.size() && n <= std::numeric_limits<int32_t>::max();
}

}  // namespace

std::optional<std::string> packageVersion(std::string_view version) {
  std::string_view v = TrimSpace(version);
  // r<revision>-<eight-digit date>
  if (v.size() > 1 && v[0] == 'r') {
    auto dash = v.find('-');
    if (dash != std::string_view::npos) {
      std::string_view rev = v.substr(1, dash - 1);
      std::string_view date = v.substr(dash + 1);
      if (date.size() == 8 && fitsInt32(rev) && fitsInt32(date)) return fmt::format("{}.0.{}", rev, date);
    }
    return std::nullopt;
  }
  // [v]<number>[.<number>]...
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (const auto& part : Split(v, ".")) {
    if (!fitsInt32(part)) return std::nullopt;
  }
  return std::string(v);
}

std::optional<int64_t> parseBuildRev(std::string_view rev) {
  std::string_view s = TrimSpace(rev);
  if (!s.empty() && s[0] == 'r') s.remove_prefix(1);
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && !isDigit(s[0]))) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n < 0) return std::nullopt;
  return n;
}

bool revIsNewerAtSameVersion(std::string_view candidate, std::string_view baseline) {
  auto c = parseBuildRev(candidate);
  auto b = parseBuildRev(baseline);
  return c && b && *c > *b;
}

std::string versionLine(std::string_view version, std::string_view rev) {
  if (rev.empty()) return fmt::format("quorvane {}", version);
  return fmt::format("quorvane {} ({})", version, rev);
}

int runVersion(Invocation& inv) {
  if (inv.flags.revNewer) {
    if (inv.args.size() != 2) {
      std::fputs("usage: quorvane version -rev-newer <candidate> <baseline>\n", stderr);
      return 2;
    }
    return revIsNewerAtSameVersion(inv.args[0], inv.args[1]) ? 0 : 1;
  }
  if (inv.flags.deb) {
    std::string text = inv.args.empty() ? std::string(kVersion) : inv.args[0];
    auto pkg = packageVersion(text);
    if (!pkg) {
      std::fputs(fmt::format("no package version for {}\n", Quote(text)).c_str(), stderr);
      return 1;
    }
    std::fputs((*pkg + "\n").c_str(), stdout);
    return 0;
  }
  std::fputs((versionLine(kVersion, kBuildRev) + "\n").c_str(), stdout);
  return 0;
}

}  // namespace qv::quorvane
