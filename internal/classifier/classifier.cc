/*
 * Gives profiled client addresses a category and a location, working in passes over log rows above
 * two stored watermarks. Run picks the resolver and the verdict memory and repeats runOnce until
 * an attempt completes. runOnce gathers the addresses, judges them with Classify from user agent,
 * block state and stored requests, and has claimed good robots confirmed through DNS. Reads and
 * lookups come first; the profiles, the category changes for aggregation and the watermarks then
 * go into one transaction, so an error leaves all of them as they were.
 */
#include "internal/classifier/classifier.h"

#include <algorithm>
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

// Addresses bound into one IN list, which limits the parameters and length of a statement however
// many addresses a pass has.
constexpr size_t kBatch = 400;
constexpr int kBackfillLimit = 500;
// Good-robot candidates confirmed at the same time, each with its own lookups.
constexpr size_t kParallelChecks = 8;

// Compared with a lower-cased user agent, so entries here and in the two lists below must be lower
// case to match.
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

// Left open after the parenthesis: LoadBehaviour appends the markers, the closing parenthesis and
// the GROUP BY. LIKE ignores ASCII case in SQLite, so /a.CSS counts as static, while /q.jsx does
// not end in .js and does not count.
constexpr std::string_view kBehaviourSQL =
    "SELECT client_ip, "
    "SUM(CASE WHEN path LIKE '%.css' OR path LIKE '%.js' OR path LIKE '%.png' OR path LIKE '%.jpg' "
    "OR path LIKE '%.jpeg' OR path LIKE '%.gif' OR path LIKE '%.svg' OR path LIKE '%.ico' "
    "OR path LIKE '%.woff' OR path LIKE '%.woff2' OR path LIKE '%.ttf' OR path LIKE '%.webp' "
    "THEN 1 ELSE 0 END) AS static_hits, "
    "SUM(CASE WHEN referer != '' AND referer != '-' THEN 1 ELSE 0 END) AS with_referer, "
    "COUNT(*) AS reqs "
    "FROM access_log WHERE client_ip IN (";

// On the handle, or on the connection of a transaction.
template <typename Q>
Result<int64_t> watermark(Q& db, std::string_view name) {
  auto v = db.QueryInt("SELECT int_value FROM agg_state WHERE name = ?", {name});
  if (!v) return std::unexpected(v.error());
  // A watermark that was not stored yet reads as 0, so a first pass takes in the whole log.
  return v->value_or(0);
}

Result<std::optional<int64_t>> newestID(store::DB& db, std::string_view table) {
  // table is one of two fixed names.
  return db.QueryInt(std::string("SELECT MAX(id) FROM ") + std::string(table));
}

// Takes ids above from and up to and including to, so the row at the watermark is not read twice.
// seen is shared between calls: an address found in both logs enters ips once.
Status collect(store::DB& db, std::string_view sql, int64_t from, int64_t to, std::vector<std::string>& ips,
               std::unordered_set<std::string>& seen) {
  return db.Query(sql, {from, to}, std::function<void(const store::Row&)>([&](const store::Row& r) {
                    std::string ip = r.Text(0);
                    if (seen.insert(ip).second) ips.push_back(std::move(ip));
                  }));
}

// Hands fn slices of at most kBatch addresses, as a count and matching arguments, until it returns
// false: 402 addresses give calls of 400 and 2, and an empty list gives none.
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
  std::string old;      // the stored category
  std::string oldRdns;  // the stored host name
  bool keep = false;    // its good-robot check did not finish: the stored verdict stands
  std::string category;
  std::string rdns;
  Location loc;
};

// std::map iterates in key order, so the same counts give the same text, such as map[attacker:1
// unknown:2].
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

// The order carries meaning. googlebot and ahrefsbot both contain the word bot, so the good-robot
// table and the ad crawlers have to be tried before kBadRobots. robot_good is a claim made by the
// user agent alone; runOnce turns it into robot_bad when DNS does not confirm it.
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
  // A failed batch leaves its error in st and stops the loop. Addresses without access_log rows
  // get no entry, because GROUP BY yields no group for them.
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

