// Observation upload: once a day the offenders whose record changed since the
// last accepted upload go to the hub, which builds the threat-address
// database from many hosts' observations. Only what this host's own rules
// found is reported: nothing the hub supplied (fleet blocks, the
// threat-address database) and nothing an operator declared harmless, until
// the address offends three more times.
#include <sodium.h>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"

namespace qv::agent {

namespace {

constexpr int kDefaultLimit = 1000;
constexpr std::string_view kWatermarkRow = "grimlist.observations_pushed_through";
constexpr std::string_view kWatermarkIDRow = "grimlist.observations_pushed_id";

// The offenders after the watermark (?1 time, ?2 id) from the cutoff (?3) on,
// at most ?4, with their traffic: one pass over the daily statistics and one
// index lookup per address in access_log for the whole batch, instead of two
// lookups per row. Activity is the greatest of the three stamps (NULL as "").
constexpr std::string_view kCollectSQL = R"SQL(
WITH m AS (
  SELECT id, client_ip, rule_code, severity, detected_at, blocked_at,
         CASE WHEN blocked_at IS NOT NULL AND blocked_at <> '' THEN blocked_at ELSE detected_at END AS block_time,
         MAX(COALESCE(detected_at, ''), COALESCE(blocked_at, ''), COALESCE(unblocked_at, '')) AS activity
  FROM malicious_ip
  WHERE rule_code NOT IN ('RF', 'GRL') AND origin <> 'grimlist'
    AND (unblocked_by = '' OR offense_count - unblocked_offense_count >= 3)
),
sel AS (
  SELECT * FROM m
  WHERE block_time >= ?3 AND (activity > ?1 OR (activity = ?1 AND id > ?2))
  ORDER BY activity, id LIMIT ?4
),
hits AS (
  SELECT client_ip, SUM(requests) AS n FROM ip_daily_stats
  WHERE client_ip IN (SELECT client_ip FROM sel) GROUP BY client_ip
),
vhosts AS (
  SELECT client_ip, COUNT(DISTINCT vhost) AS n FROM access_log
  WHERE client_ip IN (SELECT client_ip FROM sel) GROUP BY client_ip
)
SELECT sel.id, sel.client_ip, sel.rule_code, sel.severity, sel.detected_at, sel.block_time,
       sel.blocked_at IS NOT NULL AND sel.blocked_at <> '', sel.activity, hits.n, vhosts.n
FROM sel LEFT JOIN hits ON hits.client_ip = sel.client_ip LEFT JOIN vhosts ON vhosts.client_ip = sel.client_ip
ORDER BY sel.activity, sel.id
)SQL";

// The newest request time the logs hold (detection stamps its blocks with
// it); "" when there is none.
std::string newestLogTime(store::DB& db) {
  std::string newest;
  for (std::string_view sql : {"SELECT MAX(req_time) FROM access_log", "SELECT MAX(req_time) FROM denied_log",
                               "SELECT MAX(req_time) FROM auth_fail_log"}) {
    auto t = db.QueryText(sql);
    if (t && *t && **t > newest) newest = **t;
  }
  return newest;
}

}  // namespace

qv::Status EnsureCutoff(store::DB& db) {
  return db.Exec("INSERT OR IGNORE INTO app_settings (name, value) VALUES ('grimlist.cutoff', qv_now())");
}

qv::Status MarkObservationsPushed(store::DB& db, std::string_view watermark, int64_t watermarkID) {
  constexpr std::string_view kUpsert =
      "INSERT INTO app_settings (name, value, updated_at) VALUES (?, ?, qv_now()) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
  if (auto st = db.Exec(kUpsert, {kWatermarkIDRow, std::to_string(watermarkID)}); !st) return st;
  return db.Exec(kUpsert, {kWatermarkRow, watermark});
}

Result<Observations> CollectObservations(store::DB& db, int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  Observations out;
  out.watermark = settingValue(&db, kWatermarkRow);
  out.watermarkID = ParseDecimal(settingValue(&db, kWatermarkIDRow)).value_or(0);
  const std::string cutoff = settingValue(&db, "grimlist.cutoff");
  auto now = db.QueryText("SELECT qv_now()");
  if (!now || !*now) return FailWrap(now ? Error("no time") : now.error(), "read clock");
  const std::string clock = **now;
  if (cutoff.empty()) return Observations{{}, clock, 0};

  Observations got;
  int64_t lastID = 0;
  std::string lastActivity;
  auto st = db.Query(kCollectSQL, {out.watermark, out.watermarkID, cutoff, limit}, [&](const store::Row& r) {
    fleet::Observation o;
    o.IP = r.Text(1);
    o.RuleCode = r.Text(2);
    o.WorstSeverity = r.Text(3);
    std::string detected = r.Text(4), blocked = r.Text(5);
    o.FirstSeen = std::min(detected, blocked);
    o.LastSeen = std::max(detected, blocked);
    o.WasBlocked = r.Int(6) != 0;
    if (!r.IsNull(8)) o.HitCount = r.Int(8);
    if (!r.IsNull(9)) o.VhostCount = r.Int(9);
    lastID = r.Int(0);
    lastActivity = r.Text(7);
    got.items.push_back(std::move(o));
  });
  if (!st) return std::unexpected(st.error());  // nothing is sent, the watermark stays
  out.items = std::move(got.items);
  if (static_cast<int>(out.items.size()) == limit) {
    out.watermark = lastActivity;
    out.watermarkID = lastID;
  } else {
    // Stay at or below both the clock and the newest log time: a detection
    // pass still to come stamps its blocks with a log time, and a row changed
    // later within this second has this second's stamp.
    const std::string logs = newestLogTime(db);
    out.watermark = !logs.empty() && logs < clock ? logs : clock;
    out.watermarkID = 0;
  }
  return out;
}

qv::Status Uplink::PushObservations() {
  auto key = ensureKey();
  if (!key) return std::unexpected(key.error());
  if (!db) return Fail("no database");
  if (auto st = EnsureCutoff(*db); !st) return st;
  auto batch = CollectObservations(*db, kDefaultLimit);
  if (!batch) return std::unexpected(batch.error());
  if (batch->items.empty()) return {};
  fleet::ObservationBatch body{batch->items, batch->watermark};
  nlohmann::json answer;
  if (auto st = postAuth("/fleet/observations", *key, fleet::ToJSON(body), &answer); !st) return st;
  fleet::AckResponse ack;
  (void)fleet::FromJSON(answer, ack);
  if (auto st = MarkObservationsPushed(*db, batch->watermark, batch->watermarkID); !st) return st;
  logf(fmt::format("INFO: [agent] pushed {} observations ({} stored)", batch->items.size(), ack.Accepted));
  return {};
}

std::string ScheduleSeed(store::DB* db, const Env& env) {
  if (std::string id = machineID(env); !id.empty()) return id;
  if (std::string seed = settingValue(db, "grimlist.schedule_seed"); !seed.empty()) return seed;
  if (sodium_init() < 0) return "fallback";
  unsigned char raw[8];
  randombytes_buf(raw, sizeof raw);
  std::string seed;
  for (unsigned char b : raw) seed += fmt::format("{:02x}", b);
  if (!db) return seed;
  (void)db->Exec("INSERT OR IGNORE INTO app_settings (name, value) VALUES ('grimlist.schedule_seed', ?)", {seed});
  std::string stored = settingValue(db, "grimlist.schedule_seed");
  return stored.empty() ? seed : stored;
}

}  // namespace qv::agent
