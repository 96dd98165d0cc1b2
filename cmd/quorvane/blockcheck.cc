// blockcheck [address]: the database's blocks against what the kernel holds.
#include "cmd/quorvane/blockcheck.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/rules/rules.h"

namespace qv::quorvane {

namespace {

// checkOne reads this row by position: offense_count is column 3, and the two COALESCE columns are
// 6 and 7. A column added in the middle would shift the later fields of its report.
constexpr std::string_view kOneSQL =
    "SELECT rule_code, severity, status, offense_count, detected_at, expires_at, COALESCE(origin,''), "
    "COALESCE(source,'') FROM malicious_ip WHERE client_ip = ?";
// The placeholder takes the current time as FormatLocal text, and a block whose expiry equals it
// is already left out. A null expires_at keeps the block active whatever the time.
constexpr std::string_view kActiveSQL =
    "SELECT client_ip, COALESCE(origin,'') FROM malicious_ip WHERE status = 'blocked' "
    "AND (expires_at IS NULL OR expires_at > ?) ORDER BY client_ip";

// Limits the lines printed, not the count: with 20 mismatches checkAll prints 15 and then "... and
// 5 more".
constexpr size_t kMismatchesShown = 15;
// These texts are data as well as output: mismatchCauses stores them, and checkAll compares causes
// with the next two to tell deliberate omissions from real gaps. Both sides must keep using the
// constants.
constexpr std::string_view kNotEnforced = "NOT ENFORCED";
constexpr std::string_view kWhitelisted = "whitelisted";
constexpr std::string_view kOverCapacity = "over capacity";

// The line is built in full, newline included, and handed to the stream in a single fwrite.
template <typename... Args>
void emitf(std::FILE* out, fmt::format_string<Args...> f, Args&&... args) {
  std::string line = fmt::format(f, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), out);
}

// The text goes in as an argument of "{}", so braces inside it are printed as they are and not
// read as format fields.
void emit(std::FILE* out, std::string_view line = "") { emitf(out, "{}", line); }

// Parses one address, not trimmed.
std::optional<NormAddr> parseIP(std::string_view text) {
  // inet_pton needs a terminated C string, which a string_view doesn't promise, hence the copy. A
  // colon decides which family is parsed.
  const std::string t(text);
  uint8_t b[16];
  if (t.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, t.c_str(), b) != 1) return std::nullopt;
    return normIP(std::span<const uint8_t>(b, 4));
  }
  if (inet_pton(AF_INET6, t.c_str(), b) != 1) return std::nullopt;
  return normIP(std::span<const uint8_t>(b, 16));
}

// The address after a, in place; false when a is the family's last.
bool increment(NormAddr& a) {
  for (int i = a.len - 1; i >= 0; --i) {
    if (++a.b[static_cast<size_t>(i)] != 0) return true;
  }
  return false;
}

// The inclusive interval an entry covers, both ends normalised to the same
// length; nothing when it covers no address.
std::optional<std::pair<NormAddr, NormAddr>> entryInterval(std::string_view entry) {
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string addrPart(entry.substr(0, slash));
    auto bits = ParseDecimal(entry.substr(slash + 1));
    uint8_t b[16];
    size_t len;
    if (addrPart.find(':') == std::string::npos) {
      if (inet_pton(AF_INET, addrPart.c_str(), b) != 1) return std::nullopt;
      len = 4;
    } else {
      if (inet_pton(AF_INET6, addrPart.c_str(), b) != 1) return std::nullopt;
      len = 16;
    }
    if (!bits || *bits < 0 || static_cast<size_t>(*bits) > len * 8) return std::nullopt;
    uint8_t lo[16], hi[16];
    for (size_t i = 0; i < len; ++i) {
      const int64_t keep = std::clamp<int64_t>(*bits - static_cast<int64_t>(i) * 8, 0, 8);
      const uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
      lo[i] = b[i] & mask;
      hi[i] = static_cast<uint8_t>(b[i] | ~mask);
    }
    auto l = normIP(std::span<const uint8_t>(lo, len));
    auto h = normIP(std::span<const uint8_t>(hi, len));
    if (l->len != h->len) {
      // A mapped prefix wider than the mapped space: an IPv6 range.
      l->len = h->len = 16;
      std::memcpy(l->b.data(), lo, 16);
      std::memcpy(h->b.data(), hi, 16);
    }
    return std::pair{*l, *h};
  }
  if (size_t dash = entry.find('-'); dash != std::string_view::npos) {
    auto lo = parseIP(TrimSpace(entry.substr(0, dash)));
    auto hi = parseIP(TrimSpace(entry.substr(dash + 1)));
    if (!lo || !hi || lo->len != hi->len) return std::nullopt;
    return std::pair{*lo, *hi};
  }
  auto a = parseIP(entry);
  if (!a) return std::nullopt;
  return std::pair{*a, *a};
}

}  // namespace

