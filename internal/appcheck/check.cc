// The check: good clients of the window, their counted 4xx per endpoint,
// findings, and the record that decides which findings are due.
//
// The good clients are computed once per run into a temporary table on the
// connection the check holds; the per-endpoint tallies, the client lists
// included, come from one grouped query over the window's counted 4xx rows.
#include <algorithm>
#include <charconv>
#include <map>

#include "internal/appcheck/appcheck.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/rules/rules.h"

namespace qv::appcheck {

namespace {

constexpr size_t kListedIPs = 15;

// A good client's 2xx count, and all its requests, in [?1, ?2].
constexpr std::string_view kGoodClients =
    "INSERT INTO temp.appcheck_good (ip) "
    "SELECT client_ip FROM access_log WHERE req_time BETWEEN ?1 AND ?2 GROUP BY client_ip "
    "HAVING SUM(CASE WHEN status BETWEEN 200 AND 299 THEN 1 ELSE 0 END) >= ?3 "
    "AND SUM(CASE WHEN status BETWEEN 200 AND 299 THEN 1 ELSE 0 END) * 100 >= ?4 * COUNT(*)";

// Counted 4xx of good clients in [?1, ?2] by endpoint, status and client.
constexpr std::string_view kCounted =
    "SELECT a.vhost, COALESCE(NULLIF(a.path_norm,''), a.path) AS endpoint, a.status, a.client_ip, COUNT(*), "
    "MAX(a.user_agent) FROM access_log a "
    "WHERE a.req_time BETWEEN ?1 AND ?2 AND a.status BETWEEN 400 AND 499 AND a.status NOT IN (400, 408, 421) "
    "AND COALESCE(NULLIF(a.path_norm,''), a.path) LIKE '/%' "
    "AND a.client_ip IN (SELECT ip FROM temp.appcheck_good) "
    "GROUP BY a.vhost, endpoint, a.status, a.client_ip";

struct statusTally {
  int64_t hits = 0;
  int64_t clients = 0;
  std::string maxAgent;
};

struct endpointTally {
  std::map<int, statusTally> statuses;           // ascending, as the groups are read
  std::map<std::string, int64_t> clientHits;     // counted 4xx per good client
};

using endpointKey = std::pair<std::string, std::string>;  // vhost, path

int positive(const config::Getter& get, std::string_view key, int def) {
  std::string_view v = TrimSpace(get("appcheck", key, ""));
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) return def;
  return n;
}

// The endpoint's good clients over all counted statuses: their number and the
// first kListedIPs addresses, most hits first (equal hits by address).
std::pair<int64_t, std::vector<std::string>> pathClients(const endpointTally& t) {
  std::vector<std::pair<std::string, int64_t>> all(t.clientHits.begin(), t.clientHits.end());
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> ips;
  for (size_t i = 0; i < all.size() && i < kListedIPs; ++i) ips.push_back(all[i].first);
  return {static_cast<int64_t>(all.size()), ips};
}

// Records every finding and keeps those due for a notice.
Status recordAndFilter(store::Conn& c, std::vector<Finding>& findings, const Settings& s, rules::WallTime end,
                       std::vector<Finding>& due) {
  const std::string now = rules::FormatWallTime(end);
  const std::string quietLimit = rules::FormatWallTime(end - std::chrono::hours(s.CooldownHours));
  for (auto& f : findings) {
    bool exists = false;
    std::optional<std::string> notified;
    auto sel = c.Query("SELECT notified_at FROM app_error_path WHERE vhost = ? AND path = ?", {f.Vhost, f.Path},
                       std::function<void(const store::Row&)>([&](const store::Row& r) {
                         exists = true;
                         notified = r.OptText(0);
                       }));
    if (!sel) return sel;
    std::string ips = Join(f.IPs, ", ");
    Status w = exists ? c.Exec("UPDATE app_error_path SET hits = ?, clients = ?, status = ?, ips = ?, last_seen = ? "
                               "WHERE vhost = ? AND path = ?",
                               {f.Hits, f.Clients, f.Status, ips, now, f.Vhost, f.Path})
                      : c.Exec("INSERT INTO app_error_path (path, vhost, status, hits, clients, ips, first_seen, "
                               "last_seen) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                               {f.Path, f.Vhost, f.Status, f.Hits, f.Clients, ips, now, now});
    if (!w) return w;
    if (notified && *notified > quietLimit) continue;  // inside its quiet period: recorded only
    f.FirstNew = !notified;
    if (auto st = c.Exec("UPDATE app_error_path SET notified_at = ? WHERE vhost = ? AND path = ?",
                         {now, f.Vhost, f.Path});
        !st) {
      return st;
    }
    due.push_back(f);
  }
  return {};
}

}  // namespace

Settings Load(store::DB& db, const config::Config& cfg) {
  config::Getter get = config::DBGetter(db, cfg);
  Settings s;
  s.Enabled = get("appcheck", "enabled", "true") != "false";
  s.WindowMinutes = positive(get, "window_minutes", s.WindowMinutes);
  s.MinHits = positive(get, "min_hits", s.MinHits);
  s.MinClients = positive(get, "min_clients", s.MinClients);
  s.MinSuccessPct = positive(get, "min_success_pct", s.MinSuccessPct);
  s.MinSuccesses = positive(get, "min_successes", s.MinSuccesses);
  s.CooldownHours = positive(get, "cooldown_hours", s.CooldownHours);
  return s;
}

Status Run(store::DB& db, const config::Config& cfg, std::string_view refTime, std::vector<Finding>& out) {
  out.clear();
  Settings s = Load(db, cfg);
  if (!s.Enabled) return {};
  rules::WallTime end = rules::ParseWallTime(refTime).value_or(rules::WallTimeOf(Now()));
  const std::string to = rules::FormatWallTime(end);
  const std::string from = rules::FormatWallTime(end - std::chrono::minutes(s.WindowMinutes));

  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());
  store::Conn& c = **lease;
  if (auto st = c.ExecScript("CREATE TEMP TABLE IF NOT EXISTS appcheck_good (ip TEXT PRIMARY KEY);"
                             "DELETE FROM temp.appcheck_good;");
      !st) {
    return st;
  }
  struct dropAtEnd {
    store::Conn& c;
    ~dropAtEnd() { (void)c.ExecScript("DROP TABLE IF EXISTS temp.appcheck_good;"); }
  } dropGood{c};
  if (auto st = c.Exec(kGoodClients, {from, to, s.MinSuccesses, s.MinSuccessPct}); !st) return st;

