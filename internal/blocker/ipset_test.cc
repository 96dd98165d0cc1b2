// The ip_set backend: the helper checks and answers against the stand-in
// helper script of tests/, then the real kernel in a fresh network namespace
// with the legacy iptables tools pinned on PATH, in this process and
// through the installed helper for an unprivileged copy of this program.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/blocker/testutil.h"
#include "internal/fwnames/fwnames.h"
#include "internal/ipsetnl/ipsetnl.h"
#include "internal/store/testutil.h"

namespace qv::blocker {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;
using testing::FreshNetns;
using testing::IP;
using testing::ScopedPath;

// A file that does not exist reads as the empty string, so a caller cannot tell it from an empty
// file.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in helper in a folder of its own, with its answers.
class StandInTest : public ::testing::Test {
 protected:
  // GTEST_SKIP here returns from SetUp and keeps the test body from running, but googletest still
  // runs TearDown, which therefore has to cope with a half-built fixture.
  void SetUp() override {
    // The copy made below belongs to the effective user, and helperAt refuses a file whose owner
    // is not 0, so without root each acceptance case would fail.
    if (geteuid() != 0) GTEST_SKIP() << "the helper must be root's file";
    helper_ = dir_.File("quorvane-fw");
    fs::copy_file(QV_FW_STANDIN, helper_);
    // Mode 0755 leaves out group and other write, the two bits helperAt refuses.
    chmod(helper_.c_str(), 0755);
    // This default passes helperAt's version check; a test that needs a refusal overwrites it.
    answer("version", "quorvane-fw 0.1.0 (r1) iface=1 euid=0\n");
    resetIpsetProcessState();
  }
  // The tier and the IPv6 retirement flag live in process-wide state, so they are dropped before
  // and after each test to keep one test's choice out of the next.
  void TearDown() override { resetIpsetProcessState(); }
  // Sets what the script prints and its exit status for one command word; a probe is keyed by its
  // type as well, as in "probe_hash:net". ASSERT_TRUE leaves only this function when a write
  // fails, and the test goes on with a recorded failure.
  void answer(const std::string& word, const std::string& out, int code = 0) {
    ASSERT_TRUE(WriteFileAtomic(dir_.File(word + ".out"), out));
    ASSERT_TRUE(WriteFileAtomic(dir_.File(word + ".code"), std::to_string(code)));
  }
  // The script appends each command line it was given to this file, so its end shows the latest
  // calls in order.
  std::string calls() { return readAll(dir_.File("calls")); }
  TempDir dir_;
  std::string helper_;
};

TEST_F(StandInTest, HelperAtRefusals) {
  struct Case {
    std::string version;
    int code;
    std::string err;  // empty: accepted
  } cases[] = {
      {"quorvane-fw 0.1.0 (r1) iface=1 euid=0\n", 0, ""},
      {"quorvane-fw 0.1.0 (r1) iface=2 euid=0\n", 0,
       R"(quorvane-fw speaks interface "2", this agent speaks 1 ("quorvane-fw 0.1.0 (r1) iface=2 euid=0"))"},
      {"quorvane-fw 0.1.0 (r1) euid=0\n", 0,
       R"(quorvane-fw speaks interface "", this agent speaks 1 ("quorvane-fw 0.1.0 (r1) euid=0"))"},
      {"quorvane-fw 0.1.0 (r1) iface=1 euid=1000\n", 0,
       R"(quorvane-fw is not running as root ("quorvane-fw 0.1.0 (r1) iface=1 euid=1000") -- the setuid bit did not )"
       "take effect, so it cannot drive the firewall"},
      {"", 3, "quorvane-fw does not run: exit status 3"},
  };
  // Each round replaces both the version text and the exit status, so no case depends on the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    answer("version", c.version, c.code);
    auto h = helperAt("hash:net", helper_);
    if (c.err.empty()) {
      ASSERT_TRUE(h) << h.error().message();
      // The given path must come back unchanged, since an empty path is what makes helperAt search
      // beside the running program.
      EXPECT_EQ((*h)->path(), helper_);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().message(), c.err);
    }
  }
  // The last case left exit status 3 behind. With a good version answer restored, the refusals
  // below can only come from the checks on the file itself.
  answer("version", "quorvane-fw 0.1.0 (r1) iface=1 euid=0\n");
  // Whatever runs here runs as root: only root may have put it there.
  chmod(helper_.c_str(), 0775);
  EXPECT_EQ(helperAt("", helper_).error().message(), "quorvane-fw is not installed safely (owner 0, mode 0775)");
  // On Linux, changing the owner of an executable clears its set-user-ID bit, even for root. So
  // 04755 set here is reported as 0755 after the chown below.
  chmod(helper_.c_str(), 04755);
  ASSERT_EQ(chown(helper_.c_str(), 65534, 0), 0);
  EXPECT_EQ(helperAt("", helper_).error().message(), "quorvane-fw is not installed safely (owner 65534, mode 0755)");
  // No such file exists, so the stat in helperAt fails before anything is run.
  EXPECT_EQ(helperAt("", dir_.File("none")).error().message(), "no quorvane-fw next to the agent");
}

