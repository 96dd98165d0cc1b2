#include "internal/blocker/ranges.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qv::blocker {

namespace {

// The low h bits set (h >= 128: all of them).
u128 lowMask(int h) {
  if (h <= 0) return 0;
  if (h >= 128) return ~u128{0};
  return (u128{1} << h) - 1;
}

int trailingZeros(u128 v) {
  const auto lo = static_cast<uint64_t>(v);
  if (lo != 0) return __builtin_ctzll(lo);
  const auto hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 64 + __builtin_ctzll(hi);
  return 128;
}

u128 fromBytes(const uint8_t* b, size_t n) {
  u128 v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// The first ten bytes 0 and the next two 0xff: ::ffff:a.b.c.d.
bool isMapped(u128 v16) { return (v16 >> 32) == u128{0xffff}; }

// A decimal prefix length: one to three digits, no leading zero.
std::optional<int> parseBits(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// inet_pton over a string_view; false for texts too long to be an address or
// holding a NUL byte.
bool toBytes(int af, std::string_view text, void* dst) {
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return inet_pton(af, buf, dst) == 1;
}

void appendV4(std::string& out, uint32_t v) {
  char buf[16];
  char* p = buf;
  for (int i = 3; i >= 0; --i) {
    unsigned octet = (v >> (i * 8)) & 0xff;
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
    if (i > 0) *p++ = '.';
  }
  out.append(buf, p);
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) written "::".
void appendV6(std::string& out, u128 v) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(v >> (112 - 16 * i));
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j;
  }
  if (bestLen < 2) bestStart = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nib = (g[i] >> shift) & 0xf;
      if (nib != 0 || started || shift == 0) {
        out += kHex[nib];
        started = true;
      }
    }
  }
}

}  // namespace

std::optional<ipAddr> familyOf(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) return ipAddr{kIPv4, fromBytes(bytes.data(), 4)};
  if (bytes.size() != 16) return std::nullopt;
  u128 v = fromBytes(bytes.data(), 16);
  if (isMapped(v)) return ipAddr{kIPv4, v & u128{0xffffffffu}};
  return ipAddr{kIPv6, v};
}

std::optional<ipAddr> parseAddr(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (!toBytes(AF_INET, text, b)) return std::nullopt;
    return familyOf(b);
  }
  uint8_t b[16];
  if (!toBytes(AF_INET6, text, b)) return std::nullopt;
  return familyOf(b);
}

std::string addrText(const ipAddr& a) {
  std::string out;
  if (a.family == kIPv4) appendV4(out, static_cast<uint32_t>(a.value));
  else if (a.family == kIPv6) appendV6(out, a.value);
  return out;
}

bool parseBounds(std::string_view text, ipRange& out) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto a = parseAddr(text);
    if (!a) return false;
    out.family = a->family;
    out.start = out.end = a->value;
    return true;
  }
  const std::string_view addrPart = text.substr(0, slash);
  const auto bits = parseBits(text.substr(slash + 1));
  if (!bits) return false;
  ipFamily family;
  u128 value;
  if (addrPart.find(':') == std::string_view::npos) {
    uint8_t b[4];
    if (*bits > 32 || !toBytes(AF_INET, addrPart, b)) return false;
    family = kIPv4;
    value = fromBytes(b, 4);
  } else {
    uint8_t b[16];
    if (*bits > 128 || !toBytes(AF_INET6, addrPart, b)) return false;
    family = kIPv6;
    value = fromBytes(b, 16);
  }
  const u128 host = lowMask(familyWidth(family) - *bits);
  const u128 net = value & ~host;
  // A prefix must be as wide as its family: an IPv6-written prefix whose
  // network is still an IPv4-mapped address would be an IPv4 range in disguise.
  if (family == kIPv6 && isMapped(net)) return false;
  out.family = family;
  out.start = net;
  out.end = net | host;
  return true;
}

std::optional<ipRange> parseTarget(std::string_view text) {
  ipRange r;
  if (!parseBounds(text, r)) return std::nullopt;
  r.covers.emplace_back(text);
  return r;
}

bool ipRange::contains(std::span<const uint8_t> bytes) const {
  auto a = familyOf(bytes);
  return a && contains(a->family, a->value);
}

int hostBits(u128 start, u128 end, int width) {
  int h = 0;
  while (h < width && ((start >> h) & 1) == 0 && ((end >> h) & 1) == 1) ++h;
  return h;
}

