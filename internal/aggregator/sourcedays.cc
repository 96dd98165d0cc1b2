// The per-source day figures (sourcedays.h): added from the new rows of each
// pass, counted again from the whole buffer after a purge.
#include "internal/aggregator/sourcedays.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace qv::aggregator {

namespace {

// What the rows with ?1 < id <= ?2 add to each (day, source, virtual host):
// their counts, and the addresses not seen there among the rows up to ?1
// (with ?1 = 0, every address: a count of the whole buffer into empty
// tables).
constexpr std::string_view kSitesNew = R"(
WITH t AS (
  SELECT DISTINCT source, vhost, strftime('%Y-%m-%d', req_time) AS day, client_ip FROM access_log
  WHERE id > ?1 AND id <= ?2 AND day IS NOT NULL),
u AS (
  SELECT source, vhost, day, COUNT(*) AS n FROM t
  WHERE ?1 = 0 OR NOT EXISTS (
    SELECT 1 FROM access_log o WHERE o.client_ip = t.client_ip AND o.req_time >= t.day
      AND o.req_time < date(t.day, '+1 day') AND +o.id <= ?1 AND +o.source = t.source AND +o.vhost = t.vhost
      AND strftime('%Y-%m-%d', o.req_time) = t.day)
  GROUP BY source, vhost, day),
s AS (
  SELECT source, vhost, strftime('%Y-%m-%d', req_time) AS day, COUNT(*) AS requests,
         SUM(status BETWEEN 400 AND 499) AS e4, SUM(status >= 500) AS e5,
         SUM(status = 500) AS e500, SUM(status = 502) AS e502, SUM(status = 503) AS e503,
         coalesce(SUM(bytes_sent), 0) AS bytes, MAX(CASE WHEN status >= 500 THEN req_time END) AS last5
  FROM access_log WHERE id > ?1 AND id <= ?2 AND day IS NOT NULL
  GROUP BY source, vhost, day)
INSERT INTO source_site_daily (stat_date, source, vhost, requests, unique_ips, err_4xx, err_5xx, err_500, err_502,
                               err_503, bytes_sent, last_5xx)
SELECT s.day, s.source, s.vhost, s.requests, coalesce(u.n, 0), s.e4, s.e5, s.e500, s.e502, s.e503, s.bytes, s.last5
FROM s LEFT JOIN u ON u.source = s.source AND u.vhost = s.vhost AND u.day = s.day
WHERE true
ON CONFLICT (stat_date, source, vhost) DO UPDATE SET
  requests   = requests + excluded.requests,
  unique_ips = unique_ips + excluded.unique_ips,
  err_4xx    = err_4xx + excluded.err_4xx,
  err_5xx    = err_5xx + excluded.err_5xx,
  err_500    = err_500 + excluded.err_500,
  err_502    = err_502 + excluded.err_502,
  err_503    = err_503 + excluded.err_503,
  bytes_sent = bytes_sent + excluded.bytes_sent,
  last_5xx   = CASE WHEN last_5xx IS NULL OR excluded.last_5xx > last_5xx THEN excluded.last_5xx ELSE last_5xx END)";

// The same for the distinct addresses of each (day, source).
constexpr std::string_view kSourcesNew = R"(
WITH t AS (
  SELECT DISTINCT source, strftime('%Y-%m-%d', req_time) AS day, client_ip FROM access_log
  WHERE id > ?1 AND id <= ?2 AND day IS NOT NULL),
u AS (
  SELECT source, day, COUNT(*) AS n FROM t
  WHERE ?1 = 0 OR NOT EXISTS (
    SELECT 1 FROM access_log o WHERE o.client_ip = t.client_ip AND o.req_time >= t.day
      AND o.req_time < date(t.day, '+1 day') AND +o.id <= ?1 AND +o.source = t.source
      AND strftime('%Y-%m-%d', o.req_time) = t.day)
  GROUP BY source, day)
INSERT INTO source_daily (stat_date, source, unique_ips)
SELECT day, source, n FROM u WHERE true
ON CONFLICT (stat_date, source) DO UPDATE SET unique_ips = unique_ips + excluded.unique_ips)";

// A plain insert with no conflict clause: it relies on the tables having been emptied and on each
// (day, source, virtual host) coming up once in the counted rows.
constexpr std::string_view kSiteRow =
    "INSERT INTO source_site_daily (stat_date, source, vhost, requests, unique_ips, err_4xx, err_5xx, err_500, "
    "err_502, err_503, bytes_sent, last_5xx) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kSourceRow = "INSERT INTO source_daily (stat_date, source, unique_ips) VALUES (?, ?, ?)";