// ---- Address matching ----

std::optional<NormAddr> normIP(std::span<const uint8_t> addr) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  NormAddr n;
  if (addr.size() == 4) {
    std::copy(addr.begin(), addr.end(), n.b.begin());
    n.len = 4;
  } else if (addr.size() == 16 && std::memcmp(addr.data(), kMapped, 12) == 0) {
    std::copy(addr.begin() + 12, addr.end(), n.b.begin());
    n.len = 4;
  } else if (addr.size() == 16) {
    std::copy(addr.begin(), addr.end(), n.b.begin());
    n.len = 16;
  } else {
    return std::nullopt;
  }
  return n;
}

bool rangeContains(std::string_view entry, const NormAddr& addr) {
  auto iv = entryInterval(entry);
  // An entry that can't be parsed contains nothing. The length test keeps the families apart, so
  // an IPv4 address is not inside ::/0.
  return iv && iv->first.len == addr.len && iv->first <= addr && addr <= iv->second;
}

// Each interval keeps a pointer to its string inside entries, so that set must outlive the index
// and stay unchanged. Whitelisted intervals only feed the merged spans and keep no text, which is
// why Holding and Covering can name firewall entries but not whitelist ones.
CoverIndex::CoverIndex(const EntrySet& entries, const std::vector<std::string>& whitelisted) {
  for (const auto& e : entries) {
    auto iv = entryInterval(e);
    if (!iv || iv->second < iv->first) continue;
    (iv->first.len == 4 ? v4_ : v6_).byStart.push_back({iv->first, iv->second, &e});
  }
  // Slot 0 is IPv4 and slot 1 IPv6, the same order in which the loop below visits the families
  // with k.
  std::vector<span> listed[2];
  for (const auto& w : whitelisted) {
    auto iv = entryInterval(w);
    if (iv && !(iv->second < iv->first)) listed[iv->first.len == 4 ? 0 : 1].push_back({iv->first, iv->second});
  }
  int k = 0;
  for (family* f : {&v4_, &v6_}) {
    // Must come before widest is filled: widest holds positions in this order, and Holding and
    // Covering search by it.
    std::sort(f->byStart.begin(), f->byStart.end(), [](const interval& a, const interval& b) { return a.lo < b.lo; });
    f->widest.resize(f->byStart.size());
    std::vector<span> held;
    for (size_t i = 0; i < f->byStart.size(); ++i) {
      f->widest[i] = (i > 0 && f->byStart[f->widest[i - 1]].hi > f->byStart[i].hi) ? f->widest[i - 1] : i;
      held.push_back({f->byStart[i].lo, f->byStart[i].hi});
    }
    // The copy has to be taken before held is moved into unite.
    std::vector<span> both = held;
    both.insert(both.end(), listed[k].begin(), listed[k].end());
    f->held = unite(std::move(held));
    f->heldOrWhitelisted = unite(std::move(both));
    ++k;
  }
}

