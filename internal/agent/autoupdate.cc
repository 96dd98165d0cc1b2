// The automatic-update switch, the self-install precondition of a package
// host and the stamp of the last automatic-update check.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"

namespace qv::agent {

std::pair<bool, bool> ParseAutoValue(std::string_view text) {
  const std::string word = AsciiLower(TrimSpace(text));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return {true, true};
  if (word == "0" || word == "no" || word == "off" || word == "false") return {false, true};
  return {false, false};
}

AutoUpdateSwitch AutoUpdateEnabled(store::DB* db, const config::Config* cfg) {
  // A row wins over the file even when it is empty: the console wrote it.
  if (auto row = config::SettingRow(db, "update.auto")) {
    auto [on, readable] = ParseAutoValue(*row);
    return {on, *row, readable};
  }
  if (cfg) {
    if (std::string v = cfg->Get("update", "auto"); !v.empty()) {
      auto [on, readable] = ParseAutoValue(v);
      return {on, v, readable};
    }
  }
  return {true, "", true};
}

BlockedReason autoUpdatePreconditionFrom(const updater::SelfInstallReport& self,
                                         const std::function<updater::HelperInstallReport()>& helper) {
  const bool probeFailed = self.IsPackage && self.Probed && !self.ProbeError.empty();
  if (!probeFailed && !self.LastInstallFailed) return {};
  // The helper program installs with root's rights whatever the package may.
  if (helper && helper().Capable) return {};
  if (probeFailed) return {std::string(kReasonCannotInstall), {self.Detail()}};
  return {std::string(kReasonLastInstallFailed), {self.Detail()}};
}

BlockedReason AutoUpdatePrecondition(store::DB*, const config::Config*, Logger) {
  return autoUpdatePreconditionFrom(updater::InspectSelfInstall(), updater::InspectHelperInstall);
}

void RecordUpdateCheck(store::DB* db, Logger lg, const Clock& clock) {
  if (!db) return;
  if (auto s = config::SaveSetting(*db, "update.last_check", FormatLocal(clock())); !s && lg) {
    lg(fmt::format("WARNING: could not record the update check time: {}", s.error().message()));
  }
}

}  // namespace qv::agent
