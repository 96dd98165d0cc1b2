// Update markers kept in the settings table, shared by the console, the
// update child process and the service; each is one row replaced whole,
// without a lock (the last write wins). Times are seconds since 1970 UTC
// written in decimal. Without a handle every operation does nothing and
// returns the empty result; a failed read reads as an absent marker, and
// failed writes are ignored.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/base/error.h"
#include "internal/base/printf.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"

namespace qv::updateops {

// How long a marker counts after its time: 15 minutes (a time in the future
// counts).
inline constexpr int64_t kMarkerSeconds = 15 * 60;

// The target version of the update recorded in "update.in_progress" (target,
// one blank, start time) when it started at most 15 minutes ago; otherwise,
// or when the row cannot be read or understood, "".
std::string UpdateRunning(store::DB* db, const Clock& clock = SystemClock());
// Empties "update.in_progress" when it holds anything.
void ClearUpdateRunning(store::DB* db);

// The probe token of "update.probe_token" (token, one blank, the time it was
// made or last renewed): renewed and returned while valid, else a new one of
// 32 lower-case hexadecimal characters; "" when the random source fails.
std::string EnsureProbeToken(store::DB* db, const Clock& clock = SystemClock());
// True when presented is not empty, the stored token is valid and the two are
// equal (compared in constant time).
bool ProbeTokenValid(store::DB* db, std::string_view presented, const Clock& clock = SystemClock());

// A stored probe token cut at its first blank.
struct ProbeToken {
  std::string token;
  int64_t at = 0;
  bool valid = false;  // a token, a decimal time, at most 15 minutes old
};
ProbeToken splitProbeToken(std::string_view stored, const Clock& clock = SystemClock());
void saveProbeToken(store::DB* db, std::string_view token, const Clock& clock = SystemClock());

// Records why the last update attempt gave nothing in
// "update.last_attempt_error" (time, one blank, text). The text is trimmed;
// an empty one records nothing; one longer than 500 bytes is cut at the last
// character boundary within 500 bytes and "…" is appended.
void RecordAttemptError(store::DB* db, std::string_view text, const Clock& clock = SystemClock());
// The recorded text while it is at most 15 minutes old, else "".
std::string LastAttemptError(store::DB* db, const Clock& clock = SystemClock());
// Empties "update.last_attempt_error" when it holds anything.
void ClearAttemptError(store::DB* db);

// ---- The update centre ----

// The update centre's model: the running program, the threat-address
// database and the fleet blocklist, and the automatic-update switch.
struct Status {
  std::string Version{};         // the running program's version
  std::string LatestVersion{};   // what the update source offers; "" when unknown
  std::string LatestBuildRev{};  // the binary manifest's build revision (plain hosts)
  std::string UpdateURL{};       // [update] url as written
  std::string ManifestErr{};     // why the manifest could not be read
  bool FleetEnabled = false;     // "fleet.api_key" is set
  int64_t FleetBlocked = 0;      // blocked rows of rule "RF"
  int64_t FeedBlocked = 0;       // blocked rows of origin "grimlist"
  std::string LastUpdatedBinary{};  // "install.binary_since"
  std::string LastUpdatedFeed{};    // updated_at of agg_state "grimlist_version"
  std::string LastUpdatedShared{};  // "supply.blocklist_last_ok"
  bool SharedUnchanged = false;     // the hub's blocklist matches the applied copy
  std::string Grimlist{};           // the applied feed version
  std::string GrimlistAvailable{};  // the feed version the hub offers
  std::string SelfInstallBlocked{};  // why this package host cannot install (no capable helper)
  std::string LastAttemptError{};    // the last attempt's error, for 15 minutes
  std::string SelfInstallDriver{};   // the helper program that installs instead
  std::string GrimlistErr{};         // why the offered feed version is unknown
  bool AutoUpdate = true;
  bool AutoUpdateReadable = true;

  // The running build revision (the same for every record).
  std::string BuildRev() const;
  bool AutoUpdateConfigurable() const { return !UpdateURL.empty(); }
  bool CanFetchBinary() const { return !UpdateURL.empty() && SelfInstallBlocked.empty(); }
  // A newer version is offered, or the running one at a higher build.
  bool UpdateAvailable() const;
  // No offer, the same text, or two versions that rank against each other.
  bool VersionComparable() const;
  // An offer that ranks and is not newer.
  bool BinaryCurrent() const;
  bool SharedCurrent() const { return SharedUnchanged; }
  // The hub offers a feed version that is not newer than the applied one.
  bool GrimlistCurrent() const;
  // "newer", "current", "no-source", "unreachable" or "unknown".
  std::string FeedCompare() const;
};

// What a program update hands back: the message for the page and, when an
// update was marked as running, the function that starts its child (an
// error when the child could not be started). The console calls it only
// after its page is sent.
struct Started {
  std::string Message{};
  std::function<qv::Status()> Start{};
};

// The console's handle on the update operations, built per request. Every
// text it returns is in Lang. The fields after Lang are what the operations
// reach outside the database; the defaults are the production ones.
struct Ops {
  store::DB* DB = nullptr;                // writable
  const config::Config* CFG = nullptr;
  std::string Version{};                  // the running program's version
  agent::Logger LG = nullptr;
  std::string Lang{};

  agent::Env Hub{};
  // Start the update children with the configuration file's path.
  std::function<qv::Status(const std::string& configPath)> SpawnBinary = updater::SpawnSelfUpdate;
  std::function<qv::Status(const std::string& configPath)> SpawnPackage = updater::SpawnSelfUpdateSPK;
  // The version line of the executable on disk.
  updater::VersionLineFunc ReadOwnVersion = updater::ownVersionLine;
  // What the package host can install by itself, and whether the helper can.
  std::function<updater::SelfInstallReport()> InspectSelf = updater::InspectSelfInstall;
  std::function<updater::HelperInstallReport()> InspectHelper = updater::InspectHelperInstall;
  Clock clock = SystemClock();

  // The update centre's model. Never fails: a failed read leaves its field
  // empty or 0; the two fetch failures land in ManifestErr and GrimlistErr.
  updateops::Status Status() const;

  // The program update: decides, marks the update running and returns the
  // start function; a refusal is an error with its message.
  Result<Started> StartBinaryUpdate() const;
  // The package host's path of StartBinaryUpdate.
  Result<Started> updateBinarySPK() const;
  // Pulls the fleet blocklist now and syncs the firewall when it wrote blocks.
  Result<std::string> UpdateBlocklist() const;
  // "update_blocklist" runs UpdateBlocklist; any other name is refused.
  Result<std::string> Run(std::string_view action) const;

  // Clears the attempt error and marks the target version running.
  void markUpdating(std::string_view target) const;

  // Text helpers: the catalog text in Lang, formatted; an error of it.
  std::string t(std::string_view key) const;
  template <typename... Args>
  std::string tf(std::string_view key, const Args&... args) const {
    return Sprintf(t(key), args...);
  }
  template <typename... Args>
  Error errf(std::string_view key, const Args&... args) const {
    return Error(tf(key, args...));
  }
  std::string configPath() const { return CFG ? CFG->Path : std::string(); }
};

// The app_settings value (empty on any failure) and the agg_state stamp
// (updated_at, empty on any failure) of a name.
std::string appSetting(store::DB* db, std::string_view name);
std::string aggStamp(store::DB* db, std::string_view name);

}  // namespace qv::updateops
