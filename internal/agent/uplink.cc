// The hub client: the transport every hub call shares, the API key's life
// (enrolment, use, refusal) and the memory of the hub's addresses that keeps
// the firewall from blocking the hub.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/strings.h"
#include "internal/fleet/fleet.h"

namespace qv::agent {

namespace {

// Sends the agent's requests to the hub and keeps the state that depends on the answers in
// settings rows. New reads the addresses, UID and token; ensureKey reads the key from its row and
// enrols when there is neither a key nor a refusal mark. post and getAuthCond go through send,
// which checks the URL before the transport runs; getRaw makes the same check itself. A 401 to
// postAuth or getAuthCond leads to clearKey, which removes the key and sets the mark that stops a
// new enrolment. A successful post also records the peer's address.
constexpr auto kHubTimeout = std::chrono::seconds(10);
constexpr size_t kRefusalBodyBytes = 300;
constexpr auto kPeerMaxAge = std::chrono::hours(24 * 7);
constexpr size_t kPeerMax = 5;

constexpr std::string_view kRefusedText =
    "Hub 拒絕了這台主機的認證（HTTP 401）。可能是這台主機已被停用，或它的名稱已由另一台機器使用。偵測與封鎖不受影響；"
    "請到 Hub 重新綁定這台主機。";
constexpr std::string_view kRevokedText =
    "Hub 拒絕了這台主機的認證：它已被停用，或它的名稱已由另一台機器使用。請到 Hub 重新綁定這台主機";

std::string lower(std::string_view s) {
  std::string out(s);
  // The inner cast is needed because tolower is undefined for negative values other than EOF, and
  // a plain char can be negative for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of a URL without brackets, port or user part.
std::string urlHost(std::string_view url) {
  size_t at = url.find("://");
  std::string_view rest = at == std::string_view::npos ? url : url.substr(at + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t user = rest.rfind('@'); user != std::string_view::npos) rest = rest.substr(user + 1);
  // A bracketed IPv6 host has colons of its own, so it ends at the bracket and not at the first
  // colon: [::1]:8443 gives ::1.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

// A parsed IP address in canonical text, or none.
struct ip {
  std::string text;
  bool loopback = false;
  bool unspecified = false;
};

// Takes only a bare literal address; a name, a port suffix or an empty string gives none. The text
// is printed back from the binary form, so two spellings of one address become equal:
// 2001:db8:0::7 gives 2001:db8::7.
std::optional<ip> parseIP(std::string_view s) {
  const std::string t(s);
  ip out;
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    const uint32_t a = ntohl(v4.s_addr);
    out.loopback = (a >> 24) == 127;
    out.unspecified = a == 0;
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else if (::inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    out.loopback = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    out.unspecified = IN6_IS_ADDR_UNSPECIFIED(&v6);
    ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  out.text = buf;
  return out;
}

}  // namespace

// Accepts https to any host, but http only to localhost or a loopback literal. Names are not
// resolved, so http to another name fails even if it points to 127.0.0.1.
qv::Status CheckHubURLSafe(std::string_view url) {
  const std::string u = lower(TrimSpace(url));
  if (HasPrefix(u, "https://")) return {};
  if (HasPrefix(u, "http://")) {
    const std::string host = urlHost(u);
    if (host == "localhost") return {};
    if (auto a = parseIP(host); a && a->loopback) return {};
  }
  return Fail(std::string(kPlainHTTPRefused));
}

Uplink Uplink::New(store::DB* db, const config::Config* cfg, std::string_view version, Logger lg, const Env& env) {
  Uplink u;
  u.db = db;
  u.cfg = cfg;
  u.hostURL = HostURL(db, cfg);
  u.supplyURL = SupplyURL(db, cfg);
  u.agentUID = resolve(db, cfg, "fleet.agent_uid", "fleet", "agent_uid");
  if (cfg) u.enrollToken = cfg->Get("fleet", "enroll_token");
  u.version = std::string(version);
  // On unless the setting is exactly "false"; a missing config leaves it on.
  u.subscribe = !cfg || cfg->Get("fleet", "subscribe") != "false";
  u.client.timeout = kHubTimeout;
  u.client.maxBody = httpc::kLargeBody;
  u.client.caFile = env.caFile;
  u.lg = lg;
  u.env = env;
  return u;
}

bool Uplink::Configured() const {
  if (hostURL.empty() || agentUID.empty()) return false;
  return !settingValue(db, "fleet.api_key").empty() || !TrimSpace(enrollToken).empty();
}

// The cut comes before the trim, so the text can be shorter than the limit. postAuth searches this
// text for "HTTP 401", so a change of format would stop it from dropping a refused key.
std::string Uplink::refusal(std::string_view path, long status, std::string_view body) {
  const std::string head = CutBytes(body, kRefusalBodyBytes);
  return fmt::format("{} HTTP {}: {}", path, status, TrimSpace(head));
}

Result<httpc::Response> Uplink::send(httpc::Request req) {
  if (auto st = CheckHubURLSafe(req.url); !st) return std::unexpected(st.error());
  return httpc::Do(req, client);
}

qv::Status Uplink::post(std::string_view path, std::string_view uid, std::string_view key,
                        const nlohmann::ordered_json& body, nlohmann::json* answer) {
  httpc::Request req;
  req.method = "POST";
  req.url = hostURL + std::string(path);
  try {
    req.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  req.headers.emplace_back("Content-Type", "application/json");
  // The identity goes out as a pair or not at all; enrolment passes both empty and so sends
  // neither header.
  if (!uid.empty() && !key.empty()) {
    req.headers.emplace_back("X-Agent-Uid", std::string(uid));
    req.headers.emplace_back("X-Api-Key", std::string(key));
  }
  auto r = send(std::move(req));
  if (!r) return std::unexpected(r.error());
  if (r->Status < 200 || r->Status > 299) return Fail(refusal(path, r->Status, r->Body));
  // Reached only on a 2xx, so an address that refused the request is not recorded. An answer that
  // then fails to parse has still recorded it.
  rememberHubPeer(r->RemoteAddr);
  if (!answer) return {};
  *answer = nlohmann::json::parse(r->Body, nullptr, false);
  // With exceptions turned off, parse marks bad input as discarded; an empty body is such input.
  if (answer->is_discarded()) return Failf("{}: the hub's answer is not JSON", path);
  return {};
}

qv::Status Uplink::postAuth(std::string_view path, std::string_view key, const nlohmann::ordered_json& body,
                            nlohmann::json* answer) {
  auto st = post(path, agentUID, key, body, answer);
  if (!st && st.error().message().find("HTTP 401") != std::string::npos) clearKey();
  return st;
}

// True means 304: the caller's copy is current, and neither etag nor answer is touched. False
// means a new body arrived. Both pointers may be null.
Result<bool> Uplink::getAuthCond(std::string_view path, std::string_view key, std::string* etag,
                                 nlohmann::json* answer) {
  httpc::Request req;
  req.url = hostURL + std::string(path);
  req.headers = {{"X-Agent-Uid", agentUID}, {"X-Api-Key", std::string(key)}};
  if (etag && !etag->empty()) req.headers.emplace_back("If-None-Match", *etag);
  auto r = send(std::move(req));
  if (!r) return std::unexpected(r.error());
  if (r->Status == 304) return true;
  if (r->Status >= 200 && r->Status <= 299) {
    nlohmann::json j = nlohmann::json::parse(r->Body, nullptr, false);
    if (j.is_discarded()) return Failf("{}: the hub's answer is not JSON", path);
    if (answer) *answer = std::move(j);
    // Stored only after the body has parsed. A tag kept for a broken body would make the next call
    // return 304 to a caller that has no copy.
    if (etag) *etag = r->Header("ETag");
    return false;
  }
  if (r->Status == 401) clearKey();
  return Fail(refusal(path, r->Status, r->Body));
}

// Hands back the response whatever its status, so the caller must check it; a 401 here does not
// drop the key.
Result<httpc::Response> Uplink::getRaw(std::string_view base, std::string_view path, std::string_view key,
                                       size_t maxBody) {
  httpc::Request req;
  req.url = std::string(base) + std::string(path);
  req.headers = {{"X-Agent-Uid", agentUID}, {"X-Api-Key", std::string(key)}};
  if (auto st = CheckHubURLSafe(req.url); !st) return std::unexpected(st.error());
  // A copy, so the limit for this one call leaves the shared options as they were.
  httpc::Options o = client;
  o.maxBody = maxBody;
  return httpc::Do(req, o);
}

void Uplink::rememberHubPeer(std::string_view addr) {
  if (!db) return;
  std::string_view a = TrimSpace(addr);
  std::string host(a);
  // Three shapes are told apart: brackets hold an IPv6 address, exactly one colon means host and
  // port, and more colons mean a bare IPv6 address, which is kept whole.
  if (!a.empty() && a.front() == '[') {
    if (size_t close = a.find(']'); close != std::string_view::npos) host = std::string(a.substr(1, close - 1));
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    host = std::string(a.substr(0, a.find(':')));
  }
  auto peer = parseIP(host);
  if (!peer || peer->loopback || peer->unspecified) return;

  nlohmann::json seen = nlohmann::json::object();
  if (std::string v = settingValue(db, "net.hub_ip"); !v.empty()) {
    seen = nlohmann::json::parse(v, nullptr, false);
    if (!seen.is_object()) seen = nlohmann::json::object();
  }
  // Tested before the entry is written below, so the line is logged when an address is new to the
  // row and not on every post.
  if (!seen.contains(peer->text)) logf(fmt::format("INFO: [agent] hub reached at {}; exempting it from blocking", peer->text));
  const TimePoint now = Now();
  seen[peer->text] = FormatRFC3339Local(now);

  std::vector<std::pair<TimePoint, std::string>> keep;
  for (const auto& [k, v] : seen.items()) {
    // Entries with a key that is no address, or a stamp that does not parse, are left out, so a
    // damaged row is cleaned by the next successful post.
    if (!parseIP(k) || !v.is_string()) continue;
    auto at = ParseRFC3339(v.get<std::string>());
    if (!at || now - *at > kPeerMaxAge) continue;
    keep.emplace_back(*at, k);
  }
  std::stable_sort(keep.begin(), keep.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  // The list is newest first, so the cut drops the addresses seen longest ago.
  if (keep.size() > kPeerMax) keep.resize(kPeerMax);
  nlohmann::json out = nlohmann::json::object();  // std::map: keys sorted
  for (const auto& [at, k] : keep) out[k] = seen[k];
  if (auto st = config::SaveSetting(*db, "net.hub_ip", out.dump()); !st) {
    logf(fmt::format("WARNING: [agent] cannot record the hub address: {}", st.error().message()));
  }
}

std::string Uplink::loadKey() { return settingValue(db, "fleet.api_key"); }

qv::Status Uplink::saveKey(std::string_view key) {
  if (!db) return Fail("no database");
  return putSetting(*db, "fleet.api_key", key);
}

// The revoked_at row is what keeps ensureKey from enrolling again with a token that is still
// configured.
void Uplink::clearKey() {
  if (db) {
    (void)db->Exec("DELETE FROM app_settings WHERE name = ?", {std::string_view("fleet.api_key")});
    (void)config::SaveSetting(*db, "fleet.revoked_at", FormatLocal(Now()));
    (void)config::SaveSetting(*db, "fleet.last_error", kRefusedText);
  }
  logf(
      "WARNING: [agent] the hub refused this agent (HTTP 401): it is either disabled or its name is held by another "
      "machine. Uplink stopped until it is bound again.");
}

// A stored key is returned without a look at revoked_at; the mark matters only once the key is
// gone.
Result<std::string> Uplink::ensureKey() {
  if (std::string key = loadKey(); !key.empty()) return key;
  if (settingValue(db, "fleet.revoked_at").empty()) return enroll();
  return Fail(std::string(kRevokedText));
}

Result<std::string> Uplink::enroll() {
  if (enrollToken.empty()) return Fail("agent not enrolled and no [fleet] enroll_token set");
  fleet::EnrollRequest req;
  req.EnrollToken = enrollToken;
  req.AgentUID = agentUID;
  char host[256] = {};
  // The buffer starts zeroed and its last byte is not offered, so even a name that is cut short
  // ends in a NUL.
  if (::gethostname(host, sizeof host - 1) == 0) req.Hostname = host;
  req.Version = version;
  req.MAC = primaryMAC();
  req.MachineID = machineID(env);
  req.InstallID = InstallID(db, lg);
  nlohmann::json answer;
  if (auto st = post("/fleet/enroll", "", "", fleet::ToJSON(req), &answer); !st) return FailWrap(st.error(), "enroll");
  fleet::EnrollResponse resp;
  if (auto st = fleet::FromJSON(answer, resp); !st) return FailWrap(st.error(), "enroll");
  // An empty value would read as no key in ensureKey, so it is refused before the key row is
  // written.
  if (resp.APIKey.empty()) return Fail("enroll: hub returned empty api key");
  if (auto st = saveKey(resp.APIKey); !st) return FailWrap(st.error(), "persist api key");
  // The hub may admit the machine under another UID. Row and member both take it, so the next
  // request from this object already carries the new one.
  if (!resp.AgentUID.empty() && resp.AgentUID != agentUID) {
    if (auto st = putSetting(*db, "fleet.agent_uid", resp.AgentUID); !st) {
      return FailWrap(st.error(), "persist the uid the hub assigned");
    }
    logf(fmt::format("INFO: [agent] the hub admitted this machine as {} (asked for {})", resp.AgentUID, agentUID));
    agentUID = resp.AgentUID;
    return resp.APIKey;
  }
  logf(fmt::format("INFO: [agent] enrolled with hub as {}", agentUID));
  return resp.APIKey;
}

}  // namespace qv::agent
