// The package upgrade script and its launch. The script is written into the
// private work folder, started detached in a session of its own, and proven
// to run by the run marker it writes into its log; from then on it carries
// on alone after the service that launched it has stopped.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// The script's body. It reads only the variables assigned above it; no
// value is ever turned into a sed, grep or awk program, and lines holding a
// value are written with printf so that backslashes stay as they are. The
// @NAME@ tokens are the waits of ScriptTimings, filled in as numbers.
constexpr std::string_view kScriptBody = R"SH(INFO=/var/packages/Quorvane/INFO
TARGETBIN=/var/packages/Quorvane/target/bin/quorvane
EMERGENCY=/var/packages/Quorvane/var/update/EMERGENCY
DETACH2=/var/packages/Quorvane/var/update/detach.out
SYNOPKG=/usr/syno/bin/synopkg
WATCHDOG_SECS=@WATCHDOG@

cd /tmp || exit 1
exec >>"$LOG" 2>&1

say() { printf '%s\n' "$*"; }

say "=== $(date) upgrade to $WANT run=$RUNID ==="

i=0
while [ "$i" -lt @PARENT_TRIES@ ] && kill -0 "$PARENT" 2>/dev/null; do
  sleep 1
  i=$((i + 1))
done
if kill -0 "$PARENT" 2>/dev/null; then
  say "parent $PARENT still alive after ${i}s — continuing anyway"
else
  say "parent $PARENT exited after ${i}s; ppid is now $(cut -d ' ' -f 4 /proc/$$/stat)"
fi
sleep @SETTLE@

keep_log() {
  mkdir -p "$(dirname "$KEEP")" 2>/dev/null
  cp "$LOG" "$KEEP" 2>/dev/null
}

(
  trap 'kill "$wdsleep" 2>/dev/null; exit 0' TERM
  sleep "$WATCHDOG_SECS" &
  wdsleep=$!
  wait "$wdsleep"
  say "WATCHDOG: still running after ${WATCHDOG_SECS}s; killing the upgrade helper. This host needs a person."
  keep_log
  kill -9 $$
) &
WDPID=$!

finish() {
  keep_log
  kill "$WDPID" 2>/dev/null
  wait "$WDPID" 2>/dev/null
  exit "$1"
}

cgroup_lines() { tr '\n' ' ' < /proc/$$/cgroup 2>/dev/null; }

pkg_start() { if [ -n "$FWHELPER" ]; then "$FWHELPER" svc -start; else "$SYNOPKG" start Quorvane; fi; }
pkg_stop() { if [ -n "$FWHELPER" ]; then "$FWHELPER" svc -stop; else "$SYNOPKG" stop Quorvane; fi; }
pkg_status() { if [ -n "$FWHELPER" ]; then "$FWHELPER" svc -status; else "$SYNOPKG" status Quorvane; fi; }

# INFO with every version= line set to "$1"; INFO itself is rewritten in
# place, never replaced, so that its owner and mode stay.
set_info_version() {
  new=$(while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      version=*) printf 'version="%s"\n' "$1" ;;
      *) printf '%s\n' "$line" ;;
    esac
  done < "$INFO") || return 1
  printf '%s\n' "$new" > "$INFO"
}

# Whether INFO now has a line version=$1, with or without double quotes.
info_names() {
  while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = "version=$1" ] || [ "$line" = "version=\"$1\"" ]; then return 0; fi
  done < "$INFO"
  return 1
}

start_routine() {
  i=1
  while [ "$i" -le 3 ]; do
    pkg_start >/dev/null 2>&1
    sleep @START_WAIT@
    case $(pkg_status 2>&1) in
      *started*) say "service is running (attempt $i)"; return 0 ;;
    esac
    say "service did not come up (attempt $i); stopping cleanly and retrying"
    pkg_stop >/dev/null 2>&1
    sleep @RETRY_WAIT@
    i=$((i + 1))
  done
  say "SERVICE IS NOT RUNNING after 3 attempts — this host needs a person"
  return 1
}

