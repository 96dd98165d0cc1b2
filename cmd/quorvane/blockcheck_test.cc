// The block check's reports over a real database, with the firewall's
// listings given as fixed views (the real kernel is read end to end in
// tests/blockcheck_e2e_test.cc).
#include "cmd/quorvane/blockcheck.h"

#include <arpa/inet.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane/testutil.h"

#include "internal/base/log.h"
#include "internal/blocker/testutil.h"
#include "internal/store/testutil.h"

namespace qv::quorvane {
namespace {

using blocker::BackendStatus;
using blocker::BackendView;
using blocker::HelperSetView;
using ::testing::HasSubstr;
using ::testing::Not;

using Report = testing::Printed;

// Runs the reports against a fresh database in a temporary directory, with every firewall read
// answered from members of this fixture. A test inserts rows with block(), sets views_, status_
// and helper_, then compares the printed text. The counters inspections_ and forced_ record which
// reads the code under test asked for.
class BlockCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testing::MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    cfg_ = blocker::testing::Cfg("[blocklist]\nbackend = nftables\n");
    // The four lambdas capture this and read the members when they are called, not when they are
    // installed. A test can therefore change status_, views_ or helper_ between two reports
    // without touching fw_.
    fw_.status = [this] { return status_; };
    // The views passed in are ignored and the error field is left empty, so through this reader
    // the listing succeeds even when a view carries an Err. The count fallback test replaces this
    // lambda to get a failed listing.
    fw_.entries = [this](const std::vector<blocker::BackendView>&) {
      return blocker::FirewallListing{active(), "nft list set ip quorvane blocklist", {}};
    };
    fw_.inspect = [this] {
      ++inspections_;
      return views_;
    };
    // Keeps the flag of each call in order, so a test can check both how often the helper was
    // asked and whether it was forced.
    fw_.helper = [this](bool force) {
      forced_.push_back(force);
      return helper_;
    };
  }
  // The entries of the first view marked Active, whatever its Err says; an empty set when no view
  // is marked or firewall() has not been called yet.
  EntrySet active() const {
    for (const auto& v : views_) {
      if (v.Active) return v.Entries;
    }
    return {};
  }
  // Inserts one row with rule R1, severity medium and source apache, which the expected texts
  // repeat. The default arguments give an active block that never expires, with an empty origin
  // that the reports show as "detect". blockedAt matters only where a capacity limit decides which
  // targets are kept.
  void block(const std::string& ip, const std::string& status = "blocked", const std::string& expires = "",
             const std::string& origin = "", const std::string& blockedAt = "2026-01-01 00:00:00") {
    // An empty expires is bound as NULL rather than as empty text; the report on such a row reads
    // "expires: never".
    store::Value exp = nullptr;
    if (!expires.empty()) exp = expires;
    ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, "
                          "expires_at, origin, source) VALUES (?, 'R1', 'medium', ?, '2026-01-01 00:00:00', ?, ?, ?, "
                          "'apache')",
                          {ip, status, blockedAt, exp, origin}));
  }
  // nftables active with entries; ipset unavailable; iptables with others.
  void firewall(EntrySet nft, EntrySet ipt = {}) {
    // Replaces all three views, so an Err or Active flag that a test wants to change must be set
    // after this call. Tests index the result: 0 is nftables, 1 is ipset, 2 is iptables.
    views_ = {{.Name = "nftables", .Command = "nft list set ip quorvane blocklist", .Entries = std::move(nft),
               .Active = true},
              {.Name = "ipset", .Command = "ipset list quorvane_block", .Err = Error("ipset: no set")},
              {.Name = "iptables", .Command = "iptables -S", .Entries = std::move(ipt)}};
  }
  // The report on one address as text. The active set is computed afresh from views_, and a
  // database error fails the test.
  std::string one(const std::string& addr) {
    Report r;
    EXPECT_TRUE(checkOne(r.f(), *db_, cfg_, addr, active(), fw_));
    return r.text();
  }
  // The report on all blocks, with the clock fixed at 2026-06-01 so that expiry does not depend on
  // the day the test runs. readFailed is false, so this compares entry by entry and never takes
  // the count path.
  std::string all() {
    Report r;
    EXPECT_TRUE(checkAll(r.f(), *db_, cfg_, active(), false, fw_, [] { return ParseLocal("2026-06-01 00:00:00").value(); }));
    return r.text();
  }

  // Declared before db_ because members are destroyed in reverse order: the database handle goes
  // first, then the directory that holds its file.
  store::testing::TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  FirewallReader fw_;
  int inspections_ = 0;
  BackendStatus status_{.Backend = "nftables"};
  std::vector<BackendView> views_;
  // Left at its default, this stands for a host without a helper.
  HelperSetView helper_;
  std::vector<bool> forced_;
};

