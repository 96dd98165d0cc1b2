// quorvane-fw: the privileged helper. Main runs one command and returns the
// process's exit status; out and err stand for standard output and error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qv::fw {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRoot = 3;
inline constexpr int kExitNotRoot = 4;

extern const char* const kUsage;
extern const char* const kNotRoot;
extern const char* const kWeblogRefusal;

// Everything after start-up's environment clearing and root takeover: the
// command word and its arguments (argv without the program name).
int Dispatch(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// weblog-fds: the open-log-file report on out; 0, or 2 when /proc cannot be listed.
int runWeblogFDs(std::ostream& out, const std::string& procRoot = "/proc");

}  // namespace qv::fw
