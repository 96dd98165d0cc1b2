// The iptables backend: the restore input and arguments against scripts that
// stand in for the tools, then the real kernel in a fresh network namespace,
// once with the legacy tools and once with the nft-based ones.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"

namespace qv::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using store::testing::TempDir;
using testing::FreshNetns;
using testing::connects;
using testing::IP;
using testing::ExpectSourceBlocked;
using testing::Listening;
using testing::ScopedPath;

void writeScript(const std::string& path, const std::string& body) {
  // Mode 0755 lets a search-path lookup take the script for a tool. The assertion returns only
  // from this helper, so a failed write marks the test as failed but the caller runs on.
  ASSERT_TRUE(WriteFileAtomic(path, "#!/bin/sh\n" + body, 0755));
}

TEST(IptablesTest, SplitFamiliesKeepsOrder) {
  auto f = splitFamilies({"192.0.2.1", "2001:db8::1", "abc", "198.51.100.0/24", "::ffff:192.0.2.9", "fe80::/10"});
  EXPECT_THAT(f.v4, ElementsAre("192.0.2.1", "abc", "198.51.100.0/24"));
  EXPECT_THAT(f.v6, ElementsAre("2001:db8::1", "::ffff:192.0.2.9", "fe80::/10"));
}

TEST(IptablesTest, MissingToolsPerFamily) {
  TempDir dir;
  // These scripts are only looked up, never run. ip6tables-restore is left out, so exactly one
  // name is missing, and only from the IPv6 list.
  for (const char* t : {"iptables", "iptables-restore", "ip6tables"}) writeScript(dir.File(t), "exit 0\n");
  {
    ScopedPath path(dir.path());
    auto [v4, v6] = MissingIptablesTools();
    EXPECT_THAT(v4, IsEmpty());
    EXPECT_THAT(v6, ElementsAre("ip6tables-restore"));
  }
  {
    // No folder of this name is created, so all four lookups fail. The names come back in the
    // order in which they are looked up.
    ScopedPath path(dir.File("empty"));
    auto [v4, v6] = MissingIptablesTools();
    EXPECT_THAT(v4, ElementsAre("iptables", "iptables-restore"));
    EXPECT_THAT(v6, ElementsAre("ip6tables", "ip6tables-restore"));
  }
}

// Scripts named like the four tools that log every call ("name args") and
// the restore input to calls.log. With waitOK false their lock-wait test
// ("-w 5 --version") fails.
class FakeToolsTest : public ::testing::Test {
 protected:
  void install(bool waitOK) {
    for (const char* t : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
      // The order inside the script matters: a "--version" call leaves before the cat, so it logs
      // its own line and no input. Other calls exit 0, also the "-C" check, so the jump counts as
      // present and no "-I" is ever logged.
      writeScript(dir_.File(t), "log=" + dir_.File("calls.log") +
                                    "\n"
                                    "echo \"$(basename \"$0\") $*\" >> \"$log\"\n"
                                    "case \"$*\" in *--version*) exit " +
                                    (waitOK ? "0" : "1") +
                                    ";; esac\n"
                                    "case \"$0\" in *-restore) cat >> \"$log\";; esac\n"
                                    "exit 0\n");
    }
  }
  // A log that does not exist yet reads as "", which is how a test can tell that no tool was
  // called at all.
  std::string calls() { return ReadFile(dir_.File("calls.log")).value_or(""); }

  TempDir dir_;
};

// An empty list is not a shortcut: both families still get their restore run and jump check. The
// lock-wait answers are kept per tool name for the whole process, not per blocker, so this expects
// none of the four names to be cached at the start.
TEST_F(FakeToolsTest, EmptyListEmptiesBothChainsAndAsksEachToolOnceForLockWait) {
  install(true);
  ScopedPath path(dir_.path());
  IptablesBlocker b;
  for (int run = 0; run < 2; ++run) {
    FillResult r;
    ASSERT_TRUE(b.Sync({}, r));
    EXPECT_EQ(r, allOrNothing(0, {}));
  }
  // Each family's restore input and jump check; the lock-wait test of each
  // name only the first time it is used.
  auto family = [](const std::string& tool, bool first) {
    // With no targets there is no "-A" line between "-F" and "COMMIT", so the chain is declared
    // and emptied in the same run.
    const std::string input = "*filter\n:QUORVANE_BLOCK - [0:0]\n-F QUORVANE_BLOCK\nCOMMIT\n";
    // The restore tool and the plain tool are separate names in the cache. Each one's test
    // therefore comes right before its own first real call, not both up front.
    return (first ? tool + "-restore -w 5 --version\n" : "") + tool + "-restore -w 5 --noflush\n" + input +
           (first ? tool + " -w 5 --version\n" : "") + tool + " -w 5 -C INPUT -j QUORVANE_BLOCK\n";
  };
  // The whole log is compared, so one surplus call, a changed family order or a repeated lock-wait
  // test fails here.
  EXPECT_EQ(calls(), family("iptables", true) + family("ip6tables", true) + family("iptables", false) +
                         family("ip6tables", false));
}

