// The sync result, the outcome record with its alerts, and the table of
// targets not enforced, on a real database and a syslog socket of the test's
// own.
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/printf.h"
#include "internal/base/timetext.h"
#include "internal/blocker/internal.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/syslogsink.h"
#include "internal/syslogsink/testlistener.h"

namespace qv::blocker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Lies before the clock times used below, so finding it in a setting or a warning proves that a
// failed pass kept the earlier success time.
constexpr const char* kEarlier = "2026-03-09 08:00:00";

// Dereferences the parse result unchecked, so callers must pass a valid local time in the form of
// kEarlier.
TimePoint at(const char* local) { return *ParseLocal(local); }

qv::Status failure(std::string text) { return std::unexpected(Error(std::move(text))); }

// Applied is derived by taking one target off for each failure, whatever its Covers: 5 wanted with
// 2 failures gives 3. A test that appends failures afterwards has to set Applied itself.
FillResult perTarget(int64_t wanted, std::vector<TargetFailure> failures) {
  FillResult r{.Mode = "atomic", .Granularity = "per-target", .Backend = "nftables", .Wanted = wanted};
  r.Applied = wanted - static_cast<int64_t>(failures.size());
  r.Failures = std::move(failures);
  return r;
}

// The direction and stage given here end up in the table rows, and rows of one target are told
// apart by direction.
TargetFailure failed(std::string target, std::string err = "refused", int64_t covers = 1) {
  return {.Target = std::move(target), .Covers = covers, .Direction = "add", .Stage = "atomic",
          .Err = std::move(err), .Class = "unknown"};
}

// The raised warning of a standing slot: its key and its arguments as text.
struct raised {
  // Arguments are held as text because a warning mixes a count with a time: {5, kEarlier} becomes
  // {"5", "2026-03-09 08:00:00"}.
  std::string id;
  std::vector<std::string> args;
  bool operator==(const raised&) const = default;
};
// Finds the slot's warning by its key, since the slot itself is not read from the entry. The sync
// slot can hold either of two keys, depending on whether a success is on record.
std::optional<raised> warningIn(std::string_view slot) {
  for (const auto& w : standing::All()) {
    bool inSlot = slot == standing::kSyncFailed ? (w.ID == kKeySyncFailed || w.ID == kKeySyncFailedNever)
                                                : w.ID == kKeyDegraded;
    if (!inSlot) continue;
    raised r{w.ID, {}};
    for (const auto& a : w.Args) r.args.push_back(Sprintf("%v", a));
    return r;
  }
  return std::nullopt;
}

// A fresh database, a fixed clock, the process-wide syslog sink on a socket
// of the test's own, and no standing warning or skipped target left over.
class OutcomeTest : public ::testing::Test {
 protected:
  // The listener must be up before the sink is pointed at its path, and an ASSERT that fails here
  // keeps the test body from running.
  void SetUp() override {
    listener_.emplace(dir_.File("log.sock"));
    ASSERT_TRUE(listener_->ok());
    syslogsink::SetSystemPathsForTest({listener_->path()});
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    resetProcessState();
  }
  void TearDown() override {
    // The sink is process-wide, so it has to go back to its default paths before the listener of
    // this test is destroyed.
    syslogsink::SetSystemPathsForTest({syslogsink::DefaultPaths().begin(), syslogsink::DefaultPaths().end()});
    resetProcessState();
  }
  // Runs before and after each test because warnings and the skipped list belong to the process
  // and not to the database. A leftover skipped target would add rows to the next test's table.
  static void resetProcessState() {
    standing::Set(standing::kSyncFailed, "");
    standing::Set(standing::kDegraded, "");
    recordSkipped(std::make_shared<const std::vector<SkipReason>>());
  }