std::vector<CoverIndex::span> CoverIndex::unite(std::vector<span> spans) {
  // Once sorted by start, a span can only touch the last one in out. The result is ascending with
  // a gap between neighbours, which the binary searches in Holds depend on.
  std::sort(spans.begin(), spans.end(), [](const span& a, const span& b) { return a.lo < b.lo; });
  std::vector<span> out;
  for (const auto& s : spans) {
    if (!out.empty()) {
      span& last = out.back();
      NormAddr after = last.hi;
      // Overlapping or adjacent; nothing comes after the family's last address.
      if (!(last.hi < s.lo) || !increment(after) || after == s.lo) {
        // A span nested inside the last one must not pull its end back.
        if (last.hi < s.hi) last.hi = s.hi;
        continue;
      }
    }
    out.push_back(s);
  }
  return out;
}

bool CoverIndex::Holds(std::string_view block) const {
  auto iv = entryInterval(block);
  if (!iv) return false;
  const family& f = iv->first.len == 4 ? v4_ : v6_;
  // The span that starts last at or below the block's start must reach its end.
  auto whole = std::upper_bound(f.heldOrWhitelisted.begin(), f.heldOrWhitelisted.end(), iv->first,
                                [](const NormAddr& x, const span& s) { return x < s.lo; });
  if (whole == f.heldOrWhitelisted.begin() || std::prev(whole)->hi < iv->second) return false;
  // And the first held span that ends at or after the block's start must
  // begin within it.
  auto some = std::lower_bound(f.held.begin(), f.held.end(), iv->first,
                               [](const span& s, const NormAddr& x) { return s.hi < x; });
  return some != f.held.end() && !(iv->second < some->lo);
}

std::vector<std::string> CoverIndex::Holding(std::string_view block) const {
  std::vector<std::string> out;
  // A block with an unexplained gap gives an empty list, not the entries that cover part of it.
  // Passing this test also means the block parses, so iv below has a value.
  if (!Holds(block)) return out;
  auto iv = entryInterval(block);
  const family& f = iv->first.len == 4 ? v4_ : v6_;
  for (const auto& e : f.byStart) {
    // Entries are in order of start, so the first one that starts past the block's end finishes
    // the search. One that ends before the block is only skipped, as a later entry may still reach
    // it.
    if (iv->second < e.lo) break;
    if (!(e.hi < iv->first)) out.push_back(*e.entry);
  }
  return out;
}

// Takes a single address: a prefix or a dashed range doesn't parse and gives an empty string, as
// does an address no entry covers.
std::string CoverIndex::Covering(std::string_view address) const {
  auto a = parseIP(address);
  if (!a) return "";
  const family& f = a->len == 4 ? v4_ : v6_;
  // The intervals that start at or below the address; the widest of them
  // covers it if any does.
  auto end = std::upper_bound(f.byStart.begin(), f.byStart.end(), *a,
                              [](const NormAddr& x, const interval& iv) { return x < iv.lo; });
  if (end == f.byStart.begin()) return "";
  // The interval just before end is the last that starts at or below the address, and widest at
  // that position gives the furthest-reaching one up to there. If that one stops short of the
  // address, so do the others.
  const interval& w = f.byStart[f.widest[static_cast<size_t>(end - f.byStart.begin()) - 1]];
  return *a <= w.hi ? *w.entry : "";
}

std::string coveringRange(const EntrySet& entries, std::string_view address) {
  // Sorts the whole set for one lookup, and no whitelist takes part. checkAll keeps a single index
  // for its loop instead.
  return CoverIndex(entries).Covering(address);
}

std::vector<std::string> whitelistedParts(store::DB& db, const config::Config& cfg) {
  std::vector<std::string> out;
  auto w = blocker::Whitelist(db, cfg);
  if (!w) {
    // An unreadable whitelist is logged and treated as empty, so the report still runs. Gaps that
    // the whitelist would have explained then count as mismatches.
    log::Printf("WARNING: cannot read the whitelist: {}", w.error());
    return out;
  }
  for (auto& e : *w) out.push_back(std::move(e.CIDR));
  return out;
}