TEST_F(FakeToolsTest, ToolWithoutLockWaitRunsWithoutIt) {
  // The failed test is remembered as an empty argument list. That is still a cache entry, so the
  // second sync does not ask again.
  install(false);
  ScopedPath path(dir_.path());
  IptablesBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"203.0.113.7", "2001:db8::/32"}, r));
  ASSERT_TRUE(b.Sync({"203.0.113.7"}, r));
  const std::string log = calls();
  // Asked once per name, then never with "-w".
  for (const char* t : {"iptables ", "iptables-restore ", "ip6tables ", "ip6tables-restore "}) {
    size_t asked = 0;
    // The trailing space in each name keeps "iptables " from matching the lines of
    // iptables-restore. Two syncs use every name twice, yet the count must be 1.
    for (const auto& line : Split(log, "\n")) asked += HasPrefix(line, std::string(t) + "-w 5 --version");
    EXPECT_EQ(asked, 1u) << t;
  }
  // The script appends its call line and then its input, so both can be searched for as one piece
  // of text.
  EXPECT_NE(log.find("iptables-restore --noflush\n*filter\n:QUORVANE_BLOCK - [0:0]\n-F QUORVANE_BLOCK\n"
                     "-A QUORVANE_BLOCK -s 203.0.113.7 -j DROP\nCOMMIT\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ip6tables-restore --noflush\n*filter\n:QUORVANE_BLOCK - [0:0]\n-F QUORVANE_BLOCK\n"
                     "-A QUORVANE_BLOCK -s 2001:db8::/32 -j DROP\nCOMMIT\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("iptables -C INPUT -j QUORVANE_BLOCK\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("-w 5 --noflush"), std::string::npos) << log;
}

TEST_F(FakeToolsTest, TextsThatAreNoAddressNeverReachATool) {
  install(true);
  ScopedPath path(dir_.path());
  IptablesBlocker b;
  // None of these holds a colon, so all go to the IPv4 side and fail the sync. They cover a plain
  // word, a line break carrying a second rule, option words, a leading space, a prefix above 32
  // and the empty text.
  const std::vector<std::string> bad = {
      "abc", "192.0.2.1\n-A INPUT -j ACCEPT", "-j ACCEPT", "192.0.2.1 -j ACCEPT", " 192.0.2.1", "192.0.2.0/33", "",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(Quote(text));
    FillResult r;
    // The valid address comes first on purpose: syncFamily checks the whole list before it starts
    // a tool, so one bad entry keeps the good one out too.
    auto st = b.Sync({"192.0.2.7", text}, r);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(Quote(text)), std::string::npos) << st.error().message();
    EXPECT_EQ(r.Wanted, 2);
    EXPECT_EQ(r.Applied, 0);
    EXPECT_EQ(r.BatchErr, st.error().message());
    // Not even a "--version" call is logged, because the lock-wait test is made inside runTool,
    // which is not reached. The log is shared by all rounds, so this also covers the earlier ones.
    EXPECT_EQ(calls(), "");
  }

  // On the IPv6 side the IPv4 chain is written, the IPv6 restore never runs,
  // and each IPv6 target is reported as not enforced.
  log::Capture logs;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "2001:db8::1\n-F", "2001:db8::2"}, r));
  EXPECT_EQ(calls().find("ip6tables-restore -w 5 --noflush"), std::string::npos) << calls();
  EXPECT_NE(calls().find("-A QUORVANE_BLOCK -s 192.0.2.7 -j DROP"), std::string::npos) << calls();
  EXPECT_EQ(r.Wanted, 3);
  // Three targets less the two IPv6 ones. The valid 2001:db8::2 is lost with its bad neighbour,
  // since a family is written whole or not at all.
  EXPECT_EQ(r.Applied, 1);
  ASSERT_EQ(r.Failures.size(), 2u);
  EXPECT_EQ(r.Failures[0].Target, "2001:db8::1\n-F");
  EXPECT_EQ(r.Failures[1].Target, "2001:db8::2");
  // The log shows the target quoted, with the line break as a visible \n, while the failure entry
  // above keeps the raw text.
  EXPECT_TRUE(logs.Contains("WARN [iptables] IPv6 blocking unavailable: ip6tables: target \"2001:db8::1\\n-F\""))
      << logs.Text();
}