namespace {

// The extension list must stay equal to the one in kBehaviourSQL, or the two ways of reading
// behaviour would give different verdicts.
constexpr std::string_view kHasStaticSQL =
    "SELECT EXISTS (SELECT 1 FROM access_log WHERE client_ip = ? AND (path LIKE '%.css' OR path LIKE '%.js' "
    "OR path LIKE '%.png' OR path LIKE '%.jpg' OR path LIKE '%.jpeg' OR path LIKE '%.gif' OR path LIKE '%.svg' "
    "OR path LIKE '%.ico' OR path LIKE '%.woff' OR path LIKE '%.woff2' OR path LIKE '%.ttf' OR path LIKE '%.webp'))";
constexpr std::string_view kHasRefererSQL =
    "SELECT EXISTS (SELECT 1 FROM access_log WHERE client_ip = ? AND referer != '' AND referer != '-')";

// As much of each profile's Behaviour as its verdict depends on: nothing
// when its user agent or block decides, else whether it has a static request
// and, when it has, whether it has a request with a referer (each a count of
// 0 or 1). Classify gives the same verdict as with the whole Behaviour, and an
// address's rows are read only up to the first that answers the question.
Result<std::map<std::string, Behaviour>> decidingBehaviour(store::DB& db, const std::vector<Profile>& profiles,
                                                           const std::unordered_set<std::string>& blocked) {
  std::map<std::string, Behaviour> out;
  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto hasStatic = (*lease)->Prepare(kHasStaticSQL);
  if (!hasStatic) return std::unexpected(hasStatic.error());
  auto hasReferer = (*lease)->Prepare(kHasRefererSQL);
  if (!hasReferer) return std::unexpected(hasReferer.error());
  auto exists = [](store::Stmt& st, const std::string& ip) -> Result<int64_t> {
    if (auto b = st.Bind({ip}); !b) return std::unexpected(b.error());
    auto row = st.Step();
    if (!row) return std::unexpected(row.error());
    int64_t v = *row ? st.row().Int(0) : 0;
    st.Reset();
    return v;
  };
  for (const Profile& p : profiles) {
    const bool isBlocked = blocked.contains(p.ip);
    // Classify is tried with no counts and with both conditions met. curl/8.0 gives robot_bad both
    // times, so its log rows are not read; a plain browser gives unknown and then fixed_user, so
    // they are.
    if (Classify(p.ua, {}, isBlocked).Category == Classify(p.ua, {1, 1, 0}, isBlocked).Category) continue;
    Behaviour b;
    auto s = exists(*hasStatic, p.ip);
    if (!s) return std::unexpected(s.error());
    b.StaticHits = *s;
    if (b.StaticHits > 0) {
      auto r = exists(*hasReferer, p.ip);
      if (!r) return std::unexpected(r.error());
      b.WithReferer = *r;
    }
    out[p.ip] = b;
  }
  return out;
}

}  // namespace

