// What device-code pairing and the one-click link share inside the package:
// both talk to the hub with a client of their own, never through the hub
// transport, and send no identity headers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/httpc/httpc.h"

namespace qv::agent {

// The hub address a person gave: white space trimmed, then every trailing
// "/".
std::string trimHubURL(std::string_view url);

// POSTs the JSON text body to url with "Content-Type: application/json"
// alone, limit covering the whole exchange. The address must pass
// CheckHubURLSafe (that refusal comes back before anything is sent); any
// HTTP status is an answer.
Result<httpc::Response> postDirect(const std::string& url, std::string body, std::chrono::milliseconds limit,
                                   const Env& env);

// The bytes as lower-case hexadecimal text.
std::string hexText(const unsigned char* bytes, size_t n);

}  // namespace qv::agent
