// A small HTTP client over libcurl for the program's few outgoing requests.
//
// Certificates are always verified (system roots, or a CA bundle a test
// passes in Options::caFile), redirects are never followed and only http and
// https are spoken. The time limit covers the whole exchange, body included;
// the body is read up to a limit and the rest is never fetched. Safe to call
// from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace qv::httpc {

// Large enough for the biggest answer the program asks for: a fleet
// blocklist of 100,000 entries.
inline constexpr size_t kLargeBody = size_t{64} << 20;

struct Options {
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  size_t maxBody = 1 << 20;                  // bytes of the body kept; the rest is not read
  // A CA bundle trusted instead of the system roots; empty means the system
  // roots. Only tests set it; certificates are verified either way.
  std::string caFile{};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET or POST
  std::string url{};
  Headers headers{};  // sent in this order
  std::string body{};  // sent with POST
};

struct Response {
  long Status = 0;
  std::string Body;        // at most Options::maxBody bytes
  bool Truncated = false;  // the body was longer than maxBody
  Headers headers{};       // the answer's headers as received (names as sent)
  // The connection's remote address as "host:port" ("[v6]:port" for IPv6);
  // empty when no connection was made.
  std::string RemoteAddr{};

  // The first header of that name, matched without regard to case; "" when
  // absent.
  std::string Header(std::string_view name) const;
};

// The URL without the user information of its authority
// ("http://user:secret@host/x" gives "http://host/x"): the form every
// address takes in a log line, an error text or a page.
std::string WithoutUserInfo(std::string_view url);

// Whether url is https, or plain http to this machine itself (localhost or
// a loopback address): the only addresses code or data is fetched from.
bool SecureOrLocal(std::string_view url);

// One exchange. A transport failure is the error "<method> <url>: <class>:
// <detail>", the class being one of "no such host", "connection refused",
// "timeout", "certificate not trusted" or "transfer failed" (lower-case
// method); any HTTP status is an answer.
Result<Response> Do(const Request& req, const Options& opt = {});

// Do with a plain GET.
Result<Response> Get(std::string_view url, const Options& opt = {});

// What DownloadTo wrote.
struct Download {
  long Status = 0;
  size_t Bytes = 0;  // written to the file; 0 unless Status is 200
};

// One GET whose body, when the answer is 200, is written to fd as it comes
// (download.cc). Any other status is an answer whose body is not read. A
// body over maxBytes, announced or met on the way, is the error "answer
// larger than <maxBytes> bytes"; what was written by then stays in fd for
// the caller to remove. A transport failure reads as Do's, a failed write
// "write: <cause>".
Result<Download> DownloadTo(std::string_view url, int fd, size_t maxBytes, const Options& opt = {});

}  // namespace qv::httpc
