// The service program: its record (Program), the run loop with the console
// listener and one task per schedule (the table in schedules.cc), the
// detection pass with its step health, and the operations that tell the
// operator about the host itself: the daily database check and its damage
// marker, notice and restart request, the start-up notices of a past recovery
// and of a hand-restored package, the record of the running version, and the
// home-location lookup.
//
// Ownership: Program borrows the database handle (the run command opens it
// before Start and closes it only after Stop has returned) and owns a copy of
// the configuration. Every line goes to the process logger
// (internal/base/log). Notices started by an operation run on threads of
// their own; Stop and the destructor wait for them.
//
// Lifecycle: Start launches the run loop on a thread of its own; Stop
// requests the end and waits until every task has finished its run in
// progress and ended at its wait, the console is shut down (5 seconds at
// most for open requests) and the notices being sent are out. Only then may
// the handles be closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/analyzer/analyzer.h"
#include "internal/analyzer/turns.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/daemon/console.h"
#include "internal/daemon/hub.h"
#include "internal/daemon/schedule.h"
#include "internal/notify/notify.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"

namespace qv::daemon {

// The public address echo service: answers a plain GET with the caller's
// address as text.
inline constexpr std::string_view kEchoURL = "https://api.ipify.org";

// What the service reaches outside its database and configuration. The
// defaults are the production ones; tests point them at their own folders and
// local servers.
struct Env {
  std::string serviceRoot;  // prefix under which service managers are probed ("" on a real host)
  std::string echoURL = std::string(kEchoURL);
  std::string emergencyMarker = std::string(updater::kEmergencyMarkerPath);
  Clock clock = SystemClock();
  // What the schedules wait on; its Now should agree with clock.
  std::shared_ptr<Timebase> time = SystemTimebase();
  notify::Env notify;  // syslog sockets and SMTP trust of every notifier
  agent::Env hub;      // the hub's CA and the identity files of the hub link
  // The automatic update's ways out of this process: the update child of a
  // plain host (given the configuration file's path), the hand-over to the
  // package upgrade script, and the end of the process after it.
  std::function<Status(const std::string& configPath)> spawnUpdate = updater::SpawnSelfUpdate;
  std::function<Status(const updater::UpgradeLaunch&)> launchUpgrade = [](const updater::UpgradeLaunch& l) {
    return updater::LaunchSPKUpgrade(l);
  };
  std::function<void()> exitForUpgrade = exitNow;
  // Where the package's update folder is (the report marker of the last
  // upgrade lives there).
  std::string packageUpdateDir = std::string(updater::kUpdateDir);

  // Flushes the standard streams and ends the process with status 0 at once.
  [[noreturn]] static void exitNow();
};

// The standing warning of a detection pass that has waited a whole period
// for its turn: the holder and since when.
inline constexpr std::string_view kWarnPassStalled =
    "⛔ 偵測已停擺：另一個程序（%s）自 %s 起佔用偵測的輪次，在它結束前不會偵測或封鎖任何位址";
// Records the keys the service puts into standing-warning slots.
void RegisterWarningIDs();

class Program;

// What one detection pass carries from step to step.
struct PassState {
  std::shared_ptr<notify::Notifier> notifier;  // the pass's notifier
  analyzer::RunResult detection;
  bool detected = false;  // detection ran without an error
  blocker::FillResult fill;
};

// One step of the detection pass. The pass runs every step in list order;
// a step whose error is logged gets failPrefix + the error's text, then its
// finish (given the step's outcome) runs, then a counted step reports the
// outcome to step health under its name.
struct PassStep {
  std::string name;        // the step-health key
  bool counted = true;     // reported to step health
  bool afterDetection = false;  // runs only when detection succeeded
  std::string failPrefix;  // "" : the step logs its own failure
  std::function<Status(Program&, PassState&)> run;
  std::function<void(Program&, PassState&, const Status&)> finish;  // may be empty
};

// The steps of the pass in order: "log collection", "threat detection" (its
// finish sends the block notices), "app error check", "aggregation", "IP
// classification", "firewall sync".
std::vector<PassStep> DefaultPassSteps();

// One schedule of the service: whether its task exists in this run, when it
// runs and what it runs (with its reason: "", "daily" or the catch-up one).
struct Schedule {
  std::string name;
  bool exists = true;
  Timing timing;
  std::function<void(std::string_view reason)> work;
};

class Program {
 public:
  Program(store::DB* db, config::Config cfg, std::string version, Env env = {});
  // Waits for the notices still being sent.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  store::DB* DB = nullptr;             // writable, one connection; may be null (service status)
  const config::Config CFG;            // only read
  std::shared_ptr<RequestHandler> Router = NewEmptyRouter();  // built by the run command, served by the console
  const std::string Version;
  std::stop_source Exit{std::nostopstate};  // the stop signal; created by Start, requested once by Stop
  const Env env;
  std::shared_ptr<HubLink> hub;        // the hub link and updates; NewProgramHub unless replaced before Start
  std::vector<PassStep> passSteps = DefaultPassSteps();  // replaced only before Start
  // The detection pass's period (set by schedules()): a pass that has waited
  // this long for its turn is stalled (passStalled).
  std::chrono::milliseconds passInterval = std::chrono::minutes(5);

