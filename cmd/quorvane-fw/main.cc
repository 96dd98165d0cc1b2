// quorvane-fw: the privileged helper, installed set-user-ID root beside
// quorvane. It keeps no log: one answer on standard output, usage and
// refusals on standard error, and its exit status.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/helper.h"

int main(int argc, char** argv) {
  // Nothing of the caller's environment reaches this program or its children.
  ::clearenv();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string word = args.empty() ? "" : args[0];
  // A hung tool must not hold the caller's syncs up for ever; once this
  // program is root the caller cannot end it.
  if (!args.empty() && qv::fw::selfLimited(word)) ::alarm(qv::fw::kSelfLimitSeconds);
  // Acting as root for anyone would let every local user empty the
  // blocklist: only root and the group that owns this file are served.
  if (::geteuid() == 0 && ::getuid() != 0 && word != "version" && !args.empty() && !qv::fw::callerPermitted()) {
    qv::fw::emit(std::cout, {.action = word, .error = qv::fw::kCallerRefused});
    return qv::fw::kExitCaller;
  }
  // Running set-user-ID root: become root in every id, so what this run does
  // is not steered by the caller's real identity.
  if (::geteuid() == 0 && ::getuid() != 0 && ::setuid(0) != 0) {
    int e = errno;
    qv::fw::emit(std::cout, {.error = std::string("cannot assume root: ") + std::strerror(e)});
    return qv::fw::kExitRoot;
  }
  return qv::fw::Dispatch(args, std::cout, std::cerr);
}
