// grimlist-update end to end: the built program (trusting the tests' feed
// key) against the stand-in hub on 127.0.0.1, a real database, and the
// nftables set in a fresh network namespace (root only).
#include <chrono>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/feed.h"
#include "tests/hub/hub.h"
#include "tests/netns.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using feedtest::Line;
using store::testing::Scalar;

class GrimlistE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The namespace comes first: sockets and child processes belong to the network namespace they
    // are created in, so hub and program must both start after this. A new namespace has its
    // loopback down, hence the link command before the hub starts.
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns_->Reason();
    if (!proc::LookPath("nft")) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    blocker::testing::IP("link set lo up");
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"),
                                "[database]\npath = " + dir_.File("q.db") +
                                    "\n[blocklist]\nbackend = nftables\npublic_ip = 192.0.2.250\n[fleet]\nhost_url = " +
                                    hub_->URL() + "\nagent_uid = web-1\n"));
    // Needs the ini file written just above, since run() passes it to every command.
    ASSERT_EQ(run({"initdb"}).code, 0);
  }
  // Also runs after a skip in SetUp, when hub_ and possibly more was never made; resetting an
  // empty pointer does nothing. The hub goes before the namespace it was started in.
  void TearDown() override {
    hub_.reset();
    ns_.reset();
  }

  // The code stays -1 when proc::Run gives no result, so a check for exit code 0 or 1 fails
  // instead of passing by accident.
  struct Ran {
    int code = -1;
    std::string out;
  };
  Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> a = {QV_QUORVANE_BIN, args[0], "-config", dir_.File("quorvane.ini")};
    a.insert(a.end(), args.begin() + 1, args.end());
    auto env = proc::Environ();
    proc::SetEnv(env, "TZ", "UTC");
    auto r = proc::Run({.args = a, .env = env, .timeout = 120s, .mergeStderr = true});
    if (!r) return {};
    return {r->exitCode, r->out};
  }
  // Opens and closes the database on each call, so the answer comes from what the finished child
  // left in the file and no handle stays open during the next run.
  std::string query(const std::string& sql) {
    auto db = store::OpenReadOnly(dir_.File("q.db"), 1);
    std::string v = Scalar(*db, sql);
    db->Close();
    return v;
  }
  std::string tables() {
    auto db = store::OpenReadOnly(dir_.File("q.db"), 1);
    std::string t = feedtest::Tables(*db);
    db->Close();
    return t;
  }
  std::string nftSet() { return testing::NftBlocklistSet(); }
  // The hub's log grows over the whole test, so comparing it with a full list only works after the
  // first run; later steps compare sizes.
  std::vector<std::string> asked() {
    std::vector<std::string> paths;
    for (const auto& r : hub_->Requests()) paths.push_back(r.value("path", ""));
    return paths;
  }
  static std::string stamp(std::chrono::hours ago) {
    return FormatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(Now()) - ago);
  }

  store::testing::TempDir dir_;
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::unique_ptr<hubtest::Hub> hub_;
  const std::string key_ = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
};

