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

# Writes standard input to the file $1 in a folder another user may own
# (the package's update folder): from inside that folder (a link planted in
# its place, leading elsewhere, is refused), a new file under a random name,
# created exclusively (noclobber), handed to the folder's owner, then
# renamed over the name. A link planted under either name is never written
# through.
put_file() {
  pf_dir=$(dirname "$1")
  pf_name=$(basename "$1")
  mkdir -p "$pf_dir" 2>/dev/null
  (
    pf_up=$(cd -P "$(dirname "$pf_dir")" 2>/dev/null && pwd -P) || exit 1
    cd -P "$pf_dir" 2>/dev/null || exit 1
    [ "$(cd .. && pwd -P)" = "$pf_up" ] || exit 1
    pf_tmp=".$pf_name.$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n').tmp"
    (set -C; cat > "$pf_tmp") 2>/dev/null || exit 1
    if [ "$(id -u)" = 0 ]; then chown -h "$(stat -c '%u:%g' .)" "$pf_tmp" 2>/dev/null; fi
    if ! mv -f -T "$pf_tmp" "$pf_name" 2>/dev/null; then
      rm -f "$pf_tmp"
      exit 1
    fi
  )
}

keep_log() {
  put_file "$KEEP" < "$LOG"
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
    if put_file "$d" < /dev/null; then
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
  out=$("$FWHELPER" cgroup-detach 2>&1)
  rc=$?
  printf '%s\n' "$out" | put_file "$DETACH_USED"
  if [ "$rc" -eq 0 ]; then
    say "detach: $out"
    say "cgroups after:  $(cgroup_lines)"
  else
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
        if [ "$INFOSTATE" = corrected ]; then
          marker="STATE=restored version=$PREVDSMVER
$(date): DSM refused the rollback; the previous executable was restored in place and INFO now names it. The package scripts are still from the failed release — reinstall the package to return to a consistent state."
        else
          marker="STATE=info-stale version=$PREVDSMVER
$(date): DSM refused the rollback; the previous executable was restored BUT INFO could not be corrected, so DSM still believes $WANT is installed. This host will report itself up to date and stop updating until the package is reinstalled."
          say "EMERGENCY: WARNING could not correct $INFO -- this host now reports a version it is not running"
        fi
        printf '%s\n%s\n' "$marker" "$(date): $RBDESC" | put_file "$EMERGENCY"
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

// The search goes on behind the inserted text, so a replacement that holds the token again cannot
// keep the loop running.
void replaceAll(std::string& s, std::string_view token, std::string_view with) {
  for (size_t at = s.find(token); at != std::string::npos; at = s.find(token, at + with.size())) {
    s.replace(at, token.size(), with);
  }
}

// The launch record: the script's process id and its start time in clock
// ticks (field 22 of /proc/<pid>/stat), so that a reused id is not taken
// for the script. It lies in the update folder, where every user that can
// upgrade the package sees it, whoever launched the script.
constexpr std::string_view kLaunchRecord = "upgrade-script.pid";

// The most of the script's log read while waiting for its run marker.
constexpr size_t kMarkerLineMax = 4096;

std::optional<std::string> processStartTime(long pid) {
  auto stat = ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The second field is the program's name in parentheses and may hold blanks or parentheses
  // itself, so counting starts behind the last closing one.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  for (const auto& f : Split(std::string_view(*stat).substr(close + 1), " ")) {
    if (!TrimSpace(f).empty()) fields.push_back(Trimmed(f));
  }
  if (fields.size() < 20) return std::nullopt;
  // Behind the name the first field is number 3, so index 19 is number 22.
  return fields[19];
}

}  // namespace

