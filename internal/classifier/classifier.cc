#include "internal/classifier/classifier.h"

#include <algorithm>
#include <future>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/aggregator/aggregator.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/classifier/text.h"

namespace qv::classifier {

namespace {

constexpr size_t kBatch = 400;
constexpr int kBackfillLimit = 500;
// Good-robot candidates confirmed at the same time, each with its own lookups.
constexpr size_t kParallelChecks = 8;

const std::vector<std::string_view> kAppMarkers = {"okhttp", "cfnetwork", "dalvik", "darwin", "sundrift"};
const std::vector<std::string_view> kAdCrawlers = {"ahrefsbot", "semrushbot", "mj12bot",   "dotbot",   "petalbot",
                                                   "dataforseo", "bytespider", "blexbot", "seznambot"};
const std::vector<std::string_view> kBadRobots = {"bot",  "crawler", "spider",  "scraper", "http-client",
                                                  "python-requests", "curl", "wget", "go-http"};

bool containsAny(std::string_view text, const std::vector<std::string_view>& words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::string_view kBehaviourSQL =
    "SELECT client_ip, "
    "SUM(CASE WHEN path LIKE '%.css' OR path LIKE '%.js' OR path LIKE '%.png' OR path LIKE '%.jpg' "
    "OR path LIKE '%.jpeg' OR path LIKE '%.gif' OR path LIKE '%.svg' OR path LIKE '%.ico' "
    "OR path LIKE '%.woff' OR path LIKE '%.woff2' OR path LIKE '%.ttf' OR path LIKE '%.webp' "
    "THEN 1 ELSE 0 END) AS static_hits, "
    "SUM(CASE WHEN referer != '' AND referer != '-' THEN 1 ELSE 0 END) AS with_referer, "
    "COUNT(*) AS reqs "
    "FROM access_log WHERE client_ip IN (";

Result<int64_t> watermark(store::DB& db, std::string_view name) {
  auto v = db.QueryInt("SELECT int_value FROM agg_state WHERE name = ?", {name});
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

Result<std::optional<int64_t>> newestID(store::DB& db, std::string_view table) {
  // table is one of two fixed names.
  return db.QueryInt(std::string("SELECT MAX(id) FROM ") + std::string(table));
}

Status collect(store::DB& db, std::string_view sql, int64_t from, int64_t to, std::vector<std::string>& ips,
               std::unordered_set<std::string>& seen) {
  return db.Query(sql, {from, to}, std::function<void(const store::Row&)>([&](const store::Row& r) {
                    std::string ip = r.Text(0);
                    if (seen.insert(ip).second) ips.push_back(std::move(ip));
                  }));
}

template <typename Fn>
void batches(const std::vector<std::string>& ips, Fn&& fn) {
  for (size_t i = 0; i < ips.size(); i += kBatch) {
    size_t end = std::min(ips.size(), i + kBatch);
    store::Args args;
    for (size_t j = i; j < end; ++j) args.emplace_back(ips[j]);
    if (!fn(end - i, args)) return;
  }
}

struct Profile {
  std::string ip;
  std::string ua;
  std::string old;  // the stored category
  std::string category;
  std::string rdns;
  Location loc;
};

std::string countsText(const std::map<std::string, int>& counts) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : counts) parts.push_back(k + ":" + std::to_string(v));
  return "map[" + Join(parts, " ") + "]";
}

}  // namespace

const std::map<std::string, std::vector<std::string>>& goodRobotDomains() {
  static const std::map<std::string, std::vector<std::string>> table = {
      {"googlebot", {".googlebot.com", ".google.com"}},
      {"bingbot", {".search.msn.com"}},
      {"applebot", {".applebot.apple.com"}},
      {"yandexbot", {".yandex.ru", ".yandex.net", ".yandex.com"}},
      {"duckduckbot", {".duckduckgo.com"}},
  };
  return table;
}

Verdict Classify(std::string_view userAgent, const Behaviour& b, bool blocked) {
  if (blocked) return {std::string(kAttacker), {}};
  std::string ua = ToLower(userAgent);
  if (containsAny(ua, kAppMarkers)) return {std::string(kAppClient), {}};
  for (const auto& [name, suffixes] : goodRobotDomains()) {
    if (ua.find(name) != std::string::npos) return {std::string(kRobotGood), suffixes};
  }
  if (containsAny(ua, kAdCrawlers)) return {std::string(kAdCrawler), {}};
  if (containsAny(ua, kBadRobots)) return {std::string(kRobotBad), {}};
  if (b.StaticHits >= 1 && b.WithReferer >= 1) return {std::string(kFixedUser), {}};
  return {std::string(kUnknown), {}};
}

std::string placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

Result<std::map<std::string, Behaviour>> LoadBehaviour(store::DB& db, const std::vector<std::string>& ips) {
  std::map<std::string, Behaviour> out;
  Status st;
  batches(ips, [&](size_t n, const store::Args& args) {
    std::string sql = std::string(kBehaviourSQL) + placeholders(n) + ") GROUP BY client_ip";
    st = db.Query(sql, args, std::function<void(const store::Row&)>([&](const store::Row& r) {
                    out[r.Text(0)] = Behaviour{r.Int(1), r.Int(2), r.Int(3)};
                  }));
    return static_cast<bool>(st);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status Run(store::DB& db, const config::Config& cfg, Resolver* resolver) {
  std::unique_ptr<Resolver> system;
  if (!resolver) {
    system = NewSystemResolver(kDNSLimit);
    resolver = system.get();
  }

  // 1. Watermarks and newest ids.
  auto webWM = watermark(db, kWebWatermark);
  if (!webWM) return std::unexpected(webWM.error());
  auto authWM = watermark(db, kAuthWatermark);
  if (!authWM) return std::unexpected(authWM.error());
  auto webMax = newestID(db, "access_log");
  if (!webMax) return std::unexpected(webMax.error());
  auto authMax = newestID(db, "auth_fail_log");
  if (!authMax) return std::unexpected(authMax.error());
  bool webNew = webMax->has_value() && **webMax > *webWM;
  bool authNew = authMax->has_value() && **authMax > *authWM;
  if (!webNew && !authNew) {
    log::Printf("INFO classification done: no new access or auth rows (watermarks web={} auth={})", *webWM, *authWM);
    return {};
  }

  // 2. The addresses that sent new rows, each once, in the order first met.
  std::vector<std::string> ips;
  std::unordered_set<std::string> seen;
  if (webNew) {
    if (auto s = collect(db, "SELECT DISTINCT client_ip FROM access_log WHERE id > ? AND id <= ?", *webWM, **webMax,
                         ips, seen);
        !s) {
      return s;
    }
  }
  if (authNew) {
    if (auto s = collect(db, "SELECT DISTINCT client_ip FROM auth_fail_log WHERE id > ? AND id <= ?", *authWM,
                         **authMax, ips, seen);
        !s) {
      return s;
    }
  }

  // 3. Blocked set, behaviour, location reader, profiles.
  std::unordered_set<std::string> blocked;
  if (auto s = db.Query("SELECT client_ip FROM malicious_ip WHERE status = 'blocked'", {},
                        std::function<void(const store::Row&)>(
                            [&](const store::Row& r) { blocked.insert(r.Text(0)); }));
      !s) {
    return s;
  }
  auto behaviour = LoadBehaviour(db, ips);
  if (!behaviour) return std::unexpected(behaviour.error());

  std::unique_ptr<GeoReader> geo;
  std::string geoPath = cfg.Get("geoip", "db_path", "");
  if (!geoPath.empty() && FileExists(geoPath)) {
    auto r = GeoReader::Open(geoPath);
    if (r) {
      geo = std::move(*r);
    } else {
      log::Printf("WARNING: failed to open GeoIP database at {}: {}", geoPath, r.error().message());
    }
  }

  std::vector<Profile> profiles;
  Status st;
  batches(ips, [&](size_t n, const store::Args& args) {
    std::string sql =
        "SELECT client_ip, ua_sample, category FROM ip_profile WHERE client_ip IN (" + placeholders(n) + ")";
    st = db.Query(sql, args, std::function<void(const store::Row&)>([&](const store::Row& r) {
                    profiles.push_back(Profile{r.Text(0), r.Text(1), r.Text(2), "", "", {}});
                  }));
    return static_cast<bool>(st);
  });
  if (!st) return st;

  // 4. Verdicts and locations, with every DNS lookup made before the write
  // transaction, so a slow resolver holds up no other writer.
  std::vector<std::pair<size_t, std::vector<std::string>>> candidates;
  for (size_t i = 0; i < profiles.size(); ++i) {
    Profile& p = profiles[i];
    auto bit = behaviour->find(p.ip);
    Verdict v = Classify(p.ua, bit == behaviour->end() ? Behaviour{} : bit->second, blocked.contains(p.ip));
    p.category = v.Category;
    if (v.Category == kRobotGood) candidates.emplace_back(i, std::move(v.Suffixes));
    p.loc = geoLookup(geo.get(), p.ip);
  }
  for (size_t i = 0; i < candidates.size(); i += kParallelChecks) {
    std::vector<std::future<RDNS>> checks;
    size_t end = std::min(candidates.size(), i + kParallelChecks);
    for (size_t j = i; j < end; ++j) {
      const std::string& ip = profiles[candidates[j].first].ip;
      const auto& suffixes = candidates[j].second;
      try {
        checks.push_back(std::async(std::launch::async, [resolver, &ip, &suffixes] {
          return VerifyRDNS(*resolver, ip, suffixes);
        }));
      } catch (const std::system_error&) {
        // No thread to spare: check this one here.
        std::promise<RDNS> done;
        done.set_value(VerifyRDNS(*resolver, ip, suffixes));
        checks.push_back(done.get_future());
      }
    }
    for (size_t j = i; j < end; ++j) {
      RDNS r = checks[j - i].get();
      Profile& p = profiles[candidates[j].first];
      p.rdns = r.Host;
      if (!r.Confirmed) p.category = std::string(kRobotBad);
    }
  }

  // 5. One transaction for every write.
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  std::string now = FormatLocal(Now());
  std::map<std::string, int> counts;
  std::vector<std::pair<std::string, std::string>> changed;  // for aggregation's address counts
  {
    auto upd = c.Prepare(
        "UPDATE ip_profile SET category = ?, rdns = ?, country = ?, city = ?, latitude = ?, longitude = ?, "
        "updated_at = ? WHERE client_ip = ?");
    if (!upd) return std::unexpected(upd.error());
    for (const Profile& p : profiles) {
      auto r = upd->Run({p.category, cutBytes(p.rdns, 255), cutBytes(p.loc.Country, 5), p.loc.City, p.loc.Lat,
                         p.loc.Lon, now, p.ip});
      if (!r) return std::unexpected(r.error());
      ++counts[p.category];
      if (p.category != p.old) changed.emplace_back(p.ip, p.old);
    }
  }
  if (auto s = aggregator::NoteCategoryChanges(c, changed); !s) return s;

  int backfilled = 0;
  if (geo) {
    std::vector<std::string> missing;
    auto s = c.Query("SELECT client_ip FROM ip_profile WHERE latitude = 0 AND longitude = 0 AND country != '' LIMIT ?",
                     {kBackfillLimit},
                     std::function<void(const store::Row&)>([&](const store::Row& r) {
                       if (!r.IsNull(0)) missing.push_back(r.Text(0));
                     }));
    if (s) {
      for (const std::string& ip : missing) {
        Location loc = geoLookup(geo.get(), ip);
        if (loc.Lat == 0 && loc.Lon == 0) continue;
        auto u = c.Exec(
            "UPDATE ip_profile SET country = CASE WHEN ? != '' THEN ? ELSE country END, city = ?, latitude = ?, "
            "longitude = ? WHERE client_ip = ?",
            {loc.Country, loc.Country, loc.City, loc.Lat, loc.Lon, ip});
        if (u) ++backfilled;
      }
    }
  }

  constexpr std::string_view kStoreWM =
      "INSERT INTO agg_state (name, int_value, updated_at) VALUES (?, ?, qv_now()) "
      "ON CONFLICT(name) DO UPDATE SET int_value = excluded.int_value, updated_at = excluded.updated_at";
  if (authNew) {
    if (auto s = c.Exec(kStoreWM, {kAuthWatermark, **authMax}); !s) return s;
  }
  if (webNew) {
    if (auto s = c.Exec(kStoreWM, {kWebWatermark, **webMax}); !s) return s;
  }
  if (auto s = tx->Commit(); !s) return s;

  log::Printf("INFO classification done: processed {} IPs (web {} -> {}, auth {} -> {}), geo-backfilled {}, counts: {}",
              profiles.size(), *webWM, webNew ? **webMax : *webWM, *authWM, authNew ? **authMax : *authWM, backfilled,
              countsText(counts));
  return {};
}

}  // namespace qv::classifier