TEST_F(StandInTest, AnswersAndTheirErrors) {
  // The helper object carries hash:net while the set is of hash:ip. The set's own type must win,
  // which the check of the recorded calls confirms.
  helperOps h(helper_, "hash:net");
  ipsetSet v4 = setsFor("hash:ip").first;
  // One answer object serves all the cases: call assigns it anew each time, so no field survives
  // from an earlier round.
  helperResult a;
  struct Case {
    std::string out;
    int code;
    std::string err;  // empty: no error
  } cases[] = {
      {"", 0, "unreadable helper output: "},
      {"", 2, "exit status 2"},
      {"\n\n  {\"rule\":true,\"set_present\":true}\nmore\n", 0, ""},
      {R"({"rule":false,"error":"it broke"})", 1, "it broke"},
      {R"({"rule":false})", 1, "exit status 1"},
      {R"({"rule":false,"error":"check failed"})", 0, ""},  // taken at its fields
  };
  // Output is decoded before the exit status is weighed. Exit 0 with no JSON is unreadable, exit 2
  // with no JSON is the exit status, and with exit 1 the "error" text replaces the status when
  // there is one. With exit 0 an "error" field does not fail the call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    answer("show", c.out, c.code);
    auto st = h.callSet(v4, "show", a);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // Only the expected prefix is compared, because the text after "unreadable helper output: "
      // comes from the JSON library.
      EXPECT_EQ(st.error().message().substr(0, c.err.size()), c.err);
    }
  }
  EXPECT_THAT(calls(), ::testing::EndsWith("show -type hash:ip\n"));

  // No targets: exactly one line feed; an answer without count gives added.
  answer("sync", R"({"action":"sync","added":0})");
  // Joining no targets gives "", and syncSet adds one line feed, so the helper reads "\n" and not
  // an input of zero bytes.
  EXPECT_EQ(*h.syncSet(v4, "hash:ip", {}), 0);
  EXPECT_EQ(readAll(dir_.File("sync.in")), "\n");
  answer("sync", R"({"action":"sync","added":2})");
  // Two targets are joined by one line feed and closed by another; with no "count" in the answer,
  // the result is "added", here 2.
  EXPECT_EQ(*h.syncSet(v4, "hash:ip", {"192.0.2.1", "192.0.2.2"}), 2);
  EXPECT_EQ(readAll(dir_.File("sync.in")), "192.0.2.1\n192.0.2.2\n");
  answer("sync", R"({"action":"sync","error":"create quorvane_block_ip: no"})", 1);
  // Exit status 1 came with a JSON answer, so its "error" text is used and the exit status is not
  // mentioned.
  EXPECT_EQ(h.syncSet(v4, "hash:ip", {"192.0.2.1"}).error().message(),
            "helper cannot fill quorvane_block_ip: create quorvane_block_ip: no");
  answer("sync", "", 2);
  // Nothing could be decoded here, so the exit status is the best reason left.
  EXPECT_EQ(h.syncSet(v4, "hash:ip", {"192.0.2.1"}).error().message(),
            "helper cannot fill quorvane_block_ip: exit status 2");

  // The IPv6 retirement goes once per process, with -6.
  h.retireIPv6("hash:net");
  // This repeat must not reach the helper: in the recorded calls the sync line stands directly
  // before a single retire line, which a second call would have pushed up.
  h.retireIPv6("hash:net");
  EXPECT_THAT(calls(), ::testing::EndsWith("sync -type hash:ip\nretire -type hash:net -6\n"));
}

