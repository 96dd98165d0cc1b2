// The nftables backend: per family a table with one base chain, one interval
// set and one drop rule; each sync writes only the difference between the
// set and the wanted ranges, in one transaction when the kernel takes it,
// else in chunks, else range by range, and names every range it could not
// write.
#include <arpa/inet.h>

#include <linux/netfilter.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/ipsetnl/ipsetnl.h"
#include "internal/fwnames/fwnames.h"

namespace qv::blocker {

namespace {

void putKey(nftElement& e, u128 v, int len) {
  e.len = static_cast<uint8_t>(len);
  for (int i = len - 1; i >= 0; --i, v >>= 8) e.key[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
}

u128 keyValue(const nftElement& e) {
  u128 v = 0;
  for (uint8_t b : e.bytes()) v = (v << 8) | b;
  return v;
}

bool allZero(const nftElement& e) {
  auto b = e.bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

// The modes of a and b, keeping a unless b ranks strictly higher.
void mergeMode(std::string& a, std::string_view b) {
  if (modeRank(b) > modeRank(a)) a = std::string(b);
}

// The positions of the ranges in ascending (start, end) order; merged lists
// and listings are in that order already.
std::vector<uint32_t> ascending(std::span<const ipRange> ranges) {
  std::vector<uint32_t> at(ranges.size());
  for (uint32_t i = 0; i < at.size(); ++i) at[i] = i;
  auto before = [&](uint32_t a, uint32_t b) {
    return std::tie(ranges[a].start, ranges[a].end) < std::tie(ranges[b].start, ranges[b].end);
  };
  if (!std::is_sorted(at.begin(), at.end(), before)) std::stable_sort(at.begin(), at.end(), before);
  return at;
}

using nlohmann::json;

// {"<verb>": {"<kind>": object}}, one command of a libnftables JSON list.
json command(const char* verb, const char* kind, json object) { return json{{verb, {{kind, std::move(object)}}}}; }
json commandList(std::vector<json> cmds) { return json{{"nftables", std::move(cmds)}}; }

// The family's table, base chain and empty interval set.
json structureCommands(const nftFamily& f) {
  return commandList({
      command("add", "table", {{"family", f.name}, {"name", kNftTable}}),
      command("add", "chain",
              {{"family", f.name},
               {"table", kNftTable},
               {"name", kNftChain},
               {"type", "filter"},
               {"hook", "input"},
               {"prio", -10},
               {"policy", "accept"}}),
      command("add", "set",
              {{"family", f.name},
               {"table", kNftTable},
               {"name", kNftSet},
               {"type", f.keyType},
               {"flags", json::array({"interval"})}}),
  });
}

// The drop rule: the source address looked up in the set, counted, dropped.
json ruleCommand(const nftFamily& f) {
  json match{{"match",
              {{"op", "=="},
               {"left", {{"payload", {{"protocol", f.name}, {"field", "saddr"}}}}},
               {"right", fmt::format("@{}", kNftSet)}}}};
  return commandList({command(
      "add", "rule",
      {{"family", f.name},
       {"table", kNftTable},
       {"chain", kNftChain},
       {"expr", json::array({match, json{{"counter", nullptr}}, json{{"drop", nullptr}}})}})});
}

json deleteTableCommand(const nftFamily& f) {
  return commandList({command("delete", "table", {{"family", f.name}, {"name", kNftTable}})});
}

}  // namespace

// ---- Elements and ranges ----

std::vector<nftElement> nftElements(std::span<const ipRange> ranges) {
  std::vector<nftElement> out;
  out.reserve(ranges.size() * 2);
  for (const auto& r : ranges) {
    const int len = r.family == kIPv6 ? 16 : 4;
    nftElement start, end;
    putKey(start, r.start, len);
    // The last address of the family wraps to an all-zero end key.
    putKey(end, r.end == familyMax(r.family) ? u128{0} : r.end + 1, len);
    end.end = true;
    out.push_back(start);
    out.push_back(end);
  }
  return out;
}

namespace {

// Ascending by key bytes (a key that is a prefix of another first), and at
// equal keys a start before an interval-end element.
bool elementBefore(const nftElement& a, const nftElement& b) {
  const int c = std::memcmp(a.key.data(), b.key.data(), std::min(a.len, b.len));
  if (c != 0) return c < 0;
  if (a.len != b.len) return a.len < b.len;
  return !a.end && b.end;
}

}  // namespace

std::vector<nftElement> orderElements(std::vector<nftElement> elements) {
  // The elements of merged ranges come in order already, unless a range
  // runs to the last address; the kernel lists a set from the top down.
  if (std::is_sorted(elements.begin(), elements.end(), elementBefore)) return elements;
  if (std::is_sorted(elements.rbegin(), elements.rend(), elementBefore)) {
    std::reverse(elements.begin(), elements.end());
    return elements;
  }
  const bool oneLength = std::all_of(elements.begin(), elements.end(),
                                     [&](const nftElement& e) { return e.len == elements.front().len; });
  if (!oneLength) {
    std::stable_sort(elements.begin(), elements.end(), elementBefore);
    return elements;
  }
  // Keys of one length compare as big-endian numbers; the position keeps
  // the sort stable.
  struct sortKey {
    u128 value;
    bool end;
    uint32_t at;
    auto operator<=>(const sortKey&) const = default;
  };
  std::vector<sortKey> keys;
  keys.reserve(elements.size());
  for (uint32_t i = 0; i < elements.size(); ++i) keys.push_back({keyValue(elements[i]), elements[i].end, i});
  std::sort(keys.begin(), keys.end());
  std::vector<nftElement> out;
  out.reserve(elements.size());
  for (const auto& k : keys) out.push_back(elements[k.at]);
  return out;
}

std::vector<ipRange> rangesFromElements(std::vector<nftElement> elements, int keyLen) {
  auto sorted = orderElements(std::move(elements));
  // The end of a range that runs to the last address is the all-zero key,
  // which sorts first: it belongs after the highest start.
  auto wrap = std::find_if(sorted.begin(), sorted.end(),
                           [&](const nftElement& e) { return e.end && e.len == keyLen && allZero(e); });
  if (wrap != sorted.end()) std::rotate(wrap, wrap + 1, sorted.end());
  const ipFamily fam = keyLen == 16 ? kIPv6 : kIPv4;
  std::vector<ipRange> out;
  out.reserve(sorted.size() / 2);
  for (size_t i = 0; i + 1 < sorted.size(); i += 2) {
    const auto& a = sorted[i];
    const auto& b = sorted[i + 1];
    if (a.end || a.len != keyLen || !b.end || b.len != keyLen) continue;
    const u128 endKey = keyValue(b);
    ipRange r;
    r.family = fam;
    r.start = keyValue(a);
    r.end = endKey == 0 ? familyMax(fam) : endKey - 1;
    if (r.start > r.end) continue;
    out.push_back(std::move(r));
  }
  return out;
}

rangeDiff diffRanges(std::span<const ipRange> wanted, std::span<const ipRange> current) {
  const auto w = ascending(wanted);
  const auto c = ascending(current);
  rangeDiff out;
  size_t i = 0, j = 0;
  while (i < w.size() || j < c.size()) {
    if (j == c.size()) {
      out.missing.push_back(wanted[w[i++]]);
      continue;
    }
    if (i == w.size()) {
      out.extra.push_back(current[c[j++]]);
      continue;
    }
    const ipRange& a = wanted[w[i]];
    const ipRange& b = current[c[j]];
    if (std::tie(a.start, a.end) < std::tie(b.start, b.end)) {
      out.missing.push_back(a);
      ++i;
    } else if (std::tie(b.start, b.end) < std::tie(a.start, a.end)) {
      out.extra.push_back(b);
      ++j;
    } else {
      ++i;
      ++j;
    }
  }
  return out;
}

std::vector<rangePair> chunkPairs(std::span<const ipRange> dels, std::span<const ipRange> adds, int size) {
  const size_t n = size < 1 ? 16 : static_cast<size_t>(size);
  std::vector<rangePair> out;
  for (size_t i = 0; i < dels.size(); i += n) {
    out.push_back({.dels = {dels.begin() + i, dels.begin() + std::min(dels.size(), i + n)}, .adds = {}});
  }
  for (size_t i = 0; i < adds.size(); i += n) {
    out.push_back({.dels = {}, .adds = {adds.begin() + i, adds.begin() + std::min(adds.size(), i + n)}});
  }
  return out;
}

TargetFailure rangeFailure(const ipRange& r, std::string_view direction, std::string_view stage, const Error& err) {
  return {.Target = r.Label(),
          .Covers = r.covers.empty() ? 1 : static_cast<int64_t>(r.covers.size()),
          .Direction = std::string(direction),
          .Stage = std::string(stage),
          .Err = err.message(),
          .Class = classifyErr(std::unexpected(err))};
}

int modeRank(std::string_view mode) {
  if (mode == "chunked") return 1;
  if (mode == "single") return 2;
  return 0;
}

// ---- Tables ----

Result<bool> findTable(nftConn& c, const nftFamily& f) {
  auto names = c.listTables(f.tableFamily);
  if (!names) {
    // A listing that other programs' changes kept interrupting tells nothing
    // about the table; any other refusal counts as no table.
    if (Is(names.error(), kDumpInterrupted)) return std::unexpected(names.error());
    return false;
  }
  return std::find(names->begin(), names->end(), kNftTable) != names->end();
}

bool tableExists(const nftFamily& f) {
  auto c = nftConn::Open();
  if (!c) return false;
  auto found = findTable(*c, f);
  return found && *found;
}

// ---- The backend ----

std::unique_ptr<NftBlocker> newNftBlocker(const config::Config& cfg) {
  const std::string v = cfg.Get("blocklist", "nft_chunk_ranges", "");
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 1) n = 16;
  return std::make_unique<NftBlocker>(n);
}

qv::Status nftProbeUncached() {
  auto c = nftConn::Open();
  if (!c) return std::unexpected(c.error());
  // An interrupted listing was answered: nf_tables is there, and busy.
  if (auto names = c->listTables(NFPROTO_UNSPEC); !names && !Is(names.error(), kDumpInterrupted)) {
    return std::unexpected(names.error());
  }
  return {};
}

qv::Status nftProbe() {
  static std::once_flag once;
  static qv::Status kept;
  std::call_once(once, [] { kept = nftProbeUncached(); });
  return kept;
}

// What an ip_set backend of this or an earlier run left: once per process the
// IPv4 sets and their INPUT rules (legacyOnly), or on Clear every set of both
// families with its rule. Nothing is reported back.
// A host with no such set has nothing to remove (a rule cannot outlive the
// set it names), and is left alone: removing a rule through the nft-based
// iptables would create an empty "filter" table.
void nftIpsetCleanup(bool legacyOnly) {
  bool any = false;
  for (const auto& name : fwnames::AllNames()) {
    if (legacyOnly && name.find('6') != std::string::npos) continue;
    any = any || ipsetnl::Count(name).has_value();
  }
  if (!any) return;
  IpsetBlocker ipset;
  if (legacyOnly) {
    ipset.clearLegacyV4();
  } else {
    (void)ipset.Clear();
  }
}

qv::Status NftBlocker::Sync(const std::vector<std::string>& targets, FillResult& result) {
  result = FillResult{.Mode = "atomic", .Granularity = "per-target", .Wanted = static_cast<int64_t>(targets.size())};
  auto merged = mergeTargets(targets);
  if (!merged.unparsable.empty()) {
    log::Printf("WARNING [nftables] {} unparsable targets skipped: [{}]", merged.unparsable.size(),
                Join(merged.unparsable, " "));
    for (const auto& t : merged.unparsable) {
      result.Failures.push_back({.Target = t, .Covers = 1, .Direction = "add", .Stage = "atomic",
                                 .Err = "not a valid IP or CIDR", .Class = "unparsable"});
    }
  }

  familyOutcome v4;
  if (auto st = syncFamily(kNftIPv4, merged.v4, v4); !st) {
    // Nothing of this sync reached the kernel: the whole batch failed, and no
    // target counts as enforced.
    result.BatchErr = st.error().message();
    result.Failures.clear();
    result.Applied = 0;
    return st;
  }
  mergeMode(result.Mode, v4.mode);
  std::move(v4.failures.begin(), v4.failures.end(), std::back_inserter(result.Failures));

  // A table that cannot be listed right now may exist: its family is synced.
  auto v6Table = [] {
    auto c = nftConn::Open();
    if (!c) return false;
    auto found = findTable(*c, kNftIPv6);
    return !found || *found;
  };
  if (!merged.v6.empty() || v6Table()) {
    familyOutcome v6;
    auto st = syncFamily(kNftIPv6, merged.v6, v6);
    mergeMode(result.Mode, v6.mode);
    std::move(v6.failures.begin(), v6.failures.end(), std::back_inserter(result.Failures));
    if (!st) {
      log::Printf("ERROR [nftables] {} IPv6 range(s) NOT enforced: {}", merged.v6.size(), st.error());
      for (const auto& r : merged.v6) result.Failures.push_back(rangeFailure(r, "add", "atomic", st.error()));
    }
  }

  std::map<std::string, int64_t, std::less<>> lost;
  for (const auto& f : result.Failures) lost[f.Target] = std::max(lost[f.Target], f.Covers);
  result.Applied = result.Wanted;
  for (const auto& [t, covers] : lost) result.Applied -= covers;

  log::Printf("INFO [nftables] synced {} IPv4 and {} IPv6 block ranges ({} of {} targets enforced, mode {})",
              merged.v4.size(), merged.v6.size(), result.Applied, result.Wanted, result.Mode);

  static std::once_flag legacy;
  std::call_once(legacy, [] {
    nftIpsetCleanup(true);
    log::Line("INFO [nftables] one-time legacy ipset/iptables cleanup finished");
  });
  return {};
}

qv::Status NftBlocker::syncFamily(const nftFamily& f, const std::vector<ipRange>& wanted, familyOutcome& out) {
  out = {};
  {
    auto c = nftConn::Open();
    if (!c) return FailWrap(c.error(), "nftables connection");
    nftSet set;
    auto healthy = healthyExisting(*c, f, set);
    if (!healthy) return FailWrap(healthy.error(), fmt::format("nftables {} listing", f.label));
    if (*healthy) {
      auto st = fillSet(*c, f, set, wanted, out);
      if (st) return {};
      // A table whose listing was only interrupted is healthy: it is kept.
      if (Is(st.error(), kDumpInterrupted)) return st;
      log::Printf("WARNING [nftables] {} incremental sync failed ({}); rebuilding table", f.label, st.error());
      out = {};
    }
  }
  auto c = nftConn::Open();
  if (!c) return FailWrap(c.error(), "nftables connection");
  auto set = rebuild(*c, f);
  if (!set) return std::unexpected(set.error());
  if (auto st = fillSet(*c, f, *set, wanted, out); !st) {
    return FailWrap(st.error(), fmt::format("nftables {} element fill after rebuild", f.label));
  }
  return {};
}

Result<bool> NftBlocker::healthyExisting(nftConn& c, const nftFamily& f, nftSet& set) {
  auto found = findTable(c, f);
  if (!found || !*found) return found;
  auto s = c.getSet(f);
  if (!s) return false;
  auto rules = c.countRules(f);
  if (!rules && Is(rules.error(), kDumpInterrupted)) return std::unexpected(rules.error());
  if (!rules || *rules == 0) return false;
  set = *s;
  return true;
}

Result<nftSet> NftBlocker::rebuild(nftConn& c, const nftFamily& f) {
  auto found = findTable(c, f);
  if (!found) return FailWrap(found.error(), fmt::format("nftables {} teardown", f.label));
  if (*found) {
    if (auto st = runNftJSON(deleteTableCommand(f).dump()); !st) {
      return FailWrap(st.error(), fmt::format("nftables {} teardown", f.label));
    }
    log::Printf("INFO [nftables] dropped incomplete {} table \"{}\" for rebuild", f.label, kNftTable);
  }
  // The set exists before the rule that names it is sent: two commits.
  if (auto st = runNftJSON(structureCommands(f).dump()); !st) {
    return FailWrap(st.error(), fmt::format("nftables {} structure commit", f.label));
  }
  if (auto st = runNftJSON(ruleCommand(f).dump()); !st) {
    return FailWrap(st.error(), fmt::format("nftables {} rule commit", f.label));
  }
  log::Printf("INFO [nftables] created {} table/chain/set/rule (table \"{}\")", f.label, kNftTable);
  return nftSet{.keyLen = f.keyLen};
}

qv::Status NftBlocker::fillSet(nftConn& c, const nftFamily& f, const nftSet& set, const std::vector<ipRange>& wanted,
                               familyOutcome& out) {
  auto elems = c.listElements(f);
  if (!elems) return FailWrap(elems.error(), "element dump");
  const auto current = rangesFromElements(std::move(*elems), set.keyLen);

  rangeDiff diff;
  if (!current.empty()) diff = diffRanges(wanted, current);
  // Into an empty set every wanted range goes, without a copy.
  const std::span<const ipRange> adds = current.empty() ? std::span<const ipRange>(wanted) : diff.missing;
  const std::vector<ipRange>& dels = diff.extra;
  if (adds.empty() && dels.empty()) {
    log::Printf("INFO [nftables] blocklist unchanged ({} ranges)", wanted.size());
    return {};
  }
  auto st = writeBatch(c, f, dels, adds);
  if (st) {
    log::Printf("INFO [nftables] blocklist updated (+{}/-{} ranges)", adds.size(), dels.size());
    return {};
  }
  log::Printf("WARNING [nftables] atomic write failed ({}); falling back to chunked writes", st.error());
  mergeMode(out.mode, "chunked");
  for (const auto& pair : chunkPairs(dels, adds, chunkSize_)) {
    if (writeBatch(c, f, pair.dels, pair.adds)) continue;
    mergeMode(out.mode, "single");
    for (const auto& r : pair.dels) {
      if (auto one = writeBatch(c, f, std::span(&r, 1), {}); !one) {
        out.failures.push_back(rangeFailure(r, "del", "single", one.error()));
      }
    }
    for (const auto& r : pair.adds) {
      if (auto one = writeBatch(c, f, {}, std::span(&r, 1)); !one) {
        out.failures.push_back(rangeFailure(r, "add", "single", one.error()));
      }
    }
  }
  if (!out.failures.empty()) {
    log::Printf("ERROR [nftables] {} range(s) NOT enforced after single-range retry", out.failures.size());
  }
  return {};
}

qv::Status NftBlocker::writeBatch(nftConn& c, const nftFamily& f, std::span<const ipRange> dels,
                                  std::span<const ipRange> adds) {
  auto delElems = orderElements(nftElements(dels));
  auto addElems = orderElements(nftElements(adds));
  if (delElems.empty() && addElems.empty()) return {};
  if (!delElems.empty() && !addElems.empty()) {
    // A key both deleted and added in one transaction (a range that grows
    // from the same start) is refused: the deletions go first on their own.
    std::vector<u128> delKeys;
    delKeys.reserve(delElems.size());
    for (const auto& e : delElems) delKeys.push_back(keyValue(e));
    std::sort(delKeys.begin(), delKeys.end());
    const bool shared = std::any_of(addElems.begin(), addElems.end(), [&](const nftElement& e) {
      return std::binary_search(delKeys.begin(), delKeys.end(), keyValue(e));
    });
    if (shared) {
      if (auto st = c.commitElements(f, delElems, {}); !st) return FailWrap(st.error(), "element delete commit");
      delElems.clear();
    }
  }
  if (auto st = c.commitElements(f, delElems, addElems); !st) return FailWrap(st.error(), "element commit");
  return {};
}

qv::Status NftBlocker::Clear() {
  if (auto st = ClearTables(); !st) return st;
  nftIpsetCleanup(false);
  return {};
}

qv::Status NftBlocker::ClearTables() {
  auto c = nftConn::Open();
  if (!c) return FailWrap(c.error(), "nftables connection");
  for (const nftFamily* f : {&kNftIPv4, &kNftIPv6}) {
    auto found = findTable(*c, *f);
    if (!found) return FailWrap(found.error(), fmt::format("nftables {} table delete", f->label));
    if (!*found) {
      log::Printf("INFO [nftables] {} table \"{}\" already absent", f->label, kNftTable);
      continue;
    }
    if (auto st = runNftJSON(deleteTableCommand(*f).dump()); !st) {
      return FailWrap(st.error(), fmt::format("nftables {} table delete", f->label));
    }
    log::Printf("INFO [nftables] {} table \"{}\" removed", f->label, kNftTable);
  }
  return {};
}

}  // namespace qv::blocker