  SyncAlert record(const FillResult& o, std::string_view trigger, const char* now = "2026-03-10 12:00:00") {
    // The clock returns the same fixed time on each call, which lets the tests compare stored
    // times exactly.
    return RecordSyncOutcome(db_.get(), o, trigger, [t = at(now)] { return t; });
  }
  std::string setting(std::string_view name) {
    // Reads the stored text straight from the table, past the trimming and defaults of SyncState.
    // A setting not yet written comes back as an empty text, as the alert steps below rely on.
    return Scalar(*db_, "SELECT value FROM app_settings WHERE name = ?", {name});
  }
  std::map<std::string, std::string> settings() {
    std::map<std::string, std::string> m;
    for (const char* n : {"blocker.last_success_at", "blocker.last_error", "blocker.unenforced_targets",
                          "blocker.consecutive_failures", "blocker.alerted"}) {
      m[n] = setting(n);
    }
    return m;
  }
  // Each syslog record as "<priority>message".
  std::vector<std::string> syslogLines() {
    std::vector<std::string> out;
    for (const auto& rec : listener_->Drain()) {
      // Keeps the priority and drops the header between it and the message. By the syslog rule of
      // facility times 8 plus severity, <27> is 3 * 8 + 3, daemon error, and <29> is 3 * 8 + 5,
      // daemon notice.
      out.push_back(rec.substr(0, rec.find('>') + 1) + syslogsink::testing::MessageOf(rec));
    }
    return out;
  }
  // A failed read is reported as a test failure without ending the test, so the rows returned then
  // prove nothing.
  std::vector<UnenforcedEntry> table() {
    std::vector<UnenforcedEntry> rows;
    EXPECT_TRUE(UnenforcedTargets(*db_, rows));
    return rows;
  }

  // Declared first so that it is destroyed last: the socket and the database file both live in
  // this directory.
  TempDir dir_;
  std::optional<syslogsink::testing::Listener> listener_;
  std::unique_ptr<store::DB> db_;
};