// Each case walks one outcome of checkOne: foreign rule, unknown address, exact entry, covered by
// a prefix, covered by a range, mismatch, and rows that are no longer blocked and so give no
// verdict.
TEST_F(BlockCheckTest, CheckOneBranches) {
  block("203.0.113.5");
  block("203.0.113.6");
  block("198.51.100.9");
  block("203.0.113.77");
  block("203.0.113.8", "unblocked");
  block("203.0.113.9", "expired", "2026-01-02 00:00:00", "seed");
  firewall({"203.0.113.5", "198.51.100.0/24", "203.0.113.70-203.0.113.80", "192.0.2.1"}, {"192.0.2.1"});
  const std::string row = "  database : blocked (R1 Scanning behaviour (404/403), medium)";
  struct Case {
    std::string addr;
    std::vector<std::string> want{};  // in order
    std::vector<std::string> absent{};
  } cases[] = {
      {"192.0.2.1",
       {"\n192.0.2.1\n  database : not listed\n  firewall : enforced by nftables, iptables\n\n"
        "  NOTE: blocked by the host, but not by Quorvane. Another system owns\n"
        "  this rule (on a Synology, the appliance's own auto-block), so it will\n"
        "  not appear in the console and Quorvane will not restore it if removed.\n"}},
      {"192.0.2.99",
       {"\n192.0.2.99\n  database : not listed\n  firewall : NOT present in nftables, ipset or iptables\n"}},
      {"203.0.113.5",
       {row, "\n             detected 2026-01-01 00:00:00, offenses 1\n             expires: never\n"
             "             origin detect, seen by apache\n  firewall : enforced by nftables\n"},
       {"MISMATCH", "Covered", "NOTE"}},
      {"198.51.100.9", {"  Covered by the aggregated range 198.51.100.0/24 — enforced.\n\n"}, {"MISMATCH"}},
      {"203.0.113.77", {"  Covered by the aggregated range 203.0.113.70-203.0.113.80 — enforced.\n"}},
      {"203.0.113.6",
       {"  firewall : NOT present in nftables, ipset or iptables\n\n"
        "  MISMATCH: the database says blocked but the firewall is not dropping it.\n  Run: quorvane sync-blocker\n"}},
      {"203.0.113.8", {"  database : unblocked (R1 "}, {"MISMATCH", "Covered", "NOTE"}},
      {"203.0.113.9",
       {"             expires 2026-01-02 00:00:00\n             origin seed, seen by apache\n"},
       {"MISMATCH", "Covered", "NOTE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    std::string out = one(c.addr);
    // The search position moves past each match, so the fragments must appear in the given order.
    // A missing fragment ends the test at once, because the position computed from npos would be
    // meaningless.
    size_t at = 0;
    for (const auto& w : c.want) {
      size_t found = out.find(w, at);
      ASSERT_NE(found, std::string::npos) << w << "\n--- in ---\n" << out;
      at = found + w.size();
    }
    for (const auto& a : c.absent) EXPECT_THAT(out, Not(HasSubstr(a))) << out;
  }
  // The helper was asked, never forced, only where no mechanism held it.
  EXPECT_THAT(forced_, ::testing::Each(false));
  EXPECT_EQ(forced_.size(), 6u);
}

// When the backend in use cannot be listed, the report must say "unknown" and give no verdict: a
// missing entry proves nothing if the listing itself failed. The three parts change only status_
// and helper_, over the same views.
TEST_F(BlockCheckTest, CheckOneWhenTheFirewallCannotBeListed) {
  block("203.0.113.6");
  firewall({});
  // firewall() already gave ipset an error, so from here on both the nftables and the ipset
  // listing have failed and only iptables was read.
  views_[0].Err = Error("nft: Operation not permitted");
  // The helper drives the set: unknown, and no verdict.
  helper_ = {.Asked = true, .Command = "quorvane-fw show -type hash:net"};
  // The status names ipset while the Active mark stays on the nftables view. The expected text
  // speaks of the ipset set, so the backend's name must come from the status.
  status_ = {.Backend = "ipset", .SetType = "hash:net"};
  std::string out = one("203.0.113.6");
  EXPECT_THAT(out, HasSubstr("  firewall : unknown — the ipset set here is driven through the setuid helper,\n"
                             "             which reports how many addresses it holds but not which ones.\n"
                             "             Run `quorvane blockcheck` with no address for the count.\n"));
  EXPECT_THAT(out, Not(HasSubstr("MISMATCH")));
  EXPECT_EQ(forced_.back(), true);  // the ipset listing failed

  // No helper: the remedy for what failed.
  helper_ = {};
  // With nftables as the backend, its own view decides. The error there is a refusal and not a
  // missing tool, hence the hint to run as root.
  status_ = {.Backend = "nftables"};
  out = one("203.0.113.6");
  EXPECT_THAT(out, HasSubstr("  firewall : unknown — nftables is the backend in use here and it could not be read\n"
                             "             (a firewall tool refused the read — try running as root)\n"));
  EXPECT_THAT(out, Not(HasSubstr("MISMATCH")));

  // Backend none needs no listing: nothing asked with force.
  status_ = {.Backend = "none"};
  // Emptied so that the check below sees only the call made for backend none. The listings still
  // carry their errors, yet the report reaches a definite verdict.
  forced_.clear();
  out = one("203.0.113.6");
  EXPECT_THAT(out, HasSubstr("  firewall : NOT present in nftables, ipset or iptables\n\n  MISMATCH"));
  EXPECT_THAT(forced_, ::testing::ElementsAre(false));
}

TEST_F(BlockCheckTest, OnlyADatabaseErrorFails) {
  // Without the table the queries for blocks fail outright, which is different from a query that
  // finds no row.
  ASSERT_TRUE(db_->Exec("DROP TABLE malicious_ip"));
  firewall({});
  Report r;
  auto st = checkOne(r.f(), *db_, cfg_, "203.0.113.6", {}, fw_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("no such table: malicious_ip"));
  // The address is printed before the query runs, so this much output stays even though the call
  // returns an error.
  EXPECT_EQ(r.text(), "\n203.0.113.6\n");
  Report r2;
  EXPECT_FALSE(checkAll(r2.f(), *db_, cfg_, {}, false, fw_));
  Report r3;
  // The error from the inner check has to come out of runBlockCheck as well, and not be swallowed
  // after the header.
  EXPECT_FALSE(runBlockCheck(r3.f(), *db_, cfg_, "", fw_));
}

// Five rows go in and three count as active: one has run out by the fixed clock and one is
// unblocked. Comparing the whole text also catches any extra line.
TEST_F(BlockCheckTest, CheckAllInSyncAndCovered) {
  block("203.0.113.5");
  block("198.51.100.9", "blocked", "", "grimlist");
  block("192.0.2.110");                                    // inside a range written IPv4-mapped
  block("203.0.113.50", "blocked", "2026-05-01 00:00:00");  // expired by time: not active
  block("203.0.113.51", "unblocked");
  firewall({"203.0.113.5", "198.51.100.0/24", "::ffff:192.0.2.100-::ffff:192.0.2.120"});
  EXPECT_EQ(all(),
            "Database   : 3 active block(s)\n"
            "             detect   2\n"
            "             grimlist 1\n"
            "\n"
            "Covered by aggregated ranges: 2\n"
            "\n"
            "In sync: every active block is enforced by the firewall.\n");
}

// The kernel's entries need not match the blocks one to one. Two /25 blocks come back as one /24,
// and a /24 comes back as two ranges with a whitelisted address between them; both must count as
// enforced.
TEST_F(BlockCheckTest, MergedAndSplitBlocksAreEnforced) {
  block("198.51.100.0/25");
  block("198.51.100.128/25");
  block("203.0.113.0/24");
  // This address is exactly the gap between the two 203.0.113 ranges: .0 to .9, then .10 from the
  // whitelist, then .11 to .255 make the full /24.
  ASSERT_TRUE(db_->Exec("INSERT INTO whitelist_ip (ip_cidr) VALUES ('203.0.113.10')"));
  firewall({"198.51.100.0/24", "203.0.113.0-203.0.113.9", "203.0.113.11-203.0.113.255"});
  EXPECT_THAT(all(), HasSubstr("\nCovered by aggregated ranges: 3\n\nIn sync: every active block is enforced by the "
                               "firewall.\n"));
  EXPECT_THAT(one("198.51.100.0/25"), HasSubstr("\n  Covered by the aggregated range 198.51.100.0/24 — enforced.\n"));
  // A block held in pieces names each entry that holds part of it, in ascending order.
  EXPECT_THAT(one("203.0.113.0/24"), HasSubstr("\n  Covered by the aggregated ranges 203.0.113.0-203.0.113.9, "
                                               "203.0.113.11-203.0.113.255 — enforced.\n"));

  // Without the whitelisted address the gap is a real mismatch.
  ASSERT_TRUE(db_->Exec("DELETE FROM whitelist_ip"));
  std::string out = all();
  // Only the /24 with the gap turns into a mismatch; the two merged /25 blocks do not depend on
  // the whitelist.
  EXPECT_THAT(out, HasSubstr("MISMATCH: 1 active block(s) are not in the firewall.\n  203.0.113.0/24 "));
  EXPECT_THAT(one("203.0.113.0/24"), HasSubstr("  MISMATCH: the database says blocked"));
}

// Checks the cause given beside each mismatch, the limit of 15 printed rows, and the closing count
// that leaves deliberate omissions out.
TEST_F(BlockCheckTest, CheckAllMismatchesAndTheirCauses) {
  cfg_ = blocker::testing::Cfg("[blocklist]\nbackend = nftables\nnft_max_elements = 16\n");
  // 18 distinct targets, most recent first kept: 203.0.113.1 is the oldest
  // and is cut by capacity; one is whitelisted; one has a recorded failure.
  for (int i = 1; i <= 16; ++i) {
    // Each row gets its own blocked_at day, so it is certain which one is the oldest when the
    // capacity cut is made.
    block("203.0.113." + std::to_string(i), "blocked", "", "", fmt::format("2026-01-{:02d} 00:00:00", i));
  }
  block("198.51.100.7", "blocked", "", "", "2026-02-01 00:00:00");
  block("198.51.100.8", "blocked", "", "", "2026-02-02 00:00:00");
  ASSERT_TRUE(db_->Exec("INSERT INTO whitelist_ip (ip_cidr) VALUES ('198.51.100.7')"));
  // A failure recorded for a target is what the report shows as NOT ENFORCED, as opposed to "cause
  // unknown" where nothing is on record.
  ASSERT_TRUE(db_->Exec("INSERT INTO blocker_unenforced (target, err) VALUES ('203.0.113.2', 'boom')"));
  firewall({});
  std::string out = all();
  EXPECT_THAT(out, HasSubstr("Database   : 18 active block(s)\n             detect   18\n\n"
                             "MISMATCH: 18 active block(s) are not in the firewall.\n"
                             "  198.51.100.7                             whitelisted\n"
                             "  198.51.100.8                             cause unknown\n"
                             "  203.0.113.1                              over capacity\n"
                             "  203.0.113.10                             cause unknown\n"));
  EXPECT_THAT(out, HasSubstr("  203.0.113.2                              NOT ENFORCED\n"));
  // 18 mismatches less 15 shown leaves 3. Taking off the whitelisted and the over-capacity target
  // leaves 16 that really should have been enforced.
  EXPECT_THAT(out, HasSubstr("\n  ... and 3 more\n\nReally not enforced: 16\n\n"
                             "Addresses covered by a wider blocked range were already taken into account. "
                             "Run: quorvane sync-blocker\n"));
  EXPECT_THAT(out, Not(HasSubstr("deliberate omission")));

  // 16 mismatches: 15 shown and one more.
  ASSERT_TRUE(db_->Exec("DELETE FROM malicious_ip WHERE client_ip LIKE '198.51.100.%'"));
  out = all();
  EXPECT_THAT(out, HasSubstr("MISMATCH: 16 active block(s) are not in the firewall.\n"));
  // In text order .1 and .10 to .16 take eight rows and .2 to .8 the next seven, so .8 is the
  // fifteenth and last row shown and .9 is the one more.
  EXPECT_THAT(out, HasSubstr("  203.0.113.8                              cause unknown\n  ... and 1 more\n"));
}

// When every mismatch was intended, the report must say so and not advise a sync, which would
// change nothing.
TEST_F(BlockCheckTest, CheckAllOnlyDeliberateOmissionsAndUnsupportedPrefixes) {
  cfg_ = blocker::testing::Cfg("[blocklist]\nbackend = ipset\nipset_max_elements = 1\n");
  status_ = {.Backend = "ipset", .SetType = "hash:net"};
  block("203.0.113.1", "blocked", "", "", "2026-01-01 00:00:00");
  block("203.0.113.2", "blocked", "", "", "2026-01-02 00:00:00");
  block("203.0.113.3");
  ASSERT_TRUE(db_->Exec("INSERT INTO whitelist_ip (ip_cidr) VALUES ('203.0.113.3')"));
  firewall({"203.0.113.2"});
  std::string out = all();
  EXPECT_THAT(out, HasSubstr("  203.0.113.1                              over capacity\n"
                             "  203.0.113.3                              whitelisted\n"
                             "\nReally not enforced: 0\n\n"
                             "Every mismatch above is a deliberate omission (capacity cut or whitelist).\n"));

  // A prefix the hash:ip set type cannot hold.
  cfg_ = blocker::testing::Cfg("[blocklist]\nbackend = ipset\n");
  // The set type comes from the status and is passed into the cause computation; with hash:ip a
  // /24 is left out for its form and not for lack of space. The new configuration also drops the
  // limit of 1.
  status_ = {.Backend = "ipset", .SetType = "hash:ip"};
  block("198.51.100.0/24");
  out = all();
  EXPECT_THAT(out, HasSubstr("  198.51.100.0/24                          prefix unsupported by this kernel\n"));
}

// Runs the whole command path: the header, the list of mechanisms, then the helper's count because
// the active backend could not be listed.
TEST_F(BlockCheckTest, HeaderAndTheCountFallback) {
  block("203.0.113.5");
  block("203.0.113.6");
  // The capacity line is printed from these figures and not from the database, which is why it can
  // speak of 3 dropped while only 2 blocks exist.
  status_ = {.Backend = "ipset", .Fallback = true, .Reason = "kernel lacks nf_tables", .SetType = "hash:net",
             .Limit = 65536, .Enforced = 2, .Dropped = 3};
  firewall({});
  // Moves the Active mark from nftables to ipset, so that the star in the printed list agrees with
  // the backend in the status.
  views_[0].Active = false;
  views_[0].Err = Error("exec: nft: executable file not found in $PATH", &blocker::kToolNotFound);
  views_[1].Active = true;
  // The listing now fails with its own error. The "Firewall" line prints this one, while the list
  // of mechanisms prints the error of the ipset view, so the two texts differ on purpose.
  fw_.entries = [](const std::vector<blocker::BackendView>&) {
    return blocker::FirewallListing{{}, "ipset list quorvane_block", Error("ipset: Operation not permitted")};
  };
  // The count equals the two blocks expected after whitelist and capacity, which leads to "Counts
  // agree"; a different number would lead to the advice to sync.
  helper_ = {.Asked = true, .Command = "quorvane-fw show -type hash:net", .Rule = true, .SetPresent = true, .Count = 2};
  cfg_ = blocker::testing::Cfg("[blocklist]\nbackend = ipset\n");
  Report r;
  // The real clock is used here; this is harmless because neither block has an expiry.
  ASSERT_TRUE(runBlockCheck(r.f(), *db_, cfg_, "", fw_));
  EXPECT_EQ(r.text(),
            "Backend    : ipset\n"
            "             (fell back: kernel lacks nf_tables)\n"
            "Capacity   : 2 enforced / limit 65536  — 3 NOT enforced (over the limit)\n"
            "Firewall   : cannot read (ipset: Operation not permitted)\n"
            "             tried: ipset list quorvane_block\n"
            "\n"
            "Firewall mechanisms on this host:\n"
            "    nftables  unavailable (exec: nft: executable file not found in $PATH)\n"
            "  * ipset     unavailable (ipset: no set)\n"
            "    iptables  0 address(es)   `iptables -S`\n"
            "  * = the backend Quorvane writes to\n"
            "Database   : 2 active block(s)\n"
            "             detect   2\n"
            "\n"
            "This host cannot be enumerated address by address: the set is driven\n"
            "through the setuid helper over netlink, and the helper counts rather\n"
            "than lists. What it can answer:\n"
            "  asked        : quorvane-fw show -type hash:net\n"
            "  rule present : yes\n"
            "  set present  : yes\n"
            "  set holds    : 2 address(es)\n"
            "  expected     : 2 address(es) after the whitelist and the capacity limit\n"
            "\n"
            "Counts agree: the kernel holds as many addresses as this host means to\n"
            "enforce. This is a count, not an address-by-address comparison.\n");
  // The failed listing leads to exactly one helper call, and a forced one.
  EXPECT_THAT(forced_, ::testing::ElementsAre(true));
  EXPECT_EQ(inspections_, 1);  // one read of the kernel serves the whole report
}

// helperCountLines prints what it knows and stops at the first thing that prevents a comparison.
// The cases go through those stops in order, ending with counts that differ; agreeing counts are
// checked in the header test above.
TEST(HelperCountLines, EveryStop) {
  const HelperSetView base{.Asked = true, .Command = "quorvane-fw show -type hash:ip", .Rule = true,
                           .SetPresent = true, .Count = 5};
  const std::string head = "\nThis host cannot be enumerated address by address: the set is driven\n"
                           "through the setuid helper over netlink, and the helper counts rather\n"
                           "than lists. What it can answer:\n  asked        : quorvane-fw show -type hash:ip\n";
  // Copies base and applies one change, so each case shows only what sets it apart. A set error
  // wins over the SetPresent and Count values still left from base: the report ends at that line.
  auto with = [&](auto change) {
    HelperSetView h = base;
    change(h);
    return h;
  };
  struct Case {
    HelperSetView h;
    std::string remedy;
    int64_t expected;
    std::optional<Error> expectedErr;
    std::string want;
  } cases[] = {
      {{}, "(not installed on this host: nftables, ipset)", 0, {},
       "\nCannot compare: the firewall could not be read.\n(not installed on this host: nftables, ipset)\n"},
      {{}, "", 0, {}, "\nCannot compare: the firewall could not be read.\n"},
      {with([](auto& h) { h.Err = Error("exit status 2"); }), "", 0, {},
       head + "  the helper could not answer: exit status 2\n"},
      {with([](auto& h) { h.SetError = "no such set"; h.Rule = false; }), "", 0, {},
       head + "  rule present : no\n  set          : could not be read (no such set)\n"},
      {with([](auto& h) { h.Count.reset(); h.SetPresent = false; }), "", 0, {},
       head + "  rule present : yes\n  set present  : no\n  set holds    : unknown (this call did not read the set)\n"},
      {base, "", 0, Error("database is locked"),
       head + "  rule present : yes\n  set present  : yes\n  set holds    : 5 address(es)\n"
              "  expected     : cannot be worked out (database is locked)\n"},
      {base, "", 7, {},
       head + "  rule present : yes\n  set present  : yes\n  set holds    : 5 address(es)\n"
              "  expected     : 7 address(es) after the whitelist and the capacity limit\n\n"
              "Counts differ: expected 7, the kernel holds 5 (a sync may be in flight).\nRun: quorvane sync-blocker\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The lines come without newlines; adding one to each here matches how the expected texts are
    // written.
    for (const auto& l : helperCountLines(c.h, c.remedy, c.expected, c.expectedErr)) got += l + "\n";
    EXPECT_EQ(got, c.want);
  }
}

TEST(ReadRemedy, RefusalBeforeAbsence) {
  // Carries the kToolNotFound mark, which the permission error further down lacks; that separates
  // "not installed" from "refused".
  const Error absent("exec: x: executable file not found in $PATH", &blocker::kToolNotFound);
  std::vector<BackendView> v = {{.Name = "nftables", .Err = absent}, {.Name = "ipset", .Err = absent},
                                {.Name = "iptables"}};
  EXPECT_EQ(readRemedy(v), "(not installed on this host: nftables, ipset)");
  // Two tools are still missing, but a single refusal replaces the whole message, since running as
  // root is the step that can help.
  v[2].Err = Error("iptables: Permission denied (you must be root)");
  EXPECT_EQ(readRemedy(v), "(a firewall tool refused the read — try running as root)");
  EXPECT_EQ(readRemedy({{.Name = "nftables"}}), "");
}

// Builds the normalised address for a valid text. A colon selects IPv6, so an IPv4-mapped text
// enters as 16 bytes and it is normIP that reduces it to 4.
NormAddr addr(const std::string& text) {
  uint8_t b[16];
  if (text.find(':') == std::string::npos) {
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), b), 1);
    return *normIP(std::span<const uint8_t>(b, 4));
  }
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), b), 1);
  return *normIP(std::span<const uint8_t>(b, 16));
}

