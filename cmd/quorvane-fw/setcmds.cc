/*
 * Carries out the set commands. parseFlags turns the arguments into setFlags, and runSetCommand
 * derives the live set name from them and hands over to one function per command word. That
 * function works through the iptables tool for the rule and ipsetnl for the sets, and passes a
 * result to emit before it returns the exit status. sync alone consumes input, through
 * readTargets, which can sit on an fdInput.
 */
#include "cmd/quorvane-fw/setcmds.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "cmd/quorvane-fw/answer.h"
#include "cmd/quorvane-fw/helper.h"
#include "internal/base/strings.h"
#include "internal/fwnames/fwnames.h"

namespace qv::fw {

namespace {

// The DROP rule for the live set: check (-C), delete (-D) or insert at the
// head (-I ... 1).
std::vector<std::string> rule(const std::string& op, const std::string& set) {
  std::vector<std::string> a = {op, "INPUT"};
  if (op == "-I") a.push_back("1");
  // iptables finds a rule for -C and -D by its full specification, so all three operations must
  // build the same arguments.
  a.insert(a.end(), {"-m", "set", "--match-set", set, "src", "-j", "DROP"});
  return a;
}

uint8_t familyOf(bool ipv6) { return ipv6 ? ipsetnl::kInet6 : ipsetnl::kInet; }

int show(const std::string& set, const iptables& tool, std::ostream& out) {
  result r{.action = "show", .set = set, .via = tool.path};
  auto check = tool.run(rule("-C", set));
  r.rule = check.ok;
  auto n = ipsetnl::Count(set);
  r.count = n ? static_cast<int>(*n) : 0;
  r.setPresent = n.has_value();
  if (!n) r.setError = firstLine(n.error().message());
  // Status 1 from -C means the rule is absent, an ordinary answer. Another status is reported: the
  // legacy tool gives 2 when the set itself is missing, and show still exits with kExitDone.
  if (!check.ok && check.code != 1) r.error = "cannot check the rule: " + check.err;
  emit(out, r);
  return kExitDone;
}

// Checks before inserting, so repeated calls leave one copy, and checks again afterwards before
// reporting the rule as present.
int ensure(const std::string& set, const iptables& tool, std::ostream& out) {
  result r{.action = "ensure", .set = set, .via = tool.path};
  if (tool.run(rule("-C", set)).ok) {
    r.rule = true;
    emit(out, r);
    return kExitDone;
  }
  if (auto ins = tool.run(rule("-I", set)); !ins.ok) {
    r.error = ins.err;
    emit(out, r);
    return kExitFailed;
  }
  if (auto check = tool.run(rule("-C", set)); !check.ok) {
    r.error = "the insert was accepted and the rule is not in INPUT afterwards: " + check.err;
    emit(out, r);
    return kExitFailed;
  }
  r.rule = true;
  emit(out, r);
  return kExitDone;
}

int remove(const std::string& set, const iptables& tool, std::ostream& out) {
  result r{.action = "remove", .set = set, .via = tool.path};
  // Each -D takes out one copy, so check and delete alternate. Three copies mean three deletes and
  // a fourth check that fails, leaving removed at 3. One call deletes at most 16.
  for (int i = 0; i < 16 && tool.run(rule("-C", set)).ok; ++i) {
    if (auto del = tool.run(rule("-D", set)); !del.ok) {
      r.rule = true;
      r.error = del.err;
      emit(out, r);
      return kExitFailed;
    }
    ++r.removed;
  }
  emit(out, r);
  return kExitDone;
}

int sync(const setFlags& f, const iptables& tool, std::istream& in, std::ostream& out) {
  const auto names = fwnames::NamesFor(f.type, f.ipv6);
  result r{.action = "sync", .set = names.live};
  // The whole input is read and validated before the kernel is touched, so refused input leaves
  // the live set as it was.
  auto input = readTargets(in);
  if (!input) {
    r.error = input.error().message();
    emit(out, r);
    return kExitUsage;
  }
  auto rebuilt = ipsetnl::Rebuild(names.live, names.staging, f.type, familyOf(f.ipv6), input->entries);
  if (!rebuilt) {
    r.error = rebuilt.error().message();
    emit(out, r);
    return kExitFailed;
  }
  // The rebuild can succeed without a count. The answer then carries the reason in setError and
  // the command still succeeds.
  if (rebuilt->count) {
    r.count = static_cast<int>(*rebuilt->count);
    r.setPresent = true;
  } else {
    r.setError = firstLine(rebuilt->countErr);
  }
  r.via = tool.path;
  r.added = static_cast<int>(rebuilt->added);
  // Adds lines that did not parse to entries that could not be added, such as an IPv4 address sent
  // to the IPv6 set.
  r.skipped = input->skipped + static_cast<int>(rebuilt->failed);
  emit(out, r);
  return kExitDone;
}

int probe(const std::string& type, const iptables& tool, std::ostream& out) {
  (void)ipsetnl::Destroy(kProbeSet);
  if (auto st = ipsetnl::Create(kProbeSet, type, ipsetnl::kInet); !st && !ipsetnl::IsExist(st.error().message())) {
    emit(out, {.action = "probe", .error = st.error().message()});
    return kExitFailed;
  }
  (void)ipsetnl::Destroy(kProbeSet);
  emit(out, {.action = "probe", .via = tool.path, .type = type});
  return kExitDone;
}

// Deletes one copy of the set's rule, then destroys the named sets; the
// number of sets destroyed.
int dropRuleAndSets(const iptables& tool, const std::string& ruleSet, const std::vector<std::string>& sets) {
  (void)tool.run(rule("-D", ruleSet));
  int destroyed = 0;
  // The kernel will not destroy a set that a rule still references, which is why the rule goes
  // first. A failed destroy just adds 0.
  for (const auto& s : sets) destroyed += ipsetnl::Destroy(s) ? 1 : 0;
  return destroyed;
}

int retire(const setFlags& f, const iptables& tool, std::ostream& out) {
  result r{.action = "retire", .via = tool.path};
  for (auto type : fwnames::kSetTypes) {
    for (bool v6 : {false, true}) {
      // Spares only the IPv4 pair of the kept type. With two types, two families and two names
      // each, 6 of 8 sets are tried, whether or not -6 was given.
      if (type == f.type && !v6) continue;
      auto n = fwnames::NamesFor(type, v6);
      r.removed += dropRuleAndSets(tool, n.live, {n.live, n.staging});
    }
  }
  emit(out, r);
  return kExitDone;
}

int clear(const iptables& tool, std::ostream& out) {
  result r{.action = "clear", .via = tool.path};
  for (const auto& name : fwnames::AllNames()) r.removed += dropRuleAndSets(tool, name, {name});
  emit(out, r);
  return kExitDone;
}

}  // namespace

bool isSetCommand(const std::string& word) {
  for (const char* w : {"show", "ensure", "remove", "sync", "probe", "retire", "clear"}) {
    if (word == w) return true;
  }
  return false;
}

// A repeated -type keeps the last value, and -6 after any other command word is refused.
std::optional<setFlags> parseFlags(const std::string& word, const std::vector<std::string>& args) {
  setFlags f;
  const bool sixAllowed = word == "remove" || word == "sync" || word == "retire";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-type") {
      if (i + 1 >= args.size()) return std::nullopt;
      f.type = args[++i];
    } else if (args[i] == "-6" && sixAllowed) {
      f.ipv6 = true;
    } else {
      return std::nullopt;
    }
  }
  if (!fwnames::ValidType(f.type)) return std::nullopt;
  return f;
}

