// Host linking helpers (package internal, hublink.cc).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace qv::web {

// The host part of an absolute URL with its port, as written ("" when the
// text names no host, such as a bare path or "null"); none when the text does
// not parse (control characters or blanks, a bad %-escape, an empty or
// malformed scheme, an unclosed "[").
std::optional<std::string> URLHostPort(std::string_view url);

// The text shown for a failed claim: a fixed text for a missing error and for
// every failure that is not the hub's refusal; the hub's refusal itself cut
// to its first 200 bytes without splitting a character.
std::string linkFailureMessage(const Status& err);

}  // namespace qv::web
