#include "internal/analyzer/turns.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace qv::analyzer {

namespace {

using namespace std::chrono;

// A lock file that cannot be used is reported once per process: a service
// would otherwise repeat it every pass.
std::mutex g_warnedMu;
std::set<std::string> g_warned;  // lock paths; guarded by g_warnedMu

void warnOnce(const std::string& path, std::string_view what, std::string_view why) {
  {
    std::lock_guard lock(g_warnedMu);
    if (!g_warned.insert(path).second) return;
  }
  log::Printf(
      "WARNING: [analyzer] cannot {} the pass lock {}: {}; passes of this process run without taking turns with "
      "other passes over the database",
      what, path, why);
}

// The process id the holder wrote, or 0 when there is none to read.
long holderPid(int fd) {
  char buf[24];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  const std::string text = Trimmed(std::string_view(buf, static_cast<size_t>(n)));
  long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return 0;
  return pid;
}

// The holder's words for the wait lines: " (process N)", or "".
std::string holderOf(int fd) {
  const long pid = holderPid(fd);
  return pid > 0 ? fmt::format(" (process {})", pid) : "";
}

// The command line of a process on one line, its arguments separated by
// blanks and cut to a length a log line carries; "" when it cannot be read
// (gone, or in a process namespace this one does not see).
std::string commandOf(long pid) {
  constexpr size_t kMost = 300;
  auto text = ReadFile(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return "";
  std::string line = *text;
  std::replace(line.begin(), line.end(), '\0', ' ');
  return EscapeControls(CutBytes(Trimmed(line), kMost));
}

void writeHolder(int fd) {
  const std::string text = fmt::format("{}\n", ::getpid());
  // Only a hint for the log line of a waiting pass: a failed write costs
  // nothing else.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
}

std::string waitText(steady_clock::duration d) {
  const auto s = duration_cast<seconds>(d).count();
  return s < 60 ? fmt::format("{} s", s) : fmt::format("{} min", s / 60);
}

}  // namespace

std::string PassLockPath(std::string_view dbPath) {
  // The database's own name where it can be resolved: two processes that
  // reach it by different names (a symbolic link) still share one lock.
  std::string path(dbPath);
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    ::free(real);
  }
  return path + ".passlock";
}

std::optional<PassTurn> PassTurn::Take(const std::string& dbPath, std::stop_token stop, const LongWait& longWait) {
  const std::string path = PassLockPath(dbPath);
  // O_NOFOLLOW: a link planted in its place is never followed; O_NONBLOCK:
  // nor is a FIFO waited on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    warnOnce(path, "open", std::strerror(errno));
    return PassTurn(-1);
  }
  PassTurn turn(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    warnOnce(path, "use", std::strerror(errno));
    return PassTurn(-1);
  }
  if (!S_ISREG(st.st_mode)) {
    warnOnce(path, "use", "not a regular file");
    return PassTurn(-1);
  }

  const auto began = steady_clock::now();
  auto remindAt = began + g_turnReminder;
  bool waited = false, stalled = false;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      warnOnce(path, "lock", std::strerror(err));
      return PassTurn(-1);
    }
    const auto now = steady_clock::now();
    if (!waited) {
      waited = true;
      log::Printf("INFO: [analyzer] another pass over this database is under way{}; this one waits for its turn",
                  holderOf(fd));
    } else if (now >= remindAt) {
      log::Printf("INFO: [analyzer] still waiting for the pass{} to end ({} so far)", holderOf(fd),
                  waitText(now - began));
      remindAt = now + g_turnReminder;
    }
    if (!stalled && longWait.stalled && now - began >= longWait.after) {
      stalled = true;
      TurnHolder h;
      h.pid = holderPid(fd);
      if (h.pid > 0) h.command = commandOf(h.pid);
      longWait.stalled(h);
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, g_turnPoll, [] { return false; });
    if (stop.stop_requested()) {
      log::Line("INFO: [analyzer] stopped while waiting for the turn; this pass does not run");
      return std::nullopt;
    }
  }
  writeHolder(fd);
  if (waited) {
    log::Printf("INFO: [analyzer] the other pass ended after {}; this one goes on",
                waitText(steady_clock::now() - began));
  }
  return turn;
}

PassTurn& PassTurn::operator=(PassTurn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PassTurn::~PassTurn() {
  // The only descriptor of this open file description: closing it ends the
  // turn.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::analyzer
