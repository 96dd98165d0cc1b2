// Paths as text: what is worked out without the file system.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The shortest lexically equal path: repeated and trailing slashes dropped,
// "." elements removed, ".." resolved against the element before it.
std::string CleanPath(std::string_view path);

}  // namespace qv