namespace {

constexpr int kAttempts = 3;

// One attempt at a pass. Gives false, having written nothing, when another
// pass moved the watermarks since this one read them (unless last is set:
// the last attempt writes whatever it found).
Result<bool> runOnce(store::DB& db, const config::Config& cfg, std::chrono::milliseconds budget,
                     const std::shared_ptr<Resolver>& resolver, VerdictMemory& mem, bool last) {
  VerdictMemory* memory = &mem;
  // 1. Watermarks and newest ids.
  auto webWM = watermark(db, kWebWatermark);
  if (!webWM) return std::unexpected(webWM.error());
  auto authWM = watermark(db, kAuthWatermark);
  if (!authWM) return std::unexpected(authWM.error());
  auto webMax = newestID(db, "access_log");
  if (!webMax) return std::unexpected(webMax.error());
  auto authMax = newestID(db, "auth_fail_log");
  if (!authMax) return std::unexpected(authMax.error());
  // The newest ids read above bound the whole attempt: rows logged later have higher ids and wait
  // for a later read, and these same values become the new watermarks. An empty table has no
  // newest id and counts as nothing new.
  bool webNew = webMax->has_value() && **webMax > *webWM;
  bool authNew = authMax->has_value() && **authMax > *authWM;
  // Claimed good robots whose check an earlier pass gave up waiting for.
  std::vector<std::string> pending = memory->Pending();
  // Pending addresses alone are enough to go on, since they need another check even when they sent
  // nothing new.
  if (!webNew && !authNew && pending.empty()) {
    log::Printf("INFO classification done: no new access or auth rows (watermarks web={} auth={})", *webWM, *authWM);
    return true;
  }

  // 2. The addresses that sent new rows, each once, in the order first met.
  std::vector<std::string> ips;
  std::unordered_set<std::string> seen;
  if (webNew) {
    if (auto s = collect(db, "SELECT DISTINCT client_ip FROM access_log WHERE id > ? AND id <= ?", *webWM, **webMax,
                         ips, seen);
        !s) {
      return std::unexpected(s.error());
    }
  }
  if (authNew) {
    if (auto s = collect(db, "SELECT DISTINCT client_ip FROM auth_fail_log WHERE id > ? AND id <= ?", *authWM,
                         **authMax, ips, seen);
        !s) {
      return std::unexpected(s.error());
    }
  }

  for (std::string& ip : pending) {
    if (seen.insert(ip).second) ips.push_back(std::move(ip));
  }

  // 3. Blocked set, location reader, profiles, behaviour.
  std::unordered_set<std::string> blocked;
  if (auto s = db.Query("SELECT client_ip FROM malicious_ip WHERE status = 'blocked'", {},
                        std::function<void(const store::Row&)>(
                            [&](const store::Row& r) { blocked.insert(r.Text(0)); }));
      !s) {
    return std::unexpected(s.error());
  }
  std::unique_ptr<GeoReader> geo;
  std::string geoPath = cfg.Get("geoip", "db_path", "");
  // A missing or unreadable database does not fail the pass; geo stays null and the addresses get
  // an empty location, which also replaces a stored one.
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
  // Addresses without an ip_profile row drop out here. Nothing below inserts one, while the
  // watermark still moves past their log rows.
  batches(ips, [&](size_t n, const store::Args& args) {
    std::string sql = "SELECT client_ip, ua_sample, category, rdns FROM ip_profile WHERE client_ip IN (" +
                      placeholders(n) + ")";
    st = db.Query(sql, args, std::function<void(const store::Row&)>([&](const store::Row& r) {
                    profiles.push_back(Profile{r.Text(0), r.Text(1), r.Text(2), r.Text(3), false, "", "", {}});
                  }));
    return static_cast<bool>(st);
  });
  if (!st) return std::unexpected(st.error());
  auto behaviour = g_wholeBehaviour ? LoadBehaviour(db, ips) : decidingBehaviour(db, profiles, blocked);
  if (!behaviour) return std::unexpected(behaviour.error());

  // 4. Verdicts and locations, with every DNS lookup made before the write
  // transaction, so a slow resolver holds up no other writer.
  std::vector<std::pair<size_t, std::vector<std::string>>> candidates;
  for (size_t i = 0; i < profiles.size(); ++i) {
    Profile& p = profiles[i];
    auto bit = behaviour->find(p.ip);
    // A missing entry stands for zero counts. That does not alter the verdict: decidingBehaviour
    // leaves out addresses whose counts cannot matter, LoadBehaviour those without rows.
    Verdict v = Classify(p.ua, bit == behaviour->end() ? Behaviour{} : bit->second, blocked.contains(p.ip));
    p.category = v.Category;
    if (v.Category == kRobotGood) candidates.emplace_back(i, std::move(v.Suffixes));
    p.loc = geoLookup(geo.get(), p.ip);
  }
  const TimePoint now0 = Now();
  std::vector<RDNSCheck> jobs;
  std::vector<size_t> jobProfile;
  for (auto& [i, suffixes] : candidates) {
    Profile& p = profiles[i];
    // A remembered answer is used in either direction: an unconfirmed one makes the claim
    // robot_bad without a new lookup.
    if (auto known = memory->Get(p.ip, now0)) {
      p.rdns = known->Host;
      if (!known->Confirmed) p.category = std::string(kRobotBad);
      continue;
    }
    jobs.push_back({p.ip, std::move(suffixes)});
    // jobProfile runs parallel to jobs, so results[j] belongs to profiles[jobProfile[j]]; both
    // must grow together.
    jobProfile.push_back(i);
  }
  auto results = verifyWithin(resolver, std::move(jobs), budget, kParallelChecks);
  int unfinished = 0;
  for (size_t j = 0; j < results.size(); ++j) {
    Profile& p = profiles[jobProfile[j]];
    if (!results[j] || results[j]->Deferred) {
      // Not checked in time: the stored verdict stands until a later pass.
      p.keep = true;
      memory->AddPending(p.ip);
      ++unfinished;
      continue;
    }
    // Stamped with a fresh Now(), since the lookups may have used up the budget since now0. The
    // answers are kept even if this attempt is given up below, so the next attempt can use them
    // instead of asking again.
    memory->Put(p.ip, *results[j], Now());
    p.rdns = results[j]->Host;
    if (!results[j]->Confirmed) p.category = std::string(kRobotBad);
  }
  if (unfinished > 0) {
    log::Printf(
        "WARNING: [classifier] DNS checks of {} claimed good robots did not finish within {} ms; they keep their "
        "stored verdict and are checked again next pass",
        unfinished, budget.count());
  }

  // 5. One transaction for every write.
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  std::string now = FormatLocal(Now());
  std::map<std::string, int> counts;
  std::vector<std::pair<std::string, std::string>> changed;  // for aggregation's address counts
  // Reading the watermarks again on the transaction's connection shows whether another pass
  // committed since step 1. This attempt has written nothing yet, so giving false leaves the
  // tables alone.
  if (!last) {
    auto web = watermark(c, kWebWatermark);
    if (!web) return std::unexpected(web.error());
    auto auth = watermark(c, kAuthWatermark);
    if (!auth) return std::unexpected(auth.error());
    if (*web != *webWM || *auth != *authWM) return false;
  }
  {
    // The stored verdicts as they stand now, under the write lock: what
    // aggregation last counted each address under, and what a verdict that
    // could not be checked in time keeps.
    auto cur = c.Prepare("SELECT category, rdns FROM ip_profile WHERE client_ip = ?");
    if (!cur) return std::unexpected(cur.error());
    auto upd = c.Prepare(
        "UPDATE ip_profile SET category = ?, rdns = ?, country = ?, city = ?, latitude = ?, longitude = ?, "
        "updated_at = ? WHERE client_ip = ?");
    if (!upd) return std::unexpected(upd.error());
    for (Profile& p : profiles) {
      if (auto b = cur->Bind({p.ip}); !b) return std::unexpected(b.error());
      auto row = cur->Step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        p.old = cur->row().Text(0);
        p.oldRdns = cur->row().Text(1);
      }
      cur->Reset();
      // The kept verdict is the one just read under the lock, not the one from step 3, which
      // another pass may have replaced.
      if (p.keep) {
        p.category = p.old;
        p.rdns = p.oldRdns;
      }
      // The location is written for kept verdicts too; just category and rdns are held back.
      // cutBytes limits the host name to 255 bytes and the country to 5 without splitting a
      // character.
      auto r = upd->Run({p.category, cutBytes(p.rdns, 255), cutBytes(p.loc.Country, 5), p.loc.City, p.loc.Lat,
                         p.loc.Lon, now, p.ip});
      if (!r) return std::unexpected(r.error());
      ++counts[p.category];
      if (*row && p.category != p.old) changed.emplace_back(p.ip, p.old);
    }
  }
  // Noted in the same transaction, so aggregation's notes and the stored categories change
  // together or not at all.
  if (auto s = aggregator::NoteCategoryChanges(c, changed); !s) return std::unexpected(s.error());

