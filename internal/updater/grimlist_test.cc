// The threat-address feed on a real database, with snapshots signed here by
// the tests' feed key (this binary trusts it through qv_updater_testkey).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/scoped_tz.h"
#include "internal/rules/rules.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"
#include "tests/feed.h"

namespace qv::updater {
namespace {

using store::testing::Scalar;
using namespace std::chrono_literals;

// Applies signed feed snapshots to a temporary database and checks the counts, the blocks, the log
// line, the files fetched and the exact error of a refusal. The Feed fixture fixes zone and clock
// and sends snapshots through CheckAndApplyGrimlistFrom, which asks for the manifest, then the
// data, then the signature, so the number of files asked for shows how far a run got. The
// equivalence tests call applyGrimlist directly and hold it against plainApply, a slow model that
// works row by row, comparing the results through appliedRows. Blocks carry local time and feed
// records RFC 3339, so the zone must be set before any time is built.
TimePoint local(int y, int mo, int d, int h, int mi = 0, int s = 0) { return *LocalFromFields(y, mo, d, h, mi, s); }

// Member order matters: tz_ stands before now_ because now_ starts from a local time, and dir_
// stands before db_ so that the database object is destroyed before the directory it lives in.
class Feed : public ::testing::Test {
 protected:
  // Noon in Taipei is 04:00 UTC. An expiry of midnight UTC therefore shows up in a block as 08:00
  // local time, which the expectations below rely on.
  Feed() : tz_("Asia/Taipei"), now_(local(2026, 12, 17, 12)) {
    db_ = store::testing::MustOpen(dir_.File("q.db"));
  }

  // Runs one snapshot through the full path. asked_ is cleared first, so afterwards it lists just
  // this call's fetches, in order; the files are served from the copy in snap_, so the caller's
  // snapshot is left alone.
  Result<FeedResult> apply(const feedtest::Snapshot& s) {
    asked_.clear();
    snap_ = s;
    return CheckAndApplyGrimlistFrom(*db_, feedtest::Fetcher(snap_.files, &asked_), log::Line);
  }

  // Seeds a block that did not come through apply. Severity is fixed at high and evidence is not
  // set, which is why such rows read back through block() as "SQLI|high|blocked|NULL||NULL". A
  // failed ASSERT_TRUE here leaves this helper, not the test that called it.
  void row(std::string_view ip, std::string_view rule, std::string_view status, std::string_view origin,
           std::optional<std::string> expires = std::nullopt) {
    ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, "
                          "blocked_at, expires_at, origin) VALUES (?, ?, 'high', ?, qv_now(), qv_now(), ?, ?)",
                          {ip, rule, status, expires, origin}));
  }
  // Joins a block's fields with '|' so that one comparison covers them. In SQL, joining NULL to a
  // text gives NULL, so the nullable columns go through IFNULL; otherwise one NULL would wipe out
  // the whole line. An address without a row gives "", which the tests use to assert that nothing
  // was blocked.
  std::string block(std::string_view ip) {
    return Scalar(*db_,
                  "SELECT rule_code || '|' || severity || '|' || status || '|' || IFNULL(expires_at, 'NULL') || '|' || "
                  "origin || '|' || IFNULL(evidence, 'NULL') FROM malicious_ip WHERE client_ip = ?",
                  {ip});
  }
  // The feed's own record of an address, as opposed to the block made from it. The counts are
  // wrapped because a record may lack them, and NULL must be told apart from 0.
  std::string stored(std::string_view ip) {
    return Scalar(*db_,
                  "SELECT IFNULL(hit_count, 'NULL') || '|' || IFNULL(agent_count, 'NULL') || '|' || confidence || '|' "
                  "|| severity || '|' || expires_at FROM grimlist WHERE ip = ?",
                  {ip});
  }

  const std::string key_ = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
  store::testing::TempDir dir_;
  ScopedTZ tz_;
  FakeNow now_;
  std::unique_ptr<store::DB> db_;
  feedtest::Snapshot snap_;
  std::vector<std::string> asked_;
};

using feedtest::Line;

// The first snapshot: every kind of record once.
std::vector<std::string> firstLines() {
  // Line takes address, expiry, confidence and severity. Left out, they come to
  // 2030-01-01T00:00:00Z, high and high, with 12 hits, 3 agents and the category scanner, as the
  // stored rows checked below show. The last address is deliberately not in canonical form.
  return {
      Line("203.0.113.1", "2027-01-01T00:00:00Z"),
      Line("203.0.113.2", "", "medium", ""),
      Line("203.0.113.3", "soon"),
      Line("192.168.1.5"),                                  // whitelisted (the LAN row)
      Line("203.0.113.5", "2026-12-01T00:00:00Z"),          // expired
      Line("198.51.100.6"),                                 // detection blocked it
      Line("203.0.113.7", "2030-01-01T00:00:00Z", "low", "critical"),
      R"({"ip":"203.0.113.8","confidence":"medium","category":"brute force"})",  // no counts
      Line("2001:DB8:0::6"),                                // an operator unblocked 2001:db8::6
  };
}

