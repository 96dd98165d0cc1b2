// The update centre's actions: the program update (decided here, started
// by the console after its page is sent) and the fleet blocklist pull.
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/updateops/updateops.h"

namespace qv::updateops {

namespace {

constexpr std::string_view kNotPaired = "本機未配對 hub，無法線上更新；請至官網下載安裝包手動升級";
constexpr std::string_view kNoSource = "尚未設定更新來源（[update] url）";
constexpr std::string_view kCannotRead = "讀取更新資訊失敗：";
constexpr std::string_view kAlreadyLatest = "已是最新版本（%s）";
constexpr std::string_view kNotNewer = "更新來源提供 %s，不新於目前的 %s，已拒絕更新";
constexpr std::string_view kStarted = "已觸發更新 %s → %s，服務將自動重啟";
constexpr std::string_view kDiskUnreadable =
    "無法讀取磁碟上的執行檔（%s），因此無法確認更新會不會生效；請確認服務正常執行後再試";
constexpr std::string_view kDiskDiffers =
    "磁碟上的執行檔與執行中的不同（磁碟：%s；執行中：%s），表示服務還沒有以磁碟上那一顆重新啟動；現在更新不會生效，請先重啟服務再試";
constexpr std::string_view kUpgradeUnderWay = "已有一個套件升級正在進行，請等它結束後再試：%s";
constexpr std::string_view kNotInFleet = "本機未加入 Fleet（未設定 [fleet] host_url / agent_uid）";
constexpr std::string_view kSyncFailed = "已寫入 %d 筆封鎖，但防火牆同步失敗：";
constexpr std::string_view kBlocklistUpdated = "攻擊庫已更新：新增 %d 筆封鎖並同步防火牆";
constexpr std::string_view kBlocklistCurrent = "攻擊庫已同步，沒有新的封鎖項目";
constexpr std::string_view kUnknownAction = "未知的動作：%s";

bool packageHost() { return FileExists(std::string(updater::kPackageInfo)); }

// "<prefix><cause>", keeping the cause's identity.
Error wrapped(std::string_view prefix, const Error& cause) {
  return WithIdentity(std::string(prefix) + cause.message(), cause);
}

// The refusal of an offer that does not rank above the running version;
// none when it does (an equal ranking of two spellings goes on).
std::optional<Error> refuseNotNewer(const Ops& ops, std::string_view offered) {
  auto order = updater::CompareVersions(offered, ops.Version);
  if (order && *order >= 0) return std::nullopt;
  return ops.errf(kNotNewer, offered, ops.Version);
}

}  // namespace

Result<Started> Ops::StartBinaryUpdate() const {
  if (!agent::Uplink::New(DB, CFG, Version, LG, Hub).Configured()) return std::unexpected(errf(kNotPaired));
  if (packageHost()) return updateBinarySPK();

  // Decided from the manifest the update child installs from.
  const std::string base = CFG ? CFG->Get("update", "url") : std::string();
  if (base.empty()) return std::unexpected(errf(kNoSource));
  auto m = updater::FetchManifest(base);
  if (!m) return std::unexpected(wrapped(t(kCannotRead), m.error()));

  const std::string& rev = updater::RunningBuildRev();
  std::string running = Version;
  if (!TrimSpace(rev).empty()) running += " (" + rev + ")";
  if (m->Version == Version) {
    if (!updater::RevIsNewerAtSameVersion(m->BuildRev, rev)) return Started{tf(kAlreadyLatest, running), {}};
  } else if (auto refused = refuseNotNewer(*this, m->Version)) {
    return std::unexpected(*refused);
  }

  updater::DiskBuild disk = updater::DiskBuildMatchesRunning(Version, ReadOwnVersion);
  if (disk.err) return std::unexpected(errf(kDiskUnreadable, disk.err->message()));
  if (!disk.matches) return std::unexpected(errf(kDiskDiffers, disk.line, running));

  (void)EnsureProbeToken(DB, clock);
  markUpdating(m->Version);
  std::string from = m->Version, to = m->Version;
  if (m->Version == Version) {
    from = running;
    if (!TrimSpace(m->BuildRev).empty()) to += " (" + m->BuildRev + ")";
  } else {
    from = Version;
  }
  return Started{tf(kStarted, from, to), [spawn = SpawnBinary, path = configPath()] { return spawn(path); }};
}

Result<Started> Ops::updateBinarySPK() const {
  const std::string base = CFG ? CFG->Get("update", "url") : std::string();
  if (base.empty()) return std::unexpected(errf(kNoSource));
  auto m = updater::FetchSPKManifest(base);
  if (!m) return std::unexpected(wrapped(t(kCannotRead), m.error()));
  if (m->Version == Version) return Started{tf(kAlreadyLatest, Version), {}};
  if (auto refused = refuseNotNewer(*this, m->Version)) return std::unexpected(*refused);
  // One package upgrade at a time: none while another is being prepared
  // (the daily check, a manual update-spk) or its script still works. The
  // update-spk child takes the lock itself; this only answers at once.
  if (auto lock = updater::UpgradeLock::Take(); !lock && Is(lock.error(), updater::kUpgradeLocked)) {
    return std::unexpected(errf(kUpgradeUnderWay, lock.error().message()));
  }
  if (auto running = updater::checkNoUpgradeRunning(); !running) {
    return std::unexpected(errf(kUpgradeUnderWay, running.error().message()));
  }
  (void)EnsureProbeToken(DB, clock);
  markUpdating(m->Version);
  return Started{tf(kStarted, Version, m->Version), [spawn = SpawnPackage, path = configPath()] { return spawn(path); }};
}

Result<std::string> Ops::UpdateBlocklist() const {
  auto hub = agent::Uplink::New(DB, CFG, Version, LG, Hub);
  if (!hub.Configured() || !DB || !CFG) return std::unexpected(errf(kNotInFleet));
  auto wrote = hub.PullBlocklist();
  if (!wrote) return std::unexpected(wrote.error());
  if (*wrote == 0) return t(kBlocklistCurrent);
  if (auto s = blocker::SyncFirewall(*DB, *CFG, clock); !s) {
    return std::unexpected(wrapped(tf(kSyncFailed, *wrote), s.error()));
  }
  return tf(kBlocklistUpdated, *wrote);
}

Result<std::string> Ops::Run(std::string_view action) const {
  if (action == "update_blocklist") return UpdateBlocklist();
  return std::unexpected(errf(kUnknownAction, action));
}

}  // namespace qv::updateops