// ---- Causes and remedies ----

std::map<std::string, std::string> mismatchCauses(store::DB& db, const config::Config& cfg, std::string_view backend,
                                                  std::string_view setType) {
  // Keyed by the target's text, which checkAll looks up unchanged. The recorded failures are
  // written after the skip reasons and replace them: a target cut for capacity that also has a
  // recorded failure ends up as NOT ENFORCED. If one source can't be read, the other still
  // supplies its causes.
  std::map<std::string, std::string> causes;
  if (auto t = blocker::ComputeTargets(db, cfg, backend, setType); !t) {
    log::Printf("WARNING: cannot recompute skip reasons: {}", t.error());
  } else {
    for (const auto& s : *t->Skipped) {
      // A skip reason other than these three adds no entry, and checkAll then prints "cause
      // unknown" unless a failure is recorded.
      if (s.Reason == blocker::kSkipCapacity) causes[s.Target] = kOverCapacity;
      else if (s.Reason == blocker::kSkipWhitelisted) causes[s.Target] = kWhitelisted;
      else if (s.Reason == blocker::kSkipUnsupportedCIDR) causes[s.Target] = "prefix unsupported by this kernel";
    }
  }
  std::vector<blocker::UnenforcedEntry> rows;
  if (auto st = blocker::UnenforcedTargets(db, rows); !st) {
    log::Printf("WARNING: cannot read recorded failures: {}", st.error());
  } else {
    for (const auto& r : rows) causes[r.Target] = kNotEnforced;
  }
  return causes;
}

std::string readRemedy(const std::vector<blocker::BackendView>& views) {
  bool refused = false;
  std::vector<std::string> absent;
  for (const auto& v : views) {
    if (!v.Err) continue;
    if (Is(*v.Err, blocker::kToolNotFound)) absent.push_back(v.Name);
    else refused = true;
  }
  // A refused read wins over missing tools: with one tool refused and another not installed, only
  // the hint about root is given. An empty result means that no view failed.
  if (refused) return "(a firewall tool refused the read — try running as root)";
  if (!absent.empty()) return "(not installed on this host: " + Join(absent, ", ") + ")";
  return "";
}

// ---- The count through the helper ----

std::vector<std::string> helperCountLines(const blocker::HelperSetView& h, std::string_view remedy, int64_t expected,
                                          const std::optional<Error>& expectedErr) {
  std::vector<std::string> lines;
  // The checks run from least to most known, and each one that fails ends the text there. The two
  // counts are compared only when the helper answered, the set was read and the expected number
  // could be worked out.
  if (!h.Asked) {
    lines = {"", "Cannot compare: the firewall could not be read."};
    if (!remedy.empty()) lines.emplace_back(remedy);
    return lines;
  }
  lines = {"",
           "This host cannot be enumerated address by address: the set is driven",
           "through the setuid helper over netlink, and the helper counts rather",
           "than lists. What it can answer:",
           "  asked        : " + h.Command};
  if (h.Err) {
    lines.push_back("  the helper could not answer: " + h.Err->message());
    return lines;
  }
  lines.push_back(fmt::format("  rule present : {}", h.Rule ? "yes" : "no"));
  if (!h.SetError.empty()) {
    lines.push_back(fmt::format("  set          : could not be read ({})", h.SetError));
    return lines;
  }
  lines.push_back(fmt::format("  set present  : {}", h.SetPresent ? "yes" : "no"));
  // An absent count means the set was not read, which is different from a count of 0.
  if (!h.Count) {
    lines.emplace_back("  set holds    : unknown (this call did not read the set)");
    return lines;
  }
  lines.push_back(fmt::format("  set holds    : {} address(es)", *h.Count));
  if (expectedErr) {
    lines.push_back(fmt::format("  expected     : cannot be worked out ({})", expectedErr->message()));
    return lines;
  }
  lines.push_back(fmt::format("  expected     : {} address(es) after the whitelist and the capacity limit", expected));
  lines.emplace_back("");
  if (expected == *h.Count) {
    lines.emplace_back("Counts agree: the kernel holds as many addresses as this host means to");
    lines.emplace_back("enforce. This is a count, not an address-by-address comparison.");
  } else {
    lines.push_back(
        fmt::format("Counts differ: expected {}, the kernel holds {} (a sync may be in flight).", expected, *h.Count));
    lines.emplace_back("Run: quorvane sync-blocker");
  }
  return lines;
}

