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
  // Running set-user-ID root: become root in every id, so what this run does
  // is not steered by the caller's real identity.
  if (::geteuid() == 0 && ::getuid() != 0 && ::setuid(0) != 0) {
    int e = errno;
    qv::fw::emit(std::cout, {.error = std::string("cannot assume root: ") + std::strerror(e)});
    return qv::fw::kExitRoot;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv::fw::Dispatch(args, std::cout, std::cerr);
}
