// Child processes: an argument vector (never a shell), optional standard
// input, captured standard output and error, a time limit.
//
// Run blocks the calling thread until the child has ended and both output
// pipes are closed. The child runs in its own process group so that a time
// limit ends it together with anything it started. Safe to call from several
// threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::proc {

struct Options {
  // args[0] is the program: a path, or a bare name looked up in PATH.
  std::vector<std::string> args{};
  // The file to start when it is not args[0] (which the child then sees as
  // its name only): a path, never looked up in PATH.
  std::string program{};
  // Written to the child's standard input, which is then closed; without it
  // the child reads /dev/null.
  std::optional<std::string> stdinData{};
  // The child's whole environment ("NAME=value" entries); without it the
  // child inherits this process's environment.
  std::optional<std::vector<std::string>> env{};
  // The child's working directory; empty keeps this process's.
  std::string dir{};
  // After this long the child's process group is killed (SIGKILL); zero
  // means no limit.
  std::chrono::milliseconds timeout{0};
  // Standard error goes into the same capture as standard output.
  bool mergeStderr = false;
  // When the time limit's kill cannot end the child (a set-user-ID child that
  // made all its ids 0 may not be signalled by this process), return at once
  // with timedOut instead of waiting for it; the child is reaped by a later
  // Run (or ReapAbandoned) once it ends by itself.
  bool reapLater = false;
  // StartDetached only: where the child's standard output and error go; -1
  // keeps this process's, kDevNull connects /dev/null, any other value is a
  // descriptor of this process that the child gets as its own.
  int outFd = -1;
  int errFd = -1;
};
inline constexpr int kDevNull = -2;

struct Output {
  std::string out;  // standard output (and standard error when merged)
  std::string err;  // standard error when not merged
  // The exit status, or -1 when a signal ended the child or its status was
  // lost (this process ignores SIGCHLD, so the kernel reaped the child).
  int exitCode = -1;
  int signal = 0;  // the signal that ended the child, else 0
  bool timedOut = false;

  bool Success() const { return exitCode == 0; }
};

// Starts the child, feeds it, collects its output and waits for it. An error
// means the child could not be started ("start <program>: <cause>"); a child
// that ran and failed, was killed or timed out is an Output, not an error.
Result<Output> Run(const Options& opts);

// Reaps the children that Run left behind under reapLater and that have
// ended since; Run calls it on every start.
void ReapAbandoned();

// Text of a finished child's end for messages: "exit status 3",
// "signal: killed", "timed out after 15s", "exit status unknown".
std::string Describe(const Output& out, std::chrono::milliseconds timeout = {});

// Where the program name would be started from: a name with a "/" is taken
// as it is; a bare name is looked up in each folder of PATH ("" means the
// working directory). Only an executable regular file counts. The error
// reads "executable file not found in $PATH" (or the file's own error for a
// path).
Result<std::string> LookPath(std::string_view name);

// Starts a child that outlives this process and its process group
// (detach.cc): args, program, env and dir as for Run; the child runs in a
// session of its own, with this process's standard output and error (or
// those outFd and errFd name) and
// standard input from /dev/null. Returns once it runs; a background thread
// reaps it and nothing looks at its status. Error: "start <program>: <cause>".
Result<pid_t> StartDetached(const Options& opts);

// One version 1 hierarchy line of /proc/<pid>/cgroup.
struct CgroupEntry {
  std::string Raw;    // the controller field as written
  std::string Mount;  // root joined with the first controller, or the name after "name="
  std::string Rel;    // the group path within the hierarchy
  bool Named = false;
};

// The version 1 lines of a cgroup file (the unified line has no controller
// and gives none), in their order.
std::vector<CgroupEntry> ParseCgroupFile(std::string_view text, std::string_view root);

// Moves this process to the root group of every control-group hierarchy it
// is in below root (version 1 controllers, named hierarchies and the
// unified one), so that a service manager that stops a service by its group
// no longer reaches it. Only root may; for anyone else, and on a kernel
// without control groups, it does nothing. Error: "leave control groups: "
// and each hierarchy's fault.
Status LeaveControlGroups(std::string_view root = "/sys/fs/cgroup");

// This process's environment as "NAME=value" entries.
std::vector<std::string> Environ();
// Sets NAME in env (replacing an existing entry), or removes it.
void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value);
void UnsetEnv(std::vector<std::string>& env, std::string_view name);

}  // namespace qv::proc