// Starts from blocks that the feed must leave alone, then applies nine records. Five become blocks
// (.1, .2, .3, .7 and .8); four are skipped: the whitelisted one, the expired one and the two
// addresses that already have a row. A skipped record is still stored in grimlist, so both tables
// have to be checked.
TEST_F(Feed, FirstSnapshotBlocksWhatItAccepts) {
  row("198.51.100.6", "SQLI", "blocked", "");
  row("2001:db8::6", "SCAN", "unblocked", "");
  // A feed row this host's own rules blocked again (detection never writes origin).
  row("203.0.113.20", "SQLI", "blocked", "grimlist");
  // The capture has to exist before apply runs, since the summary line is written during that
  // call.
  log::Capture cap;
  auto r = apply(feedtest::Make("1.0", firstLines(), key_, "2026-12-17T03:00:00Z"));
  ASSERT_TRUE(r) << r.error().message();
  // After the version come entries, blocked, reclaimed, expired and skipped, then the manifest's
  // time. Entries equals blocked plus skipped, here 9 = 5 + 4; reclaimed and expired count older
  // blocks that were lifted.
  EXPECT_EQ(*r, (FeedResult{"1.0", 9, 5, 0, 0, 4, "2026-12-17T03:00:00Z"}));
  EXPECT_TRUE(cap.Contains("INFO: [grimlist] v1.0 applied: 9 entries, 5 blocked, 0 reclaimed, 0 expired, 4 skipped\n"));
  EXPECT_EQ(asked_, (std::vector<std::string>{"grimlist.json", "grimlist.jsonl.gz", "grimlist.sig"}));

  // Every record is stored, canonical addresses and absent counts as NULL.
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM grimlist"), "9");
  // The stored record keeps the feed's own severity, critical, although the block made from it
  // falls back to medium.
  EXPECT_EQ(stored("203.0.113.7"), "12|3|low|critical|2030-01-01T00:00:00Z");
  EXPECT_EQ(stored("203.0.113.8"), "NULL|NULL|medium||");
  EXPECT_EQ(stored("2001:db8::6"), "12|3|high|high|2030-01-01T00:00:00Z");

  const std::string ev = "threat address database: scanner, confidence ";
  EXPECT_EQ(block("203.0.113.1"), "GRL|high|blocked|2027-01-01 08:00:00|grimlist|" + ev + "high") << "local time";
  EXPECT_EQ(block("203.0.113.2"), "GRL|medium|blocked|NULL|grimlist|" + ev + "medium") << "empty expiry and severity";
  EXPECT_EQ(block("203.0.113.3"), "GRL|high|blocked|NULL|grimlist|" + ev + "high") << "unreadable expiry";
  EXPECT_EQ(block("203.0.113.7"), "GRL|medium|blocked|2030-01-01 08:00:00|grimlist|" + ev + "low")
      << "an unknown severity blocks as medium";
  EXPECT_EQ(block("203.0.113.8"), "GRL|medium|blocked|NULL|grimlist|threat address database: brute force, "
                                  "confidence medium");
  EXPECT_EQ(block("192.168.1.5"), "") << "whitelisted";
  EXPECT_EQ(block("203.0.113.5"), "") << "expired";
  EXPECT_EQ(block("198.51.100.6"), "SQLI|high|blocked|NULL||NULL") << "left as detection made it";
  EXPECT_EQ(block("2001:db8::6"), "SCAN|high|unblocked|NULL||NULL") << "an operator's unblock stands";
  // The record spelled 2001:DB8:0::6 has to meet the existing row for 2001:db8::6. A second row
  // under another spelling would get round the operator's unblock.
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM malicious_ip WHERE client_ip LIKE '2001%'"), "1");
  EXPECT_EQ(block("203.0.113.20"), "SQLI|high|blocked|NULL|grimlist|NULL") << "a local block is not the feed's";

  EXPECT_EQ(CurrentGrimlistVersion(*db_), "1.0");
  // The time of application is local time from the fixed clock, while the feed's own time is kept
  // as the text the manifest gave.
  EXPECT_EQ(Scalar(*db_, "SELECT updated_at FROM agg_state WHERE name = 'grimlist_version'"), "2026-12-17 12:00:00");
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'grimlist.generated_at'"),
            "2026-12-17T03:00:00Z");
}

// An equal or older version ends the run after the manifest. "v1.0.0" counts as equal to "1.0", so
// versions are compared by value and not as text. The snapshots offered carry a new address and a
// newer time, and neither may reach the tables.
TEST_F(Feed, SameVersionFetchesOnlyTheManifest) {
  ASSERT_TRUE(apply(feedtest::Make("1.0", firstLines(), key_)));
  const std::string before = feedtest::Tables(*db_);
  now_.Set(local(2027, 6, 1, 0));  // blocks have expired since: they wait for a newer snapshot
  for (std::string v : {"1.0", "v1.0.0", "0.9"}) {
    auto r = apply(feedtest::Make(v, {Line("203.0.113.99")}, key_, "2027-05-30T00:00:00Z"));
    ASSERT_TRUE(r) << r.error().message();
    // The result still reports the version and time that were offered, with zero counts, even
    // though nothing of them is stored.
    EXPECT_EQ(*r, (FeedResult{v, 0, 0, 0, 0, 0, "2027-05-30T00:00:00Z"})) << v;
    EXPECT_EQ(asked_, std::vector<std::string>{"grimlist.json"}) << v;
  }
  EXPECT_EQ(feedtest::Tables(*db_), before);
}

