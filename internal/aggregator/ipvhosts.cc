// The kept (address, virtual host) pairs of the access buffer: what
// "SELECT DISTINCT client_ip, vhost FROM access_log" gives, up to a
// watermark, without reading the whole buffer each time a page needs every
// address's sites. New rows are folded in above the watermark; after a purge
// the pairs are rebuilt once, counted on a read-only snapshot so the writer
// is held only while they are stored.
#include <string>
#include <utility>
#include <vector>

#include "internal/aggregator/aggregator.h"
#include "internal/aggregator/count.h"

namespace qv::aggregator {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What the pairs were last built or folded against.
struct pairsState {
  int64_t purges = 0;     // purges recorded in agg_state
  std::string cutoff;     // the buffer cut-off recorded with them
  int64_t top = 0;        // newest access_log id
  int64_t mark = 0;       // newest id the pairs cover
  std::string builtFor;   // the stamp stored with the pairs (see below)
};

Result<pairsState> readPairsState(store::Conn& c) {
  pairsState s;
  auto st = c.Query("SELECT int_value, text_value FROM agg_state WHERE name = ?", {kBufferCutoff},
                    [&](const store::Row& r) {
                      s.purges = r.Int(0);
                      s.cutoff = r.Text(1);
                    });
  if (!st) return std::unexpected(st.error());
  st = c.Query("SELECT int_value, text_value FROM agg_state WHERE name = ?", {kIpVhostLastID},
               [&](const store::Row& r) {
                 s.mark = r.Int(0);
                 s.builtFor = r.Text(1);
               });
  if (!st) return std::unexpected(st.error());
  auto top = c.QueryInt("SELECT MAX(id) FROM access_log");
  if (!top) return std::unexpected(top.error());
  s.top = top->value_or(0);
  return s;
}

// The stamp of pairs that stand for the buffer while the purge count stays
// at purges. Pairs built while rows before the cut-off remained (a purge
// under way, or one that stopped among its chunks) get a "partial" stamp:
// those rows may still go, so the pairs are not used until a rebuild after
// they are gone.
std::string fullStamp(int64_t purges) { return std::to_string(purges); }
std::string partialStamp(int64_t purges) { return "partial " + std::to_string(purges); }

Result<bool> rowsBeforeCutoff(store::Conn& c, const std::string& cutoff) {
  if (cutoff.empty()) return false;
  auto n = c.QueryInt("SELECT EXISTS (SELECT 1 FROM access_log WHERE req_time < ?)", {cutoff});
  if (!n) return std::unexpected(n.error());
  return n->value_or(0) != 0;
}

// In table order: through the address index every row's site would be a
// lookup of its own.
constexpr std::string_view kDistinctUpTo =
    "SELECT DISTINCT client_ip, vhost FROM access_log NOT INDEXED WHERE id <= ?";

// Every pair of the rows up to top, and whether rows before the cut-off
// remained, read on c.
Result<std::pair<Pairs, bool>> countPairs(store::Conn& c, const pairsState& s) {
  std::pair<Pairs, bool> out;
  auto st = c.Query(kDistinctUpTo, {s.top},
                    [&](const store::Row& r) { out.first.emplace_back(r.Text(0), r.Text(1)); });
  if (!st) return std::unexpected(st.error());
  auto before = rowsBeforeCutoff(c, s.cutoff);
  if (!before) return std::unexpected(before.error());
  out.second = *before;
  return out;
}

Status setState(store::Conn& c, int64_t mark, const std::string& stamp) {
  return c.Exec(
      "INSERT INTO agg_state (name, int_value, text_value, updated_at) VALUES (?, ?, ?, qv_now()) "
      "ON CONFLICT(name) DO UPDATE SET int_value = excluded.int_value, text_value = excluded.text_value, "
      "updated_at = excluded.updated_at",
      {kIpVhostLastID, mark, stamp});
}

Status insertPairs(store::Conn& c, const Pairs& pairs) {
  auto ins = c.Prepare("INSERT OR IGNORE INTO ip_vhost_seen (client_ip, vhost) VALUES (?, ?)");
  if (!ins) return std::unexpected(ins.error());
  for (const auto& [ip, vhost] : pairs) {
    if (auto n = ins->Run({ip, vhost}); !n) return std::unexpected(n.error());
  }
  return {};
}

// The pairs in place of every pair stored.
Status storePairs(store::Conn& c, const Pairs& pairs) {
  if (auto s = c.Exec("DELETE FROM ip_vhost_seen"); !s) return s;
  return insertPairs(c, pairs);
}

// Whether the pairs need building again: never built, built before the last
// purge was recorded, or built partial and the rows that made them so are
// gone (some pairs may have gone with them).
Result<bool> rebuildNeeded(store::Conn& c, const pairsState& s) {
  if (s.builtFor == fullStamp(s.purges)) return false;
  if (s.builtFor != partialStamp(s.purges)) return true;
  auto before = rowsBeforeCutoff(c, s.cutoff);
  if (!before) return std::unexpected(before.error());
  return !*before;
}

// A rebuild counted on a snapshot of a read-only connection of its own.
// false when it cannot be done that way, or when a purge was recorded
// between counting and writing (the next pass tries again).
Result<bool> rebuildFromSnapshot(store::DB& db) {
  if (g_plainStatements || db.ReadOnly()) return false;
  Result<pairsState> seen = pairsState{};
  Result<std::pair<Pairs, bool>> counted = std::pair<Pairs, bool>();
  const bool read = OnSnapshot(db, [&](store::Conn& rc) {
    seen = readPairsState(rc);
    if (seen) counted = countPairs(rc, *seen);
  });
  if (!read) return false;
  if (!seen) return std::unexpected(seen.error());
  if (!counted) return std::unexpected(counted.error());

  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  auto now = readPairsState(c);
  if (!now) return std::unexpected(now.error());
  // Rows only go when a purge is recorded first, or in one already recorded
  // whose rows the snapshot still saw (a partial stamp).
  if (now->purges != seen->purges || now->cutoff != seen->cutoff) return true;
  if (auto s = storePairs(c, counted->first); !s) return std::unexpected(s.error());
  const std::string stamp = counted->second ? partialStamp(seen->purges) : fullStamp(seen->purges);
  if (auto s = setState(c, seen->top, stamp); !s) return std::unexpected(s.error());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return true;
}

// New rows past which their pairs are read on a snapshot first: reading
// them inside the write transaction (after a large import) would hold the
// writer for seconds.
constexpr int64_t kSnapshotSpan = 10'000;

constexpr std::string_view kNewPairs =
    "SELECT DISTINCT client_ip, vhost FROM access_log WHERE id > ? AND id <= ?";

// The pairs of the rows above the mark read on a snapshot of a read-only
// connection of its own, then stored in a short transaction unless the
// pairs were rebuilt, folded or purged meanwhile (the next pass folds them
// then). false when it cannot be done that way.
Result<bool> foldFromSnapshot(store::DB& db) {
  if (g_plainStatements || db.ReadOnly()) return false;
  Result<pairsState> seen = pairsState{};
  Pairs pairs;
  Status st;
  const bool read = OnSnapshot(db, [&](store::Conn& rc) {
    seen = readPairsState(rc);
    st = seen ? Status{} : Status(std::unexpected(seen.error()));
    if (st) {
      st = rc.Query(kNewPairs, {seen->mark, seen->top},
                    [&](const store::Row& r) { pairs.emplace_back(r.Text(0), r.Text(1)); });
    }
  });
  if (!read) return false;
  if (!st) return std::unexpected(st.error());

  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  auto now = readPairsState(c);
  if (!now) return std::unexpected(now.error());
  if (now->purges != seen->purges || now->cutoff != seen->cutoff || now->mark != seen->mark ||
      now->builtFor != seen->builtFor) {
    return true;
  }
  if (auto s = insertPairs(c, pairs); !s) return std::unexpected(s.error());
  if (auto s = setState(c, seen->top, seen->builtFor); !s) return std::unexpected(s.error());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return true;
}

}  // namespace

