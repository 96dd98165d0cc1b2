// Package-private text helpers.
#pragma once

#include <string>
#include <string_view>

namespace qv::classifier {

// At most n bytes of s, cut back to the start of a UTF-8 sequence so that a
// character is never split.
inline std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

}  // namespace qv::classifier
