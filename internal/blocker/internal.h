// Package-private: the pieces of the baseline, the target computation, the
// status record, the backends and the outcome record that the sync pass of
// this package, and the tests, reach directly.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/ranges.h"
#include "internal/proc/proc.h"

namespace qv::blocker {

// The standing-warning keys raised by the target computation.
inline constexpr std::string_view kKeyPublicIPUnknown =
    "尚未得知本機的公網位址（NAT 後的主機在網卡上看不到它），因此無法保證不會把自己封鎖掉。Hub "
    "回報的是私有位址（agent 與 Hub 在同一台或同一內網時會如此），外部查詢也沒有結果；可以在 "
    "[blocklist] public_ip 直接指定。";
inline constexpr std::string_view kKeyWhitelistFrag =
    "白名單把封鎖範圍 %s 切成 %d 段（上限 %d），該範圍整段未封鎖。請檢查白名單是否過於零碎。";

// ---- Backend status record (each under the record's lock) ----

// Stores s as the new record, keeping the current five capacity fields, and
// returns what was stored.
BackendStatus recordStatus(BackendStatus s);
void recordCapacity(int64_t limit, int64_t enforced, int64_t dropped);
// since and truncated when truncated; the zero time and false otherwise.
void recordCapacityCutoff(TimePoint since, bool truncated);

// ---- Baseline ----

// One app_settings value, trimmed; "" for a missing row, a failed read or no db.
std::string settingValue(store::DB* db, std::string_view name);
// The addresses of a remembered-address setting: the keys of a JSON object of
// texts, or the older comma-separated form; only plain addresses are kept.
std::vector<std::string> decodeSeen(std::string_view text);
// net.public_ip_echo while net.public_ip_echo_at is at most 72 hours before
// now (or in the future), and only when it is an acceptable public address.
std::string freshEchoPublicIP(store::DB* db, TimePoint now);
// Each interface address with a mask, and the network of each private one.
std::vector<WhitelistEntry> interfaceEntries();

// ---- Target computation ----

void recordSkipped(std::shared_ptr<const std::vector<SkipReason>> list);
// [blocklist] whitelist_max_fragments when 1 or more; else 8 for iptables
// and 32 for every other backend.
int64_t fragmentLimit(const config::Config& cfg, std::string_view backendType);
// "low" 1, "high" 3, anything else 2.
int severityRank(std::string_view severity);

// What ranks one target for the capacity cut.
struct TargetInfo {
  TimePoint Recency{};  // zero when unknown
  std::string_view Severity;  // points into the computation's own tables
  bool Local = false;   // the block is this host's own decision, not the feed's
};

// Whether a goes before b: -1 a first, 1 b first, 0 neither. Later recency,
// then higher severity, then a local block.
int byNewestFirst(const TargetInfo& a, const TargetInfo& b);

struct capacityCut {
  std::vector<size_t> kept;     // positions in the targets, in list order
  std::vector<size_t> dropped;  // most recent of the dropped first
};
// Keeps the first `limit` targets by byNewestFirst over info; ties go to the
// smaller position, where position[i] is the last place of target i's text in
// the list. limit <= 0 keeps everything.
capacityCut applyCapacity(const std::vector<size_t>& position, int64_t limit, const std::vector<TargetInfo>& info);

// The earliest non-zero recency of the kept targets; zero when none.
TimePoint oldestRecency(const std::vector<size_t>& kept, const std::vector<TargetInfo>& info);

// ---- Sync results and error classes ----

// The result of a backend that loads every entry in one step: "atomic",
// "all-or-nothing", count wanted, and count applied without an error or none
// with one (its text in BatchErr).
FillResult allOrNothing(int64_t count, const qv::Status& err);

// Kernel errors keep their class through every wrapping: an error built here
// from an errno carries one of these identities.
inline const Sentinel kErrnoExists{"already exists"};         // EEXIST, ENOTEMPTY
inline const Sentinel kErrnoPermission{"permission denied"};  // EPERM, EACCES
inline const Sentinel kErrnoMissing{"does not exist"};        // ENOENT
inline const Sentinel kErrnoFull{"no room left"};             // E2BIG, ENOSPC
// message with the identity of err's class (none for other numbers).
Error kernelError(std::string message, int err);

// "overlap", "permission", "missing_object", "set_full" by the error's
// identity, else classifyText of its message; "" for a success.
std::string classifyErr(const qv::Status& err);
std::string classifyText(std::string_view text);

// ---- Outcome record and unenforced-target table ----

// Upserts an app_settings row; nothing without db, database errors ignored.
void putSetting(store::DB* db, std::string_view name, std::string_view value);
// The trimmed text as a decimal integer, else def.
int64_t atoiOr(std::string_view text, int64_t def);

// The body of the failure alert.
std::string failureMail(const FillResult& outcome, std::string_view lastSuccess, int64_t consecutiveFailures);

// The rows for the targets this outcome failed to enforce, and for the
// targets the last target computation kept out as unsupported.
std::vector<UnenforcedEntry> unenforcedRows(const FillResult& outcome);
std::vector<UnenforcedEntry> unsupportedRows();
// Replaces blocker_unenforced with this outcome's rows in one transaction,
// keeping first_seen_at of rows that keep failing. Errors are logged.
void recordUnenforced(store::DB* db, const FillResult& outcome, std::string_view now);

// The standing-warning keys of the outcome record.
inline constexpr std::string_view kKeySyncFailed = "防火牆同步失敗：%d 個目標未生效。最後一次成功同步：%s。";
inline constexpr std::string_view kKeySyncFailedNever = "防火牆同步失敗：%d 個目標未生效。從未成功同步過。";
inline constexpr std::string_view kKeyDegraded =
    "防火牆以降級模式運作（逐筆寫入），目前封鎖有生效，但環境不正常，請檢查系統日誌。";

// ---- iptables backend ----

inline constexpr std::string_view kIptablesChain = "QUORVANE_BLOCK";

// One user chain per family (iptables, ip6tables) holding a DROP rule per
// target, rewritten by one restore run per sync, and one jump to it from
// INPUT. IPv4 is all or nothing; IPv6 is best effort: its failure is logged
// and each IPv6 target listed as not enforced, without an error.
class IptablesBlocker final : public Blocker {
 public:
  qv::Status Clear() override;
  qv::Status Sync(const std::vector<std::string>& targets, FillResult& result) override;
  std::string_view Type() const override { return "iptables"; }

