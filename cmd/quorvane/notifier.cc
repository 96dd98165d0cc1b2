#include "cmd/quorvane/notifier.h"

#include <sqlite3.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/log.h"

namespace qv::quorvane {

namespace {

// A handle counts as opened when the file exists and a first statement runs
// (a writable open of a missing file would create an empty one, which the
// start-of-service check then reads as damage). With wantWrite the
// connection must also be able to write: SQLite falls back to reading alone
// when the file or its folder refuse writes.
Status probe(store::DB& db, bool wantWrite) {
  if (!FileExists(db.Path())) return std::unexpected(ErrnoError("open", db.Path(), ENOENT));
  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());
  if (auto n = (*lease)->QueryInt("SELECT count(*) FROM sqlite_master"); !n) return std::unexpected(n.error());
  if (wantWrite && sqlite3_db_readonly((*lease)->raw(), "main") != 0) return Fail(sqlite3_errstr(SQLITE_READONLY));
  return {};
}

}  // namespace

CLINotifier notifierForCLI(const config::Config& cfg, const notify::Env& env) {
  CLINotifier out;
  const std::string path = config::AgentDBPath(&cfg);

  Error writeErr;
  if (FileExists(path)) {
    auto db = store::OpenWritableNoMigrate(path);
    if (auto s = probe(*db, true); s) {
      out.notifier = notify::Notifier::NewWithDB(*db, cfg, env);
      out.db = std::move(db);
      return out;
    } else {
      writeErr = s.error();
    }
  } else {
    writeErr = ErrnoError("open", path, ENOENT);
  }

  Error readErr = writeErr;
  if (FileExists(path)) {
    auto ro = store::OpenReadOnly(path, 1);
    if (auto s = probe(*ro, false); s) {
      config::Getter get = config::DBGetter(*ro, cfg);  // reads every row now
      out.notifier = notify::Notifier::NewFromGetter(get, env);
      ro->Close();
      log::Printf("WARNING the database is not writable ({}); the message will be sent but not recorded", writeErr);
      return out;
    } else {
      readErr = s.error();
    }
  }

  log::Printf("WARNING the database could not be opened ({}); ini settings only, nothing recorded", readErr);
  out.notifier = notify::Notifier::NewFromGetter(config::FileGetter(cfg), env);
  return out;
}

}  // namespace qv::quorvane
