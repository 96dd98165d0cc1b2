#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/run_as.h"
#include "internal/base/timetext.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace qv::store {
namespace {

using testing::MustOpen;
using testing::Scalar;
using testing::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  TempDir dir_;
};

TEST_F(StoreTest, OpenCreatesFolderAndCurrentSchemaOnce) {
  std::string path = dir_.path() + "/a/b/quorvane.db";
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  struct stat st{};
  ASSERT_EQ(stat((dir_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  struct Count {
    const char* sql;
    const char* want;
  } counts[] = {
      {"SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", "29"},
      {"SELECT COUNT(*) FROM detect_rules WHERE user_modified = 0", "15"},
      {"SELECT COUNT(*) FROM whitelist_ip", "2"},
      {"SELECT COUNT(*) FROM agg_state WHERE int_value = 0 AND text_value = ''", "2"},
      {"SELECT group_concat(version) FROM schema_version", "27"},
      {"SELECT value FROM app_settings WHERE name = 'maintenance.page_daily_purged'", "1"},
      {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_malicious_origin'", "1"},
      {"PRAGMA journal_mode", "wal"},
  };
  for (const auto& c : counts) EXPECT_EQ(Scalar(*db, c.sql), c.want) << c.sql;

  auto dump = [&] {
    std::string out;
    auto s = db->Query("SELECT name, sql FROM sqlite_master ORDER BY name", {},
                       std::function<void(const Row&)>([&](const Row& r) { out += r.Text(0) + r.Text(1); }));
    EXPECT_TRUE(s);
    out += Scalar(*db, "SELECT group_concat(rule_code || threshold || ifnull(params,'')) FROM detect_rules");
    out += Scalar(*db, "SELECT COUNT(*) FROM schema_version");
    return out;
  };
  std::string before = dump();
  db.reset();
  db = MustOpen(path);
  EXPECT_EQ(dump(), before);
}

TEST_F(StoreTest, DatabaseFilesAreTheOwnersAlone) {
  auto mode = [](const std::string& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  mode_t old = umask(022);
  // A new database, its write-ahead log and shared memory: 0600.
  std::string fresh = dir_.File("new.db");
  {
    auto db = MustOpen(fresh);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("INSERT INTO app_settings(name, value) VALUES ('x', 'y')"));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(fresh + suffix), 0600u) << suffix;
  }
  // An existing readable one is tightened when it is opened for writing,
  // and not by a read-only handle.
  std::string shared = dir_.File("shared.db");
  {
    auto db = MustOpen(shared);
    ASSERT_TRUE(db);
  }
  chmod(shared.c_str(), 0644);
  {
    auto ro = OpenReadOnly(shared, 1);
    EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM schema_version"), "1");
    EXPECT_EQ(mode(shared), 0644u);
  }
  {
    auto db = OpenWritableNoMigrate(shared);
    EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM schema_version"), "1");
    EXPECT_EQ(mode(shared), 0600u);
  }
  chmod(shared.c_str(), 0640);
  auto db = MustOpen(shared);
  ASSERT_TRUE(db);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(shared + suffix), 0600u) << suffix;

  // Only a database that is plainly this user's own is tightened: the path
  // comes from a configuration, and naming another file there must not
  // change that file's mode.
  ASSERT_TRUE(WriteFileAtomic(dir_.File("notes.txt"), "not a database, just long enough\n", 0644));
  EXPECT_FALSE(Open(dir_.File("notes.txt")));
  EXPECT_EQ(mode(dir_.File("notes.txt")), 0644u);
  if (geteuid() == 0) {
    chmod(shared.c_str(), 0644);
    ASSERT_EQ(chown(shared.c_str(), kNobody, kNobody), 0);
    auto theirs = OpenWritableNoMigrate(shared);
    EXPECT_EQ(Scalar(*theirs, "SELECT COUNT(*) FROM schema_version"), "1");
    EXPECT_EQ(mode(shared), 0644u);
  }
  umask(old);
}

// The locks this process holds on a file, as the kernel lists them: one
// "type start end" text each.
std::multiset<std::string> locksHeldOn(const std::string& path) {
  struct stat st{};
  std::multiset<std::string> out;
  if (stat(path.c_str(), &st) != 0) return out;
  std::ifstream in("/proc/locks");
  const std::string pid = std::to_string(getpid());
  const std::string ino = ":" + std::to_string(st.st_ino);
  std::string line;
  while (std::getline(in, line)) {
    // "1: POSIX  ADVISORY  READ 1234 fe:01:5678 128 128"
    std::istringstream words(line);
    std::vector<std::string> f{std::istream_iterator<std::string>(words), {}};
    if (f.size() < 8 || f[1] != "POSIX" || f[4] != pid || !f[5].ends_with(ino)) continue;
    out.insert(f[3] + " " + f[6] + " " + f[7]);
  }
  return out;
}

// The engine's locks belong to the process, so closing any descriptor of the
// database, its log or its shared memory drops them for every connection the
// process holds; opening another connection must close none.
TEST_F(StoreTest, AnotherConnectionKeepsTheLocksOfThoseOpen) {
  std::string path = dir_.File("locks.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO app_settings(name, value) VALUES ('x', 'y')"));
  db.reset();
  auto ro = OpenReadOnly(path, 2);
  auto reading = ro->Begin();
  ASSERT_TRUE(reading);
  const auto seen = (*reading)->QueryInt("SELECT COUNT(*) FROM app_settings");
  ASSERT_TRUE(seen && *seen);
  const auto shm = locksHeldOn(path + "-shm");
  ASSERT_FALSE(shm.empty()) << "a reader in a transaction holds locks on the shared memory";
  const auto file = locksHeldOn(path);

  struct Opening {
    const char* name;
    std::function<std::unique_ptr<DB>()> open;
  };
  const Opening openings[] = {
      {"writable", [&] { return OpenWritableNoMigrate(path); }},
      {"migrating", [&] { return MustOpen(path); }},
      {"read-only", [&] { return OpenReadOnly(path, 1); }},
  };
  for (const auto& o : openings) {
    auto other = o.open();
    ASSERT_TRUE(other) << o.name;
    EXPECT_EQ(Scalar(*other, "SELECT value FROM app_settings WHERE name = 'x'"), "y") << o.name;
    // A long commit asks the handle's checkpoint thread, which opens a
    // connection of its own.
    if (!other->ReadOnly()) {
      ASSERT_TRUE(other->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                              "INSERT OR REPLACE INTO app_settings(name, value) SELECT 'k' || i, zeroblob(900) FROM n"))
          << o.name;
    }
    other.reset();
    const auto shmNow = locksHeldOn(path + "-shm");
    const auto fileNow = locksHeldOn(path);
    for (const auto& lock : shm) EXPECT_TRUE(shmNow.contains(lock)) << o.name << ": -shm " << lock;
    for (const auto& lock : file) EXPECT_TRUE(fileNow.contains(lock)) << o.name << ": " << lock;
  }
  // The reader still reads its snapshot.
  auto again = (*reading)->QueryInt("SELECT COUNT(*) FROM app_settings");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *seen);
}