// The tier when this process may not build a set: here the rule probe fails
// because no iptables is on PATH.
class TierTest : public StandInTest {
 protected:
  void SetUp() override {
    StandInTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    // Nothing creates this folder, so a lookup of iptables through PATH finds no program and the
    // direct tier's rule probe cannot start it.
    path_ = std::make_unique<ScopedPath>(dir_.File("empty"));
  }
  // Undone in the reverse order of SetUp. After an early skip both pointers are null, and
  // resetting a null unique_ptr does nothing.
  void TearDown() override {
    path_.reset();
    ns_.reset();
    StandInTest::TearDown();
  }
  std::unique_ptr<FreshNetns> ns_;
  std::unique_ptr<ScopedPath> path_;
};

TEST_F(TierTest, ErrorTextsAndTheHelperChosen) {
  // The parentheses are empty because the tool never started and so printed no first line.
  // Reaching this text also means the set type probe and the creation of the probe set succeeded
  // in the kernel.
  const std::string refusal = "cannot create a probe chain: start iptables: No such file or directory ()";
  // The uncached choice leaves no tier behind, so each call below decides again from the current
  // answers; only the set type probe is remembered between them.
  auto t = chooseIpsetTierUncached(dir_.File("none"));
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err->message(), refusal + "; and no helper: no quorvane-fw next to the agent");

  // The helper refuses hash:net, so the choice must move on to hash:ip, and it then also needs a
  // readable "show" answer before it accepts the helper.
  answer("probe_hash:net", R"({"action":"probe","error":"kernel lacks hash:net"})", 1);
  answer("probe_hash:ip", R"({"action":"probe","type":"hash:ip"})");
  answer("show", R"({"action":"show","set_present":false})");
  t = chooseIpsetTierUncached(helper_);
  ASSERT_FALSE(t.err) << t.err->message();
  EXPECT_EQ(t.setType, "hash:ip");
  EXPECT_EQ(t.ops->kind(), "helper");

  // Being able to build a set is not enough: when "show" fails, the choice ends with an error and
  // no further type is tried.
  answer("show", "", 3);
  t = chooseIpsetTierUncached(helper_);
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err->message(), refusal + "; helper can build hash:ip but cannot read the firewall: exit status 3");

  // Now both types are refused, so the loop runs out and the failing "show" answer is not reached.
  answer("probe_hash:ip", R"({"action":"probe","error":"no"})", 1);
  t = chooseIpsetTierUncached(helper_);
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err->message(), refusal + "; and the helper cannot build a set of any known type");
}

// ---- The real kernel ----

constexpr const char* kLegacy = "/usr/sbin/xtables-legacy-multi";

// Goes by absolute path and so works whatever PATH a test has set. The exit status is not checked:
// a failed command gives its merged output, and one that could not be run gives "", so tests judge
// the resulting rules by listing them.
std::string legacy(const std::string& applet, std::vector<std::string> args) {
  proc::Options o;
  o.args = {kLegacy, applet};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.mergeStderr = true;
  auto out = proc::Run(o);
  return out ? out->out : "";
}

class IpsetKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kLegacy, X_OK) != 0) GTEST_SKIP() << kLegacy << " is not installed (Debian package iptables)";
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns_->Reason();
    // Loopback starts out down in a new network namespace, and the connection test needs it up.
    IP("link set lo up");
    std::string pin = dir_.File("pin");
    ASSERT_TRUE(MkdirAll(pin));
    // The multi-call binary picks its applet from the name it is started under, so four links to
    // one file provide four tools. With nothing else on PATH, the backend cannot pick up an
    // nft-based iptables.
    for (const char* t : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
      ASSERT_EQ(symlink(kLegacy, (pin + "/" + t).c_str()), 0);
    }
    path_ = std::make_unique<ScopedPath>(pin);
    // Done after PATH is pinned, so the first Sync or Clear of the test chooses its tier with
    // these tools.
    resetIpsetProcessState();
  }
  void TearDown() override {
    resetIpsetProcessState();
    path_.reset();
    ns_.reset();
  }
  TempDir dir_;
  std::unique_ptr<FreshNetns> ns_;
  std::unique_ptr<ScopedPath> path_;
};

