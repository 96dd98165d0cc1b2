// quorvane-fw: the privileged helper, installed set-user-ID root beside
// quorvane. It keeps no log: one answer on standard output, usage and
// refusals on standard error, and its exit status.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <istream>
#include <string>
#include <vector>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/helper.h"
#include "cmd/quorvane-fw/setcmds.h"

int main(int argc, char** argv) {
  // Nothing of the caller's environment or process state reaches this
  // program or its children.
  ::clearenv();
  qv::fw::resetProcessState();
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
  // Running set-user-ID root: become root in every user and group id, so
  // neither this run nor its children keep the caller's identity.
  if (::geteuid() == 0) {
    if (auto st = qv::fw::becomeRoot(); !st) {
      qv::fw::emit(std::cout, {.error = "cannot assume root: " + st.error().message()});
      return qv::fw::kExitRoot;
    }
  }
  // Standard input straight from its descriptor, so that sync tells a read
  // error from the end of its addresses.
  qv::fw::fdInput stdinBuf(0);
  std::istream in(&stdinBuf);
  return qv::fw::Dispatch(args, std::cout, std::cerr, in);
}
