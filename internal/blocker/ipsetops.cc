// The ip_set operation tier: the rule and set work of the ip_set backend,
// done in this process when it has the rights ("direct"), else asked of the
// set-user-ID helper quorvane-fw beside this program ("helper"). Chosen once
// per process.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/fwnames/fwnames.h"
#include "internal/ipsetnl/ipsetnl.h"

namespace qv::blocker {

void resetIpsetBackendState();  // ipset.cc

namespace {

constexpr std::string_view kHelperName = "quorvane-fw";
// The probe set and chain have fixed names, so what an interrupted probe left behind can be found
// and removed by the next one.
constexpr std::string_view kProbeSet = "quorvane_probe";
constexpr std::string_view kProbeChain = "QUORVANE_PROBE";

// Builds one rule specification for checking, inserting and deleting, so "-C" and "-D" match
// exactly what "-I" put in. Only "-I" takes a position: "-I INPUT 1 -m set ..." places the rule
// ahead of the others.
std::vector<std::string> ruleArgs(std::string_view op, const ipsetSet& s) {
  std::vector<std::string> a = {std::string(op), "INPUT"};
  if (op == "-I") a.push_back("1");
  a.insert(a.end(), {"-m", "set", "--match-set", s.name, "src", "-j", "DROP"});
  return a;
}

// Where both locks are needed, choosing is taken before mu. mu alone guards the stored values, so
// they can be read without holding choosing.
struct tierState {
  std::mutex choosing;  // held while the tier is chosen, so it is chosen once
  std::mutex mu;
  std::optional<ipsetTier> tier;                // guarded by mu
  // Holds a failure as well as a success, so the kernel is asked once until a reset.
  std::optional<Result<std::string>> typeProbe;  // guarded by mu
  std::atomic<bool> retiredIPv6{false};
};

tierState& tiers() {
  static tierState s;
  return s;
}

// Runs the helper; the run's error names how it ended.
struct helperRun {
  // Holds a value when the run ended well, so "if (run.err)" means success and "if (!run.err)"
  // means failure.
  qv::Status err;
  std::string out;
};
// A helper that ran and failed still has its output handed back beside the error, because its JSON
// answer may hold a better reason than the exit status. Without input nothing is set for its
// standard input.
helperRun runHelper(const std::string& path, const std::vector<std::string>& args, std::optional<std::string> input) {
  proc::Options o;
  o.args = {path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.stdinData = std::move(input);
  o.timeout = kHelperTimeout;
  // Once the helper is root this process cannot end it; it ends itself.
  o.reapLater = true;
  auto out = proc::Run(o);
  if (!out) return {std::unexpected(out.error()), ""};
  helperRun r{{}, out->out};
  if (!out->Success()) r.err = Fail(proc::Describe(*out, kHelperTimeout));
  return r;
}

// The first line of the trimmed text.
std::string firstLineOf(std::string_view text) {
  // Trimming comes first, so leading blank lines do not count as the first line. Text without a
  // line feed is returned whole.
  std::string_view t = TrimSpace(text);
  return std::string(t.substr(0, t.find('\n')));
}

// Decodes the first line of the helper's output.
Result<helperResult> decode(std::string_view out) {
  // The parser and the typed getters throw on bad JSON or on a field of the wrong type; the catch
  // turns both into an error result. A missing field keeps its default.
  try {
    auto j = nlohmann::json::parse(firstLineOf(out));
    helperResult r;
    if (!j.is_object()) return Fail("the answer is not a JSON object");
    if (j.contains("rule")) r.Rule = j["rule"].get<bool>();
    if (j.contains("set_present")) r.SetPresent = j["set_present"].get<bool>();
    if (j.contains("added")) r.Added = j["added"].get<int64_t>();
    if (j.contains("count")) r.Count = j["count"].get<int64_t>();
    if (j.contains("set_error")) r.SetError = j["set_error"].get<std::string>();
    if (j.contains("error")) r.Error = j["error"].get<std::string>();
    return r;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// The value of the first blank-separated word of text that begins with key.
std::optional<std::string> field(std::string_view text, std::string_view key) {
  // Splits at blanks and then at line feeds, so a word at the end of a line comes out whole: for
  // "iface=", the text "(r1) iface=1 euid=0\n" gives "1". With no match the result is nullopt,
  // which differs from an empty value.
  for (const auto& w : Split(text, " ")) {
    for (const auto& word : Split(w, "\n")) {
      std::string_view t = TrimSpace(word);
      if (t.starts_with(key)) return std::string(t.substr(key.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- Direct ----

bool execOps::present(const ipsetSet& s) { return runTool(s.ipt, ruleArgs("-C", s)).ok(); }

// The tool's success is not taken as proof: the rule is looked up again afterwards, and the insert
// fails if it cannot be found.
qv::Status execOps::insert(const ipsetSet& s) {
  auto ins = runTool(s.ipt, ruleArgs("-I", s));
  if (!ins.ok()) return Failf("insert {} set rule: {} ({})", s.ipt, ins.cause(), ins.firstLine());
  if (!present(s)) return Failf("insert {} set rule: the insert was accepted and the rule is not in INPUT afterwards", s.ipt);
  return {};
}

qv::Status execOps::remove(const ipsetSet& s) {
  auto del = runTool(s.ipt, ruleArgs("-D", s));
  if (!del.ok()) return Failf("delete {} set rule: {} ({})", s.ipt, del.cause(), del.firstLine());
  return {};
}

// Any error from the count, not just a missing set, reads as "does not exist".
bool execOps::setExists(const ipsetSet& s) { return ipsetnl::Count(s.name).has_value(); }

// Clears the sets of each type other than keep, in both families. The rule goes first, because the
// kernel refuses to destroy a set that a rule refers to. Results are ignored, since on most hosts
// there is nothing to remove.
void execOps::retire(std::string_view keep) {
  for (auto type : fwnames::kSetTypes) {
    if (type == keep) continue;
    auto [v4, v6] = setsFor(type);
    for (const auto* s : {&v4, &v6}) {
      (void)remove(*s);
      (void)ipsetnl::Destroy(s->name);
      (void)ipsetnl::Destroy(s->tempName);
    }
  }
}

qv::Status execOps::probeType(std::string_view type) { return ipsetnl::Create(kProbeSet, type, ipsetnl::kInet); }

Result<int64_t> execOps::syncSet(const ipsetSet& s, std::string_view type, const std::vector<std::string>& targets) {
  std::vector<ipsetnl::Entry> entries;
  entries.reserve(targets.size());
  for (const auto& t : targets) {
    // A target that does not parse is left out instead of failing the batch, so the result can be
    // smaller than the number of targets.
    if (auto e = ipsetnl::ParseEntry(t)) entries.push_back(*e);
  }
  auto r = ipsetnl::Rebuild(s.name, s.tempName, type, s.family, entries);
  if (!r) return std::unexpected(r.error());
  // The set's own count is preferred to the number of entries added. With hash:ip it can exceed
  // the number of targets, as a /30 fills four entries.
  return r->count ? *r->count : r->added;
}

// ---- Through the helper ----

qv::Status helperOps::call(const std::vector<std::string>& args, helperResult& answer,
                           std::optional<std::string> input) const {
  auto run = runHelper(path_, args, std::move(input));
  auto dec = decode(run.out);
  // The caller's answer is overwritten even on failure, so stale fields from an earlier call
  // cannot be mistaken for this one's.
  answer = dec ? *dec : helperResult{};
  if (!dec) {
    // Only a run that ended well is blamed for its output; otherwise the run's own error is the
    // more useful one.
    if (run.err) return Failf("unreadable helper output: {}", dec.error());
    return run.err;
  }
  // The helper's text replaces "exit status 1" when the run failed. After a good run the field is
  // left in the answer for the caller, and the call succeeds.
  if (!run.err && !answer.Error.empty()) return Fail(answer.Error);
  return run.err;
}

qv::Status helperOps::callSet(const ipsetSet& s, std::string_view word, helperResult& answer) const {
  // The set's type wins over the one this object was made with, so one object can also ask about
  // sets of another type.
  std::vector<std::string> args = {std::string(word), "-type", s.typeName.empty() ? setType_ : s.typeName};
  if (s.ipt == "ip6tables") args.push_back("-6");
  return call(args, answer);
}

bool helperOps::present(const ipsetSet& s) {
  helperResult a;
  // A failed call reads as an absent rule, the same as in the direct tier.
  return callSet(s, "show", a) && a.Rule;
}

bool helperOps::setExists(const ipsetSet& s) {
  // The helper shows IPv4 sets only; IPv6 sets are retired by retireIPv6.
  if (s.ipt == "ip6tables") return false;
  helperResult a;
  return callSet(s, "show", a) && a.SetPresent;
}

qv::Status helperOps::insert(const ipsetSet& s) {
  helperResult a;
  if (auto st = callSet(s, "ensure", a); !st) return FailWrap(st.error(), "helper cannot insert the set rule");
  // "ensure" may end well without the rule being in place, so the reported state is checked too.
  if (!a.Rule) return Fail("helper reported the set rule is still absent");
  return {};
}

qv::Status helperOps::remove(const ipsetSet& s) {
  helperResult a;
  if (auto st = callSet(s, "remove", a); !st) return FailWrap(st.error(), "helper cannot delete the set rule");
  return {};
}

void helperOps::retire(std::string_view keep) {
  helperResult a;
  (void)call({"retire", "-type", std::string(keep)}, a);
}

void helperOps::retireIPv6(std::string_view keep) {
  // exchange sets the flag and returns its old value in one step, so of several threads just one
  // makes the call. The flag is set before the call, so a failed retirement is not repeated
  // either.
  if (tiers().retiredIPv6.exchange(true)) return;
  helperResult a;
  (void)call({"retire", "-type", std::string(keep), "-6"}, a);
}

bool helperOps::destroyAllSets() {
  helperResult a;
  (void)call({"clear", "-type", setType_.empty() ? std::string(fwnames::kTypeNet) : setType_}, a);
  return true;
}

qv::Status helperOps::probeType(std::string_view type) {
  // Stricter than call: an "error" field means the type cannot be built, even when the helper
  // exits with 0.
  auto run = runHelper(path_, {"probe", "-type", std::string(type)}, std::nullopt);
  auto dec = decode(run.out);
  if (!dec) {
    if (run.err) return Failf("unreadable helper output: {}", dec.error());
    return run.err;
  }
  if (!dec->Error.empty()) return Fail(dec->Error);
  return run.err;
}

Result<int64_t> helperOps::syncSet(const ipsetSet& s, std::string_view type, const std::vector<std::string>& targets) {
  std::vector<std::string> args = {"sync", "-type", std::string(type)};
  if (s.ipt == "ip6tables") args.push_back("-6");
  // Targets go through standard input, one to a line, so a long list does not run into the limit
  // on command-line length.
  auto run = runHelper(path_, args, Join(targets, "\n") + "\n");
  auto dec = decode(run.out);
  if (!dec) {
    if (!run.err) return Failf("helper cannot fill {}: {}", s.name, run.err.error());
    return Failf("helper cannot fill {}: unreadable helper output: {}", s.name, dec.error());
  }
  // The helper's own text comes before the exit status, and it fails the sync even after exit 0.
  if (!dec->Error.empty()) return Failf("helper cannot fill {}: {}", s.name, dec->Error);
  if (!run.err) return Failf("helper cannot fill {}: {}", s.name, run.err.error());
  return dec->Count ? *dec->Count : dec->Added;
}

Result<std::shared_ptr<helperOps>> helperAt(std::string_view setType, const std::string& path) {
  std::string p = path;
  if (p.empty()) {
    std::string self(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0) return Failf("cannot locate the agent binary: {}", std::strerror(errno));
    // readlink writes no terminating zero, so the buffer is cut to the length it returned.
    self.resize(static_cast<size_t>(n));
    p = JoinPath(DirName(self), std::string(kHelperName));
  }
  struct stat st {};
  // stat follows a symbolic link, so the owner and mode checked below are those of the file that
  // would run.
  if (::stat(p.c_str(), &st) != 0) return Failf("no {} next to the agent", kHelperName);
  // Whatever sits here runs as root when set-user-ID: only a file that no
  // one but root could have put there is trusted.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0022) != 0) {
    // For mode 0775 the mask 0022 leaves 0020, so the file is refused; 04755 leaves 0. Masking
    // with 07777 drops the file type but keeps the set-user-ID bit in the message.
    return Failf("{} is not installed safely (owner {}, mode {:04o})", kHelperName, st.st_uid, st.st_mode & 07777);
  }
  auto run = runHelper(p, {"version"}, std::nullopt);
  if (!run.err) return FailWrap(run.err.error(), fmt::format("{} does not run", kHelperName));
  const std::string line = firstLineOf(run.out);
  auto iface = field(run.out, "iface=");
  // An absent "iface=" is refused like a wrong one and shows up as an empty string in the message.
  if (!iface || *iface != "1") {
    return Failf("{} speaks interface {}, this agent speaks {} ({})", kHelperName, Quote(iface.value_or("")), 1,
                 Quote(line));
  }
  // A missing "euid=" compares unequal to "0" too, so a version line without it is refused.
  if (field(run.out, "euid=") != "0") {
    return Failf("{} is not running as root ({}) -- the setuid bit did not take effect, so it cannot drive the firewall",
                 kHelperName, Quote(line));
  }
  return std::make_shared<helperOps>(p, std::string(setType));
}

// ---- Probes and the tier ----

Result<std::string> probeIpsetTypeUncached() {
  (void)ipsetnl::Destroy(kProbeSet);
  Error last("");
  for (auto type : fwnames::kSetTypes) {
    auto st = ipsetnl::Create(kProbeSet, type, ipsetnl::kInet);
    if (st) {
      (void)ipsetnl::Destroy(kProbeSet);
      return std::string(type);
    }
    // Only an unknown type is a reason to try the next one. Any other error, such as missing
    // rights, would meet each type alike, so it ends the probe.
    if (!Is(st.error(), ipsetnl::kNoSuchType)) return FailWrap(st.error(), fmt::format("probe {}", type));
    last = st.error();
  }
  return FailWrap(last, fmt::format("kernel has neither {} nor {}", fwnames::kTypeNet, fwnames::kTypeIP));
}

void dropProbeChain() {
  (void)runTool("iptables", {"-F", std::string(kProbeChain)});
  (void)runTool("iptables", {"-X", std::string(kProbeChain)});
}

qv::Status probeIpsetRuleUncached(std::string_view setType) {
  (void)ipsetnl::Destroy(kProbeSet);
  // An existing set is accepted: a leftover probe chain can still refer to it, and then the
  // destroy above could not remove it.
  if (auto st = ipsetnl::Create(kProbeSet, setType, ipsetnl::kInet); !st && !isExistErr(st)) {
    return FailWrap(st.error(), "create probe set");
  }
  // Destroys the probe set on each way out from here on, including the early returns.
  struct dropSet {
    ~dropSet() { (void)ipsetnl::Destroy(kProbeSet); }
  } cleanup;
  dropProbeChain();
  auto mk = runTool("iptables", {"-N", std::string(kProbeChain)});
  if (!mk.ok()) return Failf("cannot create a probe chain: {} ({})", mk.cause(), mk.firstLine());
  auto ref = runTool("iptables", {"-A", std::string(kProbeChain), "-m", "set", "--match-set", std::string(kProbeSet),
                                  "src", "-j", "DROP"});
  // Must come before the return, because the cleanup then destroys the set, which the kernel
  // refuses while the chain's rule refers to it.
  dropProbeChain();
  if (!ref.ok()) return Failf("iptables cannot reference a set: {} ({})", ref.cause(), ref.firstLine());
  return {};
}

ipsetTier chooseIpsetTierUncached(const std::string& helperPath) {
  std::string refusal;
  // The type probe runs with mu held and its result is kept, so repeated choices in one process do
  // not probe the kernel for it again.
  Result<std::string> type = [] {
    auto& t = tiers();
    std::lock_guard l(t.mu);
    if (!t.typeProbe) t.typeProbe = probeIpsetTypeUncached();
    return *t.typeProbe;
  }();
  if (!type) {
    refusal = type.error().message();
  } else if (auto st = probeIpsetRuleUncached(*type); st) {
    // Both probes passed, so this process does the work itself and no helper is looked for.
    return {std::make_shared<execOps>(), *type, std::nullopt};
  } else {
    refusal = st.error().message();
  }
  auto helper = helperAt("", helperPath);
  // The reason the direct tier was refused stays in front in each error from here on, so the
  // message explains both failures.
  if (!helper) return {nullptr, "", Error(fmt::format("{}; and no helper: {}", refusal, helper.error()))};
  for (auto t : fwnames::kSetTypes) {
    // A refusal for whatever reason moves on to the next type, and the reason is not kept.
    if (!(*helper)->probeType(t)) continue;
    helperResult a;
    if (auto st = (*helper)->call({"show", "-type", std::string(t)}, a); !st) {
      return {nullptr, "", Error(fmt::format("{}; helper can build {} but cannot read the firewall: {}", refusal, t,
                                             st.error()))};
    }
    // The helper found above was made without a type; this new object carries the one that passed,
    // which later calls fall back on.
    return {std::make_shared<helperOps>((*helper)->path(), std::string(t)), std::string(t), std::nullopt};
  }
  return {nullptr, "", Error(fmt::format("{}; and the helper cannot build a set of any known type", refusal))};
}

ipsetTier chooseIpsetTier() {
  auto& t = tiers();
  // Held for the whole choice, so a second caller waits and then finds the stored tier instead of
  // probing alongside.
  std::lock_guard choosing(t.choosing);
  {
    std::lock_guard l(t.mu);
    if (t.tier) return *t.tier;
  }
  // mu must be free here: the uncached choice locks it for the type probe, and a std::mutex cannot
  // be locked twice by one thread.
  ipsetTier chosen = chooseIpsetTierUncached();
  std::lock_guard l(t.mu);
  // A tier that carries an error is stored as well, so a failed choice stands until
  // resetIpsetProcessState.
  t.tier = chosen;
  return chosen;
}

// Reads without choosing: the result is nullopt until chooseIpsetTier has stored something.
std::optional<ipsetTier> storedIpsetTier() {
  auto& t = tiers();
  std::lock_guard l(t.mu);
  return t.tier;
}

// Makes the process forget the tier, the type probe and the IPv6 retirement, so the next use
// probes again and may retire again. It does not take choosing, so a choice still running could
// store its tier after the reset.
void resetIpsetProcessState() {
  auto& t = tiers();
  {
    std::lock_guard l(t.mu);
    t.tier.reset();
    t.typeProbe.reset();
  }
  t.retiredIPv6 = false;
  resetIpsetBackendState();
}

}  // namespace qv::blocker