TEST_F(Feed, NewerSnapshotLiftsWhatItNoLongerBacks) {
  row("203.0.113.20", "SQLI", "blocked", "grimlist");
  ASSERT_TRUE(apply(feedtest::Make("1.0", firstLines(), key_)));
  // A fleet revival keeps the feed's origin on a block of its own.
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET rule_code = 'FLEET' WHERE client_ip = '203.0.113.3'"));
  // An operator unblocked one feed block.
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET status = 'unblocked', unblocked_by = 'admin' "
                        "WHERE client_ip = '203.0.113.8'"));

  now_.Set(local(2027, 1, 2, 12));  // 203.0.113.1's own block ended at 2027-01-01 08:00
  log::Capture cap;
  auto r = apply(feedtest::Make("1.1",
                                {
                                    Line("203.0.113.1", "2030-01-01T00:00:00Z"),  // listed, its block expired
                                    Line("192.168.1.5"),                          // whitelisted again
                                    Line("203.0.113.7", "2026-12-20T00:00:00Z"),  // listed but expired
                                    Line("203.0.113.8"),                          // operator-unblocked
                                    Line("203.0.113.9"),                          // new
                                },
                                key_));
  ASSERT_TRUE(r) << r.error().message();
  // Lifted: 203.0.113.2, 198.51.100.6, 2001:db8::6 (dropped) and .7 (record
  // expired) reclaimed, .1 expired.
  EXPECT_EQ(*r, (FeedResult{"1.1", 5, 1, 4, 1, 4, "2026-12-17T12:00:00Z"}));
  EXPECT_TRUE(cap.Contains("v1.1 applied: 5 entries, 1 blocked, 4 reclaimed, 1 expired, 4 skipped"));
  for (std::string ip : {"203.0.113.1", "203.0.113.2", "203.0.113.7", "198.51.100.6", "2001:db8::6"}) {
    EXPECT_EQ(Scalar(*db_, "SELECT status || '|' || unblocked_at FROM malicious_ip WHERE client_ip = ?", {ip}),
              "unblocked|2027-01-02 12:00:00")
        << ip;
  }
  // Twelve characters reach just into the status, enough to tell a feed block with high severity
  // from no row at all.
  EXPECT_EQ(block("203.0.113.9").substr(0, 12), "GRL|high|blo");
  EXPECT_EQ(Scalar(*db_, "SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.8'"), "unblocked");
  EXPECT_EQ(Scalar(*db_, "SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.3'"), "blocked")
      << "not listed, but revived by the fleet";
  EXPECT_EQ(Scalar(*db_, "SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.20'"), "blocked");
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM grimlist"), "5");
  EXPECT_EQ(CurrentGrimlistVersion(*db_), "1.1");
}