TEST_F(GrimlistE2E, SnapshotsBecomeBlocksInTheKernel) {
  // Not paired: its line, no request.
  Ran r = run({"grimlist-update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR threat address database unavailable: this host is not paired with a hub\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(hub_->Requests().empty());
  // Stands in for pairing. The same value is looked for in the request header further down.
  ASSERT_EQ(run({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1')"}).code, 0);
  // Blocked by hand before the feed lists it, so the first snapshot must skip it and the later one
  // without it must leave it alone.
  ASSERT_EQ(run({"block", "198.51.100.6"}).code, 0);

  // The first snapshot.
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(),
                                feedtest::Make("1.0",
                                               {Line("203.0.113.1"), Line("203.0.113.2", ""), Line("192.168.1.5"),
                                                Line("203.0.113.4", "2020-01-01T00:00:00Z"), Line("198.51.100.6")},
                                               key_, stamp(1h))));
  r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO: [grimlist] v1.0 applied: 5 entries, 2 blocked, 0 reclaimed, 0 expired, 3 skipped\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(query("SELECT COUNT(*) FROM grimlist"), "5");
  EXPECT_EQ(query("SELECT text_value FROM agg_state WHERE name = 'grimlist_version'"), "1.0");
  std::string set = nftSet();
  for (std::string ip : {"203.0.113.1", "203.0.113.2", "198.51.100.6"}) EXPECT_NE(set.find(ip), std::string::npos) << ip;
  for (std::string ip : {"192.168.1.5", "203.0.113.4"}) EXPECT_EQ(set.find(ip), std::string::npos) << ip;
  EXPECT_EQ(asked(), (std::vector<std::string>{"/supply/grimlist/manifest", "/supply/grimlist/data",
                                               "/supply/grimlist/sig"}));
  EXPECT_EQ(hub_->Requests()[0]["headers"]["x-api-key"], "k-1");
  EXPECT_EQ(r.out.find("k-1"), std::string::npos) << "the key never reaches a line";

  // The same version: only the manifest.
  r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO threat address database already up to date (v1.0)\n"), std::string::npos) << r.out;
  // Three requests from the first run plus one manifest.
  EXPECT_EQ(hub_->Requests().size(), 4u);

  // A newer one, 72 hours old, without 203.0.113.2.
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(),
                                feedtest::Make("1.1", {Line("203.0.113.1"), Line("203.0.113.9")}, key_, stamp(72h))));
  r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO: [grimlist] v1.1 applied: 2 entries, 1 blocked, 1 reclaimed, 0 expired, 1 skipped\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("WARNING the feed is 72h0m0s old; the publishing side may have stopped\n"), std::string::npos)
      << r.out;
  set = nftSet();
  EXPECT_EQ(set.find("203.0.113.2"), std::string::npos) << set;
  EXPECT_NE(set.find("203.0.113.9"), std::string::npos) << set;
  EXPECT_NE(set.find("198.51.100.6"), std::string::npos) << "the manual block stays";

  // A genuinely signed 9 MiB data file arrives cut at the download limit
  // and fails its checksum, which says so; the signature is not fetched and
  // nothing changes.
  const std::string before = tables();
  // 9 << 20 is 9437184 bytes, above the limit of 8388608, so the checksum of the whole file cannot
  // match the part that arrives.
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), feedtest::MakeRaw("1.2", std::string(9 << 20, 'x'), key_)));
  const size_t n = hub_->Requests().size();
  r = run({"grimlist-update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR grimlist update: checksum mismatch: the download was cut at the limit of 8388608 bytes "
                       "(the file is larger)\n"),
            std::string::npos)
      << r.out;
  // Manifest and data only; a third request would be the signature.
  EXPECT_EQ(hub_->Requests().size(), n + 2);
  EXPECT_EQ(tables(), before);

  // A feed signed with the update key.
  feedtest::Snapshot s = feedtest::Make("1.2", {Line("203.0.113.10")}, key_);
  // Only the signature is replaced. Manifest and data still agree, so the run gets past the
  // checksum and fails on the key.
  s.sig() = feedtest::SigFile(s.data(), feedtest::ReadKey(QV_TEST_KEYS "/update-test.key"));
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), s));
  r = run({"grimlist-update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR grimlist update: signature verification failed\n"), std::string::npos) << r.out;
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(nftSet(), set);
}

