// The hub's answers as the host reads them, and their decoders. Decode
// ignores keys it does not know and leaves a missing or null field empty,
// zero or false; it fails only when the JSON is not an object or a known key
// holds the wrong type (a number for an integer field must be one a 64-bit
// integer holds). Errors come back as text, "json: ...", so the fuzz build
// (which lacks std::expected) can compile this part as it is; fleet.h wraps
// them as FromJSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::fleet {

// The answer to an enrolment (and to a link claim).
struct EnrollResponse {
  std::string AgentUID;  // "agent_uid"
  std::string APIKey;    // "api_key"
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

struct BindRequestResponse {
  std::string Code;       // "code"
  std::string VerifyURL;  // "verify_url"
  int64_t ExpiresIn = 0;  // "expires_in", seconds
};

struct BindPollResponse {
  std::string Status;    // "status": "pending", "approved", "refused" or "gone"
  std::string AgentUID;  // "agent_uid"
  std::string APIKey;    // "api_key"
  std::string Reason;    // "reason"
};

// The answer to POST /fleet/link (the one-click link request).
struct LinkResponse {
  std::string Nonce;  // "nonce"
};

// Each fills out from j; false with the reason in err (out is then cleared
// or partly filled).
bool Decode(const nlohmann::json& j, EnrollResponse& out, std::string& err);
bool Decode(const nlohmann::json& j, AckResponse& out, std::string& err);
bool Decode(const nlohmann::json& j, BlocklistResponse& out, std::string& err);
bool Decode(const nlohmann::json& j, BindRequestResponse& out, std::string& err);
bool Decode(const nlohmann::json& j, BindPollResponse& out, std::string& err);
bool Decode(const nlohmann::json& j, LinkResponse& out, std::string& err);

}  // namespace qv::fleet
