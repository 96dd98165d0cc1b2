/*
 * Tests the range arithmetic in two ways: tables of hand-picked edges, and random ranges compared
 * with a plain walk over addresses. Text goes through parseTarget or parseAddr into ranges, the
 * operation under test runs, and results are mostly compared as labels. The random test subtracts
 * whitelists, splits the remaining pieces into CIDR blocks, and checks the block count against
 * fewestBlocks, which finds the minimum by a different method than rangeBlocks.
 */
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/blocker/ranges.h"

namespace qv::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A text that does not parse records a failure and yields a range of family 0, so the test carries
// on instead of reading an empty optional.
ipRange mustParse(const std::string& text) {
  auto r = parseTarget(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(ipRange{});
}

ipRange span(const std::string& first, const std::string& last) {
  auto a = parseAddr(first), b = parseAddr(last);
  EXPECT_TRUE(a && b) << first << " " << last;
  return ipRange{a->family, a->value, b->value, {}};
}

// Comparing labels leaves covers out of the comparison; tests that care about covers check them
// separately.
std::vector<std::string> labels(const std::vector<ipRange>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Label());
  return out;
}

TEST(ParseTarget, Table) {
  struct Case {
    const char* text;
    int family;         // 0: does not parse
    const char* label;  // of the parsed range
  } cases[] = {
      {"10.0.0.7", 4, "10.0.0.7"},
      {"10.0.0.7/32", 4, "10.0.0.7"},
      {"10.1.2.3/8", 4, "10.0.0.0/8"},
      {"1.2.3.4/0", 4, "0.0.0.0/0"},
      {"0.0.0.0", 4, "0.0.0.0"},
      {"255.255.255.255", 4, "255.255.255.255"},
      {"255.255.255.255/31", 4, "255.255.255.254/31"},
      {"::ffff:192.0.2.1", 4, "192.0.2.1"},
      {"::FFFF:c000:201", 4, "192.0.2.1"},
      {"::ffff:192.0.2.0/120", 0, ""},
      {"::ffff:0.0.0.0/96", 0, ""},
      {"::ffff:0:0/95", 6, "::fffe:0:0/95"},
      {"::ffff:192.0.2.1/64", 6, "::/64"},
      {"2001:DB8::1", 6, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", 6, "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", 6, "2001:db8:0:1:1:1:1:1"},
      {"2001:0db8::0001/128", 6, "2001:db8::1"},
      {"2001:db8::1/120", 6, "2001:db8::/120"},
      {"::10.0.0.1", 6, "::a00:1"},
      {"::", 6, "::"},
      {"::/0", 6, "::/0"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/127", 6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"},
      {" 10.0.0.7", 0, ""},
      {"10.0.0.7 ", 0, ""},
      {"010.0.0.7", 0, ""},
      {"10.0.0.0/08", 0, ""},
      {"10.0.0.0/33", 0, ""},
      {"10.0.0.0/-1", 0, ""},
      {"10.0.0.0/", 0, ""},
      {"/8", 0, ""},
      {"2001:db8::/129", 0, ""},
      {"fe80::1%eth0", 0, ""},
      {"10.0.0", 0, ""},
      {"", 0, ""},
      {"not-an-ip", 0, ""},
      {"10.0.0.1-10.0.0.2", 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseTarget(c.text);
    if (c.family == 0) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(r->family, c.family) << c.text;
    EXPECT_EQ(r->Label(), c.label) << c.text;
    // covers holds the text as it was written, not the normalised label.
    EXPECT_THAT(r->covers, ElementsAre(c.text));
  }
  // The explicit length of 13 carries the NUL and the tail into the view. Built from the bare
  // literal, the view would end at the NUL and hold a valid 10.0.0.7.
  EXPECT_FALSE(parseTarget(std::string_view("10.0.0.7\0junk", 13)).has_value());
}

// The v6 bytes end in the same four bytes as v4 but lack the ffff marker, so familyOf makes them
// IPv6 and the family check rejects them. The three-byte input has no family at all.
TEST(Ranges, ContainsTakesBytesOfEitherFormButNeverTheOtherFamily) {
  const ipRange r = mustParse("192.0.2.0/24");
  const uint8_t v4[] = {192, 0, 2, 9};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 9};
  const uint8_t v6[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 9};  // ::c000:209
  const uint8_t outside[] = {192, 0, 3, 0};
  const uint8_t odd[] = {192, 0, 2};
  EXPECT_TRUE(r.contains(v4));
  EXPECT_TRUE(r.contains(mapped));
  EXPECT_FALSE(r.contains(v6));
  EXPECT_FALSE(r.contains(outside));
  EXPECT_FALSE(r.contains(odd));
}

TEST(Ranges, LabelOfEachShape) {
  EXPECT_EQ(span("10.0.0.1", "10.0.0.2").Label(), "10.0.0.1-10.0.0.2");
  EXPECT_EQ(span("10.0.0.0", "10.0.0.255").Label(), "10.0.0.0/24");
  EXPECT_EQ(span("2001:db8::", "2001:db8::ff").Label(), "2001:db8::/120");
  EXPECT_EQ(span("2001:db8::1", "2001:db8::2").Label(), "2001:db8::1-2001:db8::2");
  EXPECT_EQ(prefixLen(span("10.0.0.1", "10.0.0.2")), std::nullopt);
  // All 32 bits are host bits here, so the length is 0, which must stay distinct from the nullopt
  // of a range that is no single block.
  EXPECT_EQ(prefixLen(span("0.0.0.0", "255.255.255.255")), 0);
}

// In the first row, .1 is odd and stands alone, .2 takes a /31, .4 is aligned for a /30 but that
// would reach .7, so it shrinks to a /31, and .6 stands alone. Rows ending at the family's top
// address check that the loop stops there rather than stepping past it. The inverted row gives no
// blocks.
TEST(Ranges, RangeToCIDRs) {
  struct Case {
    const char* first;
    const char* last;
    std::vector<std::string> want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.6", {"10.0.0.1", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6"}},
      {"10.0.0.7", "10.0.0.7", {"10.0.0.7"}},
      {"0.0.0.0", "255.255.255.255", {"0.0.0.0/0"}},
      {"0.0.0.0", "0.0.0.2", {"0.0.0.0/31", "0.0.0.2"}},
      {"255.255.255.253", "255.255.255.255", {"255.255.255.253", "255.255.255.254/31"}},
      {"255.255.255.255", "255.255.255.255", {"255.255.255.255"}},
      {"128.0.0.0", "255.255.255.255", {"128.0.0.0/1"}},
      {"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {"::/0"}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffd", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe/127"}},
      {"10.0.0.2", "10.0.0.1", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(rangeToCIDRs(span(c.first, c.last)), ElementsAreArray(c.want)) << c.first << "-" << c.last;
  }
  // A default range has family 0, which is refused although its start and end are both 0.
  EXPECT_THAT(rangeToCIDRs(ipRange{}), IsEmpty());
}

// Rows touching the lowest or highest address check that no piece is made by stepping below zero
// or past the top. A mapped whitelist entry cuts IPv4 targets, but ::/0 leaves them whole. In the
// last row the unsorted entries merge to .4-.5 and .8-.11, leaving .0-.3, .6-.7 and .12-.255.
TEST(Ranges, SubtractEdges) {
  struct Case {
    const char* target;
    std::vector<std::string> whitelist;
    std::vector<std::string> want;  // labels of the pieces
  } cases[] = {
      {"10.0.0.0/24", {"10.0.0.0/25"}, {"10.0.0.128/25"}},
      {"10.0.0.0/24", {"10.0.0.100"}, {"10.0.0.0-10.0.0.99", "10.0.0.101-10.0.0.255"}},
      {"10.0.0.0/24", {"10.0.0.0/8"}, {}},
      {"10.0.0.0/24", {"::ffff:10.0.0.100"}, {"10.0.0.0-10.0.0.99", "10.0.0.101-10.0.0.255"}},
      {"10.0.0.0/24", {"::/0"}, {"10.0.0.0/24"}},
      {"2001:db8::/120", {"0.0.0.0/0"}, {"2001:db8::/120"}},
      {"255.255.255.0/24", {"255.255.255.128/25"}, {"255.255.255.0/25"}},
      {"255.255.255.0/24", {"255.255.255.255"}, {"255.255.255.0-255.255.255.254"}},
      {"0.0.0.0/24", {"0.0.0.0/26"}, {"0.0.0.64-0.0.0.255"}},
      {"0.0.0.0/24", {"0.0.0.0"}, {"0.0.0.1-0.0.0.255"}},
      {"ffff::/16", {"ffff:ffff::/32"}, {"ffff::-ffff:fffe:ffff:ffff:ffff:ffff:ffff:ffff"}},
      {"::/120", {"::"}, {"::1-::ff"}},
      {"10.0.0.0/24", {"10.0.0.10", "10.0.0.5/32", "10.0.0.8/30", "10.0.0.4/31"},
       {"10.0.0.0/30", "10.0.0.6/31", "10.0.0.12-10.0.0.255"}},
  };
  for (const auto& c : cases) {
    std::vector<ipRange> wl;
    for (const auto& w : c.whitelist) wl.push_back(mustParse(w));
    EXPECT_THAT(labels(subtractRanges(mustParse(c.target), wl)), ElementsAreArray(c.want)) << c.target;
  }
}

// The cut at .100 splits the /24 in two, and its text goes with .0 to .99 because that piece holds
// its first address, .0.
TEST(Ranges, SubtractKeepsCoversInThePieceHoldingTheirFirstAddress) {
  auto pieces = subtractRanges(mustParse("10.0.0.0/24"), std::vector{mustParse("10.0.0.100")});
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_THAT(pieces[0].covers, ElementsAre("10.0.0.0/24"));
  EXPECT_THAT(pieces[1].covers, IsEmpty());
  EXPECT_THAT(coversWithin({"10.0.0.5", "bad", "10.0.1.0/24", "10.0.0.0/16"}, mustParse("10.0.0.0/24")),
              ElementsAre("10.0.0.5", "10.0.0.0/16"));
}

TEST(Ranges, SubtractOneLeavesTheSidesOutsideTheCut) {
  EXPECT_THAT(labels(subtractOne(mustParse("10.0.0.0/24"), mustParse("10.0.1.0/24"))), ElementsAre("10.0.0.0/24"));
  EXPECT_THAT(labels(subtractOne(mustParse("10.0.0.0/24"), mustParse("10.0.0.7"))),
              ElementsAre("10.0.0.0-10.0.0.6", "10.0.0.8-10.0.0.255"));
  EXPECT_THAT(subtractOne(mustParse("10.0.0.7"), mustParse("10.0.0.0/24")), IsEmpty());
}

TEST(Ranges, Merge) {
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string> v4, v6, unparsable;
  } cases[] = {
      {{"10.0.0.128/25", "10.0.0.0/25"}, {"10.0.0.0/24"}, {}, {}},
      {{"10.0.0.1", "10.0.0.3"}, {"10.0.0.1", "10.0.0.3"}, {}, {}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1-10.0.0.2"}, {}, {}},
      {{"10.0.0.0/24", "10.0.0.7", "10.0.0.0/30"}, {"10.0.0.0/24"}, {}, {}},
      {{"255.255.255.255", "255.255.255.254"}, {"255.255.255.254/31"}, {}, {}},
      {{"2001:db8::1", "bad", "::ffff:10.0.0.1", "2001:db8::", "x:y"},
       {"10.0.0.1"},
       {"2001:db8::/127"},
       {"bad", "x:y"}},
  };
  for (const auto& c : cases) {
    auto m = mergeTargets(c.targets);
    EXPECT_THAT(labels(m.v4), ElementsAreArray(c.v4));
    EXPECT_THAT(labels(m.v6), ElementsAreArray(c.v6));
    EXPECT_THAT(m.unparsable, ElementsAreArray(c.unparsable));
  }
  auto m = mergeTargets({"10.0.0.128/25", "10.0.0.0/25", "10.0.0.9"});
  ASSERT_EQ(m.v4.size(), 1u);
  // Covers follow the order of the start addresses, .0, .9, .128, and not the order of the input.
  EXPECT_THAT(m.v4[0].covers, ElementsAre("10.0.0.0/25", "10.0.0.9", "10.0.0.128/25"));
}

// The fewest aligned blocks covering [lo, hi] inside one aligned block of
// 256 addresses, by trying every block size at every address.
int fewestBlocks(unsigned lo, unsigned hi) {
  // best[x] is the fewest blocks covering x to hi, filled from hi downwards. best[hi + 1] stays 0
  // and ends the recurrence; hi is at most 255, so the index stays in bounds. For 1 to 6, best[6]
  // is 1, best[4] is 2, best[2] is 3 and best[1] is 4.
  std::vector<int> best(258, 0);
  for (int x = static_cast<int>(hi); x >= static_cast<int>(lo); --x) {
    best[x] = 1 << 20;
    // The loop can stop at the first size that is misaligned or passes hi, since each doubling
    // would fail too. Size 1 fits at every x, so the large starting value is always replaced.
    for (int size = 1; size <= 256 && x % size == 0 && x + size - 1 <= static_cast<int>(hi); size *= 2) {
      best[x] = std::min(best[x], 1 + best[x + size]);
    }
  }
  return best[lo];
}

// For random targets and whitelists inside one block of 256 addresses (per
// family), the pieces hold exactly the target minus the whitelist, in
// ascending disjoint order, and each piece's CIDRs are the fewest possible.
TEST(Ranges, SubtractAndCIDRsAgreeWithAWalkOverEveryAddress) {
  // Both bases have their low eight bits clear, so an offset is aligned exactly when its address
  // is. fewestBlocks relies on this, as it sees offsets only.
  struct Block {
    ipFamily family;
    u128 base;
    u128 other;  // an address of the other family
  } blocks[] = {
      {kIPv4, parseAddr("198.51.100.0")->value, parseAddr("2001:db8::")->value},
      {kIPv6, parseAddr("2001:db8::")->value, parseAddr("198.51.100.0")->value},
  };
  // The fixed seed makes a failing round repeatable with the same standard library.
  std::mt19937 rng(20261217);
  auto pick = [&](unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); };
  for (const auto& b : blocks) {
    const ipFamily otherFamily = b.family == kIPv4 ? kIPv6 : kIPv4;
    for (int round = 0; round < 1500; ++round) {
      unsigned lo = pick(256), hi = pick(256);
      if (lo > hi) std::swap(lo, hi);
      ipRange target{b.family, b.base + lo, b.base + hi, {"t"}};
      std::vector<ipRange> wl;
      // Zero to six cuts, so some rounds leave the target whole.
      const unsigned n = pick(7);
      for (unsigned k = 0; k < n; ++k) {
        unsigned a = pick(256), z = pick(256);
        if (a > z) std::swap(a, z);
        wl.push_back(ipRange{b.family, b.base + a, b.base + z, {}});
      }
      // Reaching past the block, and a range of the other family.
      if (pick(4) == 0) wl.push_back(ipRange{b.family, b.base + 250, b.base + 300, {}});
      // This range must change nothing, because subtraction only looks at whitelist ranges of the
      // target's family.
      if (pick(4) == 0) wl.push_back(ipRange{otherFamily, b.other, b.other + 255, {}});

      const auto pieces = subtractRanges(target, wl);
      for (size_t i = 0; i < pieces.size(); ++i) {
        ASSERT_EQ(pieces[i].family, b.family);
        ASSERT_LE(pieces[i].start, pieces[i].end);
        if (i > 0) {
          ASSERT_LT(pieces[i - 1].end, pieces[i].start) << "round " << round;
        }
      }
      // The expected answer comes straight from the definition, inside the target and outside
      // every whitelist range, without any merging or cutting.
      for (unsigned x = 0; x < 256; ++x) {
        const u128 addr = b.base + x;
        bool want = lo <= x && x <= hi;
        for (const auto& w : wl) want = want && !w.contains(b.family, addr);
        bool got = false;
        for (const auto& p : pieces) got = got || p.contains(b.family, addr);
        ASSERT_EQ(got, want) << "round " << round << " address offset " << x;
      }
      for (const auto& p : pieces) {
        const auto cidrs = rangeToCIDRs(p);
        // next is where the following block must start. Equality at each step rules out gaps and
        // overlaps, and the check after the loop proves that the last block ends exactly at p.end.
        u128 next = p.start;
        for (const auto& text : cidrs) {
          auto block = parseTarget(text);
          ASSERT_TRUE(block.has_value()) << text;
          ASSERT_EQ(block->start, next) << text;
          next = block->end + 1;
        }
        ASSERT_EQ(next, p.end + 1);
        // Pieces lie inside the target, so both offsets are within 0 to 255, as fewestBlocks
        // requires.
        ASSERT_EQ(static_cast<int>(cidrs.size()),
                  fewestBlocks(static_cast<unsigned>(p.start - b.base), static_cast<unsigned>(p.end - b.base)));
      }
    }
  }
}

}  // namespace
}  // namespace qv::blocker
