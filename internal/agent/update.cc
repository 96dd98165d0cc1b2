// The stored reason for holding automatic update back.
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/config/config.h"

namespace qv::agent {

std::string Encode(const BlockedReason& r) {
  if (r.ID.empty()) return "";
  try {
    nlohmann::ordered_json j;
    j["id"] = r.ID;
    if (!r.Args.empty()) j["args"] = r.Args;
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    return r.ID;  // text that is not UTF-8
  }
}

void RecordAutoUpdateBlocked(store::DB* db, const BlockedReason& reason) {
  if (!db) return;
  if (auto s = config::SaveSetting(*db, "update.auto_blocked_reason", Encode(reason)); !s) {
    log::Printf("WARNING: could not record why automatic update is held back: {}", s.error());
  }
}

}  // namespace qv::agent