// Opens or makes the lock file, locks it, and then checks that the name still leads to it. The
// lock lives in the returned object, so the caller must hold on to that for the whole stretch it
// guards.
Result<UpgradeLock> UpgradeLock::Take(const std::string& dir) {
  auto d = PkgDir::Open(dir, true);
  if (!d) return std::unexpected(d.error());
  constexpr std::string_view kName = "upgrade.lock";
  const std::string path = JoinPath(dir, kName);
  for (int tries = 0; tries < 8; ++tries) {
    // flock works on a descriptor open for reading only, so a user who may not write the file can
    // still take the lock.
    auto fd = d->OpenRegular(kName, O_RDONLY);
    if (!fd) {
      struct stat st{};
      // A plain file with a single name that still cannot be opened is left alone: replacing it
      // could leave two processes holding locks on two different files.
      if (::fstatat(d->fd(), std::string(kName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          st.st_nlink == 1) {
        return std::unexpected(fd.error());  // there, but this user cannot open it
      }
      // Missing, or something else under the name: a fresh file replaces it.
      fd = d->OpenNew(kName, 0644);
      if (!fd) return std::unexpected(fd.error());
    }
    d->handOver(*fd);
    // LOCK_NB turns a lock held elsewhere into an immediate kUpgradeLocked error instead of a
    // wait. errno is kept before close, which may change it.
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(*fd);
      if (e == EWOULDBLOCK) return Fail(kUpgradeLocked);
      return std::unexpected(ErrnoError("lock", path, e));
    }
    // The lock counts only while the name still leads to the locked file.
    struct stat held{}, now{};
    // Between open and flock another process may have put a new file under the name. Without
    // comparing inode and device, one process could hold the old file and another the new one,
    // each taking itself for the only owner.
    if (::fstat(*fd, &held) == 0 && ::fstatat(d->fd(), std::string(kName).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
      return UpgradeLock(*fd);
    }
    ::close(*fd);
  }
  return Failf("lock {}: the file keeps being replaced", path);
}

UpgradeLock::~UpgradeLock() {
  // A negative fd_ stands for no lock. Closing the descriptor is what gives the lock up; the file
  // itself stays.
  if (fd_ >= 0) ::close(fd_);
}

Status copyIntoPackageDir(const std::string& src, const std::string& dir, std::string_view name) {
  // O_NONBLOCK keeps open from waiting when src is a pipe without a writer; the S_ISREG test then
  // refuses it. That test is made on the open descriptor, so the file tested is also the file
  // copied.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return std::unexpected(ErrnoError("open", src, errno));
  struct stat st{};
  Status done = {};
  if (::fstat(in, &st) != 0) {
    done = std::unexpected(ErrnoError("stat", src, errno));
  } else if (!S_ISREG(st.st_mode)) {
    done = Failf("{} is not a plain file", src);
  } else if (auto d = PkgDir::Open(dir, true); !d) {
    done = std::unexpected(d.error());
  } else {
    // Only the permission bits go along; setuid, setgid and sticky are masked out.
    done = d->CopyIn(in, src, name, st.st_mode & 0777);
  }
  ::close(in);
  return done;
}

// Within single quotes the shell takes every character as it is except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'. An empty value gives '',
// which is still a valid assignment.
std::string shellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Builds the script as assignments followed by the fixed body. Values enter only through the
// assignments, and the tokens are replaced in the body alone, so a path that happens to hold
// @SETTLE@ stays as it is.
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
  // An empty FWHELPER is what sends the script down the synopkg path for install, start, stop and
  // status; the cgroup step is then skipped as well.
  assign("FWHELPER", v.fwhelper);
  // The two digests and two signatures are read only on the helper path; synopkg is given just the
  // package file.
  assign("SPKSHA", v.spksha);
  assign("SPKSIG", v.spksig);
  assign("RBSHA", v.rbsha);
  assign("RBSIG", v.rbsig);
  assign("RBDESC", v.rbdesc);
  assign("RUNID", v.runid);
  std::string body(kScriptBody);
  // The watchdog starts after the wait for the parent and the settling pause, so it has to outlast
  // the rest: the installs, the health wait and up to two start routines of three rounds each.
  // With a start wait of 10 seconds and a retry wait of 5, one failing routine takes 45 seconds
  // plus its commands.
  replaceAll(body, "@WATCHDOG@", std::to_string(t.watchdog));
  // One try is one second of sleep, so 30 tries wait for about 30 seconds, after which the script
  // carries on even if the parent still lives.
  replaceAll(body, "@PARENT_TRIES@", std::to_string(t.parentTries));
  replaceAll(body, "@SETTLE@", std::to_string(t.settle));
  replaceAll(body, "@START_WAIT@", std::to_string(t.startWait));
  replaceAll(body, "@RETRY_WAIT@", std::to_string(t.retryWait));
  replaceAll(body, "@HEALTH_WAIT@", std::to_string(t.healthWait));
  replaceAll(body, "@RESTORE_WAIT@", std::to_string(t.restoreWait));
  return s + body;
}

// Writes the clock's nanoseconds in base 36. The lowest digit is found first, so each one is
// inserted in front: 46 gives a (46 % 36 is 10) and then 1, hence 1a. The do-while loop gives a
// digit even for 0.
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
  // The run id ties the match to this launch, so a line left by an earlier script does not count.
  const std::string marker = "run=" + std::string(runID);
  // The steady clock does not jump when the host's time is set, so the limit holds.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The marker is the script's first line.
    if (auto text = ReadFileInSharedDir(logPath, kMarkerLineMax, FilePart::Head);
        text && text->find(marker) != std::string::npos) {
      return {};
    }
    // Tested after the read, so even a limit of 0 gets one look at the log, and a marker written
    // during the last sleep is still found.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Failf("the upgrade helper was started but wrote nothing to {} within {}s, so the upgrade is not running",
               logPath, limit.count() / 1000);
}

