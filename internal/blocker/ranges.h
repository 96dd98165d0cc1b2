// Package-private: address ranges. An address or CIDR prefix becomes an
// inclusive range of addresses of one family; ranges are tested for
// membership, cut by whitelist ranges, covered by the fewest CIDR prefixes,
// merged per family and written back as text. Pure values: nothing here is
// shared or stored, so every function may run on any thread.
//
// Addresses are held as unsigned 128-bit numbers (an IPv4 address in the low
// 32 bits), so comparing them compares their network-order bytes and adding or
// taking 1 carries and borrows across bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::blocker {

__extension__ typedef unsigned __int128 u128;

// 4 for IPv4, 6 for IPv6; 0 for none.
using ipFamily = int;
inline constexpr ipFamily kIPv4 = 4;
inline constexpr ipFamily kIPv6 = 6;

// Bits in an address of the family: 32 or 128.
constexpr int familyWidth(ipFamily f) { return f == kIPv4 ? 32 : 128; }
// The all-ones address of the family.
constexpr u128 familyMax(ipFamily f) { return f == kIPv4 ? u128{0xffffffffu} : ~u128{0}; }

// One address. An IPv4 address written in IPv4-mapped IPv6 form is family 4.
struct ipAddr {
  ipFamily family = 0;
  u128 value = 0;
  bool operator==(const ipAddr&) const = default;
};

// An inclusive range of addresses of one family: start <= end.
struct ipRange {
  ipFamily family = 0;
  u128 start = 0;
  u128 end = 0;
  // The blocklist entries the range stands for, as written in the blocklist.
  std::vector<std::string> covers;

  // The address is of this family and start <= address <= end.
  bool contains(ipFamily f, u128 addr) const { return f == family && start <= addr && addr <= end; }
  // The same for address bytes (4 or 16; an IPv4-mapped form counts as IPv4).
  bool contains(std::span<const uint8_t> bytes) const;
  // "10.0.0.7", "10.0.0.0/8", "2001:db8::/120", or "first-last" for any
  // other shape.
  std::string Label() const;
};

// A plain IPv4 or IPv6 address without zone: dotted decimal without leading
// zeros, or the colon form (also with a dotted IPv4 tail). Not trimmed.
std::optional<ipAddr> parseAddr(std::string_view text);
// parseAddr's bytes form: 4 bytes, or 16 (IPv4-mapped gives family 4).
std::optional<ipAddr> familyOf(std::span<const uint8_t> bytes);
// The address as text: IPv4 dotted decimal, IPv6 in the canonical compressed
// lower-case form.
std::string addrText(const ipAddr& a);

// An address or a CIDR prefix (host bits cleared) as a range with covers =
// [text]. The text is not trimmed. A prefix written in IPv4-mapped IPv6 form
// whose network keeps the mapping (::ffff:192.0.2.0/120) does not parse.
std::optional<ipRange> parseTarget(std::string_view text);
// parseTarget without filling covers, for hot loops. Leaves out untouched
// when the text does not parse.
bool parseBounds(std::string_view text, ipRange& out);
// True when the text contains "/" (written as a prefix).
inline bool isPrefixText(std::string_view text) { return text.find('/') != std::string_view::npos; }

// The number of low-order bit positions where start has 0 and end has 1.
int hostBits(u128 start, u128 end, int width);
// The prefix length when the range is exactly one aligned block.
std::optional<int> prefixLen(const ipRange& r);

// The fewest CIDR blocks that cover exactly the range, ascending (empty for
// an invalid range). Each block has empty covers.
std::vector<ipRange> rangeBlocks(const ipRange& r);
// rangeBlocks as labels.
std::vector<std::string> rangeToCIDRs(const ipRange& r);

// P minus W: P unchanged when they do not meet; else the part before W and
// the part after W (each with empty covers), either of which may be missing.
std::vector<ipRange> subtractOne(const ipRange& p, const ipRange& w);
// The texts that parse and whose first address the range contains, in order.
std::vector<std::string> coversWithin(const std::vector<std::string>& texts, const ipRange& r);

// A set of ranges kept as the disjoint, non-adjacent union of each family,
// built once and cut against many times.
class rangeSet {
 public:
  rangeSet() = default;
  explicit rangeSet(std::span<const ipRange> ranges);
  // T minus every range of the set: disjoint pieces in ascending order with
  // empty covers; empty when nothing is left.
  std::vector<ipRange> cut(const ipRange& t) const;
  // True when some range of the set shares an address with t.
  bool meets(const ipRange& t) const;

 private:
  const std::vector<ipRange>& of(ipFamily f) const { return f == kIPv4 ? v4_ : v6_; }
  std::vector<ipRange> v4_, v6_;
};

// The addresses that are no packet's source and so never an attacker's:
// the unspecified addresses (0.0.0.0, ::; the source of every DHCP request),
// the limited broadcast 255.255.255.255, and multicast (224.0.0.0/4,
// ff00::/8), with the IPv4-mapped IPv6 forms of the IPv4 ones.
std::span<const ipRange> neverSourceRanges();

// T minus every whitelist range of its family: disjoint pieces in ascending
// order, each with covers = coversWithin(T's covers, piece).
std::vector<ipRange> subtractRanges(const ipRange& t, std::span<const ipRange> whitelist);

// The ranges of one family, sorted and merged where they overlap or touch;
// covers are appended in merge order.
std::vector<ipRange> mergeFamily(std::span<const ipRange> ranges, ipFamily family);

struct mergedTargets {
  std::vector<ipRange> v4;
  std::vector<ipRange> v6;
  std::vector<std::string> unparsable;  // in their order
};
// Parses every target and merges each family.
mergedTargets mergeTargets(const std::vector<std::string>& targets);

}  // namespace qv::blocker
