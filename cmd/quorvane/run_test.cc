// The start-of-service recovery as run performs it: lines, standing
// warnings, the recovery record and the damage marker.
#include <chrono>

#include <gtest/gtest.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/dbheal/dbheal.h"
#include "internal/dbheal/testutil.h"
#include "internal/standing/standing.h"

namespace qv::quorvane {
namespace {

using dbheal::testing::MakeDB;
using dbheal::testing::PagesOf;
using dbheal::testing::RootPage;
using dbheal::testing::SmashPage;
using store::testing::Scalar;
using store::testing::TempDir;

// Every test works on paths in its own temporary folder, and neither the database nor the backup
// exists until a test makes it. The raised warning is state of the whole process, so it is cleared
// before and after each test; otherwise one test's warning would show up in the next.
class HealTest : public ::testing::Test {
 protected:
  void SetUp() override { standing::Set(standing::kDatabaseDamaged, ""); }
  void TearDown() override { standing::Set(standing::kDatabaseDamaged, ""); }

  std::string db() const { return dir_.File("var/quorvane.db"); }
  std::string backup() const { return dir_.File("volume1/quorvane.db"); }
  void heal() {
    const std::string cands[] = {backup()};
    healDatabase(db(), cands);
  }
  // The raised damage warning as "key|args".
  static std::string raised() {
    // Gives the first entry that has an ID; a second raised warning would not be seen here. The
    // one-element span makes Join render that entry alone.
    for (const auto& w : standing::All()) {
      if (w.ID.empty()) continue;
      return w.ID + "|" + standing::Join(std::span(&w, 1));
    }
    return "";
  }
  std::string setting(const std::string& name) {
    auto h = store::OpenReadOnly(db(), 1);
    // A NULL value reads as '-', which keeps it apart from the empty text expected where no
    // recovery was recorded.
    std::string v = Scalar(*h, "SELECT COALESCE(value, '-') FROM app_settings WHERE name = ?", {name});
    h->Close();
    return v;
  }

  TempDir dir_;
  log::Capture log_;
};

TEST_F(HealTest, HealthyWithAMarkerRaisesTheRepairedWarningOnly) {
  MakeDB(db(), 5, "uid-1");
  // The database itself is sound, so the warning can only come from the marker; its DetectedAt
  // must reappear in the text.
  ASSERT_TRUE(dbheal::WriteMarker(db(), {.DetectedAt = "2026-03-01 02:00:00", .Detail = "malformed"}));
  heal();
  EXPECT_EQ(raised(), std::string(dbheal::kWarnRepaired) + "|⚠️ 這台主機的資料庫曾經損毀（2026-03-01 02:00:00），已自動修復；"
                                                          "部分歷史資料可能已遺失");
  // Unlike after a repair, the marker stays, and neither a recovery setting nor a log line is
  // written.
  EXPECT_TRUE(FileExists(dbheal::MarkerPath(db())));
  EXPECT_EQ(setting("db.recovered_via"), "");
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(HealTest, NewHostRaisesAndRecordsNothing) {
  heal();
  EXPECT_EQ(raised(), "");
  // The whole log is compared, so this must be the only line.
  EXPECT_EQ(log_.Text(), "INFO: [dbheal] no database at " + db() + " and nothing to restore; a new one will be created\n");
  EXPECT_FALSE(FileExists(db()));
}

TEST_F(HealTest, EachRepairIsLoggedRaisedRecordedAndClearsTheMarker) {
  // The fixed clock shows up in three forms: in full as db.recovered_at, as 20260302-080910 in the
  // damaged file's name, and cut to the minute in the warning.
  FakeNow now(*ParseLocal("2026-03-02 08:09:10"));
  struct Case {
    std::string name;
    std::string via;
    std::string key;
  } cases[] = {
      {"backup", "backup", std::string(dbheal::kWarnRestored)},
      {"salvage", "salvage", std::string(dbheal::kWarnRebuilt)},
      {"fresh", "fresh", std::string(dbheal::kWarnFresh)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without files. A backup left by the first case would otherwise still be a
    // candidate in the salvage case.
    std::filesystem::remove_all(dir_.path() + "/var");
    std::filesystem::remove_all(dir_.path() + "/volume1");
    standing::Set(standing::kDatabaseDamaged, "");
    // A capture for each case, so that a search cannot match a line logged by the case before.
    log::Capture log;
    if (c.name == "fresh") {
      MakeDB(db(), 0, "uid-1");
      // Damage to this table's root page leads to a new database, whereas one damaged access_log
      // leaf leaves the rest to be salvaged.
      SmashPage(db(), RootPage(db(), "schema_version"));
    } else {
      MakeDB(db(), 100, "uid-1");
      // Index 1 is the second leaf, so the 100 rows must fill at least two leaf pages.
      SmashPage(db(), PagesOf(db(), "access_log", "leaf")[1].no);
    }
    // The backup and salvage cases carry the same damage; only the presence of this file decides
    // between them.
    if (c.name == "backup") MakeDB(backup(), 3, "uid-1");
    ASSERT_TRUE(dbheal::WriteMarker(db(), {.DetectedAt = "2026-03-01 02:00:00", .Restarts = 1}));

    heal();
    std::string text = log.Text();
    EXPECT_EQ(setting("db.recovered_via"), c.via) << text;
    EXPECT_EQ(setting("db.recovered_at"), "2026-03-02 08:09:10");
    EXPECT_FALSE(FileExists(dbheal::MarkerPath(db())));
    std::string got = raised();
    EXPECT_TRUE(HasPrefix(got, c.key + "|")) << got;
    if (c.name == "backup") {
      EXPECT_NE(text.find("INFO: [dbheal] recovered from the package backup (" + backup() + "); the damaged file is at " +
                          db() + ".corrupt-20260302-080910\n"),
                std::string::npos)
          << text;
      EXPECT_EQ(got, c.key + "|⚠️ 資料庫損毀，已從備份還原（2026-03-02 08:09）；備份之後的歷史資料已遺失");
    } else if (c.name == "salvage") {
      std::string lost = setting("db.recovered_lost");
      // Only the ending is fixed, since the count depends on how many rows the damaged page held.
      EXPECT_TRUE(HasSuffix(lost, " unreadable rows)")) << lost;
      EXPECT_NE(text.find("INFO: [dbheal] rebuilt the database: "), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("INFO: [dbheal] started a new database, identity carried over: 2 rows carried over"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(HealTest, AnUnrecordableOutcomeIsOnlyAWarning) {
  // A backup written by a newer build restores, but cannot take the record.
  MakeDB(backup(), 3, "uid-1");
  {
    // Version 99 makes the schema newer than this build knows. No database exists at db(), so heal
    // goes to the backup, and the copy it restores then refuses the record.
    auto h = store::OpenWritableNoMigrate(backup());
    ASSERT_TRUE(h->Exec("INSERT INTO schema_version (version) VALUES (99)"));
    h->Close();
  }
  heal();
  EXPECT_NE(log_.Text().find("WARNING: [dbheal] could not record the recovery: database schema is newer"),
            std::string::npos)
      << log_.Text();
  // The warning is raised even though nothing could be recorded in the database.
  EXPECT_TRUE(HasPrefix(raised(), std::string(dbheal::kWarnRestored)));
}

}  // namespace
}  // namespace qv::quorvane
