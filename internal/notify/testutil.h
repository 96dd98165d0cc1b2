// Test helpers of the notify package.
#pragma once

#include <map>
#include <string>

#include <ostream>

#include "internal/config/config.h"
#include "internal/notify/notify.h"

namespace qv::notify::testing {

// A getter over "section.key" -> value pairs; a missing pair gives the default.
inline config::Getter MapGetter(std::map<std::string, std::string> m) {
  return [m = std::move(m)](std::string_view section, std::string_view key, std::string_view def) {
    auto it = m.find(std::string(section) + "." + std::string(key));
    return it == m.end() ? std::string(def) : it->second;
  };
}

}  // namespace qv::notify::testing

namespace qv::notify {
inline void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{Kind=" << e.Kind << " Channel=" << e.Channel << " Target=" << e.Target << " Subject=" << e.Subject
      << " Body=" << e.Body << " OK=" << e.OK << " Err=" << e.Err << "}";
}
}  // namespace qv::notify