fdInput::int_type fdInput::underflow() {
  ssize_t n;
  do n = ::read(fd_, buf_, sizeof buf_);
  while (n < 0 && errno == EINTR);
  // The istream catches this, sets badbit and rethrows it only if its exception mask has badbit.
  // Returning eof here would make a failed read look like a short list.
  if (n < 0) throw std::system_error(errno, std::generic_category());
  if (n == 0) return traits_type::eof();
  setg(buf_, buf_, buf_ + n);
  return traits_type::to_int_type(buf_[0]);
}

Result<targets> readTargets(std::istream& in) {
  // One byte past the limit tells a cut input from one that fits.
  std::string data(kMaxInput + 1, '\0');
  const auto wanted = in.exceptions();
  try {
    // End of input sets eofbit and failbit, not badbit, so a short input does not throw because of
    // this added bit.
    in.exceptions(wanted | std::ios::badbit);
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
  } catch (const std::system_error& e) {
    in.exceptions(wanted);
    return Fail("reading addresses: " + e.code().message());
  }
  in.exceptions(wanted);
  if (in.bad()) return Fail("reading addresses: cannot read standard input");
  data.resize(static_cast<size_t>(in.gcount()));
  // A cut line could read as another address: refuse the whole input.
  if (data.size() > kMaxInput) return Failf("reading addresses: more than {} bytes of input", kMaxInput);
  targets t;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + pos, end - pos);
    // Without a final line feed, end is the data size and pos lands one past it, which ends the
    // loop.
    pos = end + 1;
    if (line.size() > kMaxLine) return Failf("reading addresses: a line is longer than {} bytes", kMaxLine);
    line = TrimSpace(line);
    if (line.empty()) continue;
    // Tested before parsing, so a malformed line after 65536 entries is refused too, while blank
    // lines there still pass.
    if (t.entries.size() >= kMaxAddresses) return Failf("more than {} addresses", kMaxAddresses);
    if (auto e = ipsetnl::ParseEntry(line)) t.entries.push_back(*e);
    else ++t.skipped;
  }
  return t;
}

int runSetCommand(const std::string& word, const setFlags& flags, const iptables& tool, std::istream& in,
                  std::ostream& out) {
  const std::string set = fwnames::NamesFor(flags.type, flags.ipv6).live;
  if (word == "show") return show(set, tool, out);
  if (word == "ensure") return ensure(set, tool, out);
  if (word == "remove") return remove(set, tool, out);
  if (word == "sync") return sync(flags, tool, in, out);
  if (word == "probe") return probe(flags.type, tool, out);
  if (word == "retire") return retire(flags, tool, out);
  // Any word not matched above ends up here and deletes every set, so callers must check
  // isSetCommand first.
  return clear(tool, out);
}

}  // namespace qv::fw
