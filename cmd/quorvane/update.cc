// update: fetch, prove, stop, swap, check, restart, check again; keep the new
// build or put the old one back.
#include "cmd/quorvane/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "cmd/quorvane/buildinfo.h"
#include "cmd/quorvane/commands.h"
#include "cmd/quorvane/notifier.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/svcctl/svcctl.h"
#include "internal/updateops/updateops.h"

namespace qv::quorvane {

namespace {

constexpr std::string_view kDefaultConsole = "127.0.0.1:8092";

// The marker of an update at work beside the executable: written once the
// command holds its lock and before anything on the host changes, it says
// whether the command stopped the service; every end of the command removes
// it, so one found later with the lock free belongs to an update that was
// killed (RecoverInterruptedUpdate).
std::string gMarker;

void writeMarker(const std::string& state) {
  if (gMarker.empty()) return;
  if (auto st = WriteFileAtomic(gMarker, "service=" + state + "\n", 0600); !st) {
    log::Printf("WARNING update: cannot record the update in progress: {}", st.error());
  }
}

void removeMarker() {
  if (!gMarker.empty()) ::unlink(gMarker.c_str());
}

[[noreturn]] void exitFailure() {
  removeMarker();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string revText(std::string_view rev) {
  std::string r = Trimmed(rev);
  return r.empty() ? "unknown" : r;
}

// host:port as a listener takes it: a bracketed IPv6 host, or a host
// without colons; a port that is a number.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon), p = addr.substr(colon + 1);
  if (h.starts_with("[")) {
    if (!h.ends_with("]")) return false;
  } else if (h.find_first_of("[]:") != std::string_view::npos) {
    return false;
  }
  auto n = ParseDecimal(p);
  if (p.empty() || !n || *n < 0 || *n > 65535) return false;
  host = h;
  port = p;
  return true;
}

bool consoleEnabled(const config::Config& cfg) { return cfg.Get("console", "enabled", "true") != "false"; }

// The console's answer to one GET of /login, or none.
std::optional<long> probeConsole(const std::string& address, std::chrono::milliseconds limit) {
  httpc::Options o;
  o.timeout = limit;
  o.maxBody = 4096;
  auto r = httpc::Get("http://" + address + "/login", o);
  if (!r) return std::nullopt;
  return r->Status;
}

// Holds an exclusive lock on P.update.lock until the process ends; false
// when another process holds it. The descriptor is closed on exec, so the
// service this command starts never inherits it.
bool holdUpdateLock(const std::string& exe) {
  const std::string path = exe + ".update.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Printf("WARNING update: cannot open the update lock: {}", ErrnoError("open", path, errno));
    return true;  // the executable's folder may refuse a new file; the swap will tell
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // kept open on purpose
}

struct Labels {
  std::string current, next;
};

// A newer build of the same version shows its revisions.
Labels labelsFor(std::string_view current, const updater::StageResult& r) {
  Labels l{std::string(current), r.NewVersion};
  if (r.NewVersion == current || updater::CompareVersions(r.NewVersion, current) == 0) {
    if (!Trimmed(updater::RunningBuildRev()).empty()) l.current += " (" + Trimmed(updater::RunningBuildRev()) + ")";
    if (!Trimmed(r.NewBuildRev).empty()) l.next += " (" + Trimmed(r.NewBuildRev) + ")";
  }
  return l;
}

using Handle = ServiceControl;

void serviceAction(const Handle& svc, std::string_view action) {
  if (svc) (void)svc(action);
}

[[noreturn]] void rollbackAfterFailedUpdate(const config::Config& cfg, const Handle& svc, const std::string& exe,
                                            bool stopFirst, const Labels& labels, std::string_view reason,
                                            const UpdateEnv& env) {
  if (stopFirst && svc) {
    (void)svc("stop");
    std::this_thread::sleep_for(env.settle);
  }
  if (auto st = updater::Rollback(exe); !st) {
    log::Printf("ERROR update: rollback failed: {} (restore {}.bak by hand)", st.error(), exe);
    notifyUpdate(cfg, [&](const notify::Notifier& n) {
      return n.Tf("Quorvane 更新到 %v 失敗，而且退回舊版也失敗了：%v", labels.next, st.error().message()) + "\n" +
             n.Tf("這台主機的防護可能已經停止，需要有人處理：請以手動方式還原 %v.bak，或從官網重新安裝。", exe);
    });
    exitFailure();
  }
  serviceAction(svc, "start");
  notifyUpdate(cfg, [&](const notify::Notifier& n) {
    const std::string lang = n.Lang().empty() ? std::string(i18n::kEn) : n.Lang();
    return n.Tf("Quorvane 更新到 %v 沒有成功，已經自動退回 %v。這台主機仍受保護，但停留在舊版。", labels.next,
                labels.current) +
           "\n" + i18n::T(lang, reason);
  });
  log::Printf("ERROR update: rolled back to {}; the new build did not pass its checks", labels.current);
  exitFailure();
}

}  // namespace

namespace {

// The database for the markers (never created here), or null after the
// warning naming what could not be done.
std::unique_ptr<store::DB> markerDB(const config::Config& cfg, std::string_view what) {
  const std::string path = config::AgentDBPath(&cfg);
  if (!FileExists(path)) {
    log::Printf("WARNING update: could not open the database to {}: {}", what, ErrnoError("open", path, ENOENT));
    return nullptr;
  }
  return store::OpenWritableNoMigrate(path);
}

}  // namespace

void noteAttemptAndClearCover(const config::Config& cfg, std::string_view text) {
  if (auto db = markerDB(cfg, "report why no update happened")) {
    updateops::RecordAttemptError(db.get(), text);
    updateops::ClearUpdateRunning(db.get());
  }
}

void clearUpdateCover(const config::Config& cfg) {
  if (auto db = markerDB(cfg, "clear the update cover")) updateops::ClearUpdateRunning(db.get());
}

void fatalNoUpdate(const config::Config& cfg, std::string_view line) {
  removeMarker();
  noteAttemptAndClearCover(cfg, line);
  fatal(line);
}

void notifyUpdate(const config::Config& cfg, const std::function<std::string(const notify::Notifier&)>& text) {
  CLINotifier cli = notifierForCLI(cfg);
  notify::Notifier& n = *cli.notifier;
  if (n.Enabled()) {
    if (auto st = n.SendText(text(n)); !st) log::Printf("WARNING update: could not send the update notification: {}", st.error());
  } else {
    log::Line("WARNING update: no notification channel is configured, so the result of this update reached nobody");
  }
  cli.Close();
}

std::string verifyInstalled(const updater::VersionLineFunc& read, std::string_view wantedVersion,
                            std::string_view wantedRev) {
  auto got = updater::CheckInstalled(read, wantedVersion, wantedRev);
  switch (got.code) {
    case updater::Installed::kMatches:
      return {};
    case updater::Installed::kFailed:
      log::Printf("ERROR update: the installed binary could not say which version it is ({})", Quote(got.line));
      return std::string(kReasonNoVersion);
    case updater::Installed::kDiffers:
      break;
  }
  std::string wanted(wantedVersion);
  if (!Trimmed(wantedRev).empty()) wanted += " (" + Trimmed(wantedRev) + ")";
  log::Printf("ERROR update: the installed binary reports {}, not {}", Quote(got.line), wanted);
  return std::string(kReasonWrongVersion);
}

std::string consoleAddress(const config::Config& cfg) {
  std::string addr = cfg.Get("web", "listen_addr", kDefaultConsole), host, port;
  if (!splitHostPort(addr, host, port)) return std::string(kDefaultConsole);
  // A listener on every address is reached here on this machine's own.
  if (host.empty()) return "127.0.0.1:" + port;
  return addr;
}

std::vector<pid_t> ListenersOn(int port) {
  // The inodes of the listening TCP sockets on port (state 0A), IPv4 and IPv6.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = ReadFile(table);
    if (!text) continue;
    for (const auto& line : Split(*text, "\n")) {
      const auto f = Fields(line);
      if (f.size() < 10 || f[3] != "0A") continue;
      size_t colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      const std::string portHex(f[1].substr(colon + 1));
      if (std::strtol(portHex.c_str(), nullptr, 16) == port && f[9] != "0") inodes.emplace(f[9]);
    }
  }
  std::vector<pid_t> out;
  if (inodes.empty()) return out;
  DIR* procs = ::opendir("/proc");
  if (!procs) return out;
  while (dirent* e = ::readdir(procs)) {
    auto pid = ParseDecimal(e->d_name);
    if (!pid || *pid <= 0) continue;
    const std::string fdDir = fmt::format("/proc/{}/fd", *pid);
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[128];
      ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string_view target(link, static_cast<size_t>(n));
      if (target.starts_with("socket:[") && target.ends_with("]") &&
          inodes.contains(std::string(target.substr(8, target.size() - 9)))) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) out.push_back(static_cast<pid_t>(*pid));
  }
  ::closedir(procs);
  return out;
}

