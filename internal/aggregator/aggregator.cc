#include "internal/aggregator/aggregator.h"

#include <sqlite3.h>

#include <functional>
#include <optional>
#include <tuple>

#include <nlohmann/json.hpp>

#include "internal/aggregator/count.h"
#include "internal/base/log.h"

namespace qv::aggregator {

namespace {

// An hourly row's values replace the stored ones, except that an hour that
// began before the buffer cut-off ?1 (it lost rows to a purge) never shrinks.
#define QV_HOURLY_UPSERT                                                                                          \
  "\nON CONFLICT(vhost, stat_hour) DO UPDATE SET\n"                                                               \
  "  requests   = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(requests, excluded.requests) ELSE "               \
  "excluded.requests END,\n"                                                                                      \
  "  unique_ips = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(unique_ips, excluded.unique_ips) ELSE "           \
  "excluded.unique_ips END,\n"                                                                                    \
  "  bytes_sent = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(bytes_sent, excluded.bytes_sent) ELSE "           \
  "excluded.bytes_sent END,\n"                                                                                    \
  "  err_4xx    = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(err_4xx, excluded.err_4xx) ELSE excluded.err_4xx " \
  "END,\n"                                                                                                        \
  "  err_5xx    = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(err_5xx, excluded.err_5xx) ELSE excluded.err_5xx " \
  "END"

// The same for a per-address daily row and its partly purged day.
#define QV_IP_DAILY_UPSERT                                                                                     \
  "\nON CONFLICT(stat_date, client_ip) DO UPDATE SET\n"                                                        \
  "  requests      = CASE WHEN ip_daily_stats.stat_date || ' 00:00:00' < ?1 THEN max(requests, "               \
  "excluded.requests) ELSE excluded.requests END,\n"                                                           \
  "  err_403_404   = CASE WHEN ip_daily_stats.stat_date || ' 00:00:00' < ?1 THEN max(err_403_404, "            \
  "excluded.err_403_404) ELSE excluded.err_403_404 END,\n"                                                     \
  "  err_404_paths = CASE WHEN ip_daily_stats.stat_date || ' 00:00:00' < ?1 THEN max(err_404_paths, "          \
  "excluded.err_404_paths) ELSE excluded.err_404_paths END"

// Daily rows for the days that only stats_hourly still remembers (older
// databases, and days before the first day of the buffer).
constexpr std::string_view kBackfillDaily = R"(
INSERT OR IGNORE INTO stats_vhost_daily (vhost, stat_date, requests, unique_ips)
SELECT vhost, strftime('%Y-%m-%d', stat_hour) AS day, SUM(requests), SUM(unique_ips)
FROM stats_hourly
WHERE strftime('%Y-%m-%d', stat_hour) <
      COALESCE((SELECT strftime('%Y-%m-%d', MIN(req_time)) FROM access_log), '9999-12-31')
GROUP BY vhost, day)";

// Every (vhost, hour) of the buffer, recomputed. ?1 is the buffer cut-off:
// an hour that began before it lost rows to the purge, so its stored counts
// (taken while the hour was whole) are kept when they are larger. A plain
// scan of the buffer beats walking an index into it here.
constexpr std::string_view kHourly = R"(
INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips, bytes_sent, err_4xx, err_5xx)
SELECT vhost, strftime('%Y-%m-%d %H:00:00', req_time) AS hour, COUNT(*), COUNT(DISTINCT client_ip),
       coalesce(SUM(bytes_sent), 0),
       SUM(CASE WHEN status BETWEEN 400 AND 499 THEN 1 ELSE 0 END),
       SUM(CASE WHEN status BETWEEN 500 AND 599 THEN 1 ELSE 0 END)
FROM access_log NOT INDEXED
WHERE strftime('%Y-%m-%d %H:00:00', req_time) IS NOT NULL
GROUP BY vhost, hour
)" QV_HOURLY_UPSERT;

// Distinct addresses per (vhost, day) of the buffer, by the categories as
// they stand now, counted in one pass over the buffer and laid onto the daily
// rows. ?1 is the buffer cut-off (see kHourly). A daily row for which the
// buffer holds no rows at all keeps what it has.
// The distinct-address columns of a daily row set from the counts n of its
// (vhost, day); a partly purged day (?1, see kHourly) never shrinks.
#define QV_DISTINCT_SET \
  "  unique_ips   = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.unique_ips, n.u) ELSE n.u END,\n" \
  "  attacker_ips = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.attacker_ips, n.att) ELSE n.att END,\n" \
  "  robot_ips    = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.robot_ips, n.rob) ELSE n.rob END,\n" \
  "  fixed_ips    = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.fixed_ips, n.fix) ELSE n.fix END,\n" \
  "  app_ips      = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.app_ips, n.app) ELSE n.app END\n"

// The distinct-address counts of a set of access_log rows a, left-joined to
// ip_profile p.
#define QV_DISTINCT_COUNTS \
  "COUNT(DISTINCT a.client_ip) AS u,\n" \
  "COUNT(DISTINCT CASE WHEN p.category = 'attacker' THEN a.client_ip END) AS att,\n" \
  "COUNT(DISTINCT CASE WHEN p.category IN ('robot_good','robot_bad','ad_crawler') THEN a.client_ip END) AS rob,\n" \
  "COUNT(DISTINCT CASE WHEN p.category = 'fixed_user' THEN a.client_ip END) AS fix,\n" \
  "COUNT(DISTINCT CASE WHEN p.category = 'app_client' THEN a.client_ip END) AS app\n"

// Distinct addresses per (vhost, day) of the buffer, by the categories as
// they stand now, counted in one pass over the buffer and laid onto the daily
// rows. ?1 is the buffer cut-off (see kHourly). A daily row for which the
// buffer holds no rows at all keeps what it has.
constexpr std::string_view kUniqueIps =
    "UPDATE stats_vhost_daily AS d SET\n" QV_DISTINCT_SET
    "FROM (\n"
    "  SELECT a.vhost AS vhost, strftime('%Y-%m-%d', a.req_time) AS day,\n" QV_DISTINCT_COUNTS
    "  FROM access_log AS a NOT INDEXED LEFT JOIN ip_profile p ON p.client_ip = a.client_ip\n"
    "  WHERE strftime('%Y-%m-%d', a.req_time) IS NOT NULL\n"
    "  GROUP BY a.vhost, day\n"
    ") AS n\n"
    "WHERE n.vhost = d.vhost AND n.day = d.stat_date";