  // Rewrites the chain of tool ("iptables" or "ip6tables") with targets and
  // ensures the jump. Every target must parse as an address or a CIDR
  // network, or nothing runs.
  qv::Status syncFamily(std::string_view tool, const std::vector<std::string>& targets);
  // Inserts the INPUT jump at the head unless one exists anywhere in INPUT.
  qv::Status ensureJump(std::string_view tool);
};

// The lock-wait arguments ("-w", "5") for a tool name when its
// "-w 5 --version" run succeeds, else none; asked once per name and process.
std::vector<std::string> iptWaitFor(std::string_view tool);
// Forgets every answer of iptWaitFor. For tests.
void resetIptWaitCache();

struct familyTargets {
  std::vector<std::string> v4, v6;
};
// Texts with ":" are IPv6, the others IPv4; each list keeps the input order.
familyTargets splitFamilies(const std::vector<std::string>& targets);

// A tool waits up to 5 s for the xtables lock; a run that still has not ended
// after this long is stuck, and is ended so that later syncs are not held up.
inline constexpr auto kToolTimeout = std::chrono::seconds(60);

// One run of an iptables tool.
struct toolRun {
  qv::Status started;  // the tool could not be started
  proc::Output out;

  bool ok() const { return started && out.Success(); }
  // Why the run failed: the start error or the way the tool ended.
  std::string cause() const;
  // The first line of the captured output, trimmed.
  std::string firstLine() const;
};
// Runs tool (looked up on the search path) with its lock-wait arguments
// before args, output and error captured together.
toolRun runTool(std::string_view tool, std::vector<std::string> args, std::optional<std::string> input = {});

// ---- ip_set backend ----

// One family's pair of sets as the rule operations take it.
struct ipsetSet {
  std::string name;      // live set
  std::string tempName;  // staging set
  uint8_t family = 0;    // 2 or 10; 0 in descriptions built only to ask after a set
  std::string ipt;       // "iptables" or "ip6tables"
  std::string label;     // "IPv4" or "IPv6"
  std::string typeName;  // the set type
};
// The IPv4 and the IPv6 description for a set type.
std::pair<ipsetSet, ipsetSet> setsFor(std::string_view setType);

// The kernel work of the ip_set backend: in this process ("direct") or
// through the set-user-ID helper ("helper").
class ruleOps {
 public:
  virtual ~ruleOps() = default;
  // The DROP rule for the live set at the head of INPUT; an error unless it
  // is in INPUT afterwards.
  virtual qv::Status insert(const ipsetSet& s) = 0;
  virtual std::string_view kind() const = 0;
  // The rule is in INPUT; any failure counts as absent.
  virtual bool present(const ipsetSet& s) = 0;
  // A set of this type can be built.
  virtual qv::Status probeType(std::string_view type) = 0;
  // Deletes the rule from INPUT.
  virtual qv::Status remove(const ipsetSet& s) = 0;
  // Removes the rules of, and destroys, the sets of the type not kept.
  virtual void retire(std::string_view keep) = 0;
  // The live set exists; any failure counts as absent.
  virtual bool setExists(const ipsetSet& s) = 0;
  // Rebuilds the live set; the number of entries it lists afterwards.
  virtual Result<int64_t> syncSet(const ipsetSet& s, std::string_view type, const std::vector<std::string>& targets) = 0;
  // Retires every IPv6 set, and the other type's sets, once per process when
  // the per-set checks cannot see IPv6 sets (the helper's show takes no
  // -6); nothing otherwise.
  virtual void retireIPv6(std::string_view keep) = 0;
  // Destroys the sets of both types and families when this process cannot
  // (the helper's clear); false when the caller must destroy them itself.
  virtual bool destroyAllSets() = 0;
};

// Rule and set work in this process: the iptables tools on the search path,
// ip_set over netlink.
class execOps final : public ruleOps {
 public:
  qv::Status insert(const ipsetSet& s) override;
  std::string_view kind() const override { return "direct"; }
  bool present(const ipsetSet& s) override;
  qv::Status probeType(std::string_view type) override;
  qv::Status remove(const ipsetSet& s) override;
  void retire(std::string_view keep) override;
  bool setExists(const ipsetSet& s) override;
  Result<int64_t> syncSet(const ipsetSet& s, std::string_view type, const std::vector<std::string>& targets) override;
  void retireIPv6(std::string_view) override {}
  bool destroyAllSets() override { return false; }
};

// The part of the helper's answer this side reads.
struct helperResult {
  bool Rule = false;
  bool SetPresent = false;
  int64_t Added = 0;
  std::optional<int64_t> Count{};
  std::string SetError{};
  std::string Error{};
};

// The helper stops itself after 60 s; this side stops waiting a little later.
inline constexpr auto kHelperTimeout = std::chrono::seconds(65);

// Rule and set work through the helper program at path.
class helperOps final : public ruleOps {
 public:
  helperOps(std::string path, std::string setType) : path_(std::move(path)), setType_(std::move(setType)) {}
  qv::Status insert(const ipsetSet& s) override;
  std::string_view kind() const override { return "helper"; }
  bool present(const ipsetSet& s) override;
  qv::Status probeType(std::string_view type) override;
  qv::Status remove(const ipsetSet& s) override;
  void retire(std::string_view keep) override;
  bool setExists(const ipsetSet& s) override;
  Result<int64_t> syncSet(const ipsetSet& s, std::string_view type, const std::vector<std::string>& targets) override;
  void retireIPv6(std::string_view keep) override;
  bool destroyAllSets() override;

