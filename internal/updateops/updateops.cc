#include "internal/updateops/updateops.h"

#include <chrono>

#include "internal/base/strings.h"

namespace qv::updateops {

namespace {
constexpr int64_t kRunningForSeconds = 15 * 60;
}

std::string UpdateRunning(store::DB* db, const Clock& clock) {
  if (!db) return "";
  auto v = db->QueryText("SELECT value FROM app_settings WHERE name = ?", {"update.in_progress"});
  if (!v || !*v) return "";
  const std::string& text = **v;
  auto blank = text.find(' ');
  if (blank == std::string::npos || blank == 0) return "";
  auto started = ParseDecimal(std::string_view(text).substr(blank + 1));
  if (!started) return "";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  if (now - *started > kRunningForSeconds) return "";
  return text.substr(0, blank);
}

}  // namespace qv::updateops
