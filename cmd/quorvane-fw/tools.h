// The system tools the helper runs as root: every one from a fixed absolute
// path, and only after the file and every folder on the way to it passed the
// vetting below. Children get an empty environment.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::fw {

// The file a path leads to once every symbolic link is followed, when each
// folder passed on the way is owned by root and writable by nobody else, and
// the file is a regular file owned by root and writable by nobody else.
// Errors: the system's text for a missing part, "not a regular file",
// "cannot read ownership", "not owned by root", "writable by non-root", and
// for a folder "folder <path> not owned by root" or "folder <path> writable
// by non-root".
Result<std::string> vetted(std::string_view path);

// How a child run ended.
struct runResult {
  bool ok = false;
  int code = -1;     // exit code when it exited, -1 for a signal or no start
  std::string err;   // "<how it ended> (<first output line>)" when not ok
};

// What drives the firewall rule: path as listed (reported in `via`), the
// vetted file behind it, and the leading arguments (applet name, "-w" "5").
struct iptables {
  std::string path;
  std::string file;
  std::vector<std::string> pre;

  // Runs the tool with args, output and error captured together. Exit status
  // 4 (the xtables lock held elsewhere) is retried after pause() up to five
  // attempts in all; every other failure comes back at once.
  runResult run(const std::vector<std::string>& args) const;
};

struct candidate {
  std::string path;
  std::string applet;  // empty for a single-purpose tool
};
// The places iptables (or ip6tables) is looked for, in order.
std::vector<candidate> iptablesCandidates(bool ipv6);

// The first candidate that passes vetting, with its lock-wait arguments when
// it takes them; else "no usable iptables (<path>: <reason>; ...)".
Result<iptables> findIptables(const std::vector<candidate>& candidates);

// The names along a path, without empty and "." ones (".." is kept).
std::vector<std::string> pathComponents(std::string_view path);

// Trimmed, then everything before the first line feed.
std::string firstLine(std::string_view text);

// The pause before retrying a locked tool: 1 s plus up to 2 s at random.
// Tests shorten it.
extern std::chrono::milliseconds (*retryPause)();

}  // namespace qv::fw
