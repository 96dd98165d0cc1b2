#include "internal/updateops/updateops.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/config/config.h"

namespace qv::updateops {

namespace {
constexpr int64_t kRunningForSeconds = 15 * 60;
}

std::string UpdateRunning(store::DB* db, const Clock& clock) {
  const std::string text = config::SettingRow(db, "update.in_progress").value_or("");
  auto blank = text.find(' ');
  if (blank == std::string::npos || blank == 0) return "";
  auto started = ParseDecimal(std::string_view(text).substr(blank + 1));
  if (!started) return "";
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  if (now - *started > kRunningForSeconds) return "";
  return text.substr(0, blank);
}

}  // namespace qv::updateops