  int backfilled = 0;
  if (geo) {
    std::vector<std::string> missing;
    auto s = c.Query("SELECT client_ip FROM ip_profile WHERE latitude = 0 AND longitude = 0 AND country != '' LIMIT ?",
                     {kBackfillLimit},
                     std::function<void(const store::Row&)>([&](const store::Row& r) {
                       if (!r.IsNull(0)) missing.push_back(r.Text(0));
                     }));
    // The back-fill is best effort: a failed select or update is not counted and does not fail the
    // pass. The addresses are collected before the first update, so the table is not changed while
    // the select runs over it.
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
  // Stores the id that bounded collect, in the same transaction as the verdicts; a log without new
  // rows keeps its watermark row untouched.
  if (authNew) {
    if (auto s = c.Exec(kStoreWM, {kAuthWatermark, **authMax}); !s) return std::unexpected(s.error());
  }
  if (webNew) {
    if (auto s = c.Exec(kStoreWM, {kWebWatermark, **webMax}); !s) return std::unexpected(s.error());
  }
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());

  log::Printf("INFO classification done: processed {} IPs (web {} -> {}, auth {} -> {}), geo-backfilled {}, counts: {}",
              profiles.size(), *webWM, webNew ? **webMax : *webWM, *authWM, authNew ? **authMax : *authWM, backfilled,
              countsText(counts));
  return true;
}

}  // namespace

// A caller's resolver without a memory gets one that lasts for this call, so its answers cannot
// mix with the system resolver's. With neither given, the static pair carries answers and pending
// addresses from pass to pass.
Status Run(store::DB& db, const config::Config& cfg, const DNSPolicy& dns) {
  std::shared_ptr<Resolver> resolver = dns.resolver;
  VerdictMemory passMemory;
  VerdictMemory* memory = dns.memory;
  if (!resolver) {
    static const std::shared_ptr<Resolver> system = NewSystemResolver(kDNSLimit);
    static VerdictMemory systemMemory;
    resolver = system;
    if (!memory) memory = &systemMemory;
  }
  if (!memory) memory = &passMemory;
  // Reads and lookups happen before the write transaction; a pass that finds
  // the watermarks moved by another pass meanwhile starts again from them.
  for (int attempt = 1;; ++attempt) {
    // The loop ends by the third attempt at the latest, because runOnce gives false only when last
    // is not set.
    auto done = runOnce(db, cfg, dns.budget, resolver, *memory, attempt == kAttempts);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }

}

}  // namespace qv::classifier
