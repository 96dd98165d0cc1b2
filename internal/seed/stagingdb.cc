// The staging database's log tables: no index while records are staged (rows
// are only appended), then once the indexes detection reads on a long
// history.
#include "internal/base/files.h"
#include "internal/seed/internal.h"

namespace qv::seed {

namespace {

// Detection's lookups, built once after staging. The main database indexes
// access_log by status alone, which serves a few days of rows; here a month
// of them lies in the table, and rules that pick their rows by status read
// every such row of the month at every replayed day unless the index also
// orders them by time.
constexpr const char* kReplayIndexes[] = {
    "CREATE INDEX idx_access_req_time ON access_log (req_time)",
    "CREATE INDEX idx_access_ip_time ON access_log (client_ip, req_time)",
    "CREATE INDEX idx_access_status ON access_log (status, req_time)",
    "CREATE INDEX idx_denied_ip_time ON denied_log (client_ip, req_time)",
    "CREATE INDEX idx_denied_time ON denied_log (req_time)",
    "CREATE INDEX idx_authfail_ip_time ON auth_fail_log (client_ip, req_time)",
    "CREATE INDEX idx_authfail_time ON auth_fail_log (req_time)",
};

}  // namespace

Status stagingArea::open() {
  auto db = store::Open(JoinPath(dir_, "seed.db"));
  if (!db) return std::unexpected(db.error());
  db_ = std::move(*db);
  // Thrown away after the run: no syncing, the rollback journal in memory
  // (rows are appended, so it stays small), a bounded page cache.
  if (auto s = db_->ExecScript(
          "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-32768; PRAGMA temp_store=FILE;");
      !s) {
    return s;
  }
  std::vector<std::string> names;
  auto st = db_->Query(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
      "tbl_name IN ('access_log', 'denied_log', 'auth_fail_log')",
      {}, [&](const store::Row& r) { names.push_back(r.Text(0)); });
  if (!st) return st;
  for (const auto& n : names) {
    // The name is one of this program's schema; quoted all the same.
    std::string quoted = "\"";
    for (char c : n) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    if (auto s = db_->Exec("DROP INDEX " + quoted + "\""); !s) return s;
  }
  return {};
}

Status stagingArea::indexForReplay() {
  for (const char* sql : kReplayIndexes) {
    if (auto s = db_->Exec(sql); !s) return s;
  }
  // The cache size also bounds each sort of a detection query in memory;
  // several run at once over a day of a busy site, so the replay keeps it
  // small and lets larger sorts spill to temporary files.
  return db_->Exec("PRAGMA cache_size=-4096");
}

}  // namespace qv::seed
