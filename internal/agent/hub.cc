// The hub calls of the binding: the pairing errors, the unpairing at
// uninstall, the binding check of the sign-in page and the console language
// relay.
#include <chrono>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace qv::agent {

namespace {

constexpr std::string_view kSaveSettingsPrefix = "could not save settings: ";
constexpr auto kBindingCheckEvery = std::chrono::seconds(60);
constexpr auto kBindingCheckTimeout = std::chrono::seconds(3);

// What a bound host sends with: the hub URL, the agent UID and the key; any
// of them empty means the host is not bound.
struct bound {
  std::string hub, uid, key;
  bool ok() const { return !hub.empty() && !uid.empty() && !key.empty(); }
};

bound boundOf(store::DB& db, const config::Config& cfg) {
  return {HostURL(&db, &cfg), resolve(&db, &cfg, "fleet.agent_uid", "fleet", "agent_uid"),
          settingValue(&db, "fleet.api_key")};
}

// Whether this sign-in page is the one to ask the hub: the host holds a key
// and its last check is a minute old or more (a stamp in the future does
// not hold the check back). The check is stamped before the hub is asked,
// so a failed one counts too. The stamp is bookkeeping the page must never
// wait for: while another task of this process has the handle's connection
// or another process holds the write lock, it is not written and there is no
// check this time; a later sign-in page makes it.
bool claimBindingCheck(store::DB& db, TimePoint now) {
  auto lease = db.TryAcquire();
  if (!lease || !*lease) return false;
  store::Conn& c = ***lease;
  if (settingValue(c, "fleet.api_key").empty()) return false;
  if (auto last = ParseLocal(settingValue(c, "fleet.bound_checked_at")); last) {
    const auto since = now - *last;
    if (since >= std::chrono::seconds(0) && since < kBindingCheckEvery) return false;
  }
  store::BusyTimeoutAtMost noWait(c, std::chrono::milliseconds(0));
  return static_cast<bool>(putSetting(c, "fleet.bound_checked_at", FormatLocal(now)));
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

UnpairResult UnpairForUninstall(store::DB& db, const config::Config& cfg, Logger lg, const Env& env) {
  UnpairResult r;
  const bound b = boundOf(db, cfg);
  r.HostURL = b.hub;
  r.AgentUID = b.uid;
  if (!b.ok()) return r;
  r.Attempted = true;
  Uplink up = Uplink::New(&db, &cfg, "", lg, env);
  nlohmann::ordered_json body = {{"reason", "uninstall"}};
  nlohmann::json answer;
  if (auto st = up.post("/fleet/unpair", b.uid, b.key, body, &answer); !st) {
    r.Err = st;
    return r;
  }
  // The hub has let the host go; a binding left behind here would keep a
  // key the hub no longer honours, so the caller reports it (and logs it).
  if (auto st = Unbind(db); !st) {
    r.Err = st;
    r.UnbindFailed = true;
  }
  return r;
}

bool RefreshBinding(store::DB* db, const config::Config& cfg, Logger lg, const Env& env) {
  if (!db || !claimBindingCheck(*db, Now())) return false;
  const bound b = boundOf(*db, cfg);
  if (b.hub.empty() || b.uid.empty()) return false;

  httpc::Request req;
  req.url = b.hub + "/fleet/binding";
  req.headers = {{"X-Agent-Uid", b.uid}, {"X-Api-Key", b.key}};
  if (!CheckHubURLSafe(req.url)) return false;
  httpc::Options opt;
  opt.timeout = kBindingCheckTimeout;
  opt.caFile = env.caFile;
  auto r = httpc::Do(req, opt);
  if (!r || r->Status != 200) return false;
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (!j.is_object() || !j.contains("bound") || !j["bound"].is_boolean() || !j.contains("reason") ||
      !j["reason"].is_string()) {
    return false;
  }
  if (j["bound"].get<bool>() || j["reason"].get<std::string>() != "unbound") return false;
  if (auto st = Unbind(*db); !st) {
    if (lg) lg(fmt::format("WARNING: [console] clearing an unbound host's key: {}", st.error().message()));
    return false;
  }
  if (lg) {
    lg(fmt::format("INFO: [console] the hub no longer has this host bound to an account; local binding cleared, {} "
                   "can be bound again",
                   b.uid));
  }
  return true;
}

qv::Status SaveConsoleLang(store::DB& db, const config::Config& cfg, Logger lg, int64_t userID, std::string_view lang,
                           const Env& env) {
  const bound b = boundOf(db, cfg);
  if (!b.ok()) return {};
  Uplink up = Uplink::New(&db, &cfg, "", lg, env);
  nlohmann::ordered_json body = {{"lang", std::string(lang)}, {"user_id", userID}};
  return up.post("/fleet/console_lang", b.uid, b.key, body, nullptr);
}

}  // namespace qv::agent