if [ -n "$FWHELPER" ]; then
  say "cgroups before: $(cgroup_lines)"
  DETACH_USED=
  for d in "$DETACH" "$DETACH2"; do
    mkdir -p "$(dirname "$d")" 2>/dev/null
    if : > "$d" 2>/dev/null; then
      DETACH_USED=$d
      break
    fi
  done
  if [ -z "$DETACH_USED" ]; then
    say "detach FAILED: nowhere to put the helper's output (tried $DETACH and $DETACH2)"
    say "refusing to install: this process would be killed by the install itself"
    finish 1
  fi
  if [ "$DETACH_USED" != "$DETACH" ]; then
    say "detach output: $DETACH_USED (first choice not writable: $DETACH)"
  fi
  "$FWHELPER" cgroup-detach >"$DETACH_USED" 2>&1
  rc=$?
  if [ "$rc" -eq 0 ]; then
    say "detach: $(cat "$DETACH_USED")"
    say "cgroups after:  $(cgroup_lines)"
  else
    out=$(cat "$DETACH_USED" 2>/dev/null)
    [ -n "$out" ] || out="<no output captured>"
    say "detach FAILED (rc=$rc): $out"
    say "refusing to install: this process would be killed by the install itself"
    finish 1
  fi
fi

if [ -n "$FWHELPER" ]; then
  "$FWHELPER" install -spk "$SPK" -sha256 "$SPKSHA" -sig "$SPKSIG"
else
  "$SYNOPKG" install "$SPK"
fi
rc=$?
[ "$rc" -eq 0 ] || say "install returned $rc"

start_routine

sleep @HEALTH_WAIT@
healthy=no
status=$(pkg_status 2>&1)
case $status in
  *started*)
    GOT=$("$TARGETBIN" version 2>/dev/null | awk 'NR == 1 { print $2 }')
    if [ "$GOT" = "$WANT" ]; then healthy=yes; else say "version is $GOT, wanted $WANT"; fi
    ;;
  *) say "service status: $status" ;;
esac

if [ "$healthy" = yes ]; then
  say "OK: running $WANT"
  rm -f "$SPK"
  finish 0
fi

say "FAILED health check after upgrade"
if [ -n "$ROLLBACK" ] && [ -f "$ROLLBACK" ]; then
  say "$RBDESC"
  if [ -n "$FWHELPER" ]; then
    "$FWHELPER" install -spk "$ROLLBACK" -sha256 "$RBSHA" -sig "$RBSIG" -downgrade
    rc=$?
  else
    cp -p "$INFO" "$INFO.rollback.bak"
    set_info_version 0.0.1
    "$SYNOPKG" install "$ROLLBACK"
    rc=$?
    if [ "$rc" -ne 0 ]; then cp -p "$INFO.rollback.bak" "$INFO"; fi
    rm -f "$INFO.rollback.bak"
  fi
  if [ "$rc" -ne 0 ]; then
    say "rollback install returned $rc"
    if [ -n "$PREVBIN" ] && [ -f "$PREVBIN" ]; then
      say "EMERGENCY: restoring the previous executable directly"
      pkg_stop >/dev/null 2>&1
      sleep @RESTORE_WAIT@
      if cp "$PREVBIN" "$TARGETBIN" && chmod 755 "$TARGETBIN"; then
        INFOSTATE=stale
        if [ -n "$PREVDSMVER" ]; then
          set_info_version "$PREVDSMVER" 2>/dev/null
          if info_names "$PREVDSMVER"; then INFOSTATE=corrected; fi
        fi
        mkdir -p "$(dirname "$EMERGENCY")"
        if [ "$INFOSTATE" = corrected ]; then
          say "STATE=restored version=$PREVDSMVER" > "$EMERGENCY"
          say "$(date): DSM refused the rollback; the previous executable was restored in place and INFO now names it. The package scripts are still from the failed release — reinstall the package to return to a consistent state." >> "$EMERGENCY"
        else
          say "STATE=info-stale version=$PREVDSMVER" > "$EMERGENCY"
          say "$(date): DSM refused the rollback; the previous executable was restored BUT INFO could not be corrected, so DSM still believes $WANT is installed. This host will report itself up to date and stop updating until the package is reinstalled." >> "$EMERGENCY"
          say "EMERGENCY: WARNING could not correct $INFO -- this host now reports a version it is not running"
        fi
        say "$(date): $RBDESC" >> "$EMERGENCY"
        say "EMERGENCY: executable restored ($INFOSTATE); marker written to $EMERGENCY"
      else
        say "EMERGENCY FAILED: could not restore $TARGETBIN — this host needs a person"
      fi
    else
      say "no fallback executable available — this host needs a person"
    fi
  fi
  start_routine
  say "after rollback: $("$TARGETBIN" version 2>&1), status $(pkg_status 2>&1)"
