// Host identity facts the hub tells hosts apart by. None fails outward: each
// falls back to a fixed value or the empty text.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <unistd.h>

#include <fstream>
#include <sodium.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace qv::agent {

namespace {

// Stands in when the system's host name cannot be read or is blank.
constexpr std::string_view kFallbackHostName = "quorvane-agent";

// Two lowercase digits per byte with colons between them: the bytes 2, 0 and 10 give "02:00:0a".
std::string hexMAC(const unsigned char* b, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

// A stored id wins. Otherwise 16 random bytes become 32 hex digits, which are returned only once
// stored: an id that was not kept would differ at the next call.
std::string InstallID(store::DB* db, Logger lg) {
  if (!db) return {};
  if (std::string id = settingValue(db, "identity.install_id"); !id.empty()) return id;
  unsigned char raw[16];
  // Must come before the random bytes are drawn. A repeated call returns 1, so only a negative
  // value is a failure.
  if (sodium_init() < 0) {
    if (lg) lg("ERROR: [identity] could not generate an install id: the random source is unavailable");
    return {};
  }
  randombytes_buf(raw, sizeof raw);
  std::string id;
  for (unsigned char b : raw) id += fmt::format("{:02x}", b);
  if (auto st = putSetting(*db, "identity.install_id", id); !st) {
    if (lg) lg(fmt::format("ERROR: [identity] could not store the install id: {}", st.error().message()));
    return {};
  }
  if (lg) lg(fmt::format("INFO: [identity] this installation is {}", id));
  return id;
}

std::string DefaultUID() {
  char host[256] = {};
  // The last byte is held back from the call and stays zero, so even a cut-off name is terminated.
  if (::gethostname(host, sizeof host - 1) != 0) return std::string(kFallbackHostName);
  std::string h = Trimmed(host);
  return h.empty() ? std::string(kFallbackHostName) : h;
}

std::string machineID(const Env& env) {
  for (const auto& path : env.machineIDFiles) {
    if (auto t = ReadFile(path); t) {
      if (std::string id = Trimmed(*t); !id.empty()) return id;
    }
  }
  return {};
}

// Prefers the first interface that is up and falls back to the first one with an address at all.
std::string primaryMAC() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string firstUp, firstAny;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry may have no address; the AF_PACKET entries are the ones carrying the hardware
    // address.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen == 0) continue;
    std::string mac = hexMAC(ll->sll_addr, ll->sll_halen);
    if (firstUp.empty() && (i->ifa_flags & IFF_UP)) firstUp = mac;
    if (firstAny.empty()) firstAny = mac;
  }
  ::freeifaddrs(list);
  return firstUp.empty() ? firstAny : firstUp;
}

std::string hostLabelFor(store::DB* db, const config::Config*) {
  // An empty label counts as unset.
  if (auto row = config::SettingRow(db, "notify.host_label"); row && !row->empty()) return *row;
  return DefaultUID();
}

std::string OSName(const Env& env) {
  std::ifstream in(env.osReleaseFile);
  // A file that cannot be opened skips the loop and ends at "linux".
  for (std::string line; in && std::getline(in, line);) {
    std::string_view t = TrimSpace(line);
    if (!HasPrefix(t, "PRETTY_NAME=")) continue;
    // 12 is the length of "PRETTY_NAME=".
    t.remove_prefix(12);
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    // An empty value does not end the search, so a later line may still supply the name.
    if (!t.empty()) return std::string(t);
  }
  return "linux";
}

}  // namespace qv::agent
