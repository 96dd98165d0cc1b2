// The iptables backend: one user chain per family holding a DROP rule per
// target, rewritten in one restore run, and one jump to it from INPUT. Works
// only through the system's iptables tools, each found on the search path.
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/proc/proc.h"

namespace qv::blocker {

namespace {

struct waitCache {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>, std::less<>> byTool;  // guarded by mu
};

waitCache& waits() {
  static waitCache c;
  return c;
}

// The restore input that empties the chain and refills it with targets.
std::string restoreInput(const std::vector<std::string>& targets) {
  std::string in = fmt::format("*filter\n:{} - [0:0]\n-F {}\n", kIptablesChain, kIptablesChain);
  for (const auto& t : targets) in += fmt::format("-A {} -s {} -j DROP\n", kIptablesChain, t);
  in += "COMMIT\n";
  return in;
}

std::vector<std::string> jumpArgs(std::string_view op) {
  std::vector<std::string> a = {std::string(op), "INPUT"};
  if (op == "-I") a.push_back("1");
  a.push_back("-j");
  a.push_back(std::string(kIptablesChain));
  return a;
}

}  // namespace

std::string toolRun::cause() const {
  return started ? proc::Describe(out, kToolTimeout) : started.error().message();
}

std::string toolRun::firstLine() const {
  std::string_view t = TrimSpace(out.out);
  return std::string(TrimSpace(t.substr(0, t.find('\n'))));
}

toolRun runTool(std::string_view tool, std::vector<std::string> args, std::optional<std::string> input) {
  proc::Options o;
  o.args = {std::string(tool)};
  for (auto& w : iptWaitFor(tool)) o.args.push_back(std::move(w));
  for (auto& a : args) o.args.push_back(std::move(a));
  o.stdinData = std::move(input);
  o.mergeStderr = true;
  o.timeout = kToolTimeout;
  toolRun r;
  auto out = proc::Run(o);
  if (out) r.out = std::move(*out);
  else r.started = std::unexpected(out.error());
  return r;
}

std::vector<std::string> iptWaitFor(std::string_view tool) {
  auto& c = waits();
  // Held while the tool is asked, so each name is asked once.
  std::lock_guard lock(c.mu);
  if (auto it = c.byTool.find(tool); it != c.byTool.end()) return it->second;
  proc::Options o;
  o.args = {std::string(tool), "-w", "5", "--version"};
  o.timeout = kToolTimeout;
  auto out = proc::Run(o);
  std::vector<std::string> w;
  if (out && out->Success()) w = {"-w", "5"};
  c.byTool.emplace(std::string(tool), w);
  return w;
}

void resetIptWaitCache() {
  auto& c = waits();
  std::lock_guard lock(c.mu);
  c.byTool.clear();
}

familyTargets splitFamilies(const std::vector<std::string>& targets) {
  familyTargets f;
  for (const auto& t : targets) (t.find(':') != std::string::npos ? f.v6 : f.v4).push_back(t);
  return f;
}

std::pair<std::vector<std::string>, std::vector<std::string>> MissingIptablesTools() {
  std::pair<std::vector<std::string>, std::vector<std::string>> missing;
  for (const char* t : {"iptables", "iptables-restore"}) {
    if (!proc::LookPath(t)) missing.first.emplace_back(t);
  }
  for (const char* t : {"ip6tables", "ip6tables-restore"}) {
    if (!proc::LookPath(t)) missing.second.emplace_back(t);
  }
  return missing;
}

qv::Status IptablesBlocker::Sync(const std::vector<std::string>& targets, FillResult& result) {
  const auto fam = splitFamilies(targets);
  const auto total = static_cast<int64_t>(targets.size());
  if (auto st = syncFamily("iptables", fam.v4); !st) {
    result = allOrNothing(total, st);
    return st;
  }
  result = allOrNothing(total, {});
  if (auto st = syncFamily("ip6tables", fam.v6); !st) {
    log::Printf("WARN [iptables] IPv6 blocking unavailable: {}", st.error());
    // Best effort, but not counted as done: each IPv6 target is listed as
    // not enforced, so the outcome record shows what is not dropped.
    const std::string cls = classifyErr(st);
    for (const auto& t : fam.v6) {
      result.Failures.push_back({.Target = t, .Covers = 1, .Direction = "add", .Stage = "atomic",
                                 .Err = st.error().message(), .Class = cls});
    }
    result.Applied -= static_cast<int64_t>(fam.v6.size());
  }
  log::Printf("INFO [iptables] synced {} IPv4 and {} IPv6 rule(s) in chain {}", fam.v4.size(), fam.v6.size(),
              kIptablesChain);
  return {};
}

qv::Status IptablesBlocker::syncFamily(std::string_view tool, const std::vector<std::string>& targets) {
  const std::string restore = std::string(tool) + "-restore";
  if (auto found = proc::LookPath(restore); !found) return FailWrap(found.error(), restore + " not found");
  // Only texts that are an address or a network reach the restore input, as
  // written: no line break or option word can come in with a blocklist entry.
  for (const auto& t : targets) {
    if (!parseTarget(t)) return Failf("{}: target {} is not an IP address or CIDR network", tool, Quote(t));
  }
  auto run = runTool(restore, {"--noflush"}, restoreInput(targets));
  if (!run.ok()) return Failf("{} failed: {} ({})", restore, run.cause(), run.firstLine());
  return ensureJump(tool);
}

qv::Status IptablesBlocker::ensureJump(std::string_view tool) {
  if (runTool(tool, jumpArgs("-C")).ok()) return {};
  auto ins = runTool(tool, jumpArgs("-I"));
  if (!ins.ok()) return Failf("{} insert INPUT jump: {} ({})", tool, ins.cause(), ins.firstLine());
  auto check = runTool(tool, jumpArgs("-C"));
  if (!check.ok()) {
    return Failf("{} insert INPUT jump: accepted, and the jump is not in INPUT afterwards: {}", tool, check.cause());
  }
  log::Printf("INFO [iptables] INPUT now jumps to {} ({})", kIptablesChain, tool);
  return {};
}

qv::Status IptablesBlocker::Clear() {
  for (const char* tool : {"iptables", "ip6tables"}) {
    if (!proc::LookPath(tool)) continue;
    // Up to ten jumps, duplicates included; the first failing delete means none is left.
    for (int i = 0; i < 10 && runTool(tool, jumpArgs("-D")).ok(); ++i) {
    }
    runTool(tool, {"-F", std::string(kIptablesChain)});
    runTool(tool, {"-X", std::string(kIptablesChain)});
  }
  log::Line("INFO [iptables] block chain removed");
  return {};
}

}  // namespace qv::blocker
