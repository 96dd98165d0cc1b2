// The whitelist test: single addresses and CIDR networks of both families.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/strings.h"
#include "internal/rules/rules.h"

namespace qv::rules {

namespace {

// An address in 4-byte (IPv4, also for the IPv4-mapped IPv6 form) or 16-byte form.
struct Addr {
  // Bytes past len stay zero in every form built here, so whole arrays can be compared without
  // looking at len.
  std::array<unsigned char, 16> bytes{};
  int len = 0;  // 4 or 16
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const unsigned char* b) { return std::memcmp(b, kMappedPrefix, 12) == 0; }

std::optional<Addr> parseAddr(std::string_view text) {
  // The copy below supplies the terminating NUL that inet_pton needs and a string_view may lack;
  // the size limit keeps that copy small.
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string s(text);
  Addr a;
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.len = 4;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.len = 16;
  if (isMapped(a.bytes.data())) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.len = 4;
  }
  return a;
}

struct Net {
  Addr base;  // host bits cleared
  int prefix = 0;
};

void clearHostBits(Addr& a, int prefix) {
  for (int i = 0; i < a.len; ++i) {
    const int bitsHere = std::clamp(prefix - i * 8, 0, 8);
    const unsigned char mask = bitsHere == 0 ? 0 : static_cast<unsigned char>(0xff << (8 - bitsHere));
    a.bytes[i] &= mask;
  }
}

std::optional<Net> parseNet(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addrText = text.substr(0, slash);
  const std::string_view bitsText = text.substr(slash + 1);
  // An empty length is refused, as it would otherwise read as /0 and match the whole family. Three
  // digits at most keep bits at 999 or less, so the sum below cannot overflow.
  if (bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  const std::string s(addrText);
  Net n;
  if (s.find(':') == std::string::npos) {
    if (bits > 32 || inet_pton(AF_INET, s.c_str(), n.base.bytes.data()) != 1) return std::nullopt;
    n.base.len = 4;
    n.prefix = bits;
    clearHostBits(n.base, bits);
    return n;
  }
  if (bits > 128 || inet_pton(AF_INET6, s.c_str(), n.base.bytes.data()) != 1) return std::nullopt;
  n.base.len = 16;
  n.prefix = bits;
  clearHostBits(n.base, bits);
  // A network inside the IPv4-mapped range (prefix 96 or longer) is the IPv4
  // network it maps, so it holds IPv4 addresses given in either form.
  if (bits >= 96 && isMapped(n.base.bytes.data())) {
    std::memmove(n.base.bytes.data(), n.base.bytes.data() + 12, 4);
    std::memset(n.base.bytes.data() + 4, 0, 12);
    n.base.len = 4;
    n.prefix = bits - 96;
  }
  return n;
}

bool contains(const Net& n, const Addr& a) {
  // Families never match each other: ::/0 holds no IPv4 address, not even one given in mapped
  // form.
  if (n.base.len != a.len) return false;
  Addr masked = a;
  clearHostBits(masked, n.prefix);
  return masked.bytes == n.base.bytes;
}

}  // namespace

bool IsWhitelisted(std::string_view address, const std::vector<std::string>& whitelist) {
  const auto addr = parseAddr(TrimSpace(address));
  if (!addr) return false;
  for (const std::string& raw : whitelist) {
    const std::string_view entry = TrimSpace(raw);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto net = parseNet(entry)) {
        if (contains(*net, *addr)) return true;
      }
      // A malformed network is skipped without ending the search, so later entries still count.
      continue;
    }
    if (auto single = parseAddr(entry)) {
      if (single->len == addr->len && single->bytes == addr->bytes) return true;
    }
  }
  return false;
}

}  // namespace qv::rules