TEST(FillResultTest, AllOrNothingAndDerivedAnswers) {
  // An empty status means the batch loaded, so all 5 wanted targets count as applied.
  auto ok = allOrNothing(5, {});
  EXPECT_EQ(ok, (FillResult{.Mode = "atomic", .Granularity = "all-or-nothing", .Wanted = 5, .Applied = 5}));
  EXPECT_FALSE(ok.Failed());
  EXPECT_FALSE(ok.Degraded());

  // One refused batch means that none of the 5 targets counts as applied, and no single target can
  // be blamed, hence the empty list.
  auto bad = allOrNothing(5, failure("iptables-restore failed"));
  EXPECT_EQ(bad.Applied, 0);
  EXPECT_EQ(bad.BatchErr, "iptables-restore failed");
  EXPECT_THAT(bad.Failures, IsEmpty());
  EXPECT_TRUE(bad.Failed());
  EXPECT_FALSE(bad.Degraded());

  struct Case {
    std::string mode;
    int64_t wanted, applied;
    bool failed, degraded;
  };
  // Failure depends on the counts alone, so 0 of 0 is a success. Degraded needs all targets
  // applied in a mode other than atomic: "single" with 2 of 3 is failed and not degraded, and an
  // empty mode is neither.
  const Case cases[] = {
      {"atomic", 0, 0, false, false}, {"chunked", 3, 3, false, true}, {"single", 3, 2, true, false},
      {"", 3, 3, false, false},       {"", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    FillResult r{.Mode = c.mode, .Wanted = c.wanted, .Applied = c.applied};
    EXPECT_EQ(r.Failed(), c.failed) << c.mode << " " << c.applied << "/" << c.wanted;
    EXPECT_EQ(r.Degraded(), c.degraded) << c.mode << " " << c.applied << "/" << c.wanted;
  }
}

TEST(FillResultTest, ErrorClasses) {
  struct ErrnoCase {
    int err;
    const char* cls;
  };
  // The kernel's number decides, whatever the text says.
  const ErrnoCase byErrno[] = {
      {EEXIST, "overlap"},        {ENOTEMPTY, "overlap"},   {EPERM, "permission"}, {EACCES, "permission"},
      {ENOENT, "missing_object"}, {E2BIG, "set_full"},      {ENOSPC, "set_full"},  {EINVAL, "unknown"},
  };
  // The text "netlink answer" matches no class, so a right answer can come from the number alone.
  // EINVAL shows that a number without a class of its own gives "unknown".
  for (const auto& c : byErrno) {
    EXPECT_EQ(classifyErr(std::unexpected(kernelError("netlink answer", c.err))), c.cls) << c.err;
    // Two layers of context must not hide the number, because callers add the target and the
    // backend on the way up.
    Error wrapped = Wrap(Wrap(kernelError("netlink answer", c.err), "add 192.0.2.1"), "ipset");
    EXPECT_EQ(classifyErr(std::unexpected(wrapped)), c.cls) << "wrapped " << c.err;
  }
  // No error gives an empty class, which stays distinct from "unknown" for an error that cannot be
  // placed.
  EXPECT_EQ(classifyErr({}), "");

  struct TextCase {
    const char* text;
    const char* cls;
  };
  // These errors carry no kernel number, so the wording decides. The upper-case entry checks that
  // letter case does not matter, and an empty text still counts as an error of unknown class.
  const TextCase byText[] = {
      {"ipset v7.17: Element cannot be added to the set: it's already added: File exists", "overlap"},
      {"write: NO SPACE LEFT on device", "set_full"},
      {"too many elements", "set_full"},
      {"iptables: Operation not permitted", "permission"},
      {"open /run/xtables.lock: Permission denied", "permission"},
      {"stat x: no such file or directory", "missing_object"},
      {"The set with the given name does not exist", "missing_object"},
      {"exit status 2", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : byText) {
    EXPECT_EQ(classifyText(c.text), c.cls) << c.text;
    // Without a number in the error, classifyErr must reach the same answer as classifyText does
    // from the bare text.
    EXPECT_EQ(classifyErr(failure(c.text)), c.cls) << c.text;
  }
}

TEST_F(OutcomeTest, EachOutcomeGivesSettingsWarningsAndSyslog) {
  struct Case {
    std::string name;
    FillResult outcome;
    std::map<std::string, std::string> settings;
    std::optional<raised> syncFailed, degraded;
    std::vector<std::string> syslog;
  };
  // Must equal the default time of record(), since the cases expect it as the new success time.
  const std::string now = "2026-03-10 12:00:00";
  // All cases run as manual passes on a count of 2 with an alert out. Failures therefore keep the
  // count at 2 and successes set it to 0, while the alerted flag stays "1" throughout. In "listed
  // failures", 2 of 5 are missing and the stored error is the first failure's.
  const std::vector<Case> cases = {
      {"success", allOrNothing(5, {}),
       {{"blocker.last_success_at", now}, {"blocker.last_error", ""}, {"blocker.unenforced_targets", "0"},
        {"blocker.consecutive_failures", "0"}, {"blocker.alerted", "1"}},
       std::nullopt, std::nullopt, {}},
      {"batch failure", allOrNothing(5, failure("iptables-restore failed: exit status 2 (line 3 failed)")),
       {{"blocker.last_success_at", kEarlier},
        {"blocker.last_error", "iptables-restore failed: exit status 2 (line 3 failed)"},
        {"blocker.unenforced_targets", "5"}, {"blocker.consecutive_failures", "2"}, {"blocker.alerted", "1"}},
       raised{std::string(kKeySyncFailed), {"5", kEarlier}}, std::nullopt,
       {"<27>firewall sync failed: 5 of 5 targets NOT enforced (iptables-restore failed: exit status 2 (line 3 "
        "failed))"}},
      {"listed failures", perTarget(5, {failed("192.0.2.7", "File exists"), failed("192.0.2.8")}),
       {{"blocker.last_success_at", kEarlier}, {"blocker.last_error", "File exists"},
        {"blocker.unenforced_targets", "2"}, {"blocker.consecutive_failures", "2"}, {"blocker.alerted", "1"}},
       raised{std::string(kKeySyncFailed), {"2", kEarlier}}, std::nullopt,
       {"<27>firewall sync failed: 2 of 5 targets NOT enforced (File exists)"}},
      {"degraded", FillResult{.Mode = "chunked", .Granularity = "per-target", .Wanted = 4, .Applied = 4},
       {{"blocker.last_success_at", now}, {"blocker.last_error", ""}, {"blocker.unenforced_targets", "0"},
        {"blocker.consecutive_failures", "0"}, {"blocker.alerted", "1"}},
       std::nullopt, raised{std::string(kKeyDegraded), {}},
       {"<29>firewall sync degraded: 4 targets enforced by chunked writes"}},
      {"0 of 0", allOrNothing(0, {}),
       {{"blocker.last_success_at", now}, {"blocker.last_error", ""}, {"blocker.unenforced_targets", "0"},
        {"blocker.consecutive_failures", "0"}, {"blocker.alerted", "1"}},
       std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state an earlier run left: a success, two failed scheduled runs,
    // an alert out, and both warnings raised.
    putSetting(db_.get(), "blocker.last_success_at", kEarlier);
    putSetting(db_.get(), "blocker.last_error", "old");
    putSetting(db_.get(), "blocker.consecutive_failures", "2");
    putSetting(db_.get(), "blocker.alerted", "1");
    // Raised with the "never" key and the argument 1, which no case expects, so a warning that was
    // merely left standing would show up as a mismatch.
    standing::Set(standing::kSyncFailed, kKeySyncFailedNever, {1});
    standing::Set(standing::kDegraded, kKeyDegraded);
    // Throws away lines of the previous case without waiting, so that the comparison below sees
    // this case's lines alone.
    listener_->Drain(std::chrono::milliseconds(0));

    auto alert = record(c.outcome, "manual");
    // Even with an alert out, a manual pass sends neither a failure nor a recovery mail.
    EXPECT_FALSE(alert.Send);
    EXPECT_EQ(settings(), c.settings);
    EXPECT_EQ(warningIn(standing::kSyncFailed), c.syncFailed);
    EXPECT_EQ(warningIn(standing::kDegraded), c.degraded);
    EXPECT_EQ(syslogLines(), c.syslog);
  }
}

TEST_F(OutcomeTest, ScheduledFailuresAlertOnceAndRecoveryWaitsForScheduledSuccess) {
  const auto bad = allOrNothing(5, failure("iptables-restore failed"));
  const auto good = allOrNothing(5, {});
  struct Step {
    // A reference is enough because bad and good are declared before the steps and outlive them.
    const FillResult& outcome;
    std::string trigger;
    const char* now;
    std::string count, alerted, subject;  // subject empty: nothing to send
  };
  // Run 3 reaches the limit and sends, run 4 is silent. The manual failure leaves the count at 4,
  // and the manual success resets it to 0 but keeps the flag, so the recovery goes out at 12:20.
  // The last success finds the flag at "0" and sends nothing.
  const Step steps[] = {
      {bad, "scheduled", "2026-03-10 12:00:00", "1", "", ""},
      {bad, "scheduled", "2026-03-10 12:05:00", "2", "", ""},
      {bad, "scheduled", "2026-03-10 12:10:00", "3", "1", "Quorvane: firewall sync FAILING"},
      {bad, "scheduled", "2026-03-10 12:15:00", "4", "1", ""},
      {bad, "manual", "2026-03-10 12:16:00", "4", "1", ""},
      {good, "manual", "2026-03-10 12:17:00", "0", "1", ""},
      {good, "scheduled", "2026-03-10 12:20:00", "0", "0", "Quorvane: firewall sync recovered"},
      {good, "scheduled", "2026-03-10 12:25:00", "0", "0", ""},
  };
  std::vector<SyncAlert> sent;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.trigger) + " at " + s.now);
    auto alert = record(s.outcome, s.trigger, s.now);
    EXPECT_EQ(alert.Send, !s.subject.empty());
    EXPECT_EQ(alert.Subject, s.subject);
    EXPECT_EQ(setting("blocker.consecutive_failures"), s.count);
    EXPECT_EQ(setting("blocker.alerted"), s.alerted);
    if (alert.Send) sent.push_back(alert);
  }
  // Checked before indexing: eight passes may yield one failure mail and one recovery mail.
  ASSERT_EQ(sent.size(), 2u);
  // The third failure comes before any success, so the mail says the host never completed a sync.
  // The batch error adds both the error line and the paragraph about one-command loading.
  EXPECT_EQ(sent[0].Body,
            "5 of 5 blocked targets are NOT in the firewall.\n\n"
            "This host has never completed a sync successfully.\n"
            "Consecutive failed scheduled runs: 3\n"
            "Backend mode: atomic (all-or-nothing reporting)\n"
            "Error: iptables-restore failed\n"
            "\nThis backend loads its rules in one command, so it cannot say which entry was refused.\n"
            "\nCheck with: quorvane blockcheck\n");
  EXPECT_EQ(sent[1].Body,
            "The firewall is holding all 5 targets again as of 2026-03-10 12:20:00.\n\nBackend mode: atomic\n");
  // The success at 12:25 sent no mail but still moved the time on record.
  EXPECT_EQ(SyncState(db_.get()).LastSuccess, "2026-03-10 12:25:00");
}

