// The binding state: the "fleet." settings rows, the hub address, and the
// local unbinding.
#include <array>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"

namespace qv::agent {

namespace {

// Unbind's rows, in the order they are deleted.
constexpr std::array<std::string_view, 6> kBindingRows = {
    "fleet.api_key", "fleet.agent_uid", "fleet.bound_at", "fleet.last_success", "fleet.last_error", "fleet.revoked_at",
};

}  // namespace

std::string resolve(store::DB* db, const config::Config* cfg, std::string_view name, std::string_view section,
                    std::string_view key) {
  if (std::string v = settingValue(db, name); !v.empty()) return v;
  if (!cfg) return {};
  return Trimmed(cfg->Get(section, key));
}

std::string HostURL(store::DB*, const config::Config* cfg) {
  std::string url;
  if (cfg) url = Trimmed(cfg->Get("fleet", "host_url"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string(kDefaultHubURL) : url;
}

Status State(store::DB* db, const config::Config* cfg) {
  Status s;
  s.HostURL = HostURL(db, cfg);
  s.AgentUID = resolve(db, cfg, "fleet.agent_uid", "fleet", "agent_uid");
  s.Enrolled = !settingValue(db, "fleet.api_key").empty();
  s.BoundAt = settingValue(db, "fleet.bound_at");
  s.LastOK = settingValue(db, "fleet.last_success");
  s.LastError = settingValue(db, "fleet.last_error");
  s.RevokedAt = settingValue(db, "fleet.revoked_at");
  return s;
}

qv::Status Unbind(store::DB& db) {
  for (std::string_view name : kBindingRows) {
    if (auto st = db.Exec("DELETE FROM app_settings WHERE name = ?", {name}); !st) return st;
  }
  return {};
}

}  // namespace qv::agent