// Per-address daily counters of the buffer's days; values replace the stored
// ones, except that a partly purged day (?1, see kHourly) never shrinks.
constexpr std::string_view kIpDaily = R"(
INSERT INTO ip_daily_stats (stat_date, client_ip, requests, err_403_404, err_404_paths)
SELECT strftime('%Y-%m-%d', req_time) AS day, client_ip, COUNT(*),
       SUM(CASE WHEN status IN (403, 404) THEN 1 ELSE 0 END),
       COUNT(DISTINCT CASE WHEN status = 404 THEN path END)
FROM access_log
WHERE strftime('%Y-%m-%d', req_time) IS NOT NULL
GROUP BY day, client_ip
)" QV_IP_DAILY_UPSERT;

// ---- the same recomputations, limited to what changed ----
//
// Between two passes the buffer only grows (ids above the recount watermark
// ?2, up to the newest id ?3) unless daily maintenance purges it, which moves
// the recorded cut-off ?1; a pass that finds the cut-off moved since the last
// one runs the whole-buffer forms above once. Otherwise:
// - an hour or a (day, address) is recomputed only when new rows fall in it;
// - requests, 403/404 answers and distinct 404 paths of a (day, address)
//   grow by what its new rows add;
// - the distinct-address counts of a (vhost, day) grow by the (vhost, day,
//   address) triples that first appear among the new rows, and move between
//   categories for the addresses whose category changed since the last pass
//   (listed by classification, see NoteCategoryChanges);
// - a period that began before the cut-off is recomputed whole, under the
//   never-shrink rule, whenever it is touched.
// Every time text is compared as written by collection (fixed-width local
// time), so a day's or an hour's rows are one range of the req_time indexes.

// Hours that new rows fall in, recomputed from the buffer (as kHourly).
constexpr std::string_view kHourlyNew = R"(
WITH t AS (
  SELECT DISTINCT vhost, strftime('%Y-%m-%d %H:00:00', req_time) AS hour FROM access_log
  WHERE id > ?2 AND id <= ?3 AND hour IS NOT NULL)
INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips, bytes_sent, err_4xx, err_5xx)
SELECT t.vhost, t.hour, COUNT(*), COUNT(DISTINCT a.client_ip), coalesce(SUM(a.bytes_sent), 0),
       SUM(CASE WHEN a.status BETWEEN 400 AND 499 THEN 1 ELSE 0 END),
       SUM(CASE WHEN a.status BETWEEN 500 AND 599 THEN 1 ELSE 0 END)
FROM t JOIN access_log a ON a.vhost = t.vhost AND a.req_time >= t.hour
  AND a.req_time < strftime('%Y-%m-%d %H:00:00', t.hour, '+1 hour')
WHERE strftime('%Y-%m-%d %H:00:00', a.req_time) = t.hour
GROUP BY t.vhost, t.hour
)" QV_HOURLY_UPSERT;

// The number of (vhost, hour) groups the buffer holds: what the whole-buffer
// statement reports as its row count.
constexpr std::string_view kHourlyGroups = R"(
SELECT COUNT(*) FROM stats_hourly h
WHERE h.stat_hour >= (SELECT strftime('%Y-%m-%d %H:00:00', MIN(req_time)) FROM access_log)
  AND EXISTS (SELECT 1 FROM access_log a WHERE a.vhost = h.vhost AND a.req_time >= h.stat_hour
                AND a.req_time < strftime('%Y-%m-%d %H:00:00', h.stat_hour, '+1 hour')
                AND strftime('%Y-%m-%d %H:00:00', a.req_time) = h.stat_hour))";

// Requests and 403/404 answers of the new rows, added to their (day,
// address) rows outside partly purged days.
constexpr std::string_view kIpDailyAdd = R"(
INSERT INTO ip_daily_stats (stat_date, client_ip, requests, err_403_404, err_404_paths)
SELECT strftime('%Y-%m-%d', req_time) AS day, client_ip, COUNT(*),
       SUM(CASE WHEN status IN (403, 404) THEN 1 ELSE 0 END), 0
FROM access_log
WHERE id > ?2 AND id <= ?3 AND strftime('%Y-%m-%d', req_time) IS NOT NULL
  AND strftime('%Y-%m-%d', req_time) || ' 00:00:00' >= ?1
GROUP BY day, client_ip
ON CONFLICT(stat_date, client_ip) DO UPDATE SET
  requests    = requests + excluded.requests,
  err_403_404 = err_403_404 + excluded.err_403_404)";

// The distinct 404 paths of the new rows by (day, address), outside partly
// purged days. A (day, address) with more than four of them is a scanner's:
// its day is counted once over (kIpDailyManyPaths) rather than path by path
// (kIpDailyNewPaths).
#define QV_NEW_404_PATHS                                                                                      \
  "WITH t AS (\n"                                                                                            \
  "  SELECT DISTINCT strftime('%Y-%m-%d', req_time) AS day, client_ip, path FROM access_log\n"              \
  "  WHERE id > ?2 AND id <= ?3 AND status = 404 AND day IS NOT NULL AND day || ' 00:00:00' >= ?1),\n"      \
  "few AS (SELECT day, client_ip, COUNT(*) <= 4 AS few FROM t GROUP BY day, client_ip),\n"

// Each new path of an address with few of them is looked for among the
// address's rows of that day; the ones no earlier row was answered 404 for
// are added.
constexpr std::string_view kIpDailyNewPaths = QV_NEW_404_PATHS R"(f AS (SELECT day, client_ip FROM few WHERE few),
n AS (
  SELECT t.day, t.client_ip, COUNT(*) AS k FROM t JOIN f ON f.day = t.day AND f.client_ip = t.client_ip
  WHERE NOT EXISTS (
    SELECT 1 FROM access_log o WHERE o.client_ip = t.client_ip AND o.req_time >= t.day
      AND o.req_time < date(t.day, '+1 day') AND +o.id <= ?2 AND +o.status = 404 AND +o.path = t.path
      AND strftime('%Y-%m-%d', o.req_time) = t.day)
  GROUP BY t.day, t.client_ip)
UPDATE ip_daily_stats AS d SET err_404_paths = d.err_404_paths + n.k
FROM n WHERE d.stat_date = n.day AND d.client_ip = n.client_ip)";

// The (day, address) pairs with many new 404 paths: their distinct 404 paths
// counted over the day's rows.
constexpr std::string_view kIpDailyManyPaths = QV_NEW_404_PATHS R"(m AS (SELECT day, client_ip FROM few WHERE NOT few),
n AS (
  SELECT m.day, m.client_ip, COUNT(DISTINCT o.path) AS k FROM m JOIN access_log o ON o.client_ip = m.client_ip
    AND o.req_time >= m.day AND o.req_time < date(m.day, '+1 day')
  WHERE +o.status = 404 AND strftime('%Y-%m-%d', o.req_time) = m.day
  GROUP BY m.day, m.client_ip)