// The signature covers the data only. The signed data of an older snapshot
// republished under a newer version is refused and the kernel keeps what the
// snapshots since have blocked; an address the feed itself lifted is blocked
// again when a later snapshot lists it, while an operator's unblock stands.
TEST_F(GrimlistE2E, ReplayedSnapshotIsRefusedAndFeedLiftsAreUndone) {
  ASSERT_EQ(run({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1')"}).code, 0);
  const feedtest::Snapshot old = feedtest::Make("1.0", {Line("203.0.113.1"), Line("203.0.113.3")}, key_, stamp(2h));
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), old));
  Ran r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  // The operator's unblock has to come between the two snapshots, so that v1.1 meets an address
  // that was lifted by hand and not by the feed.
  ASSERT_EQ(run({"unblock", "203.0.113.3"}).code, 0);
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(),
                                feedtest::Make("1.1", {Line("203.0.113.2"), Line("203.0.113.3")}, key_, stamp(1h))));
  r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO: [grimlist] v1.1 applied: 2 entries, 1 blocked, 1 reclaimed, 0 expired, 1 skipped\n"),
            std::string::npos)
      << r.out;
  std::string set = nftSet();
  EXPECT_EQ(set.find("203.0.113.1"), std::string::npos) << set;
  EXPECT_NE(set.find("203.0.113.2"), std::string::npos) << set;

  // v1.0's data and signature as v1.2: refused before its signature is fetched.
  const std::string before = tables();
  feedtest::Snapshot replay = old;
  // The copy keeps the old data with its valid signature; the new manifest gives a higher version,
  // a current time and the matching count of 2.
  replay.manifest() = feedtest::Manifest("1.2", old.files.at("grimlist.jsonl.gz"), stamp(0h), 2);
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), replay));
  const size_t n = hub_->Requests().size();
  r = run({"grimlist-update"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR grimlist update: feed refused: the data of v1.0 is offered again as v1.2\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(hub_->Requests().size(), n + 2);
  EXPECT_EQ(tables(), before);
  EXPECT_EQ(nftSet(), set);

  // A later snapshot lists all three again.
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(),
                                feedtest::Make("1.3", {Line("203.0.113.1"), Line("203.0.113.2"), Line("203.0.113.3")},
                                               key_, stamp(0h))));
  r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO: [grimlist] v1.3 applied: 3 entries, 1 blocked, 0 reclaimed, 0 expired, 2 skipped\n"),
            std::string::npos)
      << r.out;
  // The blank before each comma is an empty unblocked_by, so the block made anew carries no trace
  // of the earlier lift. A NULL there would drop the row from the joined text.
  EXPECT_EQ(query("SELECT group_concat(client_ip || ' ' || rule_code || ' ' || status || ' ' || unblocked_by, ', ') "
                  "FROM (SELECT * FROM malicious_ip ORDER BY client_ip)"),
            "203.0.113.1 GRL blocked , 203.0.113.2 GRL blocked , 203.0.113.3 GRL unblocked admin");
  set = nftSet();
  for (std::string ip : {"203.0.113.1", "203.0.113.2"}) EXPECT_NE(set.find(ip), std::string::npos) << ip << set;
  EXPECT_EQ(set.find("203.0.113.3"), std::string::npos) << set;
}

// The snapshot is signed, yet an address that is no packet's source is
// never enforced from it: it stays out of the kernel's sets. A
// snapshot that lists an address twice is refused, naming that address.
TEST_F(GrimlistE2E, AddressesThatAreNoSourceStayOutOfTheKernelAndATwiceListedOneIsNamed) {
  ASSERT_EQ(run({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1')"}).code, 0);
  std::vector<std::string> lines = {Line("203.0.113.1")};
  for (const char* ip : {"0.0.0.0", "255.255.255.255", "::", "224.0.0.1", "ff02::1"}) lines.push_back(Line(ip));
  ASSERT_TRUE(feedtest::Publish(hub_->FilesDir(), feedtest::Make("1.0", lines, key_, stamp(1h))));
  Ran r = run({"grimlist-update"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Compares the exact elements, so an unexpected extra address fails too. The run itself
  // succeeds: unusable addresses do not spoil the snapshot.
  EXPECT_EQ(testing::NftElements(testing::NftBlocklistSet("ip")), std::vector<std::string>{"203.0.113.1"});
  EXPECT_EQ(testing::NftElements(testing::NftBlocklistSet("ip6")), std::vector<std::string>{});

  const std::string before = tables();
  // The two equal lines are not neighbours, and the address is new to the database, so the repeat
  // within the snapshot is the only thing to object to.
  ASSERT_TRUE(feedtest::Publish(
      hub_->FilesDir(),
      feedtest::Make("1.1", {Line("203.0.113.1"), Line("203.0.113.7"), Line("198.51.100.2"), Line("203.0.113.7")},
                     key_, stamp(1h))));
  r = run({"grimlist-update"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("feed lists the address 203.0.113.7 twice"), std::string::npos) << r.out;
  // The refusal must come in the program's own words, not as a database constraint error.
  EXPECT_EQ(r.out.find("UNIQUE"), std::string::npos) << r.out;
  EXPECT_EQ(tables(), before);
}

}  // namespace
}  // namespace qv
