/*
 * Cleans hub addresses, posts JSON to them once the address check has passed, and writes bytes as
 * hexadecimal text, keeping no state between calls.
 */
#include "internal/agent/pairing.h"

#include <sodium.h>

#include "internal/base/strings.h"

namespace qv::agent {

std::string trimHubURL(std::string_view url) {
  std::string out(TrimSpace(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<httpc::Response> postDirect(const std::string& url, std::string body, std::chrono::milliseconds limit,
                                   const Env& env) {
  if (auto st = CheckHubURLSafe(url); !st) return std::unexpected(st.error());
  httpc::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}};
  httpc::Options opt;
  opt.timeout = limit;
  opt.caFile = env.caFile;
  return httpc::Do(req, opt);
}

std::string hexText(const unsigned char* bytes, size_t n) {
  // One byte more than the digits, because sodium_bin2hex also writes a terminating zero, which
  // pop_back removes: 32 bytes need 65 and give 64.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

}  // namespace qv::agent
