// Self-update and package upgrade. In this build: the reader of the package
// EMERGENCY marker and the package-emergency warning keys.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::updater {

// Written only by the package upgrade script after a failed upgrade.
inline constexpr std::string_view kEmergencyMarkerPath = "/var/packages/Quorvane/var/update/EMERGENCY";

// The parsed EMERGENCY marker.
struct EmergencyState {
  bool Restored = false;   // a previous executable was put back by hand
  bool INFOStale = false;  // the package information still names the failed version
  std::string Version{};   // the restored version as the marker names it ("" when absent)
  std::string Detail{};    // the first prose line, or the whole unreadable first line

  bool operator==(const EmergencyState&) const = default;
};

// None when the file cannot be opened. The first non-blank line decides: its
// fields "STATE=restored" and "STATE=info-stale" set the state, "version=" the
// version; a first line not beginning "STATE=", one without a known state,
// or a file without any non-blank line reads as the worst case (Restored and
// INFOStale). The first further non-blank line is Detail. Lines longer than
// 64 KiB end the reading; what was read so far stands.
std::optional<EmergencyState> readEmergencyMarkerAt(const std::string& path);

// Standing warnings of the slot "package_emergency".
// The package information names the failed version.
inline constexpr std::string_view kWarnInfoStale =
    "⛔ 上次更新失敗後已換上另一個版本，但套件資訊仍記著失敗的那一版，這台主機會誤以為自己是最新版而停止更新；請在套件中心重新安裝 Quorvane";
// Running a hand-restored executable (%s: the version).
inline constexpr std::string_view kWarnRestored =
    "⚠️ 上次更新失敗，這台主機目前執行的是 %s；套件控制腳本仍來自失敗的那一版，請在套件中心重新安裝 Quorvane 以回到一致的狀態";

// Registers the two keys above, in this order, with the standing-warning table.
void RegisterWarningIDs();

}  // namespace qv::updater
