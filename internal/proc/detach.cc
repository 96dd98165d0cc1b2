// Children that outlive their starter: a detached start, and leaving the
// control groups a service manager stops by.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/proc/spawnattr.h"

// Starts a child in a session of its own with posix_spawn and hands its reaping to a background
// thread, and separately moves the calling process out of its control groups. The two entry points
// share no state and neither calls the other. For the groups, one read of /proc/self/cgroup serves
// two passes, first the version 1 lines and then the unified line, and each group left means
// writing this process's id into the cgroup.procs file at that hierarchy's mount.
extern char** environ;

namespace qv::proc {

Result<pid_t> StartDetached(const Options& opts) {
  if (opts.args.empty() || opts.args[0].empty()) return Fail("start: no program given");
  const std::string& prog = opts.program.empty() ? opts.args[0] : opts.program;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The child runs these actions in the order added, so an errFd of 1 means its output as already
  // redirected, not this process's.
  for (auto [target, fd] : {std::pair{1, opts.outFd}, std::pair{2, opts.errFd}}) {
    if (fd == kDevNull) posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    else if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, target);
  }
  // The change of folder precedes the exec, so a relative program path containing a slash is
  // resolved against dir.
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());
  posix_spawnattr_t attr;
  initChildAttr(attr, POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A given but empty env still yields a lone null pointer, so the child gets an empty environment
  // and not the inherited one.
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  const bool search = opts.program.empty() && prog.find('/') == std::string::npos;
  char** envArg = opts.env ? envp.data() : environ;
  int rc = search ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv.data(), envArg)
                  : posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(Wrap(Error(std::strerror(rc)), "start " + prog));
  // The thread outlives this call, hence pid is captured by value. Once it has reaped the child
  // the kernel may reuse the id, so a caller can't rely on the returned pid still naming this
  // child.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

std::vector<CgroupEntry> ParseCgroupFile(std::string_view text, std::string_view root) {
  std::vector<CgroupEntry> out;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    // Only the first two colons separate, so a group path may contain more. With root "/r",
    // "4:cpu,cpuacct:/a" gives Raw "cpu,cpuacct", Mount "/r/cpu" and Rel "/a".
    size_t a = line.find(':');
    if (a == std::string_view::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string field(line.substr(a + 1, b - a - 1));
    if (field.empty()) continue;
    CgroupEntry e{.Raw = field, .Mount = {}, .Rel = std::string(line.substr(b + 1)), .Named = field.starts_with("name=")};
    std::string name = e.Named ? field.substr(5) : field.substr(0, field.find(','));
    // An empty name, as from "name=", would otherwise make root itself the mount.
    if (name.empty()) continue;
    e.Mount = JoinPath(root, name);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Writes this process's id into the group list at path; "" or the fault.
std::string joinGroup(const std::string& procs) {
  int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", procs, errno).message();
  const std::string line = fmt::format("{}\n", ::getpid());
  std::string fault;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    fault = ErrnoError("write", procs, errno).message();
  }
  ::close(fd);
  return fault;
}

// Where the unified (version 2) hierarchy is mounted: on its own, or beside
// the version 1 hierarchies.
std::string unifiedMount(std::string_view root) {
  // The order matters: "unified" is tried first, and root counts only if it holds cgroup.procs
  // itself.
  for (std::string dir : {JoinPath(root, "unified"), std::string(root)}) {
    if (FileExists(JoinPath(dir, "cgroup.procs"))) return dir;
  }
  return {};
}

}  // namespace

Status LeaveControlGroups(std::string_view root) {
  if (::geteuid() != 0) return {};
  auto text = ReadFile("/proc/self/cgroup");
  if (!text) return {};  // a kernel without control groups: nothing to leave
  std::vector<std::string> faults;
  // A process already in a hierarchy's root group is left alone; faults are collected so that one
  // failure doesn't keep the others from being left.
  auto leave = [&](std::string_view field, const std::string& mount, std::string_view rel) {
    if (rel.empty() || rel == "/") return;
    if (std::string f = joinGroup(JoinPath(mount, "cgroup.procs")); !f.empty()) {
      faults.push_back(fmt::format("{}: {}", field.empty() ? "unified" : field, f));
    }
  };
  for (const auto& e : ParseCgroupFile(*text, root)) leave(e.Raw, e.Mount, e.Rel);
  for (const auto& raw : Split(*text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (!line.starts_with("0::")) continue;
    std::string mount = unifiedMount(root);
    if (!mount.empty()) leave("", mount, line.substr(3));
  }
  if (!faults.empty()) return Failf("leave control groups: {}", Join(faults, "; "));
  return {};
}

}  // namespace qv::proc