std::string readLaunchStderr(const std::string& path) {
  // The package user may have put anything under that name since.
  constexpr size_t kShown = 400;
  // Reads four times what is shown, 1600 bytes, so that leading blanks, trimmed off below, do not
  // at once use up the 400.
  auto text = ReadFileInSharedDir(path, 4 * kShown, FilePart::Head);
  if (!text) return {};
  std::string t = Trimmed(*text);
  if (t.empty()) return {};
  if (t.size() > kShown) t = t.substr(0, kShown) + "…";
  return ": " + t;
}

// Reads the record that LaunchSPKUpgrade leaves: a process id and a start time. A record that is
// missing, malformed or names an id of 1 or less counts as no upgrade, so such a leftover does not
// block later ones.
Status checkNoUpgradeRunning() {
  auto record = ReadFileInSharedDir(JoinPath(kUpdateDir, kLaunchRecord), 128, FilePart::Head);
  if (!record) return {};
  auto parts = Split(TrimSpace(*record), " ");
  if (parts.size() != 2) return {};
  auto pid = ParseDecimal(parts[0]);
  if (!pid || *pid <= 1) return {};
  auto started = processStartTime(static_cast<long>(*pid));
  // The id alone is not enough: after a restart 4321 may belong to another program, and the
  // recorded start time tells the two apart.
  if (started && *started == parts[1]) {
    return Failf("an earlier upgrade is still running (pid {}); wait for it to end (see quorvane update-spk -log)", *pid);
  }
  return {};
}

