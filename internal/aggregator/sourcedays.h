// The day figures of each log source, kept by aggregation for the dashboard
// so that it never scans a day of access_log.
//
// source_site_daily holds, per (day, source, virtual host), the requests,
// distinct addresses, 4xx and 5xx answers (5xx: every status of 500 and
// above), answers 500, 502 and 503, bytes sent and the newest request time
// of a 5xx answer. source_daily holds the distinct addresses per (day,
// source). Both are exactly what the buffered access_log rows up to the last
// pass give (grouped by strftime('%Y-%m-%d', req_time); rows without a day
// are left out): a pass adds what its new rows bring, and after a purge it
// counts them again from the whole buffer, so that they mirror the buffer
// rather than remember it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/interner.h"
#include "internal/store/store.h"

namespace qv::aggregator {

// app_settings row of the two tables (JSON): the newest access_log id they
// hold and the number of purges recorded (kBufferCutoff) by then.
inline constexpr std::string_view kSourceDaysState = "aggregate.source_days";

// The two tables' rows, counted in memory from one read of the buffer.
struct SourceDayCounts {
  struct Site {
    std::string day, source, vhost;
    int64_t requests = 0, uniqueIPs = 0, err4xx = 0, err5xx = 0, e500 = 0, e502 = 0, e503 = 0, bytes = 0;
    std::string last5xx;  // empty: no 5xx answer
  };
  struct Source {
    std::string day, source;
    int64_t uniqueIPs = 0;
  };
  std::vector<Site> sites;
  std::vector<Source> sources;
};

// (group, address) keys gathered one per row for distinct counts. A row
// whose address last added the same group adds nothing: an address's rows
// mostly come in runs of one hour and day, so the list stays near the number
// of distinct pairs rather than the number of rows. Keys() may still repeat
// a pair; callers sort and drop repeats.
class AddressKeys {
 public:
  void Add(uint32_t group, uint32_t ip) {
    if (ip >= last_.size()) last_.resize(ip + 1, kUnset);
    if (last_[ip] == group) return;
    last_[ip] = group;
    keys_.push_back((uint64_t{group} << 32) | ip);
  }
  std::vector<uint64_t>& Keys() { return keys_; }

 private:
  static constexpr uint64_t kUnset = ~uint64_t{0};  // above every group
  std::vector<uint64_t> last_;                      // by address
  std::vector<uint64_t> keys_;
};

// Counts buffered rows one by one (countBuffer's read). Virtual hosts, days
// and addresses are the caller's interned numbers; siteKey is the caller's
// (virtual host, day) key, under 2^32.
class SourceDayCounter {
 public:
  void Add(std::string_view source, uint32_t siteKey, uint32_t vhost, uint32_t day, uint32_t ip, int64_t status,
           int64_t bytes, std::string_view when);
  SourceDayCounts Finish(const Interner& vhosts, const Interner& days);

 private:
  struct site {
    uint32_t source = 0, vhost = 0, day = 0;
    int64_t requests = 0, err4xx = 0, err5xx = 0, e500 = 0, e502 = 0, e503 = 0, bytes = 0;
    std::string last5xx;
  };
  struct lastSite {  // a virtual host's last (source, day) and its site
    bool valid = false;
    uint32_t source = 0, day = 0, index = 0;
  };
  Interner sources_;
  std::string lastSource_;
  uint32_t lastSourceID_ = 0;
  bool anySource_ = false;
  std::unordered_map<uint64_t, uint32_t> siteIndex_;  // (source, siteKey)
  std::vector<lastSite> lastSite_;                     // by virtual host
  std::vector<site> sites_;
  AddressKeys siteIPs_;  // (site, address)
};

// Brings both tables up to the access_log rows with id <= top. counted, when
// given, holds what those rows give and replaces the tables; otherwise new
// rows are added, or, on a first pass and after a purge (purges: the count
// recorded with kBufferCutoff), the whole buffer is counted again.
Status UpdateSourceDays(store::Conn& c, int64_t top, int64_t purges, const SourceDayCounts* counted);

// Drops the days before cutoff's day, for daily maintenance once it purged
// the buffer, and has the next pass count the rest again.
Status PurgeSourceDays(store::Conn& c, std::string_view cutoff);

}  // namespace qv::aggregator
