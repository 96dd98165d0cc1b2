// Target computation: the blocklist minus the operator's whitelist and the
// baseline, filtered for the backend and cut to its capacity.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/civil.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/standing/standing.h"

namespace qv::blocker {

namespace {

constexpr std::string_view kBlockedSQL =
    "SELECT client_ip, severity, COALESCE(origin,''), COALESCE(NULLIF(blocked_at,''), detected_at) AS since "
    "FROM malicious_ip WHERE status = 'blocked' AND (expires_at IS NULL OR expires_at > ?) ORDER BY since DESC";
constexpr std::string_view kWhitelistSQL = "SELECT ip_cidr FROM whitelist_ip";
constexpr std::string_view kOriginFeed = "grimlist";

// A whole number of 0 or more.
std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The configuration key of a backend's capacity limit and its default.
std::pair<std::string_view, int64_t> capacityKey(std::string_view backendType) {
  if (backendType == "ipset") return {"ipset_max_elements", 65536};
  if (backendType == "iptables") return {"iptables_max_rules", 2000};
  if (backendType == "none") return {"", 0};
  return {"nft_max_elements", 100000};
}

// Local "YYYY-MM-DD HH:MM:SS" times. The blocked list comes sorted by time,
// so rows of one hour come together: the zone's conversion is done once per
// hour and the minutes and seconds are added to it.
class sinceParser {
 public:
  std::optional<TimePoint> parse(std::string_view s) {
    int f[6];
    static constexpr size_t kPos[6] = {0, 5, 8, 11, 14, 17};
    static constexpr size_t kLen[6] = {4, 2, 2, 2, 2, 2};
    if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') {
      return std::nullopt;
    }
    for (int i = 0; i < 6; ++i) {
      int v = 0;
      for (size_t k = kPos[i]; k < kPos[i] + kLen[i]; ++k) {
        if (s[k] < '0' || s[k] > '9') return std::nullopt;
        v = v * 10 + (s[k] - '0');
      }
      f[i] = v;
    }
    if (!civil::ValidFields(f[0], f[1], f[2], f[3], f[4], f[5])) return std::nullopt;
    const int64_t hourKey = ((static_cast<int64_t>(f[0]) * 100 + f[1]) * 100 + f[2]) * 100 + f[3];
    if (hourKey != lastHour_) {
      auto base = civil::LocalSeconds(f[0], f[1], f[2], f[3], 0, 0);
      if (!base) return std::nullopt;
      lastHour_ = hourKey;
      lastBase_ = std::chrono::system_clock::from_time_t(*base);
    }
    return lastBase_ + std::chrono::minutes(f[4]) + std::chrono::seconds(f[5]);
  }

 private:
  int64_t lastHour_ = -1;
  TimePoint lastBase_{};
};

// One blocked entry of the query, in the blocked list's order.
struct blockedEntry {
  std::string text;
  u128 start = 0;  // the first address, when family is not 0
  TimePoint since{};
  uint32_t sameStart = 0;  // entries of its family that start at the same address
  uint16_t severity = 0;   // index into blockedList::severities
  uint8_t hostBits = 0;    // the last address is start with these low bits set
  uint8_t family : 4 = 0;
  bool hasSince : 1 = false;  // since parsed as local time
  bool feed : 1 = false;      // origin is the threat-address feed
  bool plain : 1 = false;     // parses as a plain address (no "/")

  ipRange range() const {
    const u128 host = hostBits >= 128 ? ~u128{0} : (u128{1} << hostBits) - 1;
    return ipRange{family, start, start | host, {}};
  }
};

// The blocked entries with an index of first addresses, so that the entries
// inside a range are found without scanning the list.
class blockedList {
 public:
  std::vector<blockedEntry> entries;
  std::vector<std::string> severities;

  uint16_t severityIndex(std::string_view s) {
    for (size_t i = 0; i < severities.size(); ++i) {
      if (severities[i] == s) return static_cast<uint16_t>(i);
    }
    severities.emplace_back(s);
    return static_cast<uint16_t>(severities.size() - 1);
  }

