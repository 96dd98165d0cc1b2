// Package-private: the pieces of the baseline, the target computation, the
// status record, the backends and the outcome record that the sync pass of
// this package, and the tests, reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/ranges.h"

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

void recordSkipped(std::vector<SkipReason> list);
// [blocklist] whitelist_max_fragments when 1 or more; else 8 for iptables
// and 32 for every other backend.
int64_t fragmentLimit(const config::Config& cfg, std::string_view backendType);
// "low" 1, "high" 3, anything else 2.
int severityRank(std::string_view severity);

// What ranks one target for the capacity cut.
struct TargetInfo {
  TimePoint Recency{};  // zero when unknown
  std::string Severity;
  bool Local = false;   // the block is this host's own decision, not the feed's
};

// Whether a goes before b: -1 a first, 1 b first, 0 neither. Later recency,
// then higher severity, then a local block.
int byNewestFirst(const TargetInfo& a, const TargetInfo& b);

struct capacityCut {
  std::vector<size_t> kept;     // positions in the targets, in list order
  std::vector<size_t> dropped;  // most recent of the dropped first
};
// Keeps the first `limit` targets by order(a, b) (a position comparison as
// byNewestFirst answers it; ties go to the earlier position, a repeated text
// counting at its later one). limit <= 0 keeps everything.
capacityCut applyCapacity(const std::vector<std::string>& targets, int64_t limit,
                          const std::function<int(size_t a, size_t b)>& order);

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

}  // namespace qv::blocker
