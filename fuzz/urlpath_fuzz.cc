// The console's path cleaning and the Location written for a clean path: any
// decoded request path (the router has refused backslashes and control
// characters before, but the cleaning is checked on every byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/web/urlpath.h"

using qv::fuzz::check;
using qv::web::CleanURLPath;
using qv::web::EscapeURLPath;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a path holds an empty, "." or ".." element between its slashes.
bool hasLooseElement(std::string_view p) {
  for (size_t at = 1; at <= p.size();) {
    size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view el = p.substr(at, end - at);
    if ((el.empty() && end != p.size()) || el == "." || el == "..") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string clean = CleanURLPath(in);

  check(clean.starts_with('/'), "a clean path is rooted", clean);
  check(!hasLooseElement(clean), "no empty, \".\" or \"..\" element is left", clean);
  check(CleanURLPath(clean) == clean, "cleaning is idempotent", clean);
  check(clean == "/" || clean.ends_with('/') == (!in.empty() && in.ends_with('/')), "a trailing slash is kept",
        clean);
  const std::string rooted = in.starts_with('/') ? std::string(in) : "/" + std::string(in);
  if (!hasLooseElement(rooted)) check(clean == rooted, "a path already clean is kept", clean);

  // The Location: only safe bytes and escapes, never "//" in front (another
  // host to a browser), and it decodes to the clean path.
  const std::string loc = EscapeURLPath(clean);
  check(!loc.starts_with("//"), "a Location names no other host", loc);
  std::string decoded;
  for (size_t i = 0; i < loc.size(); ++i) {
    const char c = loc[i];
    if (c == '%') {
      check(i + 2 < loc.size() && hexValue(loc[i + 1]) >= 0 && hexValue(loc[i + 2]) >= 0, "an escape is whole", loc);
      decoded.push_back(static_cast<char>(hexValue(loc[i + 1]) * 16 + hexValue(loc[i + 2])));
      i += 2;
      continue;
    }
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("/-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    check(safe, "a Location holds only safe bytes", loc);
    decoded.push_back(c);
  }
  check(decoded == clean, "the Location decodes to the clean path", loc);
  return 0;
}
