// The ip_set set names and set types that both programs use, so that the main
// program and the helper program agree on them to the byte. Pure functions of
// their arguments; no state and no dependencies.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace qv::fwnames {

// The two ip_set set types, in the order every loop visits them: networks
// and single addresses first, single addresses only second.
inline constexpr std::string_view kTypeNet = "hash:net";
inline constexpr std::string_view kTypeIP = "hash:ip";
inline constexpr std::array<std::string_view, 2> kSetTypes = {kTypeNet, kTypeIP};

struct SetNames {
  std::string live;     // the set the firewall rule consults
  std::string staging;  // filled off to the side, then swapped with live
  bool operator==(const SetNames&) const = default;
};

// The live and staging set names for a set type and family: the base
// ("quorvane_block" or "quorvane_block_temp"), "6" for IPv6, then "_ip" when
// setType is exactly "hash:ip". Any other word gives the "hash:net" names.
SetNames NamesFor(std::string_view setType, bool ipv6);

// The eight live and staging names: "hash:net" IPv4, IPv6, then "hash:ip"
// IPv4, IPv6, each live before staging.
std::array<std::string, 8> AllNames();

// True exactly for "hash:net" and "hash:ip", compared byte for byte.
bool ValidType(std::string_view word);

}  // namespace qv::fwnames
