// Small text helpers: Unicode-aware trimming and lower-casing, cutting to a
// number of code points, double-quoted escaping, list text.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Removes Unicode white space at both ends. The result points into s.
std::string_view TrimSpace(std::string_view s);
// A temporary string is gone at the end of the statement, and with it the
// text a view of it would point into: name the string first.
template <typename T>
  requires std::same_as<T, std::string>
std::string_view TrimSpace(T&& temporary) = delete;
// TrimSpace as a string of its own, for text that is not kept anywhere else.
std::string Trimmed(std::string_view s);
// Lower-cases with Unicode case mapping; invalid UTF-8 bytes are kept as they are.
std::string ToLower(std::string_view s);
// ASCII-only lower-casing, for protocol tokens.
std::string AsciiLower(std::string_view s);
// At most n Unicode code points of s; a shorter text is returned unchanged.
// Never splits a UTF-8 sequence (an invalid byte counts as one code point).
std::string TruncateRunes(std::string_view s, size_t n);
// At most n bytes of s, cut at the last character boundary within them so
// that a UTF-8 sequence is never split (an invalid byte counts as one
// character).
std::string CutBytes(std::string_view s, size_t n);
// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters and invalid UTF-8, printable Unicode kept.
std::string Quote(std::string_view s);
// The text with every control character written as %XX (its UTF-8 bytes in
// hexadecimal): C0, DEL, C1 and the line and paragraph separators, so the
// text stays on one line whatever it holds. Everything else is kept as it is.
std::string EscapeControls(std::string_view s);
// The text with every bidirectional formatting character (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069) written as %XX the same way, so
// text from outside shows in the order it was written and says what it held.
// Line ends and everything else are kept.
std::string EscapeBidiControls(std::string_view s);
// "[a b c]".
std::string ListText(const std::vector<std::string>& items);

// Splits at every occurrence of sep (keeps empty pieces).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The fields of s between runs of ASCII white space (blanks, tabs, line
// ends); they point into s.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at commas, trims each piece and drops empty ones.
std::vector<std::string> SplitCommaList(std::string_view s);
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// A decimal integer with an optional "+" or "-" sign and nothing else;
// nullopt for any other text and for values outside 64 bits.
std::optional<int64_t> ParseDecimal(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Decodes one UTF-8 code point at s[pos]; returns the code point and sets len
// to the bytes used. An invalid sequence gives U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t pos, size_t& len);
void AppendRune(std::string& out, char32_t r);

}  // namespace qv
