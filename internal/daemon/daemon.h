// The service program: its record (Program) and the operations that tell the
// operator about the host itself: the daily database check and its damage
// marker, notice and restart request, the start-up notices of a past recovery
// and of a hand-restored package, the record of the running version, and the
// home-location lookup. The run loop and its schedules call them.
//
// Ownership: Program borrows the database handle (the run command opens it
// before the service starts and closes it after the record is gone) and owns
// a copy of the configuration. Every line goes to the process logger
// (internal/base/log). Notices started by an operation run on threads of
// their own; the record waits for them when it is destroyed.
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

#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/notify/notify.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"

namespace qv::web {
class Router;  // the console's request handler, defined by the console
}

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
  std::shared_ptr<web::Router> Router; // built by the run command, served by the console server
  const std::string Version;
  std::stop_source Exit{std::nostopstate};  // the stop signal; created by Start, requested once by Stop
  const Env env;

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
  // true when it passed. On damage: the marker beside the database, the
  // warning "database_damaged", one notice and one restart request per marker.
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

  std::mutex bgMu_;
  std::condition_variable bgCv_;
  int bgRunning_ = 0;  // guarded by bgMu_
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
