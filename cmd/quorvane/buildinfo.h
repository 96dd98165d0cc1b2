// The build identity, fixed when the program is built (see CMakeLists.txt:
// QV_VERSION defaults to the project version, QV_BUILD_REV to empty).
#pragma once

#include <string_view>

namespace qv::quorvane {

// The program version, a dotted number such as "1.0.42".
extern const std::string_view kVersion;
// The build revision, "r" and the build number such as "r7725"; may be empty.
extern const std::string_view kBuildRev;

}  // namespace qv::quorvane
