// Pieces the manager bindings share; not for other packages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/svcctl/svcctl.h"

namespace qv::svcctl {

bool exists(std::string_view path);

// Writes a file that the manager runs as root: owned by root, with mode
// (writable by the owner alone), replaced in one rename.
qv::Status writeRootFile(const std::string& path, std::string_view text, mode_t mode);

// Removes a registration file; a missing one is no error.
qv::Status removeFile(const std::string& path);

// Runs a manager tool (found through PATH) and returns its output; a tool
// that cannot be started or ends with a status other than 0 is an error
// naming the command, how it ended and what it wrote.
Result<proc::Output> tool(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(120));
// The same, but a finished child is returned whatever its status.
Result<proc::Output> toolAnyStatus(std::vector<std::string> args,
                                   std::chrono::seconds timeout = std::chrono::seconds(120));

// The same for a call whose output nobody reads.
qv::Status runTool(std::vector<std::string> args);

// kNotInstalled unless the registration file is there.
qv::Status registered(std::string_view file);
// The error of an install over an existing registration file.
qv::Status notRegistered(std::string_view file);

// Writes a registration file, then tells the manager about it with announce;
// when the manager refuses, the file is removed again, so the next install
// does not find a half-made registration in its way.
qv::Status installRegistration(std::string_view file, std::string_view text, mode_t mode,
                               const std::function<qv::Status()>& announce);

// Writes the init script (SysV, OpenRC) and registers it with the
// manager's tool; a refused registration leaves no script behind.
qv::Status installInitScript(std::string_view text, std::vector<std::string> registration);

// The command line as shell words, joined by blanks.
std::string shellCommand(const Config& cfg);

// The contents of each manager's registration file.
Result<std::string> systemdUnit(const Config& cfg);
std::string sysvScript(const Config& cfg);
std::string upstartJob(const Config& cfg);
std::string openrcScript(const Config& cfg);

std::unique_ptr<Service> newSystemd(Interface* prog, Config cfg);
std::unique_ptr<Service> newUpstart(Interface* prog, Config cfg);
std::unique_ptr<Service> newOpenRC(Interface* prog, Config cfg);
std::unique_ptr<Service> newSysV(Interface* prog, Config cfg);

// Whether initctl on PATH answers as upstart.
bool upstartRuns();

}  // namespace qv::svcctl
