#include "internal/aggregator/aggregator.h"

#include "internal/base/log.h"

namespace qv::aggregator {

namespace {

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
ON CONFLICT(vhost, stat_hour) DO UPDATE SET
  requests   = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(requests, excluded.requests) ELSE excluded.requests END,
  unique_ips = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(unique_ips, excluded.unique_ips) ELSE excluded.unique_ips END,
  bytes_sent = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(bytes_sent, excluded.bytes_sent) ELSE excluded.bytes_sent END,
  err_4xx    = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(err_4xx, excluded.err_4xx) ELSE excluded.err_4xx END,
  err_5xx    = CASE WHEN stats_hourly.stat_hour < ?1 THEN max(err_5xx, excluded.err_5xx) ELSE excluded.err_5xx END)";

// Distinct addresses per (vhost, day) of the buffer, by the categories as
// they stand now, counted in one pass over the buffer and laid onto the daily
// rows. ?1 is the buffer cut-off (see kHourly). A daily row for which the
// buffer holds no rows at all keeps what it has.
constexpr std::string_view kUniqueIps = R"(
UPDATE stats_vhost_daily AS d SET
  unique_ips   = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.unique_ips, n.u) ELSE n.u END,
  attacker_ips = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.attacker_ips, n.att) ELSE n.att END,
  robot_ips    = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.robot_ips, n.rob) ELSE n.rob END,
  fixed_ips    = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.fixed_ips, n.fix) ELSE n.fix END,
  app_ips      = CASE WHEN d.stat_date || ' 00:00:00' < ?1 THEN max(d.app_ips, n.app) ELSE n.app END
FROM (
  SELECT a.vhost AS vhost, strftime('%Y-%m-%d', a.req_time) AS day,
         COUNT(DISTINCT a.client_ip) AS u,
         COUNT(DISTINCT CASE WHEN p.category = 'attacker' THEN a.client_ip END) AS att,
         COUNT(DISTINCT CASE WHEN p.category IN ('robot_good','robot_bad','ad_crawler') THEN a.client_ip END) AS rob,
         COUNT(DISTINCT CASE WHEN p.category = 'fixed_user' THEN a.client_ip END) AS fix,
         COUNT(DISTINCT CASE WHEN p.category = 'app_client' THEN a.client_ip END) AS app
  FROM access_log AS a NOT INDEXED LEFT JOIN ip_profile p ON p.client_ip = a.client_ip
  WHERE strftime('%Y-%m-%d', a.req_time) IS NOT NULL
  GROUP BY a.vhost, day
) AS n
WHERE n.vhost = d.vhost AND n.day = d.stat_date)";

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
ON CONFLICT(stat_date, client_ip) DO UPDATE SET
  requests      = CASE WHEN ip_daily_stats.stat_date || ' 00:00:00' < ?1 THEN max(requests, excluded.requests) ELSE excluded.requests END,
  err_403_404   = CASE WHEN ip_daily_stats.stat_date || ' 00:00:00' < ?1 THEN max(err_403_404, excluded.err_403_404) ELSE excluded.err_403_404 END,
  err_404_paths = CASE WHEN ip_daily_stats.stat_date || ' 00:00:00' < ?1 THEN max(err_404_paths, excluded.err_404_paths) ELSE excluded.err_404_paths END)";

constexpr std::string_view kAttackPaths = R"(
INSERT OR IGNORE INTO attack_path_seen (path, client_ip)
SELECT DISTINCT a.path, a.client_ip
FROM access_log a JOIN malicious_ip m ON m.client_ip = a.client_ip
WHERE a.status IN (403, 404) AND a.path != '')";