// ---- The real kernel ----

struct Variant {
  // Becomes the suffix of the test names, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  const char* multi;  // the multi-call program
};

// A fresh network namespace with lo up, and PATH pinned to a folder of links
// to one variant's multi-call program (only the tools a case keeps).
class IptablesKernelTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    multi_ = std::string("/usr/sbin/") + GetParam().multi;
    if (access(multi_.c_str(), X_OK) != 0) GTEST_SKIP() << multi_ << " is not installed (Debian package iptables)";
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    IP("link set lo up");
    pin({"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"});
  }
  // This also runs after a skip in SetUp, when one or both pointers may still be null; reset does
  // nothing then. The order is the reverse of the setup.
  void TearDown() override {
    path_.reset();
    ns_.reset();
  }

  // Links the named tools, and only those, into a new pin folder.
  void pin(const std::vector<std::string>& tools) {
    // Dropped first so that the two objects never overlap: a plain assignment would build the new
    // one before destroying the old.
    path_.reset();
    // The counter gives every call its own folder, pin1, then pin2, so links from an earlier call
    // are neither found nor in the way of new ones.
    const std::string dir = dir_.File("pin" + std::to_string(++pins_));
    ASSERT_TRUE(MkdirAll(dir));
    for (const auto& t : tools) ASSERT_EQ(symlink(multi_.c_str(), (dir + "/" + t).c_str()), 0) << t;
    path_ = std::make_unique<ScopedPath>(dir);
  }

  // Runs the variant's tool (by its applet name) and gives its standard output.
  std::string tool(const std::string& applet, std::vector<std::string> args) {
    proc::Options o;
    // The program is called by its full path with the applet as first argument, so a chain can be
    // inspected even when its tool is not pinned.
    o.args = {multi_, applet};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = std::chrono::seconds(20);
    auto out = proc::Run(o);
    // A failed command is recorded but does not end the test; the caller goes on with an empty
    // text.
    EXPECT_TRUE(out && out->Success()) << applet << " " << Join(args, " ") << ": "
                                       << (out ? out->err : out.error().message());
    return out ? out->out : "";
  }
  // "-S" prints a chain as commands: a built-in chain starts with its "-P" policy, a user chain
  // with "-N". A single IPv4 address is shown with /32, even if it was added without.
  std::string rules(const std::string& applet, const std::string& chain) { return tool(applet, {"-S", chain}); }

  std::string multi_;
  TempDir dir_;
  int pins_ = 0;
  std::unique_ptr<FreshNetns> ns_;
  std::unique_ptr<ScopedPath> path_;
};

