/*
 * Turns a NotifyFilter into one parameterised WHERE clause and runs listing, counting and deleting
 * through it, so all three agree on which rows are meant. Reading goes row by row through a
 * callback, and the list form merely collects what that callback receives.
 */
#include "internal/store/notifylog.h"

#include "internal/base/strings.h"

namespace qv::store {

// Conditions and arguments are appended in the same order, so each ? meets its own value; keep the
// pairs together when adding a field.
NotifyFilter::Clause NotifyFilter::where() const {
  std::vector<std::string> conds;
  Clause c;
  if (!Channel.empty()) {
    conds.emplace_back("channel = ?");
    c.args.emplace_back(Channel);
  }
  // Written as a literal so SQLite can match it to the partial index on ok = 0.
  if (FailedOnly) conds.emplace_back("ok = 0");
  if (!Since.empty()) {
    conds.emplace_back("created_at >= ?");
    c.args.emplace_back(Since);
  }
  if (!Until.empty()) {
    conds.emplace_back("created_at <= ?");
    c.args.emplace_back(Until);
  }
  if (!conds.empty()) c.sql = " WHERE " + Join(conds, " AND ");
  return c;
}

Status EachNotifyLog(DB& db, const NotifyFilter& f, int limit, int offset,
                     const std::function<Status(const NotifyEntry&)>& fn) {
  auto w = f.where();
  Args args = w.args;
  // Limit and offset go last because their placeholders end the statement.
  args.emplace_back(limit <= 0 ? 50 : limit);
  args.emplace_back(offset);
  // One entry is refilled for every row, so fn must copy whatever it keeps.
  NotifyEntry e;
  return db.Query(
      "SELECT id, created_at, kind, channel, target, subject, body, ok, error FROM notify_log" + w.sql +
          " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
      args, std::function<Status(const Row&)>([&](const Row& r) {
        e.ID = r.Int(0);
        e.CreatedAt = r.Text(1);
        e.Kind = r.Text(2);
        e.Channel = r.Text(3);
        e.Target = r.Text(4);
        e.Subject = r.Text(5);
        e.Body = r.Text(6);
        e.OK = r.Int(7) != 0;
        e.Error = r.Text(8);
        return fn(e);
      }));
}

Result<std::vector<NotifyEntry>> ListNotifyLog(DB& db, const NotifyFilter& f, int limit, int offset) {
  std::vector<NotifyEntry> out;
  auto s = EachNotifyLog(db, f, limit, offset, [&](const NotifyEntry& e) -> Status {
    out.push_back(e);
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<int64_t> CountNotifyLog(DB& db, const NotifyFilter& f) {
  auto w = f.where();
  auto n = db.QueryInt("SELECT COUNT(*) FROM notify_log" + w.sql, w.args);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

Result<int64_t> ClearNotifyLog(DB& db, const NotifyFilter& f) {
  auto w = f.where();
  // An empty filter yields no WHERE and empties the table.
  return db.ExecChanges("DELETE FROM notify_log" + w.sql, w.args);
}

}  // namespace qv::store