Status UpdateIpVhosts(store::DB& db) {
  bool rebuild = false, large = false;
  {
    auto lease = db.Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto s = readPairsState(**lease);
    if (!s) return std::unexpected(s.error());
    auto need = rebuildNeeded(**lease, *s);
    if (!need) return std::unexpected(need.error());
    rebuild = *need;
    large = s->top - s->mark > kSnapshotSpan;
  }
  if (rebuild || large) {
    auto done = rebuild ? rebuildFromSnapshot(db) : foldFromSnapshot(db);
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
  }
  // New rows folded in, or a rebuild that could not be counted on a
  // snapshot, in one write transaction.
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  auto s = readPairsState(c);
  if (!s) return std::unexpected(s.error());
  auto need = rebuildNeeded(c, *s);
  if (!need) return std::unexpected(need.error());
  if (*need) {
    auto counted = countPairs(c, *s);
    if (!counted) return std::unexpected(counted.error());
    if (auto st = storePairs(c, counted->first); !st) return st;
    const std::string stamp = counted->second ? partialStamp(s->purges) : fullStamp(s->purges);
    if (auto st = setState(c, s->top, stamp); !st) return st;
  } else if (s->top > s->mark) {
    if (auto st = c.Exec("INSERT OR IGNORE INTO ip_vhost_seen (client_ip, vhost) " + std::string(kNewPairs),
                         {s->mark, s->top});
        !st) {
      return st;
    }
    if (auto st = setState(c, s->top, s->builtFor); !st) return st;
  } else {
    return {};
  }
  return tx->Commit();
}

Result<std::optional<int64_t>> IpVhostsCover(QueryExecutor& q) {
  auto s = readPairsState(q);
  if (!s) return std::unexpected(s.error());
  if (s->builtFor != fullStamp(s->purges)) return std::optional<int64_t>();
  return std::optional<int64_t>(s->mark);
}

}  // namespace qv::aggregator