TEST_F(StoreTest, SeedRowsCarryExactParamsText) {
  auto db = MustOpen(dir_.File("q.db"));
  EXPECT_EQ(Scalar(*db, "SELECT params FROM detect_rules WHERE rule_code='R11'"),
            R"({"exclude_ua": ["googlebot", "bingbot", "applebot", "yandexbot", "duckduckbot", "baiduspider"]})");
  EXPECT_EQ(Scalar(*db, "SELECT params FROM detect_rules WHERE rule_code='R13'"),
            R"({"admin_vhosts":["phpmyadmin","brinmoretdb","mantis","fenmarch","quorvane"],)"
            R"("exclude_paths":["/.well-known/acme-challenge/","/robots.txt","/favicon.ico"],)"
            R"("exclude_ua":["googlebot","bingbot","applebot","yandexbot","duckduckbot","baiduspider"]})");
  EXPECT_EQ(Scalar(*db, "SELECT threshold || '/' || window_minutes || '/' || severity FROM detect_rules "
                        "WHERE rule_code='R15'"),
            "20/1440/high");
}

TEST_F(StoreTest, ConstraintsAndDefaults) {
  auto db = MustOpen(dir_.File("q.db"));
  ASSERT_TRUE(db->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('1.2.3.4', '2024-01-01 00:00:00', 200)"));
  EXPECT_EQ(Scalar(*db, "SELECT vhost || '|' || method || '|' || bytes_sent || '|' || source FROM access_log"),
            "default||0|");
  ASSERT_TRUE(db->Exec("INSERT INTO notify_log DEFAULT VALUES"));
  EXPECT_EQ(Scalar(*db, "SELECT ok || kind || error FROM notify_log"), "0");
  EXPECT_EQ(Scalar(*db, "SELECT length(created_at) FROM notify_log"), "19");

  const char* rejected[] = {
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) VALUES ('x', 'R1', 'critical', '')",
      "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at) VALUES ('x', 'R1', 'low', 'pending', '')",
      "INSERT INTO ip_profile (client_ip, category) VALUES ('x', 'bot')",
      "INSERT INTO grimlist (ip, confidence) VALUES ('x', 'certain')",
      "INSERT INTO log_files (inode, file_path) VALUES (7, '/a'), (7, '/b')",
  };
  for (const char* sql : rejected) EXPECT_FALSE(db->Exec(sql)) << sql;
  EXPECT_TRUE(db->Exec("INSERT INTO grimlist (ip, severity) VALUES ('y', 'whatever')"));

  // Ids stay monotonic after the newest rows are deleted.
  ASSERT_TRUE(db->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('a', 't', 1), ('b', 't', 1)"));
  ASSERT_TRUE(db->Exec("DELETE FROM access_log WHERE id > 1"));
  ASSERT_TRUE(db->Exec("INSERT INTO access_log (client_ip, req_time, status) VALUES ('c', 't', 1)"));
  EXPECT_EQ(Scalar(*db, "SELECT MAX(id) FROM access_log"), "4");
}

TEST_F(StoreTest, TimeFunctions) {
  FakeNow now(*ParseLocal("2024-03-05 00:30:00"));
  auto db = MustOpen(dir_.File("q.db"));
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT qv_now()", "2024-03-05 00:30:00"},
      {"SELECT qv_ago(7)", "2024-02-27 00:30:00"},
      {"SELECT qv_ago('7')", "2024-02-27 00:30:00"},
      {"SELECT qv_ago(7.9)", "2024-02-27 00:30:00"},
      {"SELECT qv_ago(-1)", "2024-03-06 00:30:00"},
      {"SELECT qv_ago_minutes(90)", "2024-03-04 23:00:00"},
      {"SELECT qv_ago_minutes('-30')", "2024-03-05 01:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(Scalar(*db, c.sql), c.want) << c.sql;

  struct Bad {
    const char* sql;
    const char* want;
  } bad[] = {
      {"SELECT qv_ago(NULL)", "expected a number, got NULL"},
      {"SELECT qv_ago_minutes(x'00')", "expected a number, got blob"},
      {"SELECT qv_ago('abc')", "parse \"abc\": invalid syntax"},
      {"SELECT qv_ago(1, 2)", "wrong number of arguments"},
  };
  for (const auto& b : bad) {
    auto r = db->QueryText(b.sql);
    ASSERT_FALSE(r) << b.sql;
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << r.error().message();
  }
}

TEST_F(StoreTest, DaylightSavingDayArithmetic) {
  FakeNow now(*ParseLocal("2024-03-31 12:00:00"));  // the day clocks go forward in Berlin
  auto db = MustOpen(dir_.File("q.db"));
  EXPECT_EQ(Scalar(*db, "SELECT qv_ago(1)"), "2024-03-30 12:00:00");
  EXPECT_EQ(Scalar(*db, "SELECT qv_ago_minutes(720)"), "2024-03-30 23:00:00");
}

TEST_F(StoreTest, URIEncodesPathAsOneSegment) {
  EXPECT_EQ(URIFor("/var/lib/q db?.db", false), "file:%2Fvar%2Flib%2Fq%20db%3F.db");
  EXPECT_EQ(URIFor("a-b_c.~$&+:=@", true), "file:a-b_c.~$&+:=@?mode=ro");

  std::string path = dir_.File("my db?.sqlite");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  db.reset();
  EXPECT_TRUE(FileExists(path));
  EXPECT_FALSE(FileExists(dir_.File("my db")));
}

TEST_F(StoreTest, ReadOnlyHandle) {
  std::string missing = dir_.File("none.db");
  auto ro = OpenReadOnly(missing, 0);
  EXPECT_FALSE(ro->QueryInt("SELECT 1"));
  EXPECT_FALSE(FileExists(missing));

  std::string path = dir_.File("q.db");
  MustOpen(path).reset();
  auto ro2 = OpenReadOnly(path);
  EXPECT_EQ(Scalar(*ro2, "SELECT COUNT(*) FROM detect_rules"), "15");
  auto w = ro2->Exec("DELETE FROM detect_rules");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("readonly"), std::string::npos) << w.error().message();
}

// The open of a command that only reads: read-only on a database at this
// build's schema, refused (and the file left as it was) on any other, the
// database created as Open creates it when there is none.
TEST_F(StoreTest, OpenForReadingOnlyReads) {
  struct Case {
    std::string name;
    std::string sql;  // run on a current database first; "-" for no file at all
    std::string error;  // "" when the open succeeds
  } cases[] = {
      {"current", "", ""},
      {"missing", "-", ""},
      {"older", "DELETE FROM schema_version; INSERT INTO schema_version (version) VALUES (12), (26)",
       "database schema is older than this build: database is v26, this build uses v27. A command that writes "
       "(quorvane initdb, collect or analyze) or the service brings it up to date"},
      {"no schema", "DROP TABLE schema_version",
       "database schema is older than this build: database has no schema yet, this build uses v27. A command that "
       "writes (quorvane initdb, collect or analyze) or the service brings it up to date"},
      {"newer", "INSERT INTO schema_version (version) VALUES (28)",
       "database schema is newer than this build: database is v28, this build supports v27. Upgrade quorvane "
       "again, or restore the database backup taken before the upgrade"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name + "/q.db");
    if (c.sql != "-") {
      auto db = MustOpen(path);
      if (!c.sql.empty()) {
        ASSERT_TRUE(db->ExecScript(c.sql));
      }
      ASSERT_TRUE(db->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    auto before = c.sql == "-" ? std::optional<std::string>() : ReadFile(path).value();
    auto db = OpenForReading(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().message(), c.error);
      EXPECT_TRUE(Is(db.error(), c.name == "newer" ? kSchemaNewer : kSchemaOlder));
      EXPECT_EQ(ReadFile(path).value(), *before) << "nothing brought up to date";
      continue;
    }
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(Scalar(**db, "SELECT MAX(version) FROM schema_version"), std::to_string(kSchemaVersion));
    if (before) {
      EXPECT_TRUE((*db)->ReadOnly());
      EXPECT_FALSE((*db)->Exec("DELETE FROM detect_rules"));
      EXPECT_EQ(ReadFile(path).value(), *before);
    }
  }

  // A file that is no database says so.
  const std::string junk = dir_.File("junk.db");
  ASSERT_TRUE(WriteFileAtomic(junk, std::string(8192, 'x')));
  auto db = OpenForReading(junk);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "file is not a database");
}

TEST_F(StoreTest, NewerSchemaRefusedAndFileUntouched) {
  std::string path = dir_.File("q.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Exec("INSERT INTO schema_version (version) VALUES (28)"));
    ASSERT_TRUE(db->Exec("PRAGMA journal_mode=DELETE"));
  }
  auto before = ReadFile(path);
  ASSERT_TRUE(before);
  auto db = Open(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(Is(db.error(), kSchemaNewer));
  EXPECT_EQ(db.error().message(),
            "database schema is newer than this build: database is v28, this build supports v27. Upgrade "
            "quorvane again, or restore the database backup taken before the upgrade");
  EXPECT_EQ(*ReadFile(path), *before);
  EXPECT_FALSE(FileExists(path + "-wal"));
}

// A commit that leaves the write-ahead log long has it copied back into the
// database file by the handle's checkpoint thread, with no further write;
// one under NoAutoCheckpoint leaves it to the next commit that asks.
TEST_F(StoreTest, ALongLogIsCheckpointedAfterTheCommit) {
  const std::string path = dir_.File("q.db");
  auto db = MustOpen(path);
  auto fileSize = [&] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : off_t{0};
  };
  const off_t before = fileSize();
  constexpr int kPages = DB::kCheckpointFrames + 200;
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    NoAutoCheckpoint manual(tx->conn());
    ASSERT_TRUE(tx->conn().Exec("CREATE TABLE filler (b BLOB)"));
    for (int i = 0; i < kPages; ++i) ASSERT_TRUE(tx->conn().Exec("INSERT INTO filler VALUES (zeroblob(4000))"));
    ASSERT_TRUE(tx->Commit());
  }
  // The log still holds it all; this commit asks.
  ASSERT_TRUE(db->Exec("INSERT INTO filler VALUES (NULL)"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fileSize() < before + off_t{kPages} * 4000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(fileSize(), before + off_t{kPages} * 4000);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM filler"), std::to_string(kPages + 1));
  db->Close();
  EXPECT_FALSE(FileExists(path + "-wal"));
}

// A writer that commits back to back, as a first collection or a purge does,
// while the handle's thread checkpoints beside it (or with no checkpoints
// asked for at all): the log starts over whenever it reaches the ceiling,
// so the -wal file never holds much more than the ceiling and one commit,
// and it is cut back once the log has started over.
TEST_F(StoreTest, BackToBackCommitsKeepTheLogBounded) {
  constexpr int kPagesPerCommit = 1200;
  constexpr int kCommits = 36;  // about 2.6 ceilings
  constexpr int64_t kFrame = 4096 + 24;
  constexpr int64_t kBound = (DB::kCheckpointCeilingFrames + 2 * kPagesPerCommit) * kFrame;
  for (bool asks : {true, false}) {
    SCOPED_TRACE(asks ? "commits ask for checkpoints" : "under NoAutoCheckpoint");
    TempDir dir;
    const std::string path = dir.File("q.db");
    auto db = MustOpen(path);
    ASSERT_TRUE(db->Exec("CREATE TABLE filler (b BLOB)"));
    auto walSize = [&] {
      struct stat st{};
      return ::stat((path + "-wal").c_str(), &st) == 0 ? int64_t{st.st_size} : int64_t{0};
    };
    int64_t peak = 0;
    for (int i = 0; i < kCommits; ++i) {
      auto tx = db->Begin();
      ASSERT_TRUE(tx);
      std::optional<NoAutoCheckpoint> manual;
      if (!asks) manual.emplace(tx->conn());
      ASSERT_TRUE(tx->conn().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                                  "INSERT INTO filler SELECT zeroblob(4000) FROM n",
                                  {kPagesPerCommit}));
      ASSERT_TRUE(tx->Commit());
      peak = std::max(peak, walSize());
    }
    EXPECT_LE(peak, kBound);
    EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM filler"), std::to_string(kCommits * kPagesPerCommit));
    ASSERT_TRUE(db->WithCheckpointsPaused([&] { return db->Exec("PRAGMA wal_checkpoint(PASSIVE)"); }));
    ASSERT_TRUE(db->Exec("INSERT INTO filler VALUES (NULL)"));
    EXPECT_LE(walSize(), DB::kWalFileLimit);
    db->Close();
    EXPECT_FALSE(FileExists(path + "-wal"));
  }
}

// A checkpoint of the caller's own (WithCheckpointsPaused) that waits for
// the handle's one connection while that connection commits with the log
// over its ceiling: the commit leaves the log to the caller's checkpoint
// instead of waiting for it, and both finish.
TEST_F(StoreTest, CeilingCommitBesideAPausedCheckpointFinishes) {
  const std::string path = dir_.File("q.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db->Exec("CREATE TABLE filler (b BLOB)"));
  std::optional<Tx> tx;
  {
    auto begun = db->Begin();
    ASSERT_TRUE(begun);
    tx.emplace(std::move(*begun));
  }
  ASSERT_TRUE(tx->conn().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                              "INSERT INTO filler SELECT zeroblob(4000) FROM n",
                              {DB::kCheckpointCeilingFrames + 100}));
  std::promise<void> entered;
  auto own = std::async(std::launch::async, [&] {
    return db->WithCheckpointsPaused([&] {
      entered.set_value();
      return db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");  // waits for the connection
    });
  });
  entered.get_future().wait();
  auto committed = std::async(std::launch::async, [&] {
    auto s = tx->Commit();
    tx.reset();
    return s;
  });
  if (committed.wait_for(std::chrono::seconds(60)) != std::future_status::ready ||
      own.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the commit and the paused checkpoint wait for each other";
    std::fflush(stdout);
    std::_Exit(1);  // the blocked threads cannot be joined
  }
  EXPECT_TRUE(committed.get());
  EXPECT_TRUE(own.get());
  struct stat st{};
  EXPECT_EQ(::stat((path + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the caller's checkpoint copied and truncated the log";
}

TEST_F(StoreTest, TransactionRollsBackUnlessCommitted) {
  auto db = MustOpen(dir_.File("q.db"));
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO app_settings (name, value) VALUES ('a', '1')"));
  }
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM app_settings WHERE name='a'"), "0");
  {
    auto tx = db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec("INSERT INTO app_settings (name, value) VALUES ('a', '1')"));
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Scalar(*db, "SELECT value FROM app_settings WHERE name='a'"), "1");
}

TEST_F(StoreTest, OneConnectionSerialisesUsers) {
  auto db = MustOpen(dir_.File("q.db"));
  ASSERT_TRUE(db->Exec("CREATE TABLE t (n INTEGER)"));
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto tx = db->Begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", {i}));
        ASSERT_TRUE(tx->Commit());
      }
    });
  }
  workers.clear();
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM t"), "200");
}