  void add(std::string text, std::string_view severity, bool feed, std::optional<TimePoint> since) {
    blockedEntry e;
    e.severity = severityIndex(severity);
    e.feed = feed;
    if (since) {
      e.since = *since;
      e.hasSince = true;
    }
    ipRange r;
    if (parseBounds(text, r)) {
      e.family = static_cast<uint8_t>(r.family);
      e.start = r.start;
      e.hostBits = static_cast<uint8_t>(hostBits(r.start, r.end, familyWidth(r.family)));
      e.plain = !isPrefixText(text);
    }
    e.text = std::move(text);
    entries.push_back(std::move(e));
  }

  void buildIndex() {
    std::vector<uint64_t> v4;  // first address << 32 | entry, so one sort orders both
    std::vector<std::pair<u128, uint32_t>> v6;
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (entries[i].family == kIPv4) v4.push_back(static_cast<uint64_t>(entries[i].start) << 32 | i);
      else if (entries[i].family == kIPv6) v6.emplace_back(entries[i].start, i);
    }
    sortByAddress(v4);
    std::sort(v6.begin(), v6.end());
    v4Keys_.resize(v4.size());
    v4Idx_.resize(v4.size());
    for (size_t k = 0; k < v4.size(); ++k) {
      v4Keys_[k] = static_cast<uint32_t>(v4[k] >> 32);
      v4Idx_[k] = static_cast<uint32_t>(v4[k]);
    }
    v6Keys_.resize(v6.size());
    v6Idx_.resize(v6.size());
    for (size_t k = 0; k < v6.size(); ++k) std::tie(v6Keys_[k], v6Idx_[k]) = v6[k];
    countSameStart(v4Keys_, v4Idx_);
    countSameStart(v6Keys_, v6Idx_);
  }

  // The entries of r's family whose first address lies in r, in address order.
  std::span<const uint32_t> span(const ipRange& r) const {
    if (r.family == kIPv4) return within(v4Keys_, v4Idx_, static_cast<uint32_t>(r.start), static_cast<uint32_t>(r.end));
    if (r.family == kIPv6) return within(v6Keys_, v6Idx_, r.start, r.end);
    return {};
  }

