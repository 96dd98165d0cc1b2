// The restart request: a detached shell that waits a moment and asks the
// host's service manager to restart the service.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/base/log.h"
#include "internal/dbheal/dbheal.h"
#include "internal/svcctl/svcctl.h"

extern char** environ;

namespace qv::dbheal {

namespace {

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::optional<restarter> findRestarter(std::string_view root) {
  auto under = [&](std::string_view p) { return std::string(root) + std::string(p); };
  const std::string name(svcctl::kName);
  if (std::string synopkg = under("/usr/syno/bin/synopkg"); exists(synopkg)) {
    return restarter{"synopkg", svcctl::ShellWord(synopkg) + " restart " + name};
  }
  if (exists(under(svcctl::kSystemdRunDir)) &&
      (exists(under(svcctl::kSystemdUnit)) || exists(under(svcctl::kSystemdPackagedUnit)))) {
    return restarter{"systemd", "systemctl restart " + name};
  }
  if (exists(under(svcctl::kUpstartJob))) return restarter{"upstart", "initctl restart " + name};
  // SysV and OpenRC scripts both take "restart".
  if (std::string script = under(svcctl::kInitScript); exists(script)) {
    return restarter{"init.d", svcctl::ShellWord(script) + " restart"};
  }
  return std::nullopt;
}

Status RestartService(std::string_view root) {
  auto r = findRestarter(root);
  if (!r) return Fail("no service manager found on this host");
  log::Printf("INFO: [dbheal] asking {} to restart the service", r->name);

  std::string script = "( sleep 3; " + r->cmd + " ) >/dev/null 2>&1 &";
  std::string sh = "/bin/sh", dashC = "-c";
  char* argv[] = {sh.data(), dashC.data(), script.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Its own session, and nothing of ours on its standard streams: the restart
  // must outlive this process and never write into its output.
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("launch {}: {}", r->name, std::strerror(rc));

  // The shell exits as soon as it has put the subshell in the background;
  // reaping it leaves no finished child behind.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace qv::dbheal