// Each case must fail with its exact message, at the expected fetch, and leave the tables as
// version 1.0 left them. The cases share one database, so a case that changed something would also
// spoil those after it.
TEST_F(Feed, RefusalsChangeNothing) {
  ASSERT_TRUE(apply(feedtest::Make("1.0", firstLines(), key_)));
  const std::string before = feedtest::Tables(*db_);
  using feedtest::Snapshot;
  // The three builders below differ in what they break: make signs well-formed lines, gz signs any
  // text after compressing it, and resigned swaps the signature file and leaves manifest and data
  // intact.
  const std::vector<std::string> good = {Line("203.0.113.50"), Line("203.0.113.51")};
  auto make = [&](std::vector<std::string> lines) { return feedtest::Make("2.0", lines, key_); };
  auto gz = [&](std::string text) { return feedtest::MakeRaw("2.0", qv::testing::Gzip(text), key_); };
  auto resigned = [&](Snapshot s, std::string sig) {
    s.sig() = std::move(sig);
    return s;
  };
  // Flipping one bit after the manifest was made leaves the manifest's digest describing other
  // bytes, so the run stops before it asks for the signature.
  Snapshot changed = make(good);
  changed.data().back() ^= 1;
  // A 9 MiB data file as the hub's download limit delivers it: cut at 8 MiB.
  Snapshot huge = feedtest::MakeRaw("2.0", std::string(9 << 20, 'x'), key_);
  // The manifest was made for the full 9 MiB. A body of exactly 8 << 20 = 8388608 bytes is
  // reported as cut at the limit, not as a plain mismatch.
  huge.data().resize(8 << 20);
  // Taken from a separate make(good) call, as are the signatures below. This needs make to give
  // the same bytes for the same lines; otherwise the cases with a wrong key would fail as covering
  // a different file.
  const std::string hex = DigestHex(HashBytes(make(good).data()));
  struct Case {
    std::string name;
    Snapshot snap;
    std::string err;
    size_t fetched = 3;
  } cases[] = {
      {"checksum", changed, "checksum mismatch: the file does not match its manifest", 2},
      {"cut at the download limit", huge,
       "checksum mismatch: the download was cut at the limit of 8388608 bytes (the file is larger)", 2},
      {"signature file without sig", resigned(make(good), "sha256=" + hex + "\n"),
       "sig file missing sha256= or sig= line"},
      {"signature of another file", resigned(make(good), feedtest::SigFile("other", key_)),
       "signature covers a different file"},
      {"signature encoding", resigned(make(good), "sha256=" + hex + "\nsig=***\n"), "invalid signature encoding"},
      {"another key", resigned(make(good), feedtest::SigFile(make(good).data(), feedtest::NewKey())),
       "signature verification failed"},
      {"the update key",
       resigned(make(good), feedtest::SigFile(make(good).data(), feedtest::ReadKey(QV_TEST_KEYS "/update-test.key"))),
       "signature verification failed"},
      {"bad gzip", feedtest::MakeRaw("2.0", "plain text\n", key_), "feed is not valid gzip: incorrect header check"},
      {"bad line after a blank", gz(good[0] + "\n\n{oops\n"),
       "feed line 3 is not valid JSON: parse error at line 1, column 2: syntax error while parsing object key - "
       "invalid literal; last read: '{o'; expected string literal"},
      {"line over 1 MiB", gz(good[0] + "\n{\"ip\":\"203.0.113.52\",\"category\":\"" + std::string(1 << 20, 'c') + "\"}\n"),
       "reading feed: line too long"},
      {"invalid ip", make({good[0], Line("0.0.0.0/0")}), "feed line 2 has an invalid ip \"0.0.0.0/0\""},
      {"duplicate address", make({Line("2001:db8::7"), good[0], Line("2001:DB8:0::7")}),
       "feed lists the address 2001:db8::7 twice"},
      {"bad confidence", make({good[0], Line("203.0.113.53", "2030-01-01T00:00:00Z", "certain")}),
       "CHECK constraint failed: confidence IN ('high','medium','low')"},
      {"empty confidence", make({Line("203.0.113.53", "", "")}),
       "CHECK constraint failed: confidence IN ('high','medium','low')"},
      {"unreadable version", feedtest::Make("2.0-beta", good, key_),
       "feed refused: no comparable ordering between \"2.0-beta\" and installed \"1.0\"", 1},
      {"other scheme", feedtest::Make("r100-20261217", good, key_),
       "feed refused: no comparable ordering between \"r100-20261217\" and installed \"1.0\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrText(apply(c.snap)), c.err);
    EXPECT_EQ(asked_.size(), c.fetched);
    // This matters most for the confidence cases, where the database itself refuses a row in the
    // middle of the write: what the application had done by then must be rolled back.
    EXPECT_EQ(feedtest::Tables(*db_), before);
  }

  // The fetch function's and the manifest's failures.
  EXPECT_EQ(ErrText(CheckAndApplyGrimlistFrom(*db_, nullptr, nullptr)), "no feed source configured");
  // Files are taken away from the last fetched to the first, so each step fails one fetch earlier
  // than the one before. The broken manifest is reported although the data and signature are gone
  // as well, since those are not asked for yet.
  Snapshot missing = make(good);
  missing.files.erase("grimlist.sig");
  EXPECT_EQ(ErrText(apply(missing)), "fetch signature: the hub does not serve \"grimlist.sig\"");
  missing.files.erase("grimlist.jsonl.gz");
  EXPECT_EQ(ErrText(apply(missing)), "fetch feed: the hub does not serve \"grimlist.jsonl.gz\"");
  missing.manifest() = "{\"version\":[]}";
  EXPECT_EQ(ErrText(apply(missing)), "parse manifest: \"version\" is not a text");
  missing.files.clear();
  EXPECT_EQ(ErrText(apply(missing)), "fetch manifest: the hub does not serve \"grimlist.json\"");
  EXPECT_EQ(feedtest::Tables(*db_), before);
}

// The signature covers the data only: the signed data of an applied
// snapshot offered again under a newer version is refused, and an address
// the feed itself lifted is blocked again once a later snapshot lists it.
TEST_F(Feed, ReplayedDataIsRefusedAndFeedLiftsAreUndone) {
  using feedtest::Snapshot;
  // Two addresses that end up unblocked for different reasons: .1 will be lifted by the feed, .2
  // is unblocked by the operator. Only the value of unblocked_by tells them apart later.
  const Snapshot first = feedtest::Make("1.0", {Line("203.0.113.1"), Line("203.0.113.2")}, key_);
  ASSERT_TRUE(apply(first));
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET status = 'unblocked', unblocked_at = qv_now(), "
                        "unblocked_by = 'admin' WHERE client_ip = '203.0.113.2'"));
  const Snapshot second = feedtest::Make("1.1", {Line("203.0.113.3")}, key_);
  auto r = apply(second);
  ASSERT_TRUE(r) << r.error().message();
  // .2 is missing from the second snapshot too but is not counted, because it was no longer
  // blocked when the feed came to lift it.
  EXPECT_EQ(r->Reclaimed, 1) << "203.0.113.1";
  const std::string before = feedtest::Tables(*db_);

  // Writes a fresh manifest for old data and keeps the old signature file, which still matches
  // those bytes. Checksum and signature therefore give no reason to refuse; the remembered digests
  // of applied data do.
  auto replayed = [](Snapshot s, std::string_view version) {
    s.manifest() = feedtest::Manifest(version, s.data(), "2026-12-17T12:00:00Z", 2);
    return s;
  };
  struct Case {
    Snapshot snap;
    std::string err;
  } cases[] = {
      {replayed(first, "1.2"), "feed refused: the data of v1.0 is offered again as v1.2"},
      {replayed(second, "2.0"), "feed refused: the data of v1.1 is offered again as v2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrText(apply(c.snap)), c.err);
    // The digest can be compared once the data is there, so the run asks for two files.
    EXPECT_EQ(asked_, (std::vector<std::string>{"grimlist.json", "grimlist.jsonl.gz"})) << "no signature fetched";
    EXPECT_EQ(feedtest::Tables(*db_), before);
  }

  // A new snapshot lists all three: the feed's own lift is undone in place,
  // the operator's unblock and the live block stay.
  now_.Set(local(2026, 12, 18, 9));
  r = apply(feedtest::Make("1.2", {Line("203.0.113.1", "2027-02-01T00:00:00Z", "medium", "low"),
                                   Line("203.0.113.2"), Line("203.0.113.3")},
                           key_));
  ASSERT_TRUE(r) << r.error().message();
  // Blocked counts .1, whose existing row is blocked again. Skipped counts .2, held by the
  // operator's unblock, and .3, which is already blocked.
  EXPECT_EQ(*r, (FeedResult{"1.2", 3, 1, 0, 0, 2, "2026-12-17T12:00:00Z"}));
  EXPECT_EQ(block("203.0.113.1"), "GRL|low|blocked|2027-02-01 08:00:00|grimlist|threat address database: scanner, "
                                  "confidence medium");
  // The row takes new times, severity, evidence and end, but offense_count stays at 1: being
  // listed again is not a further offense.
  EXPECT_EQ(Scalar(*db_, "SELECT detected_at || '|' || blocked_at || '|' || offense_count FROM malicious_ip "
                         "WHERE client_ip = '203.0.113.1'"),
            "2026-12-18 09:00:00|2026-12-18 09:00:00|1");
  EXPECT_EQ(Scalar(*db_, "SELECT status || '|' || unblocked_by FROM malicious_ip WHERE client_ip = '203.0.113.2'"),
            "unblocked|admin");
  EXPECT_EQ(Scalar(*db_, "SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.3'"), "blocked");
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM malicious_ip"), "3");
}

