#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bench/genlog.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/run_as.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/collector/collect.h"
#include "internal/collector/parsers.h"
#include "internal/collector/pass.h"
#include "internal/proc/proc.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"

namespace qv::collector {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

std::string accessLine(int i, const char* ip = "203.0.113.9", int status = 404) {
  return fmt::format(
      "{} - - [03/Mar/2024:10:{:02d}:{:02d} +0100] \"GET /probe/{} HTTP/1.1\" {} 153 \"-\" \"curl/8.0\"\n", ip,
      (i / 60) % 60, i % 60, i, status);
}

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    logs_ = dir_.path() + "/apache";
    nginx_ = dir_.path() + "/nginx";
    ASSERT_TRUE(MkdirAll(logs_));
    ASSERT_TRUE(MkdirAll(nginx_));
    db_ = MustOpen(dir_.File("q.db"));
    cfg_ = *config::Config::Parse(fmt::format("[collector]\nlog_dir = {}\nnginx_log_dir = {}\n", logs_, nginx_), "t");
    // Transactions end by size alone unless a test says otherwise, so that
    // where they end does not depend on the machine's speed.
    g_commitTime = std::chrono::hours(1);
    g_commitMinBytes = 0;
  }
  void TearDown() override {
    g_beforeCommit = nullptr;
    g_commitBytes = kCommitBytes;
    g_commitMinBytes = kCommitMinBytes;
    g_commitTime = kCommitTime;
    g_readAhead = true;
  }
  static inline const int64_t kCommitBytes = g_commitBytes;
  static inline const int64_t kCommitMinBytes = g_commitMinBytes;
  static inline const auto kCommitTime = g_commitTime;

  int64_t run() {
    auto r = collector::Run(*db_, cfg_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }
  // Runs a pass in a child process that is killed just before its commit
  // number `commit` (from 0), then reopens the database.
  void runKilledAt(int commit) {
    db_.reset();
    static int killAt;
    killAt = commit;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      g_beforeCommit = [](int c) {
        if (c == killAt) raise(SIGKILL);
      };
      auto db = store::Open(dir_.File("q.db"));
      if (db) (void)collector::Run(**db, cfg_);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    db_ = MustOpen(dir_.File("q.db"));
  }
  std::string count(const char* table) { return Scalar(*db_, fmt::format("SELECT COUNT(*) FROM {}", table)); }

  TempDir dir_;
  std::string logs_, nginx_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
};

TEST_F(PassTest, ReadsEachLineOnceAcrossPasses) {
  append(logs_ + "/shop_access.log", accessLine(1) + accessLine(2) + "garbage line\n");
  append(logs_ + "/error.log",
         "[Sun Mar 03 10:00:00.123456 2024] [authz_core:error] [pid 1:tid 2] [client 203.0.113.5:443] AH01630: "
         "client denied by server configuration: /srv/x\n"
         "[Sun Mar 03 10:00:01.000000 2024] [core:error] [pid 1:tid 2] [client 203.0.113.5:443] AH00126: Invalid URI\n");
  append(nginx_ + "/access.log", accessLine(3, "198.51.100.4", 200));
  append(nginx_ + "/error.log",
         "2024/03/03 10:00:02 [error] 12#0: *45 access forbidden by rule, client: 203.0.113.6, server: blog, "
         "request: \"GET /x HTTP/1.1\", host: \"blog\"\n");

  log::Capture cap;
  EXPECT_EQ(run(), 3 + 2);
  EXPECT_EQ(count("access_log"), "3");
  EXPECT_EQ(count("denied_log"), "2");
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(vhost || '/' || source || '/' || req_time, ' ') FROM "
                         "(SELECT * FROM access_log ORDER BY id)"),
            "shop/apache/2024-03-03 10:00:01 shop/apache/2024-03-03 10:00:02 default/nginx/2024-03-03 10:00:03");
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(err_code || '/' || source, ' ') FROM denied_log"),
            "AH01630/apache NGX_FORBIDDEN/nginx");
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(vhost || '/' || source, ' ') FROM "
                         "(SELECT * FROM vhost_source ORDER BY source, vhost)"),
            "default/apache shop/apache blog/nginx default/nginx");
  EXPECT_TRUE(cap.Contains(logs_ + "/shop_access.log: +2 rows (1 unparsable)")) << cap.Text();
  EXPECT_TRUE(cap.Contains("INFO collect done: 3 rows inserted, 2 denied events, 0 auth failures")) << cap.Text();

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(count("access_log"), "3");

  append(logs_ + "/shop_access.log", accessLine(4) + accessLine(5).substr(0, 20));  // last one partial
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(count("access_log"), "4");
  append(logs_ + "/shop_access.log", accessLine(5).substr(20));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(Scalar(*db_, "SELECT path FROM access_log ORDER BY id DESC LIMIT 1"), "/probe/5");
}

TEST_F(PassTest, PartialGrowthRefreshesRowWithoutMovingOffset) {
  std::string path = logs_ + "/access.log";
  append(path, accessLine(1));
  run();
  ASSERT_TRUE(db_->Exec("UPDATE log_files SET last_parsed_at = '2000-01-01 00:00:00'"));
  std::string before = Scalar(*db_, "SELECT read_offset FROM log_files");
  append(path, "203.0.113.9 - - [03/Mar");
  run();
  EXPECT_EQ(Scalar(*db_, "SELECT read_offset FROM log_files"), before);
  EXPECT_NE(Scalar(*db_, "SELECT last_parsed_at FROM log_files"), "2000-01-01 00:00:00");
  EXPECT_EQ(count("access_log"), "1");
}

