// Web access lines: Apache and nginx common/combined formats (with the
// "vhost:port " and bare-host prefixes and the DSM system-logger prefix), and
// W3C extended logs.

#include <charconv>
#include <cstdint>
#include <limits>

#include "internal/base/strings.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

namespace qv::collector {

namespace {

constexpr size_t kVhostMax = 100;
constexpr size_t kClientMax = 45;
constexpr size_t kMethodMax = 10;
constexpr size_t kPathMax = 500;
constexpr size_t kQueryMax = 500;
constexpr size_t kProtocolMax = 20;
constexpr size_t kRefererMax = 500;
constexpr size_t kAgentMax = 400;


// Gives -1 for any other character; callers test for that before they combine two digits.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empties every field but keeps the string buffers for the next line.
void clearRecord(Record& r) {
  r.Vhost.clear();
  r.ClientIP.clear();
  r.ReqTime = TimePoint{};
  r.Method.clear();
  r.Path.clear();
  r.PathNorm.clear();
  r.QueryString.clear();
  r.Protocol.clear();
  r.Status = 0;
  r.BytesSent = 0;
  r.Referer.clear();
  r.UserAgent.clear();
}

// Reads exactly n digits at s[pos].
bool fixedDigits(std::string_view s, size_t pos, size_t n, int& out) {
  // The length is checked before any digit is read, and out is written only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// ".123456789" at s[pos] up to the end of s: the nanoseconds (digits beyond
// the ninth are dropped). False when s[pos] is not "." followed by digits only.
bool fraction(std::string_view s, size_t pos, int64_t& nanos) {
  if (pos >= s.size() || s[pos] != '.' || pos + 1 == s.size()) return false;
  nanos = 0;
  // Each digit is worth a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000 =
  // 250000000. After the ninth digit scale is 0, so further ones add nothing but must still be
  // digits.
  int64_t scale = 100000000;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
    nanos += (s[i] - '0') * scale;
    scale /= 10;
  }
  return true;
}

// Percent-decoding of a path: every "%" must be followed by two hexadecimal
// digits, else the whole decoding fails; "+" stays.
bool unescapePath(std::string_view s, std::string& out) {
  // s must not point into out, which is emptied first. On failure out holds the part decoded so
  // far, so callers must not use it then.
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s, so a "%" or "%4" at the end fails. "%2F" gives 2 * 16 + 15 =
    // 47, a "/".
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The shared file-name rule of the access and error logs.
std::string vhostFromName(std::string_view name, std::string_view fallback,
                          const std::string_view (&suffixes)[3]) {
  // The suffix may stand anywhere in the name, so rotated files work as well: in
  // "shop-ssl_access.log.2.gz" the second suffix is found at 8 and gives "shop-ssl".
  for (std::string_view suffix : suffixes) {
    size_t at = name.find(suffix);
    if (at == std::string_view::npos) continue;
    if (at == 0) return std::string(fallback);
    std::string_view base = name.substr(0, at);
    // The bare third suffix leaves its separator behind: "shop.access.log" is cut to "shop." and
    // then to "shop". A name made of separators alone ends up empty and takes the fallback.
    while (!base.empty() && (base.back() == '-' || base.back() == '_' || base.back() == '.')) {
      base.remove_suffix(1);
    }
    if (base.empty()) return std::string(fallback);
    return truncate(base, kVhostMax);
  }
  return std::string(fallback);
}

}  // namespace

// ---- Pieces ------------------------------------------------------------------

std::string_view stripSyslogPrefix(std::string_view line) {
  return line.substr(kFastMatchers.syslogPrefix(line));
}

// The parts are views into request, which must outlive them. Text with one or two spaces is split:
// "GET /a?x=1 HTTP/1.1" gives GET, /a, x=1 and HTTP/1.1. With no space, or three and more, nothing
// is split and the whole text becomes the path.
RequestParts splitRequest(std::string_view request) {
  RequestParts p;
  size_t first = request.find(' ');
  // A position not found is passed on as it is: adding 1 to npos would wrap to 0 and start the
  // search over from the front.
  size_t second = first == std::string_view::npos ? first : request.find(' ', first + 1);
  size_t third = second == std::string_view::npos ? second : request.find(' ', second + 1);
  if (first == std::string_view::npos || third != std::string_view::npos) {
    p.whole = true;
    p.path = request;
    return p;
  }
  p.method = request.substr(0, first);
  std::string_view target;
  if (second == std::string_view::npos) {
    target = request.substr(first + 1);
  } else {
    target = request.substr(first + 1, second - first - 1);
    p.protocol = request.substr(second + 1);
  }
  // The first "?" divides the target; later ones stay in the query.
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    p.path = target;
  } else {
    p.path = target.substr(0, q);
    p.query = target.substr(q + 1);
  }
  return p;
}

// Looks for escapes written out as text, a backslash and the characters after it, not for raw
// control bytes. The short escapes count only when they are the whole text, while a backslash, "x"
// and two hex digits count anywhere.
bool looksBinary(std::string_view text) {
  if (text == "\\0" || text == "\\n" || text == "\\r" || text == "\\t" || text == "\\r\\n") return true;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 1)) {
    if (i + 3 < text.size() && text[i + 1] == 'x' && hexValue(text[i + 2]) >= 0 &&
        hexValue(text[i + 3]) >= 0) {
      return true;
    }
  }
  return false;
}