// The applied digests, newest first, are bounded: the oldest goes.
TEST_F(Feed, KeepsTheNewestDigests) {
  // Builds a full list of 512 lines, a digest of 64 hex digits and a version each, running from
  // 511 down to 0, so that the oldest entry is the last line.
  std::string old;
  for (int i = 0; i < 512; ++i) old += fmt::format("{:064x} 0.{}\n", 511 - i, 511 - i);
  ASSERT_TRUE(db_->Exec("INSERT INTO agg_state (name, text_value) VALUES ('grimlist_digests', ?)", {old}));
  const feedtest::Snapshot s = feedtest::Make("1.0", {Line("203.0.113.1")}, key_);
  ASSERT_TRUE(apply(s));
  const std::string kept = Scalar(*db_, "SELECT text_value FROM agg_state WHERE name = 'grimlist_digests'");
  // The new digest goes in front and the line for 0 falls off the end, so the list is back at 512.
  // The length to cut is taken from that last line itself: 64 digits, a space, "0.0" and a
  // newline, 69 characters.
  EXPECT_EQ(kept, DigestHex(HashBytes(s.files.at("grimlist.jsonl.gz"))) + " 1.0\n" +
                      old.substr(0, old.size() - fmt::format("{:064x} 0.0\n", 0).size()));
}

// With no feed applied the current version is empty, so there is nothing to compare with, and a
// version that cannot be read is refused with its own message instead of the ordering one.
TEST_F(Feed, AvailableAndCurrentVersion) {
  EXPECT_EQ(CurrentGrimlistVersion(*db_), "");
  EXPECT_EQ(ErrText(apply(feedtest::Make("2.0-beta", {Line("203.0.113.1")}, key_))),
            "feed refused: cannot read published version \"2.0-beta\"")
      << "a host without a feed takes only readable versions";
  EXPECT_EQ(ErrText(AvailableGrimlistVersion(nullptr)), "no feed source configured");
  snap_ = feedtest::Make("3.1", {Line("203.0.113.1")}, key_, "2026-12-16T00:00:00Z");
  asked_.clear();
  // Asking for the available version reads the manifest and stops there; it is not given the
  // database at all.
  auto a = AvailableGrimlistVersion(feedtest::Fetcher(snap_.files, &asked_));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Version, "3.1");
  EXPECT_EQ(a->GeneratedAt, "2026-12-16T00:00:00Z");
  EXPECT_EQ(asked_, std::vector<std::string>{"grimlist.json"});
  snap_.manifest() = "not json";
  // Only the fixed start of the message is compared, since what follows is the parser's wording.
  EXPECT_EQ(ErrText(AvailableGrimlistVersion(feedtest::Fetcher(snap_.files, nullptr))).substr(0, 27),
            "parse grimlist.json: parse ");
  snap_.files.clear();
  EXPECT_EQ(ErrText(AvailableGrimlistVersion(feedtest::Fetcher(snap_.files, nullptr))),
            "the hub does not serve \"grimlist.json\"");
}

