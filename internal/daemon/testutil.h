// Test helper of the daemon package: clocks the test drives.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "internal/daemon/schedule.h"

namespace qv::daemon::testing {

// Simulated time for one thread: a wait jumps both clocks to its moment at
// once (unless stop was requested), and work "takes time" by Advance. The
// wall clock can also be set on its own, at once (SetWallBy) or when the
// monotonic clock passes a moment (SetWallAt), as an operator or time sync
// sets it. Every wait is recorded, and onWait (when set) sees the moment
// before the clocks move, so a test can request stop in the middle of a wait.
class FakeTimebase : public Timebase {
 public:
  explicit FakeTimebase(TimePoint start) : wall_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  MonoPoint Mono() override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  bool WaitUntil(std::stop_token st, MonoPoint at) override {
    {
      std::lock_guard lock(mu_);
      waits.push_back(at);
    }
    if (onWait) onWait(at);
    if (st.stop_requested()) return false;
    std::lock_guard lock(mu_);
    if (at > mono_) move(at - mono_);
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    move(d);
  }
  // Sets the wall clock by d (back when negative); the monotonic one stays.
  void SetWallBy(Duration d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  // The same once the monotonic clock passes `when`.
  void SetWallAt(MonoPoint when, Duration d) {
    std::lock_guard lock(mu_);
    sets_.push_back({when, d});
  }

  std::function<void(MonoPoint at)> onWait;
  std::vector<MonoPoint> waits;

 private:
  struct pendingSet {
    MonoPoint when;
    Duration by;
  };
  void move(Duration d) {
    const MonoPoint to = mono_ + d;
    std::erase_if(sets_, [&](const pendingSet& s) {
      if (s.when > to) return false;
      wall_ += std::chrono::duration_cast<TimePoint::duration>(s.by);
      return true;
    });
    mono_ = to;
    wall_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

  std::mutex mu_;
  TimePoint wall_;
  MonoPoint mono_{std::chrono::hours(1000)};
  std::vector<pendingSet> sets_;
};

}  // namespace qv::daemon::testing