// Decodes, turns backslashes into slashes, lower-cases and cuts, in that order. "/A%255CB" becomes
// "/A%5CB", then "/A\B", and ends as "/a/b". A path that looksBinary accepts gives an empty
// result.
void normalizePathInto(std::string& out, std::string_view path) {
  // The steps below empty and overwrite out while they still read path, so a path inside it is
  // copied first.
  if (path.data() >= out.data() && path.data() < out.data() + out.size()) {
    normalizePathInto(out, std::string(path));  // `path` lives in `out`
    return;
  }
  out.clear();
  if (looksBinary(path)) return;
  // Up to two percent-decodings; a failed one, or one without any "%" to
  // decode, ends it.
  thread_local std::string once, twice;
  std::string_view text = path;
  // text moves on only after a decoding that worked: "/100%25" becomes "/100%", whose lone "%"
  // fails the second round, and "/100%" is kept.
  if (path.find('%') != std::string_view::npos && unescapePath(path, once)) {
    text = once;
    if (once.find('%') != std::string_view::npos && unescapePath(once, twice)) text = twice;
  }
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  thread_local std::string work;
  // ASCII text can be written straight into out, as its length no longer changes before the cut.
  // Other text goes through work, because repairing and lower-casing may change its length.
  std::string& target = ascii ? out : work;
  target.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    target[i] = c;
  }
  if (ascii) {
    // In ASCII text bytes and characters are the same, so a plain resize cannot split a character.
    if (out.size() > kPathMax) out.resize(kPathMax);
    return;
  }
  // Outside ASCII: invalid bytes become U+FFFD, then Unicode lower-casing.
  thread_local std::string valid;
  valid.clear();
  appendValidUTF8(valid, work);
  // Cut last, so that the limit applies to the final text.
  truncateInto(out, ToLower(valid), kPathMax);
}

std::string NormalizePath(std::string_view path) {
  std::string out;
  normalizePathInto(out, path);
  return out;
}

// What follows the first space, such as a zone offset, is ignored, and the clock value goes to
// localTime as it stands.
std::optional<TimePoint> ParseApacheTime(std::string_view text) {
  // dd/Mon/yyyy:HH:MM:SS[.frac], up to the first space.
  text = text.substr(0, text.find(' '));
  int day, year, hour, minute, second;
  // The length test comes first and keeps the fixed positions in range. "10/Oct/2000:13:55:36" has
  // exactly 20 characters; anything beyond them must be a fraction.
  if (text.size() < 20 || text[2] != '/' || text[6] != '/' || text[11] != ':' || text[14] != ':' ||
      text[17] != ':' || !fixedDigits(text, 0, 2, day) || !fixedDigits(text, 7, 4, year) ||
      !fixedDigits(text, 12, 2, hour) || !fixedDigits(text, 15, 2, minute) ||
      !fixedDigits(text, 18, 2, second)) {
    return std::nullopt;
  }
  int month = monthNumber(text.substr(3, 3));
  if (month == 0) return std::nullopt;
  int64_t nanos = 0;
  if (text.size() > 20 && !fraction(text, 20, nanos)) return std::nullopt;
  // The checks above cover the form, not whether the numbers make a real date; an empty result
  // here rejects the text.
  auto t = localTime(year, month, day, hour, minute, second);
  if (!t) return std::nullopt;
  return *t + std::chrono::nanoseconds(nanos);
}

