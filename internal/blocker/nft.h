// Package-private: the nftables backend. Per address family one table
// "quorvane" holding the base chain "input", the interval set "blocklist" and
// one rule that drops every packet whose source address is in the set.
//
// The table, chain, set and rule are built and removed through libnftables
// from JSON made of constants only. Everything a sync does on every pass (the
// probe, the health check, the element listing and the element writes) goes
// through libnftnl and libmnl on a netlink socket of our own: elements are
// built from parsed address bytes, never from text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/ranges.h"
#include "internal/config/config.h"

struct mnl_socket;
struct nlmsghdr;

namespace qv::blocker {

inline constexpr std::string_view kNftTable = "quorvane";
inline constexpr std::string_view kNftChain = "input";
inline constexpr std::string_view kNftSet = "blocklist";

// A listing that concurrent changes of nf_tables kept interrupting, also
// after it was started again: the kernel answered, the listing is unknown.
inline const Sentinel kDumpInterrupted{"nf_tables listing interrupted by concurrent changes"};

// One address family's constants, visited IPv4 then IPv6.
struct nftFamily {
  uint16_t tableFamily;     // NFPROTO_IPV4 (2) or NFPROTO_IPV6 (10)
  std::string_view name;    // "ip" or "ip6": the family word of libnftables
  std::string_view keyType; // "ipv4_addr" or "ipv6_addr"
  uint32_t keyTypeNum;      // 7 or 8
  int keyLen;               // 4 or 16
  int srcOffset;            // source address in the network header: 12 or 8
  int srcLen;               // 4 or 16
  std::string_view label;   // "IPv4" or "IPv6"
  ipFamily family;
};
extern const nftFamily kNftIPv4;
extern const nftFamily kNftIPv6;

// One set element: a key in network byte order and the interval-end flag.
struct nftElement {
  std::array<uint8_t, 16> key{};
  uint8_t len = 0;
  bool end = false;

  std::span<const uint8_t> bytes() const { return {key.data(), len}; }
  bool operator==(const nftElement&) const = default;
};

// Two elements per range, in order: the start (flag clear), then end + 1
// with the interval-end flag; an end of all ones gives an all-zero key.
std::vector<nftElement> nftElements(std::span<const ipRange> ranges);
// A sorted copy: ascending by key (a key that is a prefix of another first),
// at equal keys a start before an interval-end element; stable.
std::vector<nftElement> orderElements(std::vector<nftElement> elements);
// The ranges the elements stand for, ascending, with empty covers. An
// all-zero interval-end element closes the range of the highest start (the
// one that runs to the family's last address). A pair that does not fit is
// skipped whole; an odd last element is ignored.
std::vector<ipRange> rangesFromElements(std::vector<nftElement> elements, int keyLen);

// What a sync changes: the wanted ranges the set lacks and the set's ranges
// that are not wanted, each ascending. A range is held only with the same
// start and end.
struct rangeDiff {
  std::vector<ipRange> missing;
  std::vector<ipRange> extra;
};
rangeDiff diffRanges(std::span<const ipRange> wanted, std::span<const ipRange> current);

// One chunk of the fallback writes: deletions only or additions only.
struct rangePair {
  std::vector<ipRange> dels;
  std::vector<ipRange> adds;
};
// The deletions cut into chunks of size, then the additions likewise; a size
// below 1 counts as 16.
std::vector<rangePair> chunkPairs(std::span<const ipRange> dels, std::span<const ipRange> adds, int size);

// A range that could not be written, as the outcome lists it.
TargetFailure rangeFailure(const ipRange& r, std::string_view direction, std::string_view stage,
                           const Error& err);

// "atomic" 0, "chunked" 1, "single" 2, any other word 0.
int modeRank(std::string_view mode);

// The set a sync fills, as the kernel reports it.
struct nftSet {
  int keyLen = 0;
};

// Appends to buf at off the element messages of one kind (type
// NFT_MSG_NEWSETELEM or NFT_MSG_DELSETELEM) naming the family's set, at most
// 1,000 IPv4 or 500 IPv6 ranges each, numbered from seq on. buf grows as
// needed.
void appendElementMessages(std::vector<char>& buf, size_t& off, uint16_t type, const nftFamily& f,
                           std::span<const nftElement> elems, uint32_t& seq, uint16_t flags);

// A netlink socket to nf_tables in the calling thread's network namespace.
// Every operation waits for the kernel's answer; kernel errors keep their
// errno class (kernelError).
class nftConn {
 public:
  static Result<nftConn> Open();
  nftConn(nftConn&&) noexcept;
  nftConn& operator=(nftConn&&) noexcept;
  ~nftConn();

