/*
 * Tells private, loopback and link-local addresses from others, given bytes in network order or
 * text. IsPrivateNet picks the IPv4 or IPv6 rules by length and sends IPv4-mapped addresses to the
 * IPv4 rules; PublicIPAcceptable parses text, rebuilds the bytes and asks IsPrivateNet.
 */
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/ranges.h"

namespace qv::blocker {
namespace {

bool privateV4(const uint8_t* a) {
  if (a[0] == 127 || a[0] == 10) return true;                  // loopback, 10/8
  if (a[0] == 169 && a[1] == 254) return true;                 // link-local
  if (a[0] == 224 && a[1] == 0 && a[2] == 0) return true;      // 224.0.0.0/24
  // The mask keeps the top four bits, so 16 to 31 match: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;         // 172.16/12
  if (a[0] == 192 && a[1] == 168) return true;                 // 192.168/16
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;         // 100.64/10
  return false;
}

}  // namespace

bool IsPrivateNet(std::span<const uint8_t> addr) {
  if (addr.size() == 4) return privateV4(addr.data());
  if (addr.size() != 16) return false;
  const uint8_t* a = addr.data();
  bool zeroHead = true;
  for (int i = 0; i < 10; ++i) zeroHead = zeroHead && a[i] == 0;
  if (zeroHead && a[10] == 0xff && a[11] == 0xff) return privateV4(a + 12);
  bool loopback = zeroHead && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 &&
                  a[14] == 0 && a[15] == 1;
  if (loopback) return true;                                   // ::1
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;      // fe80::/10
  if (a[0] == 0xff && (a[1] & 0x0f) == 0x02) return true;      // link-local multicast
  if ((a[0] & 0xfe) == 0xfc) return true;                      // fc00::/7
  return false;
}

bool PublicIPAcceptable(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  auto a = parseAddr(t);
  if (!a || a->value == 0) return false;
  uint8_t bytes[16];
  const size_t n = a->family == kIPv4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(a->value >> (8 * (n - 1 - i)));
  return !IsPrivateNet(std::span<const uint8_t>(bytes, n));
}

}  // namespace qv::blocker
