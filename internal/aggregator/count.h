// Inside the aggregator: the whole-buffer statistics counted from one read of
// access_log, for a pass that computes them outside its write transaction
// and then only writes them (aggregator.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/aggregator/sourcedays.h"
#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::aggregator {

// What the statements of a whole-buffer pass would compute over the rows with
// id <= top, and what the two access_log folds would add from their
// watermarks, in the order those statements produce their groups.
struct BufferCounts {
  struct Hour {  // stats_hourly
    std::string vhost, hour;
    int64_t requests = 0, uniqueIPs = 0, bytes = 0, err4xx = 0, err5xx = 0;
  };
  struct DayAddresses {  // the distinct-address columns of stats_vhost_daily
    std::string vhost, day;
    int64_t unique = 0, attacker = 0, robot = 0, fixed = 0, app = 0;
  };
  struct DayHits {  // the folded hit counters of stats_vhost_daily
    std::string vhost, day;
    int64_t requests = 0, attacker = 0, robot = 0, fixed = 0, app = 0;
  };
  struct Profile {  // the web fold of ip_profile; ua is uncut
    std::string ip;
    int64_t requests = 0;
    std::string first, last, ua;
  };
  struct AddressDay {  // ip_daily_stats
    std::string day, ip;
    int64_t requests = 0, failed = 0, paths404 = 0;
  };
  std::vector<Hour> hours;
  std::vector<DayAddresses> dayAddresses;
  std::vector<DayHits> dayHits;
  std::vector<Profile> profiles;
  std::vector<AddressDay> addressDays;
  std::vector<std::pair<std::string, std::string>> attackPaths;  // (path, address)
  SourceDayCounts sourceDays;  // the dashboard's per-source day figures
};

// One read of access_log rows with id <= top on c, with the categories of
// ip_profile and the addresses of malicious_ip as c sees them. The profile
// fold takes the rows above profileFrom, the daily hit fold those above
// dailyFrom. nullopt when a row holds something this count does not mirror
// exactly (a time not in the fixed-width form of a real second, a status or
// size that is not an integer, more addresses or paths than its keys hold):
// the caller then runs the statements themselves.
Result<std::optional<BufferCounts>> countBuffer(store::Conn& c, int64_t top, int64_t profileFrom, int64_t dailyFrom);

// Runs read on a snapshot: one read transaction on a read-only connection of
// its own, which holds nothing a writer waits for. false when no such
// connection could be had (the caller counts another way).
bool OnSnapshot(const store::DB& db, const std::function<void(store::Conn&)>& read);

}  // namespace qv::aggregator
