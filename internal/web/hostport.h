// The Host header as the console accepts it (package internal; hosts.cc).
// Kept free of the rest of the package so the fuzz targets build it alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::web {

// A Host header taken apart. The console builds its own address from these
// parts only, never from the header's text.
struct HostPort {
  std::string host;  // as written, without the brackets of an IPv6 address
  std::string port;  // the decimal digits as written; "" when none is given
  bool ipv6 = false;  // host is an IPv6 address (written in brackets)

  // host[:port] again, "[host]" for an IPv6 address: for an accepted header
  // exactly the text it was parsed from.
  std::string Text() const;
  // The host for comparisons: lower case, without the trailing dot of a
  // fully qualified name.
  std::string Name() const;
};

// A Host header that is exactly host[:port], else none. host is a DNS name
// (labels of 1 to 63 letters, digits, '-' or '_' joined by single dots, at
// most 253 bytes, one trailing dot allowed; an IPv4 address in dotted
// decimal is one), or an IPv6 address in brackets without a zone; port is 1
// to 5 decimal digits up to 65535. Nothing else is taken: no user
// information, path, query, fragment, backslash, blank, percent-escape or
// empty port.
std::optional<HostPort> ParseHost(std::string_view header);

}  // namespace qv::web
