// The kernel's ip_set over netlink, as both programs use it: create, add,
// swap, destroy and count the firewall's sets, and rebuild a live set through
// its staging set. Built on libipset with an output handler of our own (the
// library's default ends the process on some errors), and a fresh library
// session for every operation, so an error never leaves a session half-used.
//
// Every operation runs under one process-wide lock (the library keeps a
// process-wide cache of set names). Sockets are opened per operation, so the
// calling thread's network namespace is the one worked on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::ipsetnl {

inline constexpr uint8_t kInet = 2;    // IPv4
inline constexpr uint8_t kInet6 = 10;  // IPv6
// Every set is made for at most this many elements.
inline constexpr uint32_t kMaxElements = 65536;

// The kernel has no set of the type asked for.
inline const Sentinel kNoSuchType{"set type not supported"};

// One element: the address bytes (4 for IPv4, 16 for IPv6) and the prefix
// length when the text named a network.
struct Entry {
  std::array<uint8_t, 16> addr{};
  uint8_t family = kInet;
  std::optional<uint8_t> prefix{};
  bool operator==(const Entry&) const = default;
};

// "a.b.c.d/n" or an IPv6 prefix (the address as written, host bits kept),
// else a single address; anything else is "not an address or CIDR".
Result<Entry> ParseEntry(std::string_view text);

// Creates the set (no error when an identical one exists): type "hash:net" or
// "hash:ip", family kInet or kInet6, kMaxElements, no timeout or counters.
qv::Status Create(std::string_view name, std::string_view type, uint8_t family);
qv::Status Destroy(std::string_view name);
// Exchanges the contents of two sets of the same type, atomically.
qv::Status Swap(std::string_view a, std::string_view b);
// Adds one element (an element already present is no error).
qv::Status Add(std::string_view name, std::string_view type, uint8_t family, const Entry& e);
// How many elements the kernel lists for the set; an error when it cannot be
// listed (for one, it does not exist).
Result<int64_t> Count(std::string_view name);

// The error text names an existing object ("exist"), or a missing one
// ("not exist", "no such"); compared in lower case.
bool IsExist(std::string_view text);
bool IsNotFound(std::string_view text);

// What a rebuild did.
struct Rebuilt {
  int64_t added = 0;       // elements the staging set took
  int64_t failed = 0;      // elements the kernel refused
  std::optional<int64_t> count{};  // elements the live set lists afterwards
  std::string countErr{};  // why it could not be listed, when it could not
};

// Makes live hold exactly entries: creates live if missing, fills a fresh
// staging set, swaps the two and destroys the staging set (now the old
// content). Adds go to the kernel in batches; a batch the kernel refuses is
// retried one element at a time, so one bad element costs only itself.
// Errors: "create <set>: <cause>" (live or staging), "swap <live>: <cause>";
// nothing live has changed when one comes back.
Result<Rebuilt> Rebuild(std::string_view live, std::string_view staging, std::string_view type, uint8_t family,
                        const std::vector<Entry>& entries);

}  // namespace qv::ipsetnl
