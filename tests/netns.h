// The network namespace of a test that runs the built service: fresh, with
// its loopback up, entered by the test process, so the service and the
// stand-ins it talks to reach nothing but each other.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/strings.h"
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

// The program's blocklist set of the family ("ip" or "ip6") as `nft list
// set` prints it, errors included; "" when nft could not be run.
inline std::string NftBlocklistSet(const std::string& family = "ip", const std::string& nft = "nft") {
  auto r = proc::Run({.args = {nft, "list", "set", family, "quorvane", "blocklist"},
                      .timeout = std::chrono::seconds(10),
                      .mergeStderr = true});
  return r ? r->out : std::string();
}

// The elements of such a listing in the order listed: none when it lists
// none, or is no listing of a set.
inline std::vector<std::string> NftElements(std::string_view listing) {
  const size_t open = listing.find("elements = {");
  if (open == std::string_view::npos) return {};
  listing.remove_prefix(open + 12);
  listing = listing.substr(0, listing.find('}'));
  std::vector<std::string> out;
  for (const auto& e : Split(listing, ",")) {
    if (std::string_view t = TrimSpace(e); !t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace qv::testing
