// Aggregation: folds the short-lived log buffers (access_log, auth_fail_log)
// into the tables that outlive them: hourly and daily traffic per virtual
// host, one lifetime profile per client address, per-address daily counters
// and the (path, attacker) pairs behind the rules page's path suggestions;
// and, for the dashboard, each log source's day figures (sourcedays.h).
//
// One call of Run is one pass in one write transaction. Profiles and the
// daily hit counters are folded incrementally above id watermarks kept in
// agg_state; hourly rows, distinct-address counts, per-address daily
// counters and attack paths are what the whole buffer gives, recomputed only
// for the hours, days, addresses and blocks that changed since the last pass
// (the whole buffer on a first pass and after a purge). Periods that daily
// maintenance has partly purged (those starting before the buffer cut-off
// recorded with RecordBufferCutoff) are never made smaller by a recompute.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::aggregator {

// What the fold operations run on: the connection of an open transaction, or
// a connection leased from a plain handle (db.Acquire()).
using QueryExecutor = store::Conn;

// Watermark names in agg_state (int_value: highest log id already folded).
inline constexpr std::string_view kIpProfileLastID = "ip_profile_last_id";
inline constexpr std::string_view kIpProfileAuthLastID = "ip_profile_auth_last_id";
inline constexpr std::string_view kVhostDailyLastID = "stats_vhost_daily_last_id";
// agg_state row written by daily maintenance: text_value is the latest time
// before which access_log rows were purged (periods beginning before it are
// only partly in the buffer), int_value the number of purges so far.
inline constexpr std::string_view kBufferCutoff = "access_log_cutoff";

// app_settings row: what the last pass's recomputations covered (JSON: the
// newest access_log and malicious_ip ids, and the purges seen by then).
inline constexpr std::string_view kRecountState = "aggregate.recount_state";
// app_settings row: a JSON object from address to category, the addresses
// whose category changed since the last pass and the category each had then.
// Whoever changes ip_profile.category notes it here (NoteCategoryChanges).
inline constexpr std::string_view kCategoryChanges = "aggregate.category_changes";

// Test seams: every pass recomputes hours and days from the whole buffer;
// whole-buffer passes run their statements in the write transaction rather
// than counting the buffer on a snapshot first.
inline bool g_wholeBuffer = false;
inline bool g_plainStatements = false;
// Test seam: called between counting on the snapshot and writing, where
// another writer may step in.
inline std::function<void()> g_afterCount;

// One aggregation pass. Logs its summary line; on failure nothing changes
// and the error is returned without a log line. A pass that recomputes the
// whole buffer counts it on a read-only snapshot of its own and holds the
// write transaction only to store the results (checking first that no other
// writer moved what it read; when one did, it counts again).
Status Run(store::DB& db);

// The three folds: each folds the rows of its log table above its watermark,
// moves the watermark and gives newest id minus old watermark (0 when there
// was nothing new).
Result<int64_t> UpdateIpProfile(QueryExecutor& q);
Result<int64_t> UpdateAuthProfile(QueryExecutor& q);
Result<int64_t> UpdateVhostDaily(QueryExecutor& q);

// Remembers that access_log rows before cutoff ("YYYY-MM-DD HH:MM:SS") were
// purged, and counts the purge. The stored cut-off only moves forward. Daily
// maintenance calls it before it deletes the first row; the next pass
// recomputes from the whole buffer once.
Status RecordBufferCutoff(QueryExecutor& q, std::string_view cutoff);

// Notes (address, category before the change) pairs for the next pass, in
// the caller's transaction; an address already noted keeps its first entry.
Status NoteCategoryChanges(QueryExecutor& q, const std::vector<std::pair<std::string, std::string>>& changes);

// agg_state row of the kept (address, virtual host) pairs in ip_vhost_seen:
// int_value is the newest access_log id they cover, text_value the purge
// count they were built for.
inline constexpr std::string_view kIpVhostLastID = "ip_vhost_last_id";

// Folds the access rows above the watermark into ip_vhost_seen, or rebuilds
// it after a purge. Run calls it after each pass.
Status UpdateIpVhosts(store::DB& db);

// The newest access_log id up to which ip_vhost_seen holds exactly the
// distinct (client_ip, vhost) pairs of access_log; nullopt when it cannot
// stand for the buffer now (never built, or rows purged since).
Result<std::optional<int64_t>> IpVhostsCover(QueryExecutor& q);

// The int_value of an agg_state row; a missing row reads as 0.
Result<int64_t> getWatermark(QueryExecutor& q, std::string_view name);

}  // namespace qv::aggregator
