// One read of the buffer in rowid order, counted into the groups of the
// whole-buffer statements at once. Texts are compared by their bytes, as the
// engine's default collation does, so groups, minima and maxima come out as
// the statements' own.
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "internal/aggregator/count.h"
#include "internal/base/interner.h"

namespace qv::aggregator {

namespace {

int number(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD HH:MM:SS" naming a real second: the engine's strftime then
// gives its first ten characters as the day and its first thirteen and
// ":00:00" as the hour. Other texts (which the engine may read in other ways)
// are left to the engine.
bool fixedWidth(std::string_view t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return false;
  const int y = number(t, 0, 4), mo = number(t, 5, 2), d = number(t, 8, 2);
  const int h = number(t, 11, 2), mi = number(t, 14, 2), s = number(t, 17, 2);
  if (y < 1000 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
}

// Category groups of the distinct and hit counters.
enum Group : uint8_t { kNone, kAttacker, kRobot, kFixed, kApp };

Group groupOf(std::string_view category) {
  if (category == "attacker") return kAttacker;
  if (category == "robot_good" || category == "robot_bad" || category == "ad_crawler") return kRobot;
  if (category == "fixed_user") return kFixed;
  if (category == "app_client") return kApp;
  return kNone;
}

struct groupCounts {
  int64_t all = 0, by[5] = {0, 0, 0, 0, 0};
  void add(Group g) {
    ++all;
    ++by[g];
  }
};

// Sorted, without repeats.
void distinct(std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Key widths: an address, a 404 path or an attack path takes 24 bits in the
// (day, address, path) key, a day 16 bits, a virtual host 12 bits beside
// the day's hour (20 bits).
constexpr uint64_t kMaxAddresses = 1u << 24, kMaxPaths = 1u << 24, kMaxDays = 1u << 15, kMaxVhosts = 1u << 12;

}  // namespace

Result<std::optional<BufferCounts>> countBuffer(store::Conn& c, int64_t top, int64_t profileFrom, int64_t dailyFrom) {
  std::unordered_map<std::string, Group> category;
  auto st = c.Query("SELECT client_ip, category FROM ip_profile", {},
                    std::function<void(const store::Row&)>([&](const store::Row& r) {
                      category.emplace(r.Text(0), groupOf(r.TextView(1)));
                    }));
  if (!st) return std::unexpected(st.error());
  std::unordered_set<std::string> listed;  // addresses with a malicious_ip row
  st = c.Query("SELECT client_ip FROM malicious_ip", {},
               std::function<void(const store::Row&)>([&](const store::Row& r) { listed.insert(r.Text(0)); }));
  if (!st) return std::unexpected(st.error());

  Interner vhosts, days, ips, paths;
  std::vector<Group> ipGroup;
  std::vector<char> ipListed;
  struct hourSums {
    int64_t requests = 0, bytes = 0, e4 = 0, e5 = 0;
  };
  std::unordered_map<uint32_t, hourSums> hours;  // (vhost, day, hour)
  AddressKeys hourIPs, dayIPs;                   // ((vhost, day, hour), address), ((vhost, day), address)
  struct addressDay {
    int64_t requests = 0, failed = 0;
  };
  std::unordered_map<uint64_t, addressDay> addressDays;  // (day, address)
  // Each address's last day and its entry in addressDays (whose elements
  // stay where they are): an address's rows mostly come in runs of one day.
  struct lastDay {
    uint32_t day = 0;
    addressDay* counts = nullptr;
  };
  std::vector<lastDay> ipLastDay;
  std::vector<uint64_t> paths404, attack;                 // (day, address, path), (path, address)
  struct profile {
    int64_t requests = 0;
    std::string firstText, lastText, uaText;
  };
  std::unordered_map<uint32_t, profile> profiles;         // by address
  std::unordered_map<uint32_t, groupCounts> dayHits;      // (vhost, day)
  SourceDayCounter sourceDays;
  bool odd = false;
  // The last virtual host and day met: rows come in long runs of both.
  std::string vhostText, dayText;
  uint32_t lastVhostID = 0, lastDayID = 0;
  bool anyRow = false;

  auto scan = c.Query(
      "SELECT id, vhost, client_ip, req_time, status, bytes_sent, path, user_agent, source FROM access_log "
      "WHERE id <= ?",
      {top}, std::function<Status(const store::Row&)>([&](const store::Row& r) -> Status {
        if (r.Type(4) != SQLITE_INTEGER || r.Type(5) != SQLITE_INTEGER || r.Type(1) != SQLITE_TEXT ||
            r.Type(2) != SQLITE_TEXT || r.Type(3) != SQLITE_TEXT || r.Type(6) != SQLITE_TEXT ||
            r.Type(7) != SQLITE_TEXT || r.Type(8) != SQLITE_TEXT) {
          odd = true;
          return Fail("odd row");
        }
        const std::string_view when = r.TextView(3);
        if (!fixedWidth(when)) {
          odd = true;
          return Fail("odd row");
        }
        const int64_t id = r.Int(0), status = r.Int(4), bytes = r.Int(5);
        const auto ip = static_cast<uint32_t>(ips.Of(r.TextView(2)));
        if (ip == ipGroup.size()) {  // first met
          auto it = category.find(ips.Text(ip));
          ipGroup.push_back(it == category.end() ? kNone : it->second);
          ipListed.push_back(listed.contains(ips.Text(ip)) ? 1 : 0);
          ipLastDay.emplace_back();
        }
        if (!anyRow || r.TextView(1) != vhostText) {
          vhostText = r.TextView(1);
          lastVhostID = static_cast<uint32_t>(vhosts.Of(vhostText));
        }
        if (!anyRow || when.substr(0, 10) != dayText) {
          dayText = when.substr(0, 10);
          lastDayID = static_cast<uint32_t>(days.Of(dayText));
        }
        anyRow = true;
        const uint32_t vhost = lastVhostID, day = lastDayID;
        if (ips.Size() > kMaxAddresses || days.Size() > kMaxDays || vhosts.Size() > kMaxVhosts) {
          odd = true;
          return Fail("odd row");
        }
        const uint32_t hourKey = (vhost << 20) | (day * 24 + static_cast<uint32_t>(number(when, 11, 2)));
        const uint32_t dayKey = (vhost << 16) | day;

        hourSums& h = hours[hourKey];
        ++h.requests;
        h.bytes += bytes;
        if (status >= 400 && status <= 499) ++h.e4;
        if (status >= 500 && status <= 599) ++h.e5;
        hourIPs.Add(hourKey, ip);
        dayIPs.Add(dayKey, ip);
        sourceDays.Add(r.TextView(8), dayKey, vhost, day, ip, status, bytes, when);

        lastDay& ld = ipLastDay[ip];
        if (!ld.counts || ld.day != day) ld = {day, &addressDays[(uint64_t{day} << 32) | ip]};
        addressDay& ad = *ld.counts;
        ++ad.requests;
        const bool failed = status == 403 || status == 404;
        if (failed) ++ad.failed;
        const std::string_view path = r.TextView(6);
        if (status == 404 || (failed && !path.empty() && ipListed[ip])) {
          const auto p = static_cast<uint32_t>(paths.Of(path));
          if (paths.Size() > kMaxPaths) {
            odd = true;
            return Fail("odd row");
          }
          if (status == 404) paths404.push_back((uint64_t{day} << 48) | (uint64_t{ip} << 24) | p);
          if (failed && !path.empty() && ipListed[ip]) attack.push_back((uint64_t{p} << 32) | ip);
        }

        if (id > profileFrom) {
          profile& pr = profiles[ip];
          const std::string_view ua = r.TextView(7);
          if (pr.requests++ == 0) {
            pr.firstText = pr.lastText = when;
            pr.uaText = ua;
          } else {
            if (when < pr.firstText) pr.firstText = when;
            if (when > pr.lastText) pr.lastText = when;
            if (ua > pr.uaText) pr.uaText = ua;
          }
        }
        if (id > dailyFrom) dayHits[dayKey].add(ipGroup[ip]);
        return {};
      }));
  if (odd) return std::optional<BufferCounts>();
  if (!scan) return std::unexpected(scan.error());

  BufferCounts out;
  // stats_hourly: group order (virtual host, hour) by text.
  distinct(hourIPs.Keys());
  std::unordered_map<uint32_t, int64_t> hourUnique;
  for (uint64_t k : hourIPs.Keys()) ++hourUnique[static_cast<uint32_t>(k >> 32)];
  for (const auto& [key, h] : hours) {
    const uint32_t dh = key & 0xfffff;
    std::string hour = days.Text(dh / 24) + (dh % 24 < 10 ? " 0" : " ") + std::to_string(dh % 24) + ":00:00";
    out.hours.push_back({vhosts.Text(key >> 20), std::move(hour), h.requests, hourUnique[key], h.bytes, h.e4, h.e5});
  }
  std::sort(out.hours.begin(), out.hours.end(),
            [](const auto& a, const auto& b) { return std::tie(a.vhost, a.hour) < std::tie(b.vhost, b.hour); });

  // Distinct addresses per (virtual host, day) by category group.
  distinct(dayIPs.Keys());
  std::unordered_map<uint32_t, groupCounts> dayAddresses;
  for (uint64_t k : dayIPs.Keys()) dayAddresses[static_cast<uint32_t>(k >> 32)].add(ipGroup[static_cast<uint32_t>(k)]);
  for (const auto& [key, n] : dayAddresses) {
    out.dayAddresses.push_back({vhosts.Text(key >> 16), days.Text(key & 0xffff), n.all, n.by[kAttacker],
                                n.by[kRobot], n.by[kFixed], n.by[kApp]});
  }
  for (const auto& [key, n] : dayHits) {
    out.dayHits.push_back({vhosts.Text(key >> 16), days.Text(key & 0xffff), n.all, n.by[kAttacker], n.by[kRobot],
                           n.by[kFixed], n.by[kApp]});
  }
  std::sort(out.dayHits.begin(), out.dayHits.end(),
            [](const auto& a, const auto& b) { return std::tie(a.vhost, a.day) < std::tie(b.vhost, b.day); });

  for (auto& [ip, p] : profiles) {
    out.profiles.push_back({ips.Text(ip), p.requests, std::move(p.firstText), std::move(p.lastText),
                            std::move(p.uaText)});
  }
  std::sort(out.profiles.begin(), out.profiles.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });

  // ip_daily_stats: group order (day, address) by text.
  distinct(paths404);
  std::unordered_map<uint64_t, int64_t> distinct404;
  for (uint64_t k : paths404) ++distinct404[((k >> 48) << 32) | ((k >> 24) & 0xffffff)];
  for (const auto& [key, n] : addressDays) {
    auto it = distinct404.find(key);
    out.addressDays.push_back({days.Text(key >> 32), ips.Text(key & 0xffffffff), n.requests, n.failed,
                               it == distinct404.end() ? 0 : it->second});
  }
  std::sort(out.addressDays.begin(), out.addressDays.end(),
            [](const auto& a, const auto& b) { return std::tie(a.day, a.ip) < std::tie(b.day, b.ip); });

  distinct(attack);
  for (uint64_t k : attack) out.attackPaths.emplace_back(paths.Text(k >> 32), ips.Text(k & 0xffffffff));
  std::sort(out.attackPaths.begin(), out.attackPaths.end());
  out.sourceDays = sourceDays.Finish(vhosts, days);
  return std::optional<BufferCounts>(std::move(out));
}

bool OnSnapshot(const store::DB& db, const std::function<void(store::Conn&)>& read) {
  auto ro = store::OpenReadOnly(db.Path(), 1);
  if (!ro) return false;
  auto lease = ro->Acquire();
  if (!lease) return false;
  store::Conn& c = **lease;
  if (!c.Exec("BEGIN")) return false;
  read(c);
  (void)c.Exec("COMMIT");
  return true;
}

}  // namespace qv::aggregator
