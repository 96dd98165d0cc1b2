// Test tool: another pass over a database that holds the pass turn until it
// is continued after a stop. It takes the turn, prints "holding the pass
// turn" and waits for SIGCONT (which a stopped process gets when it is let go
// on), then ends, which gives the turn back.
// Usage: qv_passholder <database path>
#include <signal.h>

#include <cstdio>

#include "internal/analyzer/turns.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qv_passholder <database path>\n", stderr);
    return 2;
  }
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  // Blocked, so that the signal waits for sigwait instead of being dropped.
  if (sigprocmask(SIG_BLOCK, &cont, nullptr) != 0) return 1;
  auto turn = qv::analyzer::PassTurn::Take(argv[1]);
  if (!turn || !turn->Held()) {
    std::fputs("could not take the pass turn\n", stderr);
    return 1;
  }
  std::puts("holding the pass turn");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&cont, &sig);
  std::puts("giving the turn back");
  std::fflush(stdout);
  return 0;
}
