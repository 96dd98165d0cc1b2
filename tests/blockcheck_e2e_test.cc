// quorvane blockcheck end to end against the real kernel: the test enters a
// fresh network namespace, and the program (and the tools it runs) work in it
// across several runs. The iptables tools are the legacy variant, pinned on
// PATH for every backend.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"
#include "tests/netns.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using store::testing::TempDir;

// Builds a private setup of links to the firewall tools, a copied binary, an ini file and a
// database, then runs quorvane in it as a child process and compares the printed reports with
// exact text. A test picks a backend with configure(), puts blocks in with run() or bare rows with
// rowOnly(), and reads them back through blockcheck. The database, the kernel's rules and the ini
// file outlive each run within a test, so steps build on one another and their order matters.
constexpr const char* kLegacy = "/usr/sbin/xtables-legacy-multi";

// A default value means that the program could not be run: -1 fails the checks for exit status 0.
struct Ran {
  int code = -1;
  std::string out;
};

class BlockCheckE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kLegacy, X_OK) != 0) GTEST_SKIP() << kLegacy << " is not installed (Debian package iptables)";
    // Entered before any tool runs, so that every rule the test makes lands in this namespace and
    // not in the host's.
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns_->Reason();
    blocker::testing::IP("link set lo up");
    // The helper test runs quorvane as user 65534, who has to pass through this directory to reach
    // the program and the database.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    pin_ = dir_.File("pin");
    ASSERT_TRUE(MkdirAll(pin_));
    // The legacy program is one binary that chooses its tool by the name it is called under, so
    // the names of the links matter.
    for (const char* t : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
      ASSERT_EQ(symlink(kLegacy, (pin_ + "/" + t).c_str()), 0);
    }
    // run() leaves /usr/sbin out of PATH, so these two need links here as well.
    for (const char* t : {"nft", "ipset"}) {
      ASSERT_EQ(symlink((std::string("/usr/sbin/") + t).c_str(), (pin_ + "/" + t).c_str()), 0);
    }
    bin_ = dir_.File("bin");
    ASSERT_TRUE(MkdirAll(bin_));
    ASSERT_EQ(chmod(bin_.c_str(), 0755), 0);
    // A copy, because configure() writes quorvane.ini beside the program and run() passes no
    // config path.
    fs::copy_file(QV_QUORVANE_BIN, bin_ + "/quorvane");
    ASSERT_TRUE(MkdirAll(dir_.File("var"), 0777));
    // The mode given to mkdir is cut by the umask, so it is set again. An unprivileged run must be
    // able to create the database in this directory.
    ASSERT_EQ(chmod(dir_.File("var").c_str(), 0777), 0);
    db_ = dir_.File("var/q.db");
  }
  // Also runs after a skipped SetUp, when ns_ may still be null; reset() accepts that.
  void TearDown() override { ns_.reset(); }
  // Replaces the whole ini file. Each run is a new process, so the next one uses the new backend,
  // while the database and its blocks stay.
  void configure(const std::string& backend) {
    ASSERT_TRUE(WriteFileAtomic(bin_ + "/quorvane.ini", "[database]\npath = " + db_ + "\n[blocklist]\nbackend = " +
                                                            backend + "\npublic_ip = 192.0.2.250\n"));
  }
  // The command line is as_, then the program, then args: with as_ = {"setpriv", "--reuid=65534"}
  // and args {"blockcheck"} it becomes setpriv --reuid=65534 <bin>/quorvane blockcheck. With as_
  // empty the program runs directly.
  Ran run(std::vector<std::string> args) {
    args.insert(args.begin(), as_.begin(), as_.end());
    args.insert(args.begin() + static_cast<long>(as_.size()), bin_ + "/quorvane");
    auto env = proc::Environ();
    // A value inherited from the caller could lead the program to a config other than the one
    // configure() wrote.
    proc::UnsetEnv(env, "QUORVANE_CONFIG");
    proc::SetEnv(env, "PATH", pin_ + ":/usr/bin:/bin");
    auto r = proc::Run({.args = args, .env = env, .dir = dir_.path(), .timeout = std::chrono::seconds(120),
                        .mergeStderr = true});
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // caller gets code -1.
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return {r->exitCode, r->out};
  }
  // A blocked row written without a sync.
  void rowOnly(const std::string& ip) {
    // The address is pasted into the SQL text, so pass plain literals only. Status 'blocked' is
    // what makes blockcheck count the row as active.
    Ran r = run({"exec", "-yes", "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at) "
                                 "VALUES ('" + ip + "', 'R1', 'high', 'blocked', '2026-01-01 00:00:00')"});
    ASSERT_EQ(r.code, 0) << r.out;
  }

  TempDir dir_;
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::string pin_, bin_, db_;
  std::vector<std::string> as_;
};