UPDATE ip_daily_stats AS d SET err_404_paths = n.k
FROM n WHERE d.stat_date = n.day AND d.client_ip = n.client_ip)";
#undef QV_NEW_404_PATHS

// (day, address) pairs of partly purged days that new rows fall in,
// recomputed whole (as kIpDaily).
constexpr std::string_view kIpDailyRecount = R"(
WITH t AS (
  SELECT DISTINCT strftime('%Y-%m-%d', req_time) AS day, client_ip FROM access_log
  WHERE id > ?2 AND id <= ?3 AND day IS NOT NULL AND day || ' 00:00:00' < ?1)
INSERT INTO ip_daily_stats (stat_date, client_ip, requests, err_403_404, err_404_paths)
SELECT t.day, t.client_ip, COUNT(*),
       SUM(CASE WHEN a.status IN (403, 404) THEN 1 ELSE 0 END),
       COUNT(DISTINCT CASE WHEN a.status = 404 THEN a.path END)
FROM t JOIN access_log a ON a.client_ip = t.client_ip AND a.req_time >= t.day AND a.req_time < date(t.day, '+1 day')
WHERE strftime('%Y-%m-%d', a.req_time) = t.day
GROUP BY t.day, t.client_ip
)" QV_IP_DAILY_UPSERT;

// The category of p as a column of the distinct counts.
#define QV_IS(col, cat) "CASE WHEN " col " " cat " THEN 1 ELSE 0 END"
#define QV_ATT "= 'attacker'"
#define QV_ROB "IN ('robot_good','robot_bad','ad_crawler')"
#define QV_FIX "= 'fixed_user'"
#define QV_APP "= 'app_client'"

// (vhost, day, address) triples that first appear among the new rows,
// counted into their daily rows by the address's category now.
constexpr std::string_view kDistinctNew =
    "WITH t AS (\n"
    "  SELECT DISTINCT vhost, strftime('%Y-%m-%d', req_time) AS day, client_ip FROM access_log\n"
    "  WHERE id > ?2 AND id <= ?3 AND day IS NOT NULL AND day || ' 00:00:00' >= ?1),\n"
    "nt AS (SELECT t.vhost, t.day, t.client_ip FROM t WHERE NOT EXISTS (\n"
    "  SELECT 1 FROM access_log o WHERE o.client_ip = t.client_ip AND o.req_time >= t.day\n"
    "    AND o.req_time < date(t.day, '+1 day') AND +o.id <= ?2 AND +o.vhost = t.vhost\n"
    "    AND strftime('%Y-%m-%d', o.req_time) = t.day)),\n"
    "n AS (SELECT nt.vhost, nt.day, COUNT(*) AS u,\n"
    "  SUM(" QV_IS("p.category", QV_ATT) ") AS att, SUM(" QV_IS("p.category", QV_ROB) ") AS rob,\n"
    "  SUM(" QV_IS("p.category", QV_FIX) ") AS fix, SUM(" QV_IS("p.category", QV_APP) ") AS app\n"
    "  FROM nt LEFT JOIN ip_profile p ON p.client_ip = nt.client_ip GROUP BY nt.vhost, nt.day)\n"
    "UPDATE stats_vhost_daily AS d SET unique_ips = d.unique_ips + n.u, attacker_ips = d.attacker_ips + n.att,\n"
    "  robot_ips = d.robot_ips + n.rob, fixed_ips = d.fixed_ips + n.fix, app_ips = d.app_ips + n.app\n"
    "FROM n WHERE n.vhost = d.vhost AND n.day = d.stat_date";

// Addresses whose category changed (temp.qv_category_change: ip, old), moved
// from the old category's count to the new one's on every daily row where
// they were counted before the new rows.
constexpr std::string_view kDistinctMoved =
    "WITH tr AS (\n"
    "  SELECT DISTINCT a.vhost, strftime('%Y-%m-%d', a.req_time) AS day, a.client_ip, c.old\n"
    "  FROM temp.qv_category_change c CROSS JOIN access_log a ON a.client_ip = c.ip\n"
    "  WHERE +a.id <= ?2 AND day IS NOT NULL AND day || ' 00:00:00' >= ?1),\n"
    "n AS (SELECT tr.vhost, tr.day,\n"
    "  SUM((" QV_IS("p.category", QV_ATT) ") - (" QV_IS("tr.old", QV_ATT) ")) AS att,\n"
    "  SUM((" QV_IS("p.category", QV_ROB) ") - (" QV_IS("tr.old", QV_ROB) ")) AS rob,\n"
    "  SUM((" QV_IS("p.category", QV_FIX) ") - (" QV_IS("tr.old", QV_FIX) ")) AS fix,\n"
    "  SUM((" QV_IS("p.category", QV_APP) ") - (" QV_IS("tr.old", QV_APP) ")) AS app\n"
    "  FROM tr LEFT JOIN ip_profile p ON p.client_ip = tr.client_ip GROUP BY tr.vhost, tr.day)\n"
    "UPDATE stats_vhost_daily AS d SET attacker_ips = d.attacker_ips + n.att, robot_ips = d.robot_ips + n.rob,\n"
    "  fixed_ips = d.fixed_ips + n.fix, app_ips = d.app_ips + n.app\n"
    "FROM n WHERE n.vhost = d.vhost AND n.day = d.stat_date";

// Whether the changed addresses' rows are likely more than an eighth of the
// buffer (their lifetime request counts against the buffer's id span). The
// newest and oldest ids are two lookups: MAX and MIN in one SELECT would
// scan the buffer.
constexpr std::string_view kMovedShare =
    "SELECT (SELECT coalesce(SUM(p.total_requests), 0) FROM temp.qv_category_change c "
    "JOIN ip_profile p ON p.client_ip = c.ip) * 8 > "
    "coalesce((SELECT MAX(id) FROM access_log) - (SELECT MIN(id) FROM access_log) + 1, 0)";

