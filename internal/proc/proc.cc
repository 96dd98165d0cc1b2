#include "internal/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/proc/spawnattr.h"

extern char** environ;

namespace qv::proc {

namespace {

using Clock = std::chrono::steady_clock;

// How long output is still drained after a time limit killed the group; a
// process that escaped the group may hold the pipes open for ever.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(ErrnoError("pipe", "", errno));
  return Pipe{Fd(p[0]), Fd(p[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Gathers C strings for argv and envp.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads what is available; false at end of file or on error.
bool drain(int fd, std::string& into) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Blocks SIGPIPE on this thread while the child's standard input is written,
// so a child that stops reading gives EPIPE instead of ending this process.
// A SIGPIPE raised meanwhile is taken back before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      struct timespec zero{};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

void initChildAttr(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

namespace {

// Children left running after a time limit (reapLater), reaped once they end.
std::mutex g_abandonedMu;
std::vector<pid_t> g_abandoned;

}  // namespace

void ReapAbandoned() {
  std::lock_guard lock(g_abandonedMu);
  std::erase_if(g_abandoned, [](pid_t pid) {
    pid_t r;
    do r = ::waitpid(pid, nullptr, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r != 0;  // ended and reaped, or no longer ours
  });
}

Result<Output> Run(const Options& opts) {
  ReapAbandoned();
  if (opts.args.empty() || opts.args[0].empty()) return Fail("start: no program given");
  const std::string& prog = opts.program.empty() ? opts.args[0] : opts.program;
  auto startErr = [&](int err) { return std::unexpected(Wrap(Error(std::strerror(err)), "start " + prog)); };

  std::optional<Pipe> in;
  if (opts.stdinData) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  }
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  std::optional<Pipe> err;
  if (!opts.mergeStderr) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    err = std::move(*p);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in) posix_spawn_file_actions_adddup2(&fa, in->read.get(), 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err ? err->write.get() : out->write.get(), 2);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  posix_spawnattr_t attr;
  initChildAttr(attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  auto argv = cStrings(opts.args);
  std::vector<char*> envp = opts.env ? cStrings(*opts.env) : std::vector<char*>{};
  char** envArg = opts.env ? envp.data() : environ;

  pid_t pid = 0;
  bool search = opts.program.empty() && prog.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), envArg)
                  : posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (in) in->read.reset();
  out->write.reset();
  if (err) err->write.reset();
  if (rc != 0) return startErr(rc);

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Output res;
  std::string_view pendingIn = opts.stdinData ? std::string_view(*opts.stdinData) : std::string_view();
  Fd inW = in ? std::move(in->write) : Fd();
  if (inW.open()) {
    if (pendingIn.empty()) inW.reset();
    else setNonBlocking(inW.get());
  }
  Fd outR = std::move(out->read);
  Fd errR = err ? std::move(err->read) : Fd();
  setNonBlocking(outR.get());
  if (errR.open()) setNonBlocking(errR.get());

  SigpipeGuard guard;
  const bool limited = opts.timeout.count() > 0;
  auto deadline = Clock::now() + opts.timeout;
  // An ended child is left a zombie until the end: while it is one, neither
  // its pid nor its group id can be given to another process, so the time
  // limit's kill of the group hits only what the child started. A process
  // that ignores SIGCHLD has its children reaped by the kernel: waitid then
  // says ECHILD, which is the child's end too, its status lost; its pid may
  // already belong to someone else, so it is never signalled again.
  bool exited = false;
  bool gone = false;
  siginfo_t ended{};
  auto lookForEnd = [&](bool block) {
    if (exited) return;
    siginfo_t si{};
    int r;
    do r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    while (r < 0 && errno == EINTR);
    if (r == 0 && si.si_pid == pid) {
      exited = true;
      ended = si;
    } else if (r < 0 && errno == ECHILD) {
      exited = gone = true;
    }
  };
  auto killGroup = [&] { return gone ? false : ::kill(-pid, SIGKILL) == 0 || errno == ESRCH; };

  while (outR.open() || errR.open() || inW.open() || !exited) {
    auto now = Clock::now();
    if (limited && now >= deadline) {
      if (res.timedOut) break;  // drained as long as we wait after a kill
      res.timedOut = true;
      lookForEnd(false);
      bool killed = gone || killGroup();
      inW.reset();
      if (!killed && opts.reapLater) break;  // it cannot be ended from here: do not wait
      deadline = now + kDrainAfterKill;
      continue;
    }
    struct pollfd fds[4];
    int n = 0;
    int iIn = -1, iOut = -1, iErr = -1, iPid = -1;
    if (inW.open()) fds[iIn = n++] = {inW.get(), POLLOUT, 0};
    if (outR.open()) fds[iOut = n++] = {outR.get(), POLLIN, 0};
    if (errR.open()) fds[iErr = n++] = {errR.get(), POLLIN, 0};
    if (!exited && pidfd.open()) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};

    int wait = -1;
    if (limited) {
      wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    }
    if (!exited && !pidfd.open() && !outR.open() && !errR.open() && !inW.open()) {
      wait = wait < 0 ? 20 : std::min(wait, 20);  // no pidfd: look again shortly
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), wait);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      if (!pidfd.open()) lookForEnd(false);
      continue;
    }
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t w = ::write(inW.get(), pendingIn.data(), pendingIn.size());
      if (w > 0) pendingIn.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || pendingIn.empty()) inW.reset();
    }
    if (iOut >= 0 && fds[iOut].revents && !drain(outR.get(), res.out)) outR.reset();
    if (iErr >= 0 && fds[iErr].revents && !drain(errR.get(), res.err)) errR.reset();
    if (iPid >= 0 && fds[iPid].revents) lookForEnd(true);
    if (!pidfd.open()) lookForEnd(false);
  }
  if (!exited) {
    if (!res.timedOut && limited) {
      res.timedOut = true;
      killGroup();
    }
    if (opts.reapLater && res.timedOut) {
      lookForEnd(false);
      if (!exited) {
        std::lock_guard lock(g_abandonedMu);
        g_abandoned.push_back(pid);
        return res;
      }
    } else {
      lookForEnd(true);
    }
  }
  if (gone) return res;
  siginfo_t reaped{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &reaped, WEXITED) < 0 && errno == EINTR) {
  }
  if (ended.si_code == CLD_EXITED) {
    res.exitCode = ended.si_status;
  } else if (ended.si_code == CLD_KILLED || ended.si_code == CLD_DUMPED) {
    res.signal = ended.si_status;
  }
  return res;
}

std::string Describe(const Output& out, std::chrono::milliseconds timeout) {
  if (out.timedOut) {
    return timeout.count() > 0 ? fmt::format("timed out after {}s", timeout.count() / 1000.0) : "timed out";
  }
  if (out.signal != 0) return fmt::format("signal: {}", ::strsignal(out.signal));
  if (out.exitCode < 0) return "exit status unknown";
  return fmt::format("exit status {}", out.exitCode);
}

namespace {

// 0 when path is an executable regular file, else the errno that says why not.
int executableFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return Fail("exec: no program given");
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (int e = executableFile(n); e != 0) return std::unexpected(ErrnoError("exec", n, e));
    return n;
  }
  const char* path = ::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? n : JoinPath(dir, n);
    if (executableFile(candidate) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Failf("exec: {}: executable file not found in $PATH", n);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void UnsetEnv(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
}

void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  UnsetEnv(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

}  // namespace qv::proc
