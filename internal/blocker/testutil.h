// Test helpers: a fresh network namespace for the calling thread, the `ip`
// tool run inside it, and configurations from INI text.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"

namespace qv::blocker::testing {

// Moves the calling thread (and every child it starts) into a new, empty
// network namespace for the life of the object, and back afterwards. When
// that is not possible, Entered() is false and Reason() says why.
class FreshNetns {
 public:
  FreshNetns() {
    if (geteuid() != 0) {
      reason_ = "needs root to create a network namespace";
      return;
    }
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      reason_ = std::string("cannot open /proc/self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      reason_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
  }
  ~FreshNetns() {
    if (entered_ && setns(home_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot return to the first network namespace";
    if (home_ >= 0) close(home_);
  }
  FreshNetns(const FreshNetns&) = delete;
  FreshNetns& operator=(const FreshNetns&) = delete;

  bool Entered() const { return entered_; }
  const std::string& Reason() const { return reason_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string reason_;
};

// A configuration parsed from INI text; fails the test when it does not parse.
inline config::Config Cfg(const std::string& ini) {
  auto c = config::Config::Parse(ini, "test.ini");
  EXPECT_TRUE(c.has_value());
  return c.value_or(config::Config{});
}

// Runs `ip` with the arguments (split at blanks); fails the test when it fails.
inline void IP(const std::string& args) {
  proc::Options o;
  o.args = {"ip"};
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      o.args[0] = path;
      break;
    }
  }
  for (auto& a : Split(args, " ")) o.args.push_back(a);
  o.mergeStderr = true;
  o.timeout = std::chrono::seconds(10);
  auto out = proc::Run(o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->Success()) << "ip " << args << ": " << out->out;
}

}  // namespace qv::blocker::testing
