// Address texts as the parsers need to tell them: only for choosing between
// readings of a line, never to validate what is stored.

#include <arpa/inet.h>

#include <cstring>

#include "internal/collector/parse_internal.h"

namespace qv::collector {

namespace {

bool isAddressText(int family, std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[16];
  return inet_pton(family, buf, addr) == 1;
}

}  // namespace

bool isIPv4Text(std::string_view text) { return isAddressText(AF_INET, text); }
bool isIPv6Text(std::string_view text) { return isAddressText(AF_INET6, text); }

}  // namespace qv::collector
