/*
 * Checks IsPrivateNet against address literals and against byte strings that have no address
 * length. bytesOf converts the literals with inet_pton, so the expected results do not depend on
 * the package's own parser.
 */
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/blocker/blocker.h"

namespace qv::blocker {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) {
  std::vector<uint8_t> out(16);
  if (inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    // IsPrivateNet chooses its rules by length, so an IPv4 result must shrink from the 16-byte
    // buffer to 4.
    out.resize(4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  ADD_FAILURE() << "not an address: " << text;
  return {};
}

TEST(IsPrivateNet, Table) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true},  {"10.1.2.3", true},
      {"169.254.0.1", true},      {"169.255.0.1", false},     {"224.0.0.251", true},
      {"224.0.1.1", false},       {"172.16.0.1", true},       {"172.31.255.255", true},
      {"172.32.0.1", false},      {"172.15.255.255", false},  {"192.168.7.7", true},
      {"192.169.0.1", false},     {"100.64.0.1", true},       {"100.127.255.255", true},
      {"100.128.0.1", false},     {"100.63.255.255", false},  {"8.8.8.8", false},
      {"0.0.0.0", false},         {"255.255.255.255", false}, {"::1", true},
      {"::", false},              {"::2", false},             {"fe80::1", true},
      {"febf::1", true},          {"fec0::1", false},         {"ff02::1", true},
      {"ff12::1", true},          {"ff05::1", false},         {"fc00::1", true},
      {"fdff::1", true},          {"fe00::1", false},         {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},  {"::ffff:192.168.1.1", true},
      {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false}, {"::ffff:127.0.0.1", true},
      {"::10.0.0.1", false},      {"64:ff9b::a00:1", false},
  };
  for (const auto& c : cases) {
    auto b = bytesOf(c.addr);
    EXPECT_EQ(IsPrivateNet(b), c.want) << c.addr;
  }
}

TEST(IsPrivateNet, OtherLengthsAreNotPrivate) {
  std::vector<uint8_t> none;
  std::vector<uint8_t> three{10, 0, 0};
  std::vector<uint8_t> five{10, 0, 0, 1, 0};
  EXPECT_FALSE(IsPrivateNet(none));
  EXPECT_FALSE(IsPrivateNet(three));
  EXPECT_FALSE(IsPrivateNet(five));
}

}  // namespace
}  // namespace qv::blocker