// Partly purged (vhost, day) pairs touched by new rows or by a changed
// address, recounted whole (as kUniqueIps).
constexpr std::string_view kDistinctRecount =
    "WITH t AS (\n"
    "  SELECT vhost, strftime('%Y-%m-%d', req_time) AS day FROM access_log\n"
    "  WHERE id > ?2 AND id <= ?3 AND day || ' 00:00:00' < ?1\n"
    "  UNION SELECT a.vhost, strftime('%Y-%m-%d', a.req_time) AS day\n"
    "  FROM temp.qv_category_change c CROSS JOIN access_log a ON a.client_ip = c.ip\n"
    "  WHERE a.req_time < date(?1, '+1 day') AND day || ' 00:00:00' < ?1),\n"
    "n AS (SELECT t.vhost AS vhost, t.day AS day,\n" QV_DISTINCT_COUNTS
    "  FROM t JOIN access_log a ON a.vhost = t.vhost AND a.req_time >= t.day AND a.req_time < date(t.day, '+1 day')\n"
    "  LEFT JOIN ip_profile p ON p.client_ip = a.client_ip\n"
    "  WHERE strftime('%Y-%m-%d', a.req_time) = t.day GROUP BY t.vhost, t.day)\n"
    "UPDATE stats_vhost_daily AS d SET\n" QV_DISTINCT_SET
    "FROM n WHERE n.vhost = d.vhost AND n.day = d.stat_date";

#undef QV_IS
#undef QV_ATT
#undef QV_ROB
#undef QV_FIX
#undef QV_APP
#undef QV_DISTINCT_COUNTS

constexpr std::string_view kAttackPaths = R"(
INSERT OR IGNORE INTO attack_path_seen (path, client_ip)
SELECT DISTINCT a.path, a.client_ip
FROM access_log a JOIN malicious_ip m ON m.client_ip = a.client_ip
WHERE a.status IN (403, 404) AND a.path != '')";

// The same pairs, limited to what changed: the new rows (ids in ?1 < id <=
// ?2) of addresses with a malicious_ip row, and every buffered row of the
// addresses whose malicious_ip row is new (ids in ?3 < id <= ?4; those ids
// are never reused either). Pairs of older rows and older malicious_ip rows
// were inserted by an earlier pass and only maintenance deletes them.
constexpr std::string_view kAttackPathsNew = R"(
INSERT OR IGNORE INTO attack_path_seen (path, client_ip)
SELECT a.path, a.client_ip FROM access_log a
WHERE a.id > ?1 AND a.id <= ?2 AND +a.status IN (403, 404) AND a.path != ''
  AND EXISTS (SELECT 1 FROM malicious_ip m WHERE m.client_ip = a.client_ip)
UNION
SELECT a.path, a.client_ip FROM malicious_ip m CROSS JOIN access_log a ON a.client_ip = m.client_ip
WHERE m.id > ?3 AND m.id <= ?4 AND +a.status IN (403, 404) AND a.path != '' AND +a.id <= ?2)";

// The web fold: each address's new rows added to its profile.
#define QV_PROFILE_INSERT "INSERT INTO ip_profile (client_ip, total_requests, first_seen, last_seen, ua_sample)\n"
#define QV_PROFILE_UPSERT                                                                                    \
  "\nON CONFLICT(client_ip) DO UPDATE SET\n"                                                                \
  "  total_requests = total_requests + excluded.total_requests,\n"                                          \
  "  first_seen = CASE WHEN excluded.first_seen < first_seen THEN excluded.first_seen ELSE first_seen END,\n" \
  "  last_seen  = CASE WHEN excluded.last_seen > last_seen THEN excluded.last_seen ELSE last_seen END,\n"     \
  "  ua_sample  = excluded.ua_sample,\n"                                                                    \
  "  sources    = CASE WHEN (','||sources||',') LIKE '%,web,%' THEN sources ELSE sources || ',web' END"

constexpr std::string_view kFoldIpProfile = QV_PROFILE_INSERT R"(
SELECT client_ip, COUNT(*), MIN(req_time), MAX(req_time), substr(max(user_agent), 1, 400)
FROM access_log
WHERE id > ? AND id <= ?
GROUP BY client_ip)" QV_PROFILE_UPSERT;

constexpr std::string_view kFoldAuthProfile = R"(
INSERT INTO ip_profile (client_ip, total_requests, first_seen, last_seen, ua_sample, sources)
SELECT client_ip, COUNT(*), MIN(req_time), MAX(req_time), '',
       CASE WHEN source = 'ftpd' THEN 'ftp' ELSE 'ssh' END AS kind
FROM auth_fail_log
WHERE id > ? AND id <= ?
GROUP BY client_ip, kind
ON CONFLICT(client_ip) DO UPDATE SET
  total_requests = total_requests + excluded.total_requests,
  first_seen = CASE WHEN excluded.first_seen < first_seen THEN excluded.first_seen ELSE first_seen END,
  last_seen  = CASE WHEN excluded.last_seen > last_seen THEN excluded.last_seen ELSE last_seen END,
  sources    = CASE WHEN (','||sources||',') LIKE '%,'||excluded.sources||',%' THEN sources
                    ELSE sources || ',' || excluded.sources END)";

// The daily hit fold: each (virtual host, day)'s new rows added to its row.
#define QV_HITS_INSERT \
  "INSERT INTO stats_vhost_daily (vhost, stat_date, requests, attacker_hits, robot_hits, fixed_hits, app_hits)\n"
#define QV_HITS_UPSERT                                       \
  "\nON CONFLICT(vhost, stat_date) DO UPDATE SET\n"          \
  "  requests      = requests + excluded.requests,\n"        \
  "  attacker_hits = attacker_hits + excluded.attacker_hits,\n" \
  "  robot_hits    = robot_hits + excluded.robot_hits,\n"    \
  "  fixed_hits    = fixed_hits + excluded.fixed_hits,\n"    \
  "  app_hits      = app_hits + excluded.app_hits"

constexpr std::string_view kFoldVhostDaily = QV_HITS_INSERT R"(
SELECT a.vhost, strftime('%Y-%m-%d', a.req_time) AS day, COUNT(*),
       SUM(CASE WHEN p.category = 'attacker' THEN 1 ELSE 0 END),
       SUM(CASE WHEN p.category IN ('robot_good','robot_bad','ad_crawler') THEN 1 ELSE 0 END),
       SUM(CASE WHEN p.category = 'fixed_user' THEN 1 ELSE 0 END),
       SUM(CASE WHEN p.category = 'app_client' THEN 1 ELSE 0 END)
FROM access_log a LEFT JOIN ip_profile p ON p.client_ip = a.client_ip
WHERE a.id > ? AND a.id <= ? AND strftime('%Y-%m-%d', a.req_time) IS NOT NULL
GROUP BY a.vhost, day)" QV_HITS_UPSERT;

// ---- the whole-buffer results written from memory (see count.h) ----
// The rows come through qv_rows; "WHERE true" keeps the upsert's ON apart
// from the select.

