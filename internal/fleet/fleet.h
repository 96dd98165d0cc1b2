// The hub's wire records: what the host sends to the hub and what it reads
// back. Each record's JSON keys and field order are fixed by the hub's
// protocol; ToJSON writes the fields in declared order and leaves out the
// optional ones when they are empty or zero. FromJSON ignores keys it does
// not know and leaves a missing field empty, zero or false; it fails only
// when the text is not a JSON object or a known key holds the wrong type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace qv::fleet {

// POST /fleet/enroll.
struct EnrollRequest {
  std::string EnrollToken;  // "enroll_token"
  std::string AgentUID;     // "agent_uid"
  std::string Hostname;     // "hostname"
  std::string Version;      // "version"
  std::string MAC;          // "mac", left out when empty
  std::string MachineID;    // "machine_id", left out when empty
  std::string InstallID;    // "install_id", left out when empty
};

// The answer to an enrolment (and to a link claim).
struct EnrollResponse {
  std::string AgentUID;  // "agent_uid"
  std::string APIKey;    // "api_key"
};

// One block sent to the hub.
struct Event {
  std::string IP;         // "ip"
  std::string RuleCode;   // "rule_code"
  std::string Severity;   // "severity"
  std::string Evidence;   // "evidence"
  std::string BlockedAt;  // "blocked_at"
  std::string Country;    // "country", left out when empty
  std::string City;       // "city", left out when empty
  double Lat = 0;         // "lat", left out when 0
  double Lon = 0;         // "lon", left out when 0
};

// POST /fleet/events.
struct EventBatch {
  std::vector<Event> Events;  // "events"
};

// The hub's acknowledgement of events and observations.
struct AckResponse {
  bool OK = false;      // "ok"
  int64_t Accepted = 0; // "accepted"
  std::string YourIP;   // "your_ip"
};

struct BlocklistEntry {
  std::string IP;           // "ip"
  int64_t SeenAgents = 0;   // "seen_agents"
  std::string MaxSeverity;  // "max_severity"
  std::string FirstSeenAt;  // "first_seen_at"
  std::string LastSeenAt;   // "last_seen_at"
  std::string ExpiresAt;    // "expires_at"
};

// GET /fleet/blocklist.
struct BlocklistResponse {
  std::vector<BlocklistEntry> Entries;  // "entries"
};

struct Observation {
  std::string IP;                    // "ip"
  std::string FirstSeen;             // "first_seen"
  std::string LastSeen;              // "last_seen"
  std::optional<int64_t> HitCount;   // "hit_count", left out when absent
  int64_t VhostCount = 0;            // "vhost_count", left out when 0
  std::string RuleCode;              // "rule_code"
  std::string WorstSeverity;         // "worst_severity"
  bool WasBlocked = false;           // "was_blocked"
};

// POST /fleet/observations.
struct ObservationBatch {
  std::vector<Observation> Observations;  // "observations"
  std::string PushedThrough;              // "pushed_through"
};

nlohmann::ordered_json ToJSON(const EnrollRequest& r);
nlohmann::ordered_json ToJSON(const EnrollResponse& r);
nlohmann::ordered_json ToJSON(const Event& r);
nlohmann::ordered_json ToJSON(const EventBatch& r);
nlohmann::ordered_json ToJSON(const AckResponse& r);
nlohmann::ordered_json ToJSON(const BlocklistEntry& r);
nlohmann::ordered_json ToJSON(const BlocklistResponse& r);
nlohmann::ordered_json ToJSON(const Observation& r);
nlohmann::ordered_json ToJSON(const ObservationBatch& r);

Status FromJSON(const nlohmann::json& j, EnrollResponse& out);
Status FromJSON(const nlohmann::json& j, AckResponse& out);
Status FromJSON(const nlohmann::json& j, BlocklistResponse& out);

}  // namespace qv::fleet
