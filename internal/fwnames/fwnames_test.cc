/*
 * Pins the exact set names, their order and the accepted type words, since a changed byte would
 * name a different set. The cases are tables of literals, written out rather than built, so a
 * change to the suffix logic cannot also change what is expected.
 */
#include "internal/fwnames/fwnames.h"

#include <set>

#include <gtest/gtest.h>

namespace qv::fwnames {
namespace {

TEST(FwNames, NamesForEveryTypeAndFamily) {
  struct Case {
    std::string_view type;
    bool ipv6;
    std::string live, staging;
  };
  const Case cases[] = {
      {"hash:net", false, "quorvane_block", "quorvane_block_temp"},
      {"hash:net", true, "quorvane_block6", "quorvane_block_temp6"},
      {"hash:ip", false, "quorvane_block_ip", "quorvane_block_temp_ip"},
      {"hash:ip", true, "quorvane_block6_ip", "quorvane_block_temp6_ip"},
      // Anything but exactly "hash:ip" names the hash:net sets.
      {"", false, "quorvane_block", "quorvane_block_temp"},
      {"HASH:IP", false, "quorvane_block", "quorvane_block_temp"},
      {"hash:ip ", true, "quorvane_block6", "quorvane_block_temp6"},
      {"bitmap:ip", false, "quorvane_block", "quorvane_block_temp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.ipv6 ? " v6" : " v4"));
    // Compares both names at once through the defaulted equality of SetNames.
    EXPECT_EQ(NamesFor(c.type, c.ipv6), (SetNames{c.live, c.staging}));
  }
}

TEST(FwNames, AllNamesInOrderDistinctAndShort) {
  const std::array<std::string, 8> want = {
      "quorvane_block",    "quorvane_block_temp",    "quorvane_block6",    "quorvane_block_temp6",
      "quorvane_block_ip", "quorvane_block_temp_ip", "quorvane_block6_ip", "quorvane_block_temp6_ip",
  };
  auto all = AllNames();
  EXPECT_EQ(all, want);
  // A set drops duplicates, so a size of 8 proves that no two names collide.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 8u);
  // The kernel's ip_set names hold at most 31 bytes; ours stay at 23.
  for (const auto& n : all) EXPECT_LE(n.size(), 23u) << n;
}

TEST(FwNames, ValidTypeIsByteForByte) {
  struct Case {
    std::string_view word;
    bool valid;
  };
  // The last row gives its length, 8, so that the trailing NUL stays in the view; built from the
  // bare literal, it would end at 7 bytes and be valid.
  const Case cases[] = {
      {"hash:net", true}, {"hash:ip", true},   {"", false},          {"hash:net ", false},
      {" hash:ip", false}, {"Hash:net", false}, {"hash:IP", false},  {"hash:ip,port", false},
      {std::string_view("hash:ip\0", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidType(c.word), c.valid) << "[" << c.word << "]";
}

}  // namespace
}  // namespace qv::fwnames