TEST_P(IptablesKernelTest, SyncKeepsOneRulePerTargetAndOneJump) {
  IptablesBlocker b;
  FillResult r;
  {
    log::Capture logs;
    ASSERT_TRUE(b.Sync({"203.0.113.7", "198.51.100.0/24", "2001:db8::/32", "192.0.2.9"}, r));
    EXPECT_TRUE(logs.Contains("INFO [iptables] INPUT now jumps to QUORVANE_BLOCK (iptables)\n"));
    EXPECT_TRUE(logs.Contains("INFO [iptables] INPUT now jumps to QUORVANE_BLOCK (ip6tables)\n"));
    EXPECT_TRUE(logs.Contains("INFO [iptables] synced 3 IPv4 and 1 IPv6 rule(s) in chain QUORVANE_BLOCK\n"));
  }
  EXPECT_EQ(r, allOrNothing(4, {}));
  EXPECT_EQ(rules("iptables", "QUORVANE_BLOCK"),
            "-N QUORVANE_BLOCK\n"
            "-A QUORVANE_BLOCK -s 203.0.113.7/32 -j DROP\n"
            "-A QUORVANE_BLOCK -s 198.51.100.0/24 -j DROP\n"
            "-A QUORVANE_BLOCK -s 192.0.2.9/32 -j DROP\n");
  EXPECT_EQ(rules("ip6tables", "QUORVANE_BLOCK"), "-N QUORVANE_BLOCK\n-A QUORVANE_BLOCK -s 2001:db8::/32 -j DROP\n");
  // Compared as a whole listing, so a second jump or a stray rule in INPUT would show.
  const std::string jumpOnly = "-P INPUT ACCEPT\n-A INPUT -j QUORVANE_BLOCK\n";
  EXPECT_EQ(rules("iptables", "INPUT"), jumpOnly);
  EXPECT_EQ(rules("ip6tables", "INPUT"), jumpOnly);

  // A second sync replaces the chains and adds no jump.
  {
    log::Capture logs;
    ASSERT_TRUE(b.Sync({"192.0.2.1"}, r));
    EXPECT_FALSE(logs.Contains("INPUT now jumps")) << logs.Text();
  }
  EXPECT_EQ(rules("iptables", "QUORVANE_BLOCK"), "-N QUORVANE_BLOCK\n-A QUORVANE_BLOCK -s 192.0.2.1/32 -j DROP\n");
  EXPECT_EQ(rules("ip6tables", "QUORVANE_BLOCK"), "-N QUORVANE_BLOCK\n");
  EXPECT_EQ(rules("iptables", "INPUT"), jumpOnly);

  // An empty list leaves empty chains and the jumps.
  ASSERT_TRUE(b.Sync({}, r));
  EXPECT_EQ(r, allOrNothing(0, {}));
  EXPECT_EQ(rules("iptables", "QUORVANE_BLOCK"), "-N QUORVANE_BLOCK\n");
  EXPECT_EQ(rules("iptables", "INPUT"), jumpOnly);
  EXPECT_EQ(rules("ip6tables", "INPUT"), jumpOnly);
}

TEST_P(IptablesKernelTest, JumpLowerInInputStaysWhereItIs) {
  // The chain has to exist before a rule can jump to it.
  tool("iptables", {"-N", "QUORVANE_BLOCK"});
  tool("iptables", {"-A", "INPUT", "-s", "192.0.2.50", "-j", "ACCEPT"});
  tool("iptables", {"-A", "INPUT", "-j", "QUORVANE_BLOCK"});
  IptablesBlocker b;
  FillResult r;
  log::Capture logs;
  ASSERT_TRUE(b.Sync({"192.0.2.7"}, r));
  // Only the IPv4 message is ruled out: the ip6tables side starts without a jump, so this sync
  // inserts one there. "-C" finds a matching rule at any position, which is why the IPv4 jump is
  // not moved above the ACCEPT.
  EXPECT_FALSE(logs.Contains("INPUT now jumps to QUORVANE_BLOCK (iptables)")) << logs.Text();
  EXPECT_EQ(rules("iptables", "INPUT"),
            "-P INPUT ACCEPT\n-A INPUT -s 192.0.2.50/32 -j ACCEPT\n-A INPUT -j QUORVANE_BLOCK\n");
}

TEST_P(IptablesKernelTest, BlockedSourceCannotConnectAndBystanderCan) {
  IptablesBlocker b;
  ExpectSourceBlocked(b);
}

TEST_P(IptablesKernelTest, UnparsableIPv4TargetKeepsTheChain) {
  IptablesBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.1"}, r));
  auto st = b.Sync({"192.0.2.2", "abc"}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "iptables: target \"abc\" is not an IP address or CIDR network");
  EXPECT_EQ(r.Applied, 0);
  EXPECT_EQ(r.Wanted, 2);
  EXPECT_EQ(rules("iptables", "QUORVANE_BLOCK"), "-N QUORVANE_BLOCK\n-A QUORVANE_BLOCK -s 192.0.2.1/32 -j DROP\n");
}

