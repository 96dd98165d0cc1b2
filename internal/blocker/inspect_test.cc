// Firewall inspection: the listing parsers over real tool output kept in
// testdata/inspect (made by its make-samples script), the tool errors, and the
// views against the real kernel in a fresh network namespace after real
// syncs of each backend.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/blocker/testutil.h"
#include "internal/store/testutil.h"

namespace qv::blocker {
namespace {

using store::testing::TempDir;
using testing::FreshNetns;
using testing::ScopedPath;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using Entries = std::unordered_set<std::string>;

std::string sample(const std::string& name) {
  auto t = ReadFile(QV_SOURCE_DIR "/internal/blocker/testdata/inspect/" + name);
  EXPECT_TRUE(t) << name;
  return t.value_or("");
}

TEST(InspectParsers, RealListings) {
  std::vector<std::string> nft40;
  for (int i = 1; i <= 40; ++i) nft40.push_back("100.64." + std::to_string(i) + ".1");
  std::vector<std::string> nftAll = nft40;
  nftAll.insert(nftAll.end(), {"192.0.2.7", "198.51.100.0/24", "203.0.113.10-203.0.113.20"});
  const std::vector<std::string> chain = {"192.0.2.7", "198.51.100.0/24", "203.0.113.5"};
  struct Case {
    std::string file;
    std::function<Entries(std::string_view)> parse;
    std::vector<std::string> want;
  } cases[] = {
      // Elements spread over many lines, with a range and a prefix.
      {"nft_ip.txt", parseElements, nftAll},
      {"nft_ip6.txt", parseElements, {"::ffff:192.0.2.100-::ffff:192.0.2.120", "2001:db8::7", "2001:db8:1::/48"}},
      {"nft_empty.txt", parseElements, {}},
      {"nft_ip6_missing.txt", parseElements, {}},
      {"ipset_net.txt", [](std::string_view o) { Entries e; collectIpsetMembers(o, e); return e; },
       {"10.1.0.0/16", "192.0.2.7", "198.51.100.0/24"}},
      {"ipset_ip.txt", [](std::string_view o) { Entries e; collectIpsetMembers(o, e); return e; },
       {"192.0.2.9", "203.0.113.5"}},
      {"ipset_net6.txt", [](std::string_view o) { Entries e; collectIpsetMembers(o, e); return e; },
       {"2001:db8::/64"}},
      {"ipset_missing.txt", [](std::string_view o) { Entries e; collectIpsetMembers(o, e); return e; }, {}},
      // "-s" with "/32" dropped, REJECT counted, ACCEPT and the set rule not.
      {"iptables_S_legacy.txt", parseIptablesSave, chain},
      {"iptables_S_nft.txt", parseIptablesSave, chain},
      // The set rule's row has the source 0.0.0.0/0.
      {"iptables_L_legacy.txt", parseIptablesList, chain},
      {"iptables_L_nft.txt", parseIptablesList, chain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_THAT(c.parse(sample(c.file)), UnorderedElementsAreArray(c.want));
  }
}

TEST(InspectParsers, HandWrittenEdges) {
  // No closing brace: to the end; blanks and "=" make a piece no address.
  EXPECT_THAT(parseElements("elements = { 192.0.2.7,\n\t198.51.100.0/24"),
              UnorderedElementsAre("192.0.2.7", "198.51.100.0/24"));
  EXPECT_THAT(parseElements("elements = { a = b, 10.0.0.1 timeout 5s, 2001:db8::1 }"),
              UnorderedElementsAre("2001:db8::1"));
  // Each set's member list adds to the entries; header lines do not.
  Entries e{"203.0.113.1"};
  collectIpsetMembers("Header: family inet hashsize 1024\nMembers:\n 192.0.2.1 \nnonsense\n", e);
  EXPECT_THAT(e, UnorderedElementsAre("203.0.113.1", "192.0.2.1"));
  EXPECT_THAT(parseIptablesSave("-A X --source 192.0.2.9/32 -j DROP\n-A X -s 10.0.0.0/8 -j ACCEPT"),
              UnorderedElementsAre("192.0.2.9"));
  EXPECT_THAT(parseIptablesList("DROP all -- 192.0.2.9/32 0.0.0.0/0\nDROP all --\nREJECT all -- anywhere x\n"),
              UnorderedElementsAre("192.0.2.9"));
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine("one"), "one");
  EXPECT_TRUE(isDropRule("-A INPUT -j REJECT --reject-with tcp-reset"));
  EXPECT_FALSE(isDropRule("-A INPUT -j ACCEPT"));
}

TEST(InspectParsers, DescribeToolError) {
  const Error notFound("exec: nft: executable file not found in $PATH", &kToolNotFound);
  const Error exit1("exit status 1");
  struct Case {
    Error run;
    std::string output, want;
    bool notInstalled;
  } cases[] = {
      {notFound, "whatever", "exec: nft: executable file not found in $PATH", true},
      {exit1, " \n\t", "exit status 1", false},
      {exit1, sample("nft_ip6_missing.txt"), "nft: Error: No such file or directory", false},
      {exit1, "\n  iptables v1.8.9 (legacy): can't initialize iptables table `filter': Permission denied\nPerhaps\n",
       "nft: iptables v1.8.9 (legacy): can't initialize iptables table `filter': Permission denied", false},
  };
  for (const auto& c : cases) {
    Error e = describeToolError("nft", c.run, c.output);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(Is(e, kToolNotFound), c.notInstalled);
  }
}

// Tools that log every call and answer as told: out in <tool>.out, status in
// <tool>.code (0 when absent), per first argument.
class FakeListingTools : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Status(); }
  void TearDown() override { recordStatus(saved_); }
  void tool(const std::string& name, const std::string& script) {
    ASSERT_TRUE(WriteFileAtomic(dir_.File(name), "#!/bin/sh\necho \"" + name + " $*\" >> " + dir_.File("calls") +
                                                     "\n" + script, 0755));
  }
  std::string calls() { return ReadFile(dir_.File("calls")).value_or(""); }
  TempDir dir_;
  BackendStatus saved_;
};