// The application as its steps read, one statement per row in file order:
// what applyGrimlist must match row for row.
Status plainApply(store::DB& db, const std::vector<grimlist::Record>& recs, const grimlist::Manifest& m,
                  FeedResult& res) {
  // The whitelist is read once, before the transaction begins, so every record is judged by the
  // same list.
  auto wl = rules::LoadWhitelist(db);
  if (!wl) return std::unexpected(wl.error());
  // Every early return below leaves the transaction uncommitted. RefusedTheSameWay depends on
  // that: after a failure the tables must read as before.
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  store::Conn& c = tx->conn();
  if (auto s = c.Exec("DELETE FROM grimlist"); !s) return s;
  // One reading of the clock serves the whole run, so the expiry checks agree and the times
  // written are identical in every row.
  const TimePoint now = Now();
  const std::string nowText = FormatLocal(now);
  std::set<std::string> present;
  for (const grimlist::Record& r : recs) {
    if (auto s = c.Exec("INSERT INTO grimlist (ip, first_seen, last_seen, hit_count, agent_count, category, "
                        "confidence, severity, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {r.IP, r.FirstSeen, r.LastSeen, r.HitCount, r.AgentCount, r.Category, r.Confidence,
                         r.Severity, r.ExpiresAt});
        !s) {
      return s;
    }
    // An empty or unreadable expiry means no end, so such a record never counts as expired. The
    // comparison is strict: a record that ends exactly now is still live.
    auto ends = ParseRFC3339(r.ExpiresAt);
    const bool expired = !r.ExpiresAt.empty() && ends && *ends < now;
    // present holds the addresses whose records still back a block. It is filled before the
    // whitelist check, so a whitelisted address counts as listed, while an expired record counts
    // as if it had been dropped.
    if (!expired) present.insert(r.IP);
    if (expired || rules::IsWhitelisted(r.IP, *wl)) {
      ++res.Skipped;
      continue;
    }
    // A severity outside the three known words becomes medium in the block; the grimlist row above
    // keeps the feed's word.
    const bool word = r.Severity == "high" || r.Severity == "medium" || r.Severity == "low";
    const std::string evidence = "threat address database: " + r.Category + ", confidence " + r.Confidence;
    // A row of any status or origin counts as known, so an insert can never follow for an address
    // that detection or an operator already dealt with.
    auto known = c.QueryInt("SELECT COUNT(*) FROM malicious_ip WHERE client_ip = ?", {r.IP});
    if (!known) return std::unexpected(known.error());
    if (**known > 0) {
      // A feed block the feed itself lifted is blocked again.
      auto n = c.ExecChanges(
          "UPDATE malicious_ip SET severity = ?, evidence = ?, status = 'blocked', detected_at = ?, blocked_at = ?, "
          "expires_at = ? WHERE client_ip = ? AND origin = 'grimlist' AND rule_code = 'GRL' AND status = 'unblocked' "
          "AND unblocked_by = ''",
          {word ? r.Severity : "medium", evidence, nowText, nowText, grimlistExpiry(r.ExpiresAt), r.IP});
      if (!n) return std::unexpected(n.error());
      // The UPDATE's conditions decide the count: no row changed means a live block, another
      // rule's row or an operator's unblock, and the record is skipped.
      ++(*n > 0 ? res.Blocked : res.Skipped);
      continue;
    }
    if (auto s = c.Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, offense_count, "
                        "detected_at, blocked_at, expires_at, origin) VALUES (?, 'GRL', ?, ?, 'blocked', 1, ?, ?, ?, "
                        "'grimlist')",
                        {r.IP, word ? r.Severity : "medium", evidence, nowText, nowText, grimlistExpiry(r.ExpiresAt)});
        !s) {
      return s;
    }
    ++res.Blocked;
  }
  // All three conditions are needed. Origin alone would also match rows that local rules or the
  // fleet blocked again, since those keep the feed's origin under another rule code.
  const std::string feedBlocks = "origin = 'grimlist' AND rule_code = 'GRL' AND status = 'blocked'";
  // The addresses are gathered first and updated after the query has ended, so the read does not
  // run over rows that are being changed.
  std::vector<std::pair<std::string, bool>> lift;
  auto q = c.Query("SELECT client_ip, expires_at FROM malicious_ip WHERE " + feedBlocks, {},
                   [&](const store::Row& row) {
                     bool expired = false;
                     // Here the end is the block's own, stored as local time, so it is read with
                     // ParseLocal and not as RFC 3339. NULL, empty and unreadable values again
                     // mean no end.
                     if (!row.IsNull(1) && !row.Text(1).empty()) {
                       auto at = ParseLocal(row.Text(1));
                       expired = at && *at < now;
                     }
                     // A block that is both past its end and no longer listed is lifted once and
                     // counted as expired, because that flag is what the counting below looks at.
                     if (expired || !present.contains(row.Text(0))) lift.emplace_back(row.Text(0), expired);
                   });
  if (!q) return q;
  for (const auto& [ip, expired] : lift) {
    if (auto s = c.Exec("UPDATE malicious_ip SET status = 'unblocked', unblocked_at = ? WHERE client_ip = ? AND " +
                            feedBlocks,
                        {nowText, ip});
        !s) {
      return s;
    }
    ++(expired ? res.Expired : res.Reclaimed);
  }
  // Version and manifest time are written in the same transaction as the rows, so the recorded
  // version cannot run ahead of the data.
  if (auto s = c.Exec("INSERT INTO agg_state (name, text_value, updated_at) VALUES ('grimlist_version', ?, ?) "
                      "ON CONFLICT(name) DO UPDATE SET text_value = excluded.text_value, updated_at = excluded.updated_at",
                      {m.Version, nowText});
      !s) {
    return s;
  }
  if (auto s = c.Exec("INSERT INTO app_settings (name, value, updated_at) VALUES ('grimlist.generated_at', ?, ?) "
                      "ON CONFLICT(name) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                      {m.GeneratedAt, nowText});
      !s) {
    return s;
  }
  return tx->Commit();
}

// Every row the application writes, values with their types; block ids
// aside (the order of new blocks is not part of the result).
std::string appliedRows(store::DB& db) {
  // Any difference in the compared rows becomes a difference in one text. A failing query adds its
  // error to that text, so it cannot pass for an empty table.
  std::string out;
  auto dump = [&](std::string_view sql) {
    auto s = db.Query(sql, {}, [&](const store::Row& r) {
      for (int i = 0; i < r.Columns(); ++i) out += r.Text(i) + "|";
      out += "\n";
    });
    if (!s) out += "ERROR " + s.error().message() + "\n";
  };
  // quote() keeps types visible: NULL, the number 12 and the text '12' come out differently, where
  // plain text would show the last two alike. The fixed order makes dumps of two databases
  // comparable.
  dump("SELECT quote(ip), quote(first_seen), quote(last_seen), quote(hit_count), quote(agent_count), "
       "quote(category), quote(confidence), quote(severity), quote(expires_at) FROM grimlist ORDER BY ip");
  dump("SELECT quote(client_ip), rule_code, severity, quote(evidence), status, offense_count, detected_at, "
       "quote(blocked_at), quote(expires_at), quote(unblocked_at), unblocked_by, source, matched_rules, origin, "
       "unblocked_offense_count FROM malicious_ip ORDER BY client_ip");
  // Other agg_state rows, such as the list of digests, stay out of the comparison; plainApply does
  // not write them.
  dump("SELECT name, text_value, updated_at FROM agg_state WHERE name = 'grimlist_version'");
  dump("SELECT name, value, updated_at FROM app_settings WHERE name = 'grimlist.generated_at'");
  // The tables' indexes, as defined: a large write may rebuild them.
  dump("SELECT type, name, quote(sql) FROM sqlite_master WHERE tbl_name IN ('malicious_ip', 'grimlist') ORDER BY name");
  return out;
}

