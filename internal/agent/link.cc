// The console's one-click link: the host registers a link request carrying
// the public half of its link key, the operator confirms it on the hub
// console, and the claim value the browser brings back is signed with the
// private half and exchanged for the host's agent UID and API key.
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/pairing.h"
#include "internal/base/strings.h"
#include "internal/fleet/fleet.h"

namespace qv::agent {

namespace {

constexpr auto kLinkTimeout = std::chrono::seconds(15);
constexpr size_t kRefusalBodyBytes = 300;

std::string base64(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The stored key, when the text is standard base64 of exactly 64 bytes.
std::optional<LinkKey> decodeKey(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string raw(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != std::tuple_size_v<LinkKey>) {
    sodium_memzero(raw.data(), raw.size());
    return std::nullopt;
  }
  LinkKey k;
  std::copy_n(reinterpret_cast<const unsigned char*>(raw.data()), k.size(), k.begin());
  sodium_memzero(raw.data(), raw.size());
  return k;
}

qv::Status needDB(const LinkParams& p) {
  if (!p.db) return Fail("no database");
  return {};
}

void logf(const LinkParams& p, std::string_view line) {
  if (p.lg) p.lg(line);
}

}  // namespace

Result<LinkKey> linkKey(store::DB& db) {
  if (auto k = decodeKey(settingValue(&db, "fleet.link_key"))) return *k;
  if (sodium_init() < 0) return Fail("the random source is unavailable");
  static_assert(std::tuple_size_v<LinkKey> == crypto_sign_SECRETKEYBYTES);
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  LinkKey k;
  if (crypto_sign_keypair(pub, k.data()) != 0) return Fail("cannot make a link key");
  if (auto st = putSetting(db, "fleet.link_key", base64(k.data(), k.size())); !st) {
    sodium_memzero(k.data(), k.size());
    return std::unexpected(st.error());
  }
  return k;
}

Result<std::string> LinkStart(const LinkParams& p) {
  if (auto st = needDB(p); !st) return std::unexpected(st.error());
  const std::string url = trimHubURL(p.hubURL);
  const std::string uid = Trimmed(p.agentUID);
  if (url.empty() || uid.empty()) return Fail("需要 Hub 位址與本機名稱");
  if (auto st = CheckHubURLSafe(url); !st) return std::unexpected(st.error());
  auto key = linkKey(*p.db);
  if (!key) return std::unexpected(key.error());
  constexpr size_t pubAt = crypto_sign_SECRETKEYBYTES - crypto_sign_PUBLICKEYBYTES;

  // A map of texts: every key present, in sorted order.
  const nlohmann::json body = {
      {"agent_uid", uid},
      {"hostname", DefaultUID()},
      {"mac", primaryMAC()},
      {"machine_id", machineID(p.env)},
      {"os", OSName(p.env)},
      {"pubkey", base64(key->data() + pubAt, crypto_sign_PUBLICKEYBYTES)},
      {"return_url", p.text},
      {"version", p.version},
  };
  sodium_memzero(key->data(), key->size());
  auto r = postDirect(url + "/fleet/link", body.dump(), kLinkTimeout, p.env);
  if (!r) return std::unexpected(r.error());
  if (r->Status != 200) return Failf("hub 回應 HTTP {}", r->Status);
  fleet::LinkResponse resp;
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (j.is_discarded()) return Fail("/fleet/link: the hub's answer is not JSON");
  if (auto st = fleet::FromJSON(j, resp); !st) return std::unexpected(st.error());
  if (resp.Nonce.empty()) return Fail("hub 沒有回傳請求識別碼");
  logf(p, fmt::format("INFO: [agent] link request registered with {}", url));
  return HubConsoleURL(p.cfg) + "/link?n=" + resp.Nonce;
}

qv::Status LinkClaim(const LinkParams& p) {
  if (auto st = needDB(p); !st) return st;
  const std::string url = trimHubURL(p.hubURL);
  // The answer carries the API key: never over plain http to another
  // machine, and nothing is signed for such an address.
  if (auto st = CheckHubURLSafe(url); !st) return st;
  auto key = linkKey(*p.db);
  if (!key) return std::unexpected(key.error());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(p.text.data()), p.text.size(),
                       key->data());
  sodium_memzero(key->data(), key->size());

  const nlohmann::json body = {
      {"grant", p.text},
      {"install_id", InstallID(p.db, p.lg)},
      {"signature", base64(sig, sizeof sig)},
      {"version", p.version},
  };
  auto r = postDirect(url + "/fleet/claim", body.dump(), kLinkTimeout, p.env);
  if (!r) return std::unexpected(r.error());
  if (r->Status != 200) {
    return Failf("hub 拒絕了這次加入（HTTP {}）：{}", r->Status, Trimmed(CutBytes(r->Body, kRefusalBodyBytes)));
  }
  fleet::EnrollResponse resp;
  auto j = nlohmann::json::parse(r->Body, nullptr, false);
  if (j.is_discarded()) return Fail("/fleet/claim: the hub's answer is not JSON");
  if (auto st = fleet::FromJSON(j, resp); !st) return st;
  if (resp.APIKey.empty()) return Fail("hub 沒有回傳 API key");

  // An empty agent UID row would leave the host keyed but nameless (the
  // configured UID, often empty, would stand in), so it could neither upload
  // nor sign in: keep the name the link was made for instead.
  const std::string uid = TrimSpace(resp.AgentUID).empty() ? Trimmed(p.agentUID) : resp.AgentUID;
  const std::string now = FormatLocal(Now());
  if (auto st = putSettingsTogether(*p.db, {{"fleet.agent_uid", uid}, {"fleet.api_key", resp.APIKey},
                                            {"fleet.bound_at", now}});
      !st) {
    return st;
  }
  (void)putSetting(*p.db, "fleet.revoked_at", "");
  RecordSuccess(*p.db);
  logf(p, fmt::format("INFO: [agent] joined hub {} as {} (one click)", url, uid));
  return {};
}

}  // namespace qv::agent
