// The firewall sync pass, its restatement of the counts in blocked addresses,
// the firewall lock that keeps passes apart, and the clearing of every
// firewall object this program installs.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"

namespace qv::blocker {

namespace {

std::mutex& processLock() {
  static std::mutex mu;
  return mu;
}

// How many firewall locks this thread holds: only the outermost one locks.
thread_local int locksHeld = 0;

// The mechanism the last recorded sync loaded keeps dropping what it held
// once another one has taken over: after the new one's first good load its
// objects go, once (the next recorded sync names the new mechanism).
void retireEarlierMechanism(store::DB& db, std::string_view type) {
  // A process that can reach no mechanism at all cannot remove anything.
  if (type == "none" && Status().Fallback) return;
  const std::string earlier = settingValue(&db, kLastBackendSetting);
  if (earlier.empty() || earlier == type || earlier == "none") return;
  log::Printf("INFO [blocker] firewall backend changed from {} to {}: removing the {} objects", earlier, type, earlier);
  if (auto st = clearMechanism(earlier); !st) {
    log::Printf("WARN [blocker] clearing the {} objects: {}", earlier, st.error());
  }
}

}  // namespace

qv::Status clearMechanism(std::string_view type) {
  if (type == "nftables") return nftProbeUncached() ? NftBlocker(16).ClearTables() : qv::Status{};
  if (type == "ipset") {
    ipsetTier tier = chooseIpsetTier();
    return tier.err ? qv::Status{} : IpsetBlocker(tier.setType).Clear();
  }
  if (type == "iptables") {
    if (!iptablesProbe() || !MissingIptablesTools().first.empty()) return {};
    return IptablesBlocker().Clear();
  }
  return {};
}

std::string firewallLockPath(const config::Config& cfg) { return config::AgentDBPath(&cfg) + ".fwlock"; }

firewallLock::firewallLock(const std::string& lockPath) {
  if (locksHeld++ > 0) return;
  held_ = std::unique_lock(processLock());
  if (lockPath.empty()) return;
  fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // No folder for the database yet means no other process works on it.
    if (errno != ENOENT) log::Printf("WARN [blocker] cannot open the firewall lock {}: {}", lockPath, std::strerror(errno));
    return;
  }
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    log::Printf("WARN [blocker] cannot lock {}: {}", lockPath, std::strerror(errno));
    break;
  }
}

firewallLock::~firewallLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor releases the lock
  --locksHeld;
}

void expandCovers(FillResult& r, const CoversMap& covers) {
  const int64_t total = covers.Total();
  if (total == 0) return;
  r.Wanted = total;
  if (!r.BatchErr.empty() && r.Failures.empty()) {
    r.Applied = 0;
    return;
  }
  std::unordered_map<std::string, int64_t> lost;  // target -> the largest covers of its failures
  for (auto& f : r.Failures) {
    if (auto n = covers.Find(f.Target); n && *n > 0) f.Covers = *n;
    auto [it, fresh] = lost.try_emplace(f.Target, f.Covers);
    if (!fresh && f.Covers > it->second) it->second = f.Covers;
  }
  int64_t missing = 0;
  for (const auto& [_, n] : lost) missing += n > 0 ? n : 0;
  r.Applied = total - missing < 0 ? 0 : total - missing;
}

qv::Status SyncFirewallTriggered(store::DB& db, const config::Config& cfg, std::string_view /*trigger*/,
                                 FillResult& result, const Clock& clock) {
  result = {};
  // The probes of a first pass, too, see nf_tables without another pass's
  // writes going on.
  firewallLock lock(firewallLockPath(cfg));
  auto backend = New(cfg);
  const std::string type(backend->Type());
  const std::string setType = type == "ipset" ? Status().SetType : std::string();

  auto targets = ComputeTargets(db, cfg, type, setType, clock);
  if (!targets) return std::unexpected(targets.error());

  log::Printf("INFO [blocker] syncing {} targets to firewall using backend: {}", targets->List.size(), type);
  auto st = backend->Sync(targets->List, result);
  expandCovers(result, targets->Covers);
  result.Backend = type;
  if (st) retireEarlierMechanism(db, type);
  return st;
}

qv::Status SyncFirewall(store::DB& db, const config::Config& cfg, const Clock& clock) {
  FillResult result;
  auto st = SyncFirewallTriggered(db, cfg, "manual", result, clock);
  (void)RecordSync(&db, st, result, "manual", clock);
  return st;
}

SyncAlert RecordSync(store::DB* db, const qv::Status& st, const FillResult& outcome, std::string_view trigger,
                     const Clock& clock) {
  if (!st && outcome.Mode.empty()) return RecordSyncAborted(db, st.error().message(), trigger);
  return RecordSyncOutcome(db, outcome, trigger, clock);
}

qv::Status ClearFirewall(const config::Config& cfg) {
  firewallLock lock(firewallLockPath(cfg));
  auto backend = New(cfg);
  log::Printf("INFO [blocker] clearing all firewall rules (backend: {})", backend->Type());
  auto st = backend->Clear();

  // Objects an earlier backend setting left behind keep dropping packets
  // until they are removed too. Each mechanism is asked only when this host
  // can reach it at all.
  for (std::string_view other : {"nftables", "ipset", "iptables"}) {
    if (other == backend->Type()) continue;
    if (auto e = clearMechanism(other); !e) log::Printf("WARN [blocker] clearing the {} objects: {}", other, e.error());
  }
  return st;
}

}  // namespace qv::blocker