// Random hosts and snapshots that meet every case: addresses new, known to
// detection, unblocked, whitelisted or already fed; records expired, without
// an end, with an unreadable one, with unknown severities and absent counts;
// grimlist rows kept, changed (a type included), dropped and added; feed
// blocks whose own end passed; local blocks left with the feed's origin.
TEST(FeedEquivalence, MatchesThePlainApplicationRowForRow) {
  ScopedTZ tz("Asia/Taipei");
  FakeNow clock(local(2026, 12, 17, 12));
  store::testing::TempDir dir;
  // Both databases live through all seeds. Blocks and grimlist are emptied for each seed, while
  // the version and time rows carry over and are overwritten by the next application.
  std::unique_ptr<store::DB> fast = store::testing::MustOpen(dir.File("fast.db"));
  std::unique_ptr<store::DB> plain = store::testing::MustOpen(dir.File("plain.db"));
  FeedResult total;
  int kept = 0, rebuilt = 0;  // applications that kept or rebuilt indexes
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    clock.Set(local(2026, 12, 17, 12));
    // Seeding with the loop's number makes a failure repeatable: the trace names the seed, and the
    // same seed draws the same host and snapshots.
    std::mt19937 rng(seed);
    // Picks one option evenly, so repeating an option raises its weight: "GRL|grimlist" stands
    // twice among five and is drawn about two times in five.
    auto pick = [&](auto... options) {
      const std::string all[] = {options...};
      return all[rng() % sizeof...(options)];
    };
    // 24 IPv4 addresses, 8 IPv6 and 4 whitelisted make 36 distinct ones. Distinct matters, because
    // a snapshot that lists an address twice is refused.
    std::vector<std::string> pool;
    for (int i = 0; i < 24; ++i) pool.push_back(fmt::format("203.0.113.{}", i));
    for (int i = 0; i < 8; ++i) pool.push_back(fmt::format("2001:db8::{:x}", 0xa0 + i));
    for (int i = 0; i < 4; ++i) pool.push_back(fmt::format("192.168.7.{}", i));  // whitelisted

    // The same start on both databases.
    auto both = [&](std::string_view sql, const store::Args& args) {
      ASSERT_TRUE(fast->Exec(sql, args));
      ASSERT_TRUE(plain->Exec(sql, args));
    };
    for (auto table : {"malicious_ip", "grimlist"}) both(fmt::format("DELETE FROM {}", table), {});
    // Every fourth host starts without blocks: the feed then adds several
    // times what the tables hold.
    const bool fresh = seed % 4 == 0;
    for (const std::string& ip : pool) {
      if (fresh || rng() % 3 != 0) continue;
      const std::string kind = pick("SQLI|", "SCAN|grimlist", "GRL|grimlist", "GRL|grimlist", "FLEET|grimlist");
      // Splits at the bar: "SCAN|grimlist" gives rule SCAN and origin grimlist, "SQLI|" gives rule
      // SQLI and an empty origin.
      const std::string rule = kind.substr(0, kind.find('|')), origin = kind.substr(kind.find('|') + 1);
      // The ends are chosen around the two clock settings: 2026-12-10 has passed in both rounds,
      // 2026-12-20 passes between them and 2027-03-01 outlasts both. NULL, empty and unreadable
      // ends are mixed in.
      both("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at, expires_at, "
           "origin) VALUES (?, ?, 'high', ?, '2026-12-01 00:00:00', '2026-12-01 00:00:00', ?, ?)",
           {ip, rule, pick("blocked", "blocked", "unblocked", "expired"),
            rng() % 5 == 0 ? store::Value(nullptr)
                           : store::Value(pick("", "soon", "2026-12-10 00:00:00", "2027-03-01 00:00:00",
                                               "2026-12-20 00:00:00")),
            origin});
    }
    // Leftover feed rows for the first application to replace or drop. OR IGNORE is there because
    // the same address may be drawn twice.
    for (int i = 0; i < 3; ++i) {
      both("INSERT OR IGNORE INTO grimlist (ip, first_seen, hit_count, confidence) VALUES (?, NULL, '12', 'low')",
           {pool[rng() % pool.size()]});
    }

    // Two snapshots, the second made from the first with changes; the
    // clock moves on between them.
    std::vector<grimlist::Record> recs;
    auto record = [&](const std::string& ip) {
      grimlist::Record r;
      r.IP = ip;
      r.FirstSeen = pick("2026-11-01T00:00:00Z", "");
      r.LastSeen = "2026-12-16T00:00:00Z";
      // One record in four or so leaves the count unset, which must be stored as NULL. The narrow
      // range of 11 to 13 makes equal counts likely.
      if (rng() % 4) r.HitCount = static_cast<int32_t>(rng() % 3 + 11);
      if (rng() % 4) r.AgentCount = 3;
      r.Category = pick("scanner", "brute_force");
      r.Confidence = pick("high", "medium", "low");
      r.Severity = pick("high", "medium", "low", "", "critical");
      // 2026-12-25 is live in the first round and past in the second, so an unchanged record can
      // lose its backing merely because time moved on.
      r.ExpiresAt = pick("2030-01-01T00:00:00Z", "2026-12-01T00:00:00Z", "2026-12-25T00:00:00Z", "", "soon");
      return r;
    };
    for (const std::string& ip : pool) {
      if (rng() % 4 != 0) recs.push_back(record(ip));
    }
    // File order must not influence the outcome, so the records arrive unsorted.
    std::shuffle(recs.begin(), recs.end(), rng);
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        clock.Set(local(2027, 1, 5, 12));
        std::vector<grimlist::Record> next;
        for (const grimlist::Record& r : recs) {
          // Of ten rolls, 0 drops the record, 1 draws it anew and the other eight carry it over
          // unchanged.
          const unsigned roll = rng() % 10;
          if (roll == 0) continue;                        // dropped
          next.push_back(roll == 1 ? record(r.IP) : r);  // changed or kept
        }
        for (const std::string& ip : pool) {
          // An address is added only if the new snapshot does not have it yet, which keeps the
          // records free of duplicates.
          if (rng() % 5 == 0 && std::none_of(next.begin(), next.end(), [&](auto& r) { return r.IP == ip; })) {
            next.push_back(record(ip));
          }
        }
        std::shuffle(next.begin(), next.end(), rng);
        recs = std::move(next);
      }
      // Calling applyGrimlist directly passes by the version check; otherwise the second seed's
      // 1.0 would be ignored on a database that already stands at 1.1.
      const grimlist::Manifest m{.Version = fmt::format("1.{}", round), .GeneratedAt = "2026-12-17T00:00:00Z"};
      FeedResult gotFast, gotPlain;
      // Entries is the caller's to fill in: plainApply never sets it, and the results are compared
      // as a whole.
      gotFast.Entries = gotPlain.Entries = static_cast<int64_t>(recs.size());
      // SQLite raises schema_version when the schema changes, so the same number before and after
      // means that no index was dropped or created.
      auto schemaBefore = fast->QueryInt("PRAGMA schema_version");
      ASSERT_TRUE(applyGrimlist(*fast, recs, m, gotFast, nullptr));
      ++(*fast->QueryInt("PRAGMA schema_version") == *schemaBefore ? kept : rebuilt);
      ASSERT_TRUE(plainApply(*plain, recs, m, gotPlain));
      EXPECT_EQ(gotFast, gotPlain) << "round " << round;
      // This one is fatal on purpose: once the two databases differ, a later round would start
      // from unequal states and its result would mean nothing.
      ASSERT_EQ(appliedRows(*fast), appliedRows(*plain)) << "round " << round;
      total.Blocked += gotFast.Blocked;
      total.Reclaimed += gotFast.Reclaimed;
      total.Expired += gotFast.Expired;
    }
  }
  // The cases were met.
  EXPECT_GT(total.Blocked, 100);
  EXPECT_GT(total.Reclaimed, 20);
  EXPECT_GT(total.Expired, 20);
  EXPECT_GT(kept, 5);
  EXPECT_GT(rebuilt, 5);
}

