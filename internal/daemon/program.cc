// The service program's record: the notifier slot and background tasks.
#include <thread>

#include "internal/daemon/daemon.h"

namespace qv::daemon {

Program::Program(store::DB* db, config::Config cfg, std::string version, Env e)
    : DB(db), CFG(std::move(cfg)), Version(std::move(version)), env(std::move(e)) {}

Program::~Program() { waitBackground(); }

std::string Program::dbPath() const { return config::AgentDBPath(&CFG); }

void Program::goBackground(std::function<void()> fn) {
  {
    std::lock_guard lock(bgMu_);
    ++bgRunning_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(bgMu_);
    --bgRunning_;
    bgCv_.notify_all();
  }).detach();
}

void Program::waitBackground() {
  std::unique_lock lock(bgMu_);
  bgCv_.wait(lock, [this] { return bgRunning_ == 0; });
}

}  // namespace qv::daemon
