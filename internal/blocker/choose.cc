// The backend choice: three kernel probes asked once per process, the ip_set
// operation tier where it matters, the decision table, its announcement and
// the standing notice "backend"; and the backend that enforces nothing.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/standing/standing.h"

namespace qv::blocker {

namespace {

struct choiceState {
  std::mutex mu;
  // Stays empty until the first New has run the probes. Its Error members are then inverted flags:
  // an empty one means that mechanism answered.
  std::optional<Probes> probes;  // guarded by mu; the raw probes of this process
  // Written by the ip_set probe only when it succeeds, so it stays 0 after a failed one. New reads
  // it just for a log line.
  int protocol = 0;              // guarded by mu
  bool announced = false;        // guarded by mu
};

// A function-local static is built on first use and its construction is thread-safe, so callers
// need no start-up order.
choiceState& choice() {
  static choiceState s;
  return s;
}

// The lock is released before the caller acts on the answer, so it is only a hint. New tests
// probes again under mu before it fills them.
bool probed() {
  std::lock_guard l(choice().mu);
  return choice().probes.has_value();
}

std::string errText(const std::optional<Error>& e) { return e ? e->message() : std::string(); }

// The ip_set protocol answer's attributes: the protocol number.
int protocolAttr(const nlattr* a, void* data) {
  // An attribute of the wrong size is skipped rather than read, which leaves the caller's value at
  // -1 and ends in the "no protocol version" error.
  if (mnl_attr_get_type(a) == IPSET_ATTR_PROTOCOL && mnl_attr_validate(a, MNL_TYPE_U8) >= 0) {
    *static_cast<int*>(data) = mnl_attr_get_u8(a);
  }
  return MNL_CB_OK;
}

// Attributes start after the nfgenmsg header, hence the offset. The data pointer is the probe's
// found variable, passed on to protocolAttr.
int protocolReply(const nlmsghdr* nlh, void* data) {
  return mnl_attr_parse(nlh, sizeof(nfgenmsg), protocolAttr, data);
}

// Makes settings comparable: " IPTables " and "iptables" select the same backend.
std::string settingWord(std::string_view setting) { return AsciiLower(TrimSpace(setting)); }

// The first mechanism whose raw probe succeeded, or "".
std::string reachableMechanism(const Probes& raw) {
  if (!raw.Nftables) return "nftables";
  if (!raw.Ipset) return "ipset";
  if (!raw.Iptables) return "iptables";
  return "";
}

}  // namespace

// Asks the kernel's ip_set subsystem for its protocol number over netlink, without running any
// tool. The output parameter is written only on success.
qv::Status ipsetProtocolProbe(int& protocol) {
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (!nl) return Failf("{}", std::strerror(errno));
  // Closes the socket on each of the early returns below as well as at the end.
  struct closer {
    mnl_socket* s;
    ~closer() { mnl_socket_close(s); }
  } close{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Failf("{}", std::strerror(errno));

  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  // In nfnetlink the high byte of the type names the subsystem and the low byte the command: 6 and
  // 1 here give 0x0601.
  nlh->nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_PROTOCOL;
  nlh->nlmsg_flags = NLM_F_REQUEST;
  // The sequence number and the port id read below let mnl_cb_run reject a message that does not
  // answer this request.
  const uint32_t seq = static_cast<uint32_t>(time(nullptr));
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(0);
  mnl_attr_put_u8(nlh, IPSET_ATTR_PROTOCOL, IPSET_PROTOCOL);
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return Failf("{}", std::strerror(errno));

  const uint32_t portid = mnl_socket_get_portid(nl);
  // -1 cannot come from an unsigned 8-bit attribute, so it marks that no protocol number was seen.
  int found = -1;
  // The request buffer is reused for the answer; nlh must not be read as the request after this.
  ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
  if (n < 0) return Failf("{}", std::strerror(errno));
  // A netlink error message from the kernel also makes this negative, with errno set to the
  // kernel's code.
  if (mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, protocolReply, &found) < 0) {
    return Failf("{}", std::strerror(errno));
  }
  if (found < 0) return Fail("no protocol version in the kernel's answer");
  protocol = found;
  return {};
}

// Asks for the filter table's info through the legacy iptables socket option, so it needs the
// right to open a raw socket but no iptables binary. Missing tools are found later, in New.
qv::Status iptablesProbe() {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return Failf("raw socket unavailable (need root): {}", std::strerror(errno));
  // Zero filling also ends the table name, since only the six letters are copied.
  char info[84] = {};
  std::memcpy(info, "filter", 6);
  socklen_t len = sizeof info;
  const int rc = getsockopt(fd, 0, 64, info, &len);  // IPT_SO_GET_INFO
  // Saved first because close may overwrite errno before the message is built.
  const int err = errno;
  close(fd);
  if (rc != 0) return Failf("iptables filter table unavailable: {}", std::strerror(err));
  return {};
}

// Runs all three probes even if an early one succeeds, because New also uses the results to name
// what a disabled host could use. IpsetType and IpsetRule are not set here; New fills them in its
// own copy.
Probes runProbes(int& protocol) {
  Probes p;
  if (auto st = nftProbeUncached(); !st) p.Nftables = st.error();
  if (auto st = ipsetProtocolProbe(protocol); !st) p.Ipset = Error("ip_set unavailable: " + st.error().message());
  if (auto st = iptablesProbe(); !st) p.Iptables = st.error();
  return p;
}

// Tells New whether the ip_set tier must be worked out. It must for a forced "ipset", and for
// automatic choice when nf_tables failed; otherwise chooseBackend returns before it looks at the
// tier.
bool IpsetTierMatters(std::string_view setting, const Probes& p) {
  const std::string s = settingWord(setting);
  if (s == "ipset") return true;
  if (s == "iptables" || s == "nftables" || s == "none") return false;
  return p.Nftables.has_value();
}

// Gives the first obstacle in order of dependency: no ip_set, then no set type, then no rule that
// can use a set. Empty means none of them applies.
std::string ipsetWhyNot(const Probes& p) {
  if (p.Ipset) return p.Ipset->message();
  if (p.IpsetType.empty()) return "no usable set type (hash:net / hash:ip)";
  if (p.IpsetRule) return p.IpsetRule->message();
  return "";
}

// Decides from its arguments alone, with no probing or logging. A forced backend is returned even
// when its probe failed, and only Reason tells. With "nftables" and a probe error "Operation not
// permitted", Backend is still "nftables" and Reason is "forced by config but kernel probe failed:
// Operation not permitted".
BackendStatus chooseBackend(std::string_view setting, const Probes& p) {
  constexpr std::string_view kForced = "forced by config";
  constexpr std::string_view kForcedFailed = "forced by config but kernel probe failed: ";
  const std::string s = settingWord(setting);
  auto forced = [&](std::string backend, const std::optional<Error>& probe) {
    return BackendStatus{.Backend = std::move(backend),
                         .Reason = probe ? std::string(kForcedFailed) + probe->message() : std::string(kForced)};
  };
  if (s == "none") return {.Backend = "none", .Reason = std::string(kReasonDisabledByConfig)};
  if (s == "nftables") return forced("nftables", p.Nftables);
  if (s == "iptables") return forced("iptables", p.Iptables);
  if (s == "ipset") {
    BackendStatus st{.Backend = "ipset", .SetType = p.IpsetType};
    if (p.Ipset) {
      st.Reason = std::string(kForcedFailed) + p.Ipset->message();
    } else if (p.IpsetType.empty()) {
      st.Reason = "forced by config but kernel carries neither hash:net nor hash:ip";
    } else if (p.IpsetRule) {
      st.Reason = "forced by config but iptables cannot reference a set: " + p.IpsetRule->message();
    } else {
      st.Reason = std::string(kForced);
    }
    return st;
  }
  // Automatic choice starts here, for "auto" and for any word not matched above. The empty Reason
  // lets New print its plain nf_tables line.
  if (!p.Nftables) return {.Backend = "nftables"};
  if (p.ipsetUsable()) {
    // Nftables holds an error from here on, because the line above returned otherwise; the
    // dereferences below rely on that order.
    return {.Backend = "ipset", .Fallback = true, .Reason = "kernel nf_tables unavailable: " + p.Nftables->message(),
            .SetType = p.IpsetType};
  }
  if (!p.Iptables) {
    return {.Backend = "iptables", .Fallback = true,
            .Reason = "no nf_tables or usable ip_set (" + ipsetWhyNot(p) + "); using iptables"};
  }
  return {.Backend = "none", .Fallback = true,
          .Reason = fmt::format("no usable backend — nftables: {}; ipset: {}; iptables: {}", p.Nftables->message(),
                                ipsetWhyNot(p), errText(p.Iptables))};
}

// Makes the next New probe and announce again. The ip_set state is reset after the block, so mu is
// not held during that call.
void resetBackendChoice() {
  auto& c = choice();
  {
    std::lock_guard l(c.mu);
    c.probes.reset();
    c.protocol = 0;
    c.announced = false;
  }
  resetIpsetProcessState();
}

// Nothing is enforced in either case, but the outcome differs: with cannotRun_ set the sync fails
// and the result carries the error, while a deliberately disabled firewall reports success.
qv::Status NoneBlocker::Sync(const std::vector<std::string>& targets, FillResult& result) {
  if (!cannotRun_.empty()) {
    log::Printf("ERROR [none-blocker] {}; {} targets NOT enforced", cannotRun_, targets.size());
    qv::Status err = Fail(cannotRun_);
    result = allOrNothing(static_cast<int64_t>(targets.size()), err);
    return err;
  }
  log::Printf("INFO [none-blocker] firewall disabled by config; {} targets recorded but not enforced", targets.size());
  result = FillResult{.Mode = "atomic", .Granularity = "all-or-nothing"};
  return {};
}

// Only the probes are kept between calls. The setting is read and the backend chosen anew each
// time, so a changed setting takes effect without probing the kernel again.
std::unique_ptr<Blocker> New(const config::Config& cfg) {
  const std::string setting = cfg.Get("blocklist", "backend", "auto");

  auto& c = choice();
  Probes probes;
  int protocol = 0;
  {
    // The first probes run under the firewall lock, so no pass of this or
    // another process is rewriting nf_tables meanwhile. The lock comes before
    // the choice's own, as it does in a pass.
    std::optional<firewallLock> fw;
    if (!probed()) fw.emplace(firewallLockPath(cfg));
    std::lock_guard l(c.mu);
    // Tested again under mu: two threads may both have found nothing probed, and the second must
    // use the first one's results.
    if (!c.probes) c.probes = runProbes(c.protocol);
    probes = *c.probes;
    protocol = c.protocol;
  }
  // Kept apart because the tier below rewrites the copy; later steps need to know what the kernel
  // itself answered.
  const Probes raw = probes;

  std::string tierKind;
  if (IpsetTierMatters(setting, probes)) {
    ipsetTier tier = chooseIpsetTier();
    probes.IpsetType = tier.setType;
    probes.IpsetRule = tier.err;
    if (!tier.err) {
      // A working tier outweighs a failed direct probe, for instance when the kernel refuses this
      // process but another tier can do the work. Without the reset, chooseBackend would still
      // report ip_set as failed.
      probes.Ipset.reset();
      tierKind = std::string(tier.ops->kind());
      if (tierKind != "direct") log::Printf("INFO [blocker] ip_set {} driven through the {}", tier.setType, tierKind);
    } else if (raw.Ipset) {
      log::Printf("WARN [blocker] ip_set tier unavailable: {}", tier.err->message());
    } else {
      log::Printf("WARN [blocker] ip_set answers (protocol {}) but the tier is unusable: {}", protocol,
                  tier.err->message());
    }
  } else {
    // Records that the tier was skipped, so an unset IpsetRule is not mistaken for a rule that was
    // tried and worked.
    probes.IpsetRule = Error(std::string(kNotAsked));
    probes.IpsetType.clear();
  }

  BackendStatus chosen = chooseBackend(setting, probes);
  if (chosen.Backend == "ipset" && tierKind == "helper") {
    constexpr std::string_view kByHelper = "iptables rule inserted by the setuid helper";
    // Appended, so the first reason survives: "forced by config; iptables rule inserted by the
    // setuid helper".
    chosen.Reason = chosen.Reason.empty() ? std::string(kByHelper) : chosen.Reason + "; " + std::string(kByHelper);
  }
  const BackendStatus st = recordStatus(chosen);

  {
    std::lock_guard l(c.mu);
    // New may run many times in a process, but the choice is logged once until resetBackendChoice.
    if (!c.announced) {
      c.announced = true;
      if (st.Fallback) {
        log::Printf("WARN [blocker] could not use nf_tables -> fallback to backend={} ({})", st.Backend, st.Reason);
      } else if (!st.Reason.empty()) {
        log::Printf("INFO [blocker] active firewall backend={} ({})", st.Backend, st.Reason);
      } else if (st.Backend == "nftables") {
        log::Line("INFO [blocker] kernel nf_tables supported -> active firewall backend=nftables");
      } else {
        log::Printf("INFO [blocker] active firewall backend={}", st.Backend);
      }
    }
  }

  if (st.Backend == "ipset") return std::make_unique<IpsetBlocker>(st.SetType);
  if (st.Backend == "nftables") return newNftBlocker(cfg);
  if (st.Backend == "iptables") {
    // The probe covered only the kernel. Without the IPv4 tools the returned blocker fails each
    // Sync, so callers see an error; without the IPv6 ones blocking goes on for IPv4.
    auto [v4, v6] = MissingIptablesTools();
    if (!v4.empty()) {
      const std::string list = Join(v4, ", ");
      log::Printf("ERROR [blocker] iptables backend selected but {} missing — NOTHING IS BEING BLOCKED", list);
      standing::Set(standing::kBackend, kKeyIptablesMissing, {list});
      return std::make_unique<NoneBlocker>("iptables backend selected but " + list + " missing");
    }
    if (!v6.empty()) {
      const std::string list = Join(v6, ", ");
      log::Printf("WARN [blocker] {} missing: IPv4 blocking works, IPv6 does not", list);
      standing::Set(standing::kBackend, kKeyIp6tablesMissing, {list});
    }
    return std::make_unique<IptablesBlocker>();
  }
  // Backend "none" also results when no mechanism works. Only the configured case warns that the
  // host could block.
  if (st.Reason == kReasonDisabledByConfig) {
    if (auto via = reachableMechanism(raw); !via.empty()) {
      log::Printf("WARN [blocker] backend=none in the config, but this host can block via {} — nothing is being enforced",
                  via);
      standing::Set(standing::kBackend, kKeyBackendNone, {via});
    }
  }
  return std::make_unique<NoneBlocker>();
}

}  // namespace qv::blocker