  // Runs the helper with args (and input), decodes the first line of its
  // output; the answer is filled whatever the error.
  qv::Status call(const std::vector<std::string>& args, helperResult& answer,
                  std::optional<std::string> input = {}) const;
  // call with word, "-type", the set's type (or this helper's), and "-6"
  // for an ip6tables description.
  qv::Status callSet(const ipsetSet& s, std::string_view word, helperResult& answer) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string setType_;
};

// The helper beside this program (path empty), or at path: refused unless
// it is a regular file of root's that nobody else may write, it runs, speaks
// interface 1 and answers with effective user id 0.
Result<std::shared_ptr<helperOps>> helperAt(std::string_view setType, const std::string& path = "");

// The ip_set operation tier of this process: operations and their set type,
// or why there are none.
struct ipsetTier {
  std::shared_ptr<ruleOps> ops{};
  std::string setType{};
  std::optional<Error> err{};
};
// Chosen at the first call of the process, then kept.
ipsetTier chooseIpsetTier();
// The choice itself; helperPath as for helperAt.
ipsetTier chooseIpsetTierUncached(const std::string& helperPath = "");
// Forgets the tier, the set-type probe, the rule-seen flag and the one-time
// clean-ups of this process. For tests.
void resetIpsetProcessState();

// The first set type the kernel can build ("hash:net", else "hash:ip").
Result<std::string> probeIpsetTypeUncached();
// Whether iptables here can reference a set of the type.
qv::Status probeIpsetRuleUncached(std::string_view setType);
void dropProbeChain();

bool isExistErr(const qv::Status& err);
bool isNotFoundErr(const Error& err);

// IPv4 targets in one ip_set set swapped in whole, consulted by one DROP
// rule at the head of INPUT. Built for one pass.
class IpsetBlocker final : public Blocker {
 public:
  IpsetBlocker() = default;
  explicit IpsetBlocker(std::string setType) : setType(std::move(setType)) {}
  qv::Status Clear() override;
  qv::Status Sync(const std::vector<std::string>& targets, FillResult& result) override;
  std::string_view Type() const override { return "ipset"; }

