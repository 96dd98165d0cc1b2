/*
 * Builds every name from two fixed bases plus a family suffix and a type suffix; the full list
 * goes through the same builder, so it cannot drift from single lookups.
 */
#include "internal/fwnames/fwnames.h"

namespace qv::fwnames {

SetNames NamesFor(std::string_view setType, bool ipv6) {
  const std::string family = ipv6 ? "6" : "";
  const std::string type = setType == kTypeIP ? "_ip" : "";
  return {"quorvane_block" + family + type, "quorvane_block_temp" + family + type};
}

std::array<std::string, 8> AllNames() {
  std::array<std::string, 8> out;
  size_t i = 0;
  for (auto type : kSetTypes) {
    for (bool ipv6 : {false, true}) {
      auto n = NamesFor(type, ipv6);
      // Two types, two families and two names fill the eight slots exactly.
      out[i++] = n.live;
      out[i++] = n.staging;
    }
  }
  return out;
}

bool ValidType(std::string_view word) { return word == kTypeNet || word == kTypeIP; }

}  // namespace qv::fwnames
