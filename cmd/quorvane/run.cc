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
#include "internal/web/web.h"

namespace qv::quorvane {

void healDatabase(const std::string& path, std::span<const std::string> candidates) {
  auto raise = [](std::string_view key, std::vector<FmtArg> args = {}) {
    standing::Set(standing::kDatabaseDamaged, key, std::move(args));
  };
  dbheal::Outcome out;
  if (auto s = dbheal::Recover(path, candidates, out); !s) {
    if (Is(s.error(), dbheal::kUnchecked)) {
      // Not known to be damaged: nothing was moved or restored, and the
      // service waits for someone to make the file readable.
      log::Printf("ERROR: [dbheal] {}", s.error());
      fatal("ERROR: [dbheal] the database file was left as it is; the service does not start until the database "
            "can be checked");
    }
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

namespace {

// The service program as the service layer drives it: Stop only asks the
// tasks to end and returns at once; runRun joins them afterwards.
class ServiceProgram : public svcctl::Interface {
 public:
  explicit ServiceProgram(daemon::Program& p) : p_(p) {}
  Status Start() override { return p_.Start(); }
  Status Stop() override {
    p_.RequestStop();
    return {};
  }

 private:
  daemon::Program& p_;
};

}  // namespace

int runRun(Invocation& inv) {
  // The stop signals are taken by the service layer's wait. They are blocked
  // before the service starts a thread, so every thread inherits the mask and
  // none of them ends the process mid-run.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // One heap for every thread: the service idles between passes, and one
  // arena is what lets a trim after each pass give back what the pass grew
  // (with an arena per task the freed pages stay scattered and resident).
  mallopt(M_ARENA_MAX, 1);

  svcctl::Config identity = agentSvcConfig(inv.flags.config);
  daemon::Program program(inv.db, *inv.cfg, std::string(kVersion));
  program.Router = web::NewRouter(inv.db, inv.ro, *inv.cfg, std::string(kVersion));
  ServiceProgram service(program);
  auto svc = svcctl::New(&service, identity);
  // A host with no service manager (a container whose main process this is)
  // still runs the service in the foreground.
  if (!svc && Is(svc.error(), svcctl::kNoManager)) svc = svcctl::Standalone(&service, identity);
  if (!svc) fatalf("ERROR: service initialization failed: {}", svc.error());
  auto ran = (*svc)->Run();
  // Every task finishes its run in progress and ends, the console is shut
  // down and the notices being sent go out; only then does the start-up
  // close the read-only pool and the writable handle.
  program.Join();
  // The console's run-check task lets its pass finish and ends with the router.
  program.Router.reset();
  if (!ran) fatalf("ERROR: service execution failed: {}", ran.error());
  return 0;
}

}  // namespace qv::quorvane
