// The cut rule shared by every column limit of the log tables.

#include "internal/base/strings.h"
#include "internal/collector/parse_internal.h"

namespace qv::collector {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool invalidAt(std::string_view s, size_t i, size_t& len) {
  char32_t r = DecodeRune(s, i, len);
  return r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}

}  // namespace

void appendValidUTF8(std::string& out, std::string_view s) {
  size_t start = 0;  // start of the run of valid bytes not yet appended
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (invalidAt(s, i, len)) {
      out.append(s.substr(start, i - start));
      out.append(kReplacement);
      start = i + 1;
    }
    i += len;
  }
  out.append(s.substr(start));
}

void truncateInto(std::string& out, std::string_view s, size_t n) {
  if (s.size() <= n) {  // no more code points than bytes
    out.assign(s.data(), s.size());
    return;
  }
  size_t i = 0;
  bool invalid = false;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (invalidAt(s, i, len)) invalid = true;
    i += len;
  }
  if (i == s.size()) {  // not longer than n: unchanged
    out.assign(s.data(), s.size());
    return;
  }
  if (!invalid) {
    out.assign(s.data(), i);
    return;
  }
  out.clear();
  appendValidUTF8(out, s.substr(0, i));
}

std::string truncate(std::string_view s, size_t n) {
  std::string out;
  truncateInto(out, s, n);
  return out;
}

}  // namespace qv::collector
