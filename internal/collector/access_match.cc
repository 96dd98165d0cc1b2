// The four patterns of access lines, twice: as RE2 patterns (the reference)
// and as hand-written scanners (about ten times faster). The scanners follow
// the patterns' leftmost-first semantics exactly, byte for byte in Latin-1;
// fuzz/access_diff_fuzz.cc checks that both give the same groups for any input.
//
// Why each scanner can go straight ahead without backtracking is noted at the
// place where the pattern would have a choice.

#include "internal/collector/parse_internal.h"
#include "internal/collector/patterns.h"

namespace qv::collector {

namespace {

// RE2's \s is [\t\n\f\r ].
inline bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of the run of \S starting at i.
inline size_t nonSpaceRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && !isSpace(s[j])) ++j;
  return j - i;
}

// ` +`: at least one space at i; returns the position after the run, or npos.
inline size_t spaces(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != ' ') return std::string_view::npos;
  while (i < s.size() && s[i] == ' ') ++i;
  return i;
}

// `.+$` (no end-of-line flag): at least one byte, none of them a line feed.
inline bool restOfLine(std::string_view s) {
  return !s.empty() && s.find('\n') == std::string_view::npos;
}

constexpr size_t npos = std::string_view::npos;

// `"(?:[^"\\]|\\.)*"` with the opening quote at s[i]: the position of the
// closing quote, or npos. Apache writes a quote inside a field as \" and a
// backslash as \\, so a backslash always takes the byte after it along. The
// line holds no line feed (combinedFast leaves such lines to the pattern,
// whose `.` does not take one), so a quote is escaped exactly when an odd run
// of backslashes stands before it: backslashes pair up from the left.
size_t quotedEnd(std::string_view s, size_t i) {
  for (size_t from = i + 1;;) {
    size_t q = s.find('"', from);
    if (q == npos) return npos;
    size_t k = q;
    while (k > from && s[k - 1] == '\\') --k;
    if ((q - k) % 2 == 0) return q;
    from = q + 1;
  }
}

// Everything after the user field, with i at the space run that ends it:
//  +\[(?P<time>[^\[\]]+)\] +"(?P<request>...)" +(?P<status>\d{3}) +(?P<bytes>\d+|-)(?: +"(?P<referer>...)" +"(?P<ua>...)")?
// Each step has a single way to match, so the scan goes straight ahead.
bool combinedTail(std::string_view s, size_t i, CombinedFields& f) {
  i = spaces(s, i);
  // `\[`: the greedy ` +` before it took every space, and `\[` is not a space.
  if (i == npos || i >= s.size() || s[i] != '[') return false;
  size_t close = s.find(']', i + 1);
  if (close == npos || close == i + 1) return false;
  f.time = s.substr(i + 1, close - i - 1);
  if (f.time.find('[') != npos) return false;
  i = spaces(s, close + 1);
  if (i == npos || i >= s.size() || s[i] != '"') return false;
  size_t quote = quotedEnd(s, i);
  if (quote == npos) return false;
  f.request = s.substr(i + 1, quote - i - 1);
  i = spaces(s, quote + 1);
  if (i == npos || i + 3 > s.size() || !isDigit(s[i]) || !isDigit(s[i + 1]) || !isDigit(s[i + 2])) {
    return false;
  }
  f.status = s.substr(i, 3);
  i = spaces(s, i + 3);
  if (i == npos || i >= s.size()) return false;
  // `\d+|-`: the first alternative wins whenever it can match; the optional
  // tail can always be skipped, so the greedy \d+ never gives digits back.
  if (isDigit(s[i])) {
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    f.bytes = s.substr(i, j - i);
    i = j;
  } else if (s[i] == '-') {
    f.bytes = s.substr(i, 1);
    ++i;
  } else {
    return false;
  }
  f.referer = {};
  f.ua = {};
  // The optional referer and user-agent pair: taken whole or not at all.
  size_t j = spaces(s, i);
  if (j == npos || j >= s.size() || s[j] != '"') return true;
  size_t refEnd = quotedEnd(s, j);
  if (refEnd == npos) return true;
  size_t k = spaces(s, refEnd + 1);
  if (k == npos || k >= s.size() || s[k] != '"') return true;
  size_t uaEnd = quotedEnd(s, k);
  if (uaEnd == npos) return true;
  f.referer = s.substr(j + 1, refEnd - j - 1);
  f.ua = s.substr(k + 1, uaEnd - k - 1);
  return true;
}

bool combinedReference(std::string_view s, CombinedFields& f);

