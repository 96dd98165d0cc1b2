// Runs a piece of a test as another user, as the program runs on hosts where
// logs and web servers belong to root. For tests only.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qv {

inline constexpr uid_t kNobody = 65534;

// Forks; the child runs fn and exits with its result. A child of root first
// takes uid and gid (no supplementary groups); any other child is already
// unprivileged and keeps its ids. Gives the child's exit status, or -1 when it
// did not exit normally; 100 when the child could not change its ids.
inline int RunAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(100);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qv