  // Clear for the IPv4 sets only.
  void clearLegacyV4();
  std::string typeName() const { return setType.empty() ? "hash:net" : setType; }

  qv::Status syncSet(const ipsetSet& s, const std::vector<std::string>& targets);
  // Whether the rule had to be put back after this process had seen it.
  Result<bool> ensureIptablesRule(const ipsetSet& s);
  void retireOtherType();
  void retireV6(const ipsetSet& inUse);
  void clearFamily(const ipsetSet& s);

  int64_t lastApplied = 0;
  std::string setType;
};


// ---- Backend choice ----

// What the kernel and this process's rights allow; each error is absent when
// that probe succeeded.
struct Probes {
  std::optional<Error> Nftables{};
  std::optional<Error> Ipset{};
  std::optional<Error> Iptables{};
  // The set type the ip_set tier works with; empty when none.
  std::string IpsetType{};
  // Why the ip_set tier cannot be used ("not asked: ..." when not consulted).
  std::optional<Error> IpsetRule{};

  bool ipsetUsable() const { return !Ipset && !IpsetType.empty() && !IpsetRule; }
};

inline constexpr std::string_view kNotAsked = "not asked: this host will not use this backend";

// The three raw probes, asked now in the calling thread's namespace; protocol
// receives the ip_set protocol number when that probe succeeds.
Probes runProbes(int& protocol);
qv::Status ipsetProtocolProbe(int& protocol);
qv::Status iptablesProbe();

// Whether the ip_set tier must be consulted for this backend setting.
bool IpsetTierMatters(std::string_view setting, const Probes& p);
// The choice itself, the capacity fields zero.
BackendStatus chooseBackend(std::string_view setting, const Probes& p);
// Why ip_set cannot be used; empty when it can.
std::string ipsetWhyNot(const Probes& p);

// Forgets the probes and the announcement of this process, and the ip_set
// tier. For tests that move between network namespaces.
void resetBackendChoice();

// The backend that enforces nothing.
class NoneBlocker final : public Blocker {
 public:
  NoneBlocker() = default;
  // Stands in for a chosen mechanism that cannot run (cannotRun says why):
  // every Sync fails as a whole.
  explicit NoneBlocker(std::string cannotRun) : cannotRun_(std::move(cannotRun)) {}
  qv::Status Clear() override { return {}; }
  qv::Status Sync(const std::vector<std::string>& targets, FillResult& result) override;
  std::string_view Type() const override { return "none"; }