// A caller that must not wait: TryAcquire gives nothing while the one
// connection is lent out; on a connection it holds, a write gives up at once
// while another connection holds the write lock, and the busy time out comes
// back afterwards.
TEST_F(StoreTest, ACallerThatMustNotWaitGetsNothingWhileOthersHoldIt) {
  auto db = MustOpen(dir_.File("q.db"));
  {
    auto lent = db->Acquire();
    ASSERT_TRUE(lent);
    auto none = db->TryAcquire();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }
  auto other = MustOpen(dir_.File("q.db"));
  auto held = other->Begin();
  ASSERT_TRUE(held);
  auto lease = db->TryAcquire();
  ASSERT_TRUE(lease && lease->has_value());
  Conn& c = ***lease;
  auto timeout = [&c] {
    auto t = c.QueryInt("PRAGMA busy_timeout");
    return t && *t ? **t : -1;
  };
  {
    BusyTimeoutAtMost noWait(c, std::chrono::milliseconds(0));
    EXPECT_EQ(timeout(), 0);
    auto w = c.Exec("INSERT INTO app_settings (name, value) VALUES ('k', 'v')");
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().message().find("database is locked"), std::string::npos) << w.error().message();
  }
  EXPECT_EQ(timeout(), 5000);
}

}  // namespace
}  // namespace qv::store
