// The web server processes of this host and the files they hold open, read
// from /proc. Both programs walk /proc through this one function: the
// collector's completeness check directly, and the privileged helper
// quorvane-fw when the collector lacks the rights to look.
//
// No database, configuration or logging: the helper links this library and
// little else. Every failure along the walk (a process that ended, a
// descriptor directory refused) is counted or skipped; the walk never stops
// half-way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qv::webproc {

// The nine process names (the trimmed content of /proc/PID/comm) that mark
// a web server.
bool IsWebServerComm(std::string_view name);

// One look at the processes.
struct Scan {
  // A process that ended between the listing of /proc and the reading of
  // its entries is gone: it counts nowhere below, not as unreadable.
  std::vector<std::string> webProcs{}; // name of every web server process, one entry per process
  int commUnreadable = 0;              // process directories whose name file could not be read
  int fdReadable = 0;                  // web server processes whose descriptor directory was listed
  int fdDenied = 0;                    // ... whose descriptor directory was refused
  std::vector<std::string> openPaths{};// absolute paths those processes hold open (see Walk)
  int pipes = 0;                       // web server descriptors that are pipes
  int readlinks = 0;                   // descriptor links read, successful or not
  int stats = 0;                       // file examinations made by the same-file test
  std::chrono::nanoseconds elapsed{0};
  bool listed = false;                 // the process directory could be listed at all
};

struct Options {
  std::string root = "/proc";
  // Each path once (first occurrence) instead of once per descriptor.
  bool distinctPaths = false;
};

// Walks the numeric entries of root in name order. A descriptor's target is
// kept when it is an absolute path outside /dev/, not a deleted file, and
// names the very file the descriptor is open on as this process sees the file
// system (same device and inode): a file that a process in another mount
// namespace holds open under a path that means something else here is left
// out. Targets beginning with "pipe:" are counted as pipes.
Scan Walk(const Options& opts = {});

// Whether the descriptor link and the path name the same file (two
// examinations, each counted in stats).
bool SameFile(const std::string& link, const std::string& target, Scan& scan);

}  // namespace qv::webproc
