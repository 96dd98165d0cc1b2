/*
 * Runs BackupTo and the quick checks against real database files in a temporary folder. Copies are
 * judged by reopening them read-only, counting rows and listing the folder, so leftover temporary
 * files show up as well. The failure tests prepare sources that are missing, empty, overwritten or
 * no database at all, then compare the error text, its identity and what is left on disk.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/store/backup.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace qv::store {
namespace {

using testing::MustOpen;
using testing::Scalar;
using testing::TempDir;

class BackupTest : public ::testing::Test {
 protected:
  // A migrated database holding n notify_log rows; the handle stays open so
  // the rows sit in the write-ahead log rather than the main file.
  std::unique_ptr<DB> openWithRows(const std::string& path, int n) {
    auto db = MustOpen(path);
    for (int i = 0; i < n; ++i) {
      // Bodies of 200 bytes make the row count drive the file size: 400 rows hold 80000 bytes of
      // text, enough to spread over many pages.
      EXPECT_TRUE(db->Exec("INSERT INTO notify_log (kind, body) VALUES ('t', ?)", {std::string(200, 'x')}));
    }
    return db;
  }

  static std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
};

TEST_F(BackupTest, CopyIsOneConsistentFileWithWALContent) {
  auto db = openWithRows(dir_.File("src.db"), 50);
  // Without a log file beside the source, the row count below would not show that log content
  // reaches the copy.
  ASSERT_TRUE(FileExists(dir_.File("src.db-wal")));

  std::string out = dir_.File("new/deeper/copy.db");
  // The second call runs only when the first one failed, to get its error text.
  ASSERT_TRUE(BackupTo(*db, out)) << ErrText(BackupTo(*db, out));

  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mode comes from mkstemp, which creates the temporary file as 0600; the rename keeps it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.File("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(FileExists(out + "-wal"));
  // An exact listing also shows that the temporary name beside the target is gone.
  EXPECT_EQ(entries(dir_.File("new/deeper")), std::vector<std::string>{"copy.db"});

  EXPECT_TRUE(QuickCheckPath(out));
  auto copy = OpenReadOnly(out, 1);
  EXPECT_EQ(Scalar(*copy, "SELECT COUNT(*) FROM notify_log"), "50");
}

TEST_F(BackupTest, ReadOnlyHandleCopiesAndReplacesExistingFile) {
  std::string src = dir_.File("src.db");
  // Dropping the handle at once closes the source before it is opened again read-only.
  openWithRows(src, 3).reset();
  std::string out = dir_.File("copy.db");
  // The old file is not a database, which does not matter: the engine writes to the temporary file
  // and the rename replaces this one whole.
  ASSERT_TRUE(WriteFileAtomic(out, "old backup"));

  auto ro = OpenReadOnly(src, 1);
  ASSERT_TRUE(BackupTo(*ro, out));
  auto copy = OpenReadOnly(out, 1);
  EXPECT_EQ(Scalar(*copy, "SELECT COUNT(*) FROM notify_log"), "3");
}

TEST_F(BackupTest, NamesAreTakenLiterally) {
  auto db = openWithRows(dir_.File("src.db"), 1);
  // A quote would end an SQL literal; "file:" with "?" would read as a URI.
  for (std::string name : {"it's a copy.db", "file:copy.db?mode=memory", "x'); DROP TABLE notify_log; --"}) {
    SCOPED_TRACE(name);
    std::string out = dir_.File(name);
    ASSERT_TRUE(BackupTo(*db, out)) << ErrText(BackupTo(*db, out));
    // The check opens the name through URIFor, which escapes "?" as %3F and the quote as %27, so
    // the engine sees a plain file name and no mode option.
    EXPECT_TRUE(QuickCheckPath(out));
  }
  // The table and its row are still there, so the DROP TABLE in the last name was not run as SQL.
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM notify_log"), "1");

  // A relative "file:" name lands in the working directory under that name.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto s = BackupTo(*db, "file:rel.db");
  // Restored before the assertion on s, since a failed ASSERT returns at once and would leave
  // later tests in the temporary folder.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(QuickCheckPath(dir_.File("file:rel.db")));
}

TEST_F(BackupTest, FailedBackupKeepsPreviousCopy) {
  std::string out = dir_.File("copy.db");
  ASSERT_TRUE(WriteFileAtomic(out, "previous good copy"));
  std::string bad = dir_.File("bad.db");
  ASSERT_TRUE(WriteFileAtomic(bad, std::string(4096, 'z')));

  struct Case {
    const char* name;
    std::string source;
  } cases[] = {{"missing source", dir_.File("none.db")}, {"not a database", bad}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OpenReadOnly makes no connection yet. Both bad sources therefore fail inside BackupTo, at
    // its VACUUM statement, and carry the same prefix.
    auto ro = OpenReadOnly(c.source, 1);
    auto s = BackupTo(*ro, out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(HasPrefix(s.error().message(), "vacuum into " + out + ": ")) << s.error().message();
    EXPECT_EQ(*ReadFile(out), "previous good copy");
  }
  // Neither a temporary file nor a newly created none.db may be left.
  EXPECT_EQ(entries(dir_.path()), (std::vector<std::string>{"bad.db", "copy.db"}));

  // The empty path is refused before the handle is used, so a source that is no database does not
  // change the answer.
  auto db = OpenReadOnly(bad, 1);
  EXPECT_EQ(ErrText(BackupTo(*db, "")), "no output path");
}

TEST_F(BackupTest, QuickCheckPathTellsWhatIsWrong) {
  std::string good = dir_.File("good.db");
  openWithRows(good, 1).reset();

  std::string empty = dir_.File("empty.db");
  ASSERT_TRUE(WriteFileAtomic(empty, ""));

  std::string noTables = dir_.File("notables.db");
  {
    // Uses the engine directly because the store's own writable open would migrate the file and
    // create tables. Setting user_version still writes a valid header, so the quick check passes
    // and the table count of 0 gives the verdict.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(noTables.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 7", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  std::string text = dir_.File("text.db");
  ASSERT_TRUE(WriteFileAtomic(text, "this is not a database, just some words\n"));

  // A database whose table pages were overwritten in the middle.
  std::string damaged = dir_.File("damaged.db");
  {
    auto db = openWithRows(damaged, 400);
    // Moves the logged rows into the main file, so that the bytes overwritten below are live
    // pages. The block then closes the handle before the file is opened by other means.
    ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  {
    auto size = std::filesystem::file_size(damaged);
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Starting at the middle leaves the header at byte 0 intact, so the engine accepts the file as
    // a database and reports it malformed instead of "not a database".
    f.seekp(static_cast<std::streamoff>(size / 2));
    std::string junk(8192, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  // A folder where the file should be: the engine cannot read it, which
  // says nothing about any database.
  std::string folder = dir_.File("folder.db");
  ASSERT_TRUE(MkdirAll(folder + "/inside"));

  // Both the text and the identity matter: the missing file and the folder fail too, but must not
  // count as damaged, as nothing is known about their content.
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // "" passes; otherwise a part of the error
    bool damaged;      // the error is the verdict that the content is damaged
  } cases[] = {
      {"good", good, "", false},
      {"missing", dir_.File("none.db"), "stat " + dir_.File("none.db") + ": No such file or directory", false},
      {"empty", empty, "the file is empty", true},
      {"no tables", noTables, "no tables", true},
      {"not a database", text, "file is not a database", true},
      {"damaged", damaged, "malformed", true},
      {"a folder", folder, "disk I/O error (the path is a folder)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = QuickCheckPath(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    // Looks for a part of the message, since the engine's wording around it may differ.
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
    EXPECT_EQ(Is(s.error(), kDamaged), c.damaged) << s.error().message();
    EXPECT_FALSE(Is(s.error(), kBusy));
  }
  // A missing path is answered by stat and an empty file by its size, both before the engine opens
  // anything, so neither path is created or written.
  EXPECT_FALSE(FileExists(dir_.File("none.db")));
  EXPECT_EQ(*ReadFile(empty), "");
}

}  // namespace
}  // namespace qv::store