 private:
  std::string cannotRun_;
};

// The standing-notice keys of the backend choice.
inline constexpr std::string_view kKeyBackendNone =
    "設定為 backend = none，目前不會實際封鎖任何 IP。本機其實可以透過 %s 封鎖——若要啟用，請將 [blocklist] backend 改為 auto。";
inline constexpr std::string_view kKeyIptablesMissing =
    "iptables 後端需要 %s，但系統上找不到，目前不會實際封鎖任何 IP。";
inline constexpr std::string_view kKeyIp6tablesMissing = "找不到 %s，IPv4 可以封鎖，但 IPv6 無法封鎖。";

// ---- Sync pass ----

// Restates a backend's counts in blocked addresses from the covers map.
void expandCovers(FillResult& result, const CoversMap& covers);

// Holds the firewall for one pass or clear: a lock of this process and an
// exclusive lock of a file beside the database (lockPath), so passes of
// the service and of a command never interleave their kernel work. An empty
// path, or a file that cannot be opened, leaves only the process lock. A
// thread that already holds the lock may take it again; only the outermost
// one locks and unlocks.
class firewallLock {
 public:
  explicit firewallLock(const std::string& lockPath);
  ~firewallLock();
  firewallLock(const firewallLock&) = delete;
  firewallLock& operator=(const firewallLock&) = delete;

 private:
  std::unique_lock<std::mutex> held_;
  int fd_ = -1;
};
// The lock file for a configuration: the database path plus ".fwlock".
std::string firewallLockPath(const config::Config& cfg);

// The settings row naming the mechanism of the last recorded sync whose
// backend loaded its targets (no whole-batch error).
inline constexpr std::string_view kLastBackendSetting = "blocker.backend";
// Removes the objects of one mechanism ("nftables", "ipset", "iptables")
// when this host can reach it; nothing for another word. The nftables
// tables go without the ip_set objects.
qv::Status clearMechanism(std::string_view type);


// ---- Firewall inspection ----

// The first line feed's text before it, or all of text.
std::string_view firstLine(std::string_view text);
// Contains "." or ":" and none of a blank, a tab and "=".
bool isAddressish(std::string_view text);
// Contains "-j DROP" or "-j REJECT".
bool isDropRule(std::string_view line);
// The elements of an "nft list set" listing.
std::unordered_set<std::string> parseElements(std::string_view out);
// Adds the members of an "ipset list" listing to entries.
void collectIpsetMembers(std::string_view out, std::unordered_set<std::string>& entries);
// The sources of the DROP and REJECT rules of "iptables -S".
std::unordered_set<std::string> parseIptablesSave(std::string_view out);
// The sources of the DROP and REJECT rows of "iptables -L -n".
std::unordered_set<std::string> parseIptablesList(std::string_view out);
// The error of a listing tool: a tool not found as it is (kToolNotFound);
// the bare run error when the trimmed output is empty; else "<tool>: " and
// the output's first line.
Error describeToolError(std::string_view tool, const Error& runErr, std::string_view output);

// The stored ip_set tier, when this process has chosen one; never chooses.
std::optional<ipsetTier> storedIpsetTier();

}  // namespace qv::blocker
