#include "internal/fleet/fleet.h"

namespace qv::fleet {

namespace {

using oj = nlohmann::ordered_json;

void putIf(oj& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Reads key into out when present; a wrong type is an error naming the key.
template <typename T>
Status take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return Failf("json: field \"{}\" has the wrong type", key);
  }
  return {};
}

Status object(const nlohmann::json& j) {
  if (!j.is_object()) return Fail("json: the answer is not an object");
  return {};
}

}  // namespace

oj ToJSON(const EnrollRequest& r) {
  oj j = {{"enroll_token", r.EnrollToken}, {"agent_uid", r.AgentUID}, {"hostname", r.Hostname}, {"version", r.Version}};
  putIf(j, "mac", r.MAC);
  putIf(j, "machine_id", r.MachineID);
  putIf(j, "install_id", r.InstallID);
  return j;
}

oj ToJSON(const EnrollResponse& r) { return {{"agent_uid", r.AgentUID}, {"api_key", r.APIKey}}; }

oj ToJSON(const Event& r) {
  oj j = {{"ip", r.IP},
          {"rule_code", r.RuleCode},
          {"severity", r.Severity},
          {"evidence", r.Evidence},
          {"blocked_at", r.BlockedAt}};
  putIf(j, "country", r.Country);
  putIf(j, "city", r.City);
  if (r.Lat != 0) j["lat"] = r.Lat;
  if (r.Lon != 0) j["lon"] = r.Lon;
  return j;
}

oj ToJSON(const EventBatch& r) {
  oj events = oj::array();
  for (const auto& e : r.Events) events.push_back(ToJSON(e));
  return {{"events", std::move(events)}};
}

oj ToJSON(const AckResponse& r) {
  oj j = {{"ok", r.OK}, {"accepted", r.Accepted}};
  putIf(j, "your_ip", r.YourIP);
  return j;
}

oj ToJSON(const BlocklistEntry& r) {
  return {{"ip", r.IP},           {"seen_agents", r.SeenAgents}, {"max_severity", r.MaxSeverity},
          {"first_seen_at", r.FirstSeenAt}, {"last_seen_at", r.LastSeenAt}, {"expires_at", r.ExpiresAt}};
}

oj ToJSON(const BlocklistResponse& r) {
  oj entries = oj::array();
  for (const auto& e : r.Entries) entries.push_back(ToJSON(e));
  return {{"entries", std::move(entries)}};
}

oj ToJSON(const Observation& r) {
  oj j = {{"ip", r.IP}, {"first_seen", r.FirstSeen}, {"last_seen", r.LastSeen}};
  if (r.HitCount) j["hit_count"] = *r.HitCount;
  if (r.VhostCount != 0) j["vhost_count"] = r.VhostCount;
  j["rule_code"] = r.RuleCode;
  j["worst_severity"] = r.WorstSeverity;
  j["was_blocked"] = r.WasBlocked;
  return j;
}

oj ToJSON(const ObservationBatch& r) {
  oj list = oj::array();
  for (const auto& o : r.Observations) list.push_back(ToJSON(o));
  return {{"observations", std::move(list)}, {"pushed_through", r.PushedThrough}};
}

Status FromJSON(const nlohmann::json& j, EnrollResponse& out) {
  out = {};
  if (auto st = object(j); !st) return st;
  if (auto st = take(j, "agent_uid", out.AgentUID); !st) return st;
  return take(j, "api_key", out.APIKey);
}

Status FromJSON(const nlohmann::json& j, AckResponse& out) {
  out = {};
  if (auto st = object(j); !st) return st;
  if (auto st = take(j, "ok", out.OK); !st) return st;
  if (auto st = take(j, "accepted", out.Accepted); !st) return st;
  return take(j, "your_ip", out.YourIP);
}

Status FromJSON(const nlohmann::json& j, BlocklistResponse& out) {
  out = {};
  if (auto st = object(j); !st) return st;
  auto it = j.find("entries");
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail("json: field \"entries\" has the wrong type");
  for (const auto& e : *it) {
    if (!e.is_object()) return Fail("json: an entry is not an object");
    BlocklistEntry b;
    for (auto st : {take(e, "ip", b.IP), take(e, "seen_agents", b.SeenAgents), take(e, "max_severity", b.MaxSeverity),
                    take(e, "first_seen_at", b.FirstSeenAt), take(e, "last_seen_at", b.LastSeenAt),
                    take(e, "expires_at", b.ExpiresAt)}) {
      if (!st) return st;
    }
    out.Entries.push_back(std::move(b));
  }
  return {};
}

}  // namespace qv::fleet