  // The names of the tables of a family (NFPROTO_UNSPEC: all families).
  Result<std::vector<std::string>> listTables(uint16_t family);
  // The set's key length in bytes.
  Result<nftSet> getSet(const nftFamily& f);
  // The number of rules in the chain.
  Result<size_t> countRules(const nftFamily& f);
  // Every element of the set.
  Result<std::vector<nftElement>> listElements(const nftFamily& f);
  // One transaction: the deletions, then the additions. The kernel applies
  // it whole or not at all.
  qv::Status commitElements(const nftFamily& f, std::span<const nftElement> dels,
                            std::span<const nftElement> adds);

 private:
  nftConn() = default;
  // Sends one request and reads the whole answer; each reply message goes to
  // cb. A dump that a concurrent change of nf_tables interrupted is read to
  // its end and fails with kDumpInterrupted.
  qv::Status request(std::vector<char>& msg, int (*cb)(const nlmsghdr*, void*), void* data);
  // A dump request (msg gets a fresh sequence number each time), started
  // again with restart() run first while it comes back interrupted, a
  // bounded number of times.
  qv::Status dump(std::vector<char>& msg, int (*cb)(const nlmsghdr*, void*), void* data,
                  const std::function<void()>& restart);
  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
};

// Runs a JSON command list through libnftables with its output and error
// streams kept in memory; the error names the first line libnftables wrote.
qv::Status runNftJSON(const std::string& json);

// The preferred backend: the difference between the set and the wanted
// ranges is written as one transaction, else in chunks, else range by range.
class NftBlocker final : public Blocker {
 public:
  explicit NftBlocker(int chunkSize) : chunkSize_(chunkSize < 1 ? 16 : chunkSize) {}
  // The tables of both families, then every ip_set object.
  qv::Status Clear() override;
  // The tables of both families only.
  qv::Status ClearTables();
  qv::Status Sync(const std::vector<std::string>& targets, FillResult& result) override;
  std::string_view Type() const override { return "nftables"; }
  int chunkSize() const { return chunkSize_; }

  struct familyOutcome {
    std::string mode = "atomic";
    std::vector<TargetFailure> failures;
  };
  qv::Status syncFamily(const nftFamily& f, const std::vector<ipRange>& wanted, familyOutcome& out);
  // The table, its set and at least one rule in its chain "input"; an error
  // only when a listing stayed interrupted (kDumpInterrupted).
  Result<bool> healthyExisting(nftConn& c, const nftFamily& f, nftSet& set);
  Result<nftSet> rebuild(nftConn& c, const nftFamily& f);
  qv::Status fillSet(nftConn& c, const nftFamily& f, const nftSet& set, const std::vector<ipRange>& wanted,
                     familyOutcome& out);
  qv::Status writeBatch(nftConn& c, const nftFamily& f, std::span<const ipRange> dels,
                        std::span<const ipRange> adds);

 private:
  int chunkSize_;
};

// True when the family's table exists; false also when the listing is
// refused. An error only when the listing stayed interrupted by other
// programs' changes (kDumpInterrupted).
Result<bool> findTable(nftConn& c, const nftFamily& f);
// The same on a connection of its own; false when none opens or the listing
// fails.
bool tableExists(const nftFamily& f);

// [blocklist] nft_chunk_ranges as a positive decimal integer, else 16.
std::unique_ptr<NftBlocker> newNftBlocker(const config::Config& cfg);

// Whether nf_tables answers at all: the first call in the process opens a
// connection and lists every table; every call returns that first outcome.
qv::Status nftProbe();
// The same question asked now, in the calling thread's network namespace.
qv::Status nftProbeUncached();

// The ip_set clean-up that nftables asks for: the legacy IPv4 sets and their
// INPUT rule once per process after the first good sync (legacyOnly), or
// every ip_set object after a Clear. Does nothing until the ip_set backend
// exists.
void nftIpsetCleanup(bool legacyOnly);

}  // namespace qv::blocker
