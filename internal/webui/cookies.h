// Reading a Cookie header (package internal; http.cc). Kept free of the rest
// of the package so the fuzz targets build it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::webui {

// The value of the first cookie named exactly name in one Cookie header
// ("a=1; b=2"), blanks around names and values and one pair of double quotes
// around a value removed; none when no pair has that name.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

}  // namespace qv::webui
