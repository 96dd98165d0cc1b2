/*
 * Runs Recover, RecordOutcome, the marker functions and the warning texts against real SQLite
 * files in temporary folders. The recovery tests share a fixture that names one database and three
 * backup candidates: a test builds the files with MakeDB, ruins chosen pages with SmashPage, calls
 * recover, then checks the Outcome, the captured log and the bytes on disk together. Order matters
 * in the setup: page positions are read before the pages are ruined, and modification times are
 * set after the last write to a file, because a write would move them. Tests that need another
 * owner or special mounts skip themselves when not run as root.
 */
#include "internal/dbheal/dbheal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/dbheal/internal.h"
#include "internal/dbheal/testutil.h"
#include "internal/i18n/i18n.h"
#include "internal/proc/proc.h"
#include "internal/standing/standing.h"
#include "internal/store/backup.h"
#include "internal/store/testutil.h"
#include "tests/fsfaults.h"

namespace qv::dbheal {
namespace {

namespace fs = std::filesystem;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;
using testing::MakeDB;
using testing::PagesOf;
using testing::RootPage;
using testing::SmashPage;

// A failed read gives a fixed text instead of ending the test, so a comparison with real content
// fails and shows the cause in its message.
std::string readAll(const std::string& path) {
  auto t = ReadFile(path);
  return t ? *t : "<unreadable>";
}

// Permission bits alone, without the file type. A file that cannot be examined gives 0, which
// matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Sets the file's modification time to t.
void touch(const std::string& path, TimePoint t) {
  // The file clock may count from another epoch than the system clock, so the time is converted,
  // not cast.
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(t));
}

// The search resumes one character after the last hit, so overlapping hits count too: "aa" is
// found twice in "aaa".
int occurrences(const std::string& text, std::string_view needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Rows the database holds beyond those of a new database (seed rows).
int64_t rowsAdded(const std::string& path) {
  // The reference is a database made on the spot by the current schema, so the seed rows are
  // measured and a change to them needs no change here.
  TempDir ref;
  MustOpen(ref.File("ref.db"))->Close();
  auto count = [](const std::string& p) {
    int64_t n = 0;
    auto db = store::OpenReadOnly(p, 1);
    std::vector<std::string> tables;
    // Tables whose names start with "sqlite_" belong to the engine and are left out, so its own
    // bookkeeping rows do not blur the difference.
    EXPECT_TRUE(db->Query("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", {},
                          std::function<void(const store::Row&)>(
                              [&](const store::Row& r) { tables.push_back(r.Text(0)); })));
    // Scalar gives text, hence the conversion. The name is quoted so that a table named like a
    // keyword still works.
    for (const auto& t : tables) n += std::stoll(Scalar(*db, "SELECT COUNT(*) FROM \"" + t + "\""));
    db->Close();
    return n;
  };
  // Both counts include the seed rows, so these cancel out and what remains is what the test, or
  // the salvage, put in.
  return count(path) - count(ref.File("ref.db"));
}

// Fixture for Recover. The database lives in "var" and the candidates in "volume1" to "volume3";
// the fixture makes none of these folders, so a test starts with no database and no backup. The
// log is captured from construction on, which lets a test compare the whole text of a run.
class RecoverTest : public ::testing::Test {
 protected:
  std::string db() const { return dir_.File("var/quorvane.db"); }
  std::string backup(int volume) const { return dir_.File("volume" + std::to_string(volume) + "/quorvane.db"); }
  std::vector<std::string> candidates() const { return {backup(1), backup(2), backup(3)}; }

  // Files in the database's folder other than the database itself.
  std::vector<std::string> besides() const {
    // Callers search these names for ".corrupt-2": a set-aside name continues with the time stamp,
    // whose year starts with 2, while the damage marker's name continues with "marker" and so does
    // not match.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(DirName(db()))) {
      if (e.path() != db()) out.push_back(e.path().filename());
    }
    // A directory is listed in no particular order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }

  Status recover(Outcome& out) { return Recover(db(), candidates(), out); }
  // Defined further down, after entriesOf, which it needs.
  void expectVerdict(const std::string& dir, const std::string& cause);

  TempDir dir_;
  log::Capture log_;
};

TEST_F(RecoverTest, HealthyDatabaseIsNotTouched) {
  MakeDB(db(), 10, "uid-1");
  // A marker from earlier damage is present although the database is healthy. Recover must neither
  // take it as a sign of damage nor remove it, which the check for the marker file below confirms.
  ASSERT_TRUE(WriteMarker(db(), {.DetectedAt = "2026-01-01 00:00:00", .Detail = "x"}));
  std::string before = readAll(db());
  Outcome out;
  ASSERT_TRUE(recover(out));
  EXPECT_EQ(out.Via, "");
  EXPECT_EQ(out.SetAside, "");
  EXPECT_EQ(readAll(db()), before);
  // (The engine's read-only open may leave empty -wal and -shm files.)
  for (const auto& f : besides()) EXPECT_EQ(f.find(".corrupt-2"), std::string::npos) << f;
  EXPECT_TRUE(FileExists(MarkerPath(db())));
  // A healthy start says nothing at all, so any line added to this path breaks the test.
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(RecoverTest, AbsentDatabase) {
  // No backup: a new database will follow.
  Outcome out;
  // Success with an empty Via: a missing database without backups is an ordinary first start, not
  // a failure. Recover does not create the file itself, as the check after the log line shows.
  ASSERT_TRUE(recover(out));
  EXPECT_EQ(out.Via, "");
  EXPECT_EQ(log_.Text(), "INFO: [dbheal] no database at " + db() + " and nothing to restore; a new one will be created\n");
  EXPECT_FALSE(FileExists(db()));

  // A usable backup on the second volume only.
  MakeDB(backup(2), 5, "uid-b");
  ::chmod(backup(2).c_str(), 0644);
  // The same Outcome is passed again. Recover must fill it anew, so nothing from the first call
  // may show through.
  ASSERT_TRUE(recover(out));
  EXPECT_EQ(out.Via, "backup");
  EXPECT_EQ(out.Detail, backup(2));
  EXPECT_EQ(out.SetAside, "");
  EXPECT_TRUE(log_.Contains("INFO: [dbheal] there was no database at " + db() + "; restored from " + backup(2) + "\n"));
  EXPECT_EQ(readAll(db()), readAll(backup(2)));
  // The backup was given mode 0644 above, so 0600 here proves that the restored copy gets its own
  // mode and does not inherit the source's.
  EXPECT_EQ(modeOf(db()), 0600u);
  // Nothing in the test made this folder; the restore had to create it, closed to other users.
  EXPECT_EQ(modeOf(DirName(db())), 0700u);
}

// A first start killed while it made the database, before its first
// commit. The first open of a new database switches it to write-ahead
// logging through a rollback journal: the file is left empty or with its
// first page, with or without a journal that says it held nothing before.
TEST_F(RecoverTest, StoppedFirstOpenCountsAsMissing) {
  const struct {
    const char* name;
    bool firstPage, journal;
  } cases[] = {
      {"empty file", false, false},
      {"empty file and its journal", false, true},
      {"first page and its journal", true, true},
      {"first page alone", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the half-made state from nothing. It runs twice per case, because the first half of
    // the case ends by opening the file, which turns it into a complete database. A failed ASSERT
    // in here leaves the lambda alone, not the test.
    auto leave = [&] {
      fs::remove_all(DirName(db()));
      fs::remove_all(dir_.File("volume1"));
      ASSERT_TRUE(MkdirAll(DirName(db())));
      if (c.firstPage) {
        // Opened without migration, so that switching the journal mode is the only change: the
        // file then holds its first page, 4096 bytes, and no table.
        auto made = store::OpenWritableNoMigrate(db());
        ASSERT_TRUE(made->ExecScript("PRAGMA journal_mode=WAL"));
        made->Close();
        ASSERT_EQ(fs::file_size(db()), 4096u);
      } else {
        ASSERT_TRUE(WriteFileAtomic(db(), ""));
      }
      if (!c.journal) return;
      // A synced journal header: no page records, the database held 0
      // pages before. Played back onto a database, it cuts it to nothing.
      std::string journal(512, '\0');
      const unsigned char head[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7, 0, 0, 0, 0,    0x1c, 0x90,
                                    0x5f, 0xc7, 0,    0,    0,    0,    0,    0,    2, 0, 0, 0, 0x10, 0};
      std::copy(std::begin(head), std::end(head), journal.begin());
      ASSERT_TRUE(WriteFileAtomic(db() + "-journal", journal));
    };

    // No backup: the next open makes a new database of it.
    leave();
    log::Capture log;
    Outcome out;
    // The leftover counts as missing, not as damaged, so the run succeeds, sets nothing aside and
    // explains itself in two INFO lines, in this order.
    ASSERT_TRUE(recover(out));
    EXPECT_EQ(out.Via, "");
    EXPECT_EQ(log.Text(), "INFO: [dbheal] the database file at " + db() +
                              " holds no table yet: its making never finished\nINFO: [dbheal] no database at " +
                              db() + " and nothing to restore; a new one will be created\n");
    // Opens the leftover as the service would after Recover. It has to become a sound database,
    // with or without the journal beside it.
    auto fresh = MustOpen(db());
    ASSERT_TRUE(fresh);
    fresh->Close();
    EXPECT_TRUE(store::QuickCheckPath(db()));

    // A usable backup is restored, and no journal cuts the copy.
    leave();
    // Made after the leftover has been put back, since that step also clears the first volume.
    MakeDB(backup(1), 5, "uid-b");
    ASSERT_TRUE(recover(out));
    EXPECT_EQ(out.Via, "backup");
    EXPECT_EQ(out.Detail, backup(1));
    // A file without a table holds nothing worth keeping, so it is replaced and not set aside.
    EXPECT_EQ(out.SetAside, "");
    // The engine looks for a journal by the database's name. One left here would be played back
    // onto the restored copy at the next open and empty it.
    EXPECT_FALSE(FileExists(db() + "-journal"));
    auto restored = MustOpen(db());
    ASSERT_TRUE(restored);
    EXPECT_EQ(Scalar(*restored, "SELECT COUNT(*) FROM access_log"), "5");
    EXPECT_EQ(Scalar(*restored, "SELECT value FROM app_settings WHERE name = 'fleet.agent_uid'"), "uid-b");
    restored->Close();
    // This capture spans both runs of the case, so neither of them may have spoken of damage.
    EXPECT_EQ(occurrences(log.Text(), "is damaged"), 0) << log.Text();
  }
}

TEST_F(RecoverTest, DamagedWithBackupsRestoresTheNewestUsable) {
  MakeDB(db(), 200, "uid-1");
  // A leaf page holds rows only, so the file still opens and the damage shows when its content is
  // checked.
  SmashPage(db(), PagesOf(db(), "access_log", "leaf")[2].no);
  MakeDB(backup(1), 3, "uid-first");
  MakeDB(backup(3), 4, "uid-third");
  ASSERT_TRUE(MkdirAll(DirName(backup(2))));
  // Written just now, this candidate is newer than the other two, which are dated two hours back
  // below. By time alone it would win; it has to drop out because it is not a database.
  ASSERT_TRUE(WriteFileAtomic(backup(2), "not a database at all, just words\n", 0600));
  TimePoint t = Now() - std::chrono::hours(2);
  touch(backup(1), t);
  touch(backup(3), t);  // equal times keep the earlier one
  // Taken after the damage and before the recovery, to prove that the set-aside file is the
  // damaged one byte for byte.
  std::string damaged = readAll(db());

  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  // The backups are about two hours old, and one is restored straight away. Compare the tests with
  // a 30-hour gap, where a rebuild is tried first.
  EXPECT_EQ(out.Via, "backup");
  EXPECT_EQ(out.Detail, backup(1));
  EXPECT_TRUE(HasPrefix(out.SetAside, db() + ".corrupt-")) << out.SetAside;
  EXPECT_EQ(readAll(out.SetAside), damaged);
  EXPECT_EQ(readAll(db()), readAll(backup(1)));
  EXPECT_EQ(modeOf(db()), 0600u);

  std::string text = log_.Text();
  EXPECT_TRUE(HasPrefix(text, "ERROR: [dbheal] the database at " + db() + " is damaged: ")) << text;
  EXPECT_TRUE(log_.Contains("WARNING: [dbheal] the backup at " + backup(2) + " is not usable either: ")) << text;
  EXPECT_TRUE(log_.Contains("INFO: [dbheal] the damaged database is kept as " + out.SetAside + "\n")) << text;
  EXPECT_TRUE(log_.Contains("INFO: [dbheal] restored from " + backup(1) + "\n")) << text;

  // A strictly newer backup wins.
  touch(backup(3), t + std::chrono::seconds(1));
  // Asks the selection step directly, without another recovery. The third backup is now one second
  // newer than the first, which is enough to reverse the choice made on equal times.
  EXPECT_EQ(choose(db(), candidates()).backup, backup(3));
}

TEST_F(RecoverTest, BackupsThatAreNotRootsOwnFilesAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a backup file another owner";
  MakeDB(db(), 200, "uid-1");
  SmashPage(db(), PagesOf(db(), "access_log", "leaf")[1].no);
  // The link's target is a sound database, so the link itself is the one reason to turn this
  // candidate down.
  MakeDB(dir_.File("elsewhere.db"), 3, "uid-planted");
  ASSERT_TRUE(MkdirAll(dir_.File("volume1")));
  fs::create_symlink(dir_.File("elsewhere.db"), backup(1));
  MakeDB(backup(2), 3, "uid-foreign");
  ASSERT_EQ(::chown(backup(2).c_str(), 4242, 4242), 0);
  ASSERT_TRUE(MkdirAll(backup(3)));  // a folder of that name

  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  // With all three candidates refused, the damaged file is salvaged as if there were no backup.
  EXPECT_EQ(out.Via, "salvage") << log_.Text();
  EXPECT_TRUE(log_.Contains("WARNING: [dbheal] the backup at " + backup(1) +
                            " is not usable either: it is a symbolic link\n"));
  EXPECT_TRUE(log_.Contains("WARNING: [dbheal] the backup at " + backup(2) +
                            " is not usable either: it belongs to user id 4242, neither root nor this program's user\n"));
  EXPECT_TRUE(log_.Contains("WARNING: [dbheal] the backup at " + backup(3) +
                            " is not usable either: it is not a regular file\n"));
  // The copy itself refuses what the check refused.
  EXPECT_EQ(ErrText(copyFile(backup(1), dir_.File("copy.db"))).find("open " + backup(1)), 0u);
  EXPECT_EQ(ErrText(copyFile(backup(2), dir_.File("copy.db"))),
            backup(2) + ": it belongs to user id 4242, neither root nor this program's user");
}

TEST_F(RecoverTest, SalvageCountsUnreadableRowsExactly) {
  MakeDB(db(), 600, "uid-1");
  auto leaves = PagesOf(db(), "access_log", "leaf");
  // The last leaf ruined is number 11, counted from 0, so at least 13 leaves leave a healthy one
  // after it. The copy must therefore resume behind each gap, the last included.
  ASSERT_GT(leaves.size(), 12u);
  // Three leaves: the lost rows are exactly theirs, not the healthy row before each.
  int64_t lost = 0;
  for (size_t i : {3u, 7u, 11u}) {
    SmashPage(db(), leaves[i].no);
    // The row counts come from the listing taken before any damage; a ruined page could no longer
    // tell how many rows it held.
    lost += leaves[i].cells;
  }
  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.Via, "salvage");
  // An exact match, so a copy that skips too far, or counts a gap as a single row, fails.
  EXPECT_EQ(out.Unreadable, lost);
  EXPECT_TRUE(log_.Contains(fmt::format("WARNING: [dbheal] access_log: {} row(s) carried over, {} unreadable\n",
                                        600 - lost, lost)))
      << log_.Text();
  // Every other table copied whole: one warning line only.
  EXPECT_EQ(occurrences(log_.Text(), "WARNING:"), 1) << log_.Text();

  auto fresh = store::OpenReadOnly(db(), 1);
  EXPECT_EQ(Scalar(*fresh, "SELECT COUNT(*) FROM access_log"), std::to_string(600 - lost));
  EXPECT_EQ(Scalar(*fresh, "SELECT value FROM app_settings WHERE name = 'fleet.agent_uid'"), "uid-1");
  fresh->Close();
  // Must run before RecordOutcome: that call stores settings in the same database, and those rows
  // would be counted as carried over.
  EXPECT_EQ(out.Detail, fmt::format("{} rows carried over, {} unreadable row(s)", rowsAdded(db()), lost));
  EXPECT_TRUE(log_.Contains("INFO: [dbheal] rebuilt the database (salvage): " + out.Detail + "\n"));

  ASSERT_TRUE(RecordOutcome(db(), out));
  auto rec = store::OpenReadOnly(db(), 1);
  EXPECT_EQ(Scalar(*rec, "SELECT value FROM app_settings WHERE name = 'db.recovered_via'"), "salvage");
  // The stored text is the summary followed by the number of unreadable rows in brackets. The
  // RecordOutcome test covers the case of 0 unreadable rows, where nothing is appended.
  EXPECT_EQ(Scalar(*rec, "SELECT value FROM app_settings WHERE name = 'db.recovered_lost'"),
            out.Detail + fmt::format(" ({} unreadable rows)", lost));
  // Only the length is checked because the value depends on the clock: "2026-01-02 03:04:05" has
  // 19 characters.
  EXPECT_EQ(Scalar(*rec, "SELECT length(value) FROM app_settings WHERE name = 'db.recovered_at'"), "19");
}

TEST_F(RecoverTest, DamagedIndexLosesNoRows) {
  MakeDB(db(), 50, "uid-1");
  SmashPage(db(), RootPage(db(), "idx_access_status"));
  // Confirms that a ruined index is enough to fail the check; otherwise Recover would leave the
  // file alone and the rest would test nothing.
  ASSERT_FALSE(store::QuickCheckPath(db()));
  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.Via, "salvage");
  // An index can be built again from its table, so its loss costs no rows, and none may be
  // reported.
  EXPECT_EQ(out.Unreadable, 0);
  auto fresh = store::OpenReadOnly(db(), 1);
  EXPECT_EQ(Scalar(*fresh, "SELECT COUNT(*) FROM access_log WHERE status = 200"), "50");
}

TEST_F(RecoverTest, OlderLayoutIsCopiedByColumnName) {
  // Columns added by later versions sit at the end of an older database's
  // table, in the order they were added.
  {
    auto old = MustOpen(db());
    ASSERT_TRUE(old);
    // SQLite refuses to drop a column that an index uses, so the index goes first. It is created
    // again once the column is back.
    ASSERT_TRUE(old->Exec("DROP INDEX idx_malicious_origin"));
    // Dropping the three columns and adding them back one by one puts them last in the table, in
    // the order origin, unblocked_offense_count, matched_rules.
    for (const char* col : {"matched_rules", "origin", "unblocked_offense_count"}) {
      auto s = old->Exec(fmt::format("ALTER TABLE malicious_ip DROP COLUMN {}", col));
      ASSERT_TRUE(s) << ErrText(s);
    }
    ASSERT_TRUE(old->Exec("ALTER TABLE malicious_ip ADD COLUMN origin TEXT NOT NULL DEFAULT ''"));
    ASSERT_TRUE(old->Exec("CREATE INDEX idx_malicious_origin ON malicious_ip (origin)"));
    ASSERT_TRUE(old->Exec("ALTER TABLE malicious_ip ADD COLUMN unblocked_offense_count INTEGER NOT NULL DEFAULT 0"));
    ASSERT_TRUE(old->Exec("ALTER TABLE malicious_ip ADD COLUMN matched_rules TEXT NOT NULL DEFAULT ''"));
    // Each of the three columns gets a value of its own, so a copy that goes by position and not
    // by name would show up as swapped values.
    ASSERT_TRUE(old->Exec(
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, origin, unblocked_offense_count, "
        "matched_rules) VALUES ('198.51.100.9', 'R1', 'high', '2026-03-01 10:00:00', 'seed', 2, 'R1,R8')"));
    ASSERT_TRUE(old->Exec("DROP TABLE resource_sample"));  // a table this older file never had
    old->Close();
  }
  // Adds its rows to the file prepared above. The empty uid makes this a host that was never bound
  // to a hub, which must be told apart from a host whose identity was lost: the first is salvaged,
  // the second refused.
  MakeDB(db(), 300, "");
  SmashPage(db(), PagesOf(db(), "access_log", "leaf")[4].no);

  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.Via, "salvage");
  EXPECT_TRUE(log_.Contains(
      "INFO: [dbheal] this host was never bound to a hub, so there is no identity to carry over\n"));
  // A table that the old file does not have was not lost, so the summary must not list it.
  EXPECT_EQ(out.Detail.find("lost entirely"), std::string::npos) << out.Detail;
  auto fresh = store::OpenReadOnly(db(), 1);
  EXPECT_EQ(Scalar(*fresh, "SELECT origin || '|' || matched_rules || '|' || unblocked_offense_count "
                           "FROM malicious_ip"),
            "seed|R1,R8|2");
}

TEST_F(RecoverTest, FreshWhenOnlySettingsSurvive) {
  // No access_log rows are added, so apart from settings there is nothing to carry over, and the
  // result is "fresh" instead of "salvage".
  MakeDB(db(), 0, "uid-keep");
  SmashPage(db(), RootPage(db(), "schema_version"));
  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.Via, "fresh");
  // A table whose first page is gone is reported by name and adds nothing to the unreadable rows,
  // since nobody can tell how many it had. That is why the count says 0 beside a lost table.
  EXPECT_EQ(out.Detail, "2 rows carried over, 0 unreadable row(s), 1 table(s) lost entirely: schema_version");
  EXPECT_TRUE(log_.Contains("WARNING: [dbheal] schema_version is unreadable, lost entirely: ")) << log_.Text();
  EXPECT_TRUE(log_.Contains("INFO: [dbheal] rebuilt the database (fresh): " + out.Detail + "\n"));
}

