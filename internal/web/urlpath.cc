// The console's request paths as text.
#include "internal/web/urlpath.h"

#include <cctype>

#include "internal/base/paths.h"

namespace qv::web {

std::string CleanURLPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string clean = CleanPath(p.front() == '/' ? std::string(p) : "/" + std::string(p));
  // CleanPath leaves no trailing slash, so "/a/b/" comes back as "/a/b" and regains its slash
  // here. The root is left out, or "/" would become "//".
  if (p.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

std::string EscapeURLPath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first: a space, 0x20, becomes "%20". With c unsigned, the index stays
      // within 0 to 15.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace qv::web