TEST_F(OutcomeTest, FirstFailureOnFreshDatabaseSaysNeverSynced) {
  // A count of 1 is below the alert limit, so this failure shows in the warning and the settings
  // but not by mail.
  auto alert = record(allOrNothing(2, failure("boom")), "scheduled");
  EXPECT_FALSE(alert.Send);
  // The key without a time is chosen because the success setting is empty, leaving the missing
  // count of 2 as the sole argument.
  EXPECT_EQ(warningIn(standing::kSyncFailed), (raised{std::string(kKeySyncFailedNever), {"2"}}));
  auto st = SyncState(db_.get());
  EXPECT_EQ(st.LastSuccess, "");
  EXPECT_EQ(st.LastError, "boom");
  EXPECT_EQ(st.UnenforcedTargets, 2);
  EXPECT_EQ(st.ConsecutiveFailures, 1);
  EXPECT_FALSE(st.Alerted);
}

// A pass that ended before any backend ran has no mode of its own: the alert
// says so instead of leaving the line empty.
TEST_F(OutcomeTest, AbortedPassAlertNamesTheMissingMode) {
  SyncAlert alert;
  // Each call overwrites the result, so what remains is the third one, where the count reaches the
  // limit.
  for (int i = 0; i < 3; ++i) alert = RecordSyncAborted(db_.get(), "query blocked ips: database is locked", "scheduled");
  ASSERT_TRUE(alert.Send);
  EXPECT_THAT(alert.Body, ::testing::HasSubstr("Consecutive failed scheduled runs: 3\n"
                                               "Backend mode: none (the pass ended before any backend ran)\n"
                                               "Error: query blocked ips: database is locked\n"));
  // The granularity of an aborted pass is empty too, and the usual mode line would have printed it
  // as this fragment.
  EXPECT_THAT(alert.Body, ::testing::Not(::testing::HasSubstr("( reporting)")));
}

