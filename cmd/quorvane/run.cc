// run: the start-of-service database recovery (before any handle is opened),
// then the service itself, which is not in this build yet.
#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/dbheal/dbheal.h"
#include "internal/standing/standing.h"

namespace qv::quorvane {

void healDatabase(const std::string& path, std::span<const std::string> candidates) {
  auto raise = [](std::string_view key, std::vector<FmtArg> args = {}) {
    standing::Set(standing::kDatabaseDamaged, key, std::move(args));
  };
  dbheal::Outcome out;
  if (auto s = dbheal::Recover(path, candidates, out); !s) {
    raise(dbheal::kWarnRefused);  // the refusal's warning; the process ends right after
    log::Printf("ERROR: [dbheal] {}", s.error());
    fatal("ERROR: [dbheal] the damaged file has been left exactly where it is; the firewall keeps enforcing what "
          "it already holds");
  }
  if (out.Via.empty()) {
    // Healthy, or new: a marker left by the running service means the damage
    // it saw is no longer there. The marker stays until a repair clears it.
    if (auto m = dbheal::ReadMarker(path)) raise(dbheal::kWarnRepaired, {m->DetectedAt});
    return;
  }
  if (out.Via == dbheal::kViaFresh) {
    log::Printf("INFO: [dbheal] started a new database, identity carried over: {}", out.Detail);
    raise(dbheal::kWarnFresh);
  } else if (out.Via == dbheal::kViaBackup) {
    if (out.SetAside.empty()) {
      log::Printf("INFO: [dbheal] recovered from the package backup ({}); there was no database file to set aside",
                  out.Detail);
    } else {
      log::Printf("INFO: [dbheal] recovered from the package backup ({}); the damaged file is at {}", out.Detail,
                  out.SetAside);
    }
    raise(dbheal::kWarnRestored, {FormatLocal(Now()).substr(0, 16)});
  } else if (out.Via == dbheal::kViaSalvage) {
    log::Printf("INFO: [dbheal] rebuilt the database: {}; the damaged file is at {}", out.Detail, out.SetAside);
    raise(dbheal::kWarnRebuilt, {out.Detail});
  }
  if (auto s = dbheal::RecordOutcome(path, out); !s) {
    log::Printf("WARNING: [dbheal] could not record the recovery: {}", s.error());
  }
  if (auto s = dbheal::ClearMarker(path); !s) log::Printf("WARNING: [dbheal] could not clear the marker: {}", s.error());
}

void healDatabase(Invocation& inv) { healDatabase(inv.dbPath, dbheal::BackupCandidates()); }

int runRun(Invocation& inv) { fatalf("ERROR {}: not available in this build yet", inv.word); }

}  // namespace qv::quorvane
