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

}  // namespace qv::httpc