TEST_F(FakeListingTools, BackendNoneRunsNoToolAndNoChoiceMarksNothing) {
  for (const char* t : {"nft", "ipset", "iptables"}) tool(t, "exit 1\n");
  ScopedPath path(dir_.path());
  recordStatus({.Backend = "none"});
  FirewallListing l = FirewallEntries();
  EXPECT_TRUE(l.Entries.empty());
  EXPECT_EQ(l.Command, "(backend=none: nothing is enforced)");
  EXPECT_FALSE(l.Err);
  EXPECT_EQ(calls(), "");
  for (std::string backend : {"none", ""}) {
    recordStatus({.Backend = backend});
    for (const auto& v : InspectAll()) EXPECT_FALSE(v.Active) << v.Name;
  }
}

TEST_F(FakeListingTools, FailuresThatLeaveNoErrorAndThoseThatDo) {
  // "iptables -S" refused, "-L -n" works; ip6 nft fails; one ipset set read;
  // no ip6tables.
  tool("iptables", "[ \"$1\" = -w ] && shift 2\ncase \"$1\" in -S) echo 'iptables: -S refused'; exit 1;; esac\n"
                   "echo 'DROP all -- 192.0.2.9 0.0.0.0/0'\n");
  tool("nft", "case \"$3\" in ip6) echo 'Error: no ip6 table'; exit 1;; esac\n"
              "echo 'elements = { 192.0.2.7 }'\n");
  tool("ipset", "case \"$2\" in quorvane_block) printf 'Members:\\n198.51.100.0/24\\n';; "
                "*) echo \"ipset v7.17: The set with the given name does not exist\"; exit 1;; esac\n");
  ScopedPath path(dir_.path());
  recordStatus({.Backend = "iptables"});
  auto views = InspectAll();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Name, "nftables");
  EXPECT_EQ(views[0].Command, "nft list set ip quorvane blocklist");
  EXPECT_THAT(views[0].Entries, UnorderedElementsAre("192.0.2.7"));
  EXPECT_FALSE(views[0].Err);
  EXPECT_EQ(views[1].Command, "ipset list quorvane_block");
  EXPECT_THAT(views[1].Entries, UnorderedElementsAre("198.51.100.0/24"));
  EXPECT_FALSE(views[1].Err);
  EXPECT_EQ(views[2].Command, "iptables -L -n");
  EXPECT_THAT(views[2].Entries, UnorderedElementsAre("192.0.2.9"));
  EXPECT_TRUE(views[2].Active);
  EXPECT_FALSE(views[0].Active || views[1].Active);
  EXPECT_THAT(FirewallEntries().Entries, UnorderedElementsAre("192.0.2.9"));
  // The iptables listings wait for the xtables lock.
  EXPECT_THAT(calls(), HasSubstr("iptables -w 5 -S\niptables -w 5 -L -n\n"));

  // Every listing failing: the first failure of each, or the tool's absence.
  tool("iptables", "exit 4\n");
  tool("ipset", "echo \"ipset v7.17: Kernel error received: Operation not permitted\"; exit 1\n");
  ASSERT_EQ(unlink(dir_.File("nft").c_str()), 0);
  views = InspectAll();
  ASSERT_TRUE(views[0].Err && views[1].Err && views[2].Err);
  EXPECT_TRUE(Is(*views[0].Err, kToolNotFound)) << views[0].Err->message();
  EXPECT_EQ(views[1].Err->message(), "ipset: ipset v7.17: Kernel error received: Operation not permitted");
  EXPECT_EQ(views[1].Command, "ipset list quorvane_block ; ipset list quorvane_block6 ; ipset list quorvane_block_ip "
                              "; ipset list quorvane_block6_ip");
  EXPECT_EQ(views[2].Command, "iptables -S");
  EXPECT_EQ(views[2].Err->message(), "exit status 4");
  // No backend chosen: the nftables listing.
  recordStatus({});
  EXPECT_TRUE(Is(*FirewallEntries().Err, kToolNotFound));
}