TEST_F(RecoverTest, SixTablesLostNamesTheFirstFour) {
  MakeDB(db(), 0, "uid-keep");
  {
    auto w = MustOpen(db());
    ASSERT_TRUE(w);
    // The INSERTs differ because each table demands other columns; the values mean nothing.
    for (const char* t : {"audit_log", "job_queue", "notify_log", "rule_hit_log", "stats_hourly", "users"}) {
      // One row each, on the table's one page.
      if (std::string_view(t) == "users") {
        ASSERT_TRUE(w->Exec("INSERT INTO users (username, password_hash) VALUES ('a', 'x')"));
      } else if (std::string_view(t) == "audit_log") {
        ASSERT_TRUE(w->Exec("INSERT INTO audit_log (action) VALUES ('a')"));
      } else if (std::string_view(t) == "job_queue") {
        ASSERT_TRUE(w->Exec("INSERT INTO job_queue (job_type) VALUES ('a')"));
      } else if (std::string_view(t) == "notify_log") {
        ASSERT_TRUE(w->Exec("INSERT INTO notify_log (body) VALUES ('a')"));
      } else if (std::string_view(t) == "rule_hit_log") {
        ASSERT_TRUE(w->Exec("INSERT INTO rule_hit_log (rule_code, pass_time) VALUES ('R1', 'x')"));
      } else {
        ASSERT_TRUE(w->Exec("INSERT INTO stats_hourly (vhost, stat_hour) VALUES ('a', 'x')"));
      }
    }
    // Closing the last handle moves the write-ahead log into the database file. The pages must be
    // there before they are ruined, or intact copies in the log could hide the damage.
    w->Close();
  }
  for (const char* t : {"audit_log", "job_queue", "notify_log", "rule_hit_log", "stats_hourly", "users"}) {
    SmashPage(db(), RootPage(db(), t));
  }
  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  // The count covers all six tables, while the names stop after four, in alphabetical order, with
  // "…" for the rest. This keeps the summary short, as it is also logged and stored.
  EXPECT_TRUE(HasSuffix(out.Detail, ", 6 table(s) lost entirely: audit_log, job_queue, notify_log, rule_hit_log, …"))
      << out.Detail;
}

