// Detection of the manager, the actions, the status line, running as the
// service, and the shared helpers of the bindings.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/svcctl/internal.h"

namespace qv::svcctl {

// Follows symbolic links, so a dangling link counts as absent, and so does a path that stat fails
// on for another reason, such as a parent that may not be searched. Directories count too, which
// New relies on.
bool exists(std::string_view path) {
  struct stat st{};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

// The temporary file is made beside the target so that rename stays within one file system, where
// it replaces the old file in one step.
qv::Status writeRootFile(const std::string& path, std::string_view text, mode_t mode) {
  if (auto s = MkdirAll(DirName(path)); !s) return s;
  auto tmp = WriteTempFile(path + ".tmp-XXXXXX", text, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // Owned by root whatever group the caller runs with; the mode was set
  // exactly, whatever the umask.
  if (::chown(tmp->c_str(), 0, 0) != 0 || ::rename(tmp->c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    int e = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(ErrnoError("write", path, e));
  }
  return {};
}

qv::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(ErrnoError("remove", path, errno));
  return {};
}

Result<proc::Output> toolAnyStatus(std::vector<std::string> args, std::chrono::seconds timeout) {
  // Joined first, because args is moved into the call below and the error text still needs the
  // command.
  std::string what = Join(args, " ");
  auto out = proc::Run({.args = std::move(args), .timeout = timeout, .mergeStderr = true});
  if (!out) return std::unexpected(out.error());
  // A child that timed out or died from a signal has no exit status to judge, so it is an error
  // even here; callers that read exitCode, such as the OpenRC status query, can rely on a real
  // exit.
  if (out->timedOut || out->signal != 0) {
    return Failf("{}: {}", what, proc::Describe(*out, timeout));
  }
  return out;
}

Result<proc::Output> tool(std::vector<std::string> args, std::chrono::seconds timeout) {
  std::string what = Join(args, " ");
  auto out = toolAnyStatus(std::move(args), timeout);
  if (!out) return out;
  if (!out->Success()) {
    std::string said(TrimSpace(out->out));
    if (said.empty()) return Failf("{}: {}", what, proc::Describe(*out));
    return Failf("{}: {}: {}", what, proc::Describe(*out), said);
  }
  return out;
}

qv::Status runTool(std::vector<std::string> args) {
  if (auto r = tool(std::move(args)); !r) return std::unexpected(r.error());
  return {};
}

qv::Status registered(std::string_view file) {
  // Returned as the bare kNotInstalled, which ReportStatus tells apart from other errors.
  if (!exists(file)) return Fail(kNotInstalled);
  return {};
}

qv::Status notRegistered(std::string_view file) {
  if (exists(file)) return Failf("the service is already installed: {} exists", file);
  return {};
}

// Replaces whatever stands at file and deletes it on refusal, so a caller must first rule out an
// existing registration, as installInitScript does. The result of that removal is dropped, so the
// caller sees the manager's own error.
qv::Status installRegistration(std::string_view file, std::string_view text, mode_t mode,
                               const std::function<qv::Status()>& announce) {
  if (auto s = writeRootFile(std::string(file), text, mode); !s) return s;
  if (auto s = announce(); !s) {
    (void)removeFile(std::string(file));
    return s;
  }
  return {};
}

qv::Status installInitScript(std::string_view text, std::vector<std::string> registration) {
  if (auto s = notRegistered(kInitScript); !s) return s;
  // The lambda moves registration out, so it is good for one call; installRegistration makes at
  // most one, before this frame ends.
  return installRegistration(kInitScript, text, 0755, [&] { return runTool(std::move(registration)); });
}

std::string ShellWord(std::string_view s) {
  // An empty word must become '' or it would vanish from the command line.
  bool plain = !s.empty();
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-')) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Quoted in every case, so blanks do not split the word and an empty one survives: 5% $x becomes
// "5%% $$x".
std::string UnitWord(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "$$"; break;   // no variable is expanded
      case '%': out += "%%"; break;   // no specifier is expanded
      default: out.push_back(c);
    }
  }
  return out + "\"";
}

std::string shellCommand(const Config& cfg) {
  std::string out = ShellWord(cfg.Executable);
  for (const auto& a : cfg.Arguments) out += " " + ShellWord(a);
  return out;
}

namespace {

// A line break or other control character would end a line of the unit file
// or job file early; no manager can carry it as part of a word.
Status checkWords(const Config& cfg) {
  // The empty test must come first, as it guards the look at the first character.
  if (cfg.Executable.empty() || cfg.Executable[0] != '/') {
    return Failf("the program's own path is not absolute: {}", Quote(cfg.Executable));
  }
  std::vector<std::string> words = cfg.Arguments;
  words.insert(words.begin(), cfg.Executable);
  for (const auto& w : words) {
    for (unsigned char c : w) {
      // The unsigned type matters: as signed char, the bytes of UTF-8 text from 0x80 up would be
      // negative and be refused as below 0x20. Tab (0x09) and newline (0x0a) are refused.
      if (c < 0x20 || c == 0x7f) return Failf("the service argument {} holds a control character", Quote(w));
    }
  }
  return {};
}

}  // namespace

// The first match wins, so the order matters: kInitDir comes last because OpenRC keeps its script
// in the init script location too. The words are checked before a binding is chosen, so each
// binding made here gets a checked Config.
Result<std::unique_ptr<Service>> New(Interface* prog, Config cfg) {
  if (auto s = checkWords(cfg); !s) return std::unexpected(s.error());
  if (exists(kSystemdRunDir)) return newSystemd(prog, std::move(cfg));
  // The directory alone does not settle it; initctl is asked only when the directory is there.
  if (exists(kUpstartJobDir) && upstartRuns()) return newUpstart(prog, std::move(cfg));
  if (exists(kOpenRCRunDir)) return newOpenRC(prog, std::move(cfg));
  if (exists(kInitDir)) return newSysV(prog, std::move(cfg));
  return Fail(kNoManager);
}

namespace {

// Run is not overridden, so the program can still run in the foreground while every manager action
// fails with kNoManager.
class NoManager : public Service {
 public:
  NoManager(Interface* prog, Config cfg) : Service(prog, std::move(cfg)) {}
  std::string_view Manager() const override { return "none"; }
  qv::Status Install() override { return Fail(kNoManager); }
  qv::Status Uninstall() override { return Fail(kNoManager); }
  qv::Status Start() override { return Fail(kNoManager); }
  qv::Status Stop() override { return Fail(kNoManager); }
  qv::Status Restart() override { return Fail(kNoManager); }
  Result<State> Status() override { return Fail(kNoManager); }
};

}  // namespace

std::unique_ptr<Service> Standalone(Interface* prog, Config cfg) {
  return std::make_unique<NoManager>(prog, std::move(cfg));
}

// Matches are exact and case-sensitive, so "Start" is unknown.
Status Control(Service& s, std::string_view action) {
  if (action == "start") return s.Start();
  if (action == "stop") return s.Stop();
  if (action == "restart") return s.Restart();
  if (action == "install") return s.Install();
  if (action == "uninstall") return s.Uninstall();
  return Failf("unknown action {} (use start, stop, restart, install or uninstall)", Quote(action));
}

void ReportStatus(Service& s) {
  auto st = s.Status();
  if (!st) {
    if (Is(st.error(), kNotInstalled)) {
      log::Line("INFO: service is not installed");
    } else {
      // Other errors land here with their text, for example kNoManager from a Standalone service.
      log::Printf("INFO: service is not running ({})", st.error());
    }
    return;
  }
  switch (*st) {
    case State::kRunning: log::Line("INFO: service is running"); break;
    case State::kStopped: log::Line("INFO: service is installed but stopped"); break;
    // Reached, for example, when rc-service status exits with neither 0 nor 3.
    default: log::Line("INFO: service status is unknown"); break;
  }
}

// Blocks until SIGINT or SIGTERM arrives, then stops the program and returns the result of its
// Stop. Call it before other threads are started: a thread that has these signals unblocked could
// take one in place of sigwait.
qv::Status Service::Run() {
  if (!prog_) return Fail("no program to run");
  sigset_t stopSignals, old;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must precede prog_->Start: threads created there inherit the mask, and a signal that arrives
  // during start stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &old);
  auto restore = [&] { pthread_sigmask(SIG_SETMASK, &old, nullptr); };
  if (auto s = prog_->Start(); !s) {
    restore();
    return s;
  }
  int sig = 0;
  // sigwait returns an error number rather than setting errno, so any nonzero result means no
  // signal was taken and the wait is repeated.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  // The signals stay blocked meanwhile, so a second SIGTERM cannot cut the shutdown short.
  auto s = prog_->Stop();
  restore();
  return s;
}

}  // namespace qv::svcctl