// ^(?P<ip>\S+) +(?P<ident>\S+) +(?P<user>(?:[^\s"\\]|\\.)(?:[^"\\]|\\.)*?) +\[(?P<time>[^\[\]]+)\] +"...
// and a user with white space only behind the identity "-".
//
// The user field is whatever the client sent as a Basic login name (nginx
// logs it whether or not the site asks for one), spaces and brackets
// included, so it runs up to the " [" that opens the time. The servers
// escape every quote in it, so the time is the bracketed field right before
// the first unescaped quote, which opens the request: a user name cannot
// bring a time and request of its own. A user with white space is accepted
// only where the identity field is "-", as every server writes it in
// practice: otherwise a bare-host nginx line ("shop 192.0.2.1 - - [...")
// would read as client "shop" with user "- -".
bool combinedFast(std::string_view s, CombinedFields& f) {
  if (s.find('\n') != npos) return combinedReference(s, f);  // never in a line read from a file
  // ip, ident: each \S+ is followed by a space, which \S cannot match, so
  // the only possible end of each run is the end of the maximal run.
  std::string_view* words[] = {&f.ip, &f.ident};
  size_t i = 0;
  for (std::string_view* w : words) {
    size_t n = nonSpaceRun(s, i);
    if (n == 0) return false;
    *w = s.substr(i, n);
    i = spaces(s, i + n);
    if (i == npos) return false;
  }
  // A user without quotes or escapes ends at the first space (a space must
  // follow the user), and almost every line has such a user.
  size_t n = nonSpaceRun(s, i);
  if (n == 0) return false;
  std::string_view run = s.substr(i, n);
  bool plain = run.find('"') == npos && run.find('\\') == npos;
  if (plain && combinedTail(s, i + n, f)) {
    f.user = run;
    return true;
  }
  if (plain && f.ident != "-") return false;
  // A user with white space or escapes: rare, and trying every later " ["
  // by hand could take quadratic time on a hostile line. The pattern does it
  // in one pass.
  return combinedReference(s, f);
}

// ^(?P<vhost>\S+):(?P<port>\d+) (?P<rest>.+)$
bool hostPortFast(std::string_view s, PrefixFields& f) {
  // vhost, ":" and port are all \S and a space must follow them, so together
  // they are exactly the maximal \S run at the start; the greedy vhost ends
  // at its last ":".
  size_t word = nonSpaceRun(s, 0);
  if (word == 0 || word >= s.size() || s[word] != ' ') return false;
  size_t colon = s.substr(0, word).rfind(':');
  if (colon == npos || colon == 0 || colon + 1 == word) return false;
  for (size_t i = colon + 1; i < word; ++i) {
    if (!isDigit(s[i])) return false;
  }
  std::string_view rest = s.substr(word + 1);
  if (!restOfLine(rest)) return false;
  f.vhost = s.substr(0, colon);
  f.rest = rest;
  return true;
}

// ^(?P<vhost>[A-Za-z][A-Za-z0-9.\-]*) (?P<rest>.+)$
bool bareHostFast(std::string_view s, PrefixFields& f) {
  if (s.empty() || !isAlpha(s[0])) return false;
  size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '.' || s[i] == '-')) ++i;
  if (i >= s.size() || s[i] != ' ') return false;
  std::string_view rest = s.substr(i + 1);
  if (!restOfLine(rest)) return false;
  f.vhost = s.substr(0, i);
  f.rest = rest;
  return true;
}

// ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:[+-]\d{2}:\d{2}|Z) \S+ +
size_t syslogPrefixFast(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size() + 3) return 0;
  for (size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(s[i]) : s[i] != kShape[i]) return 0;
  }
  size_t i = kShape.size();
  if (s[i] == 'Z') {
    ++i;
  } else if ((s[i] == '+' || s[i] == '-') && i + 6 <= s.size() && isDigit(s[i + 1]) && isDigit(s[i + 2]) &&
             s[i + 3] == ':' && isDigit(s[i + 4]) && isDigit(s[i + 5])) {
    i += 6;
  } else {
    return 0;
  }
  if (i >= s.size() || s[i] != ' ') return 0;
  size_t host = nonSpaceRun(s, i + 1);
  if (host == 0) return 0;
  size_t end = spaces(s, i + 1 + host);
  return end == npos ? 0 : end;
}

bool combinedReference(std::string_view s, CombinedFields& f) {
  static const int kGroups[] = {
      combinedPattern().group("ip"),     combinedPattern().group("ident"),   combinedPattern().group("user"),
      combinedPattern().group("time"),   combinedPattern().group("request"), combinedPattern().group("status"),
      combinedPattern().group("bytes"),  combinedPattern().group("referer"), combinedPattern().group("ua")};
  std::string_view g[Pattern::kMaxGroups];
  if (!combinedPattern().find(s, g, combinedPattern().groups() + 1)) return false;
  std::string_view* out[] = {&f.ip,     &f.ident, &f.user,    &f.time, &f.request,
                             &f.status, &f.bytes, &f.referer, &f.ua};
  for (size_t i = 0; i < std::size(out); ++i) *out[i] = g[kGroups[i]];
  return f.ident == "-" || !spacedUser(f);
}

bool prefixReference(const Pattern& p, std::string_view s, PrefixFields& f) {
  std::string_view g[Pattern::kMaxGroups];
  if (!p.find(s, g, p.groups() + 1)) return false;
  f.vhost = g[p.group("vhost")];
  f.rest = g[p.group("rest")];
  return true;
}

bool hostPortReference(std::string_view s, PrefixFields& f) { return prefixReference(hostPortPattern(), s, f); }
bool bareHostReference(std::string_view s, PrefixFields& f) { return prefixReference(bareHostPattern(), s, f); }

size_t syslogPrefixReference(std::string_view s) {
  std::string_view g[1];
  if (!syslogPrefixPattern().find(s, g, 1)) return 0;
  return g[0].size();
}

}  // namespace

bool spacedUser(const CombinedFields& f) {
  for (char c : f.user) {
    if (isSpace(c)) return true;
  }
  return false;
}

const AccessMatchers kFastMatchers = {combinedFast, hostPortFast, bareHostFast, syslogPrefixFast};
const AccessMatchers kReferenceMatchers = {combinedReference, hostPortReference, bareHostReference,
                                           syslogPrefixReference};

}  // namespace qv::collector
