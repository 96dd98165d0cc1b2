// Package-private helpers shared by the notifier's files.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace qv::notify {

// A whole text read as a decimal integer with an optional sign ("+6", "-3",
// "24"); nothing for anything else, an empty text or blanks included.
inline std::optional<long long> decimalInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// The leading decimal integer of a text (optional sign, digits; anything
// after the digits is ignored).
inline std::optional<long long> leadingInt(std::string_view s) {
  size_t end = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return decimalInt(s.substr(0, end));
}

}  // namespace qv::notify
