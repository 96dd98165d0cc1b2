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
constexpr std::string_view kSentRow = "grimlist.observations_sent";

// The offenders after the watermark (?1 time, ?2 id) from the cutoff (?3) on,
// leaving out those already sent with their present activity (?5, the sent
// rows as stored), at most ?4, with their traffic: one pass over the daily
// statistics and one index lookup per address in access_log for the whole
// batch, instead of two lookups per row. Activity is the greatest of the three stamps (NULL as "").
constexpr std::string_view kCollectSQL = R"SQL(
WITH sent AS (
  SELECT CAST(s.key AS TEXT) AS activity, i.value AS id FROM json_each(?5) s, json_each(s.value) i
),
m AS (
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
    AND (id, activity) NOT IN (SELECT id, activity FROM sent)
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

namespace {

// The sent rows as stored: {"<activity>": [id, ...], ...}, one key per time,
// so the rows of one bulk change (an install scan) cost an id each.
std::string sentText(const SentRows& sent) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, activity] : sent) j[activity].push_back(id);
  return j.dump();
}

// What no longer parses is read as nothing sent: those rows go once more.
SentRows parseSent(std::string_view text) {
  SentRows out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [activity, ids] : j.items()) {
    if (!ids.is_array()) continue;
    for (const auto& id : ids) {
      if (id.is_number_integer()) out[id.get<int64_t>()] = activity;
    }
  }
  return out;
}

}  // namespace

qv::Status MarkObservationsPushed(store::DB& db, std::string_view watermark, int64_t watermarkID,
                                  const SentRows& sent) {
  constexpr std::string_view kUpsert =
      "INSERT INTO app_settings (name, value, updated_at) VALUES (?, ?, qv_now()) "
      "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (sent.empty()) {
    if (auto st = (*tx)->Exec("DELETE FROM app_settings WHERE name = ?", {kSentRow}); !st) return st;
  } else if (auto st = (*tx)->Exec(kUpsert, {kSentRow, sentText(sent)}); !st) {
    return st;
  }
  if (auto st = (*tx)->Exec(kUpsert, {kWatermarkIDRow, std::to_string(watermarkID)}); !st) return st;
  if (auto st = (*tx)->Exec(kUpsert, {kWatermarkRow, watermark}); !st) return st;
  return tx->Commit();
}

Result<Observations> CollectObservations(store::DB& db, int limit) {
  if (limit <= 0) limit = kDefaultLimit;
  Observations out;
  out.watermark = settingValue(&db, kWatermarkRow);
  out.watermarkID = ParseDecimal(settingValue(&db, kWatermarkIDRow)).value_or(0);
  out.sent = parseSent(settingValue(&db, kSentRow));
  const std::string cutoff = settingValue(&db, "grimlist.cutoff");
  auto now = db.QueryText("SELECT qv_now()");
  if (!now || !*now) return FailWrap(now ? Error("no time") : now.error(), "read clock");
  const std::string clock = **now;
  if (cutoff.empty()) return Observations{{}, clock, 0, {}};

  std::vector<fleet::Observation> items;
  SentRows batch;
  int64_t lastID = 0;
  std::string lastActivity;
  auto st = db.Query(kCollectSQL, {out.watermark, out.watermarkID, cutoff, limit, sentText(out.sent)},
                     [&](const store::Row& r) {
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
                       batch[lastID] = lastActivity;
                       items.push_back(std::move(o));
                     });
  if (!st) return std::unexpected(st.error());  // nothing is sent, the watermark stays
  out.items = std::move(items);
  // Where the watermark may stand once the backlog is sent: at or below both
  // the clock and the newest log time. A detection pass still to come stamps
  // its blocks with a log time, and a row changed later within this second
  // has this second's stamp.
  const std::string logs = newestLogTime(db);
  const std::string floor = !logs.empty() && logs < clock ? logs : clock;
  if (static_cast<int>(out.items.size()) == limit) {
    // The next upload continues after the last row; every row of this batch
    // lies at or below it.
    out.watermark = lastActivity;
    out.watermarkID = lastID;
  } else {
    out.watermark = floor;
    out.watermarkID = 0;
  }
  // What was sent above the floor is remembered row by row with the activity
  // it was sent with, so it goes again only once it changes, also after the
  // watermark falls back to the floor; a row of this very second is not
  // remembered, as it may still change within the second.
  for (auto& [id, activity] : batch) {
    if (activity < clock) {
      out.sent[id] = std::move(activity);
    } else {
      out.sent.erase(id);
    }
  }
  // What the watermark covers, now and once it falls back to the floor,
  // needs no entry of its own.
  const bool aboveFloor = std::tie(out.watermark, out.watermarkID) > std::make_tuple(floor, int64_t{0});
  const std::string& coverTime = aboveFloor ? floor : out.watermark;
  const int64_t coverID = aboveFloor ? 0 : out.watermarkID;
  std::erase_if(out.sent,
                [&](const auto& e) { return std::tie(e.second, e.first) <= std::tie(coverTime, coverID); });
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
  if (auto st = MarkObservationsPushed(*db, batch->watermark, batch->watermarkID, batch->sent); !st) return st;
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