else
  say "no rollback material — the host stays on the failed version and needs a person"
fi
finish 1
)SH";

void replaceAll(std::string& s, std::string_view token, std::string_view with) {
  for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + with.size())) {
    s.replace(at, token.size(), with);
  }
}

// The launch record: the script's process id and its start time in clock
// ticks (field 22 of /proc/<pid>/stat), so that a reused id is not taken
// for the script.
std::string launchRecordPath() { return dsmWorkDir() + "/script.pid"; }

std::optional<std::string> processStartTime(long pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& f : Split(std::string_view(*stat).substr(close + 1), " ")) {
    if (!TrimSpace(f).empty()) fields.push_back(Trimmed(f));
  }
  if (fields.size() < 20) return std::nullopt;
  return fields[19];
}

}  // namespace

std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string RenderHelperScript(const ScriptValues& v, const ScriptTimings& t) {
  std::string s = "#!/bin/sh\n# Quorvane package upgrade, written by the agent for one launch.\n";
  auto assign = [&](std::string_view name, std::string_view value) {
    s += fmt::format("{}={}\n", name, shellQuote(value));
  };
  assign("LOG", v.log);
  assign("DETACH", v.detach);
  assign("SPK", v.spk);
  assign("ROLLBACK", v.rollback);
  assign("WANT", v.want);
  assign("KEEP", v.keep);
  s += fmt::format("PARENT={}\n", v.parent);
  assign("PREVBIN", v.prevbin);
  assign("PREVDSMVER", v.prevdsmver);
  assign("FWHELPER", v.fwhelper);
  assign("SPKSHA", v.spksha);
  assign("SPKSIG", v.spksig);
  assign("RBSHA", v.rbsha);
  assign("RBSIG", v.rbsig);
  assign("RBDESC", v.rbdesc);
  assign("RUNID", v.runid);
  std::string body(kScriptBody);
  replaceAll(body, "@WATCHDOG@", std::to_string(t.watchdog));
  replaceAll(body, "@PARENT_TRIES@", std::to_string(t.parentTries));
  replaceAll(body, "@SETTLE@", std::to_string(t.settle));
  replaceAll(body, "@START_WAIT@", std::to_string(t.startWait));
  replaceAll(body, "@RETRY_WAIT@", std::to_string(t.retryWait));
  replaceAll(body, "@HEALTH_WAIT@", std::to_string(t.healthWait));
  replaceAll(body, "@RESTORE_WAIT@", std::to_string(t.restoreWait));
  return s + body;
}

std::string NewRunID() {
  auto n = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[n % 36]);
    n /= 36;
  } while (n > 0);
  return out;
}

Status waitForRunMarker(const std::string& logPath, std::string_view runID, std::chrono::milliseconds limit) {
  const std::string marker = "run=" + std::string(runID);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto text = ReadFile(logPath); text && text->find(marker) != std::string::npos) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Failf("the upgrade helper was started but wrote nothing to {} within {}s, so the upgrade is not running",
               logPath, limit.count() / 1000);
}

std::string readLaunchStderr(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return {};
  std::string t = Trimmed(*text);
  if (t.empty()) return {};
  if (t.size() > 400) t = t.substr(0, 400) + "…";
  return ": " + t;
}

Status checkNoUpgradeRunning() {
  if (!checkPrivateDir(dsmWorkDir())) return {};
  auto rec = ReadFile(launchRecordPath());
  if (!rec) return {};
  auto parts = Split(TrimSpace(*rec), " ");
  if (parts.size() != 2) return {};
  auto pid = ParseDecimal(parts[0]);
  if (!pid || *pid <= 1) return {};
  auto started = processStartTime(static_cast<long>(*pid));
  if (started && *started == parts[1]) {
    return Failf("an earlier upgrade is still running (pid {}); wait for it to end (see quorvane update-spk -log)", *pid);
  }
  return {};
}

