// The hub's wire records: what the host sends to the hub and what it reads
// back (the answers are in answers.h). Each record's JSON keys and field
// order are fixed by the hub's protocol; ToJSON writes the fields in declared
// order and leaves out the optional ones when they are empty or zero.
// FromJSON is the answers' Decode with its message as the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/fleet/answers.h"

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

// POST /fleet/bind_request: a device code for this host.
struct BindRequest {
  std::string AgentUID;    // "agent_uid"
  std::string HostLabel;   // "host_label", left out when empty
  std::string MAC;         // "mac", left out when empty
  std::string MachineID;   // "machine_id", left out when empty
  std::string SecretHash;  // "secret_hash": hex SHA-256 of the pairing secret's text
};

// POST /fleet/bind_poll: has the code been approved?
struct BindPoll {
  std::string AgentUID;   // "agent_uid"
  std::string Code;       // "code"
  std::string Secret;     // "secret"
  std::string Hostname;   // "hostname", left out when empty
  std::string Version;    // "version", left out when empty
  std::string MAC;        // "mac", left out when empty
  std::string MachineID;  // "machine_id", left out when empty
  std::string InstallID;  // "install_id", left out when empty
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
nlohmann::ordered_json ToJSON(const BindRequest& r);
nlohmann::ordered_json ToJSON(const BindPoll& r);

Status FromJSON(const nlohmann::json& j, EnrollResponse& out);
Status FromJSON(const nlohmann::json& j, AckResponse& out);
Status FromJSON(const nlohmann::json& j, BlocklistResponse& out);
Status FromJSON(const nlohmann::json& j, BindRequestResponse& out);
Status FromJSON(const nlohmann::json& j, BindPollResponse& out);
Status FromJSON(const nlohmann::json& j, LinkResponse& out);

}  // namespace qv::fleet
