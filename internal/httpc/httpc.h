// A small HTTP client over libcurl for the program's few outgoing requests.
//
// Certificates are always verified (system roots), redirects are never
// followed and only http and https are spoken. The body is read up to a limit
// and the rest is never fetched. Safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace qv::httpc {

struct Options {
  std::chrono::milliseconds timeout{10000};  // the whole exchange
  size_t maxBody = 1 << 20;                  // bytes of the body kept; the rest is not read
};

struct Response {
  long Status = 0;
  std::string Body;        // at most Options::maxBody bytes
  bool Truncated = false;  // the body was longer than maxBody
};

// One GET. A transport failure (no connection, time-out, TLS refusal) is the
// error "get <url>: <cause>"; any HTTP status is an answer.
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
// the caller to remove. A transport failure is "get <url>: <cause>", a
// failed write the write's error.
Result<Download> DownloadTo(std::string_view url, int fd, size_t maxBytes, const Options& opt = {});

}  // namespace qv::httpc
