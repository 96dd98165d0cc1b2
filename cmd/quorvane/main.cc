// quorvane: the command-line tool and system service.
#include <csignal>
#include <string>
#include <vector>

#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"
#include "internal/blocker/blocker.h"
#include "internal/collector/collect.h"
#include "internal/daemon/daemon.h"
#include "internal/dbheal/dbheal.h"
#include "internal/i18n/i18n.h"
#include "internal/updater/updater.h"

int main(int argc, char** argv) {
  // Builds the message catalog first: a key defined twice stops the program here.
  qv::i18n::Init();
  // A caller that ignores SIGCHLD would have the kernel reap our children before we read
  // their exit status: every tool run would look failed. Take the default back.
  std::signal(SIGCHLD, SIG_DFL);
  qv::collector::RegisterWarningIDs();
  qv::dbheal::RegisterWarningIDs();
  qv::blocker::RegisterWarningIDs();
  qv::updater::RegisterWarningIDs();
  qv::daemon::RegisterWarningIDs();
  qv::updater::SetRunningBuildRev(qv::quorvane::kBuildRev);
  // Where this program is installed, taken before an update can replace it.
  (void)qv::ExecutablePath();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv::quorvane::Main(args);
}
