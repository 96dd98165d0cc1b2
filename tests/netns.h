// The network namespace of a test that runs the built service: fresh, with
// its loopback up, entered by the test process, so the service and the
// stand-ins it talks to reach nothing but each other.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"

namespace qv::testing {

// Enters a fresh network namespace (kept in ns) with its loopback up, after
// checking that the service can also get the private mount namespace
// RunWithEmptyVarLog gives it. Returns why this host cannot; "" when it can.
inline std::string EnterServiceNetns(std::unique_ptr<blocker::testing::FreshNetns>& ns) {
  ns = std::make_unique<blocker::testing::FreshNetns>();
  if (!ns->Entered()) return "needs a fresh network namespace: " + ns->Reason();
  auto probe = proc::Run({.args = {"unshare", "-m", "true"}, .timeout = std::chrono::seconds(10)});
  if (!probe || !probe->Success()) return "cannot create a private mount namespace here";
  blocker::testing::IP("link set lo up");
  return "";
}

}  // namespace qv::testing