Status LaunchSPKUpgrade(const UpgradeLaunch& l, const ScriptTimings& t, std::chrono::milliseconds limit) {
  if (!FileExists(std::string(kSynopkg))) return Failf("{} not found — is this DSM?", kSynopkg);
  std::string helper = l.FWHelper;
  // A helper named by the caller is taken without the checks below. Otherwise one is looked for
  // here, and if none can serve, helper stays empty and the script drives synopkg.
  if (helper.empty()) {
    HelperInstallReport h = InspectHelperInstall();
    const bool signedNew = !l.SPKSHA256.empty() && !l.SPKSig.empty();
    // Without a rollback package there is nothing to prove; one that is given needs both digest
    // and signature.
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

  // The helper installs only packages lying directly in the update folder
  // (and proves them again from what it opens there); the previous release
  // is kept in a rollback folder, and root keeps its downloads in a folder
  // of its own, so the helper is handed copies (pruned at a later start).
  std::string spk = l.SPK, rollback = l.Rollback;
  if (!helper.empty() && DirName(spk) != kUpdateDir) {
    if (auto st = copyIntoPackageDir(spk, std::string(kUpdateDir), BaseName(spk)); !st) {
      return FailWrap(st.error(), "stage package for the helper");
    }
    spk = JoinPath(kUpdateDir, BaseName(spk));
  }
  if (!helper.empty() && !rollback.empty() && DirName(rollback) != kUpdateDir) {
    // The prefix keeps the old release from landing on the new one when both files have the same
    // name: x.spk becomes previous-x.spk.
    const std::string name = "previous-" + BaseName(rollback);
    if (auto st = copyIntoPackageDir(rollback, std::string(kUpdateDir), name); !st) {
      return FailWrap(st.error(), "stage rollback package for the helper");
    }
    rollback = JoinPath(kUpdateDir, name);
  }

  // The folder must exist and have passed its check before the old log is unlinked and the script
  // written in it.
  if (auto st = ensureWorkDir(); !st) return FailWrap(st.error(), "write helper");
  const std::string logPath = dsmHelperLogPath(), script = dsmHelperScriptPath();
  ::unlink(logPath.c_str());
  // The previous launch record is dropped before the launch, so that it does not stand in for this
  // script's when no new one gets written.
  auto updateDir = PkgDir::Open(std::string(kUpdateDir), true);
  if (!updateDir) return FailWrap(updateDir.error(), "write helper");
  (void)::unlinkat(updateDir->fd(), std::string(kLaunchRecord).c_str(), 0);
  const std::string runID = NewRunID();
  // The script gets everything it needs from these values, as this process may be gone by the time
  // it installs. prevdsmver is put into DSM's form because the script writes it into INFO as the
  // version.
  ScriptValues v{.log = logPath,
                 .detach = dsmDetachOutPath(),
                 .spk = spk,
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
  // The name was unlinked just before, so O_EXCL fails only if something has taken it again; an
  // existing file is not written through.
  int sfd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (sfd < 0) return FailWrap(ErrnoError("open", script, errno), "write helper");
  // A short write counts as a failure, so a script cut off in the middle is not started.
  bool wrote = ::write(sfd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int werr = errno;
  // A close error is taken up only if the write went well; otherwise the earlier error is the one
  // to report.
  if (::close(sfd) != 0 && wrote) {
    wrote = false;
    werr = errno;
  }
  if (!wrote) return FailWrap(ErrnoError("write", script, werr), "write helper");

  const std::string errPath(kLaunchErr);
  int efd = updateDir->OpenNew(BaseName(errPath)).value_or(-1);
  proc::Options o{.args = {"/bin/sh", script}, .dir = "/tmp"};
  o.outFd = proc::kDevNull;
  // The script sends its own output to its log early on, so this file catches only what the shell
  // prints before that. Without the file the launch still goes on, and a later failure message
  // just lacks that detail.
  o.errFd = efd >= 0 ? efd : proc::kDevNull;
  auto pid = proc::StartDetached(o);
  if (efd >= 0) ::close(efd);
  if (!pid) return FailWrap(pid.error(), "launch helper");
  // The start time is read right after the launch. If it cannot be had, for instance because the
  // script has already ended, no record is written and the wait below decides.
  if (auto started = processStartTime(*pid)) {
    (void)updateDir->Write(kLaunchRecord, fmt::format("{} {}\n", *pid, *started), 0644);
  }
  logf(l.Logger, fmt::format("INFO [spk] upgrade helper started (pid {}); log: {}", *pid, logPath));
  // A started shell proves little, as the script can still end before its first log line, for
  // example at its cd. It writes the marker before it waits for this process to exit, so waiting
  // here does not hold it up.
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