TEST_F(RecoverTest, RefusalsLeaveTheDamagedFileInPlace) {
  // Two ways to a refusal: a file that the engine cannot open at all, with no backup at hand, and
  // a file that can be salvaged except for the settings that hold the host's identity.
  struct Case {
    std::string name;
    std::string content;  // a file of these bytes; empty name: a smashed settings page
    std::string reason;
  } cases[] = {
      {"foreign bytes", std::string(9000, '\x17'), "the damaged database cannot be opened and there is no usable backup"},
      {"identity unreadable", "", "the rebuild did not recover this host's identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(DirName(db()));
    ASSERT_TRUE(MkdirAll(DirName(db())));
    if (c.name == "identity unreadable") {
      MakeDB(db(), 100, "uid-precious");
      SmashPage(db(), RootPage(db(), "app_settings"));
      // Waiting for a salvage that would lose the identity: a 30-hour-old backup is not tried.
      MakeDB(backup(1), 1, "uid-old");
      touch(backup(1), Now() - std::chrono::hours(30));
      // Set after the page was ruined, as that write changed the time. The gap to the backup is
      // then 30 hours.
      touch(db(), Now());
    } else {
      ASSERT_TRUE(WriteFileAtomic(db(), c.content, 0600));
    }
    std::string before = readAll(db());
    log::Capture log;
    Outcome out;
    Status s = recover(out);
    // An error is returned and the Outcome is filled as well, so a caller can use the message or
    // the bare reason in Detail.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              "the database is damaged and cannot be recovered without losing this host's identity: " + c.reason);
    EXPECT_EQ(out.Via, "refused");
    EXPECT_EQ(out.Detail, c.reason);
    EXPECT_EQ(out.SetAside, "");
    // Whatever the rebuild attempted in between, the damaged file ends under its own name with the
    // same bytes, and no set-aside copy remains.
    EXPECT_EQ(readAll(db()), before);
    for (const auto& f : besides()) EXPECT_EQ(f.find(".corrupt-2"), std::string::npos) << f;
    if (c.name == "identity unreadable") {
      EXPECT_TRUE(log.Contains("INFO: [dbheal] the backup is 30h0m0s older than the damaged database; trying to "
                               "rebuild first\n"))
          << log.Text();
      EXPECT_FALSE(log.Contains("restored from"));
    }
    // Removes this case's backup so that it cannot serve a case added after it.
    fs::remove_all(dir_.File("volume1"));
  }
}

TEST_F(RecoverTest, NewerDamagedFileIsSalvagedFirst) {
  MakeDB(backup(2), 1, "uid-1");
  touch(backup(2), Now() - std::chrono::hours(31));
  MakeDB(db(), 100, "uid-1");
  SmashPage(db(), PagesOf(db(), "access_log", "leaf")[1].no);
  // The gap is 31 hours less 30 minutes and 1 second, about 30h29m59s. The message gives whole
  // hours, hence "30h0m0s" below.
  touch(db(), Now() - std::chrono::minutes(30) - std::chrono::seconds(1));
  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.Via, "salvage");
  EXPECT_TRUE(log_.Contains("the backup is 30h0m0s older than the damaged database; trying to rebuild first"))
      << log_.Text();
}

