// The ip_set backend: the IPv4 targets in one ip_set set, rebuilt through a
// staging set and swapped in whole, and one DROP rule at the head of INPUT
// that consults it. Every kernel step goes through the process's ip_set tier
// (this process, or the set-user-ID helper).
#include <atomic>
#include <mutex>

#include "internal/base/log.h"
#include "internal/blocker/internal.h"
#include "internal/fwnames/fwnames.h"
#include "internal/ipsetnl/ipsetnl.h"

namespace qv::blocker {

namespace {

// Flags that must outlive a single IpsetBlocker, since a new one is built for each pass. ruleSeen
// is set once this process has found or inserted the INPUT rule, which lets a later absence count
// as a removal; legacyDone limits the old chain cleanup to one run.
struct processState {
  std::atomic<bool> ruleSeen{false};
  std::atomic<bool> legacyDone{false};
};

// The function-local static is created at the first call, and C++ makes that step thread-safe.
processState& state() {
  static processState s;
  return s;
}

// A set that is already gone is the wanted end state, so it stays silent; other failures are
// logged and the caller carries on.
void destroyHere(const std::string& name) {
  auto st = ipsetnl::Destroy(name);
  if (!st && !isNotFoundErr(st.error())) log::Printf("WARN [ipset] cannot destroy {}: {}", name, st.error());
}

}  // namespace

// After this the next missing rule counts as a first insertion again, not as one that vanished.
void resetIpsetBackendState() {
  state().ruleSeen = false;
  state().legacyDone = false;
}

std::pair<ipsetSet, ipsetSet> setsFor(std::string_view setType) {
  auto v4 = fwnames::NamesFor(setType, false);
  auto v6 = fwnames::NamesFor(setType, true);
  return {ipsetSet{v4.live, v4.staging, ipsetnl::kInet, "iptables", "IPv4", std::string(setType)},
          ipsetSet{v6.live, v6.staging, ipsetnl::kInet6, "ip6tables", "IPv6", std::string(setType)}};
}

// Both checks go by the message text, so wrapping an error must keep its original words.
bool isExistErr(const qv::Status& err) { return !err && ipsetnl::IsExist(err.error().message()); }
bool isNotFoundErr(const Error& err) { return ipsetnl::IsNotFound(err.message()); }

qv::Status IpsetBlocker::Sync(const std::vector<std::string>& targets, FillResult& result) {
  const auto total = static_cast<int64_t>(targets.size());
  // IPv6 targets are kept from this backend by the target computation.
  const auto fam = splitFamilies(targets);
  auto [v4, v6] = setsFor(typeName());
  // The set comes before the rule because iptables refuses a rule that names a set which does not
  // exist.
  if (auto st = syncSet(v4, fam.v4); !st) {
    result = allOrNothing(total, st);
    return st;
  }
  const int64_t applied = lastApplied;
  auto again = ensureIptablesRule(v4);
  if (!again) {
    qv::Status st = std::unexpected(again.error());
    result = allOrNothing(total, st);
    return st;
  }
  // Older sets and the old chain go only once the new set and its rule are in place, so a failure
  // above leaves the previous blocking untouched.
  retireOtherType();
  if (!state().legacyDone.exchange(true)) {
    IptablesBlocker{}.Clear();
    log::Line("INFO [ipset] one-time legacy iptables chain cleanup finished");
  }
  retireV6(v6);
  // The rule is back by now, yet the pass is reported as failed with nothing applied, so the gap
  // gets noticed. If the rule stays, the next pass succeeds.
  if (*again) {
    qv::Status st = Failf(
        "the INPUT rule pointing at {} was absent again and has been re-inserted: something on this host is removing "
        "it between passes, so the blocklist was not being consulted in the meantime",
        v4.name);
    result = allOrNothing(total, st);
    return st;
  }
  // A short set is still a success: 10 targets with 8 listed give Applied 8. The minimum keeps
  // Applied from exceeding Wanted, so 12 listed would give 10.
  result = FillResult{.Mode = "atomic", .Granularity = "all-or-nothing", .Wanted = total,
                      .Applied = std::min(total, applied)};
  return {};
}

qv::Status IpsetBlocker::syncSet(const ipsetSet& s, const std::vector<std::string>& targets) {
  auto tier = chooseIpsetTier();
  if (tier.err) return FailWrap(*tier.err, "no way to build a set on this host");
  // The set is built with the type its name stands for.
  auto n = tier.ops->syncSet(s, s.typeName.empty() ? tier.setType : s.typeName, targets);
  lastApplied = n ? *n : 0;
  if (!n) return std::unexpected(n.error());
  const auto want = static_cast<int64_t>(targets.size());
  // A shortfall is logged but not returned as an error; Sync passes it on through lastApplied.
  if (*n < want) {
    log::Printf("ERROR [ipset] {}: {} of {} target(s) are in the set — {} NOT enforced ({})", s.label, *n, want,
                want - *n, tier.ops->kind());
  } else {
    log::Printf("INFO [ipset] synced {} {} block rule(s) ({})", *n, s.label, tier.ops->kind());
  }
  return {};
}

// Returns true only for a rule that vanished. First pass, rule absent: it is inserted, exchange
// yields false, and so does this method. Absent again on a later pass: exchange yields true.
Result<bool> IpsetBlocker::ensureIptablesRule(const ipsetSet& s) {
  auto tier = chooseIpsetTier();
  if (tier.err) return FailWrap(*tier.err, "no way to reference a set on this host");
  if (tier.ops->present(s)) {
    state().ruleSeen = true;
    return false;
  }
  if (auto st = tier.ops->insert(s); !st) return std::unexpected(st.error());
  if (state().ruleSeen.exchange(true)) {
    log::Printf("ERROR [ipset] {} INPUT rule for {} was gone again and has been re-inserted ({})", s.label, s.name,
                tier.ops->kind());
    return true;
  }
  log::Printf("INFO [ipset] {} INPUT now consults {} ({})", s.label, s.name, tier.ops->kind());
  return false;
}

void IpsetBlocker::retireOtherType() {
  const std::string inUse = typeName();
  // With kTypeNet in use the other type is kTypeIP; any other value in use makes it kTypeNet.
  const std::string other(inUse == fwnames::kTypeNet ? fwnames::kTypeIP : fwnames::kTypeNet);
  auto names = fwnames::NamesFor(other, false);
  auto tier = chooseIpsetTier();
  if (tier.err) return;
  ipsetSet probe{names.live, names.staging, 0, "iptables", "", other};
  if (!tier.ops->setExists(probe)) return;
  log::Printf("INFO [ipset] {}: migrating from {} to {}, retiring {}", "IPv4", other, inUse, names.live);
  tier.ops->retire(inUse);
}

void IpsetBlocker::retireV6(const ipsetSet& inUse) {
  auto tier = chooseIpsetTier();
  if (tier.err) return;
  tier.ops->retireIPv6(typeName());
  for (auto type : fwnames::kSetTypes) {
    auto names = fwnames::NamesFor(type, true);
    ipsetSet s{names.live, names.staging, 0, "ip6tables", "IPv6", std::string(type)};
    // For the type in use, the full description with its real family replaces the one built with
    // family 0.
    if (names.live == inUse.name) s = inUse;
    if (!tier.ops->setExists(s)) continue;
    log::Printf("INFO [ipset] retiring the IPv6 set {}: this backend carries IPv4 only", s.name);
    clearFamily(s);
  }
}

// The rule goes first because the kernel will not destroy a set that a rule still references. A
// failed removal is only logged, and the sets are tried regardless.
void IpsetBlocker::clearFamily(const ipsetSet& s) {
  auto tier = chooseIpsetTier();
  if (tier.err) {
    log::Printf("INFO [ipset] cannot reach the firewall to remove the {} rule: {}", s.ipt, *tier.err);
  } else if (auto st = tier.ops->remove(s); !st) {
    log::Printf("INFO [ipset] {} rule already absent or not removable ({})", s.ipt, st.error());
  } else {
    log::Printf("INFO [ipset] {} DROP rule removed ({})", s.ipt, tier.ops->kind());
  }
  // Through the helper the sets go in one clear (Clear); this process lacks
  // the rights to destroy them.
  if (!tier.err && tier.ops->kind() == "helper") return;
  destroyHere(s.name);
  destroyHere(s.tempName);
}

// Covers both set types whatever setType says, since an earlier run may have used the other one.
// Failures are logged, not returned.
qv::Status IpsetBlocker::Clear() {
  for (auto type : fwnames::kSetTypes) {
    auto [v4, v6] = setsFor(type);
    clearFamily(v4);
    clearFamily(v6);
  }
  if (auto tier = chooseIpsetTier(); !tier.err) tier.ops->destroyAllSets();
  log::Line("INFO [ipset] sets destroyed");
  return {};
}

void IpsetBlocker::clearLegacyV4() {
  for (auto type : fwnames::kSetTypes) clearFamily(setsFor(type).first);
  if (auto tier = chooseIpsetTier(); !tier.err) tier.ops->destroyAllSets();
}

}  // namespace qv::blocker
