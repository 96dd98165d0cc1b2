// The in-memory forms of the three log tables' rows: one parsed web access
// line (`Record`), one web error line (`DeniedRecord`) and one failed remote
// login (`AuthFailRecord`). The parsers produce them; the collection pass and
// the historical scan write them.
//
// Every text field is already cut to its column's limit (in code points) by
// the parser that filled it. Times are instants; the database form is their
// local wall-clock text (FormatLocal).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::collector {

using TimePoint = std::chrono::system_clock::time_point;

// One parsed request of a web access log.
struct Record {
  std::string Vhost;        // the line's virtual host, else the caller's fallback
  std::string ClientIP;     // as written in the log, not validated
  TimePoint ReqTime{};      // request time (the server's wall clock read as local time)
  std::string Method;
  std::string Path;         // request target before the first "?"
  std::string PathNorm;     // NormalizePath(Path); empty for binary garbage
  std::string QueryString;  // request target after the first "?"
  std::string Protocol;
  int Status = 0;
  int64_t BytesSent = 0;    // 0 where the log writes "-"
  std::string Referer;
  std::string UserAgent;

  bool operator==(const Record&) const = default;
};

// One refused or failed request of a web error log.
struct DeniedRecord {
  std::string Vhost;
  std::string ClientIP;  // without a trailing port
  TimePoint ReqTime{};   // whole seconds
  std::string Module;    // Apache: the module of the line; nginx: "nginx"
  std::string Level;
  std::string ErrCode;   // Apache "AH..." code; nginx "NGX_FORBIDDEN", "NGX_AUTH_FAIL" or empty
  std::string Detail;    // the message, error code included

  bool operator==(const DeniedRecord&) const = default;
};

// One failed remote login of a system log.
struct AuthFailRecord {
  std::string ClientIP;  // as written by the daemon, not validated
  TimePoint ReqTime{};   // whole seconds
  std::string User;      // may be empty
  std::string Method;    // "password", "publickey", "keyboard-interactive/pam", "preauth" or "pam"
  std::string Detail;    // the whole message part of the line
  std::string Source;    // the program that wrote the line, or the PAM service

  bool operator==(const AuthFailRecord&) const = default;
};

}  // namespace qv::collector
