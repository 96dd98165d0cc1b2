/*
 * Looks up one setting by name, through a database handle or an open connection, and returns it
 * trimmed, or empty when the row is absent.
 */
#include "internal/agent/agent.h"

#include "internal/base/strings.h"
#include "internal/config/config.h"

namespace qv::agent {

std::string settingValue(store::DB* db, std::string_view name) {
  auto v = config::SettingRow(db, name);
  if (!v) return {};
  return std::string(TrimSpace(*v));
}

std::string settingValue(store::Conn& c, std::string_view name) {
  auto v = config::SettingRow(c, name);
  if (!v) return {};
  return std::string(TrimSpace(*v));
}

}  // namespace qv::agent
