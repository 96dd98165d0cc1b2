// The service layer: registers the program with the host's service manager
// (systemd, upstart, OpenRC or SysV init, detected as the managers themselves
// are), controls and queries that registration, and runs the program as the
// service until the manager or a signal stops it.
//
// Every manager gets the registered command line word for word: each
// argument is quoted by the rules of the file it lands in (unit file or
// shell), so a path with blanks, quotes or "$" reaches the program as one
// exact argument. The files written are owned by root and writable by
// nobody else. The manager's tools are found through PATH.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::svcctl {

// ---- names the host's service managers know the service by (the restart
// request of the database recovery looks for the same files) ----
inline constexpr std::string_view kName = "Quorvane";
inline constexpr std::string_view kDisplayName = "Quorvane Service";
inline constexpr std::string_view kDescription =
    "Quorvane Web Console and Periodic Background Threat Protection Service";

inline constexpr std::string_view kSystemdRunDir = "/run/systemd/system";  // present while systemd runs
inline constexpr std::string_view kSystemdUnit = "/etc/systemd/system/Quorvane.service";
inline constexpr std::string_view kSystemdPackagedUnit = "/lib/systemd/system/Quorvane.service";
inline constexpr std::string_view kSystemdUnitName = "Quorvane.service";
inline constexpr std::string_view kUpstartJobDir = "/etc/init";
inline constexpr std::string_view kUpstartJob = "/etc/init/Quorvane.conf";
inline constexpr std::string_view kOpenRCRunDir = "/run/openrc";  // present while OpenRC runs
inline constexpr std::string_view kInitDir = "/etc/init.d";
inline constexpr std::string_view kInitScript = "/etc/init.d/Quorvane";  // SysV and OpenRC
inline constexpr std::string_view kPidFile = "/var/run/Quorvane.pid";     // SysV and OpenRC
inline constexpr std::string_view kLogFile = "/var/log/Quorvane.log";     // SysV and OpenRC output

// What the manager is asked to run under the names above.
struct Config {
  std::string Executable;              // absolute path of the program
  std::vector<std::string> Arguments;  // after the program, each one word
};

enum class State { kUnknown, kRunning, kStopped };

// The registration is missing (status, and every action but install).
inline const Sentinel kNotInstalled{"the service is not installed"};
// The host runs none of the managers served here.
inline const Sentinel kNoManager{
    "no service manager found on this host (looked for systemd, upstart, OpenRC and SysV init)"};

// The program the service runs. Start returns once the program runs on tasks
// of its own; Stop asks them to end and returns at once.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual Status Start() = 0;
  virtual Status Stop() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // "systemd", "upstart", "openrc" or "sysv".
  virtual std::string_view Manager() const = 0;
  virtual qv::Status Install() = 0;
  virtual qv::Status Uninstall() = 0;
  virtual qv::Status Start() = 0;
  virtual qv::Status Stop() = 0;
  virtual qv::Status Restart() = 0;
  virtual Result<State> Status() = 0;

  // Starts the program, waits for SIGINT or SIGTERM (the way every manager
  // here asks a service to stop), stops the program and returns Stop's error
  // (or Start's). The two signals are blocked in the calling thread first;
  // threads started afterwards inherit that, so call it before the program
  // has started threads of its own.
  qv::Status Run();

 protected:
  Service(Interface* prog, Config cfg) : prog_(prog), cfg_(std::move(cfg)) {}
  Interface* prog_;
  Config cfg_;
};

// The manager this host runs: systemd when /run/systemd/system exists, else
// upstart when initctl answers as upstart and /etc/init exists, else OpenRC
// when /run/openrc exists, else SysV init when /etc/init.d exists, else the
// kNoManager error. prog may be null when the handle is only used to control
// or query the registration.
Result<std::unique_ptr<Service>> New(Interface* prog, Config cfg);

// A handle for a host without a service manager (a container whose main
// process is the service): Run works as anywhere else; every action and
// Status fail with kNoManager.
std::unique_ptr<Service> Standalone(Interface* prog, Config cfg);

// One of "start", "stop", "restart", "install", "uninstall"; any other word
// is an unknown action.
Status Control(Service& s, std::string_view action);

// Logs the one status line ("INFO: service is running", ...). Never fails.
void ReportStatus(Service& s);

// ---- quoting (shared with the restart request) ----

// The text as one POSIX shell word: left as it is when it holds only
// letters, digits and "/._-", else in single quotes.
std::string ShellWord(std::string_view s);
// The text as one word of a systemd command line: in double quotes, with
// "\", '"', "$" and "%" escaped.
std::string UnitWord(std::string_view s);

}  // namespace qv::svcctl
