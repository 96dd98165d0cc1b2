// A program run by an end-to-end test: its exit status and what it logged,
// with the logger's date and time taken off each line. For tests only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "tests/hostoverlay.h"

namespace qv::testing {

struct Ran {
  int code = -1;
  std::string log;
};

// Runs argv with the environment env in dir (standard error merged); a
// run that cannot start or outlives limit is a test failure.
inline Ran RunLogged(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& dir,
                     std::chrono::seconds limit) {
  auto r = proc::Run({.args = argv, .env = env, .dir = dir, .timeout = limit, .mergeStderr = true});
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  EXPECT_FALSE(r->timedOut);
  return {r->exitCode, Unstamped(r->out)};
}

}  // namespace qv::testing