constexpr std::string_view kHourlyRows =
    "INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips, bytes_sent, err_4xx, err_5xx)\n"
    "SELECT c0, c1, c2, c3, c4, c5, c6 FROM qv_rows(?2) WHERE true" QV_HOURLY_UPSERT;
constexpr std::string_view kProfileRows =
    QV_PROFILE_INSERT "SELECT c0, c1, c2, c3, substr(c4, 1, 400) FROM qv_rows(?) WHERE true" QV_PROFILE_UPSERT;
constexpr std::string_view kHitsRows =
    QV_HITS_INSERT "SELECT c0, c1, c2, c3, c4, c5, c6 FROM qv_rows(?) WHERE true" QV_HITS_UPSERT;
constexpr std::string_view kUniqueIpsRows =
    "UPDATE stats_vhost_daily AS d SET\n" QV_DISTINCT_SET
    "FROM (SELECT c0 AS vhost, c1 AS day, c2 AS u, c3 AS att, c4 AS rob, c5 AS fix, c6 AS app FROM qv_rows(?2)) AS n\n"
    "WHERE n.vhost = d.vhost AND n.day = d.stat_date";
constexpr std::string_view kIpDailyRows =
    "INSERT INTO ip_daily_stats (stat_date, client_ip, requests, err_403_404, err_404_paths)\n"
    "SELECT c0, c1, c2, c3, c4 FROM qv_rows(?2) WHERE true" QV_IP_DAILY_UPSERT;
constexpr std::string_view kAttackPathsRows =
    "INSERT OR IGNORE INTO attack_path_seen (path, client_ip) SELECT c0, c1 FROM qv_rows(?)";

#undef QV_HOURLY_UPSERT
#undef QV_IP_DAILY_UPSERT
#undef QV_PROFILE_INSERT
#undef QV_PROFILE_UPSERT
#undef QV_HITS_INSERT
#undef QV_HITS_UPSERT
#undef QV_DISTINCT_SET

constexpr std::string_view kSetWatermark =
    "INSERT INTO agg_state (name, int_value) VALUES (?, ?) "
    "ON CONFLICT(name) DO UPDATE SET int_value = excluded.int_value";

// The shared shape of the three folds.
Result<int64_t> fold(QueryExecutor& q, std::string_view watermark, std::string_view maxSQL,
                     std::string_view foldSQL) {
  auto last = getWatermark(q, watermark);
  if (!last) return std::unexpected(last.error());
  auto newest = q.QueryInt(maxSQL);
  if (!newest) return std::unexpected(newest.error());
  if (!newest->has_value() || **newest <= *last) return 0;
  if (auto s = q.Exec(foldSQL, {*last, **newest}); !s) return std::unexpected(s.error());
  if (auto s = q.Exec(kSetWatermark, {watermark, **newest}); !s) return std::unexpected(s.error());
  return **newest - *last;
}

// What daily maintenance recorded of its purges: the latest cut-off and how
// many purges there were (a purge deletes rows of several tables, so any
// purge makes the next pass recompute whole).
struct Purges {
  std::string cutoff;
  int64_t count = 0;
};

Result<Purges> purges(QueryExecutor& q) {
  Purges out;
  auto st = q.Query("SELECT int_value, text_value FROM agg_state WHERE name = ?", {kBufferCutoff},
                    std::function<void(const store::Row&)>([&](const store::Row& r) {
                      out.count = r.Int(0);
                      out.cutoff = r.Text(1);
                    }));
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::optional<std::string>> setting(QueryExecutor& q, std::string_view name) {
  return q.QueryText("SELECT value FROM app_settings WHERE name = ?", {name});
}

constexpr std::string_view kSetSetting =
    "INSERT INTO app_settings (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value";

// What the last pass's recomputations covered.
struct Covered {
  int64_t accessID = 0;  // newest access_log id
  int64_t blockID = 0;   // newest malicious_ip id
  int64_t purges = 0;    // purges recorded by then
  std::string cutoff;    // the cut-off recorded by then
};

std::optional<Covered> parseCovered(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto num = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
  if (!num("access_id") || !num("block_id") || !num("purges") || !j.contains("cutoff") || !j["cutoff"].is_string()) {
    return std::nullopt;
  }
  return Covered{j["access_id"].get<int64_t>(), j["block_id"].get<int64_t>(), j["purges"].get<int64_t>(),
                 j["cutoff"].get<std::string>()};
}

std::string coveredText(const Covered& c) {
  nlohmann::ordered_json j;
  j["access_id"] = c.accessID;
  j["block_id"] = c.blockID;
  j["purges"] = c.purges;
  j["cutoff"] = c.cutoff;
  return j.dump();
}

// The noted category changes; nullopt when the stored list is unreadable.
std::optional<nlohmann::json> parseChanges(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [ip, old] : j.items()) {
    if (!old.is_string()) return std::nullopt;
  }
  return j;
}

}  // namespace

