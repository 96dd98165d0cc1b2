/*
 * Checks how the automatic-update switch is read, how a package host's self-install report becomes
 * a reason to hold updates back, and how the time of the last check is stored. The switch and
 * stamp tests run against a temporary database and drop its settings table near the end, to reach
 * the paths where a read or write fails. The precondition is tested twice: as a pure decision over
 * hand-built reports with a counting helper, then through the real inspection in a private package
 * tree, as root and as an unprivileged user.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"
#include "tests/synology.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

TEST(AutoUpdateSwitch, WordsAndWhereTheyComeFrom) {
  // The two flags are separate because "0" and "2" both give off, but only "0" is recognised.
  struct Word {
    std::string text;
    bool on, recognised;
  } words[] = {
      {"  YES \n", true, true}, {"On", true, true}, {"1", true, true}, {"true", true, true},
      {"0", false, true},       {"no", false, true}, {"OFF", false, true}, {"False", false, true},
      {"enabled", false, false}, {"2", false, false}, {"", false, false}, {"   ", false, false},
  };
  for (const auto& w : words) {
    EXPECT_EQ(ParseAutoValue(w.text), std::make_pair(w.on, w.recognised)) << '"' << w.text << '"';
  }

  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  struct Case {
    // No row and an empty row differ: without a row the file decides, while an empty row already
    // wins and reads as off and unrecognised.
    std::optional<std::string> row;  // none: no "update.auto" row
    std::string file;                // [update] auto; "" : not set
    AutoUpdateSwitch want;
  } cases[] = {
      {std::nullopt, "", {true, "", true}},
      {std::nullopt, "maybe", {false, "maybe", false}},
      {std::nullopt, " off ", {false, " off ", true}},
      {"", "true", {false, "", false}},  // an empty row is unrecognised; the file is not read
      {"false", "true", {false, "false", true}},
      {"On", "false", {true, "On", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.value_or("<no row>") + " / " + c.file);
    // The cases share one database, so a row left by the previous case would outrank this case's
    // file value.
    ASSERT_TRUE(db->Exec("DELETE FROM app_settings WHERE name = 'update.auto'"));
    if (c.row) {
      ASSERT_TRUE(config::SaveSetting(*db, "update.auto", *c.row));
    }
    auto cfg = config::Config::Parse(c.file.empty() ? "" : "[update]\nauto =" + c.file + "\n", "t.ini");
    ASSERT_TRUE(cfg);
    auto got = AutoUpdateEnabled(db.get(), &*cfg);
    EXPECT_EQ(got.On, c.want.On);
    EXPECT_EQ(got.Readable, c.want.Readable);
    // Both sides are trimmed, so the check holds whether or not the configuration parser keeps the
    // spaces around " off ".
    EXPECT_EQ(TrimSpace(got.Raw), TrimSpace(c.want.Raw));
  }
  EXPECT_EQ(AutoUpdateEnabled(nullptr, nullptr), (AutoUpdateSwitch{true, "", true}));
  // Must stay after the table of cases, which needs app_settings for its deletes and saves.
  ASSERT_TRUE(db->Exec("DROP TABLE app_settings"));
  auto cfg = config::Config::Parse("[update]\nauto = no\n", "t.ini");
  EXPECT_EQ(AutoUpdateEnabled(db.get(), &*cfg), (AutoUpdateSwitch{false, "no", true})) << "a failed read falls through";
}

TEST(RecordUpdateCheck, StampsLocalTimeAndLogsAFailedWrite) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  const TimePoint at = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));
  log::Capture logs;
  RecordUpdateCheck(db.get(), &log::Line, [at] { return at; });
  EXPECT_EQ(config::SettingRow(db.get(), "update.last_check"), FormatLocal(at));
  // Returns before any write; the empty log checked below covers this call too.
  RecordUpdateCheck(nullptr, &log::Line);
  // Makes both following writes fail, so they differ only in whether a logger is given.
  ASSERT_TRUE(db->Exec("DROP TABLE app_settings"));
  RecordUpdateCheck(db.get(), nullptr);
  EXPECT_EQ(logs.Text(), "") << "no logger, no line";
  RecordUpdateCheck(db.get(), &log::Line);
  EXPECT_TRUE(logs.Contains("WARNING: could not record the update check time: ")) << logs.Text();
}

TEST(AutoUpdatePrecondition, DecisionOverTheReport) {
  // Captured by reference in every helper closure, so the loop can reset it and read the calls of
  // one case.
  int asked = 0;
  auto helper = [&](bool capable) {
    return [&asked, capable] {
      ++asked;
      return updater::HelperInstallReport{.Path = "/x/quorvane-fw", .Capable = capable};
    };
  };
  const updater::SelfInstallReport plain{};
  // A failed probe needs IsPackage, Probed and a non-empty ProbeError together; with one of them
  // missing, the decision would not treat it as a probe failure.
  const updater::SelfInstallReport probeFailed{.IsPackage = true, .Euid = 1026, .HasSynopkg = true,
                                               .Probed = true, .ProbeError = "synopkg error 263"};
  updater::SelfInstallReport both = probeFailed;
  both.LastInstallRC = "1";
  both.LastInstallFailed = true;
  updater::SelfInstallReport lastFailed{.IsPackage = true, .HasSynopkg = true, .LastInstallRC = "1",
                                        .LastInstallFailed = true};
  struct Case {
    std::string name;
    updater::SelfInstallReport report;
    bool capable;
    std::string_view wantID;
    // 0 only for the report without a failure, which returns before the helper is consulted;
    // either failure, or both together, asks exactly once.
    int wantAsked;
  } cases[] = {
      {"plain host", plain, false, "", 0},
      {"probe failed", probeFailed, false, kReasonCannotInstall, 1},
      {"probe failed, helper capable", probeFailed, true, "", 1},
      {"probe failed outranks last install", both, false, kReasonCannotInstall, 1},
      {"last install failed", lastFailed, false, kReasonLastInstallFailed, 1},
      {"last install failed, helper capable", lastFailed, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked = 0;
    BlockedReason r = autoUpdatePreconditionFrom(c.report, helper(c.capable));
    EXPECT_EQ(r.ID, c.wantID);
    if (!r.ID.empty()) {
      // Compared with the report's own Detail(), so the wording of the detail can change without
      // touching this test.
      EXPECT_EQ(r.Args, std::vector<std::string>{c.report.Detail()});
    }
    EXPECT_EQ(asked, c.wantAsked);
  }
}

// A package host in a private tree with the stand-in package manager.
class PreconditionHost : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<qv::testing::SynologyTree>(QV_STANDINS);
    // A skip in SetUp also keeps the test body from running, so the body can rely on a prepared
    // tree.
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    ASSERT_TRUE(tree_->WithDSM(7));
    // Both failures are set up at once: the status probe answers 263 and the kept log records a
    // failed install. Which one is reported then depends on the user that runs the check.
    qv::testing::SynologyTree::Control("status.out", "{\"status_code\": 263}\n");
    qv::testing::SynologyTree::KeptLog("install returned 1\n");
    ::chmod(std::string(updater::kKeptLog).c_str(), 0644);
  }
  std::unique_ptr<qv::testing::SynologyTree> tree_;
};

TEST_F(PreconditionHost, RootWithAFailedInstallUnprivilegedProbeAndACapableHelper) {
  // Root is never probed; the failed install holds updates back, since no
  // helper lies beside this test program.
  BlockedReason root = AutoUpdatePrecondition(nullptr, nullptr, nullptr);
  EXPECT_EQ(root.ID, kReasonLastInstallFailed);
  // The status 1 comes from the "install returned 1" line written in SetUp.
  EXPECT_EQ(root.Args, std::vector<std::string>{"the last install failed with exit status 1"});

  // The real helper program answers that it can install: nothing holds back.
  auto capable = [] { return updater::inspectHelperAt(QV_FW_TESTKEY_BIN); };
  // Checked first, so a helper that cannot install shows its own Problem instead of looking like a
  // wrong decision below.
  ASSERT_TRUE(capable().Capable) << capable().Problem;
  // The failed install is still in the log; only the capable helper turns the earlier reason into
  // the empty one.
  EXPECT_EQ(autoUpdatePreconditionFrom(updater::InspectSelfInstall(), capable), BlockedReason{});

  // The package user, whose status probe answers 263: the probe outranks
  // the failed install.
  ::chmod(qv::testing::SynologyTree::kBin, 0777);
  // The callback hands back text, so the reason is encoded there and decoded here before its
  // fields are compared.
  const std::string got = qv::testing::SynologyTree::AsPackageUser(
      [] { return Encode(AutoUpdatePrecondition(nullptr, nullptr, nullptr)); });
  BlockedReason unprivileged = DecodeBlockedReason(got);
  EXPECT_EQ(unprivileged.ID, kReasonCannotInstall) << got;
  ASSERT_EQ(unprivileged.Args.size(), 1u);
  // Only fragments are matched: the single argument must name both the user and the probe's error,
  // whatever else the detail says.
  EXPECT_NE(unprivileged.Args[0].find("uid 65534"), std::string::npos) << unprivileged.Args[0];
  EXPECT_NE(unprivileged.Args[0].find("synopkg error 263"), std::string::npos) << unprivileged.Args[0];
}

}  // namespace
}  // namespace qv::agent
