// The update centre's model and the start marker of a program update.
#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/updateops/updateops.h"

namespace qv::updateops {

namespace {

// Looks for the file at each call and remembers nothing, so a tree put in place by a test takes
// effect at once.
bool packageHost() { return FileExists(std::string(updater::kPackageInfo)); }

// Returns 0 without a database, on a failed query and when there is no value, so an error cannot
// be told from a true count of zero.
int64_t countBlocked(store::DB* db, std::string_view sql) {
  if (!db) return 0;
  auto n = db->QueryInt(sql);
  return n && *n ? **n : 0;
}

}  // namespace

std::string appSetting(store::DB* db, std::string_view name) { return config::SettingRow(db, name).value_or(""); }

// Reads when the row was last changed, not what it holds. A missing row or a failed query gives an
// empty text.
std::string aggStamp(store::DB* db, std::string_view name) {
  if (!db) return "";
  auto v = db->QueryText("SELECT updated_at FROM agg_state WHERE name = ?", {std::string(name)});
  return v && *v ? **v : std::string();
}

std::string Ops::t(std::string_view key) const { return i18n::T(Lang, key); }

// Writes the marker that UpdateRunning() reads, such as "1.0.43 1800000000". The reader cuts at
// the first blank, so the target must not contain one. A failed write is logged and does not stop
// the update.
void Ops::markUpdating(std::string_view target) const {
  ClearAttemptError(DB);
  if (!DB) return;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  if (auto s = config::SaveSetting(*DB, "update.in_progress", fmt::format("{} {}", target, now)); !s && LG) {
    LG(fmt::format("WARNING: could not record that an update is running: {}", s.error().message()));
  }
}

// Gathers the model anew at each call, which can mean requests to the update source and to the
// hub. A failed request fills its error field and the remaining fields are still set.
updateops::Status Ops::Status() const {
  updateops::Status st;
  st.UpdateURL = CFG ? CFG->Get("update", "url") : std::string();
  st.Version = Version;
  const agent::AutoUpdateSwitch sw = agent::AutoUpdateEnabled(DB, CFG);
  st.AutoUpdate = sw.On;
  st.AutoUpdateReadable = sw.Readable;

  // Without a source, version and error both stay empty. A package host reads its own kind of
  // manifest, from which no build is taken.
  if (!st.UpdateURL.empty()) {
    if (packageHost()) {
      if (auto m = updater::FetchSPKManifest(st.UpdateURL)) {
        st.LatestVersion = m->Version;
      } else {
        st.ManifestErr = m.error().message();
      }
    } else if (auto m = updater::FetchManifest(st.UpdateURL)) {
      st.LatestVersion = m->Version;
      st.LatestBuildRev = m->BuildRev;
    } else {
      st.ManifestErr = m.error().message();
    }
  }

  st.FleetEnabled = !agent::settingValue(DB, "fleet.api_key").empty();
  st.FleetBlocked = countBlocked(DB, "SELECT COUNT(*) FROM malicious_ip WHERE status = 'blocked' AND rule_code = 'RF'");
  st.FeedBlocked = countBlocked(DB, "SELECT COUNT(*) FROM malicious_ip WHERE status = 'blocked' AND origin = 'grimlist'");
  st.LastUpdatedFeed = aggStamp(DB, "grimlist_version");
  st.LastUpdatedBinary = appSetting(DB, "install.binary_since");
  st.LastUpdatedShared = appSetting(DB, "supply.blocklist_last_ok");
  if (DB) st.Grimlist = updater::CurrentGrimlistVersion(*DB);

  if (InspectSelf) {
    const updater::SelfInstallReport self = InspectSelf();
    // The helper is asked just when the package's own probe ran and failed. If it can install, it
    // becomes the driver; otherwise the probe's detail is shown as the block.
    if (self.IsPackage && self.Probed && !self.ProbeError.empty()) {
      const updater::HelperInstallReport helper = InspectHelper ? InspectHelper() : updater::HelperInstallReport{};
      if (helper.Capable) {
        st.SelfInstallDriver = helper.Path;
      } else {
        st.SelfInstallBlocked = self.Detail();
      }
    }
  }
  st.LastAttemptError = LastAttemptError(DB, clock);

  auto hub = agent::Uplink::New(DB, CFG, Version, LG, Hub);
  if (hub.Configured()) {
    if (auto feed = updater::AvailableGrimlistVersion(hub.SupplyFetcher())) {
      st.GrimlistAvailable = feed->Version;
    } else {
      st.GrimlistErr = feed.error().message();
    }
    // If the check itself fails, SharedUnchanged keeps its initial value and no error is reported.
    if (auto same = hub.BlocklistUnchanged()) st.SharedUnchanged = *same;
  }
  return st;
}

std::string Status::BuildRev() const { return updater::RunningBuildRev(); }

// Builds decide where both versions are the same text: 1.0.42 with r7730 is newer than 1.0.42 with
// r7725. Otherwise the version order decides, and versions without an order offer no update.
bool Status::UpdateAvailable() const {
  if (LatestVersion.empty()) return false;
  if (LatestVersion == Version) return updater::RevIsNewerAtSameVersion(LatestBuildRev, BuildRev());
  auto order = updater::CompareVersions(LatestVersion, Version);
  return order && *order > 0;
}

// No offer, or an identical one, counts as comparable, so false means two versions that really
// have no order.
bool Status::VersionComparable() const {
  if (LatestVersion.empty() || LatestVersion == Version) return true;
  return updater::CompareVersions(LatestVersion, Version).has_value();
}

// Needs all three parts: without the first a missing manifest would pass as up to date, and
// without the second "soon" would.
bool Status::BinaryCurrent() const { return !LatestVersion.empty() && VersionComparable() && !UpdateAvailable(); }

bool Status::GrimlistCurrent() const {
  if (GrimlistAvailable.empty()) return false;
  auto newer = updater::VersionIsNewer(GrimlistAvailable, Grimlist);
  // An offer older than the applied version is current too, as with 2.0 against 2.1.
  return newer && !*newer;
}

std::string Status::FeedCompare() const {
  // An offer is compared before the source is looked at, because it comes through the hub and can
  // be there with no update source set.
  if (!GrimlistAvailable.empty()) {
    auto newer = updater::VersionIsNewer(GrimlistAvailable, Grimlist);
    if (!newer) return "unknown";
    return *newer ? "newer" : "current";
  }
  if (UpdateURL.empty()) return "no-source";
  if (!GrimlistErr.empty()) return "unreachable";
  return "unknown";
}

}  // namespace qv::updateops
