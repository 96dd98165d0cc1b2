// Package-private: the DNS client and the cache of the resolver, reached
// directly by the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/netresolve/netresolve.h"

namespace qv::netresolve {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr auto kExchangeLimit = std::chrono::seconds(3);
inline constexpr auto kRefreshBudget = std::chrono::seconds(10);

// An answer's address bytes: 4 or 16.
using addrBytes = std::vector<uint8_t>;

Result<std::vector<uint8_t>> encodeName(std::string_view name);
Result<std::vector<uint8_t>> buildQuery(std::string_view name, uint16_t qtype);
// The position after the name that starts at pos; pointers end a name.
Result<size_t> skipName(std::span<const uint8_t> msg, size_t pos);
Result<std::vector<addrBytes>> parseAnswers(std::span<const uint8_t> queryID, std::span<const uint8_t> resp,
                                            uint16_t qtype);
// "host:port" for a server text: kept when it already names a port, else
// port appended (an IPv6 address in brackets).
std::string withPort(std::string_view server, uint16_t port = 53);
// One query over a UDP socket connected to the server; limit bounds the
// connect and the whole exchange.
Result<std::vector<addrBytes>> queryOne(std::string_view server, std::string_view name, uint16_t qtype,
                                        std::chrono::milliseconds limit = kExchangeLimit);
// A then AAAA; an error only when no address came and a query failed.
Result<std::vector<addrBytes>> lookup(std::string_view server, std::string_view name,
                                      std::chrono::milliseconds limit = kExchangeLimit);
// The nameserver addresses of a resolv.conf file, canonical, in file order.
std::vector<std::string> nameservers(const std::string& path = "/etc/resolv.conf");

// address -> RFC 3339 time last seen; empty for blank or unreadable text.
std::map<std::string, std::string> decode(std::string_view text);
std::map<std::string, std::string> merge(const std::map<std::string, std::string>& cached,
                                         const std::set<std::string>& fresh, TimePoint now);

// What a refresh works with; Refresh fills it from the system.
struct refreshOptions {
  std::string resolvConf = "/etc/resolv.conf";
  uint16_t port = 53;
  std::vector<std::string> names{std::begin(kInfraHosts), std::end(kInfraHosts)};
  Clock clock = SystemClock();
  std::chrono::milliseconds budget = kRefreshBudget;
  std::chrono::milliseconds exchange = kExchangeLimit;
};
Result<int64_t> refreshWith(store::DB& db, const refreshOptions& o);

}  // namespace qv::netresolve
