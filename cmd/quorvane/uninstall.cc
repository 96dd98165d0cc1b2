/*
 * Takes a host out of service in a fixed order: hub binding, service, firewall. The service
 * manager is reached only through a setup function handed in, so the same sequence runs with the
 * host's manager, a substitute or none. Failed service steps are collected for the closing line
 * and do not stop the sequence, while a firewall that cannot be cleared ends the process.
 */
#include "cmd/quorvane/uninstall.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cmd/quorvane/commands.h"
#include "cmd/quorvane/pair.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/svcctl/svcctl.h"

namespace qv::quorvane {

ServiceSetup uninstallServiceSetup = [](const config::Config&) -> Result<ServiceControl> {
  auto svc = svcctl::New(nullptr, svcctl::Config{ExecutablePath(), {}});
  if (!svc) return std::unexpected(svc.error());
  // std::function needs a copyable callable, so the service is held by a shared pointer; it lives
  // as long as any copy of the control.
  std::shared_ptr<svcctl::Service> held = std::move(*svc);
  return ServiceControl([held](std::string_view action) -> Status {
    // "running": succeeds only while the service runs.
    if (action == "running") {
      auto st = held->Status();
      if (!st) return std::unexpected(st.error());
      if (*st != svcctl::State::kRunning) return Fail("the service is not running");
      return {};
    }
    return svcctl::Control(*held, action);
  });
};

int runUninstall(const config::Config& cfg, const ServiceSetup& setup) {
  RunUnpair(stdout, cfg, true);

  // Starting from an error lets an empty setup take the same path as one that failed: the service
  // steps are skipped.
  Result<ServiceControl> control = Fail("no service layer");
  if (setup) control = setup(cfg);
  // What the service steps could not do; a registration that is not there
  // has nothing to stop or remove.
  std::vector<std::string> failed;
  if (control && *control) {
    if (auto st = (*control)("stop"); !st) {
      log::Printf("INFO service stop: {} (continuing)", st.error());
      // A missing registration is logged but not counted, so the closing line can still say
      // complete.
      if (!Is(st.error(), svcctl::kNotInstalled)) {
        failed.push_back(fmt::format("the service could not be stopped ({})", st.error()));
      }
    }
    if (auto st = (*control)("uninstall"); !st) {
      log::Printf("INFO service uninstall: {} (continuing)", st.error());
      if (!Is(st.error(), svcctl::kNotInstalled)) {
        failed.push_back(fmt::format("the service registration could not be removed ({})", st.error()));
      }
    } else {
      log::Line("INFO service registration removed");
    }
  }

  // Reached whatever the service steps gave; a failure here ends the process before any closing
  // line.
  if (auto st = blocker::ClearFirewall(cfg); !st) fatalf("ERROR clearing firewall rules: {}", st.error());
  if (failed.empty()) {
    log::Line("INFO uninstall complete: service and firewall rules removed; database and config kept");
  } else {
    log::Printf("WARNING uninstall incomplete: {}; firewall rules removed; database and config kept",
                Join(failed, "; "));
  }
  return 0;
}

int runUninstallCommand(Invocation& inv) { return runUninstall(*inv.cfg, uninstallServiceSetup); }

}  // namespace qv::quorvane