TEST_F(RecoverTest, SetAsideMovesTheWriteAheadFilesAlong) {
  // Stops the clock, because the set-aside name is built from the local time: this moment gives
  // "20260203-040506".
  FakeNow now(*ParseLocal("2026-02-03 04:05:06"));
  MakeDB(db(), 100, "uid-1");
  SmashPage(db(), PagesOf(db(), "access_log", "leaf")[2].no);
  ASSERT_TRUE(WriteFileAtomic(db() + "-wal", ""));
  ASSERT_TRUE(WriteFileAtomic(db() + "-shm", ""));
  std::string want = db() + ".corrupt-20260203-040506";
  // Occupies the name the recovery would choose first. It must move on to ".2" and leave the
  // earlier copy as it is.
  ASSERT_TRUE(WriteFileAtomic(want, "an earlier damaged copy"));

  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.SetAside, want + ".2");
  EXPECT_EQ(readAll(want), "an earlier damaged copy");
  // The engine finds these files by adding "-wal" and "-shm" to the database's name, so the suffix
  // goes after ".2". Left under the old name, they would be taken for those of the new database.
  EXPECT_TRUE(FileExists(want + ".2-wal"));
  EXPECT_TRUE(FileExists(want + ".2-shm"));
  EXPECT_EQ(out.Via, "salvage");
}