  // coversOfTarget: the entries whose first address lies in r, in list order.
  std::vector<uint32_t> coversOf(const ipRange& r) const {
    auto hits = span(r);
    std::vector<uint32_t> out(hits.begin(), hits.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  // infoFor: the facts that rank target t (range r, null when it does not
  // parse), produced from entry `origin`.
  TargetInfo infoFor(const std::string& t, const ipRange* r, uint32_t origin) const {
    if (const blockedEntry* e = exact(t, r, origin); e && e->hasSince) {
      return {e->since, severities[e->severity], !e->feed};
    }
    TargetInfo info;
    if (!r || !isPrefixText(t)) return info;
    int bestRank = 0;
    for (uint32_t k : span(*r)) {
      const blockedEntry& e = entries[k];
      if (!e.plain || !e.hasSince) continue;
      info.Recency = std::max(info.Recency, e.since);
      if (int rank = severityRank(severities[e.severity]); rank > bestRank) {
        bestRank = rank;
        info.Severity = severities[e.severity];
      }
      info.Local = info.Local || !e.feed;
    }
    return info;
  }

 private:
  // The entry whose text is exactly t: the one it came from, or another with
  // the same first address.
  const blockedEntry* exact(const std::string& t, const ipRange* r, uint32_t origin) const {
    if (entries[origin].text == t) return &entries[origin];
    if (!r) return nullptr;
    for (uint32_t k : span(ipRange{r->family, r->start, r->start, {}})) {
      if (entries[k].text == t) return &entries[k];
    }
    return nullptr;
  }

  template <typename Key>
  static std::span<const uint32_t> within(const std::vector<Key>& keys, const std::vector<uint32_t>& idx, Key lo,
                                          Key hi) {
    const auto from = std::lower_bound(keys.begin(), keys.end(), lo) - keys.begin();
    auto to = from;
    if (lo == hi) {
      // One address: the few entries that start there follow one another.
      while (to < static_cast<ptrdiff_t>(keys.size()) && keys[static_cast<size_t>(to)] == lo) ++to;
    } else {
      to = std::upper_bound(keys.begin() + from, keys.end(), hi) - keys.begin();
    }
    return std::span<const uint32_t>(idx.data() + from, static_cast<size_t>(to - from));
  }

  // Sorts (address << 32 | entry) keys that arrive in entry order: two
  // stable counting passes over the address halves, linear in the entries.
  static void sortByAddress(std::vector<uint64_t>& keys) {
    std::vector<uint64_t> tmp(keys.size());
    for (int shift : {32, 48}) {
      std::vector<uint32_t> start(65537, 0);
      for (uint64_t k : keys) ++start[((k >> shift) & 0xffff) + 1];
      for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
      for (uint64_t k : keys) tmp[start[(k >> shift) & 0xffff]++] = k;
      keys.swap(tmp);
    }
  }

  template <typename Key>
  void countSameStart(const std::vector<Key>& keys, const std::vector<uint32_t>& idx) {
    for (size_t k = 0; k < keys.size();) {
      size_t j = k;
      while (j < keys.size() && keys[j] == keys[k]) ++j;
      for (size_t m = k; m < j; ++m) entries[idx[m]].sameStart = static_cast<uint32_t>(j - k);
      k = j;
    }
  }

  // The first addresses of the parsed entries of each family, sorted, and
  // beside each the entry it belongs to.
  std::vector<uint32_t> v4Keys_, v4Idx_;
  std::vector<u128> v6Keys_;
  std::vector<uint32_t> v6Idx_;
};

// The whitelist ranges in entry order, their union for cutting, and the
// source of each exact pair of bounds (the last entry with them wins).
struct parsedWhitelist {
  std::vector<ipRange> ranges;
  std::map<std::tuple<int, u128, u128>, std::string> sources;
  rangeSet set;

  // whitelistDetail: how the first range holding the address describes itself.
  std::string detail(ipFamily family, u128 addr) const {
    for (const auto& r : ranges) {
      if (!r.contains(family, addr)) continue;
      const std::string& src = sources.at({r.family, r.start, r.end});
      if (src == kSourceHidden || src == kSourceUser) return src;
      return "auto:" + src;
    }
    return "";
  }
};

parsedWhitelist parseWhitelist(const std::vector<WhitelistEntry>& entries) {
  parsedWhitelist w;
  for (const auto& e : entries) {
    ipRange r;
    if (!parseBounds(TrimSpace(e.CIDR), r)) continue;
    w.sources[{r.family, r.start, r.end}] = e.Source;
    w.ranges.push_back(std::move(r));
  }
  // Whatever the blocklist holds, no target keeps an address that is no
  // packet's source: a block of one only does harm (the unspecified address
  // sends every DHCP request).
  for (const auto& r : neverSourceRanges()) {
    w.sources[{r.family, r.start, r.end}] = kSourceNotASource;
    w.ranges.push_back(r);
  }
  w.set = rangeSet(w.ranges);
  return w;
}

// A target on its way to the backend: the blocked entry it came from, and
// whether it is that entry's own range, a piece of it the whitelist left, or
// the entry's text unparsed.
struct targetMeta {
  static constexpr uint32_t kOwn = UINT32_MAX;
  static constexpr uint32_t kUnparsed = UINT32_MAX - 1;
  uint32_t origin = 0;
  uint32_t piece = kOwn;  // kOwn, kUnparsed, or an index into the pieces
};

// The targets with their origins, and the whitelist's pieces they refer to.
struct targetList {
  std::vector<std::string> texts;
  std::vector<targetMeta> meta;
  std::vector<ipRange> pieces;

  std::optional<ipRange> range(size_t i, const blockedList& blocked) const {
    const targetMeta& m = meta[i];
    if (m.piece == targetMeta::kUnparsed) return std::nullopt;
    if (m.piece == targetMeta::kOwn) return blocked.entries[m.origin].range();
    return ipRange{pieces[m.piece].family, pieces[m.piece].start, pieces[m.piece].end, {}};
  }

  // The entry target i stands for alone, when it is that entry's own single
  // address and no other entry starts there; the common case, found without
  // a search.
  const blockedEntry* loneEntry(size_t i, const blockedList& blocked) const {
    const targetMeta& m = meta[i];
    if (m.piece != targetMeta::kOwn) return nullptr;
    const blockedEntry& e = blocked.entries[m.origin];
    return e.hostBits == 0 && e.sameStart == 1 ? &e : nullptr;
  }

  // How many blocked entries start inside target i (at least 1).
  int64_t covers(size_t i, const blockedList& blocked) const {
    const targetMeta& m = meta[i];
    if (m.piece == targetMeta::kOwn && blocked.entries[m.origin].hostBits == 0) {
      return blocked.entries[m.origin].sameStart;
    }
    auto r = range(i, blocked);
    return std::max<int64_t>(1, r ? static_cast<int64_t>(blocked.span(*r).size()) : 0);
  }

  // Whether another target can have the same text: only a piece, or an
  // entry's own range when another entry or a piece starts at its address.
  // Unparsed texts are unique blocked entries and never look like a range.
  std::vector<bool> mayRepeat(const blockedList& blocked) const {
    std::vector<std::pair<int, u128>> pieceStarts;
    for (const auto& p : pieces) pieceStarts.emplace_back(p.family, p.start);
    std::sort(pieceStarts.begin(), pieceStarts.end());
    std::vector<bool> out(texts.size(), false);
    for (size_t i = 0; i < texts.size(); ++i) {
      const targetMeta& m = meta[i];
      if (m.piece == targetMeta::kUnparsed) continue;
      if (m.piece != targetMeta::kOwn) {
        out[i] = true;
        continue;
      }
      const blockedEntry& e = blocked.entries[m.origin];
      out[i] = e.sameStart > 1 ||
               std::binary_search(pieceStarts.begin(), pieceStarts.end(), std::pair<int, u128>(e.family, e.start));
    }
    return out;
  }
};

// Keeps the targets for which keep(text) holds; the others get a skip.
void filterTargets(targetList& t, const std::function<bool(const std::string&)>& keep, std::string_view reason,
                   std::string_view detail, std::vector<SkipReason>& skipped) {
  size_t w = 0;
  for (size_t i = 0; i < t.texts.size(); ++i) {
    if (!keep(t.texts[i])) {
      skipped.push_back({std::move(t.texts[i]), std::string(reason), std::string(detail)});
      continue;
    }
    if (w != i) {
      t.texts[w] = std::move(t.texts[i]);
      t.meta[w] = t.meta[i];
    }
    ++w;
  }
  t.texts.resize(w);
  t.meta.resize(w);
}

// For each target the last position of its text in the list.
std::vector<size_t> lastPositions(const std::vector<std::string>& texts, const std::vector<bool>& mayRepeat) {
  std::vector<size_t> pos(texts.size());
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < texts.size(); ++i) {
    pos[i] = i;
    if (mayRepeat[i]) last[texts[i]] = i;
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (mayRepeat[i]) pos[i] = last[texts[i]];
  }
  return pos;
}

struct lastSkippedRecord {
  std::mutex mu;
  std::shared_ptr<const std::vector<SkipReason>> list =
      std::make_shared<const std::vector<SkipReason>>();  // guarded by mu
};

lastSkippedRecord& lastSkipped() {
  static lastSkippedRecord r;
  return r;
}

}  // namespace

