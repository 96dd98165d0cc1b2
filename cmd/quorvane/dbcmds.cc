// The database commands: initdb, db-check, db-backup, query and exec.
#include <sqlite3.h>

#include <cstdio>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/backup.h"

namespace qv::quorvane {

namespace {

// Three log lines: the logger keeps every message on one line.
constexpr std::string_view kExecRefusal[] = {
    "ERROR exec: refusing to modify the database without -yes",
    "  this writes directly to a live database, bypassing every rule and audit path",
    "  re-run with -yes if that is what you intend"};

// Prepares the one statement of sql. Text after it that holds another
// statement is refused rather than silently left unrun.
Result<store::Stmt> prepareOne(store::Conn& c, const std::string& sql) {
  sqlite3* raw = c.raw();
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(raw, sql.c_str(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
    return Fail(sqlite3_errmsg(raw));
  }
  if (!st) return Fail("no SQL statement given");
  store::Stmt stmt(raw, st);
  if (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(raw, tail, -1, &next, nullptr);
    if (next) sqlite3_finalize(next);
    if (rc != SQLITE_OK || next) return Fail("the SQL text holds more than one statement; give one at a time");
  }
  return stmt;
}

// A column value as query prints it.
std::string cellText(const store::Row& r, int col) {
  switch (r.Type(col)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return fmt::format("{}", r.Int(col));
    case SQLITE_FLOAT:
      return fmt::format("{}", r.Real(col));
    default:  // text, and byte strings as their bytes
      return r.Text(col);
  }
}

void writeStdout(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

int runInitDB(Invocation& inv) {
  // The start-up has created the file and brought the schema up to date.
  log::Printf("INFO database ready: {}", inv.dbPath);
  return 0;
}

int runDBCheck(Invocation& inv) {
  if (auto s = store::QuickCheckPath(inv.dbPath); !s) {
    log::Printf("ERROR database {} is not usable: {}", inv.dbPath, s.error());
    return 1;
  }
  log::Printf("INFO database {} checks out", inv.dbPath);
  return 0;
}

int runDBBackup(Invocation& inv) {
  if (inv.flags.out.empty()) fatal("ERROR db-backup needs -out <path>");
  auto db = store::OpenReadOnly(inv.dbPath, 1);
  if (auto s = store::BackupTo(*db, inv.flags.out); !s) fatalf("ERROR {}", s.error());
  log::Printf("INFO database copied to {}", inv.flags.out);
  return 0;
}

int runQuery(Invocation& inv) {
  if (inv.args.empty()) fatal("ERROR query: missing SQL argument");
  auto lease = inv.db->Acquire();
  if (!lease) fatalf("ERROR query: {}", lease.error());
  auto stmt = prepareOne(**lease, inv.args[0]);
  if (!stmt) fatalf("ERROR query: {}", stmt.error());

  // The first step runs the statement; a refused write fails here, before
  // anything is printed.
  auto more = stmt->Step();
  if (!more) fatalf("ERROR query: {}", more.error());
  store::Row row = stmt->row();
  std::vector<std::string> cells;
  for (int i = 0; i < row.Columns(); ++i) cells.push_back(row.Name(i));
  writeStdout(Join(cells, "\t") + "\n");
  while (*more) {
    cells.clear();
    for (int i = 0; i < row.Columns(); ++i) cells.push_back(cellText(row, i));
    writeStdout(Join(cells, "\t") + "\n");
    more = stmt->Step();
    if (!more) {
      std::fflush(stdout);
      fatalf("ERROR query: {}", more.error());
    }
  }
  std::fflush(stdout);
  return 0;
}

int runExec(Invocation& inv) {
  if (inv.args.empty()) fatal("ERROR exec: missing SQL argument");
  if (!inv.flags.yes) {
    log::Line(kExecRefusal[0]);
    log::Line(kExecRefusal[1]);
    fatal(kExecRefusal[2]);
  }
  auto lease = inv.db->Acquire();
  if (!lease) fatalf("ERROR exec: {}", lease.error());
  sqlite3* raw = (*lease)->raw();
  auto stmt = prepareOne(**lease, inv.args[0]);
  if (!stmt) fatalf("ERROR exec: {}", stmt.error());
  int64_t before = sqlite3_total_changes64(raw);
  while (true) {
    auto more = stmt->Step();
    if (!more) fatalf("ERROR exec: {}", more.error());
    if (!*more) break;
  }
  // Statements that change no rows (DDL, SELECT) leave the count of an
  // earlier statement in sqlite3_changes; they changed nothing.
  int64_t changed = sqlite3_total_changes64(raw) == before ? 0 : sqlite3_changes64(raw);
  log::Printf("INFO exec ok: {} row(s) affected", changed);
  return 0;
}

}  // namespace qv::quorvane