Result<int64_t> getWatermark(QueryExecutor& q, std::string_view name) {
  auto v = q.QueryInt("SELECT int_value FROM agg_state WHERE name = ?", {name});
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

Result<int64_t> UpdateIpProfile(QueryExecutor& q) {
  return fold(q, kIpProfileLastID, "SELECT MAX(id) FROM access_log", kFoldIpProfile);
}

Result<int64_t> UpdateAuthProfile(QueryExecutor& q) {
  return fold(q, kIpProfileAuthLastID, "SELECT MAX(id) FROM auth_fail_log", kFoldAuthProfile);
}

Result<int64_t> UpdateVhostDaily(QueryExecutor& q) {
  return fold(q, kVhostDailyLastID, "SELECT MAX(id) FROM access_log", kFoldVhostDaily);
}

Status RecordBufferCutoff(QueryExecutor& q, std::string_view cutoff) {
  return q.Exec(
      "INSERT INTO agg_state (name, int_value, text_value) VALUES (?, 1, ?) "
      "ON CONFLICT(name) DO UPDATE SET int_value = int_value + 1, "
      "text_value = CASE WHEN excluded.text_value > text_value THEN excluded.text_value ELSE text_value END",
      {kBufferCutoff, cutoff});
}

namespace {

// The category group a distinct count is kept under (0: none).
#define QV_GROUP(x)                                                                                     \
  "CASE WHEN " x " = 'attacker' THEN 1 WHEN " x " IN ('robot_good','robot_bad','ad_crawler') THEN 2 " \
  "WHEN " x " = 'fixed_user' THEN 3 WHEN " x " = 'app_client' THEN 4 ELSE 0 END"
constexpr std::string_view kLoadChanges =
    "INSERT INTO temp.qv_category_change (ip, old) "
    "SELECT j.key, j.value FROM json_each(?) j LEFT JOIN ip_profile p ON p.client_ip = j.key "
    "WHERE (" QV_GROUP("j.value") ") != (" QV_GROUP("p.category") ")";
#undef QV_GROUP

// Hours, daily distinct counts, per-address daily counters and attack paths,
// recomputed for what changed since the last pass (see the statements
// above). Gives the number of (vhost, hour) groups in the buffer.
Result<int64_t> recountChanged(store::Conn& c, const std::string& cutoff, const std::string& changes,
                               const Covered& last, int64_t top, int64_t topBlock) {
  const int64_t from = last.accessID, to = top;
  const store::Args args{cutoff, from, to};
  if (to > from) {
    if (auto s = c.Exec(kHourlyNew, args); !s) return std::unexpected(s.error());
  }
  auto groups = c.QueryInt(kHourlyGroups);
  if (!groups) return std::unexpected(groups.error());

  Status st = c.ExecScript(
      "CREATE TEMP TABLE IF NOT EXISTS qv_category_change (ip TEXT PRIMARY KEY, old TEXT NOT NULL); "
      "DELETE FROM temp.qv_category_change;");
  if (st && !changes.empty()) st = c.Exec(kLoadChanges, {changes});
  // Moving addresses between counts walks each changed address's rows one
  // by one; when they are a large share of the buffer (the first passes over
  // a new buffer), one scan of the whole buffer costs less.
  bool manyMoved = false;
  if (st && !changes.empty()) {
    auto est = c.QueryInt(kMovedShare);
    if (!est) st = std::unexpected(est.error());
    manyMoved = est && est->value_or(0) != 0;
  }
  if (st && manyMoved) {
    st = c.Exec(kUniqueIps, {cutoff});
  } else {
    if (st && to > from) st = c.Exec(kDistinctNew, args);
    if (st && !changes.empty()) st = c.Exec(kDistinctMoved, {cutoff, from});
    if (st && !cutoff.empty()) st = c.Exec(kDistinctRecount, args);
  }
  (void)c.Exec("DELETE FROM temp.qv_category_change");
  if (!st) return FailWrap(st.error(), "update unique ips");

  if (to > from) {
    if (auto s = c.Exec(kIpDailyAdd, args); !s) return FailWrap(s.error(), "upsert ip_daily_stats");
    if (auto s = c.Exec(kIpDailyNewPaths, args); !s) return FailWrap(s.error(), "upsert ip_daily_stats");
    if (auto s = c.Exec(kIpDailyManyPaths, args); !s) return FailWrap(s.error(), "upsert ip_daily_stats");
    if (auto s = c.Exec(kIpDailyRecount, args); !s) return FailWrap(s.error(), "upsert ip_daily_stats");
  }
  if (to > from || topBlock > last.blockID) {
    if (auto s = c.Exec(kAttackPathsNew, {from, to, last.blockID, topBlock}); !s) {
      return FailWrap(s.error(), "upsert attack_path_seen");
    }
  }
  return groups->value_or(0);
}

}  // namespace

Status NoteCategoryChanges(QueryExecutor& q, const std::vector<std::pair<std::string, std::string>>& changes) {
  if (changes.empty()) return {};
  auto stored = setting(q, kCategoryChanges);
  if (!stored) return std::unexpected(stored.error());
  auto list = parseChanges(*stored);
  // An unreadable list stays unreadable, so that the next pass recounts whole.
  if (!list) return {};
  for (const auto& [ip, old] : changes) {
    if (!list->contains(ip)) (*list)[ip] = old;  // the category the last pass counted it under
  }
  return q.Exec(kSetSetting, {kCategoryChanges, list->dump()});
}

namespace {

// A pass recomputes the whole buffer on a first pass, after a purge, or when
// what the last pass covered or the category list cannot be read; otherwise
// only what changed.
bool wholeNeeded(const std::optional<Covered>& last, bool changesReadable, const Purges& purged, int64_t top,
                 int64_t topBlock) {
  return g_wholeBuffer || !last || last->accessID > top || last->blockID > topBlock ||
         last->purges != purged.count || last->cutoff != purged.cutoff || !changesReadable;
}


// The end of every pass, in its transaction: the category changes are
// counted, and what the recomputations covered is stored.
Status finishPass(store::Conn& c, const Covered& covered, bool whole) {
  // Rows an earlier build kept its recount state in.
  if (whole) {
    if (auto s = c.Exec("DELETE FROM agg_state WHERE name IN ('stats_recount_last_id', 'category_changes')"); !s) {
      return s;
    }
  }
  if (auto s = c.Exec("DELETE FROM app_settings WHERE name = ?", {kCategoryChanges}); !s) return s;
  return c.Exec(kSetSetting, {kRecountState, coveredText(covered)});
}

void logDone(int64_t hourlyRows, int64_t webSpan, int64_t authSpan, int64_t dailySpan) {
  log::Printf(
      "INFO aggregate done: stats_hourly={} rows, ip_profile spanned ~{} new access rows and ~{} new "
      "auth rows, stats_vhost_daily spanned ~{} new rows",
      hourlyRows, webSpan, authSpan, dailySpan);
}

// One pass in one write transaction, every statement run in it.
Status runInTransaction(store::DB& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();

  if (auto s = c.Exec(kBackfillDaily); !s) return s;
  auto purged = purges(c);
  if (!purged) return std::unexpected(purged.error());
  const std::string& cutoff = purged->cutoff;

  // Whole-buffer recomputation on a first pass, after a purge, or when what
  // the last pass covered or the category list cannot be read; otherwise
  // only what changed.
  auto newest = c.QueryInt("SELECT MAX(id) FROM access_log");
  if (!newest) return std::unexpected(newest.error());
  const int64_t top = newest->value_or(0);
  auto newestBlock = c.QueryInt("SELECT MAX(id) FROM malicious_ip");
  if (!newestBlock) return std::unexpected(newestBlock.error());
  const int64_t topBlock = newestBlock->value_or(0);
  auto lastText = setting(c, kRecountState);
  if (!lastText) return std::unexpected(lastText.error());
  auto changesText = setting(c, kCategoryChanges);
  if (!changesText) return std::unexpected(changesText.error());
  std::optional<Covered> last;
  if (lastText->has_value()) last = parseCovered(**lastText);
  auto changes = parseChanges(*changesText);
  const bool whole = wholeNeeded(last, changes.has_value(), *purged, top, topBlock);

  int64_t hourlyRows = 0;
  if (whole) {
    auto hourly = c.ExecChanges(kHourly, {cutoff});
    if (!hourly) return std::unexpected(hourly.error());
    hourlyRows = *hourly;
  }

  auto webSpan = UpdateIpProfile(c);
  if (!webSpan) return std::unexpected(webSpan.error());
  auto authSpan = UpdateAuthProfile(c);
  if (!authSpan) return std::unexpected(authSpan.error());
  auto dailySpan = UpdateVhostDaily(c);
  if (!dailySpan) return std::unexpected(dailySpan.error());

  if (auto s = UpdateSourceDays(c, top, purged->count, nullptr); !s) return FailWrap(s.error(), "update source days");

  if (whole) {
    if (auto s = c.Exec(kUniqueIps, {cutoff}); !s) return FailWrap(s.error(), "update unique ips");
    if (auto s = c.Exec(kIpDaily, {cutoff}); !s) return FailWrap(s.error(), "upsert ip_daily_stats");
    if (auto s = c.Exec(kAttackPaths); !s) return FailWrap(s.error(), "upsert attack_path_seen");
  } else {
    auto groups = recountChanged(c, cutoff, changes->empty() ? std::string() : changes->dump(), *last, top, topBlock);
    if (!groups) return std::unexpected(groups.error());
    hourlyRows = *groups;
  }

  if (auto s = finishPass(c, Covered{top, topBlock, purged->count, cutoff}, whole); !s) return s;
  if (auto s = tx->Commit(); !s) return s;
  logDone(hourlyRows, *webSpan, *authSpan, *dailySpan);
  return {};
}


// What a pass reads before it decides and counts, and what must not have
// moved between counting on a snapshot and writing.
struct passState {
  int64_t profileMark = 0, authMark = 0, dailyMark = 0;
  int64_t purgeCount = 0;
  std::string cutoff;
  std::optional<std::string> recount, changes;
  int64_t top = 0, topBlock = 0;  // newest access_log and malicious_ip ids
  bool operator==(const passState&) const = default;
};

Result<passState> readState(store::Conn& c) {
  passState s;
  for (auto [name, out] : {std::pair{kIpProfileLastID, &s.profileMark}, std::pair{kIpProfileAuthLastID, &s.authMark},
                           std::pair{kVhostDailyLastID, &s.dailyMark}}) {
    auto v = getWatermark(c, name);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  auto purged = purges(c);
  if (!purged) return std::unexpected(purged.error());
  s.purgeCount = purged->count;
  s.cutoff = purged->cutoff;
  auto recount = setting(c, kRecountState);
  if (!recount) return std::unexpected(recount.error());
  s.recount = *recount;
  auto changes = setting(c, kCategoryChanges);
  if (!changes) return std::unexpected(changes.error());
  s.changes = *changes;
  auto top = c.QueryInt("SELECT MAX(id) FROM access_log");
  if (!top) return std::unexpected(top.error());
  s.top = top->value_or(0);
  auto topBlock = c.QueryInt("SELECT MAX(id) FROM malicious_ip");
  if (!topBlock) return std::unexpected(topBlock.error());
  s.topBlock = topBlock->value_or(0);
  return s;
}

// New rows past which the buffer is counted whole on a snapshot rather than
// what they touch recounted inside the write transaction: recounting costs
// the writer about 70 microseconds per new row, so this keeps it well under
// a second, while a count of a 1,000,000-row buffer costs a second and a half
// of processor time but holds the writer only to store the results.
constexpr int64_t kWholeSpan = 10'000;

// Whether the buffer is counted whole on a snapshot rather than what changed
// recounted inside the write transaction: more new rows than kWholeSpan (a
// recount would hold the writer too long), or category changes of addresses
// that sent a large share of the buffer (the first classifications of a new
// buffer; the share kMovedShare measures), where one count of the whole
// buffer costs less.
Result<bool> largeChange(store::Conn& c, const Covered& last, const passState& s) {
  if (s.top - last.accessID > kWholeSpan) return true;
  if (!s.changes || s.changes->empty()) return false;
  auto moved = c.QueryInt(
      "SELECT (SELECT coalesce(SUM(p.total_requests), 0) FROM json_each(?) j "
      "JOIN ip_profile p ON p.client_ip = j.key) * 8 > "
      "coalesce((SELECT MAX(id) FROM access_log) - (SELECT MIN(id) FROM access_log) + 1, 0)",
      {*s.changes});
  if (!moved) return std::unexpected(moved.error());
  return moved->value_or(0) != 0;
}

void put(store::Cell& out, const std::string& v) { out.Text(v); }
void put(store::Cell& out, int64_t v) { out.Int(v); }

// Rows held in a vector, given to a statement through qv_rows: column i of
// a row is its member cols[i].
template <typename T, typename... M>
class vectorRows : public store::RowSource {
 public:
  vectorRows(const std::vector<T>& rows, M T::*... cols) : rows_(rows), cols_(cols...) {}
  size_t Rows() const override { return rows_.size(); }
  void Column(size_t row, int col, store::Cell& out) const override {
    std::apply(
        [&](auto... member) {
          int i = 0;
          ((i++ == col ? put(out, rows_[row].*member) : void()), ...);
        },
        cols_);
  }

 private:
  const std::vector<T>& rows_;
  std::tuple<M T::*...> cols_;
};

// Runs sql once with the cut-off at ?1 (when it has one) and the rows, as
// columns cols, at rowsAt; gives the rows changed.
template <typename T, typename... M>
Result<int64_t> writeRows(store::Conn& c, std::string_view sql, const std::string* cutoff, int rowsAt,
                          const std::vector<T>& rows, M T::*... cols) {
  if (rows.empty()) return 0;
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(st.error());
  vectorRows<T, M...> src(rows, cols...);
  st->Reset();
  if (cutoff) st->BindText(1, *cutoff);
  st->BindRows(rowsAt, &src);
  if (auto s = st->Exec(); !s) return std::unexpected(s.error());
  return static_cast<int64_t>(sqlite3_changes(c.raw()));
}

// How a pass counted on a snapshot ended.
enum class Counted {
  kDone,
  // Not a pass to count this way: one that only recounts what changed, a
  // database without a file of its own, or a row the count does not mirror.
  kInTransaction,
  // Another writer moved what the count read before it could be written.
  kOvertaken,
};

// A whole-buffer pass counted on a read-only snapshot of its own and then
// written in a short transaction, so the writer is held only while the
// results are stored. The snapshot is a state of the database as it was
// (rows that came since are the next pass's, rows only leave in purges,
// which move the state checked here): its results stand as long as the
// watermarks, purges and category list it read have not moved.
Result<Counted> runFromSnapshot(store::DB& db) {
  if (g_plainStatements || db.ReadOnly()) return Counted::kInTransaction;
  passState seen;
  // Whether the pass is one to count whole, as c shows the state.
  auto countWhole = [&seen](store::Conn& c) -> Result<bool> {
    auto st = readState(c);
    if (!st) return std::unexpected(st.error());
    seen = *st;
    std::optional<Covered> last;
    if (seen.recount) last = parseCovered(*seen.recount);
    // Classification notes every category it changes, so an unchanged list
    // at write time means unchanged categories; an unreadable list notes
    // nothing, and the pass then runs in one transaction.
    if (!parseChanges(seen.changes)) return false;
    if (wholeNeeded(last, true, Purges{seen.cutoff, seen.purgeCount}, seen.top, seen.topBlock)) return true;
    return largeChange(c, *last, seen);
  };
  {
    // Most passes recount only what changed: known without a connection
    // of their own.
    auto lease = db.Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto whole = countWhole(**lease);
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) return Counted::kInTransaction;
  }
  BufferCounts counts;
  {
    Result<bool> ok = false;
    auto read = [&](store::Conn& c) -> Result<bool> {
      auto whole = countWhole(c);
      if (!whole || !*whole) return whole;
      auto counted = countBuffer(c, seen.top, seen.profileMark, seen.dailyMark);
      if (!counted) return std::unexpected(counted.error());
      if (!*counted) return false;
      counts = std::move(**counted);
      return true;
    };
    if (!OnSnapshot(db, [&](store::Conn& c) { ok = read(c); })) return Counted::kInTransaction;
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return Counted::kInTransaction;
  }
  if (g_afterCount) g_afterCount();

  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  if (auto s = c.Exec(kBackfillDaily); !s) return std::unexpected(s.error());
  auto now = readState(c);
  if (!now) return std::unexpected(now.error());
  passState then = seen;
  then.top = now->top;  // rows that came since are the next pass's
  then.topBlock = now->topBlock;
  if (!(*now == then)) return Counted::kOvertaken;

  using BC = BufferCounts;
  const std::string& cutoff = seen.cutoff;
  auto hourly = writeRows(c, kHourlyRows, &cutoff, 2, counts.hours, &BC::Hour::vhost, &BC::Hour::hour,
                          &BC::Hour::requests, &BC::Hour::uniqueIPs, &BC::Hour::bytes, &BC::Hour::err4xx,
                          &BC::Hour::err5xx);
  if (!hourly) return std::unexpected(hourly.error());

  auto fold = [&](std::string_view mark, int64_t from, auto write) -> Result<int64_t> {
    if (seen.top <= from) return 0;
    if (auto s = write(); !s) return std::unexpected(s.error());
    if (auto s = c.Exec(kSetWatermark, {mark, seen.top}); !s) return std::unexpected(s.error());
    return seen.top - from;
  };
  auto webSpan = fold(kIpProfileLastID, seen.profileMark, [&] {
    return writeRows(c, kProfileRows, nullptr, 1, counts.profiles, &BC::Profile::ip, &BC::Profile::requests,
                     &BC::Profile::first, &BC::Profile::last, &BC::Profile::ua);
  });
  if (!webSpan) return std::unexpected(webSpan.error());
  auto authSpan = UpdateAuthProfile(c);
  if (!authSpan) return std::unexpected(authSpan.error());
  auto dailySpan = fold(kVhostDailyLastID, seen.dailyMark, [&] {
    return writeRows(c, kHitsRows, nullptr, 1, counts.dayHits, &BC::DayHits::vhost, &BC::DayHits::day,
                     &BC::DayHits::requests, &BC::DayHits::attacker, &BC::DayHits::robot, &BC::DayHits::fixed,
                     &BC::DayHits::app);
  });
  if (!dailySpan) return std::unexpected(dailySpan.error());

  auto distinct = writeRows(c, kUniqueIpsRows, &cutoff, 2, counts.dayAddresses, &BC::DayAddresses::vhost,
                            &BC::DayAddresses::day, &BC::DayAddresses::unique, &BC::DayAddresses::attacker,
                            &BC::DayAddresses::robot, &BC::DayAddresses::fixed, &BC::DayAddresses::app);
  if (!distinct) return FailWrap(distinct.error(), "update unique ips");
  auto daily = writeRows(c, kIpDailyRows, &cutoff, 2, counts.addressDays, &BC::AddressDay::day,
                         &BC::AddressDay::ip, &BC::AddressDay::requests, &BC::AddressDay::failed,
                         &BC::AddressDay::paths404);
  if (!daily) return FailWrap(daily.error(), "upsert ip_daily_stats");
  using Pair = std::pair<std::string, std::string>;
  auto attack = writeRows(c, kAttackPathsRows, nullptr, 1, counts.attackPaths, &Pair::first, &Pair::second);
  if (!attack) return FailWrap(attack.error(), "upsert attack_path_seen");
  if (auto s = UpdateSourceDays(c, seen.top, seen.purgeCount, &counts.sourceDays); !s) {
    return FailWrap(s.error(), "update source days");
  }

  if (auto s = finishPass(c, Covered{seen.top, seen.topBlock, seen.purgeCount, cutoff}, true); !s) {
    return std::unexpected(s.error());
  }
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  logDone(*hourly, *webSpan, *authSpan, *dailySpan);
  return Counted::kDone;
}

// Counts on a snapshot overtaken in a row before a pass gives up: it then
// fails without a change, and the next pass folds what it could not.
constexpr int kSnapshotAttempts = 5;

}  // namespace

Status Run(store::DB& db) {
  auto pass = [&]() -> Status {
    // A pass that another writer overtook is counted again; counting the
    // whole buffer inside the write transaction instead would hold the
    // writer for seconds.
    for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
      auto done = runFromSnapshot(db);
      if (!done) return std::unexpected(done.error());
      if (*done == Counted::kDone) return {};
      if (*done == Counted::kInTransaction) return runInTransaction(db);
    }
    return Failf("other writers moved the aggregation state {} times while the buffer was counted; the next pass "
                 "folds these rows",
                 kSnapshotAttempts);
  };
  if (auto s = pass(); !s) return s;
  if (auto s = UpdateIpVhosts(db); !s) return FailWrap(s.error(), "update ip vhosts");
  return {};
}

}  // namespace qv::aggregator
