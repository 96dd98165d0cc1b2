// blockcheck: whether the blocks the database holds are really dropped by the
// kernel, address by address from the kernel's own listings, or by count
// through the set-user-ID helper where a set can only be counted. The report
// is plain English on the given stream; only a database error is an error.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::quorvane {

// What the block check reads of the firewall: the kernel's listings and the
// process's backend record by default; a test may hand in fixed answers.
struct FirewallReader {
  std::function<blocker::BackendStatus()> status = blocker::Status;
  // The active backend's listing, picked from the listings inspect gave.
  std::function<blocker::FirewallListing(const std::vector<blocker::BackendView>&)> entries =
      [](const std::vector<blocker::BackendView>& views) { return blocker::FirewallEntries(views); };
  std::function<std::vector<blocker::BackendView>()> inspect = blocker::InspectAll;
  std::function<blocker::HelperSetView(bool)> helper = blocker::HelperSetReport;
};

using EntrySet = std::unordered_set<std::string>;

// The header, then checkOne for an address or checkAll without one.
Status runBlockCheck(std::FILE* out, store::DB& db, const config::Config& cfg, const std::string& address,
                     const FirewallReader& fw = {}, const Clock& clock = SystemClock());

// The report on one address, exactly as typed; an error only when the
// database query fails other than by finding no row.
Status checkOne(std::FILE* out, store::DB& db, const config::Config& cfg, const std::string& address,
                const EntrySet& active, const FirewallReader& fw = {});

// Every active block against the active entry set (or, when the firewall
// could not be read, the helper's count); an error only when the query fails.
Status checkAll(std::FILE* out, store::DB& db, const config::Config& cfg, const EntrySet& active, bool readFailed,
                const FirewallReader& fw = {}, const Clock& clock = SystemClock());

// Target -> why it is not in the firewall: the skip reasons of a fresh target
// computation, then the recorded failures. Failures of either are logged.
std::map<std::string, std::string> mismatchCauses(store::DB& db, const config::Config& cfg, std::string_view backend,
                                                  std::string_view setType);

// What to do about listings that failed: a refusal, or the tools not
// installed; empty when every listing was read.
std::string readRemedy(const std::vector<blocker::BackendView>& views);

// The count-only comparison through the helper.
void helperCountReport(std::FILE* out, store::DB& db, const config::Config& cfg, const FirewallReader& fw = {});
std::vector<std::string> helperCountLines(const blocker::HelperSetView& h, std::string_view remedy, int64_t expected,
                                          const std::optional<Error>& expectedErr);

// An address in its normalised form: 4 bytes for IPv4 (also written
// IPv4-mapped), else 16.
struct NormAddr {
  std::array<uint8_t, 16> b{};
  uint8_t len = 0;
  auto operator<=>(const NormAddr&) const = default;
};
// The normalised form of 4 or 16 address bytes; nothing for another length.
std::optional<NormAddr> normIP(std::span<const uint8_t> addr);

// Whether an entry ("a.b.c.d/n", "first-last" or one address) covers addr.
bool rangeContains(std::string_view entry, const NormAddr& addr);

// The entries of a set that cover addresses, indexed once: a lookup is a
// binary search over the entries' intervals, sorted per family. The kernel
// merges and splits what it holds, and leaves out the whitelisted parts of a
// blocked range, so a block counts as held when the entries, together with
// the whitelisted entries, cover all of it.
class CoverIndex {
 public:
  explicit CoverIndex(const EntrySet& entries, const std::vector<std::string>& whitelisted = {});
  // An entry that covers the address text, or "" (also for an unparsable one).
  std::string Covering(std::string_view address) const;
  // Whether the entries and the whitelisted parts cover the whole block (an
  // address, a prefix or a range) and the entries hold some of it.
  bool Holds(std::string_view block) const;
  // The entries that hold part of the block, ascending; empty unless Holds.
  std::vector<std::string> Holding(std::string_view block) const;

 private:
  struct interval {
    NormAddr lo, hi;
    const std::string* entry;
  };
  struct span {
    NormAddr lo, hi;
  };
  // Per family (4 and 16 bytes): sorted by lo, and for each position the
  // interval with the highest hi among it and those before it; the union of
  // the entries, and of the entries with the whitelisted parts, as disjoint
  // ascending spans.
  struct family {
    std::vector<interval> byStart;
    std::vector<size_t> widest;
    std::vector<span> held, heldOrWhitelisted;
  };
  // The union of spans: disjoint, neither overlapping nor adjacent, ascending.
  static std::vector<span> unite(std::vector<span> spans);
  family v4_, v6_;
};

// The entry of entries that covers address, or "".
std::string coveringRange(const EntrySet& entries, std::string_view address);

// The addresses and prefixes of the whitelist and the baseline, which the
// firewall leaves out of every blocked range; none when they cannot be read
// (logged).
std::vector<std::string> whitelistedParts(store::DB& db, const config::Config& cfg);

}  // namespace qv::quorvane
