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

// A configured base URL, trimmed and without trailing slashes.
std::string baseURL(const config::Config* cfg, std::string_view key) {
  std::string url;
  if (cfg) url = Trimmed(cfg->Get("fleet", key));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A conflict rewrites value alone, so an existing row keeps its updated_at.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings (name, value) VALUES (?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// A stored row wins over the configuration; a blank row counts as unset and falls through. The
// result is empty when neither has a value, so callers need their own fallback.
std::string resolve(store::DB* db, const config::Config* cfg, std::string_view name, std::string_view section,
                    std::string_view key) {
  if (std::string v = settingValue(db, name); !v.empty()) return v;
  if (!cfg) return {};
  return Trimmed(cfg->Get(section, key));
}

// The database handle is ignored: a "fleet.host_url" row has no effect, and HubConsoleURL can pass
// null.
std::string HostURL(store::DB*, const config::Config* cfg) {
  std::string url = baseURL(cfg, "host_url");
  return url.empty() ? std::string(kDefaultHubURL) : url;
}

std::string HubConsoleURL(const config::Config* cfg) {
  if (std::string url = baseURL(cfg, "console_url"); !url.empty()) return url;
  return HostURL(nullptr, cfg) + "/hub";
}

std::string SupplyURL(store::DB* db, const config::Config* cfg) {
  if (std::string url = baseURL(cfg, "supply_url"); !url.empty()) return url;
  return HostURL(db, cfg);
}

qv::Status putSetting(store::DB& db, std::string_view name, std::string_view value) {
  return db.Exec(kUpsertSetting, {name, value});
}

qv::Status putSetting(store::Conn& c, std::string_view name, std::string_view value) {
  return c.Exec(kUpsertSetting, {name, value});
}

// Stores all rows or none: an early return leaves the transaction uncommitted. persist relies on
// this to keep the agent UID and API key a matching pair.
qv::Status putSettingsTogether(store::DB& db,
                               std::initializer_list<std::pair<std::string_view, std::string_view>> rows) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [name, value] : rows) {
    if (auto st = (*tx)->Exec(kUpsertSetting, {name, value}); !st) return st;
  }
  return tx->Commit();
}

void RecordSuccess(store::DB& db) {
  (void)putSetting(db, "fleet.last_success", FormatLocal(Now()));
  (void)putSetting(db, "fleet.last_error", "");
}

// Leaves "fleet.last_success" alone, so the last good contact stays visible beside the error.
void RecordFailure(store::DB& db, const qv::Status& err) {
  if (err) return;
  (void)putSetting(db, "fleet.last_error", explainEnrollError(err.error().message()));
}

// The first matching substring wins, and text that matches none is returned unchanged.
std::string explainEnrollError(std::string_view e) {
  if (contains(e, "HTTP 401")) return "Hub 不接受這台主機的憑證（可能已被停用或撤銷），請重新綁定";
  if (contains(e, "HTTP 429")) return "嘗試次數過多，請稍候再試";
  if (contains(e, "no such host") || contains(e, "server misbehaving")) return "找不到該 Hub 位址，請確認網址是否正確";
  if (contains(e, "connection refused") || contains(e, "timeout") || contains(e, "Timeout") ||
      contains(e, "i/o timeout")) {
    return "無法連線到 Hub，請確認網路與位址（本機防護不受影響）";
  }
  if (contains(e, "certificate")) return "Hub 的 HTTPS 憑證無法驗證：" + tail(e);
  return std::string(e);
}

std::string tail(std::string_view text) {
  size_t at = text.rfind(": ");
  // "a: b: c" gives "c"; "a: " has nothing after its last separator and is returned whole.
  if (at == std::string_view::npos || at + 2 >= text.size()) return std::string(text);
  return std::string(text.substr(at + 2));
}

Status State(store::DB* db, const config::Config* cfg) {
  Status s;
  s.HostURL = HostURL(db, cfg);
  s.AgentUID = resolve(db, cfg, "fleet.agent_uid", "fleet", "agent_uid");
  // The key alone decides this; a stored UID or binding time does not make a host enrolled.
  s.Enrolled = !settingValue(db, "fleet.api_key").empty();
  s.BoundAt = settingValue(db, "fleet.bound_at");
  s.LastOK = settingValue(db, "fleet.last_success");
  s.LastError = settingValue(db, "fleet.last_error");
  s.RevokedAt = settingValue(db, "fleet.revoked_at");
  return s;
}

// Runs without a transaction: the first failure ends it and earlier deletions stay. The key goes
// first, so a run that fails on a later row already leaves the host unenrolled.
qv::Status Unbind(store::DB& db) {
  for (std::string_view name : kBindingRows) {
    if (auto st = db.Exec("DELETE FROM app_settings WHERE name = ?", {name}); !st) return st;
  }
  return {};
}

}  // namespace qv::agent
