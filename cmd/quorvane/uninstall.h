// uninstall: releases the hub binding, removes the service registration and
// every firewall object; the database and the configuration stay.
#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace qv::quorvane {

// The host's service registration as uninstall reaches it: one call asks the
// service manager for one action ("stop", "uninstall").
using ServiceControl = std::function<Status(std::string_view action)>;

// Sets up the service layer with the registration identity (name, display
// name and description, no arguments) for a program holding only cfg; an
// error when the layer cannot serve this host.
using ServiceSetup = std::function<Result<ServiceControl>(const config::Config& cfg)>;

// The set-up the command uses: the host's service manager. Where the host
// runs none, uninstall skips the service steps without a line.
extern ServiceSetup uninstallServiceSetup;

// The whole command: the unpair step, stop and unregister through setup,
// then ClearFirewall. The closing line names the service steps that failed.
// Returns 0, or ends the process with status 1 when the firewall cannot be
// cleared.
int runUninstall(const config::Config& cfg, const ServiceSetup& setup);

}  // namespace qv::quorvane