  std::map<endpointKey, endpointTally> endpoints;
  auto q = c.Query(kCounted, {from, to}, std::function<void(const store::Row&)>([&](const store::Row& r) {
                     endpointTally& t = endpoints[{r.Text(0), r.Text(1)}];
                     statusTally& st = t.statuses[static_cast<int>(r.Int(2))];
                     int64_t hits = r.Int(4);
                     st.hits += hits;
                     st.clients += 1;
                     st.maxAgent = std::max(st.maxAgent, r.Text(5));
                     t.clientHits[r.Text(3)] += hits;
                   }));
  if (!q) return q;

  std::vector<Finding> findings;
  for (const auto& [key, t] : endpoints) {
    Finding f{.Path = key.second, .Vhost = key.first};
    int64_t mostClients = 0;
    bool first = true;
    for (const auto& [status, st] : t.statuses) {
      if (first) f.Sample = st.maxAgent;
      first = false;
      f.Hits += st.hits;
      if (st.hits > f.StatusHits) {
        f.Status = status;
        f.StatusHits = st.hits;
      }
      mostClients = std::max(mostClients, st.clients);
    }
    if (f.Hits < s.MinHits && mostClients < s.MinClients) continue;
    std::tie(f.Clients, f.IPs) = pathClients(t);
    if (f.Hits >= s.MinHits || f.Clients >= s.MinClients) findings.push_back(std::move(f));
  }
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return a.Clients != b.Clients ? a.Clients > b.Clients : a.Hits > b.Hits;
  });
  return recordAndFilter(c, findings, s, end, out);
}

}  // namespace qv::appcheck
