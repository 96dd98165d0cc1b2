// The check: good clients of the window, their counted 4xx per endpoint,
// findings, and the record that decides which findings are due.
//
// One pass over the window's rows gathers both what decides a good client
// (its 2xx answers and all its requests) and the counted 4xx by endpoint,
// status and client; the good-client set is thus computed once per run, and
// the per-endpoint tallies and client lists come from the same pass.
#include <algorithm>
#include <charconv>
#include <map>
#include <unordered_map>

#include "internal/appcheck/appcheck.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/rules/rules.h"

namespace qv::appcheck {

namespace {

constexpr size_t kListedIPs = 15;

// Every row of [?1, ?2]: its client and status, and for a 4xx from 401 up
// also its virtual host, endpoint and user agent. The endpoint is the
// normalized path, or the raw one when that is empty. (Plain integer tests
// keep the other columns of the other rows unread.)
constexpr std::string_view kWindowRows =
    "SELECT client_ip, status, CASE WHEN status BETWEEN 401 AND 499 THEN vhost END, "
    "CASE WHEN status BETWEEN 401 AND 499 THEN COALESCE(NULLIF(path_norm,''), path) END, "
    "CASE WHEN status BETWEEN 401 AND 499 THEN user_agent END "
    "FROM access_log WHERE req_time BETWEEN ?1 AND ?2";

// A counted 4xx: 401 to 499 but 408 and 421, on an endpoint beginning with "/".
bool counted(int64_t status, std::string_view endpoint) {
  return status >= 401 && status <= 499 && status != 408 && status != 421 && HasPrefix(endpoint, "/");
}

struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A client's answers in the window.
struct clientTally {
  std::string ip;
  int64_t requests = 0;
  int64_t successes = 0;  // status 200 to 299
};

// One client's counted 4xx of one status on one endpoint.
struct clientHits {
  int64_t hits = 0;
  std::string maxAgent;
};

struct endpointTally {
  // status -> client index -> hits; statuses ascending, as grouped rows are read.
  std::map<int, std::map<size_t, clientHits>> statuses;
};

using endpointKey = std::pair<std::string, std::string>;  // vhost, path

int positive(const config::Getter& get, std::string_view key, int def) {
  const std::string raw = get("appcheck", key, "");
  std::string_view v = TrimSpace(raw);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1) return def;
  return n;
}

// The endpoint's good clients over all counted statuses: their number and the
// first kListedIPs addresses, most hits first (equal hits by address).
std::pair<int64_t, std::vector<std::string>> pathClients(const std::map<std::string, int64_t>& clientHits) {
  std::vector<std::pair<std::string, int64_t>> all(clientHits.begin(), clientHits.end());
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

  std::vector<clientTally> clients;
  std::unordered_map<std::string, size_t, textHash, std::equal_to<>> clientIndex;
  std::map<endpointKey, endpointTally> endpoints;
  // Stepped by hand: this loop sees every row of the window.
  auto stmt = c.Prepare(kWindowRows);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->Bind({from, to}); !b) return b;
  while (true) {
    auto more = stmt->Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    store::Row r = stmt->row();
    std::string_view ip = r.TextView(0);
    auto it = clientIndex.find(ip);
    if (it == clientIndex.end()) {
      it = clientIndex.emplace(std::string(ip), clients.size()).first;
      clients.push_back({.ip = std::string(ip)});
    }
    clientTally& ct = clients[it->second];
    int64_t status = r.Int(1);
    ++ct.requests;
    if (status >= 200 && status <= 299) ++ct.successes;
    if (!counted(status, r.TextView(3))) continue;
    clientHits& h = endpoints[{r.Text(2), r.Text(3)}].statuses[static_cast<int>(status)][it->second];
    ++h.hits;
    if (std::string_view ua = r.TextView(4); ua > h.maxAgent) h.maxAgent = ua;
  }
  stmt->Reset();
  auto good = [&](size_t i) {
    const clientTally& ct = clients[i];
    return ct.successes >= s.MinSuccesses && ct.successes * 100 >= int64_t{s.MinSuccessPct} * ct.requests;
  };

  std::vector<Finding> findings;
  for (const auto& [key, t] : endpoints) {
    Finding f{.Path = key.second, .Vhost = key.first};
    int64_t mostClients = 0;
    bool first = true;
    std::map<std::string, int64_t> clientHitsOf;  // good clients over all statuses
    for (const auto& [status, byClient] : t.statuses) {
      int64_t hits = 0, n = 0;
      std::string maxAgent;
      for (const auto& [i, h] : byClient) {
        if (!good(i)) continue;
        hits += h.hits;
        ++n;
        maxAgent = std::max(maxAgent, h.maxAgent);
        clientHitsOf[clients[i].ip] += h.hits;
      }
      if (n == 0) continue;  // no group of good clients for this status
      if (first) f.Sample = maxAgent;
      first = false;
      f.Hits += hits;
      if (hits > f.StatusHits) {
        f.Status = status;
        f.StatusHits = hits;
      }
      mostClients = std::max(mostClients, n);
    }
    if (f.Hits < s.MinHits && mostClients < s.MinClients) continue;
    std::tie(f.Clients, f.IPs) = pathClients(clientHitsOf);
    if (f.Hits >= s.MinHits || f.Clients >= s.MinClients) findings.push_back(std::move(f));
  }
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return a.Clients != b.Clients ? a.Clients > b.Clients : a.Hits > b.Hits;
  });
  return recordAndFilter(c, findings, s, end, out);
}

}  // namespace qv::appcheck