Status LaunchSPKUpgrade(const UpgradeLaunch& l, const ScriptTimings& t, std::chrono::milliseconds limit) {
  if (!FileExists(std::string(kSynopkg))) return Failf("{} not found — is this DSM?", kSynopkg);
  std::string helper = l.FWHelper;
  if (helper.empty()) {
    HelperInstallReport h = InspectHelperInstall();
    const bool signedNew = !l.SPKSHA256.empty() && !l.SPKSig.empty();
    const bool signedOld = l.Rollback.empty() || (!l.RollbackSHA256.empty() && !l.RollbackSig.empty());
    if (h.Capable && signedNew && signedOld) {
      helper = h.Path;
      logf(l.Logger, fmt::format("INFO [spk] the upgrade will be installed by {} (key {})", h.Path, h.KeyID));
    } else if (h.Capable) {
      logf(l.Logger, fmt::format("WARN [spk] {} could install this upgrade, but the manifest did not carry a digest and "
                                 "signature for every package involved, so it cannot be asked to verify them",
                                 h.Path));
    } else if (!h.Problem.empty()) {
      logf(l.Logger, "INFO [spk] the package manager will be driven directly: " + h.Problem);
    }
  }

  // The helper installs only packages lying directly in the update folder;
  // the previous release is kept in its rollback folder, so the helper is
  // handed a copy beside the new package (pruned at a later start).
  std::string rollback = l.Rollback;
  if (!helper.empty() && !rollback.empty() && DirName(rollback) != kUpdateDir) {
    const std::string copy = JoinPath(kUpdateDir, "previous-" + BaseName(rollback));
    if (auto st = copyFile(rollback, copy); !st) return FailWrap(st.error(), "stage rollback package for the helper");
    rollback = copy;
  }

  if (auto st = ensureWorkDir(); !st) return FailWrap(st.error(), "write helper");
  const std::string logPath = dsmHelperLogPath(), script = dsmHelperScriptPath();
  ::unlink(logPath.c_str());
  ::unlink(launchRecordPath().c_str());
  const std::string runID = NewRunID();
  ScriptValues v{.log = logPath,
                 .detach = dsmDetachOutPath(),
                 .spk = l.SPK,
                 .rollback = rollback,
                 .want = l.Want,
                 .keep = std::string(kKeptLog),
                 .parent = static_cast<long>(::getpid()),
                 .prevbin = l.PrevBin,
                 .prevdsmver = l.PrevVersion.empty() ? std::string() : DSMVersionOf(l.PrevVersion),
                 .fwhelper = helper,
                 .spksha = l.SPKSHA256,
                 .spksig = l.SPKSig,
                 .rbsha = l.RollbackSHA256,
                 .rbsig = l.RollbackSig,
                 .rbdesc = l.RollbackNote.empty() ? "rolling back to " + rollback : l.RollbackNote,
                 .runid = runID};
  const std::string text = RenderHelperScript(v, t);
  ::unlink(script.c_str());
  int sfd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (sfd < 0) return FailWrap(ErrnoError("open", script, errno), "write helper");
  bool wrote = ::write(sfd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int werr = errno;
  if (::close(sfd) != 0 && wrote) {
    wrote = false;
    werr = errno;
  }
  if (!wrote) return FailWrap(ErrnoError("write", script, werr), "write helper");

  const std::string errPath(kLaunchErr);
  int efd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  proc::Options o{.args = {"/bin/sh", script}, .dir = "/tmp"};
  o.outFd = proc::kDevNull;
  o.errFd = efd >= 0 ? efd : proc::kDevNull;
  auto pid = proc::StartDetached(o);
  if (efd >= 0) ::close(efd);
  if (!pid) return FailWrap(pid.error(), "launch helper");
  if (auto started = processStartTime(*pid)) {
    (void)WriteFileAtomic(launchRecordPath(), fmt::format("{} {}\n", *pid, *started), 0600);
  }
  logf(l.Logger, fmt::format("INFO [spk] upgrade helper started (pid {}); log: {}", *pid, logPath));
  if (auto st = waitForRunMarker(logPath, runID, limit); !st) {
    // The words say the upgrade is not running: make them true. The script
    // leads a session of its own, so its process group is its id.
    ::kill(-*pid, SIGKILL);
    return Failf("{}{}", st.error(), readLaunchStderr(errPath));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return {};
}

}  // namespace qv::updater
