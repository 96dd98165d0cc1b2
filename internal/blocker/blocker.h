// Firewall enforcement: the address tests the rest of the program shares with
// the firewall, the never-block baseline, the computation of the targets the
// kernel must drop, the process-wide backend status record, the backend
// interface with its sync result, and the record of every sync's outcome
// (settings, standing warnings, syslog lines, alert mails and the table of
// targets not enforced).
//
// Process-wide state kept here (the backend status with its capacity figures
// and the last skipped list) lives in memory only, starts empty in every
// process, and sits behind one lock per record: every reader gets a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <optional>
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

// True when text is an IPv4 or IPv6 address or CIDR prefix, as the firewall
// takes a target (no blanks, no zone, a prefix length within the family).
bool ValidTarget(std::string_view text);
// True when text is an address or prefix (as ValidTarget takes it) that holds
// only addresses that are never a packet's source: unspecified, limited
// broadcast or multicast. No target ever holds such an address, whatever its
// origin; an operator who asks for one is refused.
bool NeverASource(std::string_view text);
// The canonical text of what ValidTarget accepts (compressed IPv6, IPv4 for
// an IPv4-mapped address, a prefix's network with its length, a full-width
// prefix as the bare address); none for anything else.
std::optional<std::string> CanonicalTarget(std::string_view text);

// ---- The never-block baseline ----

// Where a never-block entry comes from.
inline constexpr std::string_view kSourceLoopback = "loopback";
inline constexpr std::string_view kSourceInterface = "interface";
inline constexpr std::string_view kSourcePublicIP = "public_ip";
inline constexpr std::string_view kSourceEcho = "echo";
inline constexpr std::string_view kSourceHubIP = "hub_ip";
inline constexpr std::string_view kSourceHidden = "hidden";  // infrastructure addresses
inline constexpr std::string_view kSourceUser = "user";      // operator entries of whitelist_ip
// Unspecified, broadcast and multicast addresses (never a packet's source):
// cut out of every target by the target computation, not a baseline entry.
inline constexpr std::string_view kSourceNotASource = "not_a_source";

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

