// The console's request paths as text: their clean form and how it is written
// back in a Location.
#pragma once

#include <string>
#include <string_view>

namespace qv::web {

// A path with "." and ".." elements resolved and repeated "/" folded, as the
// router serves it ("/" for the empty path; a trailing "/" is kept).
std::string CleanURLPath(std::string_view p);

// A decoded path written for a Location: every byte but the unreserved
// characters, the sub-delimiters, ":", "@" and "/" percent-encoded.
std::string EscapeURLPath(std::string_view path);

}  // namespace qv::web
