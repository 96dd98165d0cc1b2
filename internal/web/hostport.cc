// Parsing of the Host header: exactly host[:port], nothing a browser could
// read as another host.
#include "internal/web/hostport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qv::web {

namespace {

// Splits a Host header into host and port, and takes it whole or not at all. ParseHost picks the
// IPv6 or the name branch by the first character, hands what either branch leaves over to one port
// check, and returns a HostPort only when each part passed. Text and Name then derive their
// strings from those stored parts.
constexpr size_t kMaxName = 253;
constexpr size_t kMaxLabel = 63;

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The one trailing dot is dropped before the length test, so it does not count toward the 253.
// "a.." becomes "a.", whose last label is empty, and fails at the end.
bool isDNSName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxName) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (isLabelChar(c) && ++label <= kMaxLabel) {
      continue;
    } else {
      return false;
    }
  }
  return label > 0;
}

bool isPort(std::string_view port) {
  // Five digits at most keep the value below 100000, so the sum below cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::string HostPort::Text() const {
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string HostPort::Name() const {
  std::string out = host;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!ipv6 && !out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::optional<HostPort> ParseHost(std::string_view header) {
  HostPort hp;
  std::string_view rest;
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(header.substr(1, close - 1));
    hp.ipv6 = true;
    // Hex digits, colons and a dotted tail only: no zone, and no NUL that
    // would end the text inet_pton reads early.
    if (hp.host.empty() || hp.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return std::nullopt;
    }
    in6_addr addr;
    if (inet_pton(AF_INET6, hp.host.c_str(), &addr) != 1) return std::nullopt;
    rest = header.substr(close + 1);
  } else {
    const size_t colon = header.find(':');
    hp.host = std::string(header.substr(0, colon));
    if (!isDNSName(hp.host)) return std::nullopt;
    // The colon stays in rest: "h:" leaves ":", whose empty port is refused below, while "h"
    // leaves nothing and passes.
    rest = colon == std::string_view::npos ? std::string_view() : header.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !isPort(rest.substr(1))) return std::nullopt;
    hp.port = std::string(rest.substr(1));
  }
  return hp;
}

}  // namespace qv::web