namespace {

int portOf(const std::string& address) {
  auto n = ParseDecimal(std::string_view(address).substr(address.rfind(':') + 1));
  return n ? static_cast<int>(*n) : 0;
}

// Whether a process that ours accepts listens on the address's port.
bool heldByOurs(const std::string& address, const ListenerCheck& ours) {
  if (!ours) return true;
  for (pid_t pid : ListenersOn(portOf(address))) {
    if (ours(pid)) return true;
  }
  return false;
}

// The console of the installed service: a process running the file now at
// exe, as root or as this command's user (another local user can neither).
ListenerCheck runsExecutable(const std::string& exe) {
  return [exe](pid_t pid) {
    struct stat want{}, got{}, proc{};
    const std::string dir = fmt::format("/proc/{}", pid);
    if (::stat(exe.c_str(), &want) != 0 || ::stat((dir + "/exe").c_str(), &got) != 0 ||
        ::stat(dir.c_str(), &proc) != 0) {
      return false;
    }
    return got.st_dev == want.st_dev && got.st_ino == want.st_ino && (proc.st_uid == 0 || proc.st_uid == ::geteuid());
  };
}

}  // namespace

bool healthCheck(const config::Config& cfg, std::chrono::milliseconds step, const ListenerCheck& ours) {
  const std::string addr = consoleAddress(cfg);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(step);
    if (auto status = probeConsole(addr, std::chrono::seconds(5)); status && *status < 500 && heldByOurs(addr, ours)) {
      return true;
    }
  }
  return false;
}

