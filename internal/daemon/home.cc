// The home-location lookup: the host's public address and its map position.
#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/classifier/classifier.h"
#include "internal/daemon/daemon.h"
#include "internal/httpc/httpc.h"

namespace qv::daemon {

namespace {
// The longest text form of an IPv6 address takes 45 characters, so 64 bytes hold an address with
// some white space around it, and a long error page is not read in full.
constexpr size_t kEchoMaxBytes = 64;
constexpr auto kEchoTimeout = std::chrono::seconds(10);
}  // namespace

// The result is trimmed in the second case but not judged, so resolveHomeLocation checks it before
// use.
std::string Program::configuredPublicIP() const {
  // Without a handle the never-block reader answers from the file alone.
  std::string ip = blocker::PublicIP(nullptr, CFG, env.clock).IP;
  if (ip.empty()) ip = Trimmed(CFG.Get("net", "public_ip"));
  return ip;
}

// A failed request and a refused answer both come back as an empty string, and neither touches the
// stored echo rows.
std::string Program::askEcho() {
  httpc::Options o;
  o.timeout = kEchoTimeout;
  o.maxBody = kEchoMaxBytes;
  auto r = httpc::Get(env.echoURL, o);
  if (!r) return "";
  std::string answer(TrimSpace(r->Body));
  if (!blocker::PublicIPAcceptable(answer)) return "";
  if (DB) {
    (void)config::SaveSetting(*DB, "net.public_ip_echo", answer);
    (void)config::SaveSetting(*DB, "net.public_ip_echo_at", FormatRFC3339Local(env.clock()));
  }
  return answer;
}

void Program::resolveHomeLocation() {
  // The address the hub reported wins whenever its row exists, even empty.
  auto reported = config::SettingRow(DB, "net.public_ip");
  std::string candidate = Trimmed(reported ? *reported : configuredPublicIP());
  // From here on the candidate is either acceptable or empty, because askEcho judges its own
  // answer.
  if (!blocker::PublicIPAcceptable(candidate)) candidate = askEcho();

  if (candidate.empty()) {
    log::Line(
        "WARNING: home location: cannot determine public IP (the hub has not reported one and the echo service is "
        "unreachable)");
    return;
  }
  // Saved before the lookup, so the address is kept when no coordinates are found, while
  // map.home_auto then keeps its earlier value.
  if (DB) (void)config::SaveSetting(*DB, "map.home_ip", candidate);
  auto loc = classifier::LocateIP(CFG, candidate);
  if (!loc.Found) {
    log::Printf("WARNING: home location: geo lookup found no coordinates for {}", candidate);
    return;
  }
  if (DB) (void)config::SaveSetting(*DB, "map.home_auto", fmt::format("{:.4f},{:.4f}", loc.Lat, loc.Lon));
  log::Printf("INFO: home location resolved: {} -> {:.4f},{:.4f} {}", candidate, loc.Lat, loc.Lon, loc.City);
}

}  // namespace qv::daemon