// The mechanism on record changes only with a pass whose backend loaded its
// targets.
TEST_F(OutcomeTest, MechanismOnRecordIsTheLastThatLoaded) {
  // allOrNothing leaves Backend unset, and an empty name is not recorded, so the test has to fill
  // it in.
  FillResult ok = allOrNothing(2, {});
  ok.Backend = "iptables";
  record(ok, "manual");
  EXPECT_EQ(setting("blocker.backend"), "iptables");
  // The batch error means that nftables loaded nothing, so the objects in force are still those of
  // iptables.
  FillResult refused = allOrNothing(2, failure("iptables-restore failed"));
  refused.Backend = "nftables";
  record(refused, "manual");
  EXPECT_EQ(setting("blocker.backend"), "iptables");
  // One of two targets is missing, so the pass failed, yet there is no batch error: nftables did
  // load a target and becomes the mechanism on record.
  FillResult partly{.Mode = "single", .Granularity = "per-target", .Backend = "nftables", .Wanted = 2, .Applied = 1,
                    .Failures = {{.Target = "192.0.2.1", .Covers = 1, .Err = "boom"}}};
  record(partly, "manual");
  EXPECT_EQ(setting("blocker.backend"), "nftables");
}

TEST_F(OutcomeTest, WithoutDatabaseNothingIsStoredAndNoAlertGoesOut) {
  for (int i = 0; i < 3; ++i) {
    // Each run reads a count of 0 and arrives at 1, so three failures in a row still stay below
    // the limit.
    EXPECT_FALSE(RecordSyncOutcome(nullptr, allOrNothing(2, failure("boom")), "scheduled").Send);
  }
  // Warnings are held in the process, so they are raised even though nothing could be stored.
  EXPECT_TRUE(warningIn(standing::kSyncFailed).has_value());
  auto st = SyncState(nullptr);
  EXPECT_EQ(st.ConsecutiveFailures, 0);
  EXPECT_EQ(st.LastError, "");
}

