/*
 * Moves the parent process to the root group of the hierarchies listed in its /proc cgroup file,
 * then reads that file again and judges by what it finds. runCgroupDetach takes the parent pid
 * once and confirms it before each write and before the second read; movePid does the writing. A
 * failed write alone does not fail the command: only a named hierarchy that still holds the
 * process does. Other leftovers are reported beside a successful answer.
 */
#include "cmd/quorvane-fw/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/helper.h"
#include "cmd/quorvane-fw/pkgcmds.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace qv::fw {

std::function<pid_t()> parentPid = [] { return ::getppid(); };

bool cgroupfsPresent() {
  // A plain substring search, so cgroup and cgroup2 mounts both count. The folder is asked only
  // when the mount table cannot be read.
  if (auto m = ReadFile("/proc/mounts")) return m->find("cgroup") != std::string::npos;
  return FileExists("/sys/fs/cgroup");
}

namespace {

constexpr const char* kAction = "cgroup-detach";

bool atRoot(const cgEntry& e) { return e.Rel.empty() || e.Rel == "/"; }

// Writes pid and a line feed into the hierarchy's cgroup.procs.
std::string movePid(const cgEntry& e, pid_t pid) {
  std::string path = JoinPath(e.Mount, "cgroup.procs");
  // Without O_CREAT a hierarchy that is not mounted here gives an error, not a stray file.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno).message();
  std::string line = fmt::format("{}\n", pid);
  std::string fault;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    // The text is built before close, which may change errno.
    fault = ErrnoError("write", path, errno).message();
  }
  ::close(fd);
  return fault;
}

int refuse(std::ostream& out, const std::string& error) {
  emit(out, {.action = kAction, .error = error});
  return kExitDetach;
}

}  // namespace

int runCgroupDetach(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  if (!FileExists(std::string(kInfoPath))) return refuse(out, fmt::format("not a DSM package install ({} is absent)", kInfoPath));
  const pid_t p = parentPid();
  // 0 means the parent is outside this pid namespace, and 1 is init, which adopts processes whose
  // parent has ended; neither is a caller to move.
  if (p <= 1) return refuse(out, fmt::format("refusing to act: parent pid is {}", p));
  // The number p is written as root: should the caller end meanwhile, it
  // could name another process. Each use checks it is still our parent.
  auto still = [&](std::string& refusal) {
    pid_t now = parentPid();
    if (now == p) return true;
    refusal = fmt::format("refusing to act: parent pid is {}", now);
    return false;
  };
  const std::string file = fmt::format("/proc/{}/cgroup", p);
  auto text = ReadFile(file);
  if (!text) {
    // With no cgroups in the kernel the missing file is expected and counts as success; otherwise
    // it is a refusal.
    if (!cgroupfsPresent()) {
      emit(out, {.action = kAction, .output = "this kernel exposes no cgroups, so there is nothing to leave", .detached = true});
      return kExitDone;
    }
    return refuse(out, "cannot read the caller's cgroups: " + text.error().message());
  }
  std::set<std::string> touched;
  std::vector<std::string> failures;
  std::string refusal;
  for (const auto& e : parseProcCgroup(*text, "/sys/fs/cgroup")) {
    if (atRoot(e)) continue;
    // Noted before the attempt and whatever its outcome, so that moved later lists only
    // hierarchies that were outside the root at first and are at the root on the second read.
    touched.insert(e.Raw);
    if (!still(refusal)) return refuse(out, refusal);
    if (std::string fault = movePid(e, p); !fault.empty()) failures.push_back(e.Raw + ": " + fault);
  }
  if (!still(refusal)) return refuse(out, refusal);
  auto again = ReadFile(file);
  if (!again) return refuse(out, "cannot verify: " + again.error().message());
  result r{.action = kAction};
  std::vector<std::string> namedInside;
  for (const auto& e : parseProcCgroup(*again, "/sys/fs/cgroup")) {
    if (atRoot(e)) {
      if (touched.contains(e.Raw)) r.moved.push_back(e.Raw);
      continue;
    }
    r.stuck.push_back(e.Raw);
    if (e.Named) namedInside.push_back(e.Raw);
  }
  // Example: the process is in /pkg of both cpu and name=systemd, and only the cpu write fails.
  // Then moved holds name=systemd, stuck holds cpu, namedInside is empty, and the answer is
  // detached with "left behind: cpu: ..." as its output. Were name=systemd the one left, the
  // answer would be an error with exit status 7.
  if (!namedInside.empty()) {
    r.error = "still inside: " + Join(namedInside, ", ");
    if (!failures.empty()) r.error += " (" + Join(failures, "; ") + ")";
    emit(out, r);
    return kExitDetach;
  }
  if (!failures.empty()) r.output = "left behind: " + Join(failures, "; ");
  r.detached = true;
  emit(out, r);
  return kExitDone;
}

}  // namespace qv::fw