// The spelling in which "iptables -S" prints the rule, one line with its line feed, so it can be
// compared with listings directly.
constexpr const char* kRule = "-A INPUT -m set --match-set quorvane_block src -j DROP\n";

TEST_F(IpsetKernelTest, SyncFillsTheSetAndPutsTheRuleFirst) {
  // An older rule is already in INPUT. Appending the block rule would leave it behind this ACCEPT,
  // where port 22 traffic would no longer reach it.
  legacy("iptables", {"-A", "INPUT", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  IpsetBlocker b;
  FillResult r;
  log::Capture logs;
  // Four targets are wanted: two usable IPv4 ones, one with the impossible prefix length 33, and
  // one IPv6 address, which this backend does not carry. Hence Wanted is 4 and Applied 2, while
  // the IPv4 log line counts 2 of 3.
  ASSERT_TRUE(b.Sync({"10.0.0.0/8", "192.0.2.7", "192.0.2.7/33", "2001:db8::1"}, r));
  EXPECT_EQ(r, (FillResult{.Mode = "atomic", .Granularity = "all-or-nothing", .Wanted = 4, .Applied = 2}));
  EXPECT_TRUE(logs.Contains("ERROR [ipset] IPv4: 2 of 3 target(s) are in the set — 1 NOT enforced (direct)\n"))
      << logs.Text();
  EXPECT_TRUE(logs.Contains("INFO [ipset] IPv4 INPUT now consults quorvane_block (direct)\n"));
  EXPECT_TRUE(logs.Contains("INFO [ipset] one-time legacy iptables chain cleanup finished\n"));
  EXPECT_EQ(legacy("iptables", {"-S", "INPUT"}),
            std::string("-P INPUT ACCEPT\n") + kRule + "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n");
  EXPECT_EQ(*ipsetnl::Count("quorvane_block"), 2);
  // The set used for rebuilding must not outlive the pass.
  EXPECT_FALSE(ipsetnl::Count("quorvane_block_temp"));

  // An empty list empties the set, which stays, as does the one rule.
  log::Capture again;
  ASSERT_TRUE(b.Sync({}, r));
  EXPECT_EQ(r.Wanted, 0);
  EXPECT_TRUE(again.Contains("INFO [ipset] synced 0 IPv4 block rule(s) (direct)\n"));
  EXPECT_FALSE(again.Contains("legacy"));
  EXPECT_EQ(*ipsetnl::Count("quorvane_block"), 0);
  EXPECT_EQ(legacy("iptables", {"-S", "INPUT"}),
            std::string("-P INPUT ACCEPT\n") + kRule + "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n");
}

// The nftables backend takes over from an ip_set backend: its first sync
// removes the IPv4 sets and their rule, its Clear every set of both families.
TEST_F(IpsetKernelTest, NftablesRemovesWhatTheIpsetBackendLeft) {
  FillResult r;
  ASSERT_TRUE(IpsetBlocker().Sync({"192.0.2.7"}, r));
  // Made by hand, because the ip_set backend does not fill IPv6 sets.
  ASSERT_TRUE(ipsetnl::Create("quorvane_block6", "hash:net", ipsetnl::kInet6));
  ASSERT_EQ(legacy("iptables", {"-S", "INPUT"}), std::string("-P INPUT ACCEPT\n") + kRule);
  NftBlocker nft(16);
  log::Capture logs;
  ASSERT_TRUE(nft.Sync({"192.0.2.8"}, r));
  EXPECT_TRUE(logs.Contains("INFO [nftables] one-time legacy ipset/iptables cleanup finished\n")) << logs.Text();
  // The rule has to go along with the set, since the kernel will not destroy a set that a rule
  // still refers to.
  EXPECT_EQ(legacy("iptables", {"-S", "INPUT"}), "-P INPUT ACCEPT\n");
  EXPECT_FALSE(ipsetnl::Count("quorvane_block"));
  EXPECT_TRUE(ipsetnl::Count("quorvane_block6")) << "the IPv6 sets wait for Clear";
  ASSERT_TRUE(nft.Clear());
  EXPECT_FALSE(ipsetnl::Count("quorvane_block6"));
}

TEST_F(IpsetKernelTest, BlockedSourceIsDropped) {
  // Each address is put on loopback so that connects can use it as a source and the server can
  // listen on the first one.
  for (const char* a : {"192.0.2.1", "192.0.2.66", "192.0.2.77"}) IP(std::string("addr add ") + a + "/32 dev lo");
  testing::Listening server(AF_INET, "192.0.2.1");
  ASSERT_TRUE(server.ok());
  IpsetBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.64/30"}, r));
  EXPECT_FALSE(testing::connects(AF_INET, "192.0.2.66", "192.0.2.1", server.port()));
  EXPECT_TRUE(testing::connects(AF_INET, "192.0.2.77", "192.0.2.1", server.port()));
  // The rule stays after an empty sync, so it is the emptied set that lets .66 connect again.
  ASSERT_TRUE(b.Sync({}, r));
  EXPECT_TRUE(testing::connects(AF_INET, "192.0.2.66", "192.0.2.1", server.port()));
}

TEST_F(IpsetKernelTest, RuleDeletedBetweenPassesIsReportedOnce) {
  FillResult r;
  // Each pass uses a new IpsetBlocker. What was seen before is therefore remembered by the process
  // and not by the object, which is what the reset further down relies on.
  ASSERT_TRUE(IpsetBlocker{}.Sync({"192.0.2.7"}, r));
  legacy("iptables", {"-D", "INPUT", "-m", "set", "--match-set", "quorvane_block", "src", "-j", "DROP"});
  {
    log::Capture logs;
    auto st = IpsetBlocker{}.Sync({"192.0.2.7"}, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "the INPUT rule pointing at quorvane_block was absent again and has been re-inserted: something on this "
              "host is removing it between passes, so the blocklist was not being consulted in the meantime");
    // The pass counts as failed although the rule is back, so it claims no applied targets.
    EXPECT_EQ(r.Applied, 0);
    EXPECT_TRUE(logs.Contains("ERROR [ipset] IPv4 INPUT rule for quorvane_block was gone again and has been "
                              "re-inserted (direct)\n"));
  }
  // The re-inserted rule is still there, so the next pass succeeds and reports its one target
  // again.
  EXPECT_TRUE(IpsetBlocker{}.Sync({"192.0.2.7"}, r));
  EXPECT_EQ(r.Applied, 1);
  // A new process has not seen the rule before: the first insert is news.
  legacy("iptables", {"-D", "INPUT", "-m", "set", "--match-set", "quorvane_block", "src", "-j", "DROP"});
  resetIpsetProcessState();
  log::Capture logs;
  EXPECT_TRUE(IpsetBlocker{}.Sync({"192.0.2.7"}, r));
  EXPECT_TRUE(logs.Contains("INFO [ipset] IPv4 INPUT now consults quorvane_block (direct)\n"));
}

TEST_F(IpsetKernelTest, LeftoversOfOtherTypesFamiliesAndTheIptablesBackendGo) {
  // A hash:net pair with its rule, IPv6 sets with theirs, and the iptables
  // backend's chain with its jump.
  FillResult first;
  ASSERT_TRUE(IpsetBlocker{}.Sync({"192.0.2.7"}, first));
  ASSERT_TRUE(ipsetnl::Create("quorvane_block6", "hash:net", ipsetnl::kInet6));
  ASSERT_TRUE(ipsetnl::Create("quorvane_block_temp6", "hash:net", ipsetnl::kInet6));
  ASSERT_TRUE(ipsetnl::Create("quorvane_block6_ip", "hash:ip", ipsetnl::kInet6));
  legacy("ip6tables", {"-I", "INPUT", "-m", "set", "--match-set", "quorvane_block6", "src", "-j", "DROP"});
  legacy("iptables", {"-N", "QUORVANE_BLOCK"});
  legacy("iptables", {"-I", "INPUT", "-j", "QUORVANE_BLOCK"});
  // Plays a restart: the next blocker starts with another set type and must find the leftovers in
  // the kernel, not in remembered state.
  resetIpsetProcessState();

  IpsetBlocker b("hash:ip");
  FillResult r;
  log::Capture logs;
  ASSERT_TRUE(b.Sync({"198.51.100.0/30", "192.0.2.9"}, r));
  EXPECT_EQ(r.Applied, 2);  // five addresses in the set, capped at the two targets
  EXPECT_EQ(*ipsetnl::Count("quorvane_block_ip"), 5);
  EXPECT_TRUE(logs.Contains("INFO [ipset] IPv4: migrating from hash:net to hash:ip, retiring quorvane_block\n"))
      << logs.Text();
  // The other type's IPv6 sets went with its migration.
  EXPECT_FALSE(logs.Contains("retiring the IPv6 set quorvane_block6:"));
  EXPECT_TRUE(logs.Contains("INFO [ipset] retiring the IPv6 set quorvane_block6_ip: this backend carries IPv4 only\n"));
  for (const char* gone : {"quorvane_block", "quorvane_block_temp", "quorvane_block6", "quorvane_block_temp6",
                           "quorvane_block6_ip", "quorvane_block_temp_ip"}) {
    EXPECT_FALSE(ipsetnl::Count(gone)) << gone;
  }
  // Listing without a chain name prints each chain, so this also proves that QUORVANE_BLOCK itself
  // is gone and not just its jump.
  EXPECT_EQ(legacy("iptables", {"-S"}), "-P INPUT ACCEPT\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n"
                                        "-A INPUT -m set --match-set quorvane_block_ip src -j DROP\n");
  EXPECT_EQ(legacy("ip6tables", {"-S", "INPUT"}), "-P INPUT ACCEPT\n");
}

TEST_F(IpsetKernelTest, ClearRemovesRulesAndSets) {
  {
    log::Capture logs;
    // Clearing a host that has nothing to clear succeeds, and the missing rule is logged as INFO,
    // not as a warning.
    ASSERT_TRUE(IpsetBlocker{}.Clear());
    EXPECT_EQ(logs.Text().find("WARN"), std::string::npos) << logs.Text();
    EXPECT_TRUE(logs.Contains("INFO [ipset] iptables rule already absent or not removable (delete iptables set rule: "));
    EXPECT_TRUE(logs.Contains("INFO [ipset] sets destroyed\n"));
  }
  FillResult r;
  ASSERT_TRUE(IpsetBlocker{}.Sync({"192.0.2.7"}, r));
  // A temporary set of the type not in use, as an interrupted rebuild could leave it; Clear must
  // take it too.
  ASSERT_TRUE(ipsetnl::Create("quorvane_block_temp_ip", "hash:ip", ipsetnl::kInet));
  log::Capture logs;
  ASSERT_TRUE(IpsetBlocker{}.Clear());
  EXPECT_TRUE(logs.Contains("INFO [ipset] iptables DROP rule removed (direct)\n"));
  EXPECT_EQ(legacy("iptables", {"-S", "INPUT"}), "-P INPUT ACCEPT\n");
  for (const auto& n : fwnames::AllNames()) EXPECT_FALSE(ipsetnl::Count(n)) << n;
}

TEST_F(IpsetKernelTest, NoTierFailsEveryPass) {
  // The old override is destroyed first, because a plain assignment would construct the new one
  // before destroying the old.
  path_.reset();
  path_ = std::make_unique<ScopedPath>(dir_.File("nothing"));
  // Drops any stored tier, so the choice is made again with no iptables on PATH.
  resetIpsetProcessState();
  IpsetBlocker b;
  FillResult r;
  auto st = b.Sync({"192.0.2.7"}, r);
  ASSERT_FALSE(st);
  // Only the beginning is compared; what follows depends on the tool's error and on the search for
  // a helper.
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("no way to build a set on this host: cannot create a probe "
                                                          "chain: "));
  EXPECT_EQ(r.BatchErr, st.error().message());
  EXPECT_EQ(b.lastApplied, 0);
}

// ---- Through the helper, for an unprivileged copy of this program ----

// Run only inside the copy that HelperKernelTest starts as user 65534.
TEST(IpsetAsPackageUser, SyncThenClear) {
  // The parent passes the step in the environment. In an ordinary run of the test program the
  // variable is unset, and the test skips instead of touching the host's firewall.
  const char* step = std::getenv("QV_IPSET_CHILD");
  if (!step) GTEST_SKIP() << "runs only as the unprivileged child of HelperKernelTest";
  IpsetBlocker b;
  FillResult r;
  if (std::string(step) == "sync") {
    // Two of the three targets parse, which gives Applied 2 of Wanted 3, the same 2 of 3 the
    // parent looks for in the log.
    ASSERT_TRUE(b.Sync({"10.0.0.0/8", "192.0.2.7", "not-an-address"}, r));
    EXPECT_EQ(r.Wanted, 3);
    EXPECT_EQ(r.Applied, 2);
  } else {
    ASSERT_TRUE(b.Clear());
  }
}

TEST_F(IpsetKernelTest, ThroughTheInstalledHelper) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install the helper";
  const std::string bin = dir_.File("bin");
  ASSERT_TRUE(MkdirAll(bin));
  // The child runs as user 65534 and must be able to enter both folders to start the copy and the
  // helper.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(bin.c_str(), 0755), 0);
  // helperAt looks for the helper beside /proc/self/exe, so the test program has to run from a
  // copy in the folder where the helper gets installed.
  fs::copy_file(fs::read_symlink("/proc/self/exe"), bin + "/blocker_test");
  proc::Options inst;
  inst.args = {QV_SOURCE_DIR "/scripts/install-helper", "nogroup", bin, QV_FW_BIN};
  inst.mergeStderr = true;
  auto done = proc::Run(inst);
  ASSERT_TRUE(done && done->Success()) << (done ? done->out : done.error().message());

  // Leftovers the helper must retire: an IPv6 set with its rule.
  ASSERT_TRUE(ipsetnl::Create("quorvane_block6", "hash:net", ipsetnl::kInet6));
  legacy("ip6tables", {"-I", "INPUT", "-m", "set", "--match-set", "quorvane_block6", "src", "-j", "DROP"});

  // Runs one step as a separate process, which inherits this network namespace; that is why the
  // parent can check the resulting sets and rules itself. It uses EXPECT_TRUE because a googletest
  // ASSERT cannot be used in a function that returns a value.
  auto child = [&](const std::string& step) {
    proc::Options o;
    // Giving up the supplementary groups as well as the user and group leaves the child no rights
    // inherited from root.
    o.args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin + "/blocker_test",
              "--gtest_filter=IpsetAsPackageUser.*"};
    o.env = std::vector<std::string>{"QV_IPSET_CHILD=" + step, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    o.dir = bin;
    o.mergeStderr = true;
    o.timeout = std::chrono::seconds(120);
    auto out = proc::Run(o);
    EXPECT_TRUE(out && out->Success()) << (out ? out->out : out.error().message());
    return out ? out->out : "";
  };
  std::string out = child("sync");
  // The "(helper)" suffix is the proof that the work went through the helper and not through this
  // process's own rights.
  EXPECT_NE(out.find("ERROR [ipset] IPv4: 2 of 3 target(s) are in the set — 1 NOT enforced (helper)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO [ipset] IPv4 INPUT now consults quorvane_block (helper)"), std::string::npos) << out;
  EXPECT_EQ(*ipsetnl::Count("quorvane_block"), 2);
  EXPECT_FALSE(ipsetnl::Count("quorvane_block_temp"));
  // The set created by the parent is gone, which shows that the IPv6 retirement also works through
  // the helper.
  EXPECT_FALSE(ipsetnl::Count("quorvane_block6"));
  EXPECT_EQ(legacy("iptables", {"-S", "INPUT"}), std::string("-P INPUT ACCEPT\n") + kRule);
  EXPECT_EQ(legacy("ip6tables", {"-S", "INPUT"}), "-P INPUT ACCEPT\n");

  // A new process with no memory of the sync step: it chooses its tier anew and must find the rule
  // and sets in the kernel.
  out = child("clear");
  EXPECT_NE(out.find("INFO [ipset] iptables DROP rule removed (helper)"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  EXPECT_EQ(legacy("iptables", {"-S", "INPUT"}), "-P INPUT ACCEPT\n");
  for (const auto& n : fwnames::AllNames()) EXPECT_FALSE(ipsetnl::Count(n)) << n;
}

}  // namespace
}  // namespace qv::blocker
