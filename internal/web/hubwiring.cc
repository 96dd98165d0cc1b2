// The hub side of the sign-in: the hub console's address, the binding check,
// the grant exchange and the language relay.
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/httpc/httpc.h"
#include "internal/web/handlers.h"

namespace qv::web {

namespace {

void logLine(std::string_view line) { log::Line(line); }

}  // namespace

std::string HandlerContext::agentUID() const {
  return agent::resolve(rdb, &cfg, "fleet.agent_uid", "fleet", "agent_uid");
}

bool HandlerContext::isBound() const {
  return !agentUID().empty() && !Trimmed(setting("fleet.api_key")).empty();
}

std::string HandlerContext::hubConsoleURL() const { return agent::HubConsoleURL(&cfg); }

// Through the writable handle: an unbound answer clears the binding.
void HandlerContext::refreshBinding() const { agent::RefreshBinding(db, cfg, logLine, hub); }

Status HandlerContext::saveLang(const Request& r, std::string_view lang) const {
  auto s = ui.SessionOf(r);
  if (!s || s->UserID == 0) return {};
  return agent::SaveConsoleLang(*db, cfg, logLine, s->UserID, lang, hub);
}

// Its own client with a 10-second limit, outside the hub transport: a refusal
// here never drops the stored key.
Result<std::tuple<int64_t, std::string, std::string>> HandlerContext::exchangeGrant(const std::string& grant) const {
  std::string url = agent::HostURL(rdb, &cfg);
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string uid = agentUID();
  const std::string key = setting("fleet.api_key");
  if (url.empty() || uid.empty() || key.empty()) return Fail("this host is not bound to a hub");
  if (auto safe = agent::CheckHubURLSafe(url); !safe) return std::unexpected(safe.error());
  httpc::Request req;
  req.method = "POST";
  req.url = url + "/fleet/console_grant";
  req.headers = {{"Content-Type", "application/json"}, {"X-Agent-Uid", uid}, {"X-Api-Key", key}};
  req.body = nlohmann::json{{"grant", grant}, {"version", version}}.dump();
  httpc::Options opt;
  opt.timeout = std::chrono::seconds(10);
  opt.caFile = hub.caFile;
  auto res = httpc::Do(req, opt);
  if (!res) return std::unexpected(res.error());
  if (res->Status != 200) return Failf("hub returned HTTP {}", res->Status);
  try {
    auto j = nlohmann::json::parse(res->Body);
    return std::tuple{j.at("user_id").get<int64_t>(), j.at("username").get<std::string>(),
                      j.value("lang", std::string())};
  } catch (const nlohmann::json::exception& e) {
    return Failf("decode grant answer: {}", e.what());
  }
}

}  // namespace qv::web
