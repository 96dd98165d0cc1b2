// The never-block baseline: loopback, the host's own addresses and private
// networks, its public address, the hub's and the infrastructure addresses.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/config/config.h"

namespace qv::blocker {

namespace {

// An echo answer of exactly this age still counts, because freshEchoPublicIP refuses only a
// greater age: 72 hours passes, 73 does not.
constexpr auto kEchoFreshFor = std::chrono::hours(72);

// A configured or reported public address is usable when the target
// computation can parse it; anything else (a typo, "auto") would protect
// nothing while looking like a known address.
bool usablePublicIP(std::string_view v) {
  ipRange r;
  return parseBounds(v, r);
}

// Logs the unusable value once per process for each place it was read from.
void warnUnusable(std::string_view where, std::string_view value) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;  // guarded by mu
  // The newline keeps place and value apart, so one bad value read from both the configuration and
  // the settings is reported once for each.
  std::string key = std::string(where) + '\n' + std::string(value);
  {
    // The lock covers just the set, and the message is written after it is released. A failed
    // insert means this pair was already reported.
    std::lock_guard lock(mu);
    if (!warned.insert(std::move(key)).second) return;
  }
  log::Printf("WARNING [blocker] ignoring {} {}: not an address; it cannot keep this host from blocking itself",
              where, Quote(value));
}

// Bytes of a socket address of family AF_INET or AF_INET6; 0 for others.
size_t sockBytes(const sockaddr* sa, uint8_t out[16]) {
  if (sa->sa_family == AF_INET) {
    // The address is stored in network order, so out[0] is the leading byte, 192 for 192.168.1.20.
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return 4;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return 16;
  }
  return 0;
}

}  // namespace

std::string settingValue(store::DB* db, std::string_view name) {
  return Trimmed(config::SettingRow(db, name).value_or(""));
}

std::vector<std::string> decodeSeen(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so falls through to the comma form.
  auto j = nlohmann::json::parse(text, nullptr, false);
  bool objectOfTexts = j.is_object();
  if (objectOfTexts) {
    // A single value that is not a string disqualifies the whole object, and its raw text is then
    // split at commas.
    for (const auto& [key, value] : j.items()) objectOfTexts = objectOfTexts && value.is_string();
  }
  if (objectOfTexts) {
    for (const auto& [key, value] : j.items()) {
      // Only the keys are addresses. The JSON library keeps them sorted, so the result follows key
      // order, not the order in the text.
      if (parseAddr(key)) out.push_back(key);
    }
    return out;
  }
  for (auto& part : SplitCommaList(text)) {
    if (parseAddr(part)) out.push_back(std::move(part));
  }
  return out;
}

std::string freshEchoPublicIP(store::DB* db, TimePoint now) {
  std::string echo = settingValue(db, "net.public_ip_echo");
  // This is stricter than usablePublicIP: a private address or a prefix is refused here, though
  // the configuration may name one.
  if (echo.empty() || !PublicIPAcceptable(echo)) return "";
  auto at = ParseRFC3339(settingValue(db, "net.public_ip_echo_at"));
  if (!at) return "";
  // A stamp later than now gives a negative age and passes.
  if (now - *at > kEchoFreshFor) return "";
  return echo;
}

std::vector<WhitelistEntry> interfaceEntries() {
  std::vector<WhitelistEntry> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    log::Printf("WARNING [blocker] cannot enumerate interfaces for the whitelist baseline: getifaddrs: {}",
                std::strerror(errno));
    return out;
  }
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs leaves the address null for an interface that has none, and the network below
    // cannot be computed without a mask.
    if (!ifa->ifa_addr || !ifa->ifa_netmask) continue;
    uint8_t addr[16], mask[16];
    const size_t n = sockBytes(ifa->ifa_addr, addr);
    // Link-layer entries yield 0 bytes and are skipped, as is a mask of another family than its
    // address.
    if (n == 0 || sockBytes(ifa->ifa_netmask, mask) != n) continue;
    auto a = familyOf(std::span<const uint8_t>(addr, n));
    if (!a || a->value == 0) continue;
    out.push_back({addrText(*a), std::string(kSourceInterface)});
    // A public address brings no network entry, since its neighbours belong to others and must
    // stay blockable.
    if (!IsPrivateNet(std::span<const uint8_t>(addr, n))) continue;
    int bits = 0;
    uint8_t net[16];
    for (size_t i = 0; i < n; ++i) {
      bits += std::popcount(mask[i]);
      net[i] = addr[i] & mask[i];
    }
    auto network = familyOf(std::span<const uint8_t>(net, n));
    out.push_back({addrText(*network) + "/" + std::to_string(bits), std::string(kSourceInterface)});
  }
  freeifaddrs(list);
  return out;
}

PublicAddress PublicIP(store::DB* db, const config::Config& cfg, const Clock& clock) {
  const std::string configured = Trimmed(cfg.Get("blocklist", "public_ip"));
  if (!configured.empty()) {
    // An unusable value is reported and the search goes on, so a typo here does not hide the hub's
    // report or the echo.
    if (usablePublicIP(configured)) return {configured, std::string(kSourcePublicIP)};
    warnUnusable("[blocklist] public_ip", configured);
  }
  const std::string reported = settingValue(db, "net.public_ip");
  if (!reported.empty()) {
    if (usablePublicIP(reported)) return {reported, std::string(kSourcePublicIP)};
    warnUnusable("setting net.public_ip", reported);
  }
  std::string echo = freshEchoPublicIP(db, clock());
  if (!echo.empty()) return {std::move(echo), std::string(kSourceEcho)};
  return {};
}

bool PublicIPKnown(store::DB* db, const config::Config& cfg, const Clock& clock) {
  return !PublicIP(db, cfg, clock).IP.empty();
}

std::vector<WhitelistEntry> BaselineWhitelist(store::DB* db, const config::Config& cfg, const Clock& clock) {
  std::vector<WhitelistEntry> out = {
      {"127.0.0.0/8", std::string(kSourceLoopback)},
      {"::1", std::string(kSourceLoopback)},
  };
  for (auto& e : interfaceEntries()) out.push_back(std::move(e));
  // The source is passed on from PublicIP, so an echoed address stays distinguishable from a
  // configured or reported one.
  if (auto pub = PublicIP(db, cfg, clock); !pub.IP.empty()) out.push_back({pub.IP, pub.Source});
  for (const auto& a : decodeSeen(settingValue(db, "net.hub_ip"))) {
    out.push_back({std::string(TrimSpace(a)), std::string(kSourceHubIP)});
  }
  for (const auto& a : decodeSeen(settingValue(db, "net.infra_ips"))) {
    out.push_back({std::string(TrimSpace(a)), std::string(kSourceHidden)});
  }
  return out;
}

}  // namespace qv::blocker