// Covers the three entry forms, both families and malformed entries, which cover nothing: a /33 on
// IPv4, a prefix that is no number, a range with an unreadable end. Spaces around the dash are
// accepted, a space before a single address is not.
TEST(AddressMatching, RangeContains) {
  struct Case {
    std::string entry, address;
    bool want;
  } cases[] = {
      {"198.51.100.0/24", "198.51.100.255", true},
      {"198.51.100.0/24", "198.51.101.0", false},
      {"198.51.100.0/24", "::ffff:198.51.100.3", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "198.51.100.3", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"198.51.100.0/33", "198.51.100.1", false},
      {"198.51.100.0/x", "198.51.100.1", false},
      {"203.0.113.10-203.0.113.20", "203.0.113.20", true},
      {"203.0.113.10 - 203.0.113.20", "203.0.113.10", true},
      {"203.0.113.10-203.0.113.20", "203.0.113.21", false},
      {"::ffff:192.0.2.100-::ffff:192.0.2.120", "192.0.2.110", true},
      {"::ffff:192.0.2.100-::ffff:192.0.2.120", "192.0.2.121", false},
      {"::-::ffff:ffff", "192.0.2.1", false},  // an IPv4 address never lies in an IPv6 range
      {"2001:db8::1-2001:db8::9", "2001:db8::5", true},
      {"203.0.113.10-nonsense", "203.0.113.10", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {" 192.0.2.7", "192.0.2.7", false},
      {"192.0.2.7", "192.0.2.8", false},
  };
  // Each case goes through the direct test and through the index, so the two ways of matching
  // cannot drift apart unnoticed.
  for (const auto& c : cases) {
    EXPECT_EQ(rangeContains(c.entry, addr(c.address)), c.want) << c.entry << " " << c.address;
    // The index answers the same for a set of one.
    EXPECT_EQ(coveringRange({c.entry}, c.address), c.want ? c.entry : "") << c.entry << " " << c.address;
  }
  EXPECT_EQ(coveringRange({"198.51.100.0/24"}, "not-an-address"), "");
  EXPECT_FALSE(normIP(std::span<const uint8_t>()));
}

TEST(AddressMatching, IndexFindsAWideEntryBehindNarrowOnes) {
  // The /8 starts first; the narrow entries after it end before the address.
  EntrySet set = {"10.0.0.0/8", "10.1.0.0/16", "10.2.0.1", "10.3.0.0-10.3.0.9", "2001:db8::/48"};
  // The index keeps pointers to the entry strings, so the set has to be a variable that outlives
  // it.
  CoverIndex idx(set);
  EXPECT_EQ(idx.Covering("10.200.0.1"), "10.0.0.0/8");
  // Both the /8 and the /16 cover this address and either is a correct answer, so the test asks
  // only for a non-empty one.
  EXPECT_NE(idx.Covering("10.1.2.3"), "");
  EXPECT_EQ(idx.Covering("11.0.0.0"), "");
  EXPECT_EQ(idx.Covering("9.255.255.255"), "");
  EXPECT_EQ(idx.Covering("2001:db8:0:1::"), "2001:db8::/48");
  EXPECT_EQ(idx.Covering("2001:db8:1::"), "");
}

// The kernel merges and splits what it holds, and leaves whitelisted parts
// out: a block is held when the entries and the whitelist cover all of it
// and the entries some of it.
TEST(AddressMatching, BlocksHeldByMergedAndSplitEntries) {
  // The two 192.0.2 entries reach from .0 to .191. With the whitelisted .200 to .207 added, .192
  // to .199 and .208 to .255 stay uncovered, so the whole /24 does not count as held.
  const EntrySet set = {"198.51.100.0/24",         "203.0.113.0-203.0.113.9", "203.0.113.11-203.0.113.255",
                        "192.0.2.0/25",            "192.0.2.128/26",          "255.255.255.0/24",
                        "2001:db8::/33",           "2001:db8:8000::/33"};
  const CoverIndex idx(set, {"203.0.113.10", "192.0.2.200/29", "10.0.0.0/8"});
  struct Case {
    std::string block;
    bool held;
  } cases[] = {
      {"198.51.100.0/25", true},          // one half of a merged range
      {"198.51.100.128/25", true},
      {"198.51.100.0/23", false},         // reaches past the range
      {"203.0.113.0/24", true},           // split around a whitelisted address
      {"203.0.113.10", false},            // the whitelisted address alone: not held
      {"192.0.2.0/24", false},            // 192.0.2.192/26 is held only in part
      {"192.0.2.128/25", false},
      {"192.0.2.0/25", true},
      {"10.1.0.0/16", false},             // whitelisted, never held
      {"255.255.255.255", true},          // the family's last address
      {"2001:db8::/32", true},            // two adjacent IPv6 halves
      {"2001:db8::5", true},
      {"198.51.100.7", true},
      {"::ffff:198.51.100.7", true},      // written IPv4-mapped
      {"not-a-block", false},
  };
  for (const auto& c : cases) EXPECT_EQ(idx.Holds(c.block), c.held) << c.block;
  EXPECT_THAT(idx.Holding("203.0.113.0/24"),
              ::testing::ElementsAre("203.0.113.0-203.0.113.9", "203.0.113.11-203.0.113.255"));
  EXPECT_THAT(idx.Holding("198.51.100.128/25"), ::testing::ElementsAre("198.51.100.0/24"));
  // Two entries do hold part of this block, but a block that is not held completely gets no list
  // at all.
  EXPECT_TRUE(idx.Holding("192.0.2.0/24").empty());
}

}  // namespace
}  // namespace qv::quorvane