std::string VhostFromFilename(std::string_view name, std::string_view fallback) {
  static constexpr std::string_view kSuffixes[3] = {"-access.log", "_access.log", "access.log"};
  return vhostFromName(name, fallback, kSuffixes);
}

std::string ErrorVhostFromFilename(std::string_view name, std::string_view fallback) {
  static constexpr std::string_view kSuffixes[3] = {"-error.log", "_error.log", "error.log"};
  return vhostFromName(name, fallback, kSuffixes);
}

// ---- Apache and nginx access lines -------------------------------------------

namespace {

// Fills `out` from the groups of a combined-pattern match.
bool fillRecord(const CombinedFields& f, std::string_view vhost, Record& out) {
  // The time is the one part that can fail, so it is parsed before out is touched. After that
  // every field is written, and nothing of an earlier line remains in a reused record.
  auto when = ParseApacheTime(f.time);
  if (!when) return false;
  out.ReqTime = *when;
  out.Vhost.assign(vhost.data(), vhost.size());
  RequestParts req = splitRequest(f.request);
  if (req.whole) {
    out.Method.clear();
    out.QueryString.clear();
    out.Protocol.clear();
  } else {
    truncateInto(out.Method, req.method, kMethodMax);
    truncateInto(out.QueryString, req.query, kQueryMax);
    truncateInto(out.Protocol, req.protocol, kProtocolMax);
  }
  truncateInto(out.Path, req.path, kPathMax);
  // Relies on the matcher giving three digits: "404" becomes 4 * 100 + 0 * 10 + 4.
  out.Status = (f.status[0] - '0') * 100 + (f.status[1] - '0') * 10 + (f.status[2] - '0');
  out.BytesSent = 0;
  if (f.bytes != "-") {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(f.bytes.data(), f.bytes.data() + f.bytes.size(), v);
    // from_chars leaves v unchanged when the number is too large, so that case is set to the
    // largest value instead of showing as 0.
    out.BytesSent = ec == std::errc::result_out_of_range ? std::numeric_limits<int64_t>::max() : v;
  }
  truncateInto(out.ClientIP, f.ip, kClientMax);
  // Path must be filled by now: the normalised form is derived from it, not from the request.
  normalizePathInto(out.PathNorm, out.Path);
  truncateInto(out.Referer, f.referer, kRefererMax);
  truncateInto(out.UserAgent, f.ua, kAgentMax);
  return true;
}

}  // namespace

