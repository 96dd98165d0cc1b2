// quorvane-fw: the privileged helper. Main runs one command and returns the
// process's exit status; out and err stand for standard output and error.
#pragma once

#include <iostream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace qv::fw {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRoot = 3;
inline constexpr int kExitNotRoot = 4;
inline constexpr int kExitInstall = 6;
inline constexpr int kExitDetach = 7;
inline constexpr int kExitCaller = 8;

// The set and rule commands and weblog-fds end themselves after this long
// (install and svc wait for the package manager and are exempt).
inline constexpr unsigned kSelfLimitSeconds = 60;

extern const char* const kUsage;
extern const char* const kNotRoot;
extern const char* const kWeblogRefusal;
extern const char* const kCallerRefused;

// "quorvane-fw <version> (<build>) iface=1 euid=<euid>" and a line feed.
std::string versionLine();

// True when the caller may have this set-user-ID program act for it: its
// real user id is 0, or its real or a supplementary group owns the file
// (given by the program's own path).
bool callerPermitted(const std::string& self = "/proc/self/exe");

// Leaves nothing of the caller's process state to this run or its children:
// every signal back to its default action and none blocked, umask 022, "/" as
// the working folder, descriptors above 2 closed, and 0 to 2 open (on
// /dev/null where the caller closed them, so no file this run opens can take
// their place).
void resetProcessState();

// Makes every user and group id 0 and root's group the only supplementary
// one, unless they already are; the system's error text on failure.
Status becomeRoot();

// Whether the word ends itself after kSelfLimitSeconds.
bool selfLimited(const std::string& word);

// Everything after start-up's environment clearing and root takeover: the
// command word and its arguments (argv without the program name).
// in is standard input (the addresses of sync).
int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::istream& in = std::cin);

// weblog-fds: the open-log-file report on out; 0, or 2 when /proc cannot be listed.
int runWeblogFDs(std::ostream& out, const std::string& procRoot = "/proc");

}  // namespace qv::fw