// What a folder holds, but the engine's -wal and -shm files (a read-only
// open may create them) and the filler of a full file system.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    // The filler is what the full file system test uses up the space with; it is no trace of a
    // recovery.
    if (HasSuffix(name, "-wal") || HasSuffix(name, "-shm") || name == "filler") continue;
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Recovery of the database at dir/quorvane.db with a usable backup at hand,
// which setup has prepared: a database that cannot be checked now (cause:
// the check's error) is left exactly as it is; a damaged one (cause "") is
// set aside and the backup restored.
void RecoverTest::expectVerdict(const std::string& dir, const std::string& cause) {
  const std::string path = dir + "/quorvane.db";
  // Both snapshots are taken before the run. The bytes show whether the database was changed, the
  // listing whether a copy or a temporary file was left beside it.
  const std::string before = readAll(path);
  const auto listed = entriesOf(dir);
  // A capture of its own, so the checks see this run's lines and not those of the setup or of an
  // earlier case.
  log::Capture log;
  Outcome out;
  Status s = Recover(path, candidates(), out);
  if (cause.empty()) {
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(out.Via, "backup");
    EXPECT_TRUE(HasPrefix(out.SetAside, path + ".corrupt-")) << out.SetAside;
    EXPECT_EQ(readAll(out.SetAside), before);
    EXPECT_EQ(readAll(path), readAll(backup(1)));
    EXPECT_TRUE(HasPrefix(log.Text(), "ERROR: [dbheal] the database at " + path + " is damaged: ")) << log.Text();
    return;
  }
  ASSERT_FALSE(s) << "way " << out.Via << "\n" << log.Text();
  // Callers tell "could not be checked" from "refused" by this identity, not by the text, which
  // varies with the cause.
  EXPECT_TRUE(Is(s.error(), kUnchecked));
  EXPECT_EQ(s.error().message(), "cannot check the database at " + path + ": " + cause);
  EXPECT_EQ(out.Via, "");
  EXPECT_EQ(out.SetAside, "");
  // The cause travels in the error alone; Recover logs nothing, not even a line about damage.
  EXPECT_EQ(log.Text(), "");
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(entriesOf(dir), listed);
}

