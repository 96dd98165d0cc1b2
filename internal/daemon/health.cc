// The daily database check, the start-up notices and the running version.
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/log.h"
#include "internal/daemon/daemon.h"
#include "internal/dbheal/dbheal.h"
#include "internal/standing/standing.h"
#include "internal/store/backup.h"
#include "internal/updateops/updateops.h"

namespace qv::daemon {

namespace {

// Checks the database file and turns a damaged or missing one into a log line, a standing warning,
// at most one queued notice and at most one successful restart request. The marker file carries
// that state from one run to the next and across restarts, so it is read before the decisions and
// written after them. The start-up functions report a past recovery and a hand-restored
// executable. The small setting helpers below serve the record of the running version.
void raiseDamaged(std::string_view key, std::vector<FmtArg> args = {}) {
  standing::Set(standing::kDatabaseDamaged, key, std::move(args));
}

// Keys of the damage notice. The first and third have no English entry.
constexpr std::string_view kNoticeTitle = "Quorvane 資料庫損毀：偵測已停止";
// Tf puts the check's error text in place of %v.
constexpr std::string_view kNoticeError = "最新錯誤：%v";
constexpr std::string_view kNoticeRestart = "服務將自動重新啟動並嘗試修復；損壞的檔案會被保留";

}  // namespace

bool Program::checkDatabaseHealth() {
  const std::string path = dbPath();
  auto check = store::QuickCheckPath(path);
  if (check) return true;
  const std::string cause = check.error().message();
  // Damage is the engine's verdict on the content, or a file gone from its
  // path (the start-up recovery restores or creates one). A file that cannot
  // be read now (read-only or full file system, I/O error, no permission,
  // held by another process) gets no marker and no restart: the start-up
  // recovery would find nothing to repair, or set an intact file aside.
  struct stat st{};
  // lstat does not follow links, so a link whose target is gone does not count as missing. errno
  // is read only after a failed call.
  const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (!Is(check.error(), store::kDamaged) && !missing) {
    log::Printf("WARNING: [scheduler] cannot check the database, so this maintenance run is skipped: {}", cause);
    return false;
  }

  dbheal::Marker m;
  // An existing marker keeps its first time, detail and counters, so repeated runs count as the
  // same damage.
  if (auto old = dbheal::ReadMarker(path)) {
    m = *old;
  } else {
    m.DetectedAt = FormatLocal(env.clock());
    m.Detail = cause;
  }
  log::Printf("ERROR: [scheduler] the database is damaged: {}", cause);
  // Raised first as the default; the branches below replace it in the same slot when a person is
  // needed.
  raiseDamaged(dbheal::kWarnDamaged);

  if (!m.Notified) {
    // Without an enabled channel Notified stays false, and a later run tries again.
    if (auto n = notifier(); n && n->Enabled()) {
      std::string text = n->T(kNoticeTitle) + "\n" + n->Tf(kNoticeError, cause) + "\n" + n->T(kNoticeRestart);
      // The task owns its text and fetches the notifier again, since the slot may have been
      // replaced by the time it runs.
      goBackground([this, text = std::move(text)] {
        auto current = notifier();
        if (!current) return;
        if (auto s = current->SendText(text); !s) {
          log::Printf("WARNING: [scheduler] could not send the damage notice: {}", s.error());
        }
      });
      m.Notified = true;
    }
  }

  // Tested before the other branches, so a repair that did not help cannot lead to a restart loop.
  if (m.Restarts > 0) {
    log::Line("WARNING: [scheduler] a restart has already been attempted for this damage; waiting for a person");
    raiseDamaged(dbheal::kWarnRepairFailed);
  } else if (DB && !updateops::UpdateRunning(DB, env.clock).empty()) {
    log::Line("INFO: [scheduler] an update is in progress; leaving the restart to it");
  } else if (dbheal::findRestarter(env.serviceRoot)) {
    // The attempt is counted first and taken back if the request fails, so only a successful
    // request uses up the single restart.
    ++m.Restarts;
    if (auto s = dbheal::RestartService(env.serviceRoot); !s) {
      log::Printf("WARNING: [scheduler] could not ask for a restart: {}", s.error());
      --m.Restarts;
    }
  } else {
    log::Line("WARNING: [scheduler] no service manager here, so the restart cannot be asked for");
    raiseDamaged(dbheal::kWarnRestartByHand);
  }

  if (auto s = dbheal::WriteMarker(path, m); !s) {
    log::Printf("WARNING: [scheduler] could not write the damage marker: {}", s.error());
  }
  return false;
}

bool Program::databaseDamaged() const { return dbheal::ReadMarker(dbPath()).has_value(); }

void Program::announcePastRecovery() {
  if (!DB) return;
  std::string at, via, lost;
  bool found = false;
  // Joins the table to itself three times, so a row comes back only when all three settings exist.
  auto s = DB->Query(
      "SELECT a.value, b.value, c.value FROM app_settings a, app_settings b, app_settings c "
      "WHERE a.name = 'db.recovered_at' AND b.name = 'db.recovered_via' AND c.name = 'db.recovered_lost'",
      {}, std::function<void(const store::Row&)>([&](const store::Row& r) {
        at = r.Text(0);
        via = r.Text(1);
        lost = r.OptText(2).value_or("");
        found = true;
      }));
  if (!s || !found || at.empty()) return;
  log::Printf("INFO: [dbheal] this database was recovered on {} ({}): {}", at, via, lost);
  raiseDamaged(dbheal::kWarnRecovered, {at, via});
}

void Program::checkPackageEmergency() {
  auto st = updater::readEmergencyMarkerAt(env.emergencyMarker);
  if (!st || !st->Restored) return;
  if (st->INFOStale) {
    log::Printf(
        "ERROR: [package] the previous executable was restored but the package metadata was not corrected; this "
        "host reports a version it is not running and will stop updating. Detail: {}",
        st->Detail);
    standing::Set(standing::kPackageEmergency, updater::kWarnInfoStale);
    return;
  }
  // A marker without a version falls back to the running one.
  const std::string version = st->Version.empty() ? Version : st->Version;
  log::Printf(
      "WARN: [package] running on a hand-restored executable ({}); reinstall the package to return to a consistent "
      "state. Detail: {}",
      version, st->Detail);
  standing::Set(standing::kPackageEmergency, updater::kWarnRestored, {version});
}

// A missing row and an empty value both read as "".
std::string settingText(store::DB* db, std::string_view name) {
  return config::SettingRow(db, name).value_or("");
}

void putSettingText(store::DB* db, std::string_view name, std::string_view value) {
  if (db) (void)config::SaveSetting(*db, name, value);
}

void stampSetting(store::DB* db, std::string_view name, TimePoint t) { putSettingText(db, name, FormatLocal(t)); }

void markBinaryVersion(store::DB* db, std::string_view version, const Clock& clock) {
  if (!db || version.empty()) return;
  // Keeps the date of the first start: the same version again writes nothing, while going from
  // 1.0.41 to 1.0.42 replaces both rows.
  if (settingText(db, "install.binary_version") == version) return;
  putSettingText(db, "install.binary_version", version);
  stampSetting(db, "install.binary_since", clock());
}

}  // namespace qv::daemon
