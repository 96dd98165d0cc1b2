// Test helper of the daemon package: a clock the test drives.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "internal/daemon/schedule.h"

namespace qv::daemon::testing {

// Simulated time for one thread: a wait jumps the clock to its moment at
// once (unless stop was requested), and work "takes time" by Advance. Every
// wait is recorded, and onWait (when set) sees the moment before the clock
// moves, so a test can request stop in the middle of a wait.
class FakeTimebase : public Timebase {
 public:
  explicit FakeTimebase(TimePoint start) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(std::stop_token st, TimePoint at) override {
    {
      std::lock_guard lock(mu_);
      waits.push_back(at);
    }
    if (onWait) onWait(at);
    if (st.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (at > now_) now_ = at;
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

  std::function<void(TimePoint at)> onWait;
  std::vector<TimePoint> waits;

 private:
  std::mutex mu_;
  TimePoint now_;
};

}  // namespace qv::daemon::testing
