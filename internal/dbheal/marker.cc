// The damage marker: a small JSON file beside the database.
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/dbheal/dbheal.h"

namespace qv::dbheal {

namespace {

// The marker's fields from a parsed object; false when a known key holds a
// value of the wrong kind.
bool fromObject(const nlohmann::json& obj, Marker& m) {
  auto text = [&](const char* key, std::string& into) {
    auto it = obj.find(key);
    if (it == obj.end()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("detected_at", m.DetectedAt) || !text("detail", m.Detail)) return false;
  if (auto it = obj.find("restarts"); it != obj.end()) {
    if (!it->is_number_integer()) return false;
    m.Restarts = it->get<int64_t>();
  }
  if (auto it = obj.find("notified"); it != obj.end()) {
    if (!it->is_boolean()) return false;
    m.Notified = it->get<bool>();
  }
  return true;
}

}  // namespace

std::string MarkerPath(std::string_view dbPath) { return std::string(dbPath) + ".corrupt-marker"; }

std::optional<Marker> ReadMarker(const std::string& dbPath) {
  auto text = ReadFile(MarkerPath(dbPath));
  if (!text) return std::nullopt;
  auto obj = nlohmann::json::parse(*text, nullptr, false);
  Marker m;
  if (!obj.is_discarded() && obj.is_object() && fromObject(obj, m)) return m;
  return Marker{.DetectedAt = "unknown", .Detail = std::string(TrimSpace(*text))};
}

Status WriteMarker(const std::string& dbPath, const Marker& m) {
  nlohmann::ordered_json obj;
  obj["detected_at"] = m.DetectedAt;
  obj["detail"] = m.Detail;
  obj["restarts"] = m.Restarts;
  obj["notified"] = m.Notified;
  std::string text;
  try {
    // Invalid UTF-8 in an engine message is replaced rather than refused.
    text = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Failf("encode damage marker: {}", e.what());
  }
  return WriteFileAtomic(MarkerPath(dbPath), text, 0600);
}

Status ClearMarker(const std::string& dbPath) {
  std::string path = MarkerPath(dbPath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ErrnoError("remove", path, errno));
  return {};
}

}  // namespace qv::dbheal
