// Target computation: the blocklist minus the operator's whitelist and the
// baseline, filtered for the backend and cut to its capacity.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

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
  u128 start = 0;  // the parsed range, when family is not 0
  u128 end = 0;
  TimePoint since{};
  uint16_t severity = 0;  // index into blockedList::severities
  uint8_t family = 0;
  bool hasSince = false;  // since parsed as local time
  bool feed = false;      // origin is the threat-address feed
  bool plain = false;     // parses as a plain address (no "/")

  ipRange range() const { return ipRange{family, start, end, {}}; }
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

  void buildIndex() {
    byStart_.clear();
    for (uint32_t i = 0; i < entries.size(); ++i) {
      if (entries[i].family != 0) byStart_.push_back(i);
    }
    std::sort(byStart_.begin(), byStart_.end(), [this](uint32_t a, uint32_t b) {
      const auto& x = entries[a];
      const auto& y = entries[b];
      return std::tie(x.family, x.start, a) < std::tie(y.family, y.start, b);
    });
  }

  // Positions in byStart_ of the entries of r's family whose first address
  // lies in r.
  std::pair<size_t, size_t> span(const ipRange& r) const {
    auto lower = [this](uint8_t fam, u128 addr) {
      return static_cast<size_t>(std::partition_point(byStart_.begin(), byStart_.end(), [&](uint32_t i) {
                                   const auto& e = entries[i];
                                   return e.family < fam || (e.family == fam && e.start < addr);
                                 }) -
                                 byStart_.begin());
    };
    const auto fam = static_cast<uint8_t>(r.family);
    const size_t from = lower(fam, r.start);
    size_t to = from;
    if (r.end == familyMax(r.family)) {
      to = lower(static_cast<uint8_t>(fam + 1), 0);
    } else {
      to = lower(fam, r.end + 1);
    }
    return {from, to};
  }

  // coversOfTarget: the entries whose first address lies in r, in list order.
  std::vector<uint32_t> coversOf(const ipRange& r) const {
    auto [from, to] = span(r);
    std::vector<uint32_t> out(byStart_.begin() + static_cast<ptrdiff_t>(from),
                              byStart_.begin() + static_cast<ptrdiff_t>(to));
    std::sort(out.begin(), out.end());
    return out;
  }

  int64_t countCovers(const ipRange& r) const {
    auto [from, to] = span(r);
    return static_cast<int64_t>(to - from);
  }

  // infoFor: the facts that rank target t, produced from entry `origin`.
  TargetInfo infoFor(const std::string& t, const ipRange* r, uint32_t origin) const {
    if (const blockedEntry* e = exact(t, r, origin); e && e->hasSince) {
      return {e->since, severities[e->severity], !e->feed};
    }
    TargetInfo info;
    if (!r || !isPrefixText(t)) return info;
    auto [from, to] = span(*r);
    int bestRank = 0;
    for (size_t k = from; k < to; ++k) {
      const blockedEntry& e = entries[byStart_[k]];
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
    auto [from, to] = span(ipRange{r->family, r->start, r->start, {}});
    for (size_t k = from; k < to; ++k) {
      if (entries[byStart_[k]].text == t) return &entries[byStart_[k]];
    }
    return nullptr;
  }

  std::vector<uint32_t> byStart_;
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
  w.set = rangeSet(w.ranges);
  return w;
}

// A target on its way to the backend: its parsed range (family 0 when the
// text does not parse) and the blocked entry it came from.
struct targetMeta {
  ipRange range;
  uint32_t origin = 0;
  const ipRange* parsed() const { return range.family != 0 ? &range : nullptr; }
};