void helperCountReport(std::FILE* out, store::DB& db, const config::Config& cfg, const FirewallReader& fw) {
  const blocker::HelperSetView h = fw.helper(true);
  int64_t expected = 0;
  std::optional<Error> expectedErr;
  // The expected number is worked out only when there is a count to set against it. A failure here
  // is passed on as text for the report and doesn't stop it.
  if (h.Asked && !h.Err && h.Count) {
    const blocker::BackendStatus st = fw.status();
    if (auto t = blocker::ComputeTargets(db, cfg, st.Backend, st.SetType); t) {
      expected = static_cast<int64_t>(t->List.size());
    } else {
      expectedErr = t.error();
    }
  }
  for (const auto& l : helperCountLines(h, readRemedy(fw.inspect()), expected, expectedErr)) emit(out, l);
}

// ---- The reports ----

Status checkOne(std::FILE* out, store::DB& db, const config::Config& cfg, const std::string& address,
                const EntrySet& active, const FirewallReader& fw) {
  struct row {
    std::string rule, severity, status, detected, expires, origin, source;
    // Declared last although offense_count is column 3: the braces below fill the fields in
    // declaration order, so q.Int(3) has to come last there too.
    int64_t offenses = 0;
  };
  std::optional<row> r;
  auto st = db.Query(kOneSQL, {address}, [&](const store::Row& q) {
    // Keeps the first row if the query yields several.
    if (r) return;
    r = row{q.Text(0), q.Text(1), q.Text(2), q.Text(4), q.Text(5), q.Text(6), q.Text(7), q.Int(3)};
  });
  emit(out);
  emit(out, address);
  if (!st) return std::unexpected(st.error());
  if (!r) {
    emit(out, "  database : not listed");
  } else {
    // The report is English throughout, the rule's name included.
    std::string name = i18n::T(i18n::kEn, rules::DisplayName(r->rule));
    emitf(out, "  database : {} ({} {}, {})", r->status, r->rule, name.empty() ? r->rule : name, r->severity);
    emitf(out, "             detected {}, offenses {}", r->detected, r->offenses);
    if (!r->expires.empty()) emitf(out, "             expires {}", r->expires);
    else emit(out, "             expires: never");
    std::string origin = fmt::format("             origin {}", r->origin.empty() ? "detect" : r->origin);
    if (!r->source.empty()) origin += ", seen by " + r->source;
    emit(out, origin);
  }

  const blocker::BackendStatus status = fw.status();
  const auto views = fw.inspect();
  // Backend "none" lists nothing and needs no tool: it counts as read.
  bool backendRead = status.Backend == "none";
  std::vector<std::string> holders;
  for (const auto& v : views) {
    if (v.Err) continue;
    if (v.Name == status.Backend) backendRead = true;
    if (v.Entries.contains(address)) holders.push_back(v.Name);
  }
  if (!holders.empty()) {
    emitf(out, "  firewall : enforced by {}", Join(holders, ", "));
  } else {
    // Reached only when no listing names the address. The argument is true when the backend in use
    // could not be read; if the helper was asked, the answer stays "unknown", because a count
    // can't show whether one address is in the set.
    const blocker::HelperSetView h = fw.helper(!backendRead);
    if (h.Asked) {
      emitf(out, "  firewall : unknown — the {} set here is driven through the setuid helper,", status.Backend);
      emit(out, "             which reports how many addresses it holds but not which ones.");
      emit(out, "             Run `quorvane blockcheck` with no address for the count.");
      return {};
    }
    if (!backendRead) {
      emitf(out, "  firewall : unknown — {} is the backend in use here and it could not be read", status.Backend);
      emitf(out, "             {}", readRemedy(views));
      return {};
    }
    emit(out, "  firewall : NOT present in nftables, ipset or iptables");
  }

  if (!r && !holders.empty()) {
    emit(out);
    emit(out, "  NOTE: blocked by the host, but not by Quorvane. Another system owns");
    emit(out, "  this rule (on a Synology, the appliance's own auto-block), so it will");
    emit(out, "  not appear in the console and Quorvane will not restore it if removed.");
  } else if (r && r->status == "blocked" && holders.empty()) {
    // Listed as blocked but not found by its exact text: a wider range, or several that join up,
    // may still cover it. The temporary index can go at once, since Holding returns copies of the
    // entries' text.
    if (auto held = CoverIndex(active, whitelistedParts(db, cfg)).Holding(address); !held.empty()) {
      emit(out);
      if (held.size() == 1) {
        emitf(out, "  Covered by the aggregated range {} — enforced.", held.front());
      } else {
        constexpr size_t kNamed = 4;
        // With 6 ranges, more is 2, the list is cut to 4 and the text ends in "and 2 more".
        const size_t more = held.size() > kNamed ? held.size() - kNamed : 0;
        held.resize(held.size() - more);
        std::string named = Join(held, ", ");
        if (more > 0) named += fmt::format(" and {} more", more);
        emitf(out, "  Covered by the aggregated ranges {} — enforced.", named);
      }
      emit(out);
    } else {
      emit(out);
      emit(out, "  MISMATCH: the database says blocked but the firewall is not dropping it.");
      emit(out, "  Run: quorvane sync-blocker");
    }
  }
  return {};
}

