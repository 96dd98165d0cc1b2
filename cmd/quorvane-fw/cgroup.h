// cgroup-detach: moves the process that started the helper (the package
// upgrade script's shell) to the root group of every cgroup version 1
// hierarchy it is in, so that stopping the package's service does not end
// the script that drives the install.
#pragma once

#include <sys/types.h>

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fw {

// One hierarchy line of /proc/<pid>/cgroup.
struct cgEntry {
  std::string Raw;    // the controller field as written
  std::string Mount;  // root joined with the first controller, or the name after "name="
  std::string Rel;    // the group path within the hierarchy
  bool Named = false;
};

// The version 1 lines of a cgroup file (the unified line has no controller
// and gives none), in their order.
std::vector<cgEntry> parseProcCgroup(std::string_view text, std::string_view root);

// Whether the kernel exposes control groups at all.
bool cgroupfsPresent();

// The parent process id, asked afresh at every use (tests replace it).
extern std::function<pid_t()> parentPid;

int runCgroupDetach(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::fw
