#include "internal/fleet/answers.h"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace qv::fleet {

namespace {

bool wrongType(const char* key, std::string& err) {
  err = std::string("json: field \"") + key + "\" has the wrong type";
  return false;
}

// Reads key into out when present and not null; a wrong type is an error
// naming the key. A fraction for an integer is cut to its whole part, as the
// library converts it, but only when the integer can hold it.
template <typename T>
bool take(const nlohmann::json& j, const char* key, T& out, std::string& err) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, int64_t>) {
    if (it->is_number_float()) {
      const double v = it->get<double>();
      // -2^63 <= v < 2^63: the range a 64-bit integer holds (NaN fails both).
      if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return wrongType(key, err);
    } else if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return wrongType(key, err);  // read as an int64_t it would wrap to a negative number
    }
  }
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return wrongType(key, err);
  }
  return true;
}

bool object(const nlohmann::json& j, std::string& err) {
  if (j.is_object()) return true;
  err = "json: the answer is not an object";
  return false;
}

}  // namespace

bool Decode(const nlohmann::json& j, EnrollResponse& out, std::string& err) {
  out = {};
  return object(j, err) && take(j, "agent_uid", out.AgentUID, err) && take(j, "api_key", out.APIKey, err);
}

bool Decode(const nlohmann::json& j, AckResponse& out, std::string& err) {
  out = {};
  return object(j, err) && take(j, "ok", out.OK, err) && take(j, "accepted", out.Accepted, err) &&
         take(j, "your_ip", out.YourIP, err);
}

bool Decode(const nlohmann::json& j, BlocklistResponse& out, std::string& err) {
  out = {};
  if (!object(j, err)) return false;
  auto it = j.find("entries");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_array()) return wrongType("entries", err);
  for (const auto& e : *it) {
    if (!e.is_object()) {
      err = "json: an entry is not an object";
      return false;
    }
    BlocklistEntry b;
    if (!take(e, "ip", b.IP, err) || !take(e, "seen_agents", b.SeenAgents, err) ||
        !take(e, "max_severity", b.MaxSeverity, err) || !take(e, "first_seen_at", b.FirstSeenAt, err) ||
        !take(e, "last_seen_at", b.LastSeenAt, err) || !take(e, "expires_at", b.ExpiresAt, err)) {
      return false;
    }
    out.Entries.push_back(std::move(b));
  }
  return true;
}

bool Decode(const nlohmann::json& j, BindRequestResponse& out, std::string& err) {
  out = {};
  if (!object(j, err) || !take(j, "code", out.Code, err) || !take(j, "verify_url", out.VerifyURL, err)) return false;
  auto it = j.find("expires_in");
  if (it != j.end() && !it->is_null() && !it->is_number_integer()) return wrongType("expires_in", err);
  return take(j, "expires_in", out.ExpiresIn, err);
}

bool Decode(const nlohmann::json& j, BindPollResponse& out, std::string& err) {
  out = {};
  return object(j, err) && take(j, "status", out.Status, err) && take(j, "agent_uid", out.AgentUID, err) &&
         take(j, "api_key", out.APIKey, err) && take(j, "reason", out.Reason, err);
}

bool Decode(const nlohmann::json& j, LinkResponse& out, std::string& err) {
  out = {};
  return object(j, err) && take(j, "nonce", out.Nonce, err);
}

}  // namespace qv::fleet