int severityRank(std::string_view severity) {
  if (severity == "low") return 1;
  if (severity == "high") return 3;
  return 2;
}

int byNewestFirst(const TargetInfo& a, const TargetInfo& b) {
  if (a.Recency != b.Recency) return a.Recency > b.Recency ? -1 : 1;
  const int ra = severityRank(a.Severity), rb = severityRank(b.Severity);
  if (ra != rb) return ra > rb ? -1 : 1;
  if (a.Local != b.Local) return a.Local ? -1 : 1;
  return 0;
}

capacityCut applyCapacity(const std::vector<size_t>& position, int64_t limit, const std::vector<TargetInfo>& info) {
  capacityCut out;
  const size_t n = position.size();
  if (limit <= 0 || static_cast<uint64_t>(limit) >= n) {
    out.kept.resize(n);
    for (size_t i = 0; i < n; ++i) out.kept[i] = i;
    return out;
  }
  // byNewestFirst, then the position, then the target itself (so the order
  // is stable) as one number per target, which sorts ascending: 41 bits of
  // reversed block time in seconds, 2 of reversed severity rank, 1 for not
  // local, 32 of position and 32 of index.
  constexpr int64_t kTimeBias = int64_t{1} << 40;
  std::vector<u128> key(n);
  for (size_t i = 0; i < n; ++i) {
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(info[i].Recency.time_since_epoch()).count();
    const auto later = static_cast<uint64_t>(2 * kTimeBias - 1 - std::clamp<int64_t>(secs + kTimeBias, 0, 2 * kTimeBias - 1));
    const auto rank = static_cast<uint64_t>(3 - severityRank(info[i].Severity));
    const uint64_t notLocal = info[i].Local ? 0 : 1;
    const uint64_t high = later << 3 | rank << 1 | notLocal;
    key[i] = u128{high} << 64 | u128{static_cast<uint64_t>(position[i])} << 32 | u128{static_cast<uint64_t>(i)};
  }
  std::sort(key.begin(), key.end());
  std::vector<uint64_t> kept(static_cast<size_t>(limit));  // position << 32 | index, back in list order
  for (size_t k = 0; k < kept.size(); ++k) kept[k] = static_cast<uint64_t>(key[k]);
  std::sort(kept.begin(), kept.end());
  out.kept.resize(kept.size());
  for (size_t k = 0; k < kept.size(); ++k) out.kept[k] = static_cast<uint32_t>(kept[k]);
  out.dropped.resize(n - kept.size());
  for (size_t k = 0; k < out.dropped.size(); ++k) out.dropped[k] = static_cast<uint32_t>(key[kept.size() + k]);
  return out;
}