std::optional<int> prefixLen(const ipRange& r) {
  if (r.family != kIPv4 && r.family != kIPv6) return std::nullopt;
  const int width = familyWidth(r.family);
  const int h = hostBits(r.start, r.end, width);
  const u128 m = lowMask(h);
  if ((r.start & ~m) != r.start || (r.start | m) != r.end) return std::nullopt;
  return width - h;
}

std::string ipRange::Label() const {
  std::string out = addrText({family, start});
  if (start == end) return out;
  if (auto len = prefixLen(*this)) {
    out += '/';
    out += std::to_string(*len);
    return out;
  }
  out += '-';
  out += addrText({family, end});
  return out;
}

std::vector<ipRange> rangeBlocks(const ipRange& r) {
  std::vector<ipRange> out;
  if ((r.family != kIPv4 && r.family != kIPv6) || r.start > r.end || r.end > familyMax(r.family)) return out;
  const int width = familyWidth(r.family);
  u128 cur = r.start;
  for (;;) {
    int h = std::min(trailingZeros(cur), width);
    while (h >= 1 && (cur | lowMask(h)) > r.end) --h;
    const u128 last = cur | lowMask(h);
    out.push_back(ipRange{r.family, cur, last, {}});
    if (last >= r.end || last == familyMax(r.family)) break;
    cur = last + 1;
  }
  return out;
}

std::vector<std::string> rangeToCIDRs(const ipRange& r) {
  std::vector<std::string> out;
  for (const auto& b : rangeBlocks(r)) out.push_back(b.Label());
  return out;
}

std::vector<ipRange> subtractOne(const ipRange& p, const ipRange& w) {
  if (w.family != p.family || w.end < p.start || w.start > p.end) return {p};
  std::vector<ipRange> out;
  if (p.start < w.start) out.push_back(ipRange{p.family, p.start, w.start - 1, {}});
  if (w.end < p.end) out.push_back(ipRange{p.family, w.end + 1, p.end, {}});
  return out;
}

std::vector<std::string> coversWithin(const std::vector<std::string>& texts, const ipRange& r) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    ipRange p;
    if (parseBounds(t, p) && r.contains(p.family, p.start)) out.push_back(t);
  }
  return out;
}

namespace {

// A range of one family by its bounds and its position in the input.
struct rangeKey {
  u128 start;
  u128 end;
  uint32_t at;
};

// Sorts the keys by start (at equal starts by position, so the order is
// stable) and merges the ranges that overlap or touch. addCovers(at, covers)
// appends the covers of the input at that position; prefetch(at) asks for
// that input a few steps before addCovers needs it. Only the small keys move
// while sorting; each input is visited once afterwards.
template <typename AddCovers, typename Prefetch>
std::vector<ipRange> mergeKeys(std::vector<rangeKey> keys, ipFamily family, AddCovers addCovers, Prefetch prefetch) {
  constexpr size_t kAhead = 8;
  if (keys.empty()) return {};
  std::sort(keys.begin(), keys.end(),
            [](const rangeKey& a, const rangeKey& b) { return a.start != b.start ? a.start < b.start : a.at < b.at; });
  const u128 top = familyMax(family);
  // At most one range per key; pages of the room a merge leaves unused are
  // never touched.
  std::vector<ipRange> out;
  out.reserve(keys.size());
  ipRange cur{family, keys[0].start, keys[0].end, {}};
  addCovers(keys[0].at, cur.covers);
  for (size_t i = 1; i < keys.size(); ++i) {
    // The inputs are visited in sorted order, which is random in memory.
    if (i + kAhead < keys.size()) prefetch(keys[i + kAhead].at);
    const rangeKey& k = keys[i];
    if (k.start <= cur.end || (cur.end != top && k.start == cur.end + 1)) {
      cur.end = std::max(cur.end, k.end);
    } else {
      out.push_back(std::move(cur));
      cur = ipRange{family, k.start, k.end, {}};
    }
    addCovers(k.at, cur.covers);
  }
  out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::vector<ipRange> mergeFamily(std::span<const ipRange> ranges, ipFamily family) {
  std::vector<rangeKey> keys;
  for (uint32_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].family == family) keys.push_back({ranges[i].start, ranges[i].end, i});
  }
  return mergeKeys(std::move(keys), family, [&](uint32_t at, std::vector<std::string>& covers) {
    covers.insert(covers.end(), ranges[at].covers.begin(), ranges[at].covers.end());
  }, [&](uint32_t at) { __builtin_prefetch(&ranges[at].covers); });
}

