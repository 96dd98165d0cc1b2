// Package-private: the pieces of the baseline, the target computation and the
// status record that the backends and the sync pass of this package, and the
// tests, reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

}  // namespace qv::blocker
