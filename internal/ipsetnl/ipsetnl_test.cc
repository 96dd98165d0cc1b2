// The ip_set client: entry parsing, then the real kernel in a fresh network
// namespace (ip_set sets belong to the namespace that made them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/blocker/testutil.h"
#include "internal/ipsetnl/ipsetnl.h"

namespace qv::ipsetnl {
namespace {

TEST(ParseEntry, AddressesAndNetworks) {
  struct Case {
    std::string text;
    bool ok;
    uint8_t family;
    std::optional<uint8_t> prefix;
  } cases[] = {
      {"192.0.2.7", true, kInet, {}},
      {"10.1.2.3/8", true, kInet, 8},  // host bits kept
      {"2001:db8::1", true, kInet6, {}},
      {"2001:db8::/32", true, kInet6, 32},
      {"192.0.2.7/32", true, kInet, 32},
      {"192.0.2.7/33", false, 0, {}},
      {"2001:db8::/129", false, 0, {}},
      {"192.0.2.7/", false, 0, {}},
      {"192.0.2.7/a", false, 0, {}},
      {"not-an-address", false, 0, {}},
      {"", false, 0, {}},
      {"192.0.2.7 ", false, 0, {}},
      {std::string("192.0.2.7\0junk", 14), false, 0, {}},
      {std::string("10.0.0.0\0x/8", 13), false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = ParseEntry(c.text);
    ASSERT_EQ(e.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(e.error().message(), "not an address or CIDR");
      // A rejected text has no entry to inspect, and its family and prefix columns are only
      // fillers.
      continue;
    }
    EXPECT_EQ(e->family, c.family);
    EXPECT_EQ(e->prefix, c.prefix);
  }
  // The last byte stays 3: the network is stored as written, not masked to 10.0.0.0.
  EXPECT_EQ(ParseEntry("10.1.2.3/8")->addr[3], 3);
}

TEST(ErrorTexts, ExistAndNotFound) {
  EXPECT_TRUE(IsExist("Set cannot be created: set with the same name already exists"));
  EXPECT_TRUE(IsNotFound("The set with the given name does not exist"));
  EXPECT_TRUE(IsNotFound("No such file or directory"));
  // A set in use is present, so its error must not pass for a missing set.
  EXPECT_FALSE(IsNotFound("Set cannot be destroyed: it is in use by a kernel component"));
}

// Runs each test in its own network namespace, so sets made here stay apart from the host's. Where
// no namespace or no ip_set is available the tests are skipped, not failed.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    // A trial set shows whether the kernel offers ip_set at all. Once it was created, failing to
    // remove it is a real failure, hence the assertion that follows.
    if (auto st = Create("qv_nltest", "hash:net", kInet); !st) GTEST_SKIP() << "no ip_set here: " << st.error().message();
    ASSERT_TRUE(Destroy("qv_nltest"));
  }
  // Dereferences the parse result unchecked, so pass only texts that ParseEntry accepts.
  static std::vector<Entry> entries(const std::vector<std::string>& texts) {
    std::vector<Entry> out;
    for (const auto& t : texts) out.push_back(*ParseEntry(t));
    return out;
  }
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
};

TEST_F(KernelTest, RebuildReplacesContentAndLeavesNoStagingSet) {
  auto r = Rebuild("qv_live", "qv_stage", "hash:net", kInet, entries({"10.0.0.0/8", "192.0.2.7", "192.0.2.7"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->added, 3);  // the repeat is no error
  EXPECT_EQ(r->failed, 0);
  EXPECT_EQ(r->count, 2);
  EXPECT_FALSE(Count("qv_stage"));
  // The live set exists by now. A count of 1 shows that the old content was replaced and not added
  // to.
  r = Rebuild("qv_live", "qv_stage", "hash:net", kInet, entries({"198.51.100.9"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 1);
  // An empty list empties the live set but keeps it: Count gives 0 and not an error.
  r = Rebuild("qv_live", "qv_stage", "hash:net", kInet, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(*Count("qv_live"), 0);
}

TEST_F(KernelTest, RefusedElementsCostOnlyThemselves) {
  // An IPv6 entry in an IPv4 set and a /0 network the kernel refuses: the
  // rest still goes in.
  auto r = Rebuild("qv_live", "qv_stage", "hash:net", kInet,
                   entries({"192.0.2.1", "2001:db8::1", "192.0.2.2", "0.0.0.0/0", "192.0.2.3"}));
  ASSERT_TRUE(r) << r.error().message();
  // The IPv6 entry makes the batch pass give up, so all five go in one at a time; two are refused
  // and three remain.
  EXPECT_EQ(r->added, 3);
  EXPECT_EQ(r->failed, 2);
  EXPECT_EQ(r->count, 3);
}

TEST_F(KernelTest, HashIPExpandsNetworksAndSixHasItsOwnFamily) {
  auto r = Rebuild("qv_ip", "qv_ip_stage", "hash:ip", kInet, entries({"198.51.100.0/30"}));
  ASSERT_TRUE(r) << r.error().message();
  // A hash:ip set stores single addresses, so the one /30 entry becomes four, .0 to .3.
  EXPECT_EQ(r->count, 4);
  r = Rebuild("qv_six", "qv_six_stage", "hash:net", kInet6, entries({"2001:db8::/48", "2001:db8:1::7", "192.0.2.1"}));
  ASSERT_TRUE(r) << r.error().message();
  // The IPv4 address is the one refused, as the set holds IPv6.
  EXPECT_EQ(r->added, 2);
  EXPECT_EQ(r->count, 2);
}

TEST_F(KernelTest, ErrorsOfSingleOperations) {
  auto st = Destroy("qv_missing");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsNotFound(st.error().message())) << st.error().message();
  EXPECT_FALSE(Count("qv_missing"));
  EXPECT_FALSE(Destroy(""));
  ASSERT_TRUE(Create("qv_a", "hash:net", kInet));
  EXPECT_TRUE(Create("qv_a", "hash:net", kInet));  // identical: no error
  // Same name but another type: the tolerance for identical sets does not cover this.
  st = Create("qv_a", "hash:ip", kInet);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsExist(st.error().message())) << st.error().message();
  ASSERT_TRUE(Create("qv_b", "hash:ip", kInet));
  EXPECT_FALSE(Swap("qv_a", "qv_b"));  // different types
  EXPECT_TRUE(Add("qv_a", "hash:net", kInet, *ParseEntry("192.0.2.0/24")));
  // Adding the same network again succeeds and leaves one element, as the count confirms.
  EXPECT_TRUE(Add("qv_a", "hash:net", kInet, *ParseEntry("192.0.2.0/24")));
  EXPECT_EQ(*Count("qv_a"), 1);
  // A live set of the other type under the name: the swap fails and says so.
  auto r = Rebuild("qv_b", "qv_b_stage", "hash:net", kInet, entries({"192.0.2.1"}));
  ASSERT_FALSE(r);
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(r.error().message().rfind("swap qv_b: ", 0), 0u) << r.error().message();
}

}  // namespace
}  // namespace qv::ipsetnl