mergedTargets mergeTargets(const std::vector<std::string>& targets) {
  std::vector<rangeKey> v4, v6;
  mergedTargets out;
  for (uint32_t i = 0; i < targets.size(); ++i) {
    ipRange r;
    if (parseBounds(targets[i], r)) (r.family == kIPv4 ? v4 : v6).push_back({r.start, r.end, i});
    else out.unparsable.push_back(targets[i]);
  }
  auto cover = [&](uint32_t at, std::vector<std::string>& covers) { covers.push_back(targets[at]); };
  auto prefetch = [&](uint32_t at) { __builtin_prefetch(&targets[at]); };
  out.v4 = mergeKeys(std::move(v4), kIPv4, cover, prefetch);
  out.v6 = mergeKeys(std::move(v6), kIPv6, cover, prefetch);
  return out;
}

rangeSet::rangeSet(std::span<const ipRange> ranges) {
  std::vector<ipRange> bare;
  bare.reserve(ranges.size());
  for (const auto& r : ranges) bare.push_back(ipRange{r.family, r.start, r.end, {}});
  v4_ = mergeFamily(bare, kIPv4);
  v6_ = mergeFamily(bare, kIPv6);
}

namespace {

// The first range of a sorted disjoint list that ends at or after addr.
std::vector<ipRange>::const_iterator firstEndingFrom(const std::vector<ipRange>& list, u128 addr) {
  return std::lower_bound(list.begin(), list.end(), addr, [](const ipRange& r, u128 a) { return r.end < a; });
}

}  // namespace

bool rangeSet::meets(const ipRange& t) const {
  if (t.family != kIPv4 && t.family != kIPv6) return false;
  const auto& list = of(t.family);
  auto it = firstEndingFrom(list, t.start);
  return it != list.end() && it->start <= t.end;
}

std::vector<ipRange> rangeSet::cut(const ipRange& t) const {
  std::vector<ipRange> pieces{ipRange{t.family, t.start, t.end, {}}};
  if (t.family != kIPv4 && t.family != kIPv6) return pieces;
  const auto& list = of(t.family);
  // The set's ranges are disjoint and ascending, so each one can only cut the
  // last piece left by the ones before it.
  for (auto it = firstEndingFrom(list, t.start); it != list.end() && it->start <= t.end; ++it) {
    ipRange last = std::move(pieces.back());
    pieces.pop_back();
    for (auto& p : subtractOne(last, *it)) pieces.push_back(std::move(p));
    if (pieces.empty()) break;
  }
  return pieces;
}

std::vector<ipRange> subtractRanges(const ipRange& t, std::span<const ipRange> whitelist) {
  std::vector<ipRange> pieces = rangeSet(whitelist).cut(t);
  for (auto& p : pieces) p.covers = coversWithin(t.covers, p);
  return pieces;
}

std::span<const ipRange> neverSourceRanges() {
  static const std::vector<ipRange> kRanges = [] {
    const u128 mapped = u128{0xffff} << 32;
    auto range = [](ipFamily f, u128 start, u128 end) { return ipRange{f, start, end, {}}; };
    std::vector<ipRange> out;
    for (auto [family, base] : {std::pair{kIPv4, u128{0}}, std::pair{kIPv6, mapped}}) {
      out.push_back(range(family, base, base));                                // 0.0.0.0
      out.push_back(range(family, base | 0xe0000000u, base | 0xefffffffu));   // 224.0.0.0/4
      out.push_back(range(family, base | 0xffffffffu, base | 0xffffffffu));   // 255.255.255.255
    }
    out.push_back(range(kIPv6, 0, 0));                         // ::
    out.push_back(range(kIPv6, u128{0xff} << 120, ~u128{0}));  // ff00::/8
    return out;
  }();
  return kRanges;
}

bool NeverASource(std::string_view text) {
  ipRange r;
  if (!parseBounds(text, r)) return false;
  return rangeSet(neverSourceRanges()).cut(r).empty();
}

bool ValidTarget(std::string_view text) {
  ipRange r;
  return parseBounds(text, r);
}

std::optional<std::string> CanonicalTarget(std::string_view text) {
  ipRange r;
  if (!parseBounds(text, r)) return std::nullopt;
  return r.Label();
}

}  // namespace qv::blocker