TEST_F(PassTest, RotationReadsOldFileToItsEndThenNewFromStart) {
  std::string live = logs_ + "/access.log";
  append(live, accessLine(1) + accessLine(2));
  run();
  append(live, accessLine(3));  // written just before the rotation
  ASSERT_EQ(rename(live.c_str(), (live + ".1").c_str()), 0);
  append(live, accessLine(4));
  append(logs_ + "/access.log.2.gz", "not read");
  append(logs_ + "/access.log.gz", "not read either");
  EXPECT_EQ(run(), 2);
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(path, ' ') FROM (SELECT path FROM access_log ORDER BY id)"),
            "/probe/1 /probe/2 /probe/3 /probe/4");
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM log_files"), "2");

  // The rotated file disappears: its offset is kept as away.
  ASSERT_EQ(unlink((live + ".1").c_str()), 0);
  run();
  EXPECT_EQ(Scalar(*db_, "SELECT file_path FROM log_files WHERE missing_since IS NULL"), live);
  EXPECT_EQ(Scalar(*db_, "SELECT file_path FROM log_files WHERE missing_since IS NOT NULL"), live + ".1");
}

// Only files whose names match a pattern are read: a rotation to another
// name (logrotate's dateext, ".old") leaves the lines written since the last
// pass unread, unless a pattern of the rotated name is added, as the
// configuration's comments and the README suggest. The eight-digit pattern
// leaves a compressed rotation alone.
TEST_F(PassTest, RotationToAnUnmatchedNameIsReadOnWithItsPattern) {
  const std::string kDefault = "*access.log,*access.log.1";
  struct Case {
    std::string rotated;
    std::string globs;
    std::string paths;  // what is stored
  } cases[] = {
      {"access.log-20261218", kDefault, "/probe/1 /probe/3"},
      {"access.log-20261218", kDefault + ",*access.log-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]",
       "/probe/1 /probe/3 /probe/2"},
      {"access.log.old", kDefault, "/probe/1 /probe/3"},
      {"access.log.old", kDefault + ",*access.log.old", "/probe/1 /probe/3 /probe/2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotated + " with " + c.globs);
    ASSERT_TRUE(db_->Exec("DELETE FROM access_log"));
    const std::string dir = dir_.File("rotated-" + std::to_string(n++));
    ASSERT_TRUE(MkdirAll(dir));
    cfg_.Set("collector", "log_dir", dir);
    cfg_.Set("collector", "log_globs", c.globs);
    const std::string live = dir + "/access.log";
    append(live, accessLine(1));
    append(dir + "/access.log-20261201.xz", accessLine(9));  // not read: stands for compressed data
    run();
    append(live, accessLine(2));  // written after the last pass
    ASSERT_EQ(::rename(live.c_str(), (dir + "/" + c.rotated).c_str()), 0);
    append(live, accessLine(3));
    run();
    EXPECT_EQ(Scalar(*db_, "SELECT group_concat(path, ' ') FROM (SELECT path FROM access_log ORDER BY id)"), c.paths);
  }
}

TEST_F(PassTest, TruncationRestartsFromZero) {
  std::string path = logs_ + "/access.log";
  append(path, accessLine(1) + accessLine(2));
  run();
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  log::Capture cap;
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(cap.Contains("WARN file truncated, restart from 0: " + path));
  append(path, accessLine(7));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(Scalar(*db_, "SELECT path FROM access_log ORDER BY id DESC LIMIT 1"), "/probe/7");
  EXPECT_EQ(Scalar(*db_, "SELECT read_offset FROM log_files"), std::to_string(accessLine(7).size()));
}

TEST_F(PassTest, MissingDirectoryWarnsAndKeepsItsOffsetsAway) {
  append(logs_ + "/access.log", accessLine(1));
  run();
  EXPECT_EQ(count("log_files"), "1");
  cfg_.Set("collector", "log_dir", dir_.path() + "/gone");
  cfg_.Set("collector", "nginx_log_dir", "");
  log::Capture cap;
  run();
  EXPECT_TRUE(cap.Contains("WARN no apache log files found under " + dir_.path() + "/gone")) << cap.Text();
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM log_files WHERE missing_since IS NOT NULL"), "1");
}

// A log folder or file away for a pass (a volume mounted late, a share that
// dropped, a file moved aside) and back with the same inode and mark goes on
// from its offset: every line is stored once.
TEST_F(PassTest, LogAwayForAPassGoesOnWhereItStopped) {
  struct Case {
    std::string name;
    std::string away, back;  // renamed to away for one pass, then back
  } cases[] = {
      {"folder", logs_, logs_ + ".away"},
      {"file", logs_ + "/access.log", logs_ + "/access.log.moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM access_log"));
    const std::string path = logs_ + "/access.log";
    std::string text;
    for (int i = 0; i < 100; ++i) text += accessLine(i);
    append(path, text);
    run();
    ASSERT_EQ(count("access_log"), "100");
    ASSERT_EQ(::rename(c.away.c_str(), c.back.c_str()), 0);
    run();
    EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM log_files WHERE missing_since IS NOT NULL"), "1");
    ASSERT_EQ(::rename(c.back.c_str(), c.away.c_str()), 0);
    append(path, accessLine(100));
    log::Capture cap;
    EXPECT_EQ(run(), 1) << cap.Text();
    EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) || ' ' || COUNT(DISTINCT path) FROM access_log"), "101 101");
    EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM log_files WHERE missing_since IS NOT NULL"), "0");
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// A new file that takes the inode number of a deleted one is read from its
// start, whether the deleted file's row was met by every pass or kept as
// away. Inode reuse is simulated: the row is moved onto the new file's
// inode with the old file's mark.
TEST_F(PassTest, NewFileUnderAStoredInodeNumberIsReadFromTheStart) {
  for (bool awayPass : {false, true}) {
    SCOPED_TRACE(awayPass ? "deleted, a pass, then the new file" : "deleted and replaced between two passes");
    ASSERT_TRUE(db_->Exec("DELETE FROM access_log"));
    ASSERT_TRUE(db_->Exec("DELETE FROM log_files"));
    const std::string path = logs_ + "/access.log";
    append(path, accessLine(1) + accessLine(2));
    run();
    const std::string old = Scalar(*db_, "SELECT inode FROM log_files");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (awayPass) run();
    std::string text;
    for (int i = 10; i < 20; ++i) text += accessLine(i);  // longer than the old offset
    append(path, text);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_TRUE(db_->Exec("UPDATE log_files SET inode = ? WHERE inode = ?",
                          {static_cast<int64_t>(st.st_ino), std::stoll(old)}));
    log::Capture cap;
    EXPECT_EQ(run(), 10);
    EXPECT_TRUE(cap.Contains("INFO [collector] " + path +
                             " is a new file under the inode number of one read before; reading it from the start"))
        << cap.Text();
    EXPECT_EQ(Scalar(*db_, "SELECT group_concat(path, ' ') FROM (SELECT path FROM access_log ORDER BY id)"),
              "/probe/1 /probe/2 /probe/10 /probe/11 /probe/12 /probe/13 /probe/14 /probe/15 /probe/16 /probe/17 "
              "/probe/18 /probe/19");
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// Where the file system keeps no birth time, the digest of the first bytes
// tells the files apart; a grown file keeps its mark.
TEST_F(PassTest, FirstBytesTellFilesApartWithoutABirthTime) {
  const std::string a = logs_ + "/a.log", b = logs_ + "/b.log";
  append(a, accessLine(1));
  append(b, accessLine(2));
  auto noBirth = [](const std::string& path) {
    auto st = statFile(path);
    EXPECT_TRUE(st) << st.error().message();
    st->birth = 0;
    return *st;
  };
  auto mark = markOf(a, noBirth(a));
  ASSERT_TRUE(mark) << mark.error().message();
  EXPECT_EQ(mark->birth, 0);
  EXPECT_EQ(mark->headLen, static_cast<int64_t>(accessLine(1).size()));
  EXPECT_EQ(mark->head.size(), 32u);
  std::string big;
  for (int i = 0; i < 100; ++i) big += accessLine(i + 3);
  append(a, big);
  EXPECT_EQ(markOf(a, noBirth(a))->headLen, kHeadBytes);
  EXPECT_EQ(sameFile(a, noBirth(a), *mark), true);
  EXPECT_EQ(sameFile(b, noBirth(b), *mark), false);
  EXPECT_EQ(sameFile(b, noBirth(b), fileMark{}), true) << "no mark: the inode number stands";
  // The birth time decides where both have one.
  auto withBirth = statFile(a);
  ASSERT_TRUE(withBirth);
  if (withBirth->birth == 0) GTEST_SKIP() << "this file system keeps no birth time";
  fileMark born;
  born.birth = withBirth->birth + 1;
  EXPECT_EQ(sameFile(b, *withBirth, born), false);
  born.birth = withBirth->birth;
  EXPECT_EQ(sameFile(b, *withBirth, born), true);
}

// A row away for longer than the keep time is forgotten, as is an away row
// with no mark (written before marks were kept) at once; rows met stay.
TEST_F(PassTest, AwayRowsAreForgottenAfterTheKeepTime) {
  ASSERT_TRUE(db_->ExecScript(fmt::format(
      "INSERT INTO log_files (inode, file_path, read_offset, file_birth, missing_since) VALUES "
      "(1, '/old', 10, 5, datetime(qv_now(), '-{0} days', '-1 minute')), "
      "(2, '/recent', 10, 5, datetime(qv_now(), '-{0} days', '+1 minute')), "
      "(3, '/unmarked', 10, 0, NULL), (4, '/met', 10, 0, NULL);",
      kAwayKeepDays)));
  const int64_t present[] = {4};
  ASSERT_TRUE(pruneStates(*db_, present));
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(file_path || ':' || (missing_since IS NULL), ' ') FROM "
                         "(SELECT * FROM log_files ORDER BY inode)"),
            "/recent:0 /met:1");
}

TEST_F(PassTest, CaptureCodesAreExactAndMayBeEmpty) {
  std::string path = logs_ + "/error.log";
  append(path,
         "[Sun Mar 03 10:00:00.123456 2024] [authz_core:error] [pid 1:tid 2] [client 203.0.113.5:443] AH01630: "
         "client denied by server configuration: /srv/x\n");
  cfg_.Set("collector", "error_capture_codes", ",,");
  run();
  EXPECT_EQ(count("denied_log"), "0");
  EXPECT_NE(Scalar(*db_, "SELECT read_offset FROM log_files"), "0");  // offset advanced all the same
}

TEST_F(PassTest, SwitchedOffReadsNothing) {
  append(logs_ + "/access.log", accessLine(1));
  cfg_.Set("collector", "scanning", " OFF ");
  log::Capture cap;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(count("access_log"), "0");
  EXPECT_TRUE(cap.Contains("INFO [collector] collection is switched off; nothing is being read this pass"));
  auto all = standing::All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_NE(all[0].ID.find("scanning = off"), std::string::npos);
  cfg_.Set("collector", "scanning", "on");
  EXPECT_EQ(run(), 1);
  EXPECT_TRUE(standing::All().empty());
}

TEST(ScanningState, Values) {
  struct Case {
    const char* ini;
    bool off;
    const char* keyPart;  // "" for no warning
    const char* arg;
  } cases[] = {
      {"scanning = Off", true, "scanning = off", nullptr},
      {"scanning =  none ", true, "scanning = off", nullptr},
      {"scanning = disabled", false, "無法辨識", "disabled"},
      {"scanning = on\nauth_log_paths = off", false, "", nullptr},
      {"auth_log_paths = No", true, "auth_log_paths = %s", "No"},
      {"auth_log_paths = /var/log/auth.log", false, "", nullptr},
      {"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = config::Config::Parse(std::string("[collector]\n") + c.ini, "t");
    ScanState s = ScanningState(*cfg);
    EXPECT_EQ(s.off, c.off) << c.ini;
    if (*c.keyPart) EXPECT_NE(s.warningID.find(c.keyPart), std::string::npos) << c.ini;
    else EXPECT_EQ(s.warningID, "") << c.ini;
    if (c.arg) {
      ASSERT_EQ(s.args.size(), 1u) << c.ini;
      EXPECT_EQ(std::get<std::string>(s.args[0].value()), c.arg);
    }
  }
}

TEST(DiscoverFiles, OrderAndFilters) {
  TempDir dir;
  for (const char* n : {"b_access.log", "a_access.log", "a_access.log.1", "access.log.2.gz", "access.log.gz",
                        "error.log", "z.log.1"}) {
    append(dir.File(n), "x\n");
  }
  std::vector<std::string> pats = {"*access.log", "*access.log.1", "*.gz", "z*", "[bad"};
  auto got = DiscoverFiles(dir.path() + "//", pats);
  std::vector<std::string> want = {dir.File("a_access.log.1"), dir.File("z.log.1"), dir.File("a_access.log"),
                                   dir.File("b_access.log")};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(DiscoverFiles(dir.File("none"), pats).empty());
  EXPECT_EQ(splitGlobs(" a ,, b,"), (std::vector<std::string>{"a", "b"}));
}

TEST(DiscoverFiles, MalformedPatternsMatchNothing) {
  TempDir dir;
  for (const char* n : {"x[.log", "x\\", "a.log", "b]"}) append(dir.File(n), "x\n");
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"*[.log", {}},          {"x\\", {}},          {"[]", {}},
      {"[!]", {}},             {"[a-", {}},            {"*[.]log", {"a.log", "x[.log"}},
      {"[a-b].log", {"a.log"}}, {"x\\[.log", {"x[.log"}}, {"[]]", {}},
      {"b]", {"b]"}},          {"[^x]*.log", {"a.log"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pats = {c.pattern};
    std::vector<std::string> want;
    for (const auto& n : c.want) want.push_back(dir.File(n));
    EXPECT_EQ(DiscoverFiles(dir.path(), pats), want) << c.pattern;
  }
}

TEST(LineReader, BatchesAndEdges) {
  TempDir dir;
  struct Case {
    std::string content;
    int64_t offset;
    std::vector<std::string> lines;
    int64_t newOffset;
  } cases[] = {
      {"a\nb\n\n\n", 0, {"a", "b", "", ""}, 6},
      {"a\r\nb", 0, {"a\r"}, 3},
      {"only partial", 0, {}, 0},
      {"skip\nkeep\n", 5, {"keep"}, 10},
  };
  for (const auto& c : cases) {
    std::string p = dir.File("f");
    ASSERT_TRUE(WriteFileAtomic(p, c.content));
    auto r = ReadNewLines(p, c.offset);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, c.lines) << c.content;
    EXPECT_EQ(r->second, c.newOffset) << c.content;
  }
  // A line longer than the reader keeps is skipped whole; what follows is read.
  std::string big(LineReader::kMaxLine + 10, 'x');
  std::string p = dir.File("big");
  ASSERT_TRUE(WriteFileAtomic(p, "first\n" + big + "\nlast\n" + big));
  auto rd = LineReader::Open(p, 0);
  ASSERT_TRUE(rd);
  std::vector<std::string> got;
  std::vector<std::string_view> batch;
  while (*rd->Next(batch)) got.insert(got.end(), batch.begin(), batch.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(rd->Overlong(), 1);
  EXPECT_EQ(rd->Offset(), static_cast<int64_t>(6 + big.size() + 1 + 5));  // the unfinished one waits
}

// A large file spans several batches; a process killed inside a batch's
// transaction loses nothing and the next pass duplicates nothing.
TEST_F(PassTest, KilledMidFileNeitherLosesNorDuplicates) {
  std::string path = logs_ + "/access.log";
  std::string text;
  int n = 0;
  while (text.size() < 3 * LineReader::kChunk) text += accessLine(n++);
  append(path, text);

  g_commitBytes = LineReader::kChunk;  // one transaction per batch read
  ASSERT_NO_FATAL_FAILURE(runKilledAt(1));
  std::string afterKill = count("access_log");
  EXPECT_NE(afterKill, "0");  // the first batch was committed
  EXPECT_NE(afterKill, std::to_string(n));
  run();
  EXPECT_EQ(count("access_log"), std::to_string(n));
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(DISTINCT path) FROM access_log"), std::to_string(n));
}

// A transaction that has run for g_commitTime ends with the slice of a batch
// read it is storing, well before g_commitBytes, once it has taken
// g_commitMinBytes; the file is stored once either way.
TEST_F(PassTest, ElapsedTimeEndsATransactionAtItsSlice) {
  std::string path = logs_ + "/access.log";
  std::string text;
  int n = 0;
  while (text.size() < 3 * LineReader::kChunk) text += accessLine(n++);
  append(path, text);
  static int commits;
  g_beforeCommit = [](int commit) { commits = commit + 1; };
  struct Case {
    std::chrono::steady_clock::duration time;
    int64_t minBytes;
    int least, most;  // commits
  };
  const auto zero = std::chrono::steady_clock::duration::zero();
  for (auto [time, minBytes, least, most] : {
           Case{std::chrono::hours(1), 0, 1, 1},                 // 12 MiB: under g_commitBytes
           Case{zero, 0, 4 * 3, 1000},                           // a commit per slice
           Case{zero, static_cast<int64_t>(LineReader::kChunk), 2, 4},  // per batch read or so
       }) {
    SCOPED_TRACE(least);
    commits = 0;
    g_commitTime = time;
    g_commitMinBytes = minBytes;
    ASSERT_TRUE(db_->Exec("DELETE FROM access_log"));
    ASSERT_TRUE(db_->Exec("DELETE FROM log_files"));
    run();
    EXPECT_GE(commits, least);
    EXPECT_LE(commits, most);
    EXPECT_EQ(count("access_log"), std::to_string(n));
    EXPECT_EQ(Scalar(*db_, "SELECT COUNT(DISTINCT path) FROM access_log"), std::to_string(n));
  }
}

// Transactions that end inside a batch read (here after every slice) store
// the offset just past their last line, comment and overlong lines included:
// a process killed after any of them loses nothing and the next pass
// duplicates nothing.
TEST_F(PassTest, CommitsInsideABatchReadResumeAtTheirLastLine) {
  std::string path = logs_ + "/access.log";
  std::string text;
  std::vector<int64_t> ends;  // file offset just past each stored line
  int n = 0;
  while (text.size() < 2 * LineReader::kChunk) {
    if (n == 5000) text += std::string(LineReader::kMaxLine + 10, 'x') + "\n";  // skipped as overlong
    if (n % 4096 == 4095) text += "# rotated by logrotate\n";  // the last line of some slices
    text += accessLine(n++);
    ends.push_back(static_cast<int64_t>(text.size()));
  }
  append(path, text);
  g_commitTime = std::chrono::steady_clock::duration::zero();  // a commit per slice
  for (int kill : {1, 2, 9}) {
    SCOPED_TRACE(kill);
    ASSERT_NO_FATAL_FAILURE(runKilledAt(kill));
    int stored = std::stoi(count("access_log"));
    ASSERT_GT(stored, 0);
    ASSERT_LT(stored, n);
    EXPECT_EQ(Scalar(*db_, "SELECT COUNT(DISTINCT path) FROM access_log"), std::to_string(stored));
    // Past the last stored line, on a line boundary, and before the next line.
    int64_t offset = std::stoll(Scalar(*db_, "SELECT read_offset FROM log_files"));
    EXPECT_GE(offset, ends[stored - 1]);
    EXPECT_LE(offset, ends[stored] - static_cast<int64_t>(accessLine(stored).size()));
    EXPECT_EQ(text[offset - 1], '\n');

    log::Capture quiet;
    run();
    EXPECT_EQ(count("access_log"), std::to_string(n));
    EXPECT_EQ(Scalar(*db_, "SELECT COUNT(DISTINCT path) FROM access_log"), std::to_string(n));
    EXPECT_EQ(Scalar(*db_, "SELECT read_offset FROM log_files"), std::to_string(text.size()));
    ASSERT_TRUE(db_->Exec("DELETE FROM access_log"));
    ASSERT_TRUE(db_->Exec("DELETE FROM log_files"));
  }
}

// A write that fails in the middle of a file keeps the transactions before it
// and nothing of the failing one; the next pass stores the rest once. The
// thread reading ahead is stopped without storing anything more.
TEST_F(PassTest, FailedWriteMidFileNeitherLosesNorDuplicates) {
  g_commitBytes = LineReader::kChunk;  // one transaction per batch read
  std::string path = logs_ + "/access.log";
  std::string text;
  std::vector<int64_t> ends;  // file offset just past each line
  int n = 0;
  while (text.size() < 4 * LineReader::kChunk) {
    text += accessLine(n++);
    ends.push_back(static_cast<int64_t>(text.size()));
  }
  append(path, text);
  // The line at 2.5 batches in: after the first commit, which takes two batches.
  int bad = static_cast<int>(std::upper_bound(ends.begin(), ends.end(), static_cast<int64_t>(5 * LineReader::kChunk / 2)) - ends.begin());
  ASSERT_TRUE(db_->Exec(fmt::format("CREATE TRIGGER refuse_one BEFORE INSERT ON access_log WHEN NEW.path = '/probe/{}' "
                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    bad)));
  log::Capture cap;
  std::vector<std::string> failed;
  auto counted = collector::Run(*db_, cfg_, &failed);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_TRUE(cap.Contains("ERROR cannot process " + path)) << cap.Text();
  EXPECT_EQ(failed, std::vector<std::string>{path});
  int stored = std::stoi(count("access_log"));
  EXPECT_GT(stored, 0);
  EXPECT_LE(stored, bad);
  // What the file stored before it failed is what the pass reports.
  EXPECT_EQ(*counted, stored);
  EXPECT_TRUE(cap.Contains(fmt::format("INFO collect done: {} rows inserted, 0 denied events", stored))) << cap.Text();
  // Exactly the lines before the failing transaction, and the offset just past them.
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(DISTINCT path) FROM access_log"), std::to_string(stored));
  EXPECT_EQ(Scalar(*db_, "SELECT MAX(id) FROM access_log"), std::to_string(stored));
  EXPECT_EQ(Scalar(*db_, "SELECT read_offset FROM log_files"), std::to_string(ends[stored - 1]));

  ASSERT_TRUE(db_->Exec("DROP TRIGGER refuse_one"));
  ASSERT_TRUE(collector::Run(*db_, cfg_, &failed));
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(count("access_log"), std::to_string(n));
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(DISTINCT path) FROM access_log"), std::to_string(n));
  EXPECT_EQ(Scalar(*db_, "SELECT read_offset FROM log_files"), std::to_string(text.size()));
}

// Passes from two processes at once over the same files store each line once.
TEST_F(PassTest, OverlappingPassesStoreOnce) {
  g_commitBytes = LineReader::kChunk;
  std::string path = logs_ + "/access.log";
  std::string text;
  int n = 0;
  while (text.size() < 2 * LineReader::kChunk) text += accessLine(n++);
  append(path, text);
  db_.reset();
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto db = store::Open(dir_.File("q.db"));
      bool ok = db && collector::Run(**db, cfg_);
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  db_ = MustOpen(dir_.File("q.db"));
  EXPECT_EQ(count("access_log"), std::to_string(n));
  // Threads of one process are serialised by the pass itself.
  append(path, accessLine(n) + accessLine(n + 1));
  n += 2;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { (void)collector::Run(*db_, cfg_); });
  threads.clear();
  EXPECT_EQ(count("access_log"), std::to_string(n));
}

// What a pass reports as logs it could not read or store: a directory, a
// FIFO or a device where a log should be is one (none is opened, so none can
// hold the pass); a log gone since it was found (a link left dangling here)
// is not. The others are read all the same.
TEST_F(PassTest, FailedLogsListed) {
  append(logs_ + "/shop_access.log", accessLine(1) + accessLine(2));
  ASSERT_TRUE(MkdirAll(logs_ + "/blog_access.log"));
  ASSERT_EQ(::mkfifo((logs_ + "/fifo_access.log").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (logs_ + "/zero_access.log").c_str()), 0);
  ASSERT_EQ(::symlink((logs_ + "/gone").c_str(), (logs_ + "/old_access.log").c_str()), 0);
  log::Capture cap;
  std::vector<std::string> failed;
  auto n = collector::Run(*db_, cfg_, &failed);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  const std::vector<std::string> refused = {logs_ + "/blog_access.log", logs_ + "/fifo_access.log",
                                            logs_ + "/zero_access.log"};
  EXPECT_EQ(failed, refused);
  for (const auto& path : refused) {
    EXPECT_TRUE(cap.Contains("ERROR cannot process " + path + ": open " + path + ": not a regular file"))
        << cap.Text();
  }
  EXPECT_TRUE(cap.Contains("ERROR cannot process " + logs_ + "/old_access.log: stat ")) << cap.Text();
}

// A log the program may see but not open raises the unreadable warning.
TEST_F(PassTest, UnreadableFileRaisesWarning) {
  std::string path = logs_ + "/access.log";
  append(path, accessLine(1));
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  db_.reset();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.File("q.db").c_str(), 0666), 0);
  // Run unprivileged, as the program does on hosts where logs belong to root.
  int code = RunAs(kNobody, kNobody, [&] {
    auto db = store::Open(dir_.File("q.db"));
    if (!db) return 11;
    log::Capture cap;
    if (!collector::Run(**db, cfg_)) return 12;
    auto all = standing::All();
    if (all.size() != 1 || all[0].ID.find("讀不開") == std::string::npos) return 13;
    if (!cap.Contains("ERROR cannot process " + path)) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// ---- batch insert vs one INSERT per record ----

// Every row of table as "type:value" cells, in id order.
std::vector<std::vector<std::string>> dump(store::DB& db, const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  auto st = db.Query(fmt::format("SELECT * FROM {} ORDER BY id", table), {},
                     std::function<void(const store::Row&)>([&](const store::Row& r) {
                       std::vector<std::string> cells;
                       for (int i = 0; i < r.Columns(); ++i) cells.push_back(fmt::format("{}:{}", r.Type(i), r.Text(i)));
                       rows.push_back(std::move(cells));
                     }));
  EXPECT_TRUE(st) << st.error().message();
  return rows;
}

// The plain form: each line parsed as the pass does and stored with one
// INSERT per record.
template <typename Rec>
void plainInsert(store::DB& db, const std::vector<Rec>& recs, std::string_view sql,
                 const std::function<store::Args(const Rec&)>& values) {
  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  auto ins = (*tx)->Prepare(sql);
  ASSERT_TRUE(ins) << ins.error().message();
  for (const Rec& r : recs) ASSERT_TRUE(ins->Run(values(r)));
  ins = store::Stmt();
  ASSERT_TRUE(tx->Commit());
}

std::string randomText(std::mt19937& rng, const char* alphabet, size_t maxLen) {
  std::string out;
  size_t n = rng() % (maxLen + 1);
  size_t k = std::strlen(alphabet);
  for (size_t i = 0; i < n; ++i) out += alphabet[rng() % k];
  return out;
}

// The largest size a file reaches while the sampler lives, seen by stat()
// alone every millisecond (opening a database file of this process's
// connections and closing it would drop the engine's locks).
class sizeSampler {
 public:
  explicit sizeSampler(std::string path)
      : thread_([this, path = std::move(path)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            struct stat st{};
            if (::stat(path.c_str(), &st) == 0 && st.st_size > peak_) peak_ = st.st_size;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  int64_t Peak() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;
};

off_t sizeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A first import of a large log, in transactions of 4 MiB of the file: each
// commit rewrites most of the address index, so the write-ahead log held
// far more than the database by the time 64 MiB of the file was stored. It
// stays within the store's ceiling and one such commit (which writes well
// under the ceiling), starts over, and is cut back once checkpointed.
class LargeImportTest : public PassTest {
 protected:
  static constexpr int64_t kLines = 300'000;  // about 58 MiB of log
  static constexpr int64_t kCeilingBytes = int64_t{store::DB::kCheckpointCeilingFrames} * (4096 + 24);
  static constexpr int64_t kBound = 2 * kCeilingBytes;

  void SetUp() override {
    PassTest::SetUp();
    log_ = logs_ + "/shop_access.log";
    bench::writeCombinedLog(log_, kLines, 3300);
    g_commitBytes = 4 << 20;
  }
  std::string wal() const { return dir_.File("q.db-wal"); }
  std::string log_;
};

TEST_F(LargeImportTest, WriteAheadLogStaysBounded) {
  log::Capture quiet;
  sizeSampler sampler(wal());
  EXPECT_EQ(run(), kLines);
  const int64_t peak = sampler.Peak();
  EXPECT_LE(peak, kBound);
  EXPECT_LE(sizeOf(wal()), kBound);
  EXPECT_EQ(count("access_log"), std::to_string(kLines));
  EXPECT_EQ(Scalar(*db_, "SELECT read_offset FROM log_files"), std::to_string(sizeOf(log_)));

  // Once all of it is checkpointed, the next write starts the log over and
  // the file is cut back.
  ASSERT_TRUE(db_->Exec("PRAGMA wal_checkpoint(PASSIVE)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO app_settings (name, value) VALUES ('x', 'y')"));
  EXPECT_LE(sizeOf(wal()), store::DB::kWalFileLimit);
}

// Another process that keeps a snapshot from an early commit to a later one
// holds the log back: nothing after its snapshot can be copied into the
// database, and the log cannot start over, so it grows while the snapshot
// lives. Once the reader lets go, the next commits checkpoint it all, start
// it over and cut the file back.
TEST_F(LargeImportTest, ReaderInAnotherProcessHoldsTheLogOnlyWhileItReads) {
  auto sqlite3 = proc::LookPath("sqlite3");
  if (!sqlite3) GTEST_SKIP() << "the sqlite3 program is not installed (scripts/install-deps brings it)";
  static std::string started, release, dbPath;
  static std::optional<std::jthread> reader;
  static std::string seen;
  started = dir_.File("reader-started");
  release = dir_.File("reader-release");
  dbPath = dir_.File("q.db");
  ASSERT_EQ(mkfifo(release.c_str(), 0600), 0);
  g_beforeCommit = [](int commit) {
    if (commit == 3) {
      reader.emplace([] {
        proc::Options o;
        o.args = {"sqlite3", "-readonly", dbPath};
        o.stdinData = fmt::format("BEGIN;\nSELECT count(*) FROM access_log;\n.shell touch {} && cat {}\nCOMMIT;\n",
                                  started, release);
        o.timeout = std::chrono::seconds(60);
        auto out = proc::Run(o);
        seen = out ? out->out + out->err : out.error().message();
      });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (sizeOf(started) < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (commit == 10) {
      int fd = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      reader.reset();  // joined: the snapshot is let go
    }
  };
  log::Capture quiet;
  sizeSampler sampler(wal());
  EXPECT_EQ(run(), kLines);
  const int64_t peak = sampler.Peak();
  reader.reset();
  ASSERT_GT(sizeOf(started), -1) << "the reader never took its snapshot: " << seen;
  const int64_t readerSaw = std::atoll(seen.c_str());
  EXPECT_GT(readerSaw, 0) << seen;
  EXPECT_LT(readerSaw, kLines) << seen;
  EXPECT_GT(peak, kBound) << "the reader's snapshot held the log back";
  EXPECT_LE(sizeOf(wal()), kBound);
  EXPECT_EQ(count("access_log"), std::to_string(kLines));
}

TEST_F(PassTest, BatchInsertStoresWhatOneInsertPerRecordStores) {
  std::mt19937 rng(1101);
  const char* pathChars = "abz/._-%?=&\xc3\xa9\\\"";
  std::string access, errors, auth;
  std::vector<std::string> accessLines, errorLines, authLines;
  // The access log spans several of the reader's batches, so the pass reads
  // ahead of what it stores.
  for (int i = 0; i < 6000 || access.size() < 5 * LineReader::kChunk / 2; ++i) {
    std::string ip = rng() % 5 == 0 ? fmt::format("2001:db8::{:x}", rng() % 4096)
                                    : fmt::format("203.0.{}.{}", rng() % 4, rng() % 256);
    std::string line;
    switch (rng() % 12) {
      case 0: line = "garbage " + randomText(rng, pathChars, 20); break;
      case 1: line = "# a comment"; break;
      case 2: line = "   "; break;
      default:
        line = fmt::format("{} - {} [03/Mar/2024:{:02d}:{:02d}:{:02d} +0100] \"{} /{} HTTP/1.{}\" {} {} \"{}\" \"{}\"", ip,
                           rng() % 3 ? "-" : "bob", rng() % 24, rng() % 60, rng() % 60,
                           rng() % 4 ? "GET" : "POST", randomText(rng, pathChars, 40), rng() % 2,
                           200 + rng() % 400, rng() % 3 ? std::to_string(rng() % 100000) : "-",
                           randomText(rng, "ab:/.-", 12), randomText(rng, "Mozilla/5.0 (bot)", 60));
    }
    accessLines.push_back(line);
    access += line + "\n";
    if (i >= 6000) continue;
    std::string err = fmt::format(
        "[Sun Mar 03 10:{:02d}:{:02d}.000000 2024] [authz_core:error] [pid 1:tid 2] [client {}:443] {}: client denied "
        "by server configuration: /srv/{}",
        rng() % 60, rng() % 60, ip, rng() % 3 ? "AH01630" : "AH00126", randomText(rng, pathChars, 30));
    errorLines.push_back(err);
    errors += err + "\n";
    std::string a = fmt::format("Mar  3 10:{:02d}:{:02d} host sshd[{}]: Failed password for {}user{} from {} port 22 ssh2",
                                rng() % 60, rng() % 60, rng() % 9999, rng() % 2 ? "invalid " : "", rng() % 50, ip);
    authLines.push_back(a);
    auth += a + "\n";
  }
  append(logs_ + "/shop_access.log", access);
  append(logs_ + "/shop_error.log", errors);
  std::string authPath = dir_.path() + "/auth.log";
  append(authPath, auth);

  g_commitBytes = 64 << 10;  // a transaction per batch
  log::Capture quiet;
  // The pass as it runs (reading ahead on a second thread) and on one thread.
  std::unique_ptr<store::DB> passes[2];
  for (bool ahead : {true, false}) {
    g_readAhead = ahead;
    auto& db = passes[ahead ? 0 : 1];
    db = MustOpen(dir_.File(fmt::format("pass-{}.db", ahead)));
    ASSERT_TRUE(collector::Run(*db, cfg_));
    FileResult r;
    ASSERT_TRUE(processAuthFile(*db, authPath, r));
  }
  const TimePoint now = Now();

  auto plain = MustOpen(dir_.File("plain.db"));
  std::vector<Record> recs;
  for (const auto& line : accessLines) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    Record r;
    if (ParseLine(line, VhostFromFilename("shop_access.log", "default"), r)) recs.push_back(r);
  }
  plainInsert<Record>(*plain, recs,
                      "INSERT INTO access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, "
                      "protocol, status, bytes_sent, referer, user_agent, source) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      [](const Record& r) -> store::Args {
                        return {r.Vhost,    r.ClientIP,    FormatLocal(r.ReqTime), r.Method, r.Path,
                                r.PathNorm, r.QueryString, r.Protocol,             r.Status, r.BytesSent,
                                r.Referer,  r.UserAgent,   "apache"};
                      });
  std::vector<DeniedRecord> denied;
  for (const auto& line : errorLines) {
    DeniedRecord r;
    if (ParseErrorLine(line, ErrorVhostFromFilename("shop_error.log", "default"), r) && r.ErrCode == "AH01630") denied.push_back(r);
  }
  plainInsert<DeniedRecord>(*plain, denied,
                            "INSERT INTO denied_log (vhost, client_ip, req_time, module, err_code, detail, source) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?)",
                            [](const DeniedRecord& r) -> store::Args {
                              return {r.Vhost,   r.ClientIP, FormatLocal(r.ReqTime), r.Module,
                                      r.ErrCode, r.Detail,   "apache"};
                            });
  std::vector<AuthFailRecord> fails;
  for (const auto& line : authLines) {
    AuthFailRecord r;
    if (ParseAuthLine(line, now, r)) fails.push_back(r);
  }
  plainInsert<AuthFailRecord>(*plain, fails,
                              "INSERT INTO auth_fail_log (client_ip, req_time, user, method, detail, source) "
                              "VALUES (?, ?, ?, ?, ?, ?)",
                              [](const AuthFailRecord& r) -> store::Args {
                                return {r.ClientIP, FormatLocal(r.ReqTime), r.User, r.Method, r.Detail, r.Source};
                              });

  ASSERT_GT(recs.size(), 20000u);
  ASSERT_GT(denied.size(), 3000u);
  ASSERT_GT(fails.size(), 3000u);
  for (const auto& db : passes) {
    for (const char* table : {"access_log", "denied_log", "auth_fail_log"}) {
      auto want = dump(*plain, table);
      auto got = dump(*db, table);
      ASSERT_EQ(got.size(), want.size()) << table;
      for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << table << " row " << i;
    }
    EXPECT_EQ(Scalar(*db, "SELECT read_offset FROM log_files WHERE file_path LIKE '%shop_access.log'"),
              std::to_string(access.size()));
  }
}

}  // namespace
}  // namespace qv::collector