// Tries the line with a "vhost:port" prefix first and as a plain line otherwise. When it gives
// false, out has been cleared, so a caller reusing one record sees no leftovers.
bool parseLineWith(const AccessMatchers& m, std::string_view line, std::string_view vhost, Record& out) {
  line = stripLineEnd(line);
  if (line.empty()) {
    clearRecord(out);
    return false;
  }
  line = line.substr(m.syslogPrefix(line));
  CombinedFields f;
  PrefixFields prefix;
  // A matching prefix is not enough; what follows it must be a complete access line too.
  bool prefixed = m.hostPort(line, prefix) && m.combined(prefix.rest, f);
  // rest is a view into line, so the difference of the pointers is where it starts, and 1 less
  // drops the separator. In the example below rest starts at 15, and the first 14 characters,
  // "2001:db8::1234", are tested as an address.
  if (prefixed && isIPv6Text(line.substr(0, prefix.rest.data() - line.data() - 1))) {
    // "2001:db8::1234 - - [..." reads both as a client and as "vhost:port".
    // The prefix reading would make the identity field ("-") the client;
    // otherwise, when both readings work, the one whose user field holds no
    // white space is the server's. A line that cannot be told apart gives no
    // record rather than one under another address.
    CombinedFields whole;
    if (f.ip == "-") {
      prefixed = false;
    } else if (m.combined(line, whole)) {
      bool prefixSpaced = spacedUser(f), wholeSpaced = spacedUser(whole);
      if (prefixSpaced == wholeSpaced) {
        clearRecord(out);
        return false;
      }
      // Exactly one reading has white space in its user field here, so the prefix reading wins
      // when the other one has it. If the whole line does not match at all, prefixed simply stays
      // true.
      prefixed = wholeSpaced;
    }
  }
  bool ok;
  if (prefixed) {
    // The vhost is left empty here because the next line takes it from the prefix instead of the
    // caller's value.
    ok = fillRecord(f, {}, out);
    if (ok) truncateInto(out.Vhost, prefix.vhost, kVhostMax);
  } else {
    ok = m.combined(line, f) && fillRecord(f, vhost, out);
  }
  if (!ok) clearRecord(out);
  return ok;
}

// The bare-host form is tried only after the usual ones have failed, so it cannot change how a
// line they accept is read. The host found replaces whatever vhost the inner parse set. Each false
// return leaves out cleared, as parseLineWith has run last or found nothing.
bool parseNginxLineWith(const AccessMatchers& m, std::string_view line, std::string_view vhost,
                        Record& out) {
  if (parseLineWith(m, line, vhost, out)) return true;
  PrefixFields prefix;
  if (!m.bareHost(stripLineEnd(line), prefix)) return false;
  if (!parseLineWith(m, prefix.rest, vhost, out)) return false;
  truncateInto(out.Vhost, prefix.vhost, kVhostMax);
  return true;
}

bool ParseLine(std::string_view line, std::string_view vhost, Record& out) {
  return parseLineWith(kFastMatchers, line, vhost, out);
}

bool ParseNginxLine(std::string_view line, std::string_view vhost, Record& out) {
  return parseNginxLineWith(kFastMatchers, line, vhost, out);
}

// ---- W3C extended logs -------------------------------------------------------

