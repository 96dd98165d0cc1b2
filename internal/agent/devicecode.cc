// Pairing by device code: the hub hands out a short code, a person approves
// it in the hub console, and the host, polling meanwhile, stores the agent
// UID and API key the approval carries. A secret only this host knows ties
// the polls to the request: the request carries its hash, each poll the
// secret itself.
#include <sodium.h>

#include <algorithm>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/pairing.h"
#include "internal/base/strings.h"
#include "internal/fleet/fleet.h"

namespace qv::agent {

namespace {

constexpr auto kDeviceTimeout = std::chrono::seconds(10);
constexpr auto kPollEvery = std::chrono::seconds(3);
constexpr size_t kSecretBytes = 32;
// The longest life a code is given, whatever the hub says: a day of polling
// is more than any person needs to approve it, and a larger number would
// overflow the clock.
constexpr int64_t kMaxCodeLifeSeconds = 24 * 60 * 60;

constexpr std::string_view kUnreachable = "無法連線到 Hub，請確認網路與位址（本機防護不受影響）";
constexpr std::string_view kUnreadable = "Hub 回應無法解析";
constexpr std::string_view kGone =
    "代碼已逾時或已使用，請重新產生一組。若這台主機其實已經綁上了，重新核准會接回同一台。";
constexpr std::string_view kApprovedWithoutKey = "Hub 已核准但未提供金鑰，請重試";

}  // namespace

Result<DeviceBind> RequestDeviceCode(store::DB& db, const config::Config& cfg, std::string_view hubURL,
                                     std::string_view uid, const Env& env) {
  const std::string url = trimHubURL(hubURL);
  if (url.empty()) return Fail("請填寫 Hub 位址");
  if (!HasPrefix(url, "http://") && !HasPrefix(url, "https://")) return Fail("Hub 位址必須以 http:// 或 https:// 開頭");
  if (auto st = CheckHubURLSafe(url); !st) return std::unexpected(st.error());

  DeviceBind b;
  b.hostURL = url;
  b.uid = Trimmed(uid);
  if (b.uid.empty()) b.uid = resolve(&db, &cfg, "fleet.agent_uid", "fleet", "agent_uid");
  if (b.uid.empty()) b.uid = DefaultUID();

  if (sodium_init() < 0) return Fail("the random source is unavailable");
  unsigned char raw[kSecretBytes];
  randombytes_buf(raw, sizeof raw);
  b.secret = hexText(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(b.secret.data()), b.secret.size());

  fleet::BindRequest req;
  req.AgentUID = b.uid;
  req.HostLabel = hostLabelFor(&db, &cfg);
  req.SecretHash = hexText(digest, sizeof digest);
  auto r = postDirect(url + "/fleet/bind_request", fleet::ToJSON(req).dump(), kDeviceTimeout, env);
  // The transport's own words name the address and the failure class; the
  // person gets one sentence.
  if (!r) return Fail(std::string(kUnreachable));
  if (r->Status != 200) return std::unexpected(HubRejectedError(static_cast<int>(r->Status)));

  fleet::BindRequestResponse resp;
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (j.is_discarded() || !fleet::FromJSON(j, resp) || resp.Code.empty()) return Fail(std::string(kUnreadable));
  b.Code = resp.Code;
  b.VerifyURL = !resp.VerifyURL.empty() && resp.VerifyURL.front() != '/' ? resp.VerifyURL : url + "/bind";
  b.ExpiresAt = Now() + std::chrono::seconds(std::clamp<int64_t>(resp.ExpiresIn, 0, kMaxCodeLifeSeconds));
  return b;
}

Result<bool> PollOnce(const DeviceBind& b, store::DB& db, const config::Config&, std::string_view version, Logger lg,
                      const Env& env) {
  const std::string url = b.hostURL + "/fleet/bind_poll";
  // The poll carries the secret and the answer the key: never over plain
  // http to another machine.
  if (auto st = CheckHubURLSafe(url); !st) return std::unexpected(st.error());
  fleet::BindPoll poll;
  poll.AgentUID = b.uid;
  poll.Code = b.Code;
  poll.Secret = b.secret;
  poll.Hostname = DefaultUID();
  poll.Version = std::string(version);
  poll.MAC = primaryMAC();
  poll.MachineID = machineID(env);
  poll.InstallID = InstallID(&db, lg);
  auto r = postDirect(url, fleet::ToJSON(poll).dump(), kDeviceTimeout, env);
  if (!r || r->Status != 200) return false;
  fleet::BindPollResponse resp;
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (j.is_discarded() || !fleet::FromJSON(j, resp)) return false;

  if (resp.Status == "pending") return false;
  if (resp.Status == "refused") return Fail(resp.Reason);
  if (resp.Status == "gone") return Fail(std::string(kGone));
  if (resp.Status == "approved") {
    if (resp.APIKey.empty()) return Fail(std::string(kApprovedWithoutKey));
    if (auto st = persist(b, db, resp.AgentUID, resp.APIKey); !st) return std::unexpected(st.error());
    return true;
  }
  return Fail(std::string(kUnreadable));
}

qv::Status WaitForApproval(const DeviceBind& b, store::DB& db, const config::Config& cfg, std::string_view version,
                           Logger lg, const std::function<void(std::chrono::nanoseconds)>& progress, const Env& env) {
  for (;;) {
    if (Now() > b.ExpiresAt) return Fail(std::string(kGone));
    auto approved = PollOnce(b, db, cfg, version, lg, env);
    if (!approved) return std::unexpected(approved.error());
    if (*approved) return {};
    if (progress) progress(b.ExpiresAt - Now());
    if (env.pause) {
      env.pause(kPollEvery);
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
  }
}

qv::Status persist(const DeviceBind& b, store::DB& db, std::string_view hubUID, std::string_view key) {
  const std::string_view uid = TrimSpace(hubUID).empty() ? std::string_view(b.uid) : hubUID;
  // Together: a name stored without its key would pair the old key with a
  // new name.
  if (auto st = putSettingsTogether(db, {{"fleet.agent_uid", uid}, {"fleet.api_key", key}}); !st) {
    return std::unexpected(SaveSettingsError(st.error()));
  }
  (void)db.Exec("DELETE FROM app_settings WHERE name = ?", {std::string_view("fleet.revoked_at")});
  (void)putSetting(db, "fleet.bound_at", FormatLocal(Now()));
  return {};
}

}  // namespace qv::agent