TEST_F(BlockCheckE2E, NftablesAfterRealSyncs) {
  configure("auto");
  ASSERT_EQ(run({"block", "203.0.113.5"}).code, 0);
  ASSERT_EQ(run({"block", "198.51.100.0/24"}).code, 0);
  rowOnly("198.51.100.9");  // inside the blocked prefix
  Ran r = run({"blockcheck"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Backend    : nftables\n"));
  // No IPv6 target: no ip6 table to list.
  EXPECT_THAT(r.out, HasSubstr("Firewall   : 2 address(es) via `nft list set ip quorvane blocklist`\n\n"
                               "Firewall mechanisms on this host:\n"
                               "  * nftables  2 address(es)   `nft list set ip quorvane blocklist`\n"
                               "    ipset     unavailable (ipset: ipset v7.17: The set with the given name does not "
                               "exist)\n"
                               "    iptables  0 address(es)   `iptables -S`\n"));
  EXPECT_THAT(r.out, HasSubstr("Database   : 3 active block(s)\n             detect   3\n"));
  EXPECT_THAT(r.out, HasSubstr("\nCovered by aggregated ranges: 1\n\nIn sync: every active block is enforced by the "
                               "firewall.\n"));

  // Started by a caller that ignores SIGCHLD, it still reads every tool's answer.
  const std::vector<std::string> ignoringChld = {
      "/usr/bin/python3", "-c",
      "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"};
  // An ignored SIGCHLD survives exec, so quorvane starts with it. The kernel then reaps children
  // by itself, and a plain wait for one fails with ECHILD instead of giving its exit status.
  as_.insert(as_.begin(), ignoringChld.begin(), ignoringChld.end());
  Ran ignoring = run({"blockcheck"});
  // Takes off just the prefix added above, so later runs start normally again.
  as_.erase(as_.begin(), as_.begin() + static_cast<long>(ignoringChld.size()));
  EXPECT_EQ(ignoring.code, 0);
  // Compares from the backend line on. When the line is absent, find gives npos and min turns it
  // into the length, so substr returns an empty string instead of throwing.
  auto report = [](const std::string& out) { return out.substr(std::min(out.find("Backend    :"), out.size())); };
  EXPECT_EQ(report(ignoring.out), report(r.out));

  // A row the firewall never got, and an address someone else blocked.
  rowOnly("203.0.113.77");
  // Calls nft directly, so the set gains an address that has no database row.
  ASSERT_EQ(proc::Run({.args = {pin_ + "/nft", "add", "element", "ip", "quorvane", "blocklist", "{ 192.0.2.44 }"}})
                ->exitCode,
            0);
  r = run({"blockcheck"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("MISMATCH: 1 active block(s) are not in the firewall.\n"
                               "  203.0.113.77                             cause unknown\n\n"
                               "Really not enforced: 1\n"));
  r = run({"blockcheck", "203.0.113.77"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("  firewall : NOT present in nftables, ipset or iptables\n\n  MISMATCH: the database "
                               "says blocked but the firewall is not dropping it.\n"));
  r = run({"blockcheck", "192.0.2.44"});
  EXPECT_THAT(r.out, HasSubstr("  database : not listed\n  firewall : enforced by nftables\n\n  NOTE: blocked by the "
                               "host, but not by Quorvane."));
  r = run({"blockcheck", "198.51.100.9"});
  EXPECT_THAT(r.out, HasSubstr("  Covered by the aggregated range 198.51.100.0/24 — enforced.\n"));
}

TEST_F(BlockCheckE2E, IpsetAndIptablesBackendsAndNone) {
  struct Case {
    std::string backend, active, listing;
  } cases[] = {
      {"ipset", "  * ipset     2 address(es)   `ipset list quorvane_block`\n", "via `ipset list quorvane_block`"},
      {"iptables", "  * iptables  2 address(es)   `iptables -S ; ip6tables -S`\n", "via `iptables -S ; ip6tables -S`"},
  };
  // Both rounds share one database, so the second blocks addresses that already have rows and must
  // still put them into its own backend.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    configure(c.backend);
    ASSERT_EQ(run({"block", "203.0.113.5"}).code, 0);
    ASSERT_EQ(run({"block", "198.51.100.0/24"}).code, 0);
    Ran r = run({"blockcheck"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Backend    : " + c.backend + "\n"));
    EXPECT_THAT(r.out, HasSubstr("Firewall   : 2 address(es) " + c.listing));
    EXPECT_THAT(r.out, HasSubstr(c.active));
    EXPECT_THAT(r.out, HasSubstr("In sync: every active block is enforced by the firewall.\n"));
    r = run({"blockcheck", "203.0.113.5"});
    EXPECT_THAT(r.out, HasSubstr("  firewall : enforced by " + c.backend + "\n"));
    // Run while the ini still names this backend, so its rules are gone before the next one is
    // tried. The rows stay blocked.
    ASSERT_EQ(run({"clear-firewall"}).code, 0);
  }

  // The two rows left from the loop are still active, and with nothing enforcing them both count
  // as mismatches.
  configure("none");
  Ran r = run({"blockcheck"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Backend    : none\nFirewall   : 0 address(es) via `(backend=none: nothing is "
                               "enforced)`\n"));
  EXPECT_THAT(r.out, HasSubstr("MISMATCH: 2 active block(s) are not in the firewall.\n"));
  r = run({"blockcheck", "203.0.113.5"});
  EXPECT_THAT(r.out, HasSubstr("  firewall : NOT present in nftables, ipset or iptables\n\n  MISMATCH"));
}

// The ip_set set driven only through the setuid helper, for a user that may
// not read it: the report falls back to counts.
TEST_F(BlockCheckE2E, ThroughTheSetuidHelperCountsAgreeThenDiffer) {
  // Runs before as_ is set, so the helper is installed with the test's own rights.
  proc::Options inst{.args = {QV_SOURCE_DIR "/scripts/install-helper", "nogroup", bin_, QV_FW_BIN},
                     .mergeStderr = true};
  auto done = proc::Run(inst);
  ASSERT_TRUE(done && done->Success()) << (done ? done->out : done.error().message());
  configure("ipset");
  // Everything from here on as the unprivileged user, the database too.
  as_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // The first run to open the database, so user 65534 creates its files and can write to them
  // later.
  rowOnly("203.0.113.5");
  rowOnly("203.0.113.6");
  // The rows were written without a sync; this run is what puts both addresses into the set.
  Ran r = run({"sync-blocker"});
  ASSERT_EQ(r.code, 0) << r.out;
  r = run({"blockcheck"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Firewall   : cannot read (ipset: "));
  EXPECT_THAT(r.out, HasSubstr("  asked        : quorvane-fw show -type hash:net\n  rule present : yes\n"
                               "  set present  : yes\n  set holds    : 2 address(es)\n"
                               "  expected     : 2 address(es) after the whitelist and the capacity limit\n\n"
                               "Counts agree: the kernel holds as many addresses as this host means to\n"));
  r = run({"blockcheck", "203.0.113.5"});
  EXPECT_THAT(r.out, HasSubstr("  firewall : unknown — the ipset set here is driven through the setuid helper,\n"));

  // Left unsynced on purpose: three addresses are expected while the kernel still holds two.
  rowOnly("203.0.113.7");
  r = run({"blockcheck"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Counts differ: expected 3, the kernel holds 2 (a sync may be in flight).\n"
                               "Run: quorvane sync-blocker\n"));
}

// nftables merges adjacent blocks into one range and splits a block around a
// whitelisted address; under iptables IPv6 blocks sit in ip6tables. Each is
// enforced, in the full report and for the block on its own.
TEST_F(BlockCheckE2E, MergedSplitAndIPv6BlocksAreEnforced) {
  configure("auto");
  ASSERT_EQ(run({"block", "198.51.100.0/25"}).code, 0);
  ASSERT_EQ(run({"block", "198.51.100.128/25"}).code, 0);
  Ran r = run({"exec", "-yes", "INSERT INTO whitelist_ip (ip_cidr) VALUES ('203.0.113.10')"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(run({"block", "203.0.113.0/24"}).code, 0);
  r = run({"blockcheck"});
  ASSERT_EQ(r.code, 0) << r.out;
  // One merged range and two split ones make 3 elements. The three blocks also number 3, but none
  // of them matches an element exactly, so all count as covered.
  EXPECT_THAT(r.out, HasSubstr("  * nftables  3 address(es)"));
  EXPECT_THAT(r.out, HasSubstr("\nCovered by aggregated ranges: 3\n\nIn sync: every active block is enforced by the "
                               "firewall.\n"));
  r = run({"blockcheck", "198.51.100.128/25"});
  EXPECT_THAT(r.out, HasSubstr("\n  Covered by the aggregated range 198.51.100.0/24 — enforced.\n"));
  r = run({"blockcheck", "203.0.113.0/24"});
  EXPECT_THAT(r.out, HasSubstr("\n  Covered by the aggregated ranges 203.0.113.0-203.0.113.9, 203.0.113.11-203.0.113.255 "
                               "— enforced.\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("MISMATCH")));

  // Clears nftables while the config still selects it; after the switch to iptables its elements
  // would remain.
  ASSERT_EQ(run({"clear-firewall"}).code, 0);
  // Without the old IPv4 rows, the iptables part rests on the IPv6 block alone.
  ASSERT_EQ(run({"exec", "-yes", "DELETE FROM malicious_ip"}).code, 0);
  configure("iptables");
  ASSERT_EQ(run({"block", "2001:db8::66"}).code, 0);
  r = run({"blockcheck"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("via `iptables -S ; ip6tables -S`"));
  EXPECT_THAT(r.out, HasSubstr("In sync: every active block is enforced by the firewall.\n"));
  r = run({"blockcheck", "2001:db8::66"});
  EXPECT_THAT(r.out, HasSubstr("  firewall : enforced by iptables\n"));
}

// Another program changing nftables all the time, beside syncs and
// concurrent blocks: every run keeps nftables and its healthy table, and the
// set holds exactly the blocks once the changes stop.
TEST_F(BlockCheckE2E, SyncsBesideAnotherProgramChangingNftables) {
  configure("auto");
  rowOnly("198.51.100.10");
  rowOnly("198.51.100.20");
  // Creates the table and set before the other program starts, so the later runs meet a healthy
  // table that they have to keep.
  ASSERT_EQ(run({"sync-blocker"}).code, 0);
  std::jthread other([this](std::stop_token stop) {
    const std::vector<std::vector<std::string>> loop = {
        {"add", "table", "inet", "other"}, {"add", "chain", "inet", "other", "c"}, {"delete", "table", "inet", "other"}};
    // The stop is checked between rounds only, so the last round still ends with the delete and
    // leaves no "other" table behind.
    while (!stop.stop_requested()) {
      for (const auto& args : loop) {
        std::vector<std::string> argv = {pin_ + "/nft"};
        argv.insert(argv.end(), args.begin(), args.end());
        (void)proc::Run({.args = argv, .timeout = std::chrono::seconds(10), .mergeStderr = true});
      }
    }
  });
  std::vector<std::string> outs;
  std::mutex mu;
  // Called from the four block threads and the main thread, so the lock guards outs. EXPECT rather
  // than ASSERT lets every run be recorded.
  auto keep = [&](const Ran& r) {
    std::lock_guard l(mu);
    EXPECT_EQ(r.code, 0) << r.out;
    outs.push_back(r.out);
  };
  {
    // Leaving this scope joins the block threads, so all 24 outputs are in outs before it is read
    // without the lock.
    std::vector<std::jthread> blocks;
    for (const std::string ip : {"203.0.113.1", "203.0.113.3", "203.0.113.5", "203.0.113.7"}) {
      // ip is captured by value because the loop variable is gone before the thread may use it;
      // the rest outlives the threads.
      blocks.emplace_back([&, ip] { keep(run({"block", ip})); });
    }
    for (int i = 0; i < 20; ++i) keep(run({"sync-blocker"}));
  }
  // Stopped and joined before the set is listed, so the final listing is not read during a change.
  other.request_stop();
  other.join();
  for (const auto& out : outs) {
    EXPECT_THAT(out, Not(HasSubstr("fallback"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("for rebuild"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("rebuilding"))) << out;
    EXPECT_THAT(out, Not(HasSubstr("interrupted"))) << out;
  }
  // Two addresses from the first sync and four from the threads: a lost update would leave one
  // out, and a stray element would also fail the exact match.
  const std::string listed = testing::NftBlocklistSet("ip", pin_ + "/nft");
  EXPECT_THAT(testing::NftElements(listed), ::testing::ElementsAre("198.51.100.10", "198.51.100.20", "203.0.113.1",
                                                                   "203.0.113.3", "203.0.113.5", "203.0.113.7"))
      << listed;
}

}  // namespace
}  // namespace qv
