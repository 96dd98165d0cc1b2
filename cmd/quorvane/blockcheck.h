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
Status checkOne(std::FILE* out, store::DB& db, const std::string& address, const EntrySet& active,
                const FirewallReader& fw = {});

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
// binary search over the entries' intervals, sorted per family.
class CoverIndex {
 public:
  explicit CoverIndex(const EntrySet& entries);
  // An entry that covers the address text, or "" (also for an unparsable one).
  std::string Covering(std::string_view address) const;

 private:
  struct interval {
    NormAddr lo, hi;
    const std::string* entry;
  };
  // Per family (4 and 16 bytes): sorted by lo, and for each position the
  // interval with the highest hi among it and those before it.
  struct family {
    std::vector<interval> byStart;
    std::vector<size_t> widest;
  };
  family v4_, v6_;
};

// The entry of entries that covers address, or "".
std::string coveringRange(const EntrySet& entries, std::string_view address);

}  // namespace qv::quorvane