// ---- The real kernel ----

constexpr const char* kLegacy = "/usr/sbin/xtables-legacy-multi";

class InspectKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Status();
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    resetIpsetProcessState();
  }
  void TearDown() override {
    path_.reset();
    ns_.reset();
    resetIpsetProcessState();
    recordStatus(saved_);
  }
  // The legacy iptables variant pinned on PATH, with nft and ipset beside it.
  void pinLegacy() {
    if (access(kLegacy, X_OK) != 0) GTEST_SKIP() << kLegacy << " is not installed (Debian package iptables)";
    const std::string pin = dir_.File("pin");
    ASSERT_TRUE(MkdirAll(pin));
    for (const char* t : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
      ASSERT_EQ(symlink(kLegacy, (pin + "/" + t).c_str()), 0);
    }
    for (const char* t : {"nft", "ipset"}) ASSERT_EQ(symlink((std::string("/usr/sbin/") + t).c_str(), (pin + "/" + t).c_str()), 0);
    path_ = std::make_unique<ScopedPath>(pin);
  }
  TempDir dir_;
  BackendStatus saved_;
  std::unique_ptr<FreshNetns> ns_;
  std::unique_ptr<ScopedPath> path_;
};

TEST_F(InspectKernelTest, NftablesAfterARealSync) {
  pinLegacy();
  NftBlocker b(16);
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "198.51.100.0/24", "2001:db8::7", "2001:db8:1::/48"}, r)) << r.BatchErr;
  recordStatus({.Backend = "nftables"});
  auto views = InspectAll();
  EXPECT_TRUE(views[0].Active);
  EXPECT_FALSE(views[0].Err);
  EXPECT_EQ(views[0].Command, "nft list set ip quorvane blocklist ; nft list set ip6 quorvane blocklist");
  EXPECT_THAT(views[0].Entries, UnorderedElementsAre("192.0.2.7", "198.51.100.0/24", "2001:db8::7", "2001:db8:1::/48"));
  // No set exists: the first failure, every set named.
  ASSERT_TRUE(views[1].Err);
  EXPECT_EQ(views[1].Err->message(), "ipset: ipset v7.17: The set with the given name does not exist");
  EXPECT_THAT(views[1].Command, ::testing::StartsWith("ipset list quorvane_block ; ipset list quorvane_block6 ; "));
  // An empty filter table lists fine and holds nothing.
  EXPECT_FALSE(views[2].Err);
  EXPECT_TRUE(views[2].Entries.empty());
  FirewallListing l = FirewallEntries();
  EXPECT_EQ(l.Entries, views[0].Entries);
  EXPECT_EQ(l.Command, views[0].Command);
  ASSERT_TRUE(b.Clear());
  EXPECT_THAT(FirewallEntries().Err->message(), ::testing::StartsWith("nft: Error: No such file or directory"));
}

TEST_F(InspectKernelTest, IpsetSetsAndTheirRuleWithLegacyIptables) {
  pinLegacy();
  IpsetBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "198.51.100.0/24"}, r)) << r.BatchErr;
  recordStatus({.Backend = "ipset", .SetType = "hash:net"});
  auto views = InspectAll();
  EXPECT_TRUE(views[1].Active);
  EXPECT_FALSE(views[1].Err);
  EXPECT_EQ(views[1].Command, "ipset list quorvane_block");
  EXPECT_THAT(views[1].Entries, UnorderedElementsAre("192.0.2.7", "198.51.100.0/24"));
  // The backend's own rule names the set, not a source.
  EXPECT_FALSE(views[2].Err);
  EXPECT_TRUE(views[2].Entries.empty());
  EXPECT_TRUE(views[0].Err);
  // The direct tier: the helper is asked only with force.
  EXPECT_FALSE(HelperSetReport(false).Asked);
}

TEST_F(InspectKernelTest, IptablesChainWithLegacyIptables) {
  pinLegacy();
  IptablesBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "198.51.100.0/24", "2001:db8::7"}, r)) << r.BatchErr;
  recordStatus({.Backend = "iptables"});
  auto views = InspectAll();
  EXPECT_TRUE(views[2].Active);
  // The active iptables backend's IPv6 chain is read too, its host mask
  // dropped as for IPv4.
  EXPECT_EQ(views[2].Command, "iptables -S ; ip6tables -S");
  EXPECT_THAT(views[2].Entries, UnorderedElementsAre("192.0.2.7", "198.51.100.0/24", "2001:db8::7"));
  EXPECT_THAT(FirewallEntries().Entries, UnorderedElementsAreArray(views[2].Entries));
  // Another backend active: IPv4 only.
  recordStatus({.Backend = "nftables"});
  views = InspectAll();
  EXPECT_EQ(views[2].Command, "iptables -S");
  EXPECT_THAT(views[2].Entries, UnorderedElementsAre("192.0.2.7", "198.51.100.0/24"));
}

}  // namespace
}  // namespace qv::blocker