TEST_F(OutcomeTest, StateReadsBackTrimmedWithDefaults) {
  // Written untrimmed on purpose: surrounding blanks are accepted in a number, while the text
  // "many" in the next setting falls back to 0.
  putSetting(db_.get(), "blocker.consecutive_failures", " 7 ");
  putSetting(db_.get(), "blocker.unenforced_targets", "many");
  // The flag is compared with "1" exactly, so other affirmative words count as no alert.
  putSetting(db_.get(), "blocker.alerted", "yes");
  putSetting(db_.get(), "blocker.last_error", "  refused \n");
  auto st = SyncState(db_.get());
  EXPECT_EQ(st.ConsecutiveFailures, 7);
  EXPECT_EQ(st.UnenforcedTargets, 0);
  EXPECT_FALSE(st.Alerted);
  EXPECT_EQ(st.LastError, "refused");
}

TEST(FailureMailTest, TwelveFailuresListTenAndTheRest) {
  std::vector<TargetFailure> failures;
  for (int i = 1; i <= 12; ++i) {
    // The first entry covers 256 addresses and the second is a removal, so the columns are tested
    // with values of different widths. The stage is set but does not appear in the mail.
    failures.push_back({.Target = "198.51.100." + std::to_string(i), .Covers = i == 1 ? 256 : 1,
                        .Direction = i == 2 ? "del" : "add", .Stage = "single",
                        .Err = "Error: Could not process rule: File exists", .Class = "overlap"});
  }
  // Turns the first target into the /24 range that its 256 covered addresses stand for.
  failures[0].Target = "198.51.100.0/24";
  // The head line must say 288, from 300 - 12, and not the 12 listed entries.
  FillResult o{.Mode = "single", .Granularity = "per-target", .Wanted = 300, .Applied = 12, .Failures = failures};
  // With no batch error and per-target reporting, the error line and the one-command paragraph are
  // both absent. The rows stop at the tenth target and the last line accounts for the other 2.
  EXPECT_EQ(failureMail(o, "2026-03-09 08:00:00", 3),
            "288 of 300 blocked targets are NOT in the firewall.\n\n"
            "Last successful sync: 2026-03-09 08:00:00\n"
            "Consecutive failed scheduled runs: 3\n"
            "Backend mode: single (per-target reporting)\n"
            "\nTargets not enforced (first 10):\n"
            "  198.51.100.0/24      add  covers 256  overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.2         del  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.3         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.4         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.5         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.6         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.7         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.8         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.9         add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  198.51.100.10        add  covers 1    overlap        Error: Could not process rule: File exists\n"
            "  ... and 2 more\n"
            "\nCheck with: quorvane blockcheck\n");
}

// ---- The unenforced-target table ----