TimePoint oldestRecency(const std::vector<size_t>& kept, const std::vector<TargetInfo>& info) {
  std::optional<TimePoint> oldest;
  for (size_t k : kept) {
    const TimePoint t = info[k].Recency;
    if (t != TimePoint{} && (!oldest || t < *oldest)) oldest = t;
  }
  return oldest.value_or(TimePoint{});
}

int64_t CapacityLimit(const config::Config& cfg, std::string_view backendType) {
  auto [key, def] = capacityKey(backendType);
  if (key.empty()) return def;
  return wholeNumber(cfg.Get("blocklist", key)).value_or(def);
}

int64_t fragmentLimit(const config::Config& cfg, std::string_view backendType) {
  if (auto v = wholeNumber(cfg.Get("blocklist", "whitelist_max_fragments")); v && *v >= 1) return *v;
  return backendType == "iptables" ? 8 : 32;
}

void recordSkipped(std::shared_ptr<const std::vector<SkipReason>> list) {
  if (!list) list = std::make_shared<const std::vector<SkipReason>>();  // LastSkipped is never null
  auto& r = lastSkipped();
  {
    std::lock_guard lock(r.mu);
    r.list.swap(list);
  }
  // The previous list (possibly large) is freed here, outside the lock.
}

std::shared_ptr<const std::vector<SkipReason>> LastSkipped() {
  auto& r = lastSkipped();
  std::lock_guard lock(r.mu);
  return r.list;
}

void RegisterWarningIDs() {
  static constexpr std::string_view kIDs[] = {kKeyPublicIPUnknown, kKeyWhitelistFrag, kKeySyncFailed,
                                              kKeySyncFailedNever, kKeyDegraded, kKeyBackendNone,
                                              kKeyIptablesMissing, kKeyIp6tablesMissing};
  standing::RegisterIDs(kIDs);
}

CoversMap::CoversMap(std::vector<value_type> items) : items_(std::move(items)), index_(std::make_shared<index>()) {
  for (const auto& [target, n] : items_) total_ += n;
}

struct CoversMap::index {
  std::once_flag built;
  std::unordered_map<std::string_view, int64_t> byTarget;
};

