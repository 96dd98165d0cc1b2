// The service's automatic update: whether it may run, the threat data
// refreshed first, then the update child of a plain host or the package
// upgrade up to the hand-over to its script; and the notice of a finished
// package upgrade.
#include <cstdio>
#include <cstdlib>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/daemon/daemon.h"
#include "internal/i18n/i18n.h"
#include "internal/notify/notify.h"
#include "internal/store/backup.h"
#include "internal/updateops/updateops.h"
#include "internal/updater/updater.h"

namespace qv::daemon {

namespace {

// The English text of a message key: the reasons go to the log in English.
std::string englishOnly(std::string_view text) { return i18n::T(i18n::kEn, text); }

// Asked anew on each call; the answer chooses between the package upgrade and the update child,
// and decides whether there is an upgrade to report.
bool packageHost() { return FileExists(std::string(updater::kPackageInfo)); }

void logLine(std::string_view line) { log::Line(line); }

}  // namespace

// _Exit runs no atexit handlers or static destructors, which could pull shared objects from under
// threads still at work. It need not flush stdio either, so all output streams are flushed first.
void Env::exitNow() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// Every path rewrites the stored blocked reason, with an empty one when updates are on or were
// switched off on purpose, so an old reason does not outlast its cause. runAutoUpdate does not ask
// this itself; the caller must.
bool Program::evaluateAutoUpdate() {
  const agent::AutoUpdateSwitch sw = agent::AutoUpdateEnabled(DB, &CFG);
  // A value that cannot be understood counts as off, not as the default. With "maybe" the raw text
  // travels in the reason, so the log and the stored record can both quote it.
  if (!sw.Readable) {
    agent::BlockedReason r{std::string(agent::kReasonUnrecognisedSwitch), {sw.Raw}};
    log::Printf("WARNING: [scheduler] {}", r.Text(englishOnly));
    agent::RecordAutoUpdateBlocked(DB, r);
    return false;
  }
  if (!sw.On) {
    agent::RecordAutoUpdateBlocked(DB, {});
    return false;
  }
  agent::BlockedReason r = agent::AutoUpdatePrecondition(DB, &CFG, &log::Line);
  // An empty ID means that the precondition found no objection.
  if (r.ID.empty()) {
    agent::RecordAutoUpdateBlocked(DB, {});
    return true;
  }
  log::Printf("ERROR: [scheduler] automatic updates are NOT enabled: {}", r.Text(englishOnly));
  agent::RecordAutoUpdateBlocked(DB, r);
  return false;
}

// The refresh comes first on both kinds of host, so new threat data arrives even when the update
// is then skipped or fails. It returns nothing, and its failures do not hold the update back.
void Program::runAutoUpdate() {
  refreshThreatDataBeforeUpdating();
  if (packageHost()) {
    runAutoUpdateSPK();
    return;
  }
  log::Line("INFO: [scheduler] launching daily self-update check...");
  // The child is given this process's own configuration path. Only a failure to start it is seen
  // here, not how the update ends.
  if (auto s = env.spawnUpdate(CFG.Path); !s) log::Printf("ERROR: [scheduler] self-update spawn failed: {}", s.error());
}

// The feed and the fleet's blocklist are independent: whatever happens to the first, the second is
// still tried.
void Program::refreshThreatDataBeforeUpdating() {
  auto [fetch, whyNot] = supplySource();
  if (!fetch) {
    log::Printf("INFO: [scheduler] threat feed not refreshed before the update check: {}", whyNot);
  } else if (auto r = updater::CheckAndApplyGrimlistFrom(*DB, fetch, &log::Line); !r) {
    log::Printf("WARNING: [scheduler] threat feed refresh before the update check failed: {}", r.error());
  } else if (r->Blocked > 0) {
    log::Printf("INFO: [scheduler] threat feed blocked {} new address(es) before the update check", r->Blocked);
  }

  auto hub = agent::Uplink::New(DB, &CFG, Version, &log::Line, env.hub);
  if (!hub.Configured()) {
    log::Line("INFO: [scheduler] shared threat intelligence not refreshed: this host is not in a fleet");
    return;
  }
  auto wrote = hub.PullBlocklist();
  if (!wrote) {
    log::Printf("WARNING: [scheduler] shared threat intelligence refresh failed: {}", wrote.error());
    return;
  }
  // Without new fleet blocks there is no firewall sync here, even if the feed above has just added
  // some.
  if (*wrote == 0) return;
  log::Printf("INFO: [scheduler] shared threat intelligence added {} block(s)", *wrote);
  if (auto s = blocker::SyncFirewall(*DB, CFG, env.clock); !s) {
    log::Printf("WARNING: [scheduler] firewall sync after the shared intelligence refresh failed: {}", s.error());
  }
}

// Each step that fails returns before the launch, leaving the installed version and this service
// running. The process ends only once the launch has succeeded.
void Program::runAutoUpdateSPK() {
  std::shared_ptr<notify::Notifier> n;
  if (DB) n = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
  // Without a database n stays null and channel is false, so each use of n below must stay behind
  // this flag.
  const bool channel = n && n->Enabled();
  // A notice sent on a task of its own; its failure is ignored.
  auto sendLater = [this, n](std::string text) {
    // The task holds its own share of the notifier and its own text, since it may run after this
    // function has returned.
    goBackground([n, text = std::move(text)] { (void)n->SendText(text); });
  };

  // One package upgrade at a time, whichever way it came in: the lock
  // that update-spk takes, held until this process ends after the
  // hand-over, and no script of an earlier launch still at work.
  auto lock = updater::UpgradeLock::Take();
  if (!lock) {
    log::Printf("INFO: [scheduler] automatic package update skipped: {}", lock.error());
    return;
  }
  if (auto running = updater::checkNoUpgradeRunning(); !running) {
    log::Printf("INFO: [scheduler] automatic package update skipped: {}", running.error());
    return;
  }

  const std::string base = Trimmed(CFG.Get("update", "url"));
  auto check = updater::CheckSPKUpdate(base, logLine);
  if (!check) {
    log::Printf("ERROR: [scheduler] package update check failed: {}", check.error());
    return;
  }
  // Nothing newer is the ordinary outcome, so this function adds no line or notice for it.
  if (!check->Available) return;

  // The second read supplies the digests the script checks again and the
  // previous release; it must describe the package just verified.
  auto m = updater::FetchSPKManifest(base);
  if (!m) {
    log::Printf("ERROR: [scheduler] package manifest: {}", m.error());
    return;
  }
  // Digests are compared trimmed and without regard to case, as hex may be written either way, and
  // an empty one is refused. If the check saw 1.0.43 and this read names 1.0.44, the attempt ends.
  if (m->Version != check->NewVersion || m->SHA256.empty() ||
      AsciiLower(Trimmed(m->SHA256)) != AsciiLower(Trimmed(check->SHA256))) {
    log::Printf("ERROR: [scheduler] package manifest: the package manifest changed while this upgrade ran (it now "
                "names {})",
                m->Version);
    return;
  }

  updater::Preflight pf{.Executable = std::string(updater::kTargetBin),
                        .DB = config::AgentDBPath(&CFG),
                        .SPK = check->StagedPath,
                        .HeadroomMB = 0,
                        .QuickCheck = [this](const std::string&) -> Status {
                          // The check uses the handle the service already has open and ignores the
                          // path passed in. Without a handle it fails, which ends the attempt.
                          if (!DB) return Fail("no database handle");
                          return store::QuickCheck(*DB);
                        },
                        .Logger = logLine};
  if (auto s = updater::RunPreflight(pf); !s) {
    log::Printf("ERROR: [scheduler] automatic update skipped, pre-upgrade check failed: {}", s.error());
    if (channel) {
      sendLater(n->Tf("Quorvane 自動更新已略過：更新前檢查未通過（%v）", s.error()) + "\n" +
                n->Tf("目前版本 %v，可用版本 %v。主機維持在目前版本，請先處理這個問題。", check->Current,
                      check->NewVersion));
    }
    return;
  }

  // This runs before the start notice and the launch: an upgrade that could not be undone is not
  // begun.
  auto rb = updater::PrepareRollback(base, check->Current, *m, logLine);
  if (!rb) {
    log::Printf("ERROR: [scheduler] automatic update skipped, no rollback material: {}", rb.error());
    if (channel) {
      sendLater(n->Tf("Quorvane 自動更新已略過：無法取得可回滾的前一版（%v）", rb.error()) + "\n" +
                n->Tf("目前版本 %v，可用版本 %v。主機維持在目前版本，請手動處理。", check->Current, check->NewVersion));
    }
    return;
  }

  log::Printf("INFO: [scheduler] automatic package update {} -> {}", check->Current, check->NewVersion);
  // Sent in the foreground, unlike the skip notices: the process is about to end and would take a
  // background task with it. A failed send does not stop the upgrade.
  if (channel) {
    (void)n->SendText(n->Tf("Quorvane 開始自動更新：%v → %v", check->Current, check->NewVersion) + "\n" +
                      n->T("服務會重新啟動；完成或失敗都會再通知一次。"));
  }

  updater::UpgradeLaunch launch{.SPK = check->StagedPath,
                                .Want = check->NewVersion,
                                .Rollback = rb->Package,
                                .PrevBin = rb->PrevBin,
                                .PrevVersion = rb->PrevVersion,
                                .RollbackNote = rb->Note,
                                .SPKSHA256 = m->SHA256,
                                .SPKSig = m->Sig,
                                .RollbackSHA256 = m->PreviousSHA256,
                                .RollbackSig = m->PreviousSig,
                                .FWHelper = "",
                                .Logger = logLine};
  // The start notice has already gone out, so a failed launch needs a second one. The error is
  // also recorded as the last attempt's, and the service carries on.
  if (auto s = env.launchUpgrade(launch); !s) {
    log::Printf("ERROR: [scheduler] package upgrade launch failed: {}", s.error());
    updateops::RecordAttemptError(DB, s.error().message(), env.clock);
    if (channel) (void)n->SendText(n->Tf("Quorvane 自動更新啟動失敗：%v", s.error()));
    return;
  }
  log::Line("INFO: [scheduler] stopping so the upgrade helper can take over");
  env.exitForUpgrade();
}

void Program::ReportLastUpgrade(std::string_view runningVersion) {
  if (!packageHost()) return;
  // Only the package's kept log or its private working log is read.
  const std::string text = updater::LastUpgradeLog(4096);
  // The report is claimed before the database and the channel are looked at, so a channel switched
  // on later does not bring out an old one.
  if (text.empty() || !updater::takeUpgradeReport(env.packageUpdateDir, runningVersion, text)) return;
  if (!DB) return;
  std::shared_ptr<notify::Notifier> n = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
  if (!n->Enabled()) return;
  std::string notice = n->Tf("Quorvane 更新完成：目前版本 %v", runningVersion) + "\n\n" + text;
  goBackground([n, notice = std::move(notice)] { (void)n->SendText(notice); });
}

}  // namespace qv::daemon