TEST_F(OutcomeTest, WholeBatchRowWhenNoTargetIsNamed) {
  // Neither a batch error nor a failed target is given, so one row has to stand for the whole
  // shortfall of 40 - 0 targets, with a stock text in place of the error.
  FillResult o{.Mode = "atomic", .Granularity = "all-or-nothing", .Backend = "ipset", .Wanted = 40, .Applied = 0};
  record(o, "manual");
  EXPECT_THAT(table(), ElementsAre(UnenforcedEntry{.Target = "(whole batch)",
                                                   .Direction = "add",
                                                   .Covers = 40,
                                                   .Stage = "atomic",
                                                   .Err = "the backend reported no detail",
                                                   .Class = "batch",
                                                   .Backend = "ipset",
                                                   .Mode = "atomic",
                                                   .FirstSeenAt = "2026-03-10 12:00:00",
                                                   .LastSeenAt = "2026-03-10 12:00:00"}));
  EXPECT_TRUE(table().at(0).IsBatch());

  o.BatchErr = "ipset restore failed";
  // The shortfall is now 40 - 10, so the row must shrink to 30. It takes over the new error but
  // keeps the first-seen time, which shows that the batch row is updated across passes.
  o.Applied = 10;
  record(o, "manual", "2026-03-10 12:05:00");
  auto rows = table();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Covers, 30);
  EXPECT_EQ(rows[0].Err, "ipset restore failed");
  EXPECT_EQ(rows[0].FirstSeenAt, "2026-03-10 12:00:00");
}

TEST_F(OutcomeTest, RowsKeepFirstSeenAndASuccessEmptiesTheTable) {
  auto first = perTarget(6, {failed("192.0.2.1", "File exists"), failed("192.0.2.2")});
  first.Failures[0].Class = "overlap";
  // The same address fails a second time as a removal. Direction is part of a row's identity, so
  // this makes a third row instead of replacing the first.
  first.Failures.push_back({.Target = "192.0.2.1", .Covers = 1, .Direction = "del", .Stage = "atomic",
                            .Err = "No such file or directory", .Class = "missing_object"});
  // perTarget worked out 6 - 2 = 4 before the third failure was appended, so the count is
  // corrected by hand.
  first.Applied = 3;
  record(first, "scheduled", "2026-03-10 12:00:00");
  EXPECT_EQ(table().size(), 3u);

  auto second = perTarget(6, {failed("192.0.2.1", "no room", 1), failed("203.0.113.0/24", "too many", 256),
                              failed("198.51.100.7", "too many", 1)});
  second.Mode = "chunked";
  record(second, "scheduled", "2026-03-10 12:05:00");
  auto rows = table();
  // Most covers first, then by target text; the "del" row and 192.0.2.2 are gone.
  ASSERT_EQ(rows.size(), 3u);
  // The range leads because it covers 256; the two single addresses tie at 1 and fall back to text
  // order, 192 before 198.
  EXPECT_EQ(rows[0].Target, "203.0.113.0/24");
  EXPECT_EQ(rows[0].Covers, 256);
  EXPECT_EQ(rows[0].FirstSeenAt, "2026-03-10 12:05:00");
  EXPECT_EQ(rows[1].Target, "192.0.2.1");
  EXPECT_EQ(rows[1].Direction, "add");
  EXPECT_EQ(rows[1].Err, "no room");
  EXPECT_EQ(rows[1].Mode, "chunked");
  // The error and the mode of this row changed, but the target and direction did not, so its
  // first-seen time survives while the last-seen time moves on.
  EXPECT_EQ(rows[1].FirstSeenAt, "2026-03-10 12:00:00");
  EXPECT_EQ(rows[1].LastSeenAt, "2026-03-10 12:05:00");
  EXPECT_EQ(rows[2].Target, "198.51.100.7");

  // No target is named in a clean pass, so the rows that are left count as enforced and are
  // removed.
  record(allOrNothing(6, {}), "scheduled", "2026-03-10 12:10:00");
  EXPECT_THAT(table(), IsEmpty());
}

