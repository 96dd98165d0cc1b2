// Firewall enforcement: the address tests the rest of the program shares with
// the firewall, the never-block baseline, the computation of the targets the
// kernel must drop, and the process-wide backend status record.
//
// Process-wide state kept here (the backend status with its capacity figures
// and the last skipped list) lives in memory only, starts empty in every
// process, and sits behind one lock per record: every reader gets a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::blocker {

// True for addresses the firewall never blocks because they cannot be an
// outside attacker's own: loopback, link-local unicast and multicast, the
// private ranges and the shared address space. addr is the 4-byte or 16-byte
// form; an IPv4 address counts alike in its IPv4-mapped 16-byte form. Any other
// length is false.
bool IsPrivateNet(std::span<const uint8_t> addr);

// True when text, trimmed of surrounding spaces, is a plain IPv4 or IPv6
// address (not a prefix) that is neither unspecified nor private.
bool PublicIPAcceptable(std::string_view text);

// ---- The never-block baseline ----

// Where a never-block entry comes from.
inline constexpr std::string_view kSourceLoopback = "loopback";
inline constexpr std::string_view kSourceInterface = "interface";
inline constexpr std::string_view kSourcePublicIP = "public_ip";
inline constexpr std::string_view kSourceEcho = "echo";
inline constexpr std::string_view kSourceHubIP = "hub_ip";
inline constexpr std::string_view kSourceHidden = "hidden";  // infrastructure addresses
inline constexpr std::string_view kSourceUser = "user";      // operator entries of whitelist_ip

// One never-block entry: an address or a CIDR prefix, and its source.
struct WhitelistEntry {
  std::string CIDR;
  std::string Source;
  // Hidden entries are enforced but never shown to the operator.
  bool Hidden() const { return Source == kSourceHidden; }
  bool operator==(const WhitelistEntry&) const = default;
};

// The host's public address as the baseline takes it: the first usable of
// [blocklist] public_ip (configuration file only), the setting net.public_ip
// (as the hub reported it), and the echo service's answer while at most 72
// hours old. A configured or reported value that is not an address (or prefix)
// counts as unset, with one warning per process naming it. Empty IP when none.
struct PublicAddress {
  std::string IP;
  std::string Source;  // kSourcePublicIP or kSourceEcho; empty with no IP
};
PublicAddress PublicIP(store::DB* db, const config::Config& cfg, const Clock& clock = SystemClock());

// The baseline, derived afresh on every call: loopback, the interface
// addresses and the networks of private interfaces, the public address, the
// addresses at which the hub was reached (net.hub_ip), the infrastructure
// addresses (net.infra_ips, hidden). Never fails: db may be null, unreadable
// settings read as empty, and an unreadable interface list is left out with
// a warning.
std::vector<WhitelistEntry> BaselineWhitelist(store::DB* db, const config::Config& cfg,
                                              const Clock& clock = SystemClock());

// True when PublicIP finds an address.
bool PublicIPKnown(store::DB* db, const config::Config& cfg, const Clock& clock = SystemClock());

// ---- Target computation ----

// Why a blocked entry, or a target, is kept out of the firewall.
inline constexpr std::string_view kSkipWhitelisted = "whitelisted";
inline constexpr std::string_view kSkipFragments = "fragments";
inline constexpr std::string_view kSkipUnsupportedCIDR = "unsupported-cidr";
inline constexpr std::string_view kSkipUnsupportedIPv6 = "unsupported-ipv6";
inline constexpr std::string_view kSkipCapacity = "capacity";

struct SkipReason {
  std::string Target;
  std::string Reason;
  // "whitelisted": "user", "hidden", "auto:<source>" or empty; "fragments":
  // the blocked entry that was split; "unsupported-cidr": "hash:ip";
  // "unsupported-ipv6": the backend type; "capacity": the limit's key.
  std::string Detail;
  bool operator==(const SkipReason&) const = default;
};

// Target -> how many blocked entries it stands for (at least 1): one item per
// distinct target, in the order of the target list. Immutable once built. A
// lookup builds a hash index on first use (safe from several threads); a
// copy builds its own.
class CoversMap {
 public:
  using value_type = std::pair<std::string, int64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;

  CoversMap() = default;
  // items must have distinct texts.
  explicit CoversMap(std::vector<value_type> items);
  CoversMap(const CoversMap& o) : CoversMap(o.items_) {}
  CoversMap& operator=(const CoversMap& o) { return *this = CoversMap(o); }
  CoversMap(CoversMap&&) noexcept = default;
  CoversMap& operator=(CoversMap&&) noexcept = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // The count of target; nothing when it is not a target.
  std::optional<int64_t> Find(std::string_view target) const;
  // The sum of all counts.
  int64_t Total() const { return total_; }

 private:
  struct index;
  std::vector<value_type> items_;
  int64_t total_ = 0;
  std::shared_ptr<index> index_;
};

struct Targets {
  // What the backend must hold, most recently blocked first: canonical
  // address and prefix texts (entries that do not parse pass unchanged).
  std::vector<std::string> List;
  // Target -> how many blocked entries it stands for.
  CoversMap Covers;
  // Every entry or target kept out, in the order: whitelisted and fragments
  // (blocked-list order), unsupported-cidr, unsupported-ipv6, capacity. The
  // list is never changed once computed; LastSkipped() shares it.
  std::shared_ptr<const std::vector<SkipReason>> Skipped;
};

// Every blocked, unexpired malicious_ip entry minus the operator's whitelist
// and the baseline, filtered for the backend ("nftables", "ipset",
// "iptables", "none"; setType "hash:ip" keeps single addresses only) and cut
// to its capacity keeping the most recent blocks. Raises or clears the
// standing warnings "public_ip_unknown" and "whitelist_frag", rewrites the
// capacity figures of Status() and the LastSkipped() list. A failed query
// changes none of them. Safe to run on several threads at once.
Result<Targets> ComputeTargets(store::DB& db, const config::Config& cfg, std::string_view backendType,
                               std::string_view setType, const Clock& clock = SystemClock());

// The backend's capacity from [blocklist] ipset_max_elements (65536),
// iptables_max_rules (2000) or nft_max_elements (100000); 0 for "none" and
// 0 meaning no limit.
int64_t CapacityLimit(const config::Config& cfg, std::string_view backendType);

// The skipped list of the last completed computation (empty before the
// first); never null, and never changed once computed.
std::shared_ptr<const std::vector<SkipReason>> LastSkipped();

// Registers the standing-warning keys raised here. Called once at start-up.
void RegisterWarningIDs();

// ---- Backend status ----

// Which kernel mechanism the firewall uses, why, and how much of the
// blocklist fits into it.
struct BackendStatus {
  std::string Backend;  // "nftables", "ipset", "iptables" or "none"
  bool Fallback = false;  // the automatic choice could not use nftables
  std::string Reason;   // English; empty when nftables was chosen automatically
  std::string SetType;  // the ip_set set type of the ip_set backend, else empty
  // The last target computation: its capacity limit, the targets kept within
  // it and those left out.
  int64_t Limit = 0;
  int64_t Enforced = 0;
  int64_t Dropped = 0;
  // While targets are left out: the block time of the least recent target
  // still enforced; the zero time otherwise.
  TimePoint EnforcedSince{};
  bool Truncated = false;
  bool operator==(const BackendStatus&) const = default;
};

// A copy of the process-wide record. (Inside this namespace the name hides
// qv::Status; write that type in full here.)
BackendStatus Status();

}  // namespace qv::blocker