// Everything the firewall never blocks: the operator's whitelist_ip entries
// (source "user") followed by the baseline. Fails only on the query
// ("query whitelist ips: ...").
Result<std::vector<WhitelistEntry>> Whitelist(store::DB& db, const config::Config& cfg,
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
// The Reason of backend "none" chosen by the configuration.
inline constexpr std::string_view kReasonDisabledByConfig = "disabled by config";

struct BackendStatus {
  std::string Backend{};  // "nftables", "ipset", "iptables" or "none"
  bool Fallback = false;  // the automatic choice could not use nftables
  std::string Reason{};   // English; empty when nftables was chosen automatically
  std::string SetType{};  // the ip_set set type of the ip_set backend, else empty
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

// ---- Backend interface and sync result ----

// One target the firewall does not enforce.
struct TargetFailure {
  std::string Target{};
  int64_t Covers = 0;     // how many blocked addresses the target stands for
  std::string Direction{};  // "add": should be present; "del": should be gone
  std::string Stage{};      // the backend step that failed, e.g. "atomic"
  std::string Err{};        // the error text, the kernel's own where there is one
  std::string Class{};      // "overlap", "set_full", "permission", "missing_object", "unknown", ...
  bool operator==(const TargetFailure&) const = default;
};

// The outcome of one backend Sync, and then of one sync pass.
struct FillResult {
  std::string Mode{};         // "atomic", or the slower "chunked" and "single"; empty when no backend ran
  std::string Granularity{};  // "all-or-nothing" or "per-target"
  std::string Backend{};      // the backend's Type, filled in by the sync pass
  int64_t Wanted = 0;       // how much should be enforced
  int64_t Applied = 0;      // how much is, in the same unit
  std::string BatchErr{};     // the error that hit the whole batch, else empty
  std::vector<TargetFailure> Failures{};  // in the backend's order

  // Less is enforced than wanted.
  bool Failed() const { return Applied < Wanted; }
  // Everything is enforced, but not by one atomic load.
  bool Degraded() const { return !Failed() && !Mode.empty() && Mode != "atomic"; }
  bool operator==(const FillResult&) const = default;
};

// A firewall mechanism. Backends are built for one sync pass and keep nothing
// between calls; the kernel objects they manage are shared by every pass, so
// callers never run two backends' Sync or Clear at once.
class Blocker {
 public:
  virtual ~Blocker() = default;
  // Removes every firewall object this backend installs.
  virtual qv::Status Clear() = 0;
  // Makes the kernel hold exactly targets (address and CIDR texts), replacing
  // whatever the backend held. result is always filled, also on an error.
  virtual qv::Status Sync(const std::vector<std::string>& targets, FillResult& result) = 0;
  // "nftables", "ipset", "iptables" or "none".
  virtual std::string_view Type() const = 0;
};

// (IPv4 tools missing, IPv6 tools missing) of the iptables backend: "iptables"
// and "iptables-restore", "ip6tables" and "ip6tables-restore", each looked up
// on the executable search path.
std::pair<std::vector<std::string>, std::vector<std::string>> MissingIptablesTools();

// ---- Backend choice and the sync pass ----

// The backend that [blocklist] backend ("auto", "nftables", "ipset",
// "iptables", "none") and this host allow. The kernel probes run once per
// process; the choice is made again on every call. Records the choice in
// Status(), announces it once per process and raises the standing notice
// "backend" where nothing, or only IPv4, is enforced. Never fails: a forced
// backend whose probe failed is still built and reports at its first sync.
std::unique_ptr<Blocker> New(const config::Config& cfg);

// One sync pass: builds the backend, computes the targets, makes the kernel
// hold them and restates the counts in blocked addresses. Records nothing.
// When the target computation fails, result is empty (Mode "") and no backend
// is asked to sync. The trigger is the caller's word for the recorder. The
// target computation and the backend's work run under the firewall lock,
// which keeps passes of all threads and processes on this database apart.
qv::Status SyncFirewallTriggered(store::DB& db, const config::Config& cfg, std::string_view trigger,
                                 FillResult& result, const Clock& clock = SystemClock());

// The pass for every caller but the detection pass: trigger "manual", the
// outcome recorded (a pass that ended before the backend ran as a failure),
// no notice ever sent. Returns the pass's error unchanged.
qv::Status SyncFirewall(store::DB& db, const config::Config& cfg, const Clock& clock = SystemClock());

// Removes every firewall object this program installs, under the firewall
// lock: the configured backend's first, then those of every other mechanism
// this host can reach (left behind by an earlier backend setting). Returns the
// configured backend's error; the others' are logged.
qv::Status ClearFirewall(const config::Config& cfg);

// ---- Sync outcome record ----

// What the caller of a scheduled sync must send, if anything.
struct SyncAlert {
  bool Send = false;
  std::string Subject{};
  std::string Body{};
};

// Records a sync pass's outcome: the "blocker." settings, the standing
// warnings "sync_failed" and "degraded", the table of targets not enforced,
// a syslog line when the sync failed or ran degraded, and, for the trigger
// "scheduled", the decision to send the failure alert (third failed run in a
// row, once) or the recovery notice. db may be null: then no setting or row
// is read or written. Database errors are logged and never change the answer.
SyncAlert RecordSyncOutcome(store::DB* db, const FillResult& outcome, std::string_view trigger,
                            const Clock& clock = SystemClock());

// Records a pass that ended before any backend ran (the target computation
// failed with err): the last success time is kept, the error stored, a
// scheduled failure counted toward the alert and "sync_failed" raised with
// the last known number of targets not enforced; the unenforced table is left
// as it is, as is the kernel.
SyncAlert RecordSyncAborted(store::DB* db, std::string_view err, std::string_view trigger);

// Records a finished sync attempt: as aborted when it failed before any
// backend ran (outcome.Mode is empty), else as its outcome.
SyncAlert RecordSync(store::DB* db, const qv::Status& st, const FillResult& outcome, std::string_view trigger,
                     const Clock& clock = SystemClock());

// Sets the standing warnings for the outcome and logs it; lastSuccess is the
// local time of the previous successful sync, or empty.
void AnnounceResult(const FillResult& outcome, std::string_view lastSuccess);

// The durable state of the last outcomes, as the console shows it.
struct SyncRecord {
  std::string LastSuccess{};  // "YYYY-MM-DD HH:MM:SS" or empty
  std::string LastError{};
  int64_t UnenforcedTargets = 0;
  int64_t ConsecutiveFailures = 0;  // failed scheduled runs since the last success
  bool Alerted = false;             // a failure alert is out
};
SyncRecord SyncState(store::DB* db);

// ---- Targets not enforced ----

// One row of blocker_unenforced: a target that should be in the firewall now
// and is not, with the error that kept it out.
struct UnenforcedEntry {
  std::string Target{};  // address, CIDR or "(whole batch)"
  std::string Direction{};
  int64_t Covers = 0;
  std::string Stage{};
  std::string Err{};
  std::string Class{};
  std::string Backend{};
  std::string Mode{};
  std::string FirstSeenAt{};  // kept while the target keeps failing
  std::string LastSeenAt{};
  // The whole batch failed and the backend named no single target.
  bool IsBatch() const { return Class == "batch"; }
  bool operator==(const UnenforcedEntry&) const = default;
};

// Every row, most covers first, then by target text. A failed query leaves
// out empty; an error that ends the reading midway leaves the rows read
// before it in out.
qv::Status UnenforcedTargets(store::DB& db, std::vector<UnenforcedEntry>& out);


// ---- Firewall inspection ----
//
// What the kernel holds, read through the operator's own tools (nft, ipset,
// iptables, looked up on the search path) exactly as an operator would. Only
// reads; every call runs the tools again.

// The identity of a listing tool that is not installed (not found as an
// executable on the search path).
inline const Sentinel kToolNotFound{"executable file not found in $PATH"};

// One mechanism's listing.
struct BackendView {
  std::string Name{};     // "nftables", "ipset" or "iptables"
  std::string Command{};  // the command line(s) that produced it, joined by " ; "
  std::unordered_set<std::string> Entries{};  // addresses and networks as printed ("/32" dropped where noted)
  std::optional<Error> Err{};  // why the listing could not be read
  bool Active = false;         // the backend recorded in Status()
};

// The listings of nftables, ipset and iptables, in this order, the one of the
// backend recorded in Status() marked active.
std::vector<BackendView> InspectAll();

// The listing of the active backend. Backend "none": no entries, the command
// "(backend=none: nothing is enforced)" and no tool run. No backend chosen in
// this process: the nftables listing.
struct FirewallListing {
  std::unordered_set<std::string> Entries{};
  std::string Command{};
  std::optional<Error> Err{};
};
FirewallListing FirewallEntries();
// The same, picked from listings InspectAll already made.
FirewallListing FirewallEntries(std::vector<BackendView> views);

// What the set-user-ID helper says about the live IPv4 set.
struct HelperSetView {
  bool Asked = false;     // false: not applicable, every other field empty
  std::string Command{};  // "quorvane-fw show -type <set type>"
  bool Rule = false;
  bool SetPresent = false;
  std::optional<int64_t> Count{};
  std::string SetError{};
  std::optional<Error> Err{};  // asking or reading the answer failed
};

// Asks the helper when the ip_set tier of this process already drives it
// (never chooses the tier itself); otherwise only with force, through the
// helper beside this program, and not at all when that one is unusable.
HelperSetView HelperSetReport(bool force);

}  // namespace qv::blocker