Status checkAll(std::FILE* out, store::DB& db, const config::Config& cfg, const EntrySet& active, bool readFailed,
                const FirewallReader& fw, const Clock& clock) {
  std::vector<std::string> addresses;
  std::map<std::string, int64_t> perOrigin;
  auto st = db.Query(kActiveSQL, {FormatLocal(clock())}, [&](const store::Row& q) {
    addresses.push_back(q.Text(0));
    std::string origin = q.Text(1);
    // Rows with an empty origin are counted as "detect", the same label checkOne prints for them.
    ++perOrigin[origin.empty() ? "detect" : origin];
  });
  if (!st) return std::unexpected(st.error());
  emitf(out, "Database   : {} active block(s)", addresses.size());
  for (const auto& [origin, n] : perOrigin) emitf(out, "             {:<8} {}", origin, n);

  // Without a listing every block would look missing, so the report falls back to comparing counts
  // through the helper.
  if (readFailed) {
    helperCountReport(out, db, cfg, fw);
    return {};
  }

  std::optional<CoverIndex> index;
  std::vector<std::string> mismatches;
  int64_t covered = 0;
  for (const auto& a : addresses) {
    if (active.contains(a)) continue;
    // Built on the first address without an exact match and then reused. When all match, neither
    // the sorting nor the whitelist read takes place.
    if (!index) index.emplace(active, whitelistedParts(db, cfg));
    if (index->Holds(a)) ++covered;
    else mismatches.push_back(a);
  }
  emit(out);
  if (covered > 0) {
    emitf(out, "Covered by aggregated ranges: {}", covered);
    emit(out);
  }
  if (mismatches.empty()) {
    emit(out, "In sync: every active block is enforced by the firewall.");
    return {};
  }

  const blocker::BackendStatus status = fw.status();
  const auto causes = mismatchCauses(db, cfg, status.Backend, status.SetType);
  emitf(out, "{}: {} active block(s) are not in the firewall.", "MISMATCH", mismatches.size());
  int64_t really = 0;
  for (size_t i = 0; i < mismatches.size(); ++i) {
    auto c = causes.find(mismatches[i]);
    const std::string_view cause = c == causes.end() ? std::string_view("cause unknown") : c->second;
    // Runs for each mismatch, including those beyond the printed limit, so the total is complete.
    // An unknown cause counts as really not enforced; only the whitelist and the capacity cut are
    // excused.
    if (cause != kWhitelisted && cause != kOverCapacity) ++really;
    if (i < kMismatchesShown) emitf(out, "  {:<40} {}", mismatches[i], cause);
  }
  if (mismatches.size() > kMismatchesShown) emitf(out, "  ... and {} more", mismatches.size() - kMismatchesShown);
  emitf(out, "\n{}: {}\n", "Really not enforced", really);
  if (really == 0) {
    emit(out, "Every mismatch above is a deliberate omission (capacity cut or whitelist).");
    emit(out);
  }
  emit(out, "Addresses covered by a wider blocked range were already taken into account. Run: quorvane sync-blocker");
  return {};
}