TEST_F(OutcomeTest, UnsupportedTargetsStayListedAfterASuccess) {
  // Of the four skipped targets, the two the backend cannot hold get a row. The whitelisted one
  // and the one beyond capacity do not.
  recordSkipped(std::make_shared<const std::vector<SkipReason>>(std::vector<SkipReason>{
      {"198.51.100.0/24", std::string(kSkipUnsupportedCIDR), "hash:ip"},
      {"2001:db8::7", std::string(kSkipUnsupportedIPv6), "ipset"},
      {"192.0.2.1", std::string(kSkipWhitelisted), "user"},
      {"192.0.2.2", std::string(kSkipCapacity), "ipset_max_elements"}}));
  FillResult ok = allOrNothing(3, {});
  ok.Backend = "ipset";
  // The pass enforces 3 of 3 and counts as a success, yet the skipped targets are listed with its
  // backend, mode and time.
  record(ok, "manual");
  auto rows = table();
  ASSERT_EQ(rows.size(), 2u);
  // The detail "hash:ip" from the skip reason is carried into the error text, and the skip reason
  // itself becomes the class.
  EXPECT_EQ(rows[0], (UnenforcedEntry{.Target = "198.51.100.0/24",
                                      .Direction = "add",
                                      .Covers = 1,
                                      .Stage = "atomic",
                                      .Err = "this kernel's ip_set holds single addresses only (hash:ip); block the "
                                             "individual addresses instead",
                                      .Class = "unsupported-cidr",
                                      .Backend = "ipset",
                                      .Mode = "atomic",
                                      .FirstSeenAt = "2026-03-10 12:00:00",
                                      .LastSeenAt = "2026-03-10 12:00:00"}));
  EXPECT_EQ(rows[1].Target, "2001:db8::7");
  EXPECT_EQ(rows[1].Class, "unsupported-ipv6");
  EXPECT_EQ(rows[1].Err, "the ipset backend on this host carries IPv4 only");
}

TEST_F(OutcomeTest, FailedWritesKeepWhatTheyCan) {
  // Leaves two rows behind so that the next pass has one to keep and one to remove.
  record(perTarget(3, {failed("192.0.2.1"), failed("192.0.2.2")}), "manual");
  ASSERT_EQ(table().size(), 2u);

  // One refused row is lost for this pass; the others are recorded.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER refuse_one BEFORE INSERT ON blocker_unenforced "
                        "WHEN NEW.target = '192.0.2.9' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  {
    log::Capture logs;
    record(perTarget(3, {failed("192.0.2.9"), failed("192.0.2.2")}), "manual", "2026-03-10 12:05:00");
    EXPECT_TRUE(logs.Contains("WARNING: [blocker] cannot record unenforced target 192.0.2.9: ")) << logs.Text();
  }
  auto rows = table();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Target, "192.0.2.2");
  // The time of the first pass shows that the surviving row was updated and not written anew.
  EXPECT_EQ(rows[0].FirstSeenAt, "2026-03-10 12:00:00");

  // A pass whose clean-up fails leaves the previous content as it was.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER keep_all BEFORE DELETE ON blocker_unenforced "
                        "BEGIN SELECT RAISE(ABORT, 'kept by test'); END"));
  {
    log::Capture logs;
    // A success has to delete the remaining row, which the trigger refuses; the failure is logged
    // and does not stop the pass.
    record(allOrNothing(3, {}), "manual", "2026-03-10 12:10:00");
    EXPECT_TRUE(logs.Contains("WARNING: [blocker] cannot clear enforced targets: ")) << logs.Text();
  }
  // Whole rows are compared, so the last-seen time must not have moved either.
  EXPECT_EQ(table(), rows);
  // The rest of the record went on.
  EXPECT_EQ(setting("blocker.last_success_at"), "2026-03-10 12:10:00");
}

TEST_F(OutcomeTest, SameTargetTwiceInOnePassEndsAsOneRow) {
  // Both failures share target and direction, so they meet in one row and the later error wins,
  // although Applied was lowered by two.
  record(perTarget(4, {failed("192.0.2.1", "first"), failed("192.0.2.1", "second")}), "manual");
  auto rows = table();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Err, "second");
}

}  // namespace
}  // namespace qv::blocker
