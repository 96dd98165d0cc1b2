/*
 * Checks how blocked rows and whitelist entries become the list of enforced targets, mostly by
 * running ComputeTargets on a real database. The fixture's helpers write rows, compute() runs one
 * pass at a fixed time, and the cases compare the target list, the covers counts, the skip
 * reasons, the log text and the status figures. The log capture has to exist before the pass it
 * reads. Standing warnings, the last status and the last skip list outlive a single pass, so cases
 * clear or record them first. Two randomized tests compare the indexed lookups and the packed
 * ranking with plain reference versions.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/blocker/internal.h"
#include "internal/blocker/testutil.h"
#include "internal/i18n/i18n.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"

namespace qv::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using store::testing::MustOpen;
using store::testing::TempDir;
using testing::Cfg;
using testing::FreshNetns;
using testing::IP;

// The clock of each fixture pass. An entry whose expires_at equals this text has already expired,
// because the query keeps only strictly later ones.
constexpr const char* kNow = "2026-03-10 12:00:00";

// Dereferences the parse result unchecked, so it may only be given well-formed local times.
TimePoint at(const char* local) { return *ParseLocal(local); }

// The raised warning of one standing slot, if any.
std::optional<standing::Warning> warningIn(std::string_view slot) {
  // Warnings are matched by ID, so a slot has to be paired with its key here. With a slot other
  // than these two the result is empty even while its warning is raised.
  for (auto& w : standing::All()) {
    if ((slot == standing::kPublicIPUnknown && w.ID == kKeyPublicIPUnknown) ||
        (slot == standing::kWhitelistFrag && w.ID == kKeyWhitelistFrag)) {
      return w;
    }
  }
  return std::nullopt;
}

// Formats every argument as text, so a number and a string can be compared in one list: the count
// 14 becomes "14".
std::vector<std::string> argTexts(const standing::Warning& w) {
  std::vector<std::string> out;
  for (const auto& a : w.Args) out.push_back(Sprintf("%v", a));
  return out;
}

// One blocked (or other) row of malicious_ip.
struct Block {
  // The cases fill these fields by position in brace lists, so a new field belongs at the end or
  // every row shifts.
  std::string ip;
  std::string blockedAt;  // "" is written as empty text, "NULL" as NULL
  std::string severity = "medium";
  std::string origin = "";
  // Without a value the column is NULL, which the query treats as a block that does not expire.
  std::optional<std::string> expires = std::nullopt;
  std::string status = "blocked";
  // Takes the place of the block time, for both order and ranking, when blockedAt is empty or
  // NULL.
  std::string detectedAt = "2026-03-01 00:00:00";
};

// A real database in a temp folder, inside a fresh network namespace where
// the baseline holds loopback only (plus what a case puts on an interface).
class TargetsTest : public ::testing::Test {
 protected:
  // The namespace is entered before anything else, so the interfaces read later are its own. A
  // skip in here leaves db_ unset, and the test body does not run.
  void SetUp() override {
    ns_ = std::make_unique<FreshNetns>();
    if (!ns_->Entered()) {
      // The host's own addresses join the baseline; the cases need none of
      // them inside the addresses they block.
      rangeSet testNets(std::vector{*parseTarget("10.0.0.0/8"), *parseTarget("192.0.2.0/24"),
                                    *parseTarget("198.51.100.0/24"), *parseTarget("203.0.113.0/24"),
                                    *parseTarget("2001:db8::/32")});
      // Without a namespace the host's interface addresses are whitelisted too. One inside a test
      // network would cut targets the cases expect whole, so the test is skipped instead of
      // failing.
      for (const auto& e : interfaceEntries()) {
        auto r = parseTarget(e.CIDR);
        if (r && testNets.meets(*r)) {
          GTEST_SKIP() << "this host has " << e.CIDR << " inside the test addresses and no network namespace ("
                       << ns_->Reason() << ")";
        }
      }
    }
    db_ = MustOpen(dir_.File("quorvane.db"));
    // Starts from an empty operator whitelist, so only the baseline and what the case adds can
    // remove a target.
    exec("DELETE FROM whitelist_ip");
    // Standing slots are shared by the whole process, and a warning raised by an earlier test
    // would otherwise still be found here.
    standing::Set(standing::kPublicIPUnknown, "");
    standing::Set(standing::kWhitelistFrag, "");
  }

  void exec(const std::string& sql, const store::Args& args = {}) {
    // A failed assertion leaves only this helper. The test is marked failed but continues with its
    // next statement.
    auto st = db_->Exec(sql, args);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message();
  }

  void block(const Block& b) {
    // NULL and empty text are stored differently, yet the query falls back to detected_at for
    // both.
    store::Value blockedAt = b.blockedAt == "NULL" ? store::Value(nullptr) : store::Value(b.blockedAt);
    exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, expires_at, "
         "origin) VALUES (?, 'R1', ?, ?, ?, ?, ?, ?)",
         {b.ip, b.severity, b.status, b.detectedAt, blockedAt, b.expires, b.origin});
  }
  // Blocks each address one minute apart, the first the most recent.
  void blockAll(const std::vector<std::string>& ips) {
    // Counting down makes the target list follow the argument order, since the query sorts newest
    // first. There is room for 60 addresses, minutes 59 to 0; one more would write a negative
    // minute.
    int minute = 59;
    for (const auto& ip : ips) block({ip, Sprintf("2026-03-10 10:%02d:00", minute--)});
  }
  void whitelist(const std::string& cidr) { exec("INSERT INTO whitelist_ip (ip_cidr) VALUES (?)", {cidr}); }
  // Goes into the database, unlike the ini text given to compute(), which forms the configuration
  // of that one pass.
  void setting(const std::string& name, const std::string& value) {
    ASSERT_TRUE(config::SaveSetting(*db_, name, value).has_value());
  }

  Targets compute(std::string_view backend = "nftables", std::string_view setType = "",
                  const std::string& ini = "") {
    // A failed pass is recorded as a test failure and yields empty Targets, so the caller's later
    // checks still run.
    auto t = ComputeTargets(*db_, Cfg(ini), backend, setType, [] { return at(kNow); });
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t.value_or(Targets{});
  }

  // Members are destroyed in reverse order, so the database closes while its folder and the
  // namespace still exist.
  std::unique_ptr<FreshNetns> ns_;
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

const std::vector<std::string> kEightPieces = {"10.0.0.0/26",  "10.0.0.64/27",  "10.0.0.96/30", "10.0.0.101",
                                               "10.0.0.102/31", "10.0.0.104/29", "10.0.0.112/28", "10.0.0.128/25"};

TEST_F(TargetsTest, OneWhitelistedAddressSplitsABlockedNetworkIntoEightPrefixes) {
  block({"10.0.0.0/24", "2026-03-10 09:00:00"});
  whitelist("10.0.0.100");
  // The iptables default allows 8 fragments and only a higher count is refused, so these 8 just
  // fit.
  const Targets t = compute("iptables");
  EXPECT_THAT(t.List, ElementsAreArray(kEightPieces));
  EXPECT_THAT(*t.Skipped, IsEmpty());
  EXPECT_EQ(t.Covers.size(), 8u);
  // Only the first piece holds the start of a blocked entry. The other seven hold none and are
  // counted as 1, the lowest count a target gets.
  for (const auto& [target, n] : t.Covers) EXPECT_EQ(n, 1) << target;
  EXPECT_FALSE(warningIn(standing::kWhitelistFrag));
}

TEST_F(TargetsTest, FragmentLimit) {
  struct Case {
    const char* name;
    std::string backend;
    std::string ini;
    bool split;  // the pieces are enforced; otherwise the whole range is skipped
    int64_t limit;
  } cases[] = {
      {"iptables default", "iptables", "", false, 8},
      {"nftables default", "nftables", "", true, 32},
      {"exactly the limit", "iptables", "[blocklist]\nwhitelist_max_fragments = 14\n", true, 14},
      {"one under", "iptables", "[blocklist]\nwhitelist_max_fragments = 13\n", false, 13},
      {"zero keeps the default", "iptables", "[blocklist]\nwhitelist_max_fragments = 0\n", false, 8},
      {"negative keeps the default", "iptables", "[blocklist]\nwhitelist_max_fragments = -4\n", false, 8},
      {"word keeps the default", "nftables", "[blocklist]\nwhitelist_max_fragments = many\n", true, 32},
  };
  // Two whitelisted addresses, one in each half of the /24, leave 7 blocks per half and so 14
  // fragments. That is why a limit of 14 passes and 13 does not.
  block({"10.0.0.0/24", "2026-03-10 09:00:00"});
  block({"10.0.0.5", "2026-03-10 08:00:00"});
  whitelist("10.0.0.100");
  whitelist("10.0.0.200");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fragmentLimit(Cfg(c.ini), c.backend), c.limit);
    // A pass raises this warning but does not clear it, so without the reset a split case would
    // still see the one from the case before.
    standing::Set(standing::kWhitelistFrag, "");
    log::Capture logs;
    const Targets t = compute(c.backend, "", c.ini);
    if (c.split) {
      EXPECT_EQ(t.List.size(), 15u);  // 14 pieces and 10.0.0.5 on its own
      EXPECT_THAT(*t.Skipped, IsEmpty());
      EXPECT_FALSE(warningIn(standing::kWhitelistFrag));
      EXPECT_EQ(t.Covers.Find("10.0.0.0/26"), 2);  // the /24 and 10.0.0.5 start inside it
      // No entry starts between .64 and .95, so this is the minimum of 1 and not a match.
      EXPECT_EQ(t.Covers.Find("10.0.0.64/27"), 1);
      continue;
    }
    EXPECT_THAT(t.List, ElementsAre("10.0.0.5"));
    // Every entry starting inside the refused range gets a skip, and the detail names the range
    // that was given up, not the entry.
    EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"10.0.0.0/24", "fragments", "10.0.0.0/24"},
                                       SkipReason{"10.0.0.5", "fragments", "10.0.0.0/24"}));
    EXPECT_EQ(logs.Text(), Sprintf("WARNING [blocker] 10.0.0.0/24 split into 14 fragments by the whitelist (limit "
                                   "%d); skipping the whole range instead\n",
                                   c.limit));
    auto w = warningIn(standing::kWhitelistFrag);
    ASSERT_TRUE(w);
    EXPECT_THAT(argTexts(*w), ElementsAre("10.0.0.0/24", "14", std::to_string(c.limit)));
  }
}

TEST_F(TargetsTest, WhitelistedEntriesNameTheirWhitelist) {
  if (!ns_->Entered()) GTEST_SKIP() << "needs an interface of its own: " << ns_->Reason();
  IP("addr add 10.9.0.1/16 dev lo");
  whitelist("203.0.113.0/24");
  // Baseline entries are appended after the operator's and the source is stored per pair of
  // bounds, so the later loopback source replaces "user".
  whitelist("127.0.0.0/8");  // the same bounds as the loopback baseline, which wins
  setting("net.infra_ips", "198.51.100.4, 203.0.113.9");
  setting("net.hub_ip", R"({"192.0.2.50":"2026-03-01T00:00:00Z"})");
  setting("net.public_ip", "192.0.2.60");
  blockAll({"10.9.3.3", "198.51.100.4", "203.0.113.9", "127.0.0.5", "192.0.2.50", "192.0.2.60", "::1",
            "10.9.0.1", "198.51.100.5"});
  const Targets t = compute();
  EXPECT_THAT(t.List, ElementsAre("198.51.100.5"));
  // Only "hidden" and "user" are shown bare; other sources get the "auto:" prefix.
  EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"10.9.3.3", "whitelisted", "auto:interface"},
                                     SkipReason{"198.51.100.4", "whitelisted", "hidden"},
                                     SkipReason{"203.0.113.9", "whitelisted", "user"},
                                     SkipReason{"127.0.0.5", "whitelisted", "auto:loopback"},
                                     SkipReason{"192.0.2.50", "whitelisted", "auto:hub_ip"},
                                     SkipReason{"192.0.2.60", "whitelisted", "auto:public_ip"},
                                     SkipReason{"::1", "whitelisted", "auto:loopback"},
                                     SkipReason{"10.9.0.1", "whitelisted", "auto:interface"}));
  EXPECT_EQ(LastSkipped(), t.Skipped);  // shared, not copied
}

// Addresses that are never a packet's source stay out of every target,
// whatever origin blocked them and in either written form; a prefix holding
// one is cut around it.
TEST_F(TargetsTest, AddressesThatAreNoSourceAreNeverTargets) {
  struct Case {
    std::string ip, origin;
  } cases[] = {
      {"0.0.0.0", ""},    {"255.255.255.255", "grimlist"}, {"::", ""},         {"224.0.0.1", "grimlist"},
      {"ff02::1", ""},    {"::ffff:224.0.0.251", ""},      {"239.1.2.3", ""},  {"ff05::2", "grimlist"},
  };
  int minute = 59;
  std::vector<SkipReason> skips;
  // Each row is a minute older than the one before, so the skips come in the order of the cases.
  // The text keeps its written form, as with ::ffff:224.0.0.251.
  for (const auto& c : cases) {
    block({c.ip, Sprintf("2026-03-10 10:%02d:00", minute--), "high", c.origin});
    skips.push_back({c.ip, "whitelisted", "auto:not_a_source"});
  }
  block({"198.51.100.7", "2026-03-10 09:00:00"});
  block({"240.0.0.0/4", "2026-03-10 08:00:00"});
  skips.push_back({"255.255.255.255", "whitelisted", "auto:not_a_source"});  // again, under the prefix
  const Targets t = compute();
  std::vector<std::string> want = {"198.51.100.7"};
  for (auto& f : rangeToCIDRs(ipRange{kIPv4, 0xf0000000u, 0xfffffffeu, {}})) want.push_back(std::move(f));
  EXPECT_EQ(want.size(), 29u);
  EXPECT_THAT(t.List, ElementsAreArray(want));
  EXPECT_THAT(*t.Skipped, ElementsAreArray(skips));
}

TEST(NeverASource, WholeRangesOfAddressesThatAreNoSourceOnly) {
  for (const char* text : {"0.0.0.0", "255.255.255.255", "::", "224.0.0.1", "ff02::1", "::ffff:224.0.0.1",
                           "::ffff:0.0.0.0", "::ffff:255.255.255.255", "224.0.0.0/4", "239.1.0.0/16", "ff00::/8",
                           "0.0.0.0/32", "::/128"}) {
    EXPECT_TRUE(NeverASource(text)) << text;
  }
  for (const char* text : {"0.0.0.0/8", "0.0.0.1", "223.255.255.255", "240.0.0.1", "255.255.255.254", "::1",
                           "fe80::1", "0.0.0.0/0", "::/0", "192.0.2.1", "2001:db8::1", "junk", ""}) {
    EXPECT_FALSE(NeverASource(text)) << text;
  }
}

TEST_F(TargetsTest, AnEntryUnderABlockedPrefixIsSkippedThereAndOnItsOwn) {
  blockAll({"192.0.2.0/30", "192.0.2.1", "192.0.2.2"});
  whitelist("192.0.2.1");
  const Targets t = compute();
  // The /30 without .1 leaves .0 and .2/31. The separately blocked .2 is still listed, although
  // .2/31 already includes it, because overlapping targets are not merged.
  EXPECT_THAT(t.List, ElementsAre("192.0.2.0", "192.0.2.2/31", "192.0.2.2"));
  // The first skip comes from cutting the /30, the second from the entry itself.
  EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"192.0.2.1", "whitelisted", "user"},
                                     SkipReason{"192.0.2.1", "whitelisted", "user"}));
  EXPECT_THAT(t.Covers, UnorderedElementsAre(Pair("192.0.2.0", 1), Pair("192.0.2.2/31", 1), Pair("192.0.2.2", 1)));
}

TEST_F(TargetsTest, OnlyBlockedUnexpiredEntriesInOrderOfTheirBlockTime) {
  // Expiry one second after the clock keeps .2, while expiry at the clock or before drops .3 and
  // .4. The empty and NULL block times of .7 and .8 sort by detected_at, 09:30 and 08:00, which
  // puts them first and last.
  const std::vector<Block> rows = {
      {"198.51.100.1", "2026-03-10 09:00:00"},
      {"198.51.100.2", "2026-03-10 09:00:01", "medium", "", "2026-03-10 12:00:01"},
      {"198.51.100.3", "2026-03-10 09:00:02", "medium", "", kNow},
      {"198.51.100.4", "2026-03-10 09:00:03", "medium", "", "2026-03-09 12:00:00"},
      {"198.51.100.5", "2026-03-10 09:00:04", "medium", "", std::nullopt, "unblocked"},
      {"198.51.100.6", "2026-03-10 09:00:05", "medium", "", std::nullopt, "expired"},
      {"198.51.100.7", "", "medium", "", std::nullopt, "blocked", "2026-03-10 09:30:00"},
      {"198.51.100.8", "NULL", "medium", "", std::nullopt, "blocked", "2026-03-10 08:00:00"},
  };
  for (const auto& r : rows) block(r);
  EXPECT_THAT(compute().List, ElementsAre("198.51.100.7", "198.51.100.2", "198.51.100.1", "198.51.100.8"));
}

TEST_F(TargetsTest, TargetsAreCanonicalAndCountTheEntriesInside) {
  // Host bits are cleared, a /32 becomes a plain address and a mapped address becomes IPv4. Text
  // that is no address, including one with a leading space, passes through as written.
  blockAll({"10.0.0.7/32", "10.1.2.3/8", "10.2.0.0/16", "::ffff:198.51.100.9", "2001:DB8::1", "not-an-ip",
            " 198.51.100.10", "10.0.0.7"});
  const Targets t = compute();
  EXPECT_THAT(t.List, ElementsAre("10.0.0.7", "10.0.0.0/8", "10.2.0.0/16", "198.51.100.9", "2001:db8::1",
                                  "not-an-ip", " 198.51.100.10", "10.0.0.7"));
  EXPECT_THAT(t.Covers, UnorderedElementsAre(Pair("10.0.0.7", 2), Pair("10.0.0.0/8", 4), Pair("10.2.0.0/16", 1),
                                             Pair("198.51.100.9", 1), Pair("2001:db8::1", 1),
                                             Pair("not-an-ip", 1), Pair(" 198.51.100.10", 1)));
  EXPECT_THAT(*t.Skipped, IsEmpty());
}

TEST_F(TargetsTest, BackendFilters) {
  blockAll({"198.51.100.0/24", "198.51.100.7", "2001:db8::1", "bad:entry", "junk"});
  {
    log::Capture logs;
    const Targets t = compute("ipset", "hash:ip");
    EXPECT_THAT(t.List, ElementsAre("198.51.100.7", "junk"));
    // The prefix filter runs before the IPv6 filter, and the skips follow that order. The IPv6
    // filter looks only for a colon, so the unparsable "bad:entry" is refused while "junk" passes.
    EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"198.51.100.0/24", "unsupported-cidr", "hash:ip"},
                                       SkipReason{"2001:db8::1", "unsupported-ipv6", "ipset"},
                                       SkipReason{"bad:entry", "unsupported-ipv6", "ipset"}));
    EXPECT_EQ(logs.Text(),
              "WARNING [blocker] 1 prefix target(s) NOT enforced: this kernel's ip_set carries hash:ip (single "
              "addresses) only; block the individual addresses instead\n");
  }
  {
    log::Capture logs;
    const Targets t = compute("ipset", "hash:net");
    // With hash:net the prefix stays. The two texts with a colon are still refused, but without a
    // log line.
    EXPECT_THAT(t.List, ElementsAre("198.51.100.0/24", "198.51.100.7", "junk"));
    EXPECT_EQ(t.Skipped->size(), 2u);
    EXPECT_EQ(logs.Text(), "");
  }
}

TEST_F(TargetsTest, CapacityKeepsTheMostRecentBlocks) {
  blockAll({"198.51.100.1", "198.51.100.2", "198.51.100.3"});
  {
    log::Capture logs;
    // A limit equal to the number of targets is not a cut: nothing is dropped or logged, and
    // EnforcedSince keeps its zero value.
    const Targets t = compute("iptables", "", "[blocklist]\niptables_max_rules = 3\n");
    EXPECT_EQ(t.List.size(), 3u);
    EXPECT_EQ(logs.Text(), "");
    const BackendStatus s = Status();
    EXPECT_EQ(std::tie(s.Limit, s.Enforced, s.Dropped, s.Truncated), std::make_tuple(3, 3, 0, false));
    EXPECT_EQ(s.EnforcedSince, TimePoint{});
  }
  log::Capture logs;
  const Targets t = compute("iptables", "", "[blocklist]\niptables_max_rules = 2\n");
  EXPECT_THAT(t.List, ElementsAre("198.51.100.1", "198.51.100.2"));
  EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"198.51.100.3", "capacity", "iptables_max_rules"}));
  EXPECT_EQ(logs.Text(),
            "ERROR [blocker] blocklist exceeds the iptables capacity limit (2): enforcing the 2 most recently blocked "
            "targets, 1 NOT enforced (still recorded in the database). Raise [blocklist] iptables_max_rules, or "
            "shorten block TTLs so old entries expire out of the list.\n"
            "ERROR [blocker] oldest unenforced targets: [198.51.100.3]\n");
  const BackendStatus s = Status();
  EXPECT_EQ(std::tie(s.Limit, s.Enforced, s.Dropped, s.Truncated), std::make_tuple(2, 2, 1, true));
  // The block time of the oldest target kept, .2 at 10:58, and not that of the dropped one at
  // 10:57.
  EXPECT_EQ(s.EnforcedSince, at("2026-03-10 10:58:00"));
}

TEST_F(TargetsTest, CapacityLogListsTenOldestThenAnEllipsis) {
  std::vector<std::string> ips;
  for (int i = 1; i <= 13; ++i) ips.push_back("198.51.100." + std::to_string(i));
  blockAll(ips);
  log::Capture logs;
  // One of 13 is kept and 12 are dropped. The log names ten and ends with an ellipsis, while the
  // skip list holds all 12.
  const Targets t = compute("nftables", "", "[blocklist]\nnft_max_elements = 1\n");
  EXPECT_THAT(t.List, ElementsAre("198.51.100.1"));
  EXPECT_EQ(t.Skipped->size(), 12u);
  EXPECT_TRUE(logs.Contains("ERROR [blocker] oldest unenforced targets: [198.51.100.2 198.51.100.3 198.51.100.4 "
                            "198.51.100.5 198.51.100.6 198.51.100.7 198.51.100.8 198.51.100.9 198.51.100.10 "
                            "198.51.100.11 ...]\n"))
      << logs.Text();
}

TEST_F(TargetsTest, CapacityTieBreaks) {
  const std::string same = "2026-03-10 10:00:00";
  // The cases follow the order of comparison: block time, then severity rank, then own block
  // before feed block. Only the origin "grimlist" is the feed, so "seed" counts as the operator's
  // own. Day 32 still sorts as text but gives no time, so it loses even to a block from 2020.
  struct Case {
    const char* name;
    std::vector<Block> rows;
    std::string kept;
  } cases[] = {
      {"later block", {{"198.51.100.1", "2026-03-10 09:00:00", "high"}, {"198.51.100.2", same, "low"}}, "198.51.100.2"},
      {"higher severity", {{"198.51.100.1", same, "medium"}, {"198.51.100.2", same, "high"}}, "198.51.100.2"},
      {"lower severity", {{"198.51.100.1", same, "low"}, {"198.51.100.2", same, "medium"}}, "198.51.100.2"},
      {"own block over the feed's",
       {{"198.51.100.1", same, "high", "grimlist"}, {"198.51.100.2", same, "high", "seed"}},
       "198.51.100.2"},
      {"unreadable block time ranks oldest", {{"198.51.100.1", "2026-03-32 10:00:00"}, {"198.51.100.2", "2020-01-01 00:00:00"}},
       "198.51.100.2"},
  };
  const std::string ini = "[blocklist]\nnft_max_elements = 1\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM malicious_ip");
    for (const auto& r : c.rows) block(r);
    EXPECT_THAT(compute("nftables", "", ini).List, ElementsAre(c.kept));
  }
  // Equal in every way: the one earlier in the list stays.
  exec("DELETE FROM malicious_ip");
  block({"198.51.100.1", same, "high", "grimlist"});
  block({"198.51.100.2", same, "high", "grimlist"});
  // The query does not settle the order of equal block times, so an uncut pass supplies it and the
  // cut pass must keep its first target.
  const auto order = compute().List;
  ASSERT_EQ(order.size(), 2u);
  EXPECT_THAT(compute("nftables", "", ini).List, ElementsAre(order[0]));
}

// Pieces of a split prefix rank by the blocked addresses inside them; one
// holding none ranks as having no block time and goes first.
TEST_F(TargetsTest, CapacityRanksPiecesByTheAddressesInside) {
  block({"192.0.2.3", "2026-03-10 11:00:00", "low"});
  block({"203.0.113.5", "2026-03-10 10:00:00"});
  block({"192.0.2.0/30", "2026-03-10 09:00:00", "high"});
  whitelist("192.0.2.1");
  EXPECT_THAT(compute().List, ElementsAre("192.0.2.3", "203.0.113.5", "192.0.2.0", "192.0.2.2/31"));
  const Targets t = compute("nftables", "", "[blocklist]\nnft_max_elements = 2\n");
  EXPECT_THAT(t.List, ElementsAre("192.0.2.3", "192.0.2.2/31"));
  EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"203.0.113.5", "capacity", "nft_max_elements"},
                                     SkipReason{"192.0.2.0/30", "capacity", "nft_max_elements"}));
  EXPECT_THAT(t.Covers, UnorderedElementsAre(Pair("192.0.2.3", 1), Pair("192.0.2.2/31", 1)));
  EXPECT_EQ(Status().EnforcedSince, at("2026-03-10 11:00:00"));
}

TEST_F(TargetsTest, ADroppedPieceHoldingNoEntryIsSkippedItself) {
  block({"198.51.100.7", "2026-03-10 11:00:00"});
  block({"192.0.2.0/30", "2026-03-10 09:00:00"});
  // Whitelisting the first address makes the /30 itself count as whitelisted, since an entry is
  // judged by where it starts, though .1 and .2/31 remain as targets.
  whitelist("192.0.2.0");
  const Targets t = compute("nftables", "", "[blocklist]\nnft_max_elements = 1\n");
  EXPECT_THAT(t.List, ElementsAre("198.51.100.7"));
  EXPECT_THAT(*t.Skipped, ElementsAre(SkipReason{"192.0.2.0/30", "whitelisted", "user"},
                                     SkipReason{"192.0.2.1", "capacity", "nft_max_elements"},
                                     SkipReason{"192.0.2.2/31", "capacity", "nft_max_elements"}));
}

// Random blocklists of overlapping addresses and prefixes, some written in
// other forms: every covers count and every capacity skip agrees with a walk
// over the whole blocked list, and each distinct target has one count.
TEST_F(TargetsTest, CoversAndCapacitySkipsAgreeWithAWalkOverTheList) {
  // The fixed seed repeats the same rounds on every run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  log::Capture quiet;
  for (int round = 0; round < 20; ++round) {
    exec("DELETE FROM malicious_ip");
    exec("DELETE FROM whitelist_ip");
    std::set<std::string> texts;
    // The texts are distinct, but two can still mean the same address, such as a plain and a
    // mapped form. That is how repeated targets arise.
    while (texts.size() < 60) {
      const std::string a = "198.51.100." + std::to_string(pick(64));
      switch (pick(5)) {
        // Lengths run from /26 to /32, and the address is not masked, so host bits are often set.
        case 0: texts.insert(a + "/" + std::to_string(26 + pick(7))); break;
        case 1: texts.insert("::ffff:" + a); break;
        case 2: texts.insert("2001:db8::" + std::to_string(pick(40))); break;
        default: texts.insert(a);
      }
    }
    int minute = 0;
    for (const auto& t : texts) {
      // Each text has its own minute, so no two blocks tie and both passes see the same order.
      block({t, Sprintf("2026-03-09 %02d:%02d:00", 10 + minute / 60, minute % 60)});
      ++minute;
    }
    whitelist("198.51.100." + std::to_string(pick(64)));
    const Targets all = compute();
    // Entries whose first address lies inside a target's range.
    auto walk = [&](const std::string& target) {
      std::vector<std::string> in;
      auto r = parseTarget(target);
      for (const auto& e : texts) {
        auto er = parseTarget(e);
        // An entry belongs to a target when its first address lies inside it, even if its range
        // reaches beyond.
        if (r && er && r->contains(er->family, er->start)) in.push_back(e);
      }
      return in;
    };
    std::set<std::string> distinct(all.List.begin(), all.List.end());
    ASSERT_EQ(all.Covers.size(), distinct.size());
    for (const auto& [target, n] : all.Covers) {
      // Pieces that hold no entry still count as 1.
      EXPECT_EQ(n, std::max<int64_t>(1, static_cast<int64_t>(walk(target).size()))) << target;
    }
    const Targets cut = compute("nftables", "", "[blocklist]\nnft_max_elements = 20\n");
    // Each dropped copy of a target stands for the entries inside it.
    std::multiset<std::string> dropped(all.List.begin(), all.List.end());
    // Erases a single copy. Erasing by value would remove every equal target and hide the dropped
    // copies of one that was partly kept.
    for (const auto& t : cut.List) dropped.erase(dropped.find(t));
    std::multiset<std::string> want, got;
    for (const auto& t : dropped) {
      auto in = walk(t);
      if (in.empty()) in.push_back(t);
      want.insert(in.begin(), in.end());
    }
    for (const auto& sk : *cut.Skipped) {
      // Whitelist skips occur in this pass as well and do not belong to the comparison.
      if (sk.Reason == "capacity") got.insert(sk.Target);
    }
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// The capacity cut ranks by one packed number per target; it must order
// exactly as byNewestFirst with the position as the last word.
TEST(ApplyCapacity, OrdersAsByNewestFirstThenPosition) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Covers the zero time, times next to the epoch, two times a second apart and one far ahead,
  // which exercise the bias and the one-second resolution of the packed time.
  const TimePoint times[] = {TimePoint{}, at("1969-12-31 23:59:59"), at("2026-03-10 10:00:00"),
                             at("2026-03-10 10:00:01"), at("2261-01-01 00:00:00")};
  // The empty and the unknown severity rank the same as "medium".
  const char* severities[] = {"low", "medium", "high", "", "odd"};
  for (int round = 0; round < 200; ++round) {
    const size_t n = 1 + static_cast<size_t>(pick(12));
    std::vector<TargetInfo> info(n);
    std::vector<size_t> position(n);
    for (size_t i = 0; i < n; ++i) {
      info[i] = {times[pick(5)], severities[pick(5)], pick(2) == 0};
      position[i] = i;
      if (i > 0 && pick(4) == 0) {  // a repeated text: same facts, both at the later place
        info[i] = info[i - 1];
        // Mirrors what lastPositions does for a repeated text: the earlier copy takes the later
        // position, so the two tie and only the index separates them.
        position[i - 1] = i;
      }
    }
    std::vector<size_t> want(n);
    for (size_t i = 0; i < n; ++i) want[i] = i;
    // Being stable, this sort leaves full ties in index order, which matches the index in the
    // lowest bits of the packed key.
    std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) {
      if (int c = byNewestFirst(info[a], info[b]); c != 0) return c < 0;
      return position[a] < position[b];
    });
    const int64_t limit = 1 + pick(static_cast<int>(n));
    const capacityCut cut = applyCapacity(position, limit, info);
    // The kept indexes come back in list order and must be ranked again before the comparison. The
    // dropped ones are already in rank order and can be appended directly.
    std::vector<size_t> got = cut.kept;
    std::stable_sort(got.begin(), got.end(), [&](size_t a, size_t b) {
      if (int c = byNewestFirst(info[a], info[b]); c != 0) return c < 0;
      return position[a] < position[b];
    });
    got.insert(got.end(), cut.dropped.begin(), cut.dropped.end());
    if (static_cast<size_t>(limit) < n) {
      ASSERT_EQ(got, want) << "round " << round;
    } else {
      EXPECT_TRUE(cut.dropped.empty());
    }
    EXPECT_TRUE(std::is_sorted(cut.kept.begin(), cut.kept.end()));
  }
}

TEST(CapacityLimit, ConfigurationValues) {
  // Zero is a valid value, while a negative, signed, non-numeric or overflowing one falls back to
  // the default. "none" reads no key at all, and an unknown backend reads the nft key.
  struct Case {
    const char* backend;
    const char* ini;
    int64_t want;
  } cases[] = {
      {"ipset", "", 65536},
      {"ipset", "ipset_max_elements = 0", 0},
      {"ipset", "ipset_max_elements = -1", 65536},
      {"ipset", "ipset_max_elements = lots", 65536},
      {"ipset", "ipset_max_elements = +5", 65536},
      {"ipset", "ipset_max_elements = 12", 12},
      {"iptables", "", 2000},
      {"iptables", "iptables_max_rules = 50", 50},
      {"nftables", "", 100000},
      {"nftables", "nft_max_elements = 0", 0},
      {"nftables", "nft_max_elements = 99999999999999999999", 100000},
      {"none", "nft_max_elements = 5", 0},
      {"other", "nft_max_elements = 7", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapacityLimit(Cfg(std::string("[blocklist]\n") + c.ini + "\n"), c.backend), c.want)
        << c.backend << " " << c.ini;
  }
}

TEST_F(TargetsTest, LimitZeroMeansNoLimit) {
  blockAll({"198.51.100.1", "198.51.100.2", "198.51.100.3"});
  EXPECT_EQ(compute("ipset", "hash:net", "[blocklist]\nipset_max_elements = 0\n").List.size(), 3u);
  const BackendStatus s = Status();
  EXPECT_EQ(std::tie(s.Limit, s.Enforced, s.Dropped, s.Truncated), std::make_tuple(0, 3, 0, false));
}

TEST_F(TargetsTest, AFailedQueryChangesNothing) {
  blockAll({"198.51.100.1", "198.51.100.2"});
  whitelist("198.51.100.2");
  // Leaves a skip list and status figures behind, so the failing passes have something they could
  // wrongly overwrite.
  const Targets before = compute("nftables", "", "[blocklist]\nnft_max_elements = 1\n");
  ASSERT_EQ(before.Skipped->size(), 1u);
  const BackendStatus status = Status();

  struct Case {
    const char* drop;
    // The blocked query runs before the whitelist query, so the whitelist table has to be dropped
    // first. In the other order both cases would fail on the blocked query.
    const char* prefix;
  } cases[] = {{"DROP TABLE whitelist_ip", "query whitelist ips: "}, {"DROP TABLE malicious_ip", "query blocked ips: "}};
  for (const auto& c : cases) {
    exec(c.drop);
    standing::Set(standing::kPublicIPUnknown, "");
    auto t = ComputeTargets(*db_, Cfg(""), "nftables", "", [] { return at(kNow); });
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(HasPrefix(t.error().message(), c.prefix)) << t.error().message();
    EXPECT_EQ(*LastSkipped(), *before.Skipped);
    EXPECT_EQ(Status(), status);
    // Both queries come before the step that sets this warning, so a failed pass leaves the slot
    // cleared.
    EXPECT_FALSE(warningIn(standing::kPublicIPUnknown));
  }
}

TEST_F(TargetsTest, PublicAddressWarning) {
  struct Case {
    const char* ini;
    bool raised;
  } cases[] = {
      {"", true},
      {"[blocklist]\npublic_ip = 203.0.113.77\n", false},
      {"[blocklist]\npublic_ip = auto\n", true},  // not an address: not known
  };
  for (const auto& c : cases) {
    // Each pass sets or clears the slot, so the second case also shows that a known address takes
    // back the warning raised by the first.
    compute("nftables", "", c.ini);
    EXPECT_EQ(warningIn(standing::kPublicIPUnknown).has_value(), c.raised) << c.ini;
  }
  blockAll({"203.0.113.77", "203.0.113.78"});
  EXPECT_THAT(compute("nftables", "", "[blocklist]\npublic_ip = 203.0.113.77\n").Skipped,
              ::testing::Pointee(ElementsAre(SkipReason{"203.0.113.77", "whitelisted", "auto:public_ip"})));
}

TEST(BlockerCatalog, WarningKeysHaveEnglishTexts) {
  for (std::string_view key : {kKeyPublicIPUnknown, kKeyWhitelistFrag}) {
    const std::string en = i18n::T("en", key);
    // A text equal to its key is taken to mean that the catalog has no entry for it.
    EXPECT_NE(en, key);
    EXPECT_FALSE(en.empty());
  }
}

// Readers get whole copies while another thread computes.
TEST_F(TargetsTest, ReadersGetCopiesWhileAnotherThreadComputes) {
  blockAll({"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.4", "198.51.100.5"});
  // Five blocks give the figures (2, 2, 3) under this limit and (4, 4, 1) under the other. A
  // reader seeing a mix such as (2, 4, 1) would have caught a half-written record.
  const std::string twoKept = "[blocklist]\nnft_max_elements = 2\n";
  const std::string fourKept = "[blocklist]\nnft_max_elements = 4\n";
  log::Capture quiet;
  // The reader may run before the writer's first pass, so the state left from before is accepted
  // too.
  const BackendStatus first = Status();
  const size_t firstSkipped = LastSkipped()->size();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      auto t = ComputeTargets(*db_, Cfg(i % 2 ? twoKept : fourKept), "nftables", "", [] { return at(kNow); });
      ASSERT_TRUE(t.has_value());
      recordStatus(BackendStatus{i % 2 ? "nftables" : "none", i % 2 == 0, i % 2 ? "" : "probe failed", ""});
    }
    done = true;
  });
  while (!done) {
    const BackendStatus s = Status();
    // Figures and backend are checked apart because the writer records them in separate calls, so
    // a reader may see the figures of one round with the backend of another.
    const auto figures = std::make_tuple(s.Limit, s.Enforced, s.Dropped);
    EXPECT_TRUE(figures == std::make_tuple(2, 2, 3) || figures == std::make_tuple(4, 4, 1) ||
                figures == std::make_tuple(first.Limit, first.Enforced, first.Dropped))
        << s.Limit << " " << s.Enforced << " " << s.Dropped;
    EXPECT_TRUE((s.Backend == "nftables" && s.Reason.empty() && !s.Fallback) ||
                (s.Backend == "none" && s.Reason == "probe failed" && s.Fallback) ||
                (s.Backend == first.Backend && s.Reason == first.Reason && s.Fallback == first.Fallback));
    // The shared pointer keeps this list alive while the writer swaps in the next one.
    const auto skipped = LastSkipped();
    EXPECT_TRUE(skipped->size() == firstSkipped || skipped->size() == 3 || skipped->size() == 1) << skipped->size();
  }
  writer.join();
}

}  // namespace
}  // namespace qv::blocker
