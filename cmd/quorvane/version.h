// Version texts for the `version` command.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::quorvane {

// The version a package carries for a program version: "r7725-20250102"
// gives "7725.0.20250102", "v1.0.42" and "1.0.42" give "1.0.42"; any other
// text (a suffix, a seven-digit date, a number beyond 32 bits) gives none.
std::optional<std::string> packageVersion(std::string_view version);

// A build revision's number: "r7725" and "7725" give 7725; "r", "rev7725"
// and "r-1" give none.
std::optional<int64_t> parseBuildRev(std::string_view rev);

// True only when both revisions read as numbers and the candidate's is greater.
bool revIsNewerAtSameVersion(std::string_view candidate, std::string_view baseline);

// "quorvane <version>" with " (<rev>)" when the revision is not empty.
std::string versionLine(std::string_view version, std::string_view rev);

}  // namespace qv::quorvane
