// The service program's record: lifecycle, run loop, notifier slot and
// background sends.
#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/daemon/daemon.h"

namespace qv::daemon {

// Runs the service on one loop thread: run does the start-up steps, starts the console if enabled
// and one thread per existing schedule, then blocks until stop is requested. The schedule threads
// share the loop's stop token, so one RequestStop ends them all. The destructor goes through Stop,
// so neither the loop nor a detached background thread that holds this outlives the object.
Program::Program(store::DB* db, config::Config cfg, std::string version, Env e)
    : DB(db), CFG(std::move(cfg)), Version(std::move(version)), env(std::move(e)), hub(NewProgramHub(*this)) {}

Program::~Program() { Stop(); }

std::string Program::dbPath() const { return config::AgentDBPath(&CFG); }

void Program::goBackground(std::function<void()> fn) {
  {
    std::lock_guard lock(bgMu_);
    // Counted before the thread exists, so a later waitBackground cannot see zero while the work
    // has yet to begin.
    ++bgRunning_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(bgMu_);
    --bgRunning_;
    // Notified under the lock, so the waiter cannot return and let the object be destroyed while
    // this thread still uses bgCv_.
    bgCv_.notify_all();
  }).detach();
}

void Program::waitBackground() {
  std::unique_lock lock(bgMu_);
  bgCv_.wait(lock, [this] { return bgRunning_ == 0; });
}

Status Program::Start() {
  if (!DB) return Fail("the service needs its database");
  if (runLoop_.joinable()) return Fail("the service is already running");
  // A stop source stays stopped once requested, so each start takes a fresh one, before the new
  // thread reads its token.
  Exit = std::stop_source();
  runLoop_ = std::thread([this] { run(); });
  return {};
}

void Program::RequestStop() {
  if (Exit.stop_possible()) Exit.request_stop();
}

void Program::Join() {
  if (runLoop_.joinable()) runLoop_.join();
  waitBackground();
}

void Program::Stop() {
  RequestStop();
  Join();
}

void Program::run() {
  const std::stop_token exit = Exit.get_token();
  {
    std::shared_ptr<notify::Notifier> n = notify::Notifier::NewWithDB(*DB, CFG, env.notify);
    if (n->Enabled()) log::Line("INFO: notification dispatcher enabled");
    setNotifier(std::move(n));
  }
  announcePastRecovery();
  (void)notify::DrainPending(DB, notify::PendingDir(dbPath()));
  hub->ReportLastUpgrade(Version);
  checkPackageEmergency();
  hub->PruneUpdateDirAtStartup();
  markBinaryVersion(DB, Version, env.clock);

  const ScheduleConfig sc = ReadScheduleConfig(CFG);
  if (!sc.consoleEnabled) {
    log::Line("INFO: local web console disabled ([console] enabled=false); running headless");
  } else {
    log::Printf("INFO: starting Quorvane console web server on {}", sc.listenAddr);
    console_ = std::make_unique<ConsoleServer>(sc.listenAddr, Router);
    console_->Start();
  }

  std::vector<std::thread> tasks;
  for (auto& s : schedules(sc)) {
    if (!s.exists) continue;
    tasks.emplace_back([this, exit, s = std::move(s)] { RunOnTiming(s.timing, s.work, *env.time, exit); });
  }

  {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so only a stop ends this wait, at once if already
    // requested.
    cv.wait(lock, exit, [] { return false; });
  }
  log::Line("INFO: shutting down Quorvane daemon service...");
  Router->Stop();
  if (console_) (void)console_->Shutdown(std::chrono::seconds(5));
  // Each task finishes its run in progress and ends at its wait.
  for (auto& t : tasks) t.join();
  console_.reset();
}

}  // namespace qv::daemon
