/*
 * Prepares the process for privileged work and routes a command word to the code that runs it.
 * callerPermitted judges the real ids, while resetProcessState and becomeRoot change the state of
 * the whole process. Dispatch calls none of these three; it only checks that the effective user id
 * is 0, so they belong before it. It answers version without root, hands install, svc and
 * cgroup-detach their raw arguments, and gives the set commands parsed flags and a located
 * iptables.
 */
#include "cmd/quorvane-fw/helper.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/cgroup.h"
#include "cmd/quorvane-fw/pkgcmds.h"
#include "cmd/quorvane-fw/setcmds.h"
#include "internal/fwnames/fwnames.h"
#include "internal/webproc/webproc.h"

namespace qv::fw {

const char* const kUsage =
    "usage: quorvane-fw {ensure|show|probe} -type {hash:net|hash:ip}\n"
    "       quorvane-fw {remove|retire} -type {hash:net|hash:ip} [-6]\n"
    "       quorvane-fw sync -type {hash:net|hash:ip} [-6]  < addresses\n"
    "       quorvane-fw clear -type {hash:net|hash:ip}\n"
    "       quorvane-fw install -spk <path> -sha256 <hex> -sig <base64> [-downgrade]\n"
    "       quorvane-fw install -capable\n"
    "       quorvane-fw svc {-start|-stop|-status}\n"
    "       quorvane-fw cgroup-detach\n"
    "       quorvane-fw weblog-fds            (no arguments, by design)\n"
    "       quorvane-fw version\n";

const char* const kNotRoot =
    "not running as root: the setuid bit did not take effect, so nothing this program reports about the firewall can "
    "be trusted";

const char* const kWeblogRefusal =
    "quorvane-fw weblog-fds takes no arguments: it walks /proc itself and answers only about web server processes. "
    "Naming one is refused on purpose.\n";

const char* const kCallerRefused = "caller not permitted: quorvane-fw serves root and members of its group";

std::string versionLine() {
  return std::string("quorvane-fw ") + QV_FW_VERSION + " (" + QV_FW_BUILD_REV + ") iface=" + std::to_string(kIface) +
         " euid=" + std::to_string(::geteuid()) + "\n";
}

bool callerPermitted(const std::string& self) {
  // The real ids describe the caller; in a set-user-ID program the effective user id is the file
  // owner's, whoever starts it.
  if (::getuid() == 0) return true;
  struct stat st {};
  // stat follows the /proc/self/exe link to the program file, whose group is the one that counts.
  // If that fails, the caller is refused.
  if (::stat(self.c_str(), &st) != 0) return false;
  if (::getgid() == st.st_gid) return true;
  // A size of 0 only asks for the number of groups. Should the second call fail, n is -1, the loop
  // does not run and the answer is no.
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i) {
    if (groups[static_cast<size_t>(i)] == st.st_gid) return true;
  }
  return false;
}

namespace {

// Closes every descriptor above 2, also where the kernel has no close_range.
void closeAbove2() {
  if (::close_range(3, ~0U, 0) == 0) return;
  std::vector<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      int fd = std::atoi(e->d_name);
      // Numbers are collected first and closed later, since closing while reading would change the
      // folder being listed. The entries "." and ".." convert to 0 and drop out here, and the
      // folder's own descriptor is left to closedir.
      if (fd > 2 && fd != ::dirfd(d)) open.push_back(fd);
    }
    ::closedir(d);
  } else {
    long max = ::sysconf(_SC_OPEN_MAX);
    // Without /proc the numbers are tried blindly: a limit of 1024 gives 3 to 1023, while an
    // unknown limit or one of 65536 and more stops at 65535.
    for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) open.push_back(fd);
  }
  for (int fd : open) ::close(fd);
}

}  // namespace

void resetProcessState() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    // The C library's own signals refuse the change, which is fine.
    if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::umask(022);
  (void)::chdir("/");
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    // open returns the lowest free number, and the lower ones are filled by now, so n is normally
    // fd itself: with 0 and 2 closed, the first round gets 0 and the third gets 2. No O_CLOEXEC is
    // set, so children inherit these.
    if (n > fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
  // Comes after 0 to 2 are filled, so nothing above them is left open by that step.
  closeAbove2();
}

Status becomeRoot() {
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  // Room for two is enough: with more groups getgroups returns -1, which fails the test below and
  // leads to setgroups.
  gid_t groups[2];
  int n = ::getgroups(2, groups);
  // The ids joined by OR are 0 only if each of them is 0.
  if (::getresuid(&ru, &eu, &su) == 0 && ::getresgid(&rg, &eg, &sg) == 0 && (ru | eu | su | rg | eg | sg) == 0 &&
      (n == 0 || (n == 1 && groups[0] == 0))) {
    return {};
  }
  const gid_t root = 0;
  // The chain stops at the first call that fails, so errno below belongs to that call.
  if (::setgroups(1, &root) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    return Fail(std::strerror(errno));
  }
  return {};
}

bool selfLimited(const std::string& word) { return word != "install" && word != "svc"; }

int runWeblogFDs(std::ostream& out, const std::string& procRoot) {
  auto start = std::chrono::steady_clock::now();
  webproc::Scan scan = webproc::Walk({.root = procRoot, .distinctPaths = true});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Written even when the listing failed; the caller learns of that from the exit status.
  out << encodeWeblogReport(scan, ms) << '\n';
  out.flush();
  return scan.listed ? kExitDone : kExitUsage;
}

int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in) {
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string& word = args[0];
  if (word == "version") {
    out << versionLine();
    out.flush();
    return kExitDone;
  }
  if (::geteuid() != 0) {
    emit(out, {.action = word, .error = kNotRoot});
    return kExitNotRoot;
  }
  if (word == "weblog-fds") {
    if (args.size() > 1) {
      err << kWeblogRefusal;
      return kExitUsage;
    }
    return runWeblogFDs(out);
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "install") return runInstall(rest, out, err);
  if (word == "svc") return runSvc(rest, out, err);
  if (word == "cgroup-detach") return runCgroupDetach(rest, out, err);
  auto flags = parseFlags(word, rest);
  if (!flags) {
    err << kUsage;
    return kExitUsage;
  }
  // Worked out before the search for iptables, so that an answer about a missing tool can still
  // name the set.
  const std::string set = fwnames::NamesFor(flags->type, flags->ipv6).live;
  auto tool = findIptables(iptablesCandidates(flags->ipv6));
  if (!tool) {
    emit(out, {.action = word, .set = set, .error = tool.error().message()});
    return kExitRoot;
  }
  if (!isSetCommand(word)) {
    err << kUsage;
    return kExitUsage;
  }
  return runSetCommand(word, *flags, *tool, in, out);
}

}  // namespace qv::fw
