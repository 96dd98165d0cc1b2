// Firewall enforcement: the address tests the rest of the program shares with
// the firewall, and (as it grows) the targets, backends and sync pass.
#pragma once

#include <cstdint>
#include <span>

namespace qv::blocker {

// True for addresses the firewall never blocks because they cannot be an
// outside attacker's own: loopback, link-local unicast and multicast, the
// private ranges and the shared address space. addr is the 4-byte or 16-byte
// form; an IPv4 address counts alike in its IPv4-mapped 16-byte form. Any other
// length is false.
bool IsPrivateNet(std::span<const uint8_t> addr);

}  // namespace qv::blocker
