// The names and addresses this console is reached by: a request whose Host
// header names anything else is refused before routing, so neither a forged
// Host nor a name rebound to this machine's address gets a console that
// builds its own links from it.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include "internal/base/strings.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

// An address in its one canonical text ("" when text is no address).
std::string canonicalAddr(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN] = {};
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    const auto* a = reinterpret_cast<const in6_addr*>(buf);
    if (IN6_IS_ADDR_V4MAPPED(a)) return inet_ntop(AF_INET, buf + 12, out, sizeof out) ? out : "";
    return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  }
  return "";
}

bool loopbackAddr(const std::string& canon) {
  return HasPrefix(canon, "127.") || canon == "::1";
}

}  // namespace

std::string HostName(std::string_view hostHeader) {
  std::string_view h = TrimSpace(hostHeader);
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    const std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    h = h.substr(1, close - 1);
  } else if (const size_t colon = h.find(':'); colon != std::string_view::npos) {
    if (h.find(':', colon + 1) != std::string_view::npos) {
      // A bare IPv6 address has no port.
    } else {
      h = h.substr(0, colon);
    }
  }
  std::string name = AsciiLower(h);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

HostCheck::HostCheck(const config::Config& cfg) {
  auto add = [this](std::string_view entry) {
    const std::string name = HostName(entry);
    if (name.empty()) return;
    const std::string addr = canonicalAddr(name);
    names_.insert(addr.empty() ? name : addr);
  };
  add(cfg.Get("web", "listen_addr", "127.0.0.1:8092"));
  std::string list = cfg.Get("web", "allowed_hosts", "");
  for (char& c : list) {
    if (c == ',' || c == '\t' || c == ';') c = ' ';
  }
  for (const auto& part : Split(list, " ")) add(part);
  add("localhost");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) add(host);
}

bool HostCheck::Allowed(const HostPort& host) const {
  const std::string name = host.Name();
  const std::string addr = canonicalAddr(name);
  if (host.ipv6 && addr.empty()) return false;
  if (!addr.empty() && loopbackAddr(addr)) return true;
  if (addr.empty() && name.ends_with(".localhost")) return true;
  if (names_.count(addr.empty() ? name : addr)) return true;
  return !addr.empty() && ownAddress(addr);
}

// The machine's addresses change (a new lease, an interface brought up), so
// they are read again when a request names one not seen, at most once a
// second.
bool HostCheck::ownAddress(const std::string& addr) const {
  std::lock_guard lock(mu_);
  if (own_.count(addr)) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now - loaded_ < std::chrono::seconds(1)) return false;
  loaded_ = now;
  own_.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char out[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, out, sizeof out);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, out, sizeof out);
    } else {
      continue;
    }
    if (std::string canon = canonicalAddr(out); !canon.empty()) own_.insert(canon);
  }
  freeifaddrs(list);
  return own_.count(addr) > 0;
}

}  // namespace qv::web
