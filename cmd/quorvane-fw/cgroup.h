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

#include "internal/proc/proc.h"

namespace qv::fw {

// One hierarchy line of /proc/<pid>/cgroup, read as the main program reads
// its own.
using cgEntry = proc::CgroupEntry;
inline std::vector<cgEntry> parseProcCgroup(std::string_view text, std::string_view root) {
  return proc::ParseCgroupFile(text, root);
}

// Whether the kernel exposes control groups at all.
bool cgroupfsPresent();

// The parent process id, asked afresh at every use (tests replace it).
extern std::function<pid_t()> parentPid;

int runCgroupDetach(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::fw
