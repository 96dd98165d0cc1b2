// Repair of a damaged or missing database before the service starts, the
// damage marker the running service leaves beside a damaged database, the
// request to the host's service manager for a restart, and the standing
// warnings that tell the operator the state of the database.
//
// Recover runs once, at the start of the service command, before any handle
// of the service exists; it opens and closes handles of its own. It never
// deletes the damaged file: the file stays beside the database under a
// set-aside name, or is put back under its own name when recovery refuses.
// Every line goes to the process logger.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::dbheal {

// ---- damage marker ----

// The file the marker lives in: the database path plus ".corrupt-marker".
std::string MarkerPath(std::string_view dbPath);

struct Marker {
  std::string DetectedAt{};  // database time text of the first finding, or "unknown"
  std::string Detail{};      // the integrity check's error text at that moment
  int64_t Restarts = 0;    // service restarts asked for this damage
  bool Notified = false;   // whether the damage notice has gone out

  bool operator==(const Marker&) const = default;
};

// None when the marker file cannot be read (absent or not). Text that is not
// a marker object gives DetectedAt "unknown" and Detail the trimmed text.
// Missing keys leave their fields empty; unknown keys are ignored.
std::optional<Marker> ReadMarker(const std::string& dbPath);
// Replaces the marker file's content with compact JSON in the key order
// detected_at, detail, restarts, notified; the file has mode 0600.
Status WriteMarker(const std::string& dbPath, const Marker& m);
// Removes the marker file; a missing file is no error.
Status ClearMarker(const std::string& dbPath);

// ---- recovery ----

inline constexpr std::string_view kViaBackup = "backup";
inline constexpr std::string_view kViaSalvage = "salvage";
inline constexpr std::string_view kViaFresh = "fresh";
inline constexpr std::string_view kViaRefused = "refused";

struct Outcome {
  // "" (nothing needed, or no database and nothing to restore), "backup",
  // "salvage", "fresh" or "refused".
  std::string Via{};
  std::string SetAside{};   // where the damaged file now is ("" when none was set aside)
  std::string Detail{};     // backup used, salvage summary, or the refusal's reason
  int64_t Unreadable = 0;   // rows the salvage failed to read
};

// /volume1, /volume2 and /volume3, each with "Quorvane-backup/quorvane.db".
std::vector<std::string> BackupCandidates();

// Identity of Recover's error when the database could not be checked at all
// (not readable now, a read-only or full file system, an I/O error, another
// process holding it): nothing was touched and out.Via is empty.
inline const Sentinel kUnchecked{"the database could not be checked"};

// Checks the database at path and, when it is missing (a file that holds no
// table yet counts as missing) or damaged, restores the newest usable
// candidate or salvages the damaged file table by table. Damaged means the
// engine's verdict on the content (store::kDamaged); a check that finds the
// database busy is made again a few times. out is always filled; the error
// is set when out.Via is "refused", and with identity kUnchecked (out.Via
// empty) when the check could not be made.
// A candidate is usable only when it is a regular file (not a symbolic link)
// owned by root or by this program's user and passes the quick check.
Status Recover(const std::string& path, std::span<const std::string> candidates, Outcome& out);

// Stores "db.recovered_at", "db.recovered_via" and "db.recovered_lost" in the
// settings of the database at path. Does nothing for "" and "refused".
Status RecordOutcome(const std::string& path, const Outcome& outcome);

// ---- restart ----

// How to restart the service on this host.
struct restarter {
  std::string name;  // "synopkg", "systemd", "upstart" or "init.d"
  std::string cmd;   // the shell command that restarts the service
};

// The first service manager found: the Synology package manager, systemd with
// the program's unit file, upstart's job, then the init script (SysV or
// OpenRC). Paths are probed under root
// ("" on a real host; tests give a folder of stand-ins).
std::optional<restarter> findRestarter(std::string_view root = {});

// Asks the service manager for a restart and returns at once: a detached
// shell waits 3 seconds and then runs the restart command. Fails with "no
// service manager found on this host" or "launch <name>: <cause>". The shell
// is reaped on a thread of its own.
Status RestartService(std::string_view root = {});

// ---- damage warnings (slot "database_damaged") ----

// The daily check finds the database damaged.
inline constexpr std::string_view kWarnDamaged = "⛔ 這台主機的資料庫已損毀，偵測已停止；服務將自動重新啟動並嘗試修復";
// The daily check finds the damage again after a restart was asked for.
inline constexpr std::string_view kWarnRepairFailed = "⛔ 這台主機的資料庫已損毀且自動修復未成功，偵測已停止，需要人工處理";
// The daily check finds no service manager.
inline constexpr std::string_view kWarnRestartByHand =
    "⛔ 這台主機的資料庫已損毀，偵測已停止；請手動重新啟動 Quorvane 服務以進行修復";
// The start-up recovery refused.
inline constexpr std::string_view kWarnRefused = "⛔ 資料庫損毀且無法自動修復，服務已停止，需要人工處理";
// Restored from a backup (%s: the local time of the restore, to the minute).
inline constexpr std::string_view kWarnRestored = "⚠️ 資料庫損毀，已從備份還原（%s）；備份之後的歷史資料已遺失";
// Salvaged (%s: the salvage summary).
inline constexpr std::string_view kWarnRebuilt = "⚠️ 資料庫損毀，已逐表重建（%s）；讀不出來的資料已遺失";
// Salvaged nothing but the settings.
inline constexpr std::string_view kWarnFresh = "⛔ 資料庫損毀且無法重建，已建立新的資料庫；主機身分保留，歷史資料全部遺失";
// A marker was found but the database is usable (%s: the marker's detected_at).
inline constexpr std::string_view kWarnRepaired = "⚠️ 這台主機的資料庫曾經損毀（%s），已自動修復；部分歷史資料可能已遺失";
// A recorded recovery (%s: db.recovered_at, then db.recovered_via).
inline constexpr std::string_view kWarnRecovered = "⚠️ 這台主機的資料庫曾於 %s 損毀並自動修復（%s），部分歷史資料可能已遺失";

// The nine keys above, in this order.
std::span<const std::string_view> WarningIDs();
// Registers WarningIDs with the standing-warning table; called once at start.
void RegisterWarningIDs();

}  // namespace qv::dbheal