TEST_P(IptablesKernelTest, MissingRestoreTools) {
  // Without iptables-restore the whole sync fails before the kernel changes.
  pin({"iptables", "ip6tables", "ip6tables-restore"});
  IptablesBlocker b;
  FillResult r;
  auto st = b.Sync({"192.0.2.7", "2001:db8::7"}, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "iptables-restore not found: exec: iptables-restore: executable file not found in $PATH");
  EXPECT_EQ(r.Applied, 0);
  EXPECT_EQ(r.BatchErr, st.error().message());

  // Without ip6tables-restore IPv4 is enforced, no error comes back, and the
  // IPv6 targets are listed as not enforced.
  pin({"iptables", "iptables-restore", "ip6tables"});
  log::Capture logs;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "2001:db8::7", "2001:db8::/48"}, r));
  const std::string err = "ip6tables-restore not found: exec: ip6tables-restore: executable file not found in $PATH";
  EXPECT_TRUE(logs.Contains("WARN [iptables] IPv6 blocking unavailable: " + err + "\n")) << logs.Text();
  // These numbers are the targets asked for per family, so the line says 2 IPv6 although none was
  // written. The enforced count is Applied: 3 - 2 = 1.
  EXPECT_TRUE(logs.Contains("INFO [iptables] synced 1 IPv4 and 2 IPv6 rule(s) in chain QUORVANE_BLOCK\n"));
  EXPECT_EQ(rules("iptables", "QUORVANE_BLOCK"), "-N QUORVANE_BLOCK\n-A QUORVANE_BLOCK -s 192.0.2.7/32 -j DROP\n");
  EXPECT_EQ(r.Wanted, 3);
  EXPECT_EQ(r.Applied, 1);
  EXPECT_TRUE(r.Failed());
  // Each listed text covers 1, a /48 as much as a single address, because Applied counts targets
  // and not addresses.
  EXPECT_THAT(r.Failures, ElementsAre(TargetFailure{"2001:db8::7", 1, "add", "atomic", err, "unknown"},
                                      TargetFailure{"2001:db8::/48", 1, "add", "atomic", err, "unknown"}));
}

TEST_P(IptablesKernelTest, ClearRemovesUpToTenJumpsAndTheChains) {
  IptablesBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.7", "2001:db8::7"}, r));
  // With the jump from Sync this makes three. Clear deletes three, and its fourth "-D" fails and
  // ends the loop.
  for (int i = 0; i < 2; ++i) tool("iptables", {"-A", "INPUT", "-j", "QUORVANE_BLOCK"});
  {
    log::Capture logs;
    ASSERT_TRUE(b.Clear());
    EXPECT_TRUE(logs.Contains("INFO [iptables] block chain removed\n"));
  }
  // Listing without a chain name shows every chain of the table, so the absence of a "-N" line
  // proves that the block chain is gone.
  EXPECT_EQ(tool("iptables", {"-S"}), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  EXPECT_EQ(tool("ip6tables", {"-S"}), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");

  // Twelve jumps: ten go, two stay, and so does the chain they refer to.
  ASSERT_TRUE(b.Sync({"192.0.2.7"}, r));
  // Eleven more on top of the one from Sync. The kernel refuses to delete a chain that rules still
  // jump to, so "-X" fails; Clear ignores that result and still succeeds.
  for (int i = 0; i < 11; ++i) tool("iptables", {"-A", "INPUT", "-j", "QUORVANE_BLOCK"});
  ASSERT_TRUE(b.Clear());
  EXPECT_EQ(rules("iptables", "INPUT"), "-P INPUT ACCEPT\n-A INPUT -j QUORVANE_BLOCK\n-A INPUT -j QUORVANE_BLOCK\n");

  // Without ip6tables only the IPv4 side is cleared, and Clear succeeds.
  ASSERT_TRUE(b.Sync({"2001:db8::7"}, r));
  pin({"iptables"});
  ASSERT_TRUE(b.Clear());
  // The two jumps left from the step before are gone as well, so a further Clear finishes what the
  // limit of ten left behind.
  EXPECT_EQ(tool("iptables", {"-S"}), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n");
  EXPECT_EQ(rules("ip6tables", "INPUT"), "-P INPUT ACCEPT\n-A INPUT -j QUORVANE_BLOCK\n");
}

// Every case above runs once per variant, and a variant whose program is not installed is skipped
// without affecting the other.
INSTANTIATE_TEST_SUITE_P(Variants, IptablesKernelTest,
                         ::testing::Values(Variant{"legacy", "xtables-legacy-multi"},
                                           Variant{"nft", "xtables-nft-multi"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::blocker