bool consoleQuiet(const config::Config& cfg, std::chrono::milliseconds limit, const ListenerCheck& ours) {
  const std::string addr = consoleAddress(cfg);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (!probeConsole(addr, std::chrono::seconds(1)) || !heldByOurs(addr, ours)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int RunUpdate(const config::Config& cfg, std::string_view current, bool allowDowngrade, const UpdateEnv& env) {
  if (FileExists(env.packageInfo)) {
    fatalNoUpdate(cfg,
                  "ERROR update: this host runs the Synology package, where the binary must not be replaced on its "
                  "own (the Package Center version would no longer match, and the next package operation would undo "
                  "it). Use: quorvane update-spk");
  }
  const std::string url = Trimmed(cfg.Get("update", "url"));
  if (url.empty()) fatalNoUpdate(cfg, "ERROR update: [update] url is not set — put the update source URL in quorvane.ini");
  std::string exe = env.executable.empty() ? ExecutablePath() : env.executable;
  if (exe.empty()) fatalNoUpdate(cfg, "ERROR update: cannot resolve own path: /proc/self/exe cannot be read");
  if (char resolved[PATH_MAX]; ::realpath(exe.c_str(), resolved)) exe = resolved;

  if (!holdUpdateLock(exe)) fatalf("ERROR update: another update of {} is running", exe);
  gMarker = UpdateMarkerPath(exe);
  writeMarker("untouched");
  // Stopping the service ends every process in its control groups; this
  // one, started by the service, must outlive that stop.
  if (auto st = proc::LeaveControlGroups(); !st) {
    log::Printf("WARNING update: {} (stopping the service may end this update)", st.error());
  }

  updater::HTTPChannel channel(url, env.http);
  auto staged = updater::checkAndStage(channel, current, exe, allowDowngrade);
  if (!staged) fatalNoUpdatef(cfg, "ERROR update: {}", staged.error());
  if (!staged->Available) {
    log::Printf("INFO update: already on the latest version ({}, build {})", current,
                revText(updater::RunningBuildRev()));
    clearUpdateCover(cfg);
    removeMarker();
    return 0;
  }
  const Labels labels = labelsFor(current, *staged);
  Handle svc;
  if (env.service) {
    if (auto made = env.service(cfg)) svc = std::move(*made);
  }

  bool stopped = false;
  if (svc) {
    // Recorded before the stop: a kill right after it must find the mark.
    writeMarker("stopped");
    if (auto st = svc("stop"); !st) {
      if (Is(st.error(), svcctl::kNotInstalled)) {
        // A service manager without our service is no service manager
        // here: nothing was stopped, and nothing will start the new build.
        writeMarker("untouched");
        svc = nullptr;
      }
      log::Printf("INFO update: service stop: {} (continuing)", st.error());
    } else {
      stopped = true;
    }
  }
  std::this_thread::sleep_for(env.settle);
  // The health check must meet the new build, never the old one still up.
  // Only the installed program's own console counts: another process that
  // holds the port (any local user may listen there) neither blocks the swap
  // nor passes the health check.
  if (consoleEnabled(cfg) && !consoleQuiet(cfg, env.quietLimit, runsExecutable(exe))) {
    ::unlink(staged->StagedPath.c_str());
    if (stopped) serviceAction(svc, "start");
    fatalNoUpdatef(cfg,
                   "ERROR update: the console on {} still answers after the service stop, so the running build "
                   "cannot be replaced safely; nothing was changed",
                   consoleAddress(cfg));
  }

  if (auto st = updater::Apply(staged->StagedPath, exe); !st) {
    log::Printf("ERROR update: apply failed: {}", st.error());
    ::unlink(staged->StagedPath.c_str());
    serviceAction(svc, "start");
    notifyUpdate(cfg, [&](const notify::Notifier& n) {
      return n.Tf("Quorvane 更新到 %v 失敗，無法換上新版程式：%v", labels.next, st.error().message()) + "\n" +
             n.Tf("這台主機仍在執行 %v，保護沒有中斷。", labels.current);
    });
    exitFailure();
  }

  std::string reason = verifyInstalled([&] { return updater::ReadVersionLine(exe); }, staged->NewVersion,
                                       staged->NewBuildRev);
  if (!reason.empty()) rollbackAfterFailedUpdate(cfg, svc, exe, false, labels, reason, env);

  if (!svc) {
    // Nothing restarts the service here: the new build runs only once
    // somebody starts it, and a service still up keeps the old one.
    updater::Cleanup(exe);
    removeMarker();
    log::Printf(
        "WARNING update: the executable was replaced ({} -> {}), but no service manager restarted the service: a "
        "service still running keeps {} until it is restarted by hand",
        labels.current, labels.next, labels.current);
    notifyUpdate(cfg, [&](const notify::Notifier& n) {
      return n.Tf("Quorvane 已換上新版程式：%v → %v，但沒有服務管理員重新啟動服務；仍在執行的服務會停留在 %v，直到有人手動重新啟動。",
                  labels.current, labels.next, labels.current);
    });
    return 0;
  }
  log::Printf("INFO update: the installed binary reports {}; restarting the service and running the health check...",
              labels.next);
  bool started = true;
  if (auto st = svc("start"); !st) {
    log::Printf("WARNING update: service start: {}", st.error());
    started = false;
  }
  bool passed;
  if (consoleEnabled(cfg)) {
    passed = healthCheck(cfg, env.healthStep, runsExecutable(exe));
  } else {
    // Without a console nothing can be asked over HTTP: the service
    // manager's start is the check.
    log::Line("INFO update: the console is disabled ([console] enabled = false); the health check is the service start");
    passed = started;
  }
  if (!passed) {
    log::Line("ERROR update: health check failed; rolling back to the previous version...");
    rollbackAfterFailedUpdate(cfg, svc, exe, true, labels, kReasonHealth, env);
  }
  updater::Cleanup(exe);
  removeMarker();
  log::Printf("INFO update: updated and health check passed -> {}", labels.next);
  notifyUpdate(cfg, [&](const notify::Notifier& n) {
    return n.Tf("Quorvane 已完成自動更新：%v → %v。服務已重新啟動並通過檢查。", labels.current, labels.next);
  });
  return 0;
}

std::string UpdateMarkerPath(const std::string& exe) { return exe + ".updating"; }

void RecoverInterruptedUpdate(const config::Config& cfg, bool mayStartService, const UpdateEnv& env) {
  std::string exe = env.executable.empty() ? ExecutablePath() : env.executable;
  if (exe.empty()) return;
  if (char resolved[PATH_MAX]; ::realpath(exe.c_str(), resolved)) exe = resolved;
  const std::string marker = UpdateMarkerPath(exe);
  auto text = ReadFile(marker);
  if (!text) return;
  // An update that still runs holds the lock (the version line it asks of
  // the new build and the service it starts come through here too).
  int fd = ::open((exe + ".update.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  log::Printf("WARNING update: an update of {} was interrupted; putting things in order", exe);
  for (const auto& left : updater::updateLeftovers(exe)) {
    if (::unlink(left.c_str()) == 0) log::Printf("INFO update: removed {}, left by the interrupted update", left);
  }
  if (mayStartService && Trimmed(*text) == "service=stopped" && env.service) {
    if (auto made = env.service(cfg); made && *made) {
      if (!(*made)("running")) {
        if (auto st = (*made)("start"); !st) {
          log::Printf("WARNING update: the interrupted update left the service stopped, and starting it failed: {}",
                      st.error());
        } else {
          log::Line("INFO update: the interrupted update had stopped the service; it was started again");
        }
      }
    }
  }
  ::unlink(marker.c_str());
  if (fd >= 0) ::close(fd);
}

int runUpdateCommand(Invocation& inv) { return RunUpdate(*inv.cfg, kVersion, inv.flags.allowDowngrade); }

}  // namespace qv::quorvane
