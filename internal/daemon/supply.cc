// The service's supply source: the hub, when this host is bound to one.
#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/daemon/daemon.h"

namespace qv::daemon {

std::pair<agent::SupplyFetch, std::string> Program::supplySource() {
  return agent::SupplySourceFor(DB, &CFG, Version, &log::Line, env.hub, "this host is not bound to a hub");
}

}  // namespace qv::daemon
