// service: registers this program with the host's service manager and
// controls that registration; status asks the manager and never fails.
#include <unistd.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"
#include "internal/base/log.h"

namespace qv::quorvane {

svcctl::Config agentSvcConfig(std::string_view configPath) {
  svcctl::Config cfg{ExecutablePath(), {"run"}};
  if (configPath.empty()) return cfg;
  std::string path(configPath);
  if (path[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) path = CleanPath(JoinPath(cwd, path));
  } else {
    path = CleanPath(path);
  }
  cfg.Arguments.push_back("-config");
  cfg.Arguments.push_back(path);
  return cfg;
}

int runService(Invocation& inv) {
  // The service is given the file this command resolved (-config,
  // $QUORVANE_CONFIG, ./quorvane.ini, the one beside the program): under the
  // service manager neither the operator's environment nor working folder
  // is there to find it again.
  svcctl::Config identity = agentSvcConfig(inv.cfg ? inv.cfg->Path : inv.flags.config);
  auto setUp = [&] {
    auto svc = svcctl::New(nullptr, identity);
    if (!svc) fatalf("ERROR: service setup failed: {}", svc.error());
    return std::move(*svc);
  };
  if (inv.arg(0) == "status") {
    svcctl::ReportStatus(*setUp());
    return 0;
  }
  if (inv.args.empty()) fatal("ERROR: service command missing action (install/uninstall/start/stop/status)");
  auto svc = setUp();
  const std::string& action = inv.args[0];
  if (auto s = svcctl::Control(*svc, action); !s) {
    fatalf("ERROR: service control action '{}' failed: {}", action, s.error());
  }
  log::Printf("INFO: service action '{}' completed successfully", action);
  return 0;
}

}  // namespace qv::quorvane
