// The table of targets that should be in the firewall and are not, rewritten
// after every sync pass.
#include "internal/base/log.h"
#include "internal/blocker/internal.h"

namespace qv::blocker {

namespace {

// A conflict on (target, direction) refreshes the row but leaves first_seen_at out of the update
// list, so a target that stays unenforced over many passes keeps the time it was first recorded.
constexpr std::string_view kUpsertSQL =
    "INSERT INTO blocker_unenforced (target, direction, covers, stage, err, class, backend, mode, first_seen_at, "
    "last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(target, direction) DO UPDATE SET "
    "covers = excluded.covers, stage = excluded.stage, err = excluded.err, class = excluded.class, "
    "backend = excluded.backend, mode = excluded.mode, last_seen_at = excluded.last_seen_at";

constexpr std::string_view kListSQL =
    "SELECT target, direction, covers, stage, err, class, backend, mode, first_seen_at, last_seen_at "
    "FROM blocker_unenforced ORDER BY covers DESC, target ASC";

}  // namespace

// Empty when the outcome did not fail. A failure without per-target detail still gives one row, so
// it is not lost from the table.
std::vector<UnenforcedEntry> unenforcedRows(const FillResult& o) {
  std::vector<UnenforcedEntry> rows;
  if (!o.Failed()) return rows;
  if (o.Failures.empty()) {
    // The batch row covers what was wanted less what went in: 120 wanted and 100 applied give
    // Covers 20.
    rows.push_back({.Target = "(whole batch)",
                    .Direction = "add",
                    .Covers = o.Wanted - o.Applied,
                    .Stage = o.Mode,
                    .Err = o.BatchErr.empty() ? "the backend reported no detail" : o.BatchErr,
                    .Class = "batch"});
    return rows;
  }
  for (const auto& f : o.Failures) {
    rows.push_back({.Target = f.Target, .Direction = f.Direction, .Covers = f.Covers, .Stage = f.Stage,
                    .Err = f.Err, .Class = f.Class});
  }
  return rows;
}

std::vector<UnenforcedEntry> unsupportedRows() {
  std::vector<UnenforcedEntry> rows;
  auto skipped = LastSkipped();
  for (const auto& s : *skipped) {
    std::string err;
    if (s.Reason == kSkipUnsupportedCIDR) {
      err = "this kernel's ip_set holds single addresses only (" + s.Detail + "); block the individual addresses instead";
    } else if (s.Reason == kSkipUnsupportedIPv6) {
      err = "the " + s.Detail + " backend on this host carries IPv4 only";
    } else {
      // Skips for other reasons are not listed as unenforced.
      continue;
    }
    rows.push_back({.Target = s.Target, .Direction = "add", .Covers = 1, .Stage = "atomic", .Err = std::move(err),
                    .Class = s.Reason});
  }
  return rows;
}

// Mark and sweep in one transaction: the stored rows have last_seen_at blanked, the targets of
// this pass are written with now, and rows still blank are deleted. A target no longer reported
// thus drops out, while one still failing keeps its row. now must not be empty, or the sweep would
// delete the rows just written.
void recordUnenforced(store::DB* db, const FillResult& outcome, std::string_view now) {
  if (!db) return;
  auto tx = db->Begin();
  if (!tx) {
    log::Printf("WARNING: [blocker] cannot record unenforced targets: {}", tx.error());
    return;
  }
  if (auto st = (*tx)->Exec("UPDATE blocker_unenforced SET last_seen_at = ''"); !st) {
    log::Printf("WARNING: [blocker] cannot record unenforced targets: {}", st.error());
    return;  // rolled back with tx
  }
  auto rows = unenforcedRows(outcome);
  for (auto& r : unsupportedRows()) rows.push_back(std::move(r));
  for (const auto& r : rows) {
    // now is bound twice, for first_seen_at and last_seen_at. Backend and Mode come from the
    // outcome for the unsupported targets too.
    auto st = (*tx)->Exec(kUpsertSQL, {r.Target, r.Direction, r.Covers, r.Stage, r.Err, r.Class, outcome.Backend,
                                       outcome.Mode, now, now});
    if (!st) log::Printf("WARNING: [blocker] cannot record unenforced target {}: {}", r.Target, st.error());
  }
  if (auto st = (*tx)->Exec("DELETE FROM blocker_unenforced WHERE last_seen_at = ''"); !st) {
    log::Printf("WARNING: [blocker] cannot clear enforced targets: {}", st.error());
    return;
  }
  if (auto st = tx->Commit(); !st) log::Printf("WARNING: [blocker] cannot record unenforced targets: {}", st.error());
}

qv::Status UnenforcedTargets(store::DB& db, std::vector<UnenforcedEntry>& out) {
  // Cleared first, so a failed query cannot leave the rows of an earlier call in out.
  out.clear();
  return db.Query(kListSQL, {}, [&](const store::Row& r) {
    out.push_back({.Target = r.Text(0), .Direction = r.Text(1), .Covers = r.Int(2), .Stage = r.Text(3),
                   .Err = r.Text(4), .Class = r.Text(5), .Backend = r.Text(6), .Mode = r.Text(7),
                   .FirstSeenAt = r.Text(8), .LastSeenAt = r.Text(9)});
  });
}

}  // namespace qv::blocker