constexpr std::string_view kFoldIpProfile = R"(
INSERT INTO ip_profile (client_ip, total_requests, first_seen, last_seen, ua_sample)
SELECT client_ip, COUNT(*), MIN(req_time), MAX(req_time), substr(max(user_agent), 1, 400)
FROM access_log
WHERE id > ? AND id <= ?
GROUP BY client_ip
ON CONFLICT(client_ip) DO UPDATE SET
  total_requests = total_requests + excluded.total_requests,
  first_seen = CASE WHEN excluded.first_seen < first_seen THEN excluded.first_seen ELSE first_seen END,
  last_seen  = CASE WHEN excluded.last_seen > last_seen THEN excluded.last_seen ELSE last_seen END,
  ua_sample  = excluded.ua_sample,
  sources    = CASE WHEN (','||sources||',') LIKE '%,web,%' THEN sources ELSE sources || ',web' END)";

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

constexpr std::string_view kFoldVhostDaily = R"(
INSERT INTO stats_vhost_daily (vhost, stat_date, requests, attacker_hits, robot_hits, fixed_hits, app_hits)
SELECT a.vhost, strftime('%Y-%m-%d', a.req_time) AS day, COUNT(*),
       SUM(CASE WHEN p.category = 'attacker' THEN 1 ELSE 0 END),
       SUM(CASE WHEN p.category IN ('robot_good','robot_bad','ad_crawler') THEN 1 ELSE 0 END),
       SUM(CASE WHEN p.category = 'fixed_user' THEN 1 ELSE 0 END),
       SUM(CASE WHEN p.category = 'app_client' THEN 1 ELSE 0 END)
FROM access_log a LEFT JOIN ip_profile p ON p.client_ip = a.client_ip
WHERE a.id > ? AND a.id <= ? AND strftime('%Y-%m-%d', a.req_time) IS NOT NULL
GROUP BY a.vhost, day
ON CONFLICT(vhost, stat_date) DO UPDATE SET
  requests      = requests + excluded.requests,
  attacker_hits = attacker_hits + excluded.attacker_hits,
  robot_hits    = robot_hits + excluded.robot_hits,
  fixed_hits    = fixed_hits + excluded.fixed_hits,
  app_hits      = app_hits + excluded.app_hits)";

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

Result<std::string> bufferCutoff(QueryExecutor& q) {
  auto v = q.QueryText("SELECT text_value FROM agg_state WHERE name = ?", {kBufferCutoff});
  if (!v) return std::unexpected(v.error());
  return v->value_or("");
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
      "INSERT INTO agg_state (name, text_value) VALUES (?, ?) "
      "ON CONFLICT(name) DO UPDATE SET text_value = CASE WHEN excluded.text_value > text_value "
      "THEN excluded.text_value ELSE text_value END",
      {kBufferCutoff, cutoff});
}

Status Run(store::DB& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();

  if (auto s = c.Exec(kBackfillDaily); !s) return s;
  auto cutoff = bufferCutoff(c);
  if (!cutoff) return std::unexpected(cutoff.error());

  auto hourly = c.ExecChanges(kHourly, {*cutoff});
  if (!hourly) return std::unexpected(hourly.error());

  auto webSpan = UpdateIpProfile(c);
  if (!webSpan) return std::unexpected(webSpan.error());
  auto authSpan = UpdateAuthProfile(c);
  if (!authSpan) return std::unexpected(authSpan.error());
  auto dailySpan = UpdateVhostDaily(c);
  if (!dailySpan) return std::unexpected(dailySpan.error());

  if (auto s = c.Exec(kUniqueIps, {*cutoff}); !s) return FailWrap(s.error(), "update unique ips");
  if (auto s = c.Exec(kIpDaily, {*cutoff}); !s) return FailWrap(s.error(), "upsert ip_daily_stats");
  if (auto s = c.Exec(kAttackPaths); !s) return FailWrap(s.error(), "upsert attack_path_seen");

  if (auto s = tx->Commit(); !s) return s;

  log::Printf(
      "INFO aggregate done: stats_hourly={} rows, ip_profile spanned ~{} new access rows and ~{} new "
      "auth rows, stats_vhost_daily spanned ~{} new rows",
      *hourly, *webSpan, *authSpan, *dailySpan);
  return {};
}

}  // namespace qv::aggregator
