// Reading a Cookie header.
#include "internal/webui/cookies.h"

#include "internal/base/strings.h"

namespace qv::webui {

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  for (const auto& part : Split(header, ";")) {
    std::string_view p = TrimSpace(std::string_view(part));
    // Splits at the first '=', so a value may itself contain more of them.
    const size_t eq = p.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimSpace(p.substr(0, eq)) != name) continue;
    std::string_view v = TrimSpace(p.substr(eq + 1));
    // The length test leaves a value that is one lone quote character as it is, instead of
    // treating it as a pair.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace qv::webui