W3CLogParser::W3CLogParser(std::string_view fieldsLine) {
  std::string_view text = fieldsLine;
  if (HasPrefix(text, "#Fields:")) text.remove_prefix(8);
  text = TrimSpace(text);
  // Columns are counted by single spaces, just as Parse counts values, so the two stay in step.
  // "#Fields: date time c-ip" gives date 0, time 1 and c-ip 2. Names are lower-cased for the
  // lookup below, and of a repeated name the last column counts.
  size_t column = 0;
  for (size_t start = 0;; ++column) {
    size_t end = text.find(' ', start);
    fieldIndices_[ToLower(text.substr(start, end - start))] = column;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The order must be that of the index constants, such as kDate and kTime, with which Parse picks
  // its values; moving a name here alone would fill the wrong field.
  static constexpr std::string_view kNames[kColumns] = {
      "date",        "time",      "c-ip",       "cs-method",      "cs-uri-stem", "cs-uri-query",
      "sc-status",   "sc-bytes",  "cs(referer)", "cs(user-agent)", "s-port",      "s-ip"};
  for (int i = 0; i < kColumns; ++i) {
    auto it = fieldIndices_.find(kNames[i]);
    // No column has the number -1, so the value of a name missing from the header stays empty in
    // Parse.
    columns_[i] = it == fieldIndices_.end() ? -1 : static_cast<long>(it->second);
  }
}

W3CLogParser NewW3CLogParser(std::string_view fieldsLine) { return W3CLogParser(fieldsLine); }

namespace {

// "-" means no value in W3C logs.
std::string_view dashless(std::string_view v) { return v == "-" ? std::string_view() : v; }

// A count written in decimal digits; nullopt when v is no such number (a
// sign included: neither a status nor a byte count can be negative).
template <typename T>
std::optional<T> decimal(std::string_view v) {
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // from_chars accepts a minus sign and stops quietly at the first foreign character. The digit
  // test rules out the one, the comparison of end the other: "12x" gives no value rather than 12.
  if (v.empty() || !isDigit(v[0]) || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// "YYYY-MM-DD" and "HH:MM:SS[.frac]" in UTC.
std::optional<TimePoint> w3cTime(std::string_view date, std::string_view clock) {
  int year, month, day, hour, minute, second;
  // The date must have exactly 10 characters, the clock at least 8, and both lengths are tested
  // before any position is read. In "08:15:30.5" the rest from position 8 gives 500000000 ns.
  if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !fixedDigits(date, 0, 4, year) ||
      !fixedDigits(date, 5, 2, month) || !fixedDigits(date, 8, 2, day) || clock.size() < 8 ||
      clock[2] != ':' || clock[5] != ':' || !fixedDigits(clock, 0, 2, hour) ||
      !fixedDigits(clock, 3, 2, minute) || !fixedDigits(clock, 6, 2, second)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (clock.size() > 8 && !fraction(clock, 8, nanos)) return std::nullopt;
  auto t = utcTime(year, month, day, hour, minute, second);
  if (!t) return std::nullopt;
  return *t + std::chrono::nanoseconds(nanos);
}

// Referer and user agent: "-" is empty, "+" stands for a space.
void w3cText(std::string& out, std::string_view v, size_t max) {
  v = dashless(v);
  // Text without a "+" needs no change and is spared the copy.
  if (v.find('+') == std::string_view::npos) {
    truncateInto(out, v, max);
    return;
  }
  thread_local std::string spaced;
  spaced.assign(v);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  truncateInto(out, spaced, max);
}

}  // namespace

// Clears out first and returns false only before any field is written, so a rejected line leaves
// an empty record. The parser itself is not changed, and one header can serve many lines.
bool W3CLogParser::Parse(std::string_view line, std::string_view vhost, Record& out) const {
  clearRecord(out);
  line = TrimSpace(line);
  if (line.empty() || line[0] == '#') return false;
  std::string_view v[kColumns];
  // Walk the values once, picking the columns that are read.
  size_t column = 0;
  // A line with fewer values than the header leaves the remaining views empty, and surplus values
  // match no column and are passed over.
  for (size_t start = 0;; ++column) {
    size_t end = line.find(' ', start);
    std::string_view value = line.substr(start, end == std::string_view::npos ? end : end - start);
    for (int c = 0; c < kColumns; ++c) {
      if (columns_[c] == static_cast<long>(column)) v[c] = value;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // A record needs a time and a client; the other columns may be missing and then give empty text
  // or 0.
  if (v[kDate].empty() || v[kTime].empty() || v[kClientIP].empty()) return false;
  auto when = w3cTime(v[kDate], v[kTime]);
  if (!when) return false;
  out.ReqTime = *when;
  truncateInto(out.ClientIP, v[kClientIP], kClientMax);
  truncateInto(out.Method, v[kMethod], kMethodMax);
  truncateInto(out.Path, v[kStem], kPathMax);
  // Takes the uncut stem, as normalizePathInto applies the length limit itself at the end.
  normalizePathInto(out.PathNorm, v[kStem]);
  truncateInto(out.QueryString, dashless(v[kQuery]), kQueryMax);
  // A missing, "-" or unreadable status becomes 0 and does not reject the line.
  out.Status = decimal<int>(v[kStatus]).value_or(0);
  out.BytesSent = dashless(v[kBytes]).empty() ? 0 : decimal<int64_t>(v[kBytes]).value_or(0);
  w3cText(out.Referer, v[kReferer], kRefererMax);
  w3cText(out.UserAgent, v[kAgent], kAgentMax);
  std::string_view host = dashless(v[kServerPort]);
  if (host.empty()) host = dashless(v[kServerIP]);
  // The caller's vhost counts only when neither server column holds a value.
  if (host.empty()) host = vhost;
  truncateInto(out.Vhost, host, kVhostMax);
  // A fixed value, not read from the line: the constructor looks up no protocol column.
  out.Protocol.assign("HTTP/1.1");
  return true;
}

}  // namespace qv::collector
