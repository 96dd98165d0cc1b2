// The nftables backend: the element and chunk arithmetic as tables of cases,
// then the real kernel, each case in a fresh network namespace, read back
// with our own listing and with `nft -j list ruleset`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"

namespace qv::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ExpectSourceBlocked;
using testing::FreshNetns;
using testing::IP;

// A text that parseTarget refuses is recorded as a test failure, and the empty ipRange returned in
// its place lets the calling test run on to its other checks.
ipRange rangeOf(const std::string& text) {
  auto r = parseTarget(text);
  EXPECT_TRUE(r) << text;
  return r.value_or(ipRange{});
}

// "start-or-end:hex key", e.g. "s:0a000000", "e:0a000100".
std::string show(const nftElement& e) {
  std::string s = e.end ? "e:" : "s:";
  // Two digits per byte keep leading zeros, so the text length shows the key length: eight digits
  // for an IPv4 key, thirty-two for an IPv6 key.
  for (uint8_t b : e.bytes()) s += fmt::format("{:02x}", b);
  return s;
}
std::vector<std::string> show(const std::vector<nftElement>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(show(e));
  return out;
}
// The length comes from the bytes given, so a case can build a key shorter than a real address.
// The copy has no bounds check: key must hold at most 16 bytes, the size of nftElement's array.
nftElement elem(std::vector<uint8_t> key, bool end) {
  nftElement e;
  std::copy(key.begin(), key.end(), e.key.begin());
  e.len = static_cast<uint8_t>(key.size());
  e.end = end;
  return e;
}
std::vector<std::string> labels(const std::vector<ipRange>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Label());
  return out;
}

TEST(NftElements, TwoElementsPerRange) {
  struct Case {
    std::string target;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.0.0.0/24", {"s:0a000000", "e:0a000100"}},
      {"192.0.2.7", {"s:c0000207", "e:c0000208"}},
      {"10.0.255.255", {"s:0a00ffff", "e:0a010000"}},  // carry across bytes
      {"240.0.0.0/4", {"s:f0000000", "e:00000000"}},   // ends at 255.255.255.255
      {"ffff::/16", {"s:ffff0000000000000000000000000000", "e:00000000000000000000000000000000"}},
      {"2001:db8::/127", {"s:20010db8000000000000000000000000", "e:20010db8000000000000000000000002"}},
  };
  for (const auto& c : cases) {
    const ipRange r = rangeOf(c.target);
    EXPECT_THAT(show(nftElements(std::span(&r, 1))), ElementsAreArray(c.want)) << c.target;
  }
}

TEST(NftElements, OrderIsByKeyThenStartBeforeEnd) {
  auto sorted = orderElements({elem({10, 0, 1, 0}, true), elem({10, 0, 0, 5}, true), elem({10, 0, 0, 5}, false),
                               elem({10, 0}, true), elem({9, 9, 9, 9}, false)});
  // The two-byte key 0a00 is a prefix of 0a000005 and comes before it, even though it is an end
  // element. The flag decides only between the two elements whose key is 0a000005, where the start
  // goes first.
  EXPECT_THAT(show(sorted), ElementsAre("s:09090909", "e:0a00", "s:0a000005", "e:0a000005", "e:0a000100"));
  // Keys of one length, the usual case.
  sorted = orderElements({elem({10, 0, 1, 0}, true), elem({10, 0, 0, 5}, true), elem({10, 0, 0, 5}, false),
                          elem({255, 0, 0, 0}, false), elem({9, 9, 9, 9}, false)});
  EXPECT_THAT(show(sorted), ElementsAre("s:09090909", "s:0a000005", "e:0a000005", "e:0a000100", "s:ff000000"));
  // In order already, and from the top down as the kernel lists a set.
  EXPECT_EQ(orderElements(sorted), sorted);
  EXPECT_EQ(orderElements(std::vector<nftElement>(sorted.rbegin(), sorted.rend())), sorted);
}

