// Helpers the update source's two manifests share (manifests.cc, fetch.cc, spk.cc);
// package-internal.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::updater {

// s without its trailing slashes.
std::string withoutTrailingSlashes(std::string_view s);

// A text member of a JSON object: missing or null reads as empty; another
// type throws nlohmann's type_error.
std::string textField(const nlohmann::json& obj, const char* key);

}  // namespace qv::updater
