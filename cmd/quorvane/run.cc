// run: the start-of-service database recovery (before any handle is opened),
// then the service program until SIGINT or SIGTERM.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <fmt/format.h>

#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "internal/daemon/daemon.h"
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

int runRun(Invocation& inv) {
  // The stop signals are taken by sigwait below. They are blocked before the
  // service starts a thread, so every thread inherits the mask and none of
  // them ends the process mid-run.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // One heap for every thread: the service idles between passes, and one
  // arena is what lets a trim after each pass give back what the pass grew
  // (with an arena per task the freed pages stay scattered and resident).
  mallopt(M_ARENA_MAX, 1);

  daemon::Program program(inv.db, *inv.cfg, std::string(kVersion));
  program.Router = daemon::NewEmptyRouter();  // the console pages are not in this build yet
  if (auto s = program.Start(); !s) fatalf("ERROR: service execution failed: {}", s.error());
  int sig = 0;
  sigwait(&stopSignals, &sig);
  // Every task finishes its run in progress and ends, the console is shut
  // down and the notices being sent go out; only then does the start-up
  // close the read-only pool and the writable handle.
  program.Stop();
  return 0;
}

}  // namespace qv::quorvane
