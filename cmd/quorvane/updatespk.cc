// update-spk: a Synology package install upgrades itself by handing a
// verified package to a detached script that outlives the service.
#include "cmd/quorvane/updatespk.h"

#include "cmd/quorvane/commands.h"
#include "cmd/quorvane/update.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/backup.h"

namespace qv::quorvane {

namespace {

constexpr std::string_view kExampleBase = "https://updates.quorvane.example/update/agent";

void logLine(std::string_view line) { log::Line(line); }

// Holds the upgrade lock until this process ends (the descriptor is
// closed on exec, so the script never inherits it); false while another
// upgrade holds it.
bool holdUpgradeLock(const config::Config& cfg) {
  auto lock = updater::UpgradeLock::Take();
  if (!lock) {
    if (Is(lock.error(), updater::kUpgradeLocked)) return false;
    fatalNoUpdatef(cfg, "ERROR update-spk: {}", lock.error());
  }
  lock->KeepUntilExit();
  return true;
}

}  // namespace

int RunUpdateSPK(const config::Config& cfg, bool allow, const SPKEnv& env) {
  if (!FileExists(std::string(updater::kPackageInfo))) {
    fatalNoUpdate(cfg, "ERROR update-spk: this host is not a Synology package install; use: quorvane update");
  }
  // One upgrade at a time: the lock covers this command up to the end of
  // its launch, the launch record the script that carries on after it.
  if (!holdUpgradeLock(cfg)) fatalNoUpdate(cfg, "ERROR update-spk: another update-spk is running on this host");
  if (auto st = updater::checkNoUpgradeRunning(); !st) fatalNoUpdatef(cfg, "ERROR update-spk: {}", st.error());

  updater::InspectSelfInstall().LogTo(logLine);
  const std::string url = Trimmed(cfg.Get("update", "url"));
  if (url.empty()) {
    fatalNoUpdatef(cfg,
                   "ERROR update-spk: [update] url is not set — put the update source URL in quorvane.ini. For the "
                   "Synology channel this is the base, e.g. {}",
                   kExampleBase);
  }
  auto check = updater::CheckSPKUpdate(url, logLine, env.http);
  if (!check) fatalNoUpdatef(cfg, "ERROR update-spk: {}", check.error());
  if (!check->Available) {
    clearUpdateCover(cfg);
    log::Printf("INFO update-spk: already on the latest version ({})", check->Current);
    return 0;
  }

  updater::Preflight pf{.Executable = std::string(updater::kTargetBin),
                        .DB = config::AgentDBPath(&cfg),
                        .SPK = check->StagedPath,
                        .HeadroomMB = 0,
                        .QuickCheck = store::QuickCheckPath,
                        .Logger = logLine};
  if (auto st = updater::RunPreflight(pf); !st) {
    if (!allow) {
      fatalNoUpdatef(cfg,
                     "ERROR update-spk: pre-upgrade check failed: {}. Fix this first, or re-run with -allow-downgrade "
                     "if you have looked and want to proceed anyway.",
                     st.error());
    }
    log::Printf("WARN update-spk: pre-upgrade check failed, proceeding because -allow-downgrade: {}", st.error());
  }

  updater::UpgradeLaunch launch{.SPK = check->StagedPath, .Want = check->NewVersion};
  launch.Logger = logLine;
  auto noRollback = [&](const Error& why) {
    if (!allow) {
      fatalNoUpdatef(cfg,
                     "ERROR update-spk: {}. Re-run with -allow-downgrade to upgrade anyway, or ask the publisher to "
                     "keep the previous release available.",
                     why);
    }
    log::Printf("WARN update-spk: proceeding without rollback material: {}", why);
  };
  // The second read supplies the digests and the previous release. It must
  // describe the package just verified: a source that changed in between
  // gives no rollback material rather than a mismatched one.
  auto m = updater::FetchSPKManifest(url, env.http);
  if (!m) {
    noRollback(Wrap(m.error(), "reading the package manifest again"));
  } else if (m->Version != check->NewVersion || m->SHA256.empty() ||
             AsciiLower(Trimmed(m->SHA256)) != AsciiLower(Trimmed(check->SHA256))) {
    noRollback(Error(fmt::format("the package manifest changed while this upgrade ran (it now names {})",
                                 m->Version)));
  } else {
    launch.SPKSHA256 = m->SHA256;
    launch.SPKSig = m->Sig;
    launch.RollbackSHA256 = m->PreviousSHA256;
    launch.RollbackSig = m->PreviousSig;
    if (auto rb = updater::PrepareRollback(url, check->Current, *m, logLine)) {
      launch.Rollback = rb->Package;
      launch.PrevBin = rb->PrevBin;
      launch.PrevVersion = rb->PrevVersion;
      launch.RollbackNote = rb->Note;
    } else {
      noRollback(rb.error());
    }
  }

  log::Printf("INFO update-spk: upgrading {} -> {}; the service will restart", check->Current, check->NewVersion);
  if (auto st = updater::LaunchSPKUpgrade(launch, env.timings); !st) {
    fatalNoUpdatef(cfg, "ERROR update-spk: {}", st.error());
  }
  log::Line(
      "INFO update-spk: handed over to the upgrade helper; it continues after this service stops. Check the result "
      "with: quorvane update-spk -log");
  return 0;
}

void PrintSPKUpgradeLog() {
  std::string text = updater::LastUpgradeLog(16384);
  if (text.empty()) {
    log::Line("INFO update-spk: no upgrade has run on this host yet");
    return;
  }
  // The logger keeps one message on one line, so the log follows its
  // heading line by line.
  log::Line("last upgrade log:");
  for (const auto& line : Split(text, "\n")) {
    if (!line.empty()) log::Line(line);
  }
}

int runUpdateSPKCommand(Invocation& inv) {
  if (inv.flags.log) {
    PrintSPKUpgradeLog();
    return 0;
  }
  return RunUpdateSPK(*inv.cfg, inv.flags.allowDowngrade);
}

}  // namespace qv::quorvane