std::optional<int64_t> CoversMap::Find(std::string_view target) const {
  if (items_.empty()) return std::nullopt;
  // Built on first use: the sync pass looks targets up only when some failed.
  std::call_once(index_->built, [this] {
    index_->byTarget.reserve(items_.size());
    for (const auto& [t, n] : items_) index_->byTarget.emplace(t, n);
  });
  auto it = index_->byTarget.find(target);
  if (it == index_->byTarget.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<WhitelistEntry>> Whitelist(store::DB& db, const config::Config& cfg, const Clock& clock) {
  std::vector<WhitelistEntry> whitelist;
  auto st = db.Query(kWhitelistSQL, {}, [&](const store::Row& row) {
    whitelist.push_back({row.Text(0), std::string(kSourceUser)});
  });
  if (!st) return FailWrap(st.error(), "query whitelist ips");
  for (auto& e : BaselineWhitelist(&db, cfg, clock)) whitelist.push_back(std::move(e));
  return whitelist;
}

Result<Targets> ComputeTargets(store::DB& db, const config::Config& cfg, std::string_view backendType,
                               std::string_view setType, const Clock& clock) {
  const std::string now = FormatLocal(clock());

  blockedList blocked;
  {
    sinceParser since;
    auto st = db.Query(kBlockedSQL, {now}, [&](const store::Row& row) {
      blocked.add(row.Text(0), row.TextView(1), row.TextView(2) == kOriginFeed, since.parse(row.TextView(3)));
    });
    if (!st) return FailWrap(st.error(), "query blocked ips");
  }
  auto listed = Whitelist(db, cfg, clock);
  if (!listed) return std::unexpected(listed.error());
  const std::vector<WhitelistEntry> whitelist = std::move(*listed);

  standing::Set(standing::kPublicIPUnknown, PublicIPKnown(&db, cfg, clock) ? "" : kKeyPublicIPUnknown);

  const parsedWhitelist wl = parseWhitelist(whitelist);
  const int64_t fragLimit = fragmentLimit(cfg, backendType);
  blocked.buildIndex();

  targetList targets;
  std::vector<SkipReason> skipped;
  targets.texts.reserve(blocked.entries.size());
  targets.meta.reserve(blocked.entries.size());

  for (uint32_t i = 0; i < blocked.entries.size(); ++i) {
    const blockedEntry& e = blocked.entries[i];
    if (e.family == 0) {
      targets.texts.push_back(e.text);
      targets.meta.push_back({i, targetMeta::kUnparsed});
      continue;
    }
    const ipRange er = e.range();
    if (!wl.set.meets(er)) {
      // Nothing whitelisted inside: the entry itself, in canonical form (a
      // plain IPv4 text that parsed is written that way already).
      const bool canonical = e.plain && e.family == kIPv4 && e.text.find(':') == std::string::npos;
      targets.texts.push_back(canonical ? e.text : er.Label());
      targets.meta.push_back({i, targetMeta::kOwn});
      continue;
    }
    const std::vector<ipRange> pieces = wl.set.cut(er);
    const std::vector<uint32_t> covered = blocked.coversOf(er);
    if (pieces.empty()) {
      for (uint32_t c : covered) {
        const auto& ce = blocked.entries[c];
        skipped.push_back({ce.text, std::string(kSkipWhitelisted), wl.detail(ce.family, ce.start)});
      }
      continue;
    }
    std::vector<ipRange> fragments;
    for (const auto& p : pieces) {
      for (auto& b : rangeBlocks(p)) fragments.push_back(std::move(b));
    }
    const auto count = static_cast<int64_t>(fragments.size());
    if (count > fragLimit) {
      log::Printf("WARNING [blocker] {} split into {} fragments by the whitelist (limit {}); skipping the whole "
                  "range instead",
                  e.text, count, fragLimit);
      standing::Set(standing::kWhitelistFrag, kKeyWhitelistFrag, {FmtArg(e.text), FmtArg(count), FmtArg(fragLimit)});
      for (uint32_t c : covered) skipped.push_back({blocked.entries[c].text, std::string(kSkipFragments), e.text});
      continue;
    }
    for (auto& f : fragments) {
      targets.texts.push_back(f.Label());
      targets.meta.push_back({i, static_cast<uint32_t>(targets.pieces.size())});
      targets.pieces.push_back(std::move(f));
    }
    for (uint32_t c : covered) {
      const auto& ce = blocked.entries[c];
      const bool kept = std::any_of(pieces.begin(), pieces.end(),
                                    [&](const ipRange& p) { return p.contains(ce.family, ce.start); });
      if (!kept) skipped.push_back({ce.text, std::string(kSkipWhitelisted), wl.detail(ce.family, ce.start)});
    }
  }

  if (setType == "hash:ip") {
    const size_t before = skipped.size();
    filterTargets(targets, [](const std::string& t) { return !isPrefixText(t); }, kSkipUnsupportedCIDR, "hash:ip",
                  skipped);
    if (size_t refused = skipped.size() - before; refused > 0) {
      log::Printf("WARNING [blocker] {} prefix target(s) NOT enforced: this kernel's ip_set carries {} (single "
                  "addresses) only; block the individual addresses instead",
                  refused, "hash:ip");
    }
  }
  if (backendType == "ipset") {
    filterTargets(targets, [](const std::string& t) { return t.find(':') == std::string::npos; },
                  kSkipUnsupportedIPv6, backendType, skipped);
  }

  const std::vector<bool> mayRepeat = targets.mayRepeat(blocked);
  const int64_t limit = CapacityLimit(cfg, backendType);
  const std::string_view limitKey = capacityKey(backendType).first;
  const size_t n = targets.texts.size();
  capacityCut cut;
  TimePoint cutoff{};
  if (limit > 0 && static_cast<uint64_t>(limit) < n) {
    std::vector<TargetInfo> info(n);
    for (size_t i = 0; i < n; ++i) {
      auto r = targets.range(i, blocked);
      info[i] = blocked.infoFor(targets.texts[i], r ? &*r : nullptr, targets.meta[i].origin);
    }
    cut = applyCapacity(lastPositions(targets.texts, mayRepeat), limit, info);
    cutoff = oldestRecency(cut.kept, info);
  } else {
    cut.kept.resize(n);
    for (size_t i = 0; i < n; ++i) cut.kept[i] = i;
  }
  const bool truncated = !cut.dropped.empty();
  if (truncated) {
    log::Printf("ERROR [blocker] blocklist exceeds the {} capacity limit ({}): enforcing the {} most recently "
                "blocked targets, {} NOT enforced (still recorded in the database). Raise [blocklist] {}, or "
                "shorten block TTLs so old entries expire out of the list.",
                backendType, limit, cut.kept.size(), cut.dropped.size(), limitKey);
    std::vector<std::string> oldest;
    for (size_t k = 0; k < cut.dropped.size() && k < 10; ++k) oldest.push_back(targets.texts[cut.dropped[k]]);
    if (cut.dropped.size() > 10) oldest.emplace_back("...");
    log::Printf("ERROR [blocker] oldest unenforced targets: {}", ListText(oldest));
  }
  recordCapacity(limit, static_cast<int64_t>(cut.kept.size()), static_cast<int64_t>(cut.dropped.size()));
  recordCapacityCutoff(cutoff, truncated);

  skipped.reserve(skipped.size() + cut.dropped.size());
  const std::string capacityReason(kSkipCapacity), capacityDetail(limitKey);
  for (size_t d : cut.dropped) {
    if (const blockedEntry* e = targets.loneEntry(d, blocked)) {
      skipped.emplace_back(e->text, capacityReason, capacityDetail);
      continue;
    }
    auto r = targets.range(d, blocked);
    const std::span<const uint32_t> hits = r ? blocked.span(*r) : std::span<const uint32_t>{};
    if (hits.empty()) {
      skipped.emplace_back(targets.texts[d], capacityReason, capacityDetail);
      continue;
    }
    if (hits.size() == 1) {
      skipped.emplace_back(blocked.entries[hits[0]].text, capacityReason, capacityDetail);
      continue;
    }
    for (uint32_t c : blocked.coversOf(*r)) {
      skipped.emplace_back(blocked.entries[c].text, capacityReason, capacityDetail);
    }
  }

  // One covers item per distinct target, at its first place in the list.
  std::vector<CoversMap::value_type> covers;
  covers.reserve(cut.kept.size());
  {
    std::unordered_set<std::string_view> repeated;
    for (size_t k : cut.kept) {
      if (mayRepeat[k] && !repeated.insert(targets.texts[k]).second) continue;
      covers.emplace_back(targets.texts[k], targets.covers(k, blocked));
    }
  }
  Targets out;
  out.Covers = CoversMap(std::move(covers));
  out.List.reserve(cut.kept.size());
  for (size_t k : cut.kept) out.List.push_back(std::move(targets.texts[k]));
  out.Skipped = std::make_shared<const std::vector<SkipReason>>(std::move(skipped));
  recordSkipped(out.Skipped);
  return out;
}

}  // namespace qv::blocker
