// The hub side of the sign-in: the hub console's address, the binding check,
// the grant exchange and the language relay.
#include "internal/agent/agent.h"
#include "internal/base/strings.h"
#include "internal/web/handlers.h"

namespace qv::web {

std::string HandlerContext::agentUID() const {
  return agent::resolve(rdb, &cfg, "fleet.agent_uid", "fleet", "agent_uid");
}

bool HandlerContext::isBound() const {
  return !agentUID().empty() && !Trimmed(setting("fleet.api_key")).empty();
}

// TODO(after the hub-client merge): the hub console URL, RefreshBinding and
// SaveConsoleLang of the agent package.
std::string HandlerContext::hubConsoleURL() const { return agent::HostURL(rdb, &cfg); }
void HandlerContext::refreshBinding() const {}
Status HandlerContext::saveLang(const Request&, std::string_view) const { return {}; }

Result<std::tuple<int64_t, std::string, std::string>> HandlerContext::exchangeGrant(const std::string&) const {
  return Fail("this host is not bound to a hub");
}

}  // namespace qv::web
