// Log line parsers: one line of a web access log, a web error log or a system
// authentication log in, one record out.
//
// Every parser is a pure function of the line, the caller's fallback virtual
// host (or reference time) and the process's local time zone: no file, no
// database, no logging; the only state is per-thread caches that never change
// a result. The patterns they use are compiled once per process and shared
// read-only, so any number of threads may call them at once. Hostile input (binary garbage, invalid UTF-8, huge lines) is rejected
// or cut; it never crashes a parser and never takes more than linear time.
//
// The record parsers fill `out` and return true on success. On failure they
// return false and leave `out` as the empty record (empty texts, zeros, the
// zero time). `out` may be reused from line to line: its string buffers are
// kept, so a steady stream of lines parses without allocating.
//
// Local time: web servers write their own wall-clock time, which is read in
// the process's zone with any offset on the line ignored. The process's zone
// is taken from TZ; a program (or test) that changes TZ must call tzset().
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/collector/records.h"

namespace qv::collector {

// ---- Web access logs -------------------------------------------------------

// The Apache access parser: common and combined formats, optionally with a
// leading "vhost:port " field and behind the Synology DSM system-logger prefix.
bool ParseLine(std::string_view line, std::string_view vhost, Record& out);

// The nginx access parser: everything ParseLine accepts, plus lines that
// begin with a bare host name and a space.
bool ParseNginxLine(std::string_view line, std::string_view vhost, Record& out);

// The column map of one W3C extended log, built from its "#Fields:" line.
// A parser belongs to the batch of lines that follows its directive.
class W3CLogParser {
 public:
  explicit W3CLogParser(std::string_view fieldsLine);

  bool Parse(std::string_view line, std::string_view vhost, Record& out) const;

  // Lower-cased field name -> 0-based column (the last one for a repeated name).
  const std::map<std::string, size_t, std::less<>>& fieldIndices() const { return fieldIndices_; }

 private:
  std::map<std::string, size_t, std::less<>> fieldIndices_;
  // Columns read by Parse, -1 when the directive does not name them.
  enum Column { kDate, kTime, kClientIP, kMethod, kStem, kQuery, kStatus, kBytes, kReferer, kAgent,
                kServerPort, kServerIP, kColumns };
  long columns_[kColumns];
};

W3CLogParser NewW3CLogParser(std::string_view fieldsLine);

// The virtual host an access log's file name implies ("shop-access.log" ->
// "shop"), or `fallback`.
std::string VhostFromFilename(std::string_view name, std::string_view fallback);

// "10/Oct/2000:13:55:36 -0700" as local wall-clock time; the zone is ignored
// and a fractional second is kept. Impossible dates are refused.
std::optional<TimePoint> ParseApacheTime(std::string_view text);

// Percent-decoded (at most twice), backslashes turned into slashes,
// lower-cased and cut to 500 characters; empty for binary garbage.
std::string NormalizePath(std::string_view path);

// ---- Web error logs --------------------------------------------------------

// The Apache 2.4 error-log parser (also behind the DSM prefix).
bool ParseErrorLine(std::string_view line, std::string_view vhost, DeniedRecord& out);

// The nginx error-log parser.
bool ParseNginxErrorLine(std::string_view line, std::string_view vhost, DeniedRecord& out);

// The virtual host an error log's file name implies ("shop-error.log" -> "shop").
std::string ErrorVhostFromFilename(std::string_view name, std::string_view fallback);

// "Wed Oct 11 14:32:52.123456 2023" as local time, whole seconds.
std::optional<TimePoint> ParseErrorTime(std::string_view text);

// ---- Authentication logs ---------------------------------------------------

// A failed remote login (sshd password/public-key/keyboard-interactive
// failures, connections closed before authentication, PAM authentication
// failures naming a remote host) with a traditional or RFC 3339 syslog
// header. `now` places stamps that carry no year.
bool ParseAuthLine(std::string_view line, TimePoint now, AuthFailRecord& out);

}  // namespace qv::collector
