/*
 * Works on UTF-8 text held in plain byte strings. Trimming, lower-casing, counting, cutting and
 * quoting step through the text with DecodeRune, which reports an invalid byte as U+FFFD of length
 * 1, so these loops move forward on any input. Case mapping and the test for printable characters
 * share one locale object, made on first use. The two escaping functions share one loop and differ
 * in the function that recognises a character. Splitting and number parsing compare bytes and need
 * no decoding.
 */
#include "internal/base/strings.h"

#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include <fmt/format.h>

namespace qv {

namespace {

// A fixed list, so trimming does not depend on the locale. The range at the end stops at U+200A,
// so the zero-width space U+200B does not count as white space.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Made once, on the first call, and kept for the life of the process; the initialisation of a
// local static is thread-safe. It does not change the process's own locale. newlocale gives a null
// value when it fails, so callers test the result before using it.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  // A real U+FFFD in the text counts as printable; Quote has dealt with invalid bytes before it
  // asks.
  if (r == 0xFFFD) return true;
  locale_t loc = utf8Locale();
  if (loc) return iswprint_l(static_cast<wint_t>(r), loc) != 0;
  // Without the locale only ASCII counts as printable, and Quote then escapes everything above it.
  return r < 0x7F;
}

}  // namespace

// pos must be less than s.size(), as the first byte is read without a check. A real U+FFFD comes
// back with len 3, so callers recognise an invalid byte by the pair U+FFFD and len 1.
char32_t DecodeRune(std::string_view s, size_t pos, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;
  char32_t r;
  char32_t min;
  // The lead byte gives the number of continuation bytes, its own payload bits and the lowest
  // value that needs this length. For "é" (C3 A9) r starts as 3, and the loop makes it 3 * 64 +
  // 0x29 = 0xE9.
  if ((b0 & 0xE0) == 0xC0) { need = 1; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { need = 2; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { need = 3; r = b0 & 0x07; min = 0x10000; }
  else { len = 1; return 0xFFFD; }
  for (int i = 1; i <= need; ++i) {
    // A sequence cut short uses up just its first byte, so the next call starts at the byte after
    // it and can still find a valid character there.
    if (pos + i >= s.size()) { len = 1; return 0xFFFD; }
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) { len = 1; return 0xFFFD; }
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the end of Unicode and surrogates. C0 80 decodes to 0,
  // which is below min 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) { len = 1; return 0xFFFD; }
  len = static_cast<size_t>(need) + 1;
  return r;
}

// The reverse of DecodeRune, without its checks: the caller has to pass a valid code point. U+20AC
// becomes E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[start]) >= 0x80) break;
    if (!isUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    size_t len;
    char32_t r = DecodeRune(s, p, len);
    // A character that does not reach exactly to end means that stray continuation bytes follow
    // it. Trimming stops there, so a blank in front of such a byte is kept.
    if (p + len != end) break;
    if (!isUnicodeSpace(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // Copies the byte itself; appending r would replace it with the three bytes of U+FFFD.
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);
    } else {
      // The lower-case form may take a different number of bytes, so offsets into s do not carry
      // over to the result. Without the locale the character is kept unchanged.
      char32_t lower = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
      AppendRune(out, lower);
    }
    i += len;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string CutBytes(std::string_view s, size_t n) {
  size_t end = 0;
  while (end < s.size()) {
    size_t len = 0;
    DecodeRune(s, end, len);
    // For "aé€" and n 4, end goes to 1 and then 3; the euro sign would take it to 6, so the result
    // is "aé".
    if (end + len > n) break;
    end += len;
  }
  return std::string(s.substr(0, end));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string TruncateRunes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);  // fewer bytes than n: fewer code points too
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len;
    DecodeRune(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // Testing len keeps a real U+FFFD, three bytes long, out of this branch; it is copied as text
    // further down.
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

namespace {

// Giving 0 past the end lets the functions below look ahead without checking the size, since 0
// matches none of the follow-on bytes they look for.
unsigned char byteAt(std::string_view s, size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; }

// Bytes of the control characters at s[i] that would break or restyle a line
// (C0, DEL, C1, U+2028, U+2029), or 0. A C1 character and both separators
// have exactly one UTF-8 form each, so the bytes alone decide.
size_t controlLength(std::string_view s, size_t i) {
  // i must lie inside s: past the end byteAt gives 0, which would count as a control character.
  const unsigned char b = byteAt(s, i);
  if (b < 0x20 || b == 0x7f) return 1;
  // The upper bound lets C2 A0, the no-break space, through.
  if (b == 0xC2 && byteAt(s, i + 1) >= 0x80 && byteAt(s, i + 1) <= 0x9F) return 2;
  if (b == 0xE2 && byteAt(s, i + 1) == 0x80 && (byteAt(s, i + 2) == 0xA8 || byteAt(s, i + 2) == 0xA9)) return 3;
  return 0;
}

// Bytes of the bidirectional formatting character at s[i] (U+061C,
// U+200E-U+200F, U+202A-U+202E, U+2066-U+2069), or 0.
size_t bidiLength(std::string_view s, size_t i) {
  const unsigned char b = byteAt(s, i), b1 = byteAt(s, i + 1), b2 = byteAt(s, i + 2);
  if (b == 0xD8 && b1 == 0x9C) return 2;
  if (b != 0xE2) return 0;
  if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F || (b2 >= 0xAA && b2 <= 0xAE))) return 3;
  if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;
  return 0;
}

// s with the characters that length finds written as %XX, one per byte.
std::string escapeBytes(std::string_view s, size_t (*length)(std::string_view, size_t)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = length(s, i);
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    // A match lies wholly inside s, so end cannot run past it. U+2028 becomes "%E2%80%A8". A '%'
    // already in the text is copied as it is, so the result cannot be decoded back with certainty.
    for (size_t end = i + len; i < end; ++i) {
      auto b = static_cast<unsigned char>(s[i]);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s) { return escapeBytes(s, controlLength); }

std::string EscapeBidiControls(std::string_view s) { return escapeBytes(s, bidiLength); }

std::string ListText(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator is found at every position without moving start, so the loop below would
  // not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest is added even when empty: "a,,b," gives "a", "", "b" and "", and an empty text
      // gives one empty piece.
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  std::vector<std::string_view> out;
  for (size_t at = s.find_first_not_of(kWhite); at != std::string_view::npos;) {
    size_t end = s.find_first_of(kWhite, at);
    out.push_back(s.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = s.find_first_not_of(kWhite, end);
  }
  return out;
}

std::vector<std::string> SplitCommaList(std::string_view s) {
  std::vector<std::string> out;
  for (auto& piece : Split(s, ",")) {
    // t points into piece, which lives in the list returned by Split; emplace_back copies the text
    // before that list goes away.
    auto t = TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Collects the magnitude without its sign in an unsigned value, since 2^63, the magnitude of the
// lowest int64_t, does not fit in an int64_t. Leading zeros are accepted.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: the largest v let through, 922337203685477580, gives at most
    // 9223372036854775809, which still fits in 64 unsigned bits. The exact limit is checked after
    // the loop.
    if (v > (uint64_t{1} << 63) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return std::nullopt;
  // Negating in unsigned arithmetic also works for 2^63, which stays the same bit pattern and
  // converts to the lowest int64_t.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace qv
