#include "cmd/quorvane-fw/helper.h"

#include <unistd.h>

#include <chrono>

#include "cmd/quorvane-fw/answer.h"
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

int runWeblogFDs(std::ostream& out, const std::string& procRoot) {
  auto start = std::chrono::steady_clock::now();
  webproc::Scan scan = webproc::Walk({.root = procRoot, .distinctPaths = true});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  out << encodeWeblogReport(scan, ms) << '\n';
  out.flush();
  return scan.listed ? kExitDone : kExitUsage;
}

int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string& word = args[0];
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
  // The firewall, package and cgroup commands are not part of this build.
  err << kUsage;
  return kExitUsage;
}

}  // namespace qv::fw