// A snapshot the database refuses fails both ways with the same error; a
// repeated address is refused before the database is asked, by name.
TEST(FeedEquivalence, RefusedTheSameWay) {
  store::testing::TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  // Three records are enough: a and b are acceptable, and c repeats a's address with a confidence
  // the database refuses.
  grimlist::Record a{.IP = "203.0.113.1", .Confidence = "high"}, b = a, c = a;
  b.IP = "203.0.113.2";
  c.Confidence = "sure";
  ASSERT_TRUE(applyGrimlist(*db, {a, b}, {.Version = "1"}, *std::make_unique<FeedResult>(), nullptr));
  const std::string before = appliedRows(*db);
  const std::pair<std::vector<grimlist::Record>, std::string> cases[] = {
      {{a, b, a}, "feed lists the address 203.0.113.1 twice"},
      {{b, c}, ""},  // the database's own words
  };
  // An empty expected text means that the message must equal the one plainApply gets from the
  // database. Both run on the same database, one after the other, so the second also relies on the
  // first having left nothing behind.
  for (const auto& [recs, named] : cases) {
    FeedResult r1, r2;
    auto fastErr = applyGrimlist(*db, recs, {.Version = "2"}, r1, nullptr);
    auto plainErr = plainApply(*db, recs, {.Version = "2"}, r2);
    ASSERT_FALSE(fastErr);
    ASSERT_FALSE(plainErr);
    EXPECT_EQ(fastErr.error().message(), named.empty() ? plainErr.error().message() : named);
    EXPECT_EQ(appliedRows(*db), before);
  }
}

// Staleness is decided on the exact age and the text is rounded to whole hours, so two stamps can
// both read "48h0m0s" and differ: exactly 48 hours is not stale, one second more is. Half an hour
// rounds away from zero, 30 minutes to 1h and -30 minutes to -1h, while 29 minutes gives "0s". A
// stamp in the future is not stale; an unreadable one is.
TEST(FeedAge, Table) {
  const TimePoint now = *UTCFromFields(2026, 12, 17, 12, 0, 0);
  struct Case {
    std::string stamp, age;
    bool stale;
  } cases[] = {
      {"2026-12-15T13:00:00Z", "47h0m0s", false},
      {"2026-12-15T11:59:59Z", "48h0m0s", true},
      {"2026-12-15T12:00:00Z", "48h0m0s", false},
      {"2026-12-17T11:30:00Z", "1h0m0s", false},
      {"2026-12-17T11:31:00Z", "0s", false},
      {"2026-12-17T15:00:00Z", "-3h0m0s", false},
      {"2026-12-17T12:30:00Z", "-1h0m0s", false},
      {" 2026-12-14T20:00:00+08:00 ", "72h0m0s", true},
      {"yesterday", "of unknown age", true},
      {"", "of unknown age", true},
  };
  for (const auto& c : cases) {
    auto got = FeedAge(c.stamp, now);
    EXPECT_EQ(got.age, c.age) << c.stamp;
    EXPECT_EQ(got.stale, c.stale) << c.stamp;
  }
}

TEST(GrimlistExpiry, LocalTimeOrNone) {
  // The zone decides the expected texts. 00:00:00.5 at -02:00 is 02:00:00.5 UTC and so 10:00:00 in
  // Taipei, with the fraction dropped. A date without a time is not accepted and gives no end,
  // just as an empty text does.
  ScopedTZ tz("Asia/Taipei");
  EXPECT_EQ(grimlistExpiry("2027-01-01T00:00:00Z"), "2027-01-01 08:00:00");
  EXPECT_EQ(grimlistExpiry("2027-01-01T00:00:00.5-02:00"), "2027-01-01 10:00:00");
  EXPECT_EQ(grimlistExpiry(""), std::nullopt);
  EXPECT_EQ(grimlistExpiry("2027-01-01"), std::nullopt);
}

}  // namespace
}  // namespace qv::updater
