// Test tool: a service stand-in that hands an update to a child process the
// way the service and the console do (SpawnUpdate), then waits to be killed.
// Usage: qv_spawnparent <executable> <config path>
//
// With "-swapped <running version> <build revision> <gate file> <config
// path>" it stands in for a service whose executable another build replaces
// while it runs: once the gate file exists it checks the executable on disk
// as the console's update action does and hands an update to its own
// executable, prints both results and ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/base/files.h"
#include "internal/updater/updater.h"

namespace {

int swapped(char** argv) {
  qv::updater::SetRunningBuildRev(argv[3]);
  (void)qv::ExecutablePath();
  std::puts("waiting");
  std::fflush(stdout);
  while (!qv::FileExists(argv[4])) ::usleep(20000);
  qv::updater::DiskBuild disk = qv::updater::DiskBuildMatchesRunning(argv[2]);
  std::printf("disk: matches=%d line=%s err=%s\n", disk.matches ? 1 : 0, disk.line.c_str(),
              disk.err ? disk.err->message().c_str() : "");
  auto st = qv::updater::SpawnSelfUpdate(argv[5]);
  std::printf("spawn: %s\n", st ? "ok" : st.error().message().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "-swapped") return swapped(argv);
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
