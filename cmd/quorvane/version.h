// The version line of the `version` command (the version rules live in
// internal/updater).
#pragma once

#include <string>
#include <string_view>

namespace qv::quorvane {

// "quorvane <version>" with " (<rev>)" when the revision is not empty.
std::string versionLine(std::string_view version, std::string_view rev);

}  // namespace qv::quorvane
