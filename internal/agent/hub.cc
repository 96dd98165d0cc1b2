// The hub calls of pairing and unpairing, up to the point where a request
// would go out. The hub transport is not in this build: every request
// answers kNoHubLink, so pairing fails with one sentence and an uninstall
// keeps the binding, as it does when the hub cannot be reached.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace qv::agent {

namespace {

constexpr std::string_view kSaveSettingsPrefix = "could not save settings: ";

// POST /fleet/unpair {"reason":"uninstall"} with the host's identity headers.
qv::Status postUnpair(std::string_view /*hubURL*/, std::string_view /*uid*/, std::string_view /*apiKey*/) {
  return Fail(kNoHubLink);
}

}  // namespace

Error HubRejectedError(int httpStatus) {
  return Error(fmt::format("{} (HTTP {})", kHubRejected.text, httpStatus), &kHubRejected);
}

std::optional<int> HubRejectedStatus(const Error& err) {
  if (!Is(err, kHubRejected)) return std::nullopt;
  const std::string& m = err.message();
  size_t at = m.rfind("(HTTP ");
  if (at == std::string::npos) return std::nullopt;
  size_t end = m.find(')', at);
  if (end == std::string::npos) return std::nullopt;
  auto n = ParseDecimal(std::string_view(m).substr(at + 6, end - at - 6));
  if (!n || *n < 0 || *n > 999) return std::nullopt;
  return static_cast<int>(*n);
}

Error SaveSettingsError(const Error& cause) {
  return Error(std::string(kSaveSettingsPrefix) + cause.message(), &kSaveSettings);
}

std::optional<std::string> SaveSettingsCause(const Error& err) {
  if (!Is(err, kSaveSettings)) return std::nullopt;
  const std::string& m = err.message();
  size_t at = m.find(kSaveSettingsPrefix);
  if (at == std::string::npos) return std::nullopt;
  return m.substr(at + kSaveSettingsPrefix.size());
}

Result<DeviceBind> RequestDeviceCode(store::DB&, const config::Config&, std::string_view hubURL, std::string_view) {
  std::string url(TrimSpace(hubURL));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return Fail("請填寫 Hub 位址");
  if (!HasPrefix(url, "http://") && !HasPrefix(url, "https://")) return Fail("Hub 位址必須以 http:// 或 https:// 開頭");
  return std::unexpected(Error(std::string(kDeviceCodeUnavailable), &kNoHubLink));
}

qv::Status WaitForApproval(const DeviceBind&, store::DB&, const config::Config&, std::string_view) {
  return Fail(kNoHubLink);
}

UnpairResult UnpairForUninstall(store::DB& db, const config::Config& cfg) {
  UnpairResult r;
  r.HostURL = HostURL(&db, &cfg);
  r.AgentUID = resolve(&db, &cfg, "fleet.agent_uid", "fleet", "agent_uid");
  const std::string key = settingValue(&db, "fleet.api_key");
  if (r.HostURL.empty() || r.AgentUID.empty() || key.empty()) return r;
  r.Attempted = true;
  if (auto st = postUnpair(r.HostURL, r.AgentUID, key); !st) {
    r.Err = st;
    return r;
  }
  if (auto st = Unbind(db); !st) {
    log::Printf("WARNING: [agent] hub told, but clearing the local binding failed: {}", st.error());
  }
  return r;
}

}  // namespace qv::agent
