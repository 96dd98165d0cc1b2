// The stored reason for holding automatic update back.
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/printf.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"

namespace qv::agent {

// Turns a blocked reason into one stored string and back, and renders it for a reader.
// RecordAutoUpdateBlocked encodes and saves; DecodeBlockedReason takes either form Encode can
// give, JSON or a bare id; Text fills the arguments into the translated format. An empty ID means
// no reason and is stored as an empty string.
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

BlockedReason DecodeBlockedReason(std::string_view stored) {
  std::string_view text = TrimSpace(stored);
  if (text.empty()) return {};
  if (text.front() == '{') {
    try {
      // Bad JSON throws, and JSON without a usable id falls out of the if; both reach the last
      // return, which keeps the whole text as the ID.
      auto j = nlohmann::json::parse(text);
      if (j.is_object() && j.contains("id") && j["id"].is_string() && !j["id"].get<std::string>().empty()) {
        BlockedReason r{j["id"].get<std::string>(), {}};
        if (auto a = j.find("args"); a != j.end() && a->is_array()) {
          // Other values keep their JSON spelling: [3, "a"] gives 3 and a.
          for (const auto& v : *a) r.Args.push_back(v.is_string() ? v.get<std::string>() : v.dump());
        }
        return r;
      }
    } catch (const nlohmann::json::exception&) {
    }
  }
  return {std::string(text), {}};
}

std::string BlockedReason::Text(const std::function<std::string(std::string_view)>& translate) const {
  if (ID.empty()) return "";
  std::string format = translate ? translate(ID) : ID;
  if (Args.empty()) return format;
  std::vector<FmtArg> args(Args.begin(), Args.end());
  return Sprintf(format, std::span<const FmtArg>(args));
}

void RecordAutoUpdateBlocked(store::DB* db, const BlockedReason& reason) {
  if (!db) return;
  if (auto s = config::SaveSetting(*db, "update.auto_blocked_reason", Encode(reason)); !s) {
    log::Printf("WARNING: could not record the auto-update state: {}", s.error());
  }
}

}  // namespace qv::agent
