// The backend choice, the sync pass and the firewall lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <csignal>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/nft.h"
#include "internal/blocker/testutil.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"

namespace qv::blocker {
namespace {

using store::testing::TempDir;
using testing::ExpectSourceBlocked;
using testing::FreshNetns;
using testing::ScopedPath;

// In Probes an error marks a mechanism as unusable, and an unset field means its probe succeeded.
std::optional<Error> E(const char* text) { return Error(text); }

TEST(ChooseBackend, DecisionTable) {
  const Probes allGood{.IpsetType = "hash:net"};
  const Probes noNft{.Nftables = E("nf down"), .IpsetType = "hash:net"};
  // Here ip_set itself answers but offers no set type, which is a different case from an error in
  // Ipset and gets its own reason text.
  const Probes noNftNoType{.Nftables = E("nf down")};
  const Probes noNftRule{.Nftables = E("nf down"), .IpsetType = "hash:ip", .IpsetRule = E("no set match")};
  const Probes nothing{.Nftables = E("nf down"), .Ipset = E("ip_set unavailable: x"), .Iptables = E("raw: y")};
  // Fields left out of a row keep their defaults and are compared too, so a row without .Fallback
  // also demands that it is false. The rows show that a forced mechanism stays chosen when its
  // probe fails, with the failure only in Reason. Any other setting, such as "" or "whatever",
  // goes through nftables, ipset, iptables and none in that order.
  const struct {
    std::string setting;
    Probes p;
    BackendStatus want;
  } cases[] = {
      {"none", allGood, {.Backend = "none", .Reason = "disabled by config"}},
      {" NFTables ", allGood, {.Backend = "nftables", .Reason = "forced by config"}},
      {"nftables", noNft, {.Backend = "nftables", .Reason = "forced by config but kernel probe failed: nf down"}},
      {"iptables", nothing, {.Backend = "iptables", .Reason = "forced by config but kernel probe failed: raw: y"}},
      {"iptables", allGood, {.Backend = "iptables", .Reason = "forced by config"}},
      {"ipset", nothing,
       {.Backend = "ipset", .Reason = "forced by config but kernel probe failed: ip_set unavailable: x"}},
      {"ipset", noNftNoType,
       {.Backend = "ipset", .Reason = "forced by config but kernel carries neither hash:net nor hash:ip"}},
      {"ipset", noNftRule,
       {.Backend = "ipset", .Reason = "forced by config but iptables cannot reference a set: no set match",
        .SetType = "hash:ip"}},
      {"ipset", allGood, {.Backend = "ipset", .Reason = "forced by config", .SetType = "hash:net"}},
      {"auto", allGood, {.Backend = "nftables"}},
      {"", allGood, {.Backend = "nftables"}},
      {"whatever", noNft,
       {.Backend = "ipset", .Fallback = true, .Reason = "kernel nf_tables unavailable: nf down", .SetType = "hash:net"}},
      {"auto", noNftNoType,
       {.Backend = "iptables", .Fallback = true,
        .Reason = "no nf_tables or usable ip_set (no usable set type (hash:net / hash:ip)); using iptables"}},
      {"auto", noNftRule,
       {.Backend = "iptables", .Fallback = true, .Reason = "no nf_tables or usable ip_set (no set match); using iptables"}},
      {"auto", nothing,
       {.Backend = "none", .Fallback = true,
        .Reason = "no usable backend — nftables: nf down; ipset: ip_set unavailable: x; iptables: raw: y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseBackend(c.setting, c.p), c.want) << "'" << c.setting << "' -> " << chooseBackend(c.setting, c.p).Reason;
  }
}

// A forced ipset needs the set type whatever nf_tables says. The automatic choice needs it only
// once nf_tables has failed, and the other forced settings do not need it.
TEST(ChooseBackend, IpsetTierMattersOnlyWhereIpsetCanBeChosen) {
  const Probes nftOK{};
  const Probes nftDown{.Nftables = E("down")};
  const struct {
    std::string setting;
    bool withNft, withoutNft;
  } cases[] = {{"ipset", true, true},     {" IPSET", true, true},  {"iptables", false, false},
               {"nftables", false, false}, {"none", false, false}, {"auto", false, true},
               {"", false, true},          {"bogus", false, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(IpsetTierMatters(c.setting, nftOK), c.withNft) << c.setting;
    EXPECT_EQ(IpsetTierMatters(c.setting, nftDown), c.withoutNft) << c.setting;
  }
}

TEST(SyncPass, CountsAreRestatedInBlockedAddresses) {
  using Covers = std::vector<CoversMap::value_type>;
  // The covers given here are what a backend would report before expandCovers replaces them with
  // the figure from the map.
  auto fail = [](std::string t, int64_t covers, std::string dir = "add") {
    return TargetFailure{.Target = std::move(t), .Covers = covers, .Direction = std::move(dir)};
  };
  const struct {
    std::string name;
    FillResult in;
    Covers covers;
    int64_t wanted, applied;
  } cases[] = {
      {"no targets keeps the backend's counts", {.Mode = "atomic", .Wanted = 0, .Applied = 0}, {}, 0, 0},
      {"none backend: 0 of 0 becomes the covers total", {.Mode = "atomic"}, {{"192.0.2.1", 1}, {"198.51.100.0/24", 3}}, 4, 4},
      {"a prefix holding an address counts both", {.Mode = "atomic", .Wanted = 2, .Applied = 2},
       {{"198.51.100.0/24", 2}, {"198.51.100.7", 1}}, 3, 3},
      {"fewer applied without failures is fully applied", {.Mode = "atomic", .Wanted = 5, .Applied = 3},
       {{"a", 2}, {"b", 3}}, 5, 5},
      {"whole batch without failures applies nothing", {.Mode = "atomic", .Wanted = 2, .Applied = 2, .BatchErr = "x"},
       {{"a", 2}, {"b", 3}}, 5, 0},
      {"whole batch with failures counts them", {.Mode = "atomic", .BatchErr = "x", .Failures = {fail("a", 1)}},
       {{"a", 2}, {"b", 3}}, 5, 3},
      {"two failures of one target count once, the larger", {.Mode = "single", .Failures = {fail("a", 1), fail("a", 1, "del")}},
       {{"a", 2}, {"b", 3}}, 5, 3},
      {"a failure outside the map keeps its own covers", {.Mode = "single", .Failures = {fail("10.0.0.0/8", 2), fail("gone", 0)}},
       {{"a", 2}, {"b", 3}}, 5, 3},
      {"failures over the total give 0", {.Mode = "single", .Failures = {fail("a", 1), fail("b", 1), fail("x", 9)}},
       {{"a", 2}, {"b", 3}}, 5, 0},
  };
  for (const auto& c : cases) {
    // expandCovers changes its argument in place, so each row works on a copy.
    FillResult r = c.in;
    expandCovers(r, CoversMap(c.covers));
    EXPECT_EQ(r.Wanted, c.wanted) << c.name;
    EXPECT_EQ(r.Applied, c.applied) << c.name;
  }
  // The failure row itself is restated as well, from 1 to the 7 in the map, not just the totals.
  FillResult r{.Failures = {fail("a", 1)}};
  expandCovers(r, CoversMap({{"a", 7}}));
  EXPECT_EQ(r.Failures[0].Covers, 7);
}

TEST(NoneBlocker, RecordsButEnforcesNothing) {
  log::Capture logs;
  NoneBlocker b;
  FillResult r;
  ASSERT_TRUE(b.Sync({"192.0.2.1", "192.0.2.2", "192.0.2.3"}, r));
  // Wanted and Applied stay 0 although three targets went in. In a full pass expandCovers later
  // raises both to the number of blocked addresses.
  EXPECT_EQ(r, (FillResult{.Mode = "atomic", .Granularity = "all-or-nothing"}));
  EXPECT_TRUE(logs.Contains("INFO [none-blocker] firewall disabled by config; 3 targets recorded but not enforced\n"));
  EXPECT_TRUE(b.Clear());
}

// A database and configuration in a temp folder, in a fresh network
// namespace with lo up and probes asked afresh.
class PassTest : public ::testing::Test {
 protected:
  // The namespace comes first, so that everything after it, the probes included, meets an empty
  // firewall. A skip here also keeps the test body from running, while TearDown still runs and has
  // to cope with a null db_.
  void SetUp() override {
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a network namespace: " << ns_->Reason();
    testing::IP("link set lo up");
    resetBackendChoice();
    auto db = store::Open(dir_.File("q.db"));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  // The choice is reset again so that the next test does not inherit one made inside this
  // namespace.
  void TearDown() override {
    db_.reset();
    resetBackendChoice();
    ns_.reset();
  }
  // The backend text goes into the file as given, so spaces and capitals reach the code under
  // test. EXPECT_TRUE is used because the ASSERT macros need a function returning void.
  config::Config cfg(const std::string& backend) {
    auto c = config::Config::Parse("[database]\npath = " + dir_.File("q.db") + "\n[blocklist]\nbackend = " + backend +
                                       "\npublic_ip = 203.0.113.250\n",
                                   "t.ini");
    EXPECT_TRUE(c.has_value());
    return c.value_or(config::Config{});
  }
  // A failed ASSERT leaves only this helper, not the calling test.
  void block(const std::string& ip) {
    ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at) "
                          "VALUES (?, 'R1', 'high', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
                          {ip}));
  }
  std::unique_ptr<FreshNetns> ns_;
  // Declared before db_, so the folder is destroyed after the database that lives in it.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(PassTest, AutomaticChoiceIsAnnouncedOncePerProcess) {
  log::Capture logs;
  auto b = New(cfg("auto"));
  EXPECT_EQ(b->Type(), "nftables");
  EXPECT_EQ(Status().Backend, "nftables");
  EXPECT_FALSE(Status().Fallback);
  EXPECT_EQ(Status().Reason, "");
  auto again = New(cfg(" NFTables "));
  EXPECT_EQ(Status().Reason, "forced by config");
  // The whole log is compared, so the second, forced choice must not have added a line.
  EXPECT_EQ(logs.Text(), "INFO [blocker] kernel nf_tables supported -> active firewall backend=nftables\n");
}

TEST_F(PassTest, NoneNamesTheMechanismThisHostCouldUse) {
  // Emptied first, so that the entry looked for below can only come from this call of New.
  standing::Set(standing::kBackend, "");
  log::Capture logs;
  auto b = New(cfg("none"));
  EXPECT_EQ(b->Type(), "none");
  EXPECT_TRUE(logs.Contains(
      "WARN [blocker] backend=none in the config, but this host can block via nftables — nothing is being enforced"));
  bool raised = false;
  for (const auto& w : standing::All()) raised |= w.ID == kKeyBackendNone;
  EXPECT_TRUE(raised);

  // And a pass with targets touches nothing and counts them as enforced.
  block("198.51.100.7");
  FillResult r;
  ASSERT_TRUE(SyncFirewallTriggered(*db_, cfg("none"), "manual", r));
  EXPECT_EQ(r.Backend, "none");
  // NoneBlocker reports 0 of 0, and with no batch error expandCovers turns that into 1 of 1 for
  // the single blocked address.
  EXPECT_EQ(r.Wanted, 1);
  EXPECT_EQ(r.Applied, 1);
  EXPECT_FALSE(tableExists(kNftIPv4));
}

TEST_F(PassTest, FailedTargetComputationLeavesTheKernelAloneAndIsRecordedAsAFailure) {
  block("198.51.100.7");
  // This good pass provides both things compared later: a recorded success time and an address
  // loaded in the kernel.
  ASSERT_TRUE(SyncFirewall(*db_, cfg("nftables")));
  const SyncRecord before = SyncState(db_.get());
  ASSERT_FALSE(before.LastSuccess.empty());

  // With the table gone ComputeTargets fails before the backend's Sync is reached. The result then
  // has no Mode, which is how RecordSync knows to call RecordSyncAborted.
  ASSERT_TRUE(db_->Exec("ALTER TABLE malicious_ip RENAME TO malicious_ip_gone"));
  auto st = SyncFirewall(*db_, cfg("nftables"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("query blocked ips"));
  const SyncRecord after = SyncState(db_.get());
  EXPECT_EQ(after.LastSuccess, before.LastSuccess);
  EXPECT_EQ(after.LastError, st.error().message());
  bool raised = false;
  for (const auto& w : standing::All()) raised |= w.ID == kKeySyncFailed;
  EXPECT_TRUE(raised);

  auto c = nftConn::Open();
  ASSERT_TRUE(c.has_value());
  auto elems = c->listElements(kNftIPv4);
  ASSERT_TRUE(elems.has_value());
  // An nftables interval set lists a range as two elements, its start and its end marker, so one
  // address gives 2.
  EXPECT_EQ(elems->size(), 2u) << "the kernel keeps the one range it held";

  // A scheduled caller counts it toward the alert.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(RecordSyncAborted(db_.get(), "x", "scheduled").Send);
  // The third scheduled failure sends the alert. The failed pass above was recorded as "manual"
  // and does not count, or the second call in the loop would have sent it.
  EXPECT_TRUE(RecordSyncAborted(db_.get(), "x", "scheduled").Send);
  standing::Set(standing::kSyncFailed, "");
}

TEST_F(PassTest, ForcedBackendsDropTheAttacker) {
  for (std::string backend : {"nftables", "ipset", "iptables"}) {
    SCOPED_TRACE(backend);
    FreshNetns own;  // each backend on an empty firewall and fresh addresses
    ASSERT_TRUE(own.Entered()) << own.Reason();
    testing::IP("link set lo up");
    // Declared outside the if block so that the pinned tools stay in place until Clear at the end
    // of the round.
    std::unique_ptr<ScopedPath> pinned;
    TempDir pin;
    if (backend == "iptables") {
      // The legacy tools, as the kernel probe sees the same tables.
      const std::string multi = "/usr/sbin/xtables-legacy-multi";
      // GTEST_SKIP returns from the whole test, not just this round. As iptables is last in the
      // list, the other two have been tested by then.
      if (access(multi.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << multi;
      for (auto t : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
        ASSERT_EQ(symlink(multi.c_str(), pin.File(t).c_str()), 0);
      }
      pinned = std::make_unique<ScopedPath>(pin.path());
    }
    // The namespace, and for iptables the path, have changed since SetUp, so the probes must be
    // asked again.
    resetBackendChoice();
    auto b = New(cfg(backend));
    // New can hand back a backend of type "none" when the forced mechanism cannot run, so the type
    // is checked before any traffic.
    ASSERT_EQ(b->Type(), backend) << Status().Reason;
    if (backend != "ipset") {
      ExpectSourceBlocked(*b);
    } else {
      // The ip_set backend holds IPv4 targets only.
      const auto& f = testing::kPacketFamilies[0];
      for (const auto& a : {f.server, f.attacker, f.neighbour}) testing::IP("-4 addr add " + a + "/32 dev lo");
      testing::Listening server(f.af, f.server);
      FillResult r;
      ASSERT_TRUE(b->Sync({f.attacker}, r)) << r.BatchErr;
      EXPECT_FALSE(testing::connects(f.af, f.attacker, f.server, server.port()));
      // The neighbour is not in the set. Its connection shows that the rule drops the attacker and
      // not simply everything.
      EXPECT_TRUE(testing::connects(f.af, f.neighbour, f.server, server.port()));
    }
    ASSERT_TRUE(b->Clear());
  }
}

TEST_F(PassTest, ClearRemovesTheObjectsOfEveryMechanismAlsoWithBackendNone) {
  block("198.51.100.7");
  ASSERT_TRUE(SyncFirewall(*db_, cfg("nftables")));
  ASSERT_TRUE(tableExists(kNftIPv4));
  log::Capture logs;
  // The Clear of the none backend has nothing to remove. The table goes because ClearFirewall then
  // calls clearMechanism for each mechanism other than the configured one.
  ASSERT_TRUE(ClearFirewall(cfg("none")));
  EXPECT_TRUE(logs.Contains("INFO [blocker] clearing all firewall rules (backend: none)\n"));
  EXPECT_FALSE(tableExists(kNftIPv4));
}

TEST_F(PassTest, PassesWaitForTheFirewallLockOfAnotherProcess) {
  block("198.51.100.7");
  const config::Config c = cfg("nftables");
  // A second open file description on the lock file stands for another
  // process holding it.
  const int fd = open(firewallLockPath(c).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file description, so this one conflicts with the pass even
  // inside the same process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The pass needs its own thread, as it blocks in flock until the descriptor here is closed.
  auto pass = std::async(std::launch::async, [&] {
    return SyncFirewall(*db_, c).has_value();
  });
  // This must stay an EXPECT. An ASSERT would return with fd still open, and the destructor of the
  // future would then wait forever for a pass that cannot get the lock.
  EXPECT_EQ(pass.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
  close(fd);
  EXPECT_EQ(pass.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A forced mechanism that cannot run enforces nothing: the pass fails as a
// whole, unlike backend = none chosen in the configuration.
TEST_F(PassTest, ForcedMechanismThatCannotRunFailsThePass) {
  TempDir empty;
  // With an empty folder as the path no iptables tool can be found.
  ScopedPath noTools(empty.path());
  block("198.51.100.7");
  block("198.51.100.8");
  log::Capture logs;
  FillResult r;
  auto st = SyncFirewallTriggered(*db_, cfg("iptables"), "scheduled", r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "iptables backend selected but iptables, iptables-restore missing");
  EXPECT_EQ(r.Backend, "none");
  EXPECT_EQ(r.Wanted, 2);
  // A batch error without failures for single targets makes expandCovers set Applied to 0, while
  // Wanted is still restated as the 2 blocked addresses.
  EXPECT_EQ(r.Applied, 0);
  EXPECT_TRUE(r.Failed());
  EXPECT_TRUE(logs.Contains("ERROR [none-blocker] iptables backend selected but iptables, iptables-restore missing; "
                            "2 targets NOT enforced\n"));

  // Recorded as a failure: the third scheduled one sends the alert, with the
  // mode filled in.
  SyncAlert alert;
  // Although st is a failure, r has a Mode, so RecordSync takes the RecordSyncOutcome branch and
  // the alert can name the mode. Each round overwrites alert, so only the third answer is checked.
  for (int i = 0; i < 3; ++i) alert = RecordSync(db_.get(), st, r, "scheduled");
  ASSERT_TRUE(alert.Send);
  EXPECT_THAT(alert.Body, ::testing::HasSubstr("2 of 2 blocked targets are NOT in the firewall.\n"));
  EXPECT_THAT(alert.Body, ::testing::HasSubstr("Backend mode: atomic (all-or-nothing reporting)\nError: iptables "
                                               "backend selected but iptables, iptables-restore missing\n"));
  EXPECT_EQ(SyncState(db_.get()).LastError, "iptables backend selected but iptables, iptables-restore missing");
  standing::Set(standing::kSyncFailed, "");
  standing::Set(standing::kBackend, "");
}

// A second namespace joined to the test's own by a veth pair, with one
// address on each side: traffic only between the two.
class VethPeer {
 public:
  VethPeer(const std::string& here, const std::string& there) : there_(there) {
    pid_ = fork();
    if (pid_ == 0) {
      // unshare replaces itself with sleep under the same pid, so pid_ is the process that keeps
      // the namespace alive. The 600 seconds bound its life should the destructor not run.
      execlp("unshare", "unshare", "-n", "sleep", "600", static_cast<char*>(nullptr));
      // Reached only if the exec failed; without it the child would carry on running the tests.
      _exit(127);
    }
    const std::string own = nsOf("self");
    // Just after the fork the child still shares this namespace, and qv1 would end up on the wrong
    // side. The loop waits until the child's link is readable and differs from our own, for at
    // most 200 rounds of 10 ms, about 2 seconds.
    for (int i = 0; i < 200 && (nsOf(std::to_string(pid_)).empty() || nsOf(std::to_string(pid_)) == own); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    testing::IP("link add qv0 type veth peer name qv1 netns " + std::to_string(pid_));
    // Both addresses get a /24 prefix, so each side reaches the other directly over the pair
    // without a further route.
    testing::IP("addr add " + here + "/24 dev qv0");
    testing::IP("link set qv0 up");
    inPeer({"ip", "addr", "add", there + "/24", "dev", "qv1"});
    inPeer({"ip", "link", "set", "qv1", "up"});
    inPeer({"ip", "link", "set", "lo", "up"});
  }
  ~VethPeer() {
    // The check matters because kill with -1 would signal every process this one may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child, which would otherwise stay behind as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  // Whether a connection from the peer's address to here:port is accepted.
  bool connects(const std::string& here, uint16_t port) const {
    bool ok = false;
    // setns changes the namespace of the calling thread only, so a short-lived thread enters the
    // peer and the test's own thread stays where it is. If entering fails, ok stays false, the
    // same answer as for a dropped connection.
    std::thread t([&] {
      const int fd = open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      ok = testing::connects(AF_INET, there_, here, port);
    });
    // Joining first makes the write to ok visible and keeps the captured references valid.
    t.join();
    return ok;
  }

 private:
  // The link text identifies the namespace, so two processes share one exactly when their texts
  // are equal. readlink adds no terminator, hence the length taken from n. An empty string means
  // the link could not be read.
  static std::string nsOf(const std::string& pid) {
    char buf[64] = {};
    const ssize_t n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void inPeer(std::vector<std::string> args) const {
    // args was taken by value, so the nsenter prefix can be put in front without touching the
    // caller's list.
    args.insert(args.begin(), {"nsenter", "-t", std::to_string(pid_), "-n"});
    auto r = proc::Run({.args = args, .timeout = std::chrono::seconds(10), .mergeStderr = true});
    ASSERT_TRUE(r && r->Success()) << Join(args, " ") << ": " << (r ? r->out : r.error().message());
  }
  std::string there_;
  pid_t pid_ = -1;
};

// After a change of mechanism the one before it stops dropping: an address
// unblocked across the switch gets through again.
TEST_F(PassTest, ChangedMechanismRemovesTheEarlierOnesObjectsOnce) {
  const std::string multi = "/usr/sbin/xtables-legacy-multi";
  if (access(multi.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << multi;
  TempDir pin;
  for (auto t : {"iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
    ASSERT_EQ(symlink(multi.c_str(), pin.File(t).c_str()), 0);
  }
  ScopedPath legacy(pin.path());
  const std::string server = "203.0.113.1", client = "203.0.113.50";
  VethPeer peer(server, client);
  testing::Listening listening(AF_INET, server);
  ASSERT_TRUE(listening.ok());
  // Proves that the path works at all; without it a broken link would look like a successful block
  // later on.
  ASSERT_TRUE(peer.connects(server, listening.port())) << "before any block";

  // Each pair starts with the mechanism the one before ended on, so the first sync of a round is
  // not a change itself. The pair ending in "none" comes last, since an earlier mechanism of
  // "none" has nothing to remove.
  const std::string switches[][2] = {
      {"iptables", "nftables"}, {"nftables", "ipset"}, {"ipset", "iptables"}, {"iptables", "none"}};
  block(client);
  for (const auto& sw : switches) {
    SCOPED_TRACE(sw[0] + " -> " + sw[1]);
    ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET status = 'blocked'"));
    // SyncFirewall is used because it also records the pass, and the recorded backend name is what
    // the next pass compares with its own.
    ASSERT_TRUE(SyncFirewall(*db_, cfg(sw[0])));
    ASSERT_FALSE(peer.connects(server, listening.port())) << "blocked by " << sw[0];
    // Unblocked between the two passes, so the new mechanism never loads the address and only
    // leftovers of the old one could still drop it.
    ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET status = 'unblocked'"));
    {
      log::Capture logs;
      // For "none" the removal happens because it was chosen in the configuration. A none reached
      // by fallback returns early from retireEarlierMechanism.
      ASSERT_TRUE(SyncFirewall(*db_, cfg(sw[1])));
      EXPECT_TRUE(logs.Contains("INFO [blocker] firewall backend changed from " + sw[0] + " to " + sw[1] +
                                ": removing the " + sw[0] + " objects\n"));
    }
    EXPECT_TRUE(peer.connects(server, listening.port())) << "unblocked, with " << sw[1] << " in force";
    // Once: the next pass of the same mechanism leaves the others alone.
    log::Capture again;
    // The recorded name now equals the current type, so no removal is announced.
    ASSERT_TRUE(SyncFirewall(*db_, cfg(sw[1])));
    EXPECT_FALSE(again.Contains("firewall backend changed"));
  }
}

TEST_F(PassTest, AnUnprivilegedProcessFallsBackToNothing) {
  // The probes run in a child that has given up root.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits the memory of its parent, including answers obtained as root, and these
    // must not be reused.
    resetBackendChoice();
    // The group has to change first, because after setuid the process may no longer do so. Exit
    // code 3 tells this failure apart from a wrong choice, which gives 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto b = New(cfg("auto"));
    const BackendStatus s = Status();
    const bool ok = b->Type() == "none" && s.Fallback && s.Reason.starts_with("no usable backend — nftables: ") &&
                    s.Reason.find("; iptables: raw socket unavailable (need root): ") != std::string::npos;
    // _exit skips destructors and exit handlers, so the child does not tear down the fixture it
    // shares with its parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code is meaningful only if the child ended normally and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qv::blocker