// An intact database on a file system that refuses writes: the engine cannot
// open it read-only (it needs its shared-memory file), yet nothing is wrong
// with the file.
TEST_F(RecoverTest, IntactDatabaseOnAFileSystemThatRefusesWrites) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount read-only and full file systems";
  qv::testing::FileSystemFaults mounts;
  if (!mounts.Ready()) GTEST_SKIP() << mounts.Reason();
  MakeDB(backup(1), 3, "uid-backup");
  {
    SCOPED_TRACE("read-only file system");
    std::string dir = dir_.File("ro");
    ASSERT_TRUE(MkdirAll(dir));
    // Made while the folder still accepts writes; the next step turns that off.
    MakeDB(dir + "/quorvane.db", 20, "uid-1");
    ASSERT_TRUE(mounts.ReadOnly(dir)) << mounts.Reason();
    // The engine's own text comes first, and the reason in brackets is added to it, since "unable
    // to open database file" alone would not tell the operator what to mend.
    expectVerdict(dir, "unable to open database file (the file system is read-only)");
  }
  {
    SCOPED_TRACE("full file system");
    std::string dir = dir_.File("full");
    ASSERT_TRUE(MkdirAll(dir));
    // Here the mount comes before the database, the reverse of the read-only case: the file has to
    // lie on the small file system (2 MiB) that is then filled.
    ASSERT_TRUE(mounts.Small(dir, 2 << 20)) << mounts.Reason();
    MakeDB(dir + "/quorvane.db", 20, "uid-1");
    ASSERT_TRUE(mounts.FillUp(dir)) << mounts.Reason();
    expectVerdict(dir, "disk I/O error (the file system is full)");
  }
}

