// The refresh of "net.infra_ips" and its cache rules.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/netresolve/internal.h"

namespace qv::netresolve {

namespace {

constexpr std::string_view kInfraIPs = "net.infra_ips";
constexpr std::string_view kLastResolved = "net.infra_last_resolved";
constexpr auto kKeepFor = std::chrono::hours(24 * 7);

// Any size other than 4 is read as IPv6 and must hold 16 bytes. The text is canonical, so the same
// address from two answers becomes one entry in the set.
std::string addrText(const addrBytes& a) {
  char out[INET6_ADDRSTRLEN];
  return inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), out, sizeof out);
}

// For IPv4 the whole 127 block counts as loopback. The copy for IPv6 reads 16 bytes, so the caller
// must pass 4 or 16.
bool loopbackOrUnspecified(const addrBytes& a) {
  if (a.size() == 4) return a[0] == 127 || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
  in6_addr v6;
  std::memcpy(&v6, a.data(), 16);
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
}

bool isAddress(const std::string& text) {
  uint8_t buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string setting(store::DB& db, std::string_view name) { return config::SettingRow(&db, name).value_or(""); }

}  // namespace

int RefreshMinutes(const config::Config* cfg) {
  if (!cfg) return 60;
  const std::string raw = cfg->Get("blocklist", "infra_refresh_minutes", "");
  std::string_view text = TrimSpace(raw);
  if (text.empty()) return 60;
  // The appended unit turns a plain number into minutes. A value with its own unit, such as "5s",
  // becomes "5sm" and falls back to 60.
  auto d = ParseDuration(std::string(text) + "m");
  if (!d || d->count() <= 0) return 60;
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(*d).count();
  // The cast above rounds toward zero, so anything under a minute arrives here as 0. The upper
  // bound keeps the narrowing to int from overflowing.
  if (minutes <= 0 || minutes > INT32_MAX) return 60;
  return static_cast<int>(minutes);
}

std::map<std::string, std::string> decode(std::string_view text) {
  std::map<std::string, std::string> out;
  if (TrimSpace(text).empty()) return out;
  // With exceptions off, malformed text yields a discarded value, which the object check below
  // turns into an empty map.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    // Returns a new empty map, not the entries read so far, so a partly valid object is never
    // used.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::map<std::string, std::string> merge(const std::map<std::string, std::string>& cached,
                                         const std::set<std::string>& fresh, TimePoint now) {
  const TimePoint cutoff = now - kKeepFor;
  const std::string nowText = FormatRFC3339Local(now);
  std::map<std::string, std::string> out;
  for (const auto& [addr, seen] : cached) {
    if (!isAddress(addr)) continue;
    auto t = ParseRFC3339(seen);
    // An address whose time cannot be read gets a fresh seven days instead of losing its
    // protection at once. An entry exactly seven days old is still kept.
    if (!t) out[addr] = nowText;
    else if (*t >= cutoff) out[addr] = seen;
  }
  // Runs last so that an address both cached and fresh ends up with the new time.
  for (const auto& a : fresh) out[a] = nowText;
  return out;
}

Result<int64_t> refreshWith(store::DB& db, const refreshOptions& o) {
  const auto servers = nameservers(o.resolvConf);
  if (servers.empty()) {
    log::Line("WARNING: [netresolve] no nameserver available; the infrastructure whitelist cannot be refreshed");
    return 0;
  }
  // The steady clock keeps the budget unaffected by changes to the system time; o.clock is used
  // only for stored times.
  const auto deadline = std::chrono::steady_clock::now() + o.budget;
  // Consulted only before a name or a server is tried. A lookup already running finishes under its
  // own exchange limit.
  auto spent = [&] { return std::chrono::steady_clock::now() >= deadline; };

  std::set<std::string> fresh;
  std::vector<std::string> failed;
  for (const auto& name : o.names) {
    if (spent()) {
      failed.push_back(name + " (budget spent)");
      continue;
    }
    bool got = false;
    for (const auto& server : servers) {
      if (got || spent()) break;
      auto addrs = lookup(withPort(server, o.port), name, o.exchange);
      if (!addrs) continue;  // this server failed; the next one is asked
      for (const auto& a : *addrs) {
        const std::string text = addrText(a);
        if (loopbackOrUnspecified(a)) {
          log::Printf("WARNING: [netresolve] {} resolves to {} via {}; ignoring that answer", name, text, server);
          // Leaves got unset, so if every address in the answer is rejected, the next server is
          // asked.
          continue;
        }
        fresh.insert(text);
        got = true;
      }
    }
    if (!got) failed.push_back(name);
  }

  // Returns before merge, which would otherwise expire cached addresses while DNS is down.
  if (fresh.empty()) {
    log::Printf("WARNING: [netresolve] resolved none of {}; keeping the previous cache", Join(failed, ", "));
    return static_cast<int64_t>(decode(setting(db, kInfraIPs)).size());
  }
  if (!failed.empty()) {
    log::Printf("WARNING: [netresolve] could not resolve {}; keeping their cached addresses", Join(failed, ", "));
  }
  // Read once, so the fresh entries and the last-resolved setting carry the same time.
  const TimePoint now = o.clock();
  const auto merged = merge(decode(setting(db, kInfraIPs)), fresh, now);
  nlohmann::json j = nlohmann::json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : merged) {
    j[k] = v;
    keys.push_back(k);
  }
  // Saved before the last-resolved time, so a failure here leaves that time as it was.
  if (auto st = config::SaveSetting(db, kInfraIPs, j.dump()); !st) return std::unexpected(st.error());
  if (auto st = config::SaveSetting(db, kLastResolved, FormatRFC3339Local(now)); !st) {
    return std::unexpected(st.error());
  }
  log::Printf("INFO: [netresolve] infrastructure whitelist holds {} address(es): {}", merged.size(), Join(keys, " "));
  return static_cast<int64_t>(merged.size());
}

Result<int64_t> Refresh(store::DB& db) { return refreshWith(db, refreshOptions{}); }

}  // namespace qv::netresolve