  // ---- lifecycle ----

  // Creates Exit and starts the run loop on a thread of its own.
  Status Start();
  // Requests the end (closes Exit once) and returns at once.
  void RequestStop();
  // Waits for the run loop, every task and every notice being sent.
  void Join();
  // RequestStop, then Join.
  void Stop();

  // ---- the work ----

  // The run loop: start-up steps, console, schedule tasks, wait for Exit,
  // shutdown line, console shutdown, tasks joined.
  void run();
  // The schedule table in start order, built on the run loop: values read
  // "once when the task starts" are read here.
  std::vector<Schedule> schedules(const ScheduleConfig& sc);
  // One scheduled detection pass.
  void detectionPass();
  // A detection pass has waited passInterval for the turn that another
  // pass holds (asked: when it began to wait): the WARNING naming the
  // holder, the standing warning "pass_stalled" and one notice.
  void passStalled(const analyzer::TurnHolder& holder, TimePoint asked);
  // A pass runs again: the stall's warning is cleared.
  void passRunsAgain();
  // The scheduled sync's outcome record and alert (finish of "firewall sync").
  void recordScheduledSync(PassState& st, const Status& err);
  // Counts a step's consecutive failures; notices at the third and on recovery.
  void stepHealth(std::string_view step, const Status& outcome);
  // One maintenance run (reason in the start line).
  void maintenanceRun(std::string_view reason);
  // After a pass or a maintenance run: SQLite's page caches and the freed
  // heap go back to the system, so the idle service stays small.
  void giveBackMemory();

  // ---- the notifier slot: read and replaced atomically; a send in flight
  // keeps the notifier it took ----
  std::shared_ptr<notify::Notifier> notifier() const { return notifier_.load(); }
  void setNotifier(std::shared_ptr<notify::Notifier> n) { notifier_.store(std::move(n)); }

  // ---- step health: step name -> consecutive failures, touched only under
  // its lock ----
  template <typename F>
  auto withHealth(F&& f) {
    std::lock_guard lock(healthMu_);
    return f(health_);
  }

  // ---- health and start-up notices ----

  // The database file's integrity check at the head of every maintenance run:
  // true when it passed. On damage (the engine's verdict on the content, or no file): the
  // marker beside the database, the warning "database_damaged", one notice
  // and one restart request per marker. A check that could not be made is
  // logged and nothing else: false, no marker, no restart.
  bool checkDatabaseHealth();
  // A damage marker lies beside the database.
  bool databaseDamaged() const;
  // Raises the past-recovery warning when the recovery rows are all there.
  void announcePastRecovery();
  // Raises "package_emergency" when the EMERGENCY marker says the package runs
  // a hand-restored executable.
  void checkPackageEmergency();
  // Finds the host's public address and map position and stores them.
  void resolveHomeLocation();

  // ---- automatic update (autoupdate.cc) ----

  // May an automatic update run now? Records or clears the held-back reason.
  bool evaluateAutoUpdate();
  // One automatic update attempt; on a package host a successful hand-over
  // ends the process.
  void runAutoUpdate();
  // The threat feed and the fleet blocklist, fetched before an update.
  void refreshThreatDataBeforeUpdating();
  // The package host's attempt, up to the hand-over to the upgrade script.
  void runAutoUpdateSPK();
  // On a package host, sends the finished upgrade's log once per log that
  // names the running version.
  void ReportLastUpgrade(std::string_view runningVersion);

  // ---- supply ----

  // The threat feed's fetch function when this host is bound to a hub (an
  // API key stored and the hub client configured); else none and "this host
  // is not bound to a hub".
  std::pair<agent::SupplyFetch, std::string> supplySource();

  // Runs fn on a thread of its own (notices the caller does not wait for).
  void goBackground(std::function<void()> fn);
  // Returns once every background task has ended.
  void waitBackground();

 private:
  std::string dbPath() const;
  // The configured public address: [blocklist] public_ip as the never-block
  // list reads it, then [net] public_ip.
  std::string configuredPublicIP() const;
  std::string askEcho();

  std::atomic<std::shared_ptr<notify::Notifier>> notifier_;
  std::mutex healthMu_;
  std::map<std::string, int> health_;  // guarded by healthMu_
  std::atomic<bool> stalled_{false};   // a detection pass was stalled and none has run since

  std::mutex bgMu_;
  std::condition_variable bgCv_;
  int bgRunning_ = 0;  // guarded by bgMu_

  std::thread runLoop_;
  std::unique_ptr<ConsoleServer> console_;  // created and destroyed on the run loop
};

// Records since when the running version is installed: "install.binary_version"
// and "install.binary_since" (now), unless the version is already the
// recorded one. Nothing without a handle or with an empty version.
void markBinaryVersion(store::DB* db, std::string_view version, const Clock& clock = SystemClock());

// Settings rows: the value ("" without a handle or row, or on a read error);
// an upsert stamping updated_at (nothing without a handle, errors dropped);
// a time as database time text.
std::string settingText(store::DB* db, std::string_view name);
void putSettingText(store::DB* db, std::string_view name, std::string_view value);
void stampSetting(store::DB* db, std::string_view name, TimePoint t);

}  // namespace qv::daemon