// Keeps the targets for which keep(text) holds; the others get a skip.
void filterTargets(std::vector<std::string>& texts, std::vector<targetMeta>& meta,
                   const std::function<bool(const std::string&)>& keep, std::string_view reason,
                   std::string_view detail, std::vector<SkipReason>& skipped) {
  size_t w = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!keep(texts[i])) {
      skipped.push_back({std::move(texts[i]), std::string(reason), std::string(detail)});
      continue;
    }
    if (w != i) {
      texts[w] = std::move(texts[i]);
      meta[w] = std::move(meta[i]);
    }
    ++w;
  }
  texts.resize(w);
  meta.resize(w);
}

struct lastSkippedRecord {
  std::mutex mu;
  std::vector<SkipReason> list;  // guarded by mu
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

capacityCut applyCapacity(const std::vector<std::string>& targets, int64_t limit,
                          const std::function<int(size_t a, size_t b)>& order) {
  capacityCut out;
  const size_t n = targets.size();
  if (limit <= 0 || static_cast<uint64_t>(limit) >= n) {
    out.kept.resize(n);
    for (size_t i = 0; i < n; ++i) out.kept[i] = i;
    return out;
  }
  std::vector<size_t> pos(n);
  {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(n);
    for (size_t i = 0; i < n; ++i) last[targets[i]] = i;
    for (size_t i = 0; i < n; ++i) pos[i] = last[targets[i]];
  }
  std::vector<size_t> sorted(n);
  for (size_t i = 0; i < n; ++i) sorted[i] = i;
  std::stable_sort(sorted.begin(), sorted.end(), [&](size_t a, size_t b) {
    if (int c = order(a, b); c != 0) return c < 0;
    return pos[a] < pos[b];
  });
  const auto cut = sorted.begin() + limit;
  out.kept.assign(sorted.begin(), cut);
  std::stable_sort(out.kept.begin(), out.kept.end(), [&](size_t a, size_t b) { return pos[a] < pos[b]; });
  out.dropped.assign(cut, sorted.end());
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

void recordSkipped(std::vector<SkipReason> list) {
  auto& r = lastSkipped();
  std::lock_guard lock(r.mu);
  r.list = std::move(list);
}

std::vector<SkipReason> LastSkipped() {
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

Result<Targets> ComputeTargets(store::DB& db, const config::Config& cfg, std::string_view backendType,
                               std::string_view setType, const Clock& clock) {
  const TimePoint nowTime = clock();
  const std::string now = FormatLocal(nowTime);

  blockedList blocked;
  {
    sinceParser since;
    auto st = db.Query(kBlockedSQL, {now}, [&](const store::Row& row) {
      blockedEntry e;
      e.text = row.Text(0);
      e.severity = blocked.severityIndex(row.TextView(1));
      e.feed = row.TextView(2) == kOriginFeed;
      if (auto t = since.parse(row.TextView(3))) {
        e.since = *t;
        e.hasSince = true;
      }
      ipRange r;
      if (parseBounds(e.text, r)) {
        e.family = static_cast<uint8_t>(r.family);
        e.start = r.start;
        e.end = r.end;
        e.plain = !isPrefixText(e.text);
      }
      blocked.entries.push_back(std::move(e));
    });
    if (!st) return FailWrap(st.error(), "query blocked ips");
  }
  std::vector<WhitelistEntry> whitelist;
  {
    auto st = db.Query(kWhitelistSQL, {}, [&](const store::Row& row) {
      whitelist.push_back({row.Text(0), std::string(kSourceUser)});
    });
    if (!st) return FailWrap(st.error(), "query whitelist ips");
  }
  for (auto& e : BaselineWhitelist(&db, cfg, clock)) whitelist.push_back(std::move(e));

  standing::Set(standing::kPublicIPUnknown, PublicIPKnown(&db, cfg, clock) ? "" : kKeyPublicIPUnknown);

  const parsedWhitelist wl = parseWhitelist(whitelist);
  const int64_t fragLimit = fragmentLimit(cfg, backendType);
  blocked.buildIndex();

  std::vector<std::string> texts;
  std::vector<targetMeta> meta;
  std::vector<SkipReason> skipped;
  texts.reserve(blocked.entries.size());
  meta.reserve(blocked.entries.size());

  for (uint32_t i = 0; i < blocked.entries.size(); ++i) {
    const blockedEntry& e = blocked.entries[i];
    if (e.family == 0) {
      texts.push_back(e.text);
      meta.push_back({{}, i});
      continue;
    }
    const ipRange er = e.range();
    if (!wl.set.meets(er)) {
      // Nothing whitelisted inside: the entry itself, in canonical form.
      texts.push_back(er.Label());
      meta.push_back({er, i});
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
      texts.push_back(f.Label());
      meta.push_back({std::move(f), i});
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
    filterTargets(texts, meta, [](const std::string& t) { return !isPrefixText(t); }, kSkipUnsupportedCIDR,
                  "hash:ip", skipped);
    if (size_t refused = skipped.size() - before; refused > 0) {
      log::Printf("WARNING [blocker] {} prefix target(s) NOT enforced: this kernel's ip_set carries {} (single "
                  "addresses) only; block the individual addresses instead",
                  refused, "hash:ip");
    }
  }
  if (backendType == "ipset") {
    filterTargets(texts, meta, [](const std::string& t) { return t.find(':') == std::string::npos; },
                  kSkipUnsupportedIPv6, backendType, skipped);
  }

  const int64_t limit = CapacityLimit(cfg, backendType);
  const std::string_view limitKey = capacityKey(backendType).first;
  capacityCut cut;
  TimePoint cutoff{};
  if (limit > 0 && static_cast<uint64_t>(limit) < texts.size()) {
    std::vector<TargetInfo> info(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) info[i] = blocked.infoFor(texts[i], meta[i].parsed(), meta[i].origin);
    cut = applyCapacity(texts, limit, [&](size_t a, size_t b) { return byNewestFirst(info[a], info[b]); });
    cutoff = oldestRecency(cut.kept, info);
  } else {
    cut.kept.resize(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) cut.kept[i] = i;
  }
  const bool truncated = !cut.dropped.empty();
  if (truncated) {
    log::Printf("ERROR [blocker] blocklist exceeds the {} capacity limit ({}): enforcing the {} most recently "
                "blocked targets, {} NOT enforced (still recorded in the database). Raise [blocklist] {}, or "
                "shorten block TTLs so old entries expire out of the list.",
                backendType, limit, cut.kept.size(), cut.dropped.size(), limitKey);
    std::vector<std::string> oldest;
    for (size_t k = 0; k < cut.dropped.size() && k < 10; ++k) oldest.push_back(texts[cut.dropped[k]]);
    if (cut.dropped.size() > 10) oldest.emplace_back("...");
    log::Printf("ERROR [blocker] oldest unenforced targets: {}", ListText(oldest));
  }
  recordCapacity(limit, static_cast<int64_t>(cut.kept.size()), static_cast<int64_t>(cut.dropped.size()));
  recordCapacityCutoff(cutoff, truncated);

  for (size_t d : cut.dropped) {
    const ipRange* r = meta[d].parsed();
    const std::vector<uint32_t> covers = r ? blocked.coversOf(*r) : std::vector<uint32_t>{};
    if (covers.empty()) skipped.push_back({texts[d], std::string(kSkipCapacity), std::string(limitKey)});
    for (uint32_t c : covers) {
      skipped.push_back({blocked.entries[c].text, std::string(kSkipCapacity), std::string(limitKey)});
    }
  }

  Targets out;
  out.List.reserve(cut.kept.size());
  out.Covers.reserve(cut.kept.size());
  for (size_t k : cut.kept) {
    const ipRange* r = meta[k].parsed();
    out.Covers[texts[k]] = std::max<int64_t>(1, r ? blocked.countCovers(*r) : 0);
    out.List.push_back(std::move(texts[k]));
  }
  out.Skipped = std::move(skipped);
  recordSkipped(out.Skipped);
  return out;
}

}  // namespace qv::blocker