// Leaves the stored state row as it is, so a caller has to fill the tables again and then record
// what they hold.
Status clear(store::Conn& c) {
  if (auto s = c.Exec("DELETE FROM source_site_daily"); !s) return s;
  return c.Exec("DELETE FROM source_daily");
}

// Begins no transaction of its own: the deletes and the inserts land together only if the caller
// has one open on c.
Status writeCounted(store::Conn& c, const SourceDayCounts& counted) {
  if (auto s = clear(c); !s) return s;
  auto site = c.Prepare(kSiteRow);
  if (!site) return std::unexpected(site.error());
  for (const auto& r : counted.sites) {
    // A day without a 5xx answer is bound as an empty optional rather than as empty text, to match
    // the NULL that MAX(CASE ...) leaves in kSitesNew and that its upsert tests for.
    std::optional<std::string> last;
    if (!r.last5xx.empty()) last = r.last5xx;
    if (auto s = site->Run({r.day, r.source, r.vhost, r.requests, r.uniqueIPs, r.err4xx, r.err5xx, r.e500, r.e502,
                            r.e503, r.bytes, last});
        !s) {
      return std::unexpected(s.error());
    }
  }
  auto source = c.Prepare(kSourceRow);
  if (!source) return std::unexpected(source.error());
  for (const auto& r : counted.sources) {
    if (auto s = source->Run({r.day, r.source, r.uniqueIPs}); !s) return std::unexpected(s.error());
  }
  return {};
}

