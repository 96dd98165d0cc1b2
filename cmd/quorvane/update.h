// update: replaces this program's executable on a plain host with the
// newest release of [update] url, checks the new build and the restarted
// service, and keeps it or puts the old one back. One update per executable
// at a time (a lock beside it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane/uninstall.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/httpc/httpc.h"
#include "internal/notify/notify.h"
#include "internal/updater/updater.h"

namespace qv::quorvane {

// Present on a Synology package install, where update-spk is the way.
inline constexpr std::string_view kPackageInfo = "/var/packages/Quorvane/INFO";

// Failure reasons handed to the rollback and written into its notice.
inline constexpr std::string_view kReasonNoVersion = "原因：換上去的程式無法回報自己的版本。";
inline constexpr std::string_view kReasonWrongVersion = "原因：換上去的程式回報的版本不是預期的那一版。";
inline constexpr std::string_view kReasonHealth = "原因：新版啟動後沒有通過健康檢查。";

// What the command reaches outside itself, with the timings it waits by.
struct UpdateEnv {
  std::string packageInfo = std::string(kPackageInfo);
  // The running executable; empty: as the system reports it.
  std::string executable{};
  // The service handle; none (an error) skips every stop and start.
  ServiceSetup service = uninstallServiceSetup;
  httpc::Options http = updater::HTTPOptions();
  std::chrono::milliseconds settle{1000};       // after each stop
  std::chrono::milliseconds quietLimit{30000};  // for the old console to go quiet after the stop
  std::chrono::milliseconds healthStep{2000};   // before each of the health check's tries
};

// The whole command. Returns 0 on success or when there is nothing to
// install; every failure ends the process with status 1.
int RunUpdate(const config::Config& cfg, std::string_view current, bool allowDowngrade, const UpdateEnv& env = {});

// CheckInstalled of the line read against the wanted version and revision;
// logs and returns the reason key of a failed check, "" when it passes.
std::string verifyInstalled(const updater::VersionLineFunc& read, std::string_view wantedVersion,
                            std::string_view wantedRev);

// The console's address from [web] listen_addr ("127.0.0.1:8092" when
// missing or not a host and port; an empty host is this machine).
std::string consoleAddress(const config::Config& cfg);

// Whether the process pid is the one expected on the console's port.
using ListenerCheck = std::function<bool(pid_t pid)>;
// The processes holding a listening TCP socket (IPv4 or IPv6) on port.
std::vector<pid_t> ListenersOn(int port);

// Up to ten tries, each after step: GET http://<address>/login within 5
// seconds; an answer below 500 (404 included: a base path) passes when a
// process that ours accepts holds the port (any, without ours). The
// command accepts only a process running the installed executable.
bool healthCheck(const config::Config& cfg, std::chrono::milliseconds step = std::chrono::seconds(2),
                 const ListenerCheck& ours = {});

// Whether, within limit, nothing answers on the console's address or what
// answers is not a process that ours accepts.
bool consoleQuiet(const config::Config& cfg, std::chrono::milliseconds limit, const ListenerCheck& ours = {});

// Sends one notice built by text for the notifier's language through the
// command-line notifier, or logs that no channel reached anyone.
void notifyUpdate(const config::Config& cfg, const std::function<std::string(const notify::Notifier&)>& text);

// For failures before anything changed: records line as the last attempt's
// error, clears the update cover, logs line and ends with status 1.
[[noreturn]] void fatalNoUpdate(const config::Config& cfg, std::string_view line);
template <typename... Args>
[[noreturn]] void fatalNoUpdatef(const config::Config& cfg, fmt::format_string<Args...> f, Args&&... args) {
  fatalNoUpdate(cfg, fmt::format(f, std::forward<Args>(args)...));
}
void noteAttemptAndClearCover(const config::Config& cfg, std::string_view text);

// The marker an update keeps beside the executable while it works
// ("<P>.updating": "service=untouched" or "service=stopped").
std::string UpdateMarkerPath(const std::string& exe);
// At a start of the program: when the marker of an update is there and no
// update holds the lock, that update was killed. Removes what it left
// beside the executable (never P.bak) and the marker, and, when
// mayStartService and the update had stopped the service, starts the
// service again unless it runs.
void RecoverInterruptedUpdate(const config::Config& cfg, bool mayStartService, const UpdateEnv& env = {});
void clearUpdateCover(const config::Config& cfg);

}  // namespace qv::quorvane
