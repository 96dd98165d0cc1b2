// The calling thread in a new, empty network namespace until destroyed, for
// benchmarks that write the kernel firewall.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace qv::bench {

class Netns {
 public:
  Netns() : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = home_ >= 0 && unshare(CLONE_NEWNET) == 0;
  }
  ~Netns() {
    if (entered_) (void)setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

}  // namespace qv::bench