// Only the engine's verdict on the content is damage: a folder where the
// file should be cannot be read, and is not set aside for a backup; a
// corrupt file or one that is not a database at all is.
TEST_F(RecoverTest, OnlyTheEnginesVerdictIsDamage) {
  MakeDB(backup(1), 3, "uid-backup");
  struct Case {
    std::string name;
    std::string cause;  // "" for damage
  } cases[] = {
      {"a folder at the path", "disk I/O error (the path is a folder)"},
      {"an overwritten page", ""},
      {"not a database", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop variable refers to the array element itself, so the difference of the addresses is
    // the case's index: "case-0", "case-1", "case-2". A copy would break this.
    std::string dir = dir_.File("case-" + std::to_string(&c - cases));
    std::string path = dir + "/quorvane.db";
    ASSERT_TRUE(MkdirAll(dir));
    if (c.name == "a folder at the path") {
      ASSERT_TRUE(MkdirAll(path + "/inside"));
    } else if (c.name == "an overwritten page") {
      MakeDB(path, 200, "uid-1");
      SmashPage(path, PagesOf(path, "access_log", "leaf")[1].no);
    } else {
      ASSERT_TRUE(WriteFileAtomic(path, std::string(9000, '\x17'), 0600));
    }
    expectVerdict(dir, c.cause);
  }
}

// Another process holds the database: the check is made again, and once the
// database is free it passes with nothing touched.
TEST_F(RecoverTest, ABusyDatabaseIsCheckedAgain) {
  MakeDB(db(), 10, "uid-1");
  MakeDB(backup(1), 3, "uid-backup");
  // A rollback journal lets an exclusive transaction keep every reader out.
  std::string held = dir_.File("held");
  // The thread joins when the test ends, also after a failed ASSERT. It is declared after the path
  // it refers to, so the path outlives it.
  std::jthread holder([&] {
    // The shell touches the file once the exclusive transaction is open, then keeps the lock for 7
    // seconds. The 60-second limit ends a shell that hangs.
    auto r = proc::Run({.args = {"sqlite3", db()},
                        .stdinData = "PRAGMA journal_mode=DELETE;\nBEGIN EXCLUSIVE;\nSELECT 1;\n.shell touch " + held +
                                     "\n.shell sleep 7\nCOMMIT;\n",
                        .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r && r->Success()) << (r ? r->out + r->err : r.error().message());
  });
  // Waits up to 10 seconds (200 times 50 ms) for the lock to be held. Starting earlier could let
  // the check pass before there is anything to wait for.
  for (int i = 0; i < 200 && !FileExists(held); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(FileExists(held)) << "the other process never took the database";

  Outcome out;
  ASSERT_TRUE(recover(out)) << log_.Text();
  EXPECT_EQ(out.Via, "");
  // Compares just the first line, since the number of repeated checks depends on timing.
  EXPECT_TRUE(HasPrefix(log_.Text(), "WARNING: [dbheal] the database at " + db() +
                                         " is held by another process (database is locked); checking again\n"))
      << log_.Text();
  EXPECT_FALSE(log_.Contains("damaged")) << log_.Text();
  for (const auto& f : besides()) EXPECT_EQ(f.find(".corrupt-2"), std::string::npos) << f;
}

TEST(Marker, RoundTripAndDamagedText) {
  TempDir dir;
  std::string db = dir.File("q.db");
  EXPECT_FALSE(ReadMarker(db));
  // Clearing what is not there succeeds, so a caller need not look first.
  EXPECT_TRUE(ClearMarker(db));

  Marker m{.DetectedAt = "2026-01-02 03:04:05", .Detail = "quick_check says \"*** in database main\"", .Restarts = 1,
           .Notified = true};
  ASSERT_TRUE(WriteMarker(db, m));
  // The exact text pins the key order, the compact form and the escaped quotes, not merely that
  // the marker can be read back.
  EXPECT_EQ(readAll(db + ".corrupt-marker"),
            R"({"detected_at":"2026-01-02 03:04:05","detail":"quick_check says \"*** in database main\"",)"
            R"("restarts":1,"notified":true})");
  EXPECT_EQ(modeOf(db + ".corrupt-marker"), 0600u);
  EXPECT_EQ(ReadMarker(db), m);

  // The third case is valid JSON with a value of the wrong type, and counts as foreign text as a
  // whole. A proper object that lacks detected_at leaves the field empty; "unknown" is kept for
  // text that is not a marker.
  struct Case {
    std::string text;
    Marker want;
  } cases[] = {
      {"  disk said no\n", {.DetectedAt = "unknown", .Detail = "disk said no"}},
      {"[1,2]", {.DetectedAt = "unknown", .Detail = "[1,2]"}},
      {R"({"restarts":"two"})", {.DetectedAt = "unknown", .Detail = R"({"restarts":"two"})"}},
      {R"({"restarts":2,"other":true})", {.Restarts = 2}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFileAtomic(db + ".corrupt-marker", c.text));
    EXPECT_EQ(ReadMarker(db), c.want);
  }
  ASSERT_TRUE(ClearMarker(db));
  EXPECT_FALSE(FileExists(db + ".corrupt-marker"));
  // A folder with something in it cannot be removed like a file, which provokes a real failure,
  // unlike the missing file above.
  ASSERT_TRUE(MkdirAll(db + ".corrupt-marker/x"));
  EXPECT_FALSE(ClearMarker(db));
}

TEST(RecordOutcome, WritesOnlyAfterARepair) {
  TempDir dir;
  std::string db = dir.File("q.db");
  // An empty and a refused outcome must not even open the database, since opening would create the
  // file; the check below relies on that.
  ASSERT_TRUE(RecordOutcome(db, {}));
  ASSERT_TRUE(RecordOutcome(db, {.Via = "refused", .Detail = "x"}));
  EXPECT_FALSE(FileExists(db));

  ASSERT_TRUE(RecordOutcome(db, {.Via = "backup", .Detail = "/volume1/Quorvane-backup/quorvane.db"}));
  // The second record replaces the first, so one recovery, the latest, is on file.
  ASSERT_TRUE(RecordOutcome(db, {.Via = "fresh", .Detail = "3 rows carried over, 0 unreadable row(s)"}));
  auto h = store::OpenReadOnly(db, 1);
  // The inner query sorts the names so that the joined text is predictable. db.recovered_at is
  // left out because it changes with the clock.
  EXPECT_EQ(Scalar(*h, "SELECT group_concat(name || '=' || value, ';') FROM (SELECT * FROM app_settings "
                       "WHERE name IN ('db.recovered_via', 'db.recovered_lost') ORDER BY name)"),
            "db.recovered_lost=3 rows carried over, 0 unreadable row(s);db.recovered_via=fresh");
}

TEST(Warnings, NineKeysWithEnglishTexts) {
  ASSERT_EQ(WarningIDs().size(), 9u);
  for (auto id : WarningIDs()) {
    EXPECT_TRUE(HasPrefix(id, "⛔ ") || HasPrefix(id, "⚠️ ")) << id;
    // A key is its own Chinese text. Getting the key back would mean that no English text is
    // registered for it.
    EXPECT_NE(i18n::T("en", id), id) << "no English text for " << id;
  }
  // Fills both placeholders, the time first and the way second; an English text that swaps them
  // would fail here.
  EXPECT_EQ(i18n::Tf("en", kWarnRecovered, "2026-01-02 03:04:05", "salvage"),
            "This host's database was damaged on 2026-01-02 03:04:05 and repaired automatically (salvage). "
            "Some history may be missing.");
  EXPECT_EQ(i18n::Tf("en", kWarnRestored, "2026-01-02 03:04"),
            "The database was damaged and has been restored from the backup (2026-01-02 03:04). "
            "History recorded after that backup is gone.");
}

}  // namespace
}  // namespace qv::dbheal