Status runBlockCheck(std::FILE* out, store::DB& db, const config::Config& cfg, const std::string& address,
                     const FirewallReader& fw, const Clock& clock) {
  // The kernel is read once per report: every part of it works from the same
  // listings, and no tool runs twice.
  const std::vector<blocker::BackendView> views = fw.inspect();
  FirewallReader read = fw;
  // The replacement refers to the local views and returns a copy on each call, so read must not be
  // used after this function returns. The status and helper calls still go to the original reader.
  read.inspect = [&views] { return views; };
  blocker::FirewallListing listing = fw.entries(views);
  const blocker::BackendStatus st = fw.status();
  emitf(out, "Backend    : {}", st.Backend);
  if (st.Fallback) emitf(out, "             (fell back: {})", st.Reason);
  if (st.Limit > 0) {
    std::string line = fmt::format("Capacity   : {} enforced / limit {}", st.Enforced, st.Limit);
    if (st.Dropped > 0) line += fmt::format("  — {} NOT enforced (over the limit)", st.Dropped);
    emit(out, line);
  }
  if (listing.Err) {
    emitf(out, "Firewall   : cannot read ({})", listing.Err->message());
    if (!listing.Command.empty()) emitf(out, "             tried: {}", listing.Command);
  } else {
    emitf(out, "Firewall   : {} address(es) via `{}`", listing.Entries.size(), listing.Command);
  }
  emit(out);
  emit(out, "Firewall mechanisms on this host:");
  for (const auto& v : views) {
    std::string line = fmt::format("  {} {:<9} ", v.Active ? "*" : " ", v.Name);
    if (v.Err) line += fmt::format("unavailable ({})", v.Err->message());
    else line += fmt::format("{} address(es)   `{}`", v.Entries.size(), v.Command);
    emit(out, line);
  }
  emit(out, "  * = the backend Quorvane writes to");
  // An address selects the single report, an empty one the comparison of all active blocks. Both
  // get the entries read above, and listing stays alive for any index that points into them.
  if (!address.empty()) return checkOne(out, db, cfg, address, listing.Entries, read);
  return checkAll(out, db, cfg, listing.Entries, listing.Err.has_value(), read, clock);
}

int runBlockCheckCommand(Invocation& inv) {
  // Choosing the backend records the status the report reads.
  (void)blocker::New(*inv.cfg);
  auto st = runBlockCheck(stdout, *inv.db, *inv.cfg, inv.arg(0));
  // Flushed before the error check, so that the part of the report already written comes out ahead
  // of the error.
  std::fflush(stdout);
  if (!st) fatalf("ERROR blockcheck: {}", st.error());
  return 0;
}

}  // namespace qv::quorvane
