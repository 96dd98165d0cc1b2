// Test tool: a service stand-in that hands an update to a child process the
// way the service and the console do (SpawnUpdate), then waits to be killed.
// Usage: qv_spawnparent <executable> <config path>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/updater/updater.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: qv_spawnparent <executable> <config path>\n", stderr);
    return 2;
  }
  if (auto st = qv::updater::SpawnUpdate(argv[1], argv[2]); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::puts("spawned");
  std::fflush(stdout);
  for (;;) ::pause();
}