TEST(NftElements, RangesReadBack) {
  struct Case {
    std::string name;
    std::vector<std::string> targets;  // written through nftElements
    int keyLen;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"prefix and unaligned", {"10.0.0.0/24", "198.51.100.1", "198.51.100.2", "203.0.113.9"}, 4,
       {"10.0.0.0/24", "198.51.100.1-198.51.100.2", "203.0.113.9"}},
      // The all-zero end key sorts first; it closes the highest start.
      {"last IPv4 address", {"1.2.3.4", "240.0.0.0/4", "10.0.0.0/8"}, 4, {"1.2.3.4", "10.0.0.0/8", "240.0.0.0/4"}},
      {"from the first to the last address", {"0.0.0.0/8", "255.255.255.255"}, 4, {"0.0.0.0/8", "255.255.255.255"}},
      {"last IPv6 address", {"2001:db8::1", "ffff::/16"}, 16, {"2001:db8::1", "ffff::/16"}},
  };
  for (const auto& c : cases) {
    auto m = mergeTargets(c.targets);
    const auto& ranges = c.keyLen == 4 ? m.v4 : m.v6;
    auto es = nftElements(ranges);
    std::reverse(es.begin(), es.end());  // the kernel lists them from the top
    EXPECT_THAT(labels(rangesFromElements(es, c.keyLen)), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(NftElements, PairsThatDoNotFitAreSkippedWhole) {
  // A start without its end, then a well-formed range: the pairing does not
  // shift, so the bad pair is skipped and the good one read.
  auto got = rangesFromElements({elem({10, 0, 0, 1}, false), elem({10, 0, 0, 9}, false),
                                 elem({10, 0, 1, 0}, false), elem({10, 0, 2, 0}, true), elem({10, 0, 3, 0}, false)},
                                4);
  EXPECT_THAT(labels(got), ElementsAre("10.0.1.0/24"));
  // Keys of the other length never make a range.
  EXPECT_THAT(rangesFromElements({elem({10, 0, 0, 1}, false), elem({10, 0, 0, 2}, true)}, 16), IsEmpty());
}

// The element messages as libnftnl builds them from one element object each.
std::vector<char> libnftnlMessages(uint16_t type, const nftFamily& f, std::span<const nftElement> elems,
                                   uint32_t seq, uint16_t flags) {
  // The limit is set in ranges but the loop counts elements, two to a range: 2,000 elements per
  // IPv4 message and 1,000 per IPv6 message. The step is even, so a start and its end stay in the
  // same message.
  const size_t perMsg = (f.keyLen == 4 ? 1000 : 500) * 2;
  std::vector<char> out;
  for (size_t i = 0; i < elems.size(); i += perMsg) {
    nftnl_set* s = nftnl_set_alloc();
    nftnl_set_set_str(s, NFTNL_SET_TABLE, "quorvane");
    nftnl_set_set_str(s, NFTNL_SET_NAME, "blocklist");
    nftnl_set_set_u32(s, NFTNL_SET_FAMILY, f.tableFamily);
    for (size_t k = i; k < std::min(elems.size(), i + perMsg); ++k) {
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, elems[k].key.data(), elems[k].len);
      // Start elements get no flags attribute at all, not one with the value zero. The comparison
      // is byte for byte, so appendElementMessages has to leave it out as well.
      if (elems[k].end) nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
      // The set takes ownership of the element here, so the nftnl_set_free below releases the
      // elements along with it.
      nftnl_set_elem_add(s, e);
    }
    // A netlink attribute stores its length in 16 bits, so the element list of one message stays
    // below 64 KiB and this buffer has ample room for it.
    std::vector<char> msg(1 << 20);
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(msg.data(), type, f.tableFamily, flags, seq++);
    nftnl_set_elems_nlmsg_build_payload(nlh, s);
    nftnl_set_free(s);
    // Netlink messages in one buffer each start on a four-byte boundary, so the copied length is
    // rounded up the same way as in a real batch.
    out.insert(out.end(), msg.begin(), msg.begin() + MNL_ALIGN(nlh->nlmsg_len));
  }
  return out;
}

TEST(NftElements, MessagesAreThoseOfLibnftnl) {
  std::vector<std::string> many4, many6;
  // The last byte is 1 in every address, so no two are neighbours and mergeTargets keeps 2,500
  // separate ranges. At 1,000 ranges a message that makes 1,000 + 1,000 + 500, three messages. The
  // 1,100 IPv6 addresses split into 500 + 500 + 100.
  for (int i = 0; i < 2500; ++i) many4.push_back(fmt::format("10.{}.{}.1", i / 256, i % 256));
  for (int i = 0; i < 1100; ++i) many6.push_back(fmt::format("2001:db8::{:x}:1", i));
  struct Case {
    std::string name;
    std::vector<std::string> targets;
    const nftFamily* f;
    size_t messages;
  };
  const Case cases[] = {
      {"IPv4 with a range to the last address", {"0.0.0.0/8", "192.0.2.7", "240.0.0.0/4"}, &kNftIPv4, 1},
      {"IPv6 with a range to the last address", {"2001:db8::/64", "ffff::/16"}, &kNftIPv6, 1},
      {"2,500 IPv4 ranges", many4, &kNftIPv4, 3},
      {"1,100 IPv6 ranges", many6, &kNftIPv6, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mergeTargets(c.targets);
    const auto elems = orderElements(nftElements(c.f == &kNftIPv4 ? m.v4 : m.v6));
    // Proves that no targets were merged. If some had been, the message counts in the table would
    // no longer follow from the number of targets.
    ASSERT_EQ(elems.size(), 2 * c.targets.size());
    // Additions carry NLM_F_CREATE and deletions carry no extra flag. Both message types must
    // match, since they share the element layout but not the header.
    for (auto [type, flags] : {std::pair<uint16_t, uint16_t>{NFT_MSG_NEWSETELEM, NLM_F_CREATE},
                               std::pair<uint16_t, uint16_t>{NFT_MSG_DELSETELEM, 0}}) {
      std::vector<char> buf;
      size_t off = 0;
      uint32_t seq = 7;
      appendElementMessages(buf, off, type, *c.f, elems, seq, flags);
      // One sequence number is used per message, so seq ends at the first unused number: 7 + 3 =
      // 10 for the long lists.
      EXPECT_EQ(seq, 7 + c.messages);
      const auto want = libnftnlMessages(type, *c.f, elems, 7, flags);
      ASSERT_EQ(off, want.size());
      // Only the bytes up to off are compared. buf grows as needed and may be larger than what was
      // written into it.
      EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << "type " << type;
    }
  }
}

TEST(NftDiff, MissingAndExtraRanges) {
  struct Case {
    std::string name;
    std::vector<std::string> wanted, current;
    std::vector<std::string> missing, extra;
  };
  const Case cases[] = {
      {"unchanged", {"10.0.0.0/24", "192.0.2.7"}, {"10.0.0.0/24", "192.0.2.7"}, {}, {}},
      {"into an empty set", {"10.0.0.0/24", "192.0.2.7"}, {}, {"10.0.0.0/24", "192.0.2.7"}, {}},
      {"emptied", {}, {"10.0.0.0/24"}, {}, {"10.0.0.0/24"}},
      {"interleaved", {"10.0.0.1", "10.0.0.5", "10.0.0.9"}, {"10.0.0.3", "10.0.0.5", "10.0.0.11"},
       {"10.0.0.1", "10.0.0.9"}, {"10.0.0.3", "10.0.0.11"}},
      // A range grown from the same start is another range.
      {"same start", {"10.0.0.0/23"}, {"10.0.0.0/24"}, {"10.0.0.0/23"}, {"10.0.0.0/24"}},
      {"listed from the top down", {"10.0.0.1", "10.0.0.9"}, {"10.0.0.9", "10.0.0.5", "10.0.0.1"}, {},
       {"10.0.0.5"}},
  };
  for (const auto& c : cases) {
    std::vector<ipRange> wanted, current;
    for (const auto& t : c.wanted) wanted.push_back(rangeOf(t));
    // Each text becomes a range of its own, without mergeTargets, so current keeps the order of
    // the table. That is how the last case hands diffRanges a descending list, while its results
    // must still come out ascending.
    for (const auto& t : c.current) current.push_back(rangeOf(t));
    auto d = diffRanges(wanted, current);
    EXPECT_EQ(labels(d.missing), c.missing) << c.name;
    EXPECT_EQ(labels(d.extra), c.extra) << c.name;
  }
}

TEST(NftChunks, DeletionsThenAdditionsInChunks) {
  std::vector<ipRange> adds, dels;
  for (int i = 0; i < 40; ++i) adds.push_back(rangeOf(fmt::format("192.0.2.{}", i * 2)));
  for (int i = 0; i < 3; ++i) dels.push_back(rangeOf(fmt::format("198.51.100.{}", i * 2)));
  struct Case {
    int size;
    std::vector<std::pair<size_t, size_t>> want;  // (dels, adds) per chunk
  };
  const Case cases[] = {
      {16, {{3, 0}, {0, 16}, {0, 16}, {0, 8}}},
      {0, {{3, 0}, {0, 16}, {0, 16}, {0, 8}}},
      {-3, {{3, 0}, {0, 16}, {0, 16}, {0, 8}}},
      {2, {{2, 0}, {1, 0}, {0, 2}}},
  };
  for (const auto& c : cases) {
    // The case of size 2 uses only the first two additions, which keeps its expected list short.
    // Its three deletions give chunks of 2 and 1, and the additions then start a new chunk instead
    // of filling up the half-empty one.
    auto pairs = chunkPairs(dels, c.size == 2 ? std::span(adds).first(2) : std::span(adds), c.size);
    std::vector<std::pair<size_t, size_t>> got;
    for (const auto& p : pairs) got.emplace_back(p.dels.size(), p.adds.size());
    EXPECT_EQ(got, c.want) << "size " << c.size;
  }
  auto pairs = chunkPairs({}, adds, 16);
  ASSERT_EQ(pairs.size(), 3u);
  // The third chunk begins at index 32, after two full chunks of 16, and address 32 in the list is
  // 32 * 2 = 64.
  EXPECT_EQ(pairs[2].adds.front().Label(), "192.0.2.64");
}

TEST(NftChunks, ChunkSizeFromConfiguration) {
  struct Case {
    std::string ini;
    int want;
  };
  const Case cases[] = {
      {"", 16}, {"nft_chunk_ranges = 0", 16}, {"nft_chunk_ranges = -3", 16}, {"nft_chunk_ranges = abc", 16},
      {"nft_chunk_ranges = 5x", 16}, {"nft_chunk_ranges = 5", 5}, {"nft_chunk_ranges = 1000", 1000},
  };
  for (const auto& c : cases) {
    auto cfg = config::Config::Parse("[blocklist]\n" + c.ini + "\n", "t.ini");
    ASSERT_TRUE(cfg) << c.ini;
    // A value counts only when the whole text is a positive number: "5x" falls back to 16 and is
    // not read as 5.
    EXPECT_EQ(newNftBlocker(*cfg)->chunkSize(), c.want) << c.ini;
  }
}

TEST(NftChunks, RangeFailureCountsCovers) {
  auto m = mergeTargets({"10.0.0.0/25", "10.0.0.128/25", "10.0.0.7"});
  ASSERT_EQ(m.v4.size(), 1u);
  // ENFILE is what the kernel answers when an insertion would take a set beyond its size, hence
  // the class "set_full".
  auto f = rangeFailure(m.v4[0], "add", "single", kernelError("Too many open files in system", ENFILE));
  EXPECT_EQ(f, (TargetFailure{.Target = "10.0.0.0/24", .Covers = 3, .Direction = "add", .Stage = "single",
                              .Err = "Too many open files in system", .Class = "set_full"}));
  ipRange readBack = rangeOf("10.0.0.0/24");
  // Ranges read back from the kernel do not know which targets they came from, so their covers are
  // empty. Such a range still counts as one.
  readBack.covers.clear();
  EXPECT_EQ(rangeFailure(readBack, "del", "single", Error("x")).Covers, 1);
}

// ---- The kernel ----

std::string nftPath() {
  // Looks in two fixed places and does not search PATH. An empty result makes the fixture skip its
  // tests.
  for (const char* p : {"/usr/sbin/nft", "/sbin/nft"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// A fresh network namespace with lo up.
class NftKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nft_ = nftPath();
    // GTEST_SKIP returns from SetUp, and the test body then does not run. TearDown still does.
    if (nft_.empty()) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    // The loopback interface of a new network namespace starts out down.
    IP("link set lo up");
  }
  // After a skip for the missing nft, ns_ is still null, which reset accepts.
  void TearDown() override { ns_.reset(); }

  // Runs nft with the arguments; input on its standard input when given.
  std::string nft(std::vector<std::string> args, std::optional<std::string> input = {}) {
    proc::Options o;
    o.args = {nft_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.stdinData = std::move(input);
    o.timeout = std::chrono::seconds(30);
    auto out = proc::Run(o);
    // A failure is recorded without stopping the test. When nft ran but failed, whatever it
    // printed is still returned; only when it could not be run is the result empty.
    EXPECT_TRUE(out && out->Success()) << Join(args, " ") << ": " << (out ? out->err : out.error().message());
    return out ? out->out : "";
  }
  // Empty or broken output makes parse throw, which GoogleTest reports as a failure of the running
  // test.
  nlohmann::json ruleset() { return nlohmann::json::parse(nft({"-j", "list", "ruleset"})); }

  // The ranges of the family's set and its raw element count, read back.
  std::vector<std::string> held(const nftFamily& f, size_t* elements = nullptr) {
    // Each call opens a new connection in the namespace of the calling thread, so the result is
    // the kernel's state at this moment and owes nothing to the blocker under test.
    auto c = nftConn::Open();
    EXPECT_TRUE(c);
    if (!c) return {};
    auto es = c->listElements(f);
    EXPECT_TRUE(es) << ErrText(es);
    if (!es) return {};
    // The raw count shows what the labels cannot: rangesFromElements drops pairs that do not fit,
    // so stray elements in the set would go unnoticed without it. On a failed listing the caller's
    // value stays as it was.
    if (elements) *elements = es->size();
    return labels(rangesFromElements(*es, f.keyLen));
  }

  std::string nft_;
  std::unique_ptr<FreshNetns> ns_;
};

// The objects of every table "quorvane" in the ruleset listing, by family.
struct objects {
  // One table, chain and set are kept per family, while rules go into a list so that a test can
  // check that there is exactly one.
  std::map<std::string, nlohmann::json> tables, chains, sets;
  std::map<std::string, std::vector<nlohmann::json>> rules;
};
objects objectsOf(const nlohmann::json& rs) {
  objects o;
  // Nothing here checks the table's name. The result is the blocker's own objects because the
  // namespace is fresh and holds no other tables.
  for (const auto& item : rs["nftables"]) {
    for (const char* kind : {"table", "chain", "set", "rule"}) {
      // Each entry of the listing holds one object under its kind. Entries of other kinds, such as
      // the leading metainfo, match none of the four and are passed over.
      if (!item.contains(kind)) continue;
      const auto& v = item[kind];
      const std::string fam = v["family"];
      if (std::string_view(kind) == "table") o.tables[fam] = v;
      if (std::string_view(kind) == "chain") o.chains[fam] = v;
      if (std::string_view(kind) == "set") o.sets[fam] = v;
      if (std::string_view(kind) == "rule") o.rules[fam].push_back(v);
    }
  }
  return o;
}

TEST_F(NftKernelTest, ObjectsPerFamilyAndIPv6OnlyOnceNeeded) {
  NftBlocker b(16);
  FillResult r;
  // Even an empty list sets up the IPv4 table. The IPv6 table waits for the first IPv6 target.
  ASSERT_TRUE(b.Sync({}, r));
  EXPECT_EQ(r, (FillResult{.Mode = "atomic", .Granularity = "per-target", .Wanted = 0, .Applied = 0}));
  auto o = objectsOf(ruleset());
  ASSERT_TRUE(o.tables.contains("ip"));
  EXPECT_FALSE(o.tables.contains("ip6")) << "no IPv6 table before an IPv6 target";

  ASSERT_TRUE(b.Sync({"192.0.2.7", "2001:db8::/64"}, r));
  o = objectsOf(ruleset());
  for (const std::string fam : {"ip", "ip6"}) {
    SCOPED_TRACE(fam);
    ASSERT_TRUE(o.tables.contains(fam));
    EXPECT_EQ(o.tables[fam]["name"], "quorvane");
    EXPECT_FALSE(o.tables[fam].contains("flags"));
    const auto& ch = o.chains[fam];
    EXPECT_EQ(ch["name"], "input");
    EXPECT_EQ(ch["type"], "filter");
    EXPECT_EQ(ch["hook"], "input");
    // Lower priorities run first, so this chain sees a packet before chains at the usual filter
    // priority 0.
    EXPECT_EQ(ch["prio"], -10);
    // Packets from sources outside the set must go on to the host's other chains, so only the rule
    // drops.
    EXPECT_EQ(ch["policy"], "accept");
    const auto& set = o.sets[fam];
    EXPECT_EQ(set["name"], "blocklist");
    EXPECT_EQ(set["type"], fam == "ip" ? "ipv4_addr" : "ipv6_addr");
    EXPECT_EQ(set["flags"], nlohmann::json::array({"interval"}));
    ASSERT_EQ(o.rules[fam].size(), 1u);
    const auto& expr = o.rules[fam][0]["expr"];
    // The order matters: drop ends the evaluation of the rule, so a counter placed after it would
    // never count.
    ASSERT_EQ(expr.size(), 3u) << expr.dump();
    EXPECT_EQ(expr[0]["match"]["left"]["payload"], (nlohmann::json{{"protocol", fam}, {"field", "saddr"}}));
    EXPECT_EQ(expr[0]["match"]["right"], "@blocklist");
    EXPECT_TRUE(expr[1].contains("counter"));
    EXPECT_TRUE(expr[2].contains("drop"));
  }
  EXPECT_THAT(held(kNftIPv6), ElementsAre("2001:db8::/64"));

  // Without IPv6 targets the IPv6 set is emptied, not dropped.
  ASSERT_TRUE(b.Sync({"192.0.2.7"}, r));
  EXPECT_TRUE(objectsOf(ruleset()).tables.contains("ip6"));
  EXPECT_THAT(held(kNftIPv6), IsEmpty());
  EXPECT_THAT(held(kNftIPv4), ElementsAre("192.0.2.7"));
}

TEST_F(NftKernelTest, OnlyTheDifferenceIsWritten) {
  NftBlocker b(16);
  FillResult r;
  struct Step {
    std::string name;
    std::vector<std::string> targets;
    std::vector<std::string> v4, v6;
    std::string logged;
  };
  const Step steps[] = {
      {"first fill",
       {"10.0.0.0/25", "10.0.0.128/25", "198.51.100.1", "198.51.100.2", "203.0.113.0/24", "240.0.0.0/4",
        "2001:db8::7", "ffff::/16"},
       {"10.0.0.0/24", "198.51.100.1-198.51.100.2", "203.0.113.0/24", "240.0.0.0/4"},
       {"2001:db8::7", "ffff::/16"},
       "INFO [nftables] blocklist updated (+4/-0 ranges)"},
      {"same list again",
       {"240.0.0.0/4", "198.51.100.2", "198.51.100.1", "10.0.0.0/24", "203.0.113.0/24", "2001:db8::7", "ffff::/16"},
       {"10.0.0.0/24", "198.51.100.1-198.51.100.2", "203.0.113.0/24", "240.0.0.0/4"},
       {"2001:db8::7", "ffff::/16"},
       "INFO [nftables] blocklist unchanged (4 ranges)"},
      {"one target removed",
       {"10.0.0.0/24", "198.51.100.1", "198.51.100.2", "240.0.0.0/4", "2001:db8::7", "ffff::/16"},
       {"10.0.0.0/24", "198.51.100.1-198.51.100.2", "240.0.0.0/4"},
       {"2001:db8::7", "ffff::/16"},
       "INFO [nftables] blocklist updated (+0/-1 ranges)"},
      // Same start key: deleted and added in two commits.
      {"a range grows",
       {"10.0.0.0/23", "198.51.100.1", "198.51.100.2", "240.0.0.0/4", "2001:db8::7", "ffff::/16"},
       {"10.0.0.0/23", "198.51.100.1-198.51.100.2", "240.0.0.0/4"},
       {"2001:db8::7", "ffff::/16"},
       "INFO [nftables] blocklist updated (+1/-1 ranges)"},
      {"the last addresses leave", {"10.0.0.0/23"}, {"10.0.0.0/23"}, {}, "INFO [nftables] blocklist updated (+0/-2 ranges)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // Each step has its own capture, so a line logged by an earlier step cannot satisfy the check
    // of this one.
    log::Capture logs;
    ASSERT_TRUE(b.Sync(s.targets, r)) << r.BatchErr;
    EXPECT_EQ(r.Applied, r.Wanted);
    EXPECT_THAT(r.Failures, IsEmpty());
    EXPECT_TRUE(logs.Contains(s.logged)) << logs.Text();
    size_t n4 = 0, n6 = 0;
    EXPECT_THAT(held(kNftIPv4, &n4), ElementsAreArray(s.v4));
    EXPECT_THAT(held(kNftIPv6, &n6), ElementsAreArray(s.v6));
    // Exactly two elements per range: a leftover start or end from a changed range would show up
    // here even when the ranges read back correctly.
    EXPECT_EQ(n4, 2 * s.v4.size());
    EXPECT_EQ(n6, 2 * s.v6.size());
  }
}

// Lists of several element messages each read back whole, before and after
// a share of them is replaced.
TEST_F(NftKernelTest, LargeListsReadBackWhole) {
  std::vector<std::string> targets, v4, v6;
  for (int i = 0; i < 2600; ++i) {
    // Spreads four addresses over each /24, at .1, .65, .129 and .193, so none are neighbours. The
    // last one, i = 2599, is 198.20.137.193. The 2,600 ranges need three IPv4 messages.
    targets.push_back(fmt::format("198.{}.{}.{}", 18 + i / 1024, i / 4 % 256, i % 4 * 64 + 1));
  }
  for (int i = 0; i < 1100; ++i) targets.push_back(fmt::format("2001:db8:{:x}::/64", i * 2));
  NftBlocker b(16);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first fill" : "a tenth replaced");
    if (pass == 1) {
      for (size_t i = 0; i < targets.size(); i += 10) targets[i] = fmt::format("203.0.{}.{}", i / 128, i % 128 * 2);
    }
    auto m = mergeTargets(targets);
    FillResult r;
    ASSERT_TRUE(b.Sync(targets, r)) << r.BatchErr;
    // Applied counts targets across both families, not ranges.
    EXPECT_EQ(r.Applied, static_cast<int64_t>(targets.size()));
    size_t n4 = 0, n6 = 0;
    EXPECT_EQ(held(kNftIPv4, &n4), labels(m.v4));
    EXPECT_EQ(held(kNftIPv6, &n6), labels(m.v6));
    EXPECT_EQ(n4, 2 * m.v4.size());
    EXPECT_EQ(n6, 2 * m.v6.size());
  }
}

TEST_F(NftKernelTest, BlockedSourceIsDroppedAndCounted) {
  NftBlocker b(16);
  ExpectSourceBlocked(b, [&](const testing::PacketFamily& f) {
    auto rules = objectsOf(ruleset()).rules[f.af == AF_INET ? "ip" : "ip6"];
    ASSERT_EQ(rules.size(), 1u);
    // Index 1 is the counter between the match and the drop. A count above zero ties the lost
    // packet to this rule and not to some other cause.
    EXPECT_GT(rules[0]["expr"][1]["counter"]["packets"].get<int>(), 0);
  });
}

TEST_F(NftKernelTest, ChainWithoutRuleIsRebuilt) {
  NftBlocker b(16);
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7"}, r));
  // Table, chain and set survive the flush with the element still in place, but nothing is dropped
  // any more. healthyExisting asks for at least one rule, so the sync has to rebuild the table.
  nft({"flush", "chain", "ip", "quorvane", "input"});
  log::Capture logs;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "192.0.2.9"}, r));
  EXPECT_TRUE(logs.Contains("INFO [nftables] dropped incomplete IPv4 table \"quorvane\" for rebuild\n"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("INFO [nftables] created IPv4 table/chain/set/rule (table \"quorvane\")\n"));
  EXPECT_THAT(held(kNftIPv4), ElementsAre("192.0.2.7", "192.0.2.9"));
  EXPECT_EQ(objectsOf(ruleset()).rules["ip"].size(), 1u);
}

// `nft -i` holding a table "quorvane" of the family ("ip" or "ip6") that it
// owns, until the object ends.
class OwnedTable {
 public:
  OwnedTable(const std::string& nft, const nftFamily& f) {
    int fds[2];
    // On failure both members keep their -1, and the destructor has nothing to close or to wait
    // for.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);
      close(fds[0]);
      // The child must give up its copy of the write end, or nft would never see the end of its
      // input when the parent closes the other copy.
      close(fds[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      // Interactive mode keeps one nft process, and with it the netlink socket that owns the
      // table, alive between commands. The kernel refuses changes to an owned table from any other
      // socket.
      execl(nft.c_str(), "nft", "-i", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the test process.
      _exit(127);
    }
    close(fds[0]);
    in_ = fds[1];
    const std::string cmd = fmt::format("add table {} quorvane {{ flags owner; }}\n", f.name);
    if (write(in_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return;
    // nft works through the command in its own time, so the table is polled for, up to 100 times
    // 50 ms, about five seconds. The constructor reports nothing; the tests assert tableExists
    // themselves.
    for (int i = 0; i < 100 && !tableExists(f); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~OwnedTable() {
    // Closing the pipe ends nft's input, the signal covers the case where it does not leave on its
    // own, and waitpid reaps the child.
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

TEST_F(NftKernelTest, TableOwnedByAnotherProgramFailsTheIPv4Family) {
  OwnedTable owned(nft_, kNftIPv4);
  ASSERT_TRUE(tableExists(kNftIPv4)) << "nft -i did not create its table";
  NftBlocker b(16);
  FillResult r;
  log::Capture logs;
  auto st = b.Sync({"192.0.2.7", "198.51.100.0/24", "junk"}, r);
  ASSERT_FALSE(st);
  // The owned table has no chain or set, so it does not pass as healthy, and the rebuild fails at
  // its first step, removing the old table.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("nftables IPv4 teardown: "));
  EXPECT_EQ(r.BatchErr, st.error().message());
  EXPECT_EQ(classifyErr(st), "permission") << st.error().message();
  // Nothing was written, so nothing counts as enforced, the unparsable text
  // included.
  EXPECT_EQ(r.Wanted, 3);
  EXPECT_EQ(r.Applied, 0);
  EXPECT_THAT(r.Failures, IsEmpty());
  EXPECT_EQ(r.Mode, "atomic");
  EXPECT_FALSE(logs.Contains("synced")) << logs.Text();
  EXPECT_FALSE(tableExists(kNftIPv6));

  auto cleared = b.Clear();
  ASSERT_FALSE(cleared);
  EXPECT_THAT(cleared.error().message(), ::testing::StartsWith("nftables IPv4 table delete: "));
}

TEST_F(NftKernelTest, IPv6FailureListsEachIPv6RangeWithoutAnError) {
  OwnedTable owned(nft_, kNftIPv6);
  ASSERT_TRUE(tableExists(kNftIPv6)) << "nft -i did not create its table";
  NftBlocker b(16);
  FillResult r;
  log::Capture logs;
  // 2001:db8::20 and ::21 join into one /127, so three IPv6 targets give two failed ranges, with
  // covers of 1 and 2. Only the IPv4 target is left of the four, hence Applied 1. The sync still
  // reports success, and the failures are the only sign in the result.
  ASSERT_TRUE(b.Sync({"192.0.2.7", "2001:db8::7", "2001:db8::21", "2001:db8::20"}, r));
  EXPECT_EQ(r.BatchErr, "");
  EXPECT_EQ(r.Wanted, 4);
  EXPECT_EQ(r.Applied, 1);
  ASSERT_EQ(r.Failures.size(), 2u);
  EXPECT_EQ(r.Failures[0].Target, "2001:db8::7");
  EXPECT_EQ(r.Failures[1].Target, "2001:db8::20/127");
  EXPECT_EQ(r.Failures[1].Covers, 2);
  for (const auto& f : r.Failures) {
    EXPECT_EQ(f.Direction, "add");
    EXPECT_EQ(f.Stage, "atomic");
    EXPECT_EQ(f.Class, "permission");
    EXPECT_THAT(f.Err, ::testing::StartsWith("nftables IPv6 teardown: "));
  }
  EXPECT_TRUE(logs.Contains("ERROR [nftables] 2 IPv6 range(s) NOT enforced: nftables IPv6 teardown: ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("INFO [nftables] synced 1 IPv4 and 2 IPv6 block ranges (1 of 4 targets enforced, mode "
                            "atomic)\n"));
  EXPECT_THAT(held(kNftIPv4), ElementsAre("192.0.2.7"));
}

TEST_F(NftKernelTest, UnparsableTargetIsNamedAndTheRestSynced) {
  std::vector<std::string> targets;
  for (int i = 0; i < 9; ++i) targets.push_back(fmt::format("198.51.100.{}", i * 10));
  targets.push_back("not-an-address");
  NftBlocker b(16);
  FillResult r;
  ASSERT_TRUE(b.Sync(targets, r));
  EXPECT_EQ(r.Wanted, 10);
  EXPECT_EQ(r.Applied, 9);
  EXPECT_THAT(r.Failures, ElementsAre(TargetFailure{.Target = "not-an-address", .Covers = 1, .Direction = "add",
                                                    .Stage = "atomic", .Err = "not a valid IP or CIDR",
                                                    .Class = "unparsable"}));
  EXPECT_EQ(held(kNftIPv4).size(), 9u);
}

TEST_F(NftKernelTest, RefusedBatchFallsBackToChunksAndSingleRanges) {
  // A set that holds two ranges: the whole batch, and every chunk that would
  // go beyond two, is refused.
  nft({"-f", "-"}, "add table ip quorvane\n"
                   "add chain ip quorvane input { type filter hook input priority -10; policy accept; }\n"
                   "add set ip quorvane blocklist { type ipv4_addr; flags interval; size 2; }\n"
                   "add rule ip quorvane input ip saddr @blocklist counter drop\n");
  NftBlocker b(2);
  FillResult r;
  log::Capture logs;
  // The batch of five is refused whole. In chunks of two, {.1, .3} fits and fills the set, {.5,
  // .7} and {.9} are refused, and those three are then tried one by one and refused again. The
  // sync still succeeds, with the mode set to the last stage it reached.
  ASSERT_TRUE(b.Sync({"192.0.2.1", "192.0.2.3", "192.0.2.5", "192.0.2.7", "192.0.2.9", "not-an-address"}, r));
  EXPECT_EQ(r.Mode, "single");
  EXPECT_EQ(r.Granularity, "per-target");
  EXPECT_EQ(r.Wanted, 6);
  EXPECT_EQ(r.Applied, 2);  // the first chunk, written whole
  std::vector<std::string> failed;
  for (const auto& f : r.Failures) failed.push_back(f.Target + " " + f.Direction + " " + f.Stage + " " + f.Class);
  // The unparsable text comes first because it is found before anything is written; the refused
  // ranges follow in ascending order.
  EXPECT_THAT(failed, ElementsAre("not-an-address add atomic unparsable", "192.0.2.5 add single set_full",
                                  "192.0.2.7 add single set_full", "192.0.2.9 add single set_full"));
  EXPECT_EQ(r.Failures[1].Err, "element commit: Too many open files in system");
  EXPECT_TRUE(logs.Contains("WARNING [nftables] 1 unparsable targets skipped: [not-an-address]\n")) << logs.Text();
  EXPECT_TRUE(logs.Contains("WARNING [nftables] atomic write failed (element commit: Too many open files in "
                            "system); falling back to chunked writes\n"));
  EXPECT_TRUE(logs.Contains("ERROR [nftables] 3 range(s) NOT enforced after single-range retry\n"));
  EXPECT_TRUE(logs.Contains("INFO [nftables] synced 5 IPv4 and 0 IPv6 block ranges (2 of 6 targets enforced, "
                            "mode single)\n"));
  size_t n = 0;
  EXPECT_THAT(held(kNftIPv4, &n), ElementsAre("192.0.2.1", "192.0.2.3"));
  EXPECT_EQ(n, 4u);

  // Deletions in the same transaction make room: the next list fits whole.
  FillResult again;
  // The set still holds .1 and .3 and is full. Two deletions and two additions leave it at its
  // limit of two, so the first attempt goes through and the mode is "atomic" again.
  ASSERT_TRUE(b.Sync({"192.0.2.5", "192.0.2.7"}, again));
  EXPECT_THAT(held(kNftIPv4), ElementsAre("192.0.2.5", "192.0.2.7"));
  EXPECT_EQ(again.Mode, "atomic");
  EXPECT_EQ(again.Applied, 2);
  EXPECT_THAT(again.Failures, IsEmpty());
}

TEST_F(NftKernelTest, ClearWithAndWithoutTables) {
  NftBlocker b(16);
  {
    log::Capture logs;
    // A table that is not there counts as cleared, so Clear can be called at any time, before the
    // first sync included.
    ASSERT_TRUE(b.Clear());
    EXPECT_TRUE(logs.Contains("INFO [nftables] IPv4 table \"quorvane\" already absent\n")) << logs.Text();
    EXPECT_TRUE(logs.Contains("INFO [nftables] IPv6 table \"quorvane\" already absent\n"));
  }
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "2001:db8::7"}, r));
  log::Capture logs;
  ASSERT_TRUE(b.Clear());
  EXPECT_TRUE(logs.Contains("INFO [nftables] IPv4 table \"quorvane\" removed\n")) << logs.Text();
  EXPECT_TRUE(logs.Contains("INFO [nftables] IPv6 table \"quorvane\" removed\n"));
  EXPECT_FALSE(tableExists(kNftIPv4));
  EXPECT_FALSE(tableExists(kNftIPv6));
}

TEST_F(NftKernelTest, ProbeAnswersOncePerProcess) {
  auto first = nftProbe();
  EXPECT_TRUE(first) << ErrText(first);
  // nftProbe keeps its first outcome for the whole process, so the second call must give the same
  // text, empty or not.
  EXPECT_EQ(ErrText(nftProbe()), ErrText(first));
}

}  // namespace
}  // namespace qv::blocker
