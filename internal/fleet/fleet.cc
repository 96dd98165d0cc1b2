/*
 * Turns the records exchanged with the hub into JSON and the hub's answers back into structs. The
 * ToJSON overloads build an ordered_json, which keeps keys in the order they are inserted, so the
 * order of statements is the order on the wire; batch records call the overload of their element
 * for each item. In the other direction the FromJSON overloads pass through one template that
 * calls the matching Decode and turns its error text into a Status.
 */
#include "internal/fleet/fleet.h"

namespace qv::fleet {

namespace {

using oj = nlohmann::ordered_json;

// A new key is appended at the end, so the place of the call among the others decides the field's
// position.
void putIf(oj& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Decode with its message as the error.
template <typename T>
Status decoded(const nlohmann::json& j, T& out) {
  std::string err;
  // On failure out may already be cleared or partly filled, so callers should use it only after
  // success.
  if (!Decode(j, out, err)) return Fail(std::move(err));
  return {};
}

}  // namespace

oj ToJSON(const EnrollRequest& r) {
  // These four are written even when empty; an unknown hostname goes out as "hostname":"".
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
  // Each coordinate is judged by itself: Lat 0 with Lon 9.5 sends only "lon".
  if (r.Lat != 0) j["lat"] = r.Lat;
  if (r.Lon != 0) j["lon"] = r.Lon;
  return j;
}

oj ToJSON(const EventBatch& r) {
  // Starting from an explicit array makes an empty batch "events":[]; a default-constructed value
  // would be written as null.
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
  // The optional tells "not known" from zero: a count of 0 is still sent, while a VhostCount of 0
  // is dropped.
  if (r.HitCount) j["hit_count"] = *r.HitCount;
  if (r.VhostCount != 0) j["vhost_count"] = r.VhostCount;
  // Added after the counts instead of in the first list, so that the optional keys land before it.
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

oj ToJSON(const BindRequest& r) {
  oj j = {{"agent_uid", r.AgentUID}};
  putIf(j, "host_label", r.HostLabel);
  putIf(j, "mac", r.MAC);
  putIf(j, "machine_id", r.MachineID);
  // Set last so that it follows whichever optional fields were written.
  j["secret_hash"] = r.SecretHash;
  return j;
}

oj ToJSON(const BindPoll& r) {
  oj j = {{"agent_uid", r.AgentUID}, {"code", r.Code}, {"secret", r.Secret}};
  putIf(j, "hostname", r.Hostname);
  putIf(j, "version", r.Version);
  putIf(j, "mac", r.MAC);
  putIf(j, "machine_id", r.MachineID);
  putIf(j, "install_id", r.InstallID);
  return j;
}

Status FromJSON(const nlohmann::json& j, EnrollResponse& out) { return decoded(j, out); }
Status FromJSON(const nlohmann::json& j, AckResponse& out) { return decoded(j, out); }
Status FromJSON(const nlohmann::json& j, BlocklistResponse& out) { return decoded(j, out); }
Status FromJSON(const nlohmann::json& j, BindRequestResponse& out) { return decoded(j, out); }
Status FromJSON(const nlohmann::json& j, BindPollResponse& out) { return decoded(j, out); }
Status FromJSON(const nlohmann::json& j, LinkResponse& out) { return decoded(j, out); }

}  // namespace qv::fleet
