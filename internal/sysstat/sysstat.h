// One reading of the host's CPU, memory and disk usage from Linux's own
// counters (/proc/stat, /proc/meminfo, statvfs of "/").
//
// The CPU figure is the busy share since the previous reading in this
// process: the previous counters are kept process-wide behind one lock, so
// the first reading of a process has no CPU value. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::sysstat {

struct Reading {
  std::optional<double> CPU, Mem, Disk;  // percentages 0..100; absent when not measurable
};

Reading Collect();

// ---- the parts, with their sources as arguments (for tests) ----

struct cpuCounters {
  uint64_t busy = 0, total = 0;
};
// The aggregate "cpu" line of a /proc/stat file; none when unreadable.
std::optional<cpuCounters> readCPU(const std::string& path);
// Busy share since the previous call (process-wide counters).
std::optional<double> cpuPct(const std::string& path = "/proc/stat");
std::optional<double> memPct(const std::string& path = "/proc/meminfo");
std::optional<double> diskPct(const std::string& path = "/");

}  // namespace qv::sysstat
