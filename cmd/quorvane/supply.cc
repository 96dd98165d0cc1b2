// The command line's supply source and observations-push: the hub commands
// that work on the database the command opens itself.
#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "internal/agent/agent.h"
#include "internal/base/log.h"

namespace qv::quorvane {

// Gives either a usable fetch function and an empty reason, or an empty function and the reason
// there is none. The last argument is the reason given for an unpaired host.
std::pair<agent::SupplyFetch, std::string> supplySource(store::DB* db, const config::Config& cfg,
                                                        agent::Logger lg) {
  return agent::SupplySourceFor(db, &cfg, "", lg, {}, "this host is not paired with a hub");
}

// Two conditions come before the push: the key is looked up in the database, the hub's address and
// agent_uid in the configuration. Each has its own message, and either one missing ends the
// command.
int runObservationsPush(Invocation& inv) {
  auto db = store::Open(inv.dbPath);
  if (!db) fatalf("ERROR open db: {}", db.error());
  if (agent::settingValue(db->get(), "fleet.api_key").empty()) {
    fatal("ERROR this host is not paired with a hub, so it has nowhere to push observations");
  }
  agent::Uplink u = agent::Uplink::New(db->get(), &*inv.cfg, kVersion, &log::Line);
  if (!u.Configured()) fatal("ERROR fleet uplink is not configured: set [fleet] host_url and agent_uid");
  if (auto st = u.PushObservations(); !st) fatalf("ERROR push failed: {}", st.error());
  log::Line("INFO observation push finished");
  return 0;
}

}  // namespace qv::quorvane