// Sorted, without repeats.
void distinct(std::vector<uint64_t>& keys) {
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

// Finds the row's site through the per-host memory lastSite_ and goes to the hash map only when
// the host's source or day changes. Each siteKey must stand for one (virtual host, day), since
// vhost and day are stored only when the site is first met.
void SourceDayCounter::Add(std::string_view source, uint32_t siteKey, uint32_t vhost, uint32_t day, uint32_t ip,
                           int64_t status, int64_t bytes, std::string_view when) {
  // Rows come in runs of one source (one log file at a time), and a virtual
  // host's rows mostly in runs of one day.
  if (!anySource_ || source != lastSource_) {
    lastSourceID_ = static_cast<uint32_t>(sources_.Of(source));
    lastSource_ = source;
    // Without this flag an empty first source would equal the initial lastSource_ and take number
    // 0 without being interned.
    anySource_ = true;
  }
  const uint32_t src = lastSourceID_;
  // The table is indexed by the host number itself. It grows before the reference below is taken,
  // as a resize may move the elements.
  if (vhost >= lastSite_.size()) lastSite_.resize(vhost + 1);
  lastSite& seen = lastSite_[vhost];
  if (!seen.valid || seen.source != src || seen.day != day) {
    // Source in the high half, siteKey in the low: source 2 with siteKey 5 gives 2 * 2^32 + 5. The
    // index offered is the current size of sites_, which is where the element appended next will
    // sit if the key is new.
    auto [it, fresh] = siteIndex_.try_emplace((uint64_t{src} << 32) | siteKey, static_cast<uint32_t>(sites_.size()));
    if (fresh) {
      sites_.emplace_back();
      sites_.back().source = src, sites_.back().vhost = vhost, sites_.back().day = day;
    }
    seen = {true, src, day, it->second};
  }
  site& s = sites_[seen.index];
  ++s.requests;
  s.bytes += bytes;
  // The same bounds as the SQL: 499 is still a 4xx, and a status of 600 counts as a 5xx.
  if (status >= 400 && status <= 499) ++s.err4xx;
  if (status >= 500) {
    ++s.err5xx;
    if (status == 500) ++s.e500;
    if (status == 502) ++s.e502;
    if (status == 503) ++s.e503;
    // Text order is time order for fixed-width times, and the initial empty text is below them
    // all.
    if (when > s.last5xx) s.last5xx = when;
  }
  siteIPs_.Add(seen.index, ip);
}

// Meant to be called once, after the last Add: it sorts the gathered keys in place and moves the
// last5xx texts out of sites_.
SourceDayCounts SourceDayCounter::Finish(const Interner& vhosts, const Interner& days) {
  SourceDayCounts out;
  std::vector<uint64_t>& siteIPs = siteIPs_.Keys();
  distinct(siteIPs);
  std::vector<int64_t> siteUnique(sites_.size());
  // Each (site, address) once: the (source, day, address) triples come from
  // these, far fewer than the rows.
  std::unordered_map<uint64_t, uint32_t> sourceDayIndex;
  std::vector<std::pair<uint32_t, uint32_t>> sourceDays;  // (source, day)
  std::vector<uint32_t> siteSourceDay(sites_.size());
  // Numbers the (source, day) pairs in order of first appearance and notes each site's number, so
  // sites that differ only in virtual host share one.
  for (size_t i = 0; i < sites_.size(); ++i) {
    const site& s = sites_[i];
    auto [it, fresh] =
        sourceDayIndex.try_emplace((uint64_t{s.source} << 32) | s.day, static_cast<uint32_t>(sourceDays.size()));
    if (fresh) sourceDays.emplace_back(s.source, s.day);
    siteSourceDay[i] = it->second;
  }
  std::vector<uint64_t> sourceDayIPs;
  sourceDayIPs.reserve(siteIPs.size());
  // The high half of a key is the site index, the low half the address. If sites 0 and 1 are two
  // hosts of the same source and day, address 7 on both counts once for each site, but gives the
  // same source-day key twice.
  for (uint64_t k : siteIPs) {
    ++siteUnique[k >> 32];
    sourceDayIPs.push_back((uint64_t{siteSourceDay[k >> 32]} << 32) | (k & 0xffffffff));
  }
  for (size_t i = 0; i < sites_.size(); ++i) {
    site& s = sites_[i];
    out.sites.push_back({days.Text(s.day), sources_.Text(s.source), vhosts.Text(s.vhost), s.requests, siteUnique[i],
                         s.err4xx, s.err5xx, s.e500, s.e502, s.e503, s.bytes, std::move(s.last5xx)});
  }
  // Drops the repeats of addresses seen on several hosts, which adding up the sites' unique counts
  // would count more than once.
  distinct(sourceDayIPs);
  std::vector<int64_t> sourceUnique(sourceDays.size());
  for (uint64_t k : sourceDayIPs) ++sourceUnique[k >> 32];
  for (size_t i = 0; i < sourceDays.size(); ++i) {
    out.sources.push_back({days.Text(sourceDays[i].second), sources_.Text(sourceDays[i].first), sourceUnique[i]});
  }
  return out;
}

// Tables and state row are written by separate statements, so they stay in step only inside a
// transaction of the caller's.
Status UpdateSourceDays(store::Conn& c, int64_t top, int64_t purges, const SourceDayCounts* counted) {
  auto done = [&]() {
    nlohmann::ordered_json j;
    j["access_id"] = top;
    j["purges"] = purges;
    return c.Exec("INSERT INTO app_settings (name, value) VALUES (?, ?) "
                  "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                  {kSourceDaysState, j.dump()});
  };
  // The stored state is not consulted here, since every row is replaced.
  if (counted) {
    if (auto s = writeCounted(c, *counted); !s) return s;
    return done();
  }
  auto stored = c.QueryText("SELECT value FROM app_settings WHERE name = ?", {kSourceDaysState});
  if (!stored) return std::unexpected(stored.error());
  // What the tables hold: rows up to access_id, with purges purges by then.
  std::optional<int64_t> held;
  // With exceptions off, unreadable JSON yields a value that is not an object, so held stays empty
  // and the buffer is recounted. The same happens when the purge count differs or access_id lies
  // above top.
  if (*stored) {
    auto j = nlohmann::json::parse(**stored, nullptr, false);
    if (j.is_object() && j.contains("access_id") && j["access_id"].is_number_integer() && j.contains("purges") &&
        j["purges"].is_number_integer() && j["purges"].get<int64_t>() == purges &&
        j["access_id"].get<int64_t>() <= top) {
      held = j["access_id"].get<int64_t>();
    }
  }
  if (held && *held == top) return {};
  // The statements below add to rows already present, so a count from 0 must start from empty
  // tables.
  if (!held) {
    if (auto s = clear(c); !s) return s;
  }
  // With 1000 held and top 1200, rows 1001 to 1200 are added, and an address counts as new only if
  // no row up to 1000 has it in the same group.
  const int64_t from = held.value_or(0);
  if (auto s = c.Exec(kSitesNew, {from, top}); !s) return s;
  if (auto s = c.Exec(kSourcesNew, {from, top}); !s) return s;
  return done();
}

// A cutoff of "2024-05-10 03:00:00" drops the days before 2024-05-10. The cutoff's own day keeps
// its old figures until the next pass, which finds no state row, clears both tables and recounts.
Status PurgeSourceDays(store::Conn& c, std::string_view cutoff) {
  const std::string day(cutoff.substr(0, 10));
  if (auto s = c.Exec("DELETE FROM source_site_daily WHERE stat_date < ?", {day}); !s) return s;
  if (auto s = c.Exec("DELETE FROM source_daily WHERE stat_date < ?", {day}); !s) return s;
  // A pass that ran while the buffer was being cut counted rows that are
  // gone now: the next one counts again.
  return c.Exec("DELETE FROM app_settings WHERE name = ?", {kSourceDaysState});
}

}  // namespace qv::aggregator
