// Firewall inspection: what the kernel holds, read through nft, ipset and
// iptables as an operator would read it, and what the set-user-ID helper can
// say about the live ip_set set where this process may not read it itself.
// Only reads, caches nothing.
#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/fwnames/fwnames.h"

namespace qv::blocker {

namespace {

// Used both as the limit for the run and in the text that describes how the run ended.
constexpr auto kListTimeout = std::chrono::seconds(60);

// One run of a listing tool, output and error together.
struct listing {
  // May be set while out holds text too, so that describeToolError can quote the tool's own words.
  std::optional<Error> err;  // the tool could not run, or ended unsuccessfully
  std::string out;
};

listing runListing(std::string_view tool, std::vector<std::string> args) {
  auto path = proc::LookPath(tool);
  // The kToolNotFound mark lets callers tell a missing tool from one that failed.
  if (!path) return {Error(path.error().message(), &kToolNotFound), ""};
  proc::Options o;
  o.args = {*path};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.mergeStderr = true;
  o.timeout = kListTimeout;
  auto out = proc::Run(o);
  if (!out) return {out.error(), ""};
  if (!out->Success()) return {Error(proc::Describe(*out, kListTimeout)), out->out};
  return {std::nullopt, out->out};
}

// Calls fn with each line of text, without its line feed.
template <typename Fn>
void eachLine(std::string_view text, Fn&& fn) {
  // A last line without a line feed is still passed on, and a final line feed adds no empty line:
  // "a\nb\n" gives "a" and "b". Empty text gives no call.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The blank- or tab-separated words of line.
std::vector<std::string_view> words(std::string_view line) {
  // The words are views into line, so they must not outlive the text they came from.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// A one-address prefix written as the address alone, as the other listings
// print it: "/32" of an IPv4 address, "/128" of an IPv6 one.
std::string withoutHostMask(std::string_view w) {
  const bool v6 = w.find(':') != std::string_view::npos;
  if (!v6 && w.ends_with("/32")) w.remove_suffix(3);
  if (v6 && w.ends_with("/128")) w.remove_suffix(4);
  return std::string(w);
}

// An iptables listing, waiting for the xtables lock as the backend's own runs
// do, so a sync in progress is not taken for a refusal.
listing runIptListing(std::string_view tool, std::vector<std::string> args) {
  // The wait options go before the listing's own arguments. They are left out of the Command shown
  // to the operator.
  std::vector<std::string> all = iptWaitFor(tool);
  all.insert(all.end(), args.begin(), args.end());
  return runListing(tool, std::move(all));
}

FirewallListing noneListing() { return {{}, "(backend=none: nothing is enforced)", std::nullopt}; }

// The IPv4 set decides whether the view has an error. A failed IPv6 listing only keeps its command
// out of Command, so Command names just what was read.
BackendView inspectNft() {
  BackendView v{.Name = "nftables"};
  const std::string v4 = fmt::format("nft list set ip {} {}", kNftTable, kNftSet);
  v.Command = v4;
  auto r = runListing("nft", {"list", "set", "ip", std::string(kNftTable), std::string(kNftSet)});
  if (r.err) {
    v.Err = describeToolError("nft", *r.err, r.out);
    return v;
  }
  v.Entries = parseElements(r.out);
  auto r6 = runListing("nft", {"list", "set", "ip6", std::string(kNftTable), std::string(kNftSet)});
  if (!r6.err) {
    v.Entries.merge(parseElements(r6.out));
    v.Command += fmt::format(" ; nft list set ip6 {} {}", kNftTable, kNftSet);
  }
  return v;
}

// Tries the live set of each type in both families. Most of these names may well not exist, so a
// failed listing counts as an error only if no set at all could be read.
BackendView inspectIpset() {
  BackendView v{.Name = "ipset"};
  std::vector<std::string> tried, read;
  std::optional<Error> first;
  for (auto type : fwnames::kSetTypes) {
    for (bool ipv6 : {false, true}) {
      const std::string name = fwnames::NamesFor(type, ipv6).live;
      const std::string text = "ipset list " + name;
      tried.push_back(text);
      auto r = runListing("ipset", {"list", name});
      if (r.err) {
        // Only the first failure is kept; later ones would usually repeat it.
        if (!first) first = describeToolError("ipset", *r.err, r.out);
        continue;
      }
      read.push_back(text);
      collectIpsetMembers(r.out, v.Entries);
    }
  }
  if (!read.empty()) {
    // Names only the sets that were read. When there are none, the other branch names every
    // attempt beside the first error.
    v.Command = Join(read, " ; ");
  } else {
    v.Command = Join(tried, " ; ");
    v.Err = first;
  }
  return v;
}

// withIPv6: the iptables backend is the active one, and its IPv6 rules are
// read too (ip6tables -S; a failure there leaves no error).
BackendView inspectIptables(bool withIPv6) {
  BackendView v{.Name = "iptables", .Command = "iptables -S"};
  auto save = runIptListing("iptables", {"-S"});
  if (!save.err) {
    // The "-L -n" listing is a second try with a different layout, so it needs its own parser. If
    // both fail, the error reported is the one from "-S".
    v.Entries = parseIptablesSave(save.out);
  } else if (auto list = runIptListing("iptables", {"-L", "-n"}); !list.err) {
    v.Command = "iptables -L -n";
    v.Entries = parseIptablesList(list.out);
  } else {
    v.Err = describeToolError("iptables", *save.err, save.out);
    return v;
  }
  // A missing ip6tables is not an error: the IPv4 view is returned as it stands.
  if (!withIPv6 || !proc::LookPath("ip6tables")) return v;
  if (auto save6 = runIptListing("ip6tables", {"-S"}); !save6.err) {
    v.Entries.merge(parseIptablesSave(save6.out));
    v.Command += " ; ip6tables -S";
  }
  return v;
}

}  // namespace

// ---- Parsers ----

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

bool isAddressish(std::string_view text) {
  return text.find_first_of(".:") != std::string_view::npos && text.find_first_of(" \t=") == std::string_view::npos;
}

// Matches anywhere in the line, so options after the target, as in "-j REJECT --reject-with
// tcp-reset", do not matter.
bool isDropRule(std::string_view line) {
  return line.find("-j DROP") != std::string_view::npos || line.find("-j REJECT") != std::string_view::npos;
}

// Reads the first "elements = {" block only; a set without one, as an empty set is listed, gives
// no entries.
std::unordered_set<std::string> parseElements(std::string_view out) {
  std::unordered_set<std::string> entries;
  constexpr std::string_view kOpen = "elements = {";
  size_t at = out.find(kOpen);
  if (at == std::string_view::npos) return entries;
  std::string_view body = out.substr(at + kOpen.size());
  // Without a closing brace, find gives npos and substr keeps the rest of the text.
  body = body.substr(0, body.find('}'));
  for (const auto& piece : Split(body, ",")) {
    std::string_view t = TrimSpace(piece);
    if (!t.empty() && isAddressish(t)) entries.emplace(t);
  }
  return entries;
}

// Adds to entries without clearing them, so inspectIpset can gather several sets in one view.
void collectIpsetMembers(std::string_view out, std::unordered_set<std::string>& entries) {
  bool members = false;
  eachLine(out, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    // The return matters: "Members:" has a colon and no blank, so it would itself pass
    // isAddressish.
    if (line.starts_with("Members:")) {
      members = true;
      return;
    }
    if (members && isAddressish(line)) entries.emplace(line);
  });
}

std::unordered_set<std::string> parseIptablesSave(std::string_view out) {
  std::unordered_set<std::string> entries;
  eachLine(out, [&](std::string_view line) {
    if (!isDropRule(line)) return;
    auto w = words(line);
    // Stopping one word early guarantees that w[i + 1] exists. A drop rule that matches a set has
    // no source option and so adds nothing.
    for (size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "-s" || w[i] == "--source") entries.insert(withoutHostMask(w[i + 1]));
    }
  });
  return entries;
}

std::unordered_set<std::string> parseIptablesList(std::string_view out) {
  std::unordered_set<std::string> entries;
  eachLine(out, [&](std::string_view line) {
    auto w = words(line);
    if (w.size() < 4 || (w[0] != "DROP" && w[0] != "REJECT")) return;
    if (w[3] == "0.0.0.0/0" || !isAddressish(w[3])) return;
    entries.insert(withoutHostMask(w[3]));
  });
  return entries;
}

Error describeToolError(std::string_view tool, const Error& runErr, std::string_view output) {
  // Returned unchanged because the new Error built below carries only text, and callers test for
  // kToolNotFound.
  if (Is(runErr, kToolNotFound)) return runErr;
  // Trimmed before the first line is taken, so leading blank lines cannot produce an empty
  // message.
  std::string_view trimmed = TrimSpace(output);
  if (trimmed.empty()) return runErr;
  return Error(fmt::format("{}: {}", tool, firstLine(trimmed)));
}

// ---- Views ----

std::vector<BackendView> InspectAll() {
  const BackendStatus st = Status();
  std::vector<BackendView> views;
  views.push_back(inspectNft());
  views.push_back(inspectIpset());
  views.push_back(inspectIptables(st.Backend == "iptables"));
  // With no backend recorded no view is active, and FirewallEntries falls back to the nftables
  // one.
  for (auto& v : views) v.Active = !st.Backend.empty() && v.Name == st.Backend;
  return views;
}

FirewallListing FirewallEntries() {
  // Checked before InspectAll so that no tool is run when nothing is enforced.
  if (Status().Backend == "none") return noneListing();
  return FirewallEntries(InspectAll());
}

// Takes the views by value because it moves the entries, command and error out of the one it
// picks.
FirewallListing FirewallEntries(std::vector<BackendView> views) {
  if (Status().Backend == "none") return noneListing();
  for (auto& v : views) {
    if (v.Active) return {std::move(v.Entries), std::move(v.Command), std::move(v.Err)};
  }
  // No backend chosen in this process: the nftables listing.
  for (auto& v : views) {
    if (v.Name == "nftables") return {std::move(v.Entries), std::move(v.Command), std::move(v.Err)};
  }
  // Reached only when the caller's views include neither an active one nor the nftables one; it
  // then runs nft itself.
  BackendView v = inspectNft();
  return {std::move(v.Entries), std::move(v.Command), std::move(v.Err)};
}

// Prefers the helper already in use as the ip_set tier. With force it looks for one even if
// another tier is in use. If there is none, the view comes back without Asked set, which differs
// from a helper that was asked and failed.
HelperSetView HelperSetReport(bool force) {
  std::shared_ptr<helperOps> helper;
  if (auto tier = storedIpsetTier(); tier && tier->ops && tier->ops->kind() == "helper") {
    helper = std::dynamic_pointer_cast<helperOps>(tier->ops);
  }
  if (!helper) {
    if (!force) return {};
    auto found = helperAt("");
    if (!found) return {};
    helper = *found;
  }
  HelperSetView v{.Asked = true};
  const std::string setType = Status().SetType;
  // The helper's request needs a set type, so without one the view ends in an error before any
  // call.
  if (setType.empty()) {
    v.Err = Error("the set type is not recorded, so there is no set to ask about");
    return v;
  }
  const ipsetSet s = setsFor(setType).first;
  v.Command = fmt::format("{} show -type {}", "quorvane-fw", setType);
  helperResult a;
  // On failure only Err is filled in and the answer is not copied. SetError below is different: it
  // is part of an answer that did arrive.
  if (auto st = helper->callSet(s, "show", a); !st) {
    v.Err = st.error();
    return v;
  }
  v.Rule = a.Rule;
  v.SetPresent = a.SetPresent;
  v.Count = a.Count;
  v.SetError = a.SetError;
  return v;
}

}  // namespace qv::blocker
