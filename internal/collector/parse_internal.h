// Package-internal pieces of the line parsers: the shared cut rule, local
// time from calendar fields, the helpers the content sniffer uses, and the two
// implementations of the access-line matchers (the RE2 patterns, which are the
// reference, and the hand-written scanners used in production, which must
// agree with them byte for byte; fuzz/ checks that they do).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/collector/records.h"

namespace qv::collector {

// ASCII classes as the log formats use them.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The line without every trailing carriage return and line feed.
inline std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// A non-empty run of at most nine decimal digits (no sign) as a number.
inline bool digitsValue(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// ---- Cutting texts to a column's length ------------------------------------

// At most n Unicode code points of s (an invalid UTF-8 byte counts as one). A
// text that is not longer is returned byte for byte; when a cut happens, every
// invalid byte of the result becomes U+FFFD.
std::string truncate(std::string_view s, size_t n);
// The same into `out`, reusing its buffer.
void truncateInto(std::string& out, std::string_view s, size_t n);
// Appends s with every invalid UTF-8 byte replaced by U+FFFD.
void appendValidUTF8(std::string& out, std::string_view s);

// Whether text is an IPv4 or IPv6 address as inet_pton reads it.
bool isIPv4Text(std::string_view text);
bool isIPv6Text(std::string_view text);

// ---- Local time from calendar fields ---------------------------------------

// The instant of a wall-clock time in the process's local zone; nullopt for
// fields that name no real date or clock (February 30, hour 24, ...) or a
// year a time point cannot hold (before 1678, after 2261). Cached
// per thread by minute, so a log's lines cost one zone lookup per minute.
std::optional<TimePoint> localTime(int year, int month, int day, int hour, int minute, int second);
// The same fields read in UTC.
std::optional<TimePoint> utcTime(int year, int month, int day, int hour, int minute, int second);
// The year of t in the local zone.
int localYear(TimePoint t);
// Three-letter English month name (any letter case) -> 1..12, else 0.
int monthNumber(std::string_view name);

// ---- Access lines ----------------------------------------------------------

struct RequestParts {
  std::string_view method, path, query, protocol;
  bool whole = false;  // not a request line: `path` is the whole text, nothing else set
};
// Splits a request line at single spaces (see ParseLine); does not cut.
RequestParts splitRequest(std::string_view request);
// True for texts that are a web server's escape of binary bytes.
bool looksBinary(std::string_view text);
// The line without a leading DSM system-logger prefix.
std::string_view stripSyslogPrefix(std::string_view line);
// NormalizePath into `out`, reusing its buffer.
void normalizePathInto(std::string& out, std::string_view path);

// The groups of the combined pattern, as views into the matched text. Unset
// optional groups (referer, ua) are empty.
struct CombinedFields {
  std::string_view ip, ident, user, time, request, status, bytes, referer, ua;
  bool operator==(const CombinedFields&) const = default;
};
// A prefix split: the `vhost` group and the text after the prefix.
struct PrefixFields {
  std::string_view vhost, rest;
  bool operator==(const PrefixFields&) const = default;
};

// One implementation of the four access-line patterns.
struct AccessMatchers {
  bool (*combined)(std::string_view line, CombinedFields& out);
  bool (*hostPort)(std::string_view line, PrefixFields& out);
  bool (*bareHost)(std::string_view line, PrefixFields& out);
  size_t (*syslogPrefix)(std::string_view line);  // length of the DSM prefix, 0 when none
};
extern const AccessMatchers kFastMatchers;       // hand-written scanners
extern const AccessMatchers kReferenceMatchers;  // the RE2 patterns

// Whether the user field of a combined match holds white space.
bool spacedUser(const CombinedFields& f);

bool parseLineWith(const AccessMatchers& m, std::string_view line, std::string_view vhost, Record& out);
bool parseNginxLineWith(const AccessMatchers& m, std::string_view line, std::string_view vhost,
                        Record& out);

// ---- Error lines -----------------------------------------------------------

std::optional<TimePoint> ParseNginxErrorTime(std::string_view text);
std::string_view nginxErrCode(std::string_view message);
std::string_view stripClientPort(std::string_view address);

// The client and server fields that nginx itself appended to an error
// message, or nullopt when they cannot be told apart from request text.
struct NginxContext {
  std::string_view client;
  std::string_view server;  // empty when the line has no usable server field
  size_t at = 0;            // where the context begins: the message is before it
};
std::optional<NginxContext> nginxContext(std::string_view message);

// ---- Authentication lines --------------------------------------------------

// Month, day and clock from a traditional header, or stamp from an RFC 3339
// one (exactly one of the two forms non-empty).
std::optional<TimePoint> parseAuthTime(std::string_view month, std::string_view day,
                                       std::string_view clock, std::string_view stamp, TimePoint now);

struct SyslogParts {
  TimePoint time;
  std::string_view program, message;
};
// The header of any system-log line, looser than ParseAuthLine's (program
// names with digits and dots, no process number needed).
std::optional<SyslogParts> splitSyslog(std::string_view line, TimePoint now);
bool isAuthDaemon(std::string_view program);
bool isAuthMessage(std::string_view message);

}  // namespace qv::collector
