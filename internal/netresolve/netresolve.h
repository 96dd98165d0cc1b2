// The infrastructure-address resolver: the addresses of the hosts this
// program itself depends on (the hub and update host, the maker's site), kept
// in the setting "net.infra_ips" so the firewall never blocks them.
//
// A small DNS client of our own asks the nameservers of /etc/resolv.conf
// straight over UDP, so a busy firewall host relies on neither the system
// resolver nor its caches. Each address stays whitelisted for 7 days after it
// was last seen; a refresh that resolves nothing changes nothing.
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::netresolve {

// The two host names resolved, in order.
inline constexpr std::string_view kInfraHosts[] = {"hub.quorvane.net", "www.quorvane.net"};

// [blocklist] infra_refresh_minutes as whole minutes (a plain number means
// minutes and may carry a fraction); 60 without a configuration, for an
// empty, unreadable or non-positive value, and for one under a minute.
int RefreshMinutes(const config::Config* cfg);

// Resolves the infrastructure hosts and merges their addresses into
// "net.infra_ips"; the number of addresses now cached. Spends about 10 s at
// most (each DNS exchange at most 3 s). No nameserver, or no answer at all,
// is no error: the cache is left as it was.
Result<int64_t> Refresh(store::DB& db);

}  // namespace qv::netresolve
