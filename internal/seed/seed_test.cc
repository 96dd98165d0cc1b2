// The historical scan over logs generated, rotated and compressed in temp
// folders, real SQLite files, and a clock the tests set.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/collector/compress_testutil.h"
#include "internal/collector/discover.h"
#include "internal/seed/internal.h"
#include "internal/store/testutil.h"

namespace qv::seed {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using collector::testing::WriteLog;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// 2024-03-20 12:00:00 UTC; every test runs with TZ=UTC.
const TimePoint kNow = sys_days{year{2024} / March / 20} + hours{12};

std::string strf(const char* f, TimePoint t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, f, &tm);
  return buf;
}

std::string accessLine(const std::string& ip, TimePoint t, const std::string& path = "/", int status = 200,
                       const std::string& ua = "Mozilla/5.0") {
  return fmt::format("{} - - [{}] \"GET {} HTTP/1.1\" {} 153 \"-\" \"{}\"\n", ip, strf("%d/%b/%Y:%H:%M:%S +0000", t),
                     path, status, ua);
}
std::string errorLine(const std::string& ip, TimePoint t, const std::string& code) {
  return fmt::format("[{}] [authz_core:error] [pid 1:tid 2] [client {}:443] {}: client denied by server "
                     "configuration: /srv/x\n",
                     strf("%a %b %d %H:%M:%S.000000 %Y", t), ip, code);
}
std::string authLine(const std::string& ip, TimePoint t, int i = 0) {
  return fmt::format("{} web1 sshd[{}]: Failed password for invalid user admin from {} port 5555 ssh2\n",
                     strf("%b %e %H:%M:%S", t), 800 + i, ip);
}
// n failed logins of ip in the minutes before t.
std::string authBurst(const std::string& ip, TimePoint t, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += authLine(ip, t - minutes{n - i}, i);
  return out;
}

void setMtime(const std::string& path, TimePoint t) {
  const timespec ts{system_clock::to_time_t(t), 0};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    apache_ = dir_.path() + "/apache";
    nginx_ = dir_.path() + "/nginx";
    syslog_ = dir_.path() + "/log";
    tmp_ = dir_.path() + "/tmp";
    for (const auto& d : {apache_, nginx_, syslog_, tmp_}) fs::create_directories(d);
    savedTmp_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp_.c_str(), 1);
    savedRoots_ = collector::g_builtinRoots;
    collector::g_builtinRoots = {{syslog_, "*"}};
    db_ = MustOpen(dir_.File("main.db"));
    cfg_ = config::Config::Parse(fmt::format("[collector]\nlog_dir = {}\nnginx_log_dir = {}\n", apache_, nginx_), "t")
               .value();
  }
  void TearDown() override {
    collector::g_builtinRoots = savedRoots_;
    if (savedTmp_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", savedTmp_.c_str(), 1);
  }

  // An authentication log written at t, as the system logger leaves it.
  void writeAuth(const std::string& name, const std::string& text, TimePoint t = kNow) {
    WriteLog(syslog_ + "/" + name, text);
    setMtime(syslog_ + "/" + name, t);
  }

  Status run(Result& out, bool dryRun = false, int days = 30, int maxMB = 0, const ProgressFn& p = nullptr,
             std::stop_token stop = {}) {
    return seed::Run(stop, *db_, cfg_, days, dryRun, maxMB, p, out);
  }

  TempDir dir_;
  FakeNow clock_{kNow};
  std::string apache_, nginx_, syslog_, tmp_, savedTmp_;
  std::vector<collector::scanRoot> savedRoots_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
};

// ---- staging ----

TEST_F(SeedTest, StagingWindowPerRecord) {
  const TimePoint since = AddDays(kNow, -30);
  WriteLog(apache_ + "/access.log.1.gz", accessLine("198.51.100.1", since - seconds{1}) +
                                             accessLine("198.51.100.2", since) + "garbage\n" +
                                             accessLine("198.51.100.3", kNow + hours{48}));
  auto area = stagingArea::Create();
  ASSERT_TRUE(area);
  ASSERT_TRUE((*area)->open());
  Result res;
  auto spec = collector::LogSources(cfg_)[0];
  auto rows = stageAccessFile({}, (*area)->db(), apache_ + "/access.log.1.gz", spec, since, res);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, 2);
  EXPECT_EQ(res.LinesParsed, 4);
  EXPECT_EQ(res.StagedRows, 2);
  EXPECT_EQ(Scalar((*area)->db(), "SELECT group_concat(client_ip || '@' || req_time || '/' || source || '/' || vhost, ' ') "
                                  "FROM (SELECT * FROM access_log ORDER BY id)"),
            "198.51.100.2@2024-02-19 12:00:00/apache/default 198.51.100.3@2024-03-22 12:00:00/apache/default");
}

TEST_F(SeedTest, CaptureCodes) {
  struct {
    std::vector<std::string> codes;
    const char* code;
    bool pass;
  } cases[] = {
      {{" ah01630 ", "X"}, "AH01630", true},
      {{"AH01630"}, "ah01630", true},
      {{"AH01630"}, " AH01630", false},  // the record's own code is not trimmed
      {{"AH01797"}, "AH01630", false},
      {{}, "ANYTHING", true},
      {{}, "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesCode(c.code, c.codes), c.pass) << c.code;

  // Through a file: a list that splits into no entries keeps every record.
  cfg_.Set("collector", "error_capture_codes", " , ");
  WriteLog(apache_ + "/error.log", errorLine("198.51.100.7", kNow - hours{1}, "AH01630") +
                                       errorLine("198.51.100.8", kNow - hours{1}, "AH01797"));
  Result res;
  ASSERT_TRUE(run(res, true));
  EXPECT_EQ(res.StagedRows, 2);
}

TEST_F(SeedTest, SizeLimitAndUnreadableFiles) {
  EXPECT_EQ(tooBig("/nonexistent", 1), (std::pair<bool, std::string>{false, ""}));
  const std::string exact = apache_ + "/access.log.2";
  std::string line = accessLine("198.51.100.1", kNow - hours{2});
  std::string body;
  while (body.size() + line.size() <= (2 << 20)) body += line;
  body.append((2 << 20) - body.size(), '\n');  // exactly 2 MiB
  WriteLog(exact, body);
  WriteLog(apache_ + "/access.log.3", body + "\n");  // one byte more
  EXPECT_FALSE(tooBig(exact, 2 << 20).first);
  EXPECT_EQ(tooBig(apache_ + "/access.log.3", 2 << 20).second,
            "skipped " + apache_ + "/access.log.3: 2 MB exceeds the per-file limit of 2 MB (raise with -max-file-mb)");

  // Damaged files are logged and passed over; a line over 1 MiB keeps the rows before it.
  std::ofstream(apache_ + "/access.log.4.gz") << "not gzip\n";
  std::ofstream(apache_ + "/access.log.5.bz2") << "neither is this bzip2\n";
  WriteLog(apache_ + "/access.log.6",
           accessLine("198.51.100.9", kNow - hours{3}) + std::string((1 << 20) + 10, 'x') + "\n" +
               accessLine("198.51.100.10", kNow - hours{3}));

  log::Capture cap;
  Result res;
  ASSERT_TRUE(run(res, true, 30, 2));
  EXPECT_EQ(res.FilesSkipped, 1);
  EXPECT_EQ(res.FilesScanned, 1);  // only the file of exactly the limit
  EXPECT_EQ(res.Truncated, (std::vector<std::string>{tooBig(apache_ + "/access.log.3", 2 << 20).second}));
  const int64_t inExact = static_cast<int64_t>(body.size() / line.size());
  EXPECT_EQ(res.StagedRows, inExact + 1);  // and the row before the long line
  const std::string log = cap.Text();
  EXPECT_NE(log.find("WARN seed: " + res.Truncated[0] + "\n"), std::string::npos) << log;
  for (const char* f : {"access.log.4.gz", "access.log.5.bz2", "access.log.6"}) {
    EXPECT_NE(log.find(fmt::format("WARN seed: cannot read {}/{}: ", apache_, f)), std::string::npos) << f << log;
  }
  EXPECT_NE(log.find(fmt::format("INFO seed: {} -> {} rows\n", exact, inExact)), std::string::npos) << log;
}

// data as a gzip file of stored (uncompressed) blocks, so a byte changed in
// the middle still decompresses and only the checksum tells.
std::string gzipStored(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 0, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Damaged, special and empty files among the rotations: damage is reported
// and the rows before it kept, like xz's and bzip2's; a FIFO is refused
// without waiting for a writer; an empty compressed file is no rows and no
// error.
TEST_F(SeedTest, DamagedSpecialAndEmptyFiles) {
  const TimePoint t = kNow - hours{2};
  std::string lines;
  for (int i = 0; i < 40; ++i) {
    lines += accessLine(fmt::format("198.51.100.{}", i + 1), t, fmt::format("/p/{}", i * 7919 % 10007), 200,
                        fmt::format("agent/{}", i * 104729 % 8191));
  }
  WriteLog(apache_ + "/access.log", accessLine("192.0.2.1", t));
  // A checksum failure in the middle (gzip -t: "crc error").
  std::string crc = gzipStored(lines);
  crc[crc.find("agent/", crc.size() / 2)] = 'A';  // the line still parses
  std::ofstream(apache_ + "/access.log.2.gz", std::ios::binary) << crc;
  // Cut short: the lines before the cut are read.
  WriteLog(dir_.File("whole.gz"), lines);
  std::string whole = ReadFile(dir_.File("whole.gz")).value();
  std::ofstream(apache_ + "/access.log.3.gz", std::ios::binary) << whole.substr(0, whole.size() / 2);
  // FIFOs under rotation names: a web log's and, in a scan root, an auth
  // log's that survives only compressed.
  const std::vector<std::string> fifos = {apache_ + "/access.log.4.gz", syslog_ + "/secure.1.gz"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
  // Empty logs as logrotate compresses them, and an empty file.
  for (const char* f : {"access.log.5.gz", "access.log.6.xz", "access.log.7.bz2"}) WriteLog(apache_ + "/" + f, "");
  std::ofstream(apache_ + "/access.log.8.gz").flush();

  log::Capture cap;
  Result res;
  auto done = std::async(std::launch::async, [&] { return run(res, true); });
  if (done.wait_for(seconds{60}) != std::future_status::ready) {
    for (const auto& f : fifos) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));  // let it go
    ADD_FAILURE() << "the scan waited on a FIFO";
  }
  ASSERT_TRUE(done.get());
  const std::string log = cap.Text();
  for (const auto& [f, why] : std::vector<std::pair<std::string, std::string>>{
           {"access.log.2.gz", "incorrect data check"},
           {"access.log.3.gz", "unexpected end of file"},
           {"access.log.4.gz", "not a regular file"}}) {
    EXPECT_NE(log.find(fmt::format("WARN seed: cannot read {}/{}: ", apache_, f)), std::string::npos) << f << log;
    EXPECT_NE(log.find(why), std::string::npos) << why << log;
  }
  EXPECT_EQ(log.find("secure.1.gz"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot read " + apache_ + "/access.log.5"), std::string::npos) << log;
  EXPECT_EQ(res.FilesScanned, 5);  // the live file and the four empty ones
  const int64_t beforeCut = res.StagedRows - 1 - 40;
  EXPECT_GT(beforeCut, 0);
  EXPECT_LT(beforeCut, 40);
}

TEST_F(SeedTest, RulesAndWhitelistCopied) {
  ASSERT_TRUE(db_->Exec("UPDATE detect_rules SET threshold = 5, window_minutes = 60, params = NULL WHERE rule_code = 'R15'"));
  ASSERT_TRUE(db_->Exec("UPDATE detect_rules SET enabled = 0 WHERE rule_code = 'R2'"));
  ASSERT_TRUE(db_->Exec("INSERT INTO detect_rules (rule_code, rule_name, enabled, threshold, window_minutes, severity) "
                        "SELECT 'R99', 'extra', 1, 1, 1, 'high'"));
  ASSERT_TRUE(db_->Exec("DELETE FROM whitelist_ip"));
  ASSERT_TRUE(db_->Exec("INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('203.0.113.0/24', 'office')"));
  auto area = stagingArea::Create();
  ASSERT_TRUE(area);
  ASSERT_TRUE((*area)->open());
  store::DB& st = (*area)->db();
  ASSERT_TRUE(copyRulesAndWhitelist(*db_, st));
  EXPECT_EQ(Scalar(st, "SELECT threshold || '/' || window_minutes || '/' || IFNULL(params, 'null') FROM detect_rules "
                       "WHERE rule_code = 'R15'"),
            "5/60/null");
  EXPECT_EQ(Scalar(st, "SELECT enabled FROM detect_rules WHERE rule_code = 'R2'"), "0");
  EXPECT_EQ(Scalar(st, "SELECT COUNT(*) FROM detect_rules WHERE rule_code = 'R99'"), "0");
  EXPECT_EQ(Scalar(st, "SELECT group_concat(ip_cidr, ' ') FROM (SELECT ip_cidr FROM whitelist_ip ORDER BY ip_cidr)"),
            "127.0.0.1 192.168.0.0/16 203.0.113.0/24");

  // Staged without indexes on the log tables; then the ones detection reads,
  // status ordered by time so a rule picking rows by status reads one window.
  const std::string logIndexes =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
      "tbl_name IN ('access_log', 'denied_log', 'auth_fail_log')";
  EXPECT_EQ(Scalar(st, logIndexes), "0");
  ASSERT_TRUE((*area)->indexForReplay());
  EXPECT_EQ(Scalar(st, logIndexes), "7");
  EXPECT_EQ(Scalar(st, "SELECT group_concat(name, ',') FROM pragma_index_info('idx_access_status')"), "status,req_time");

  // The staging directory is owner-only and goes with the area.
  const std::string d = (*area)->dir();
  EXPECT_TRUE(BaseName(d).starts_with("quorvane-seed-"));
  struct stat sb{};
  ASSERT_EQ(::stat(d.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  area->reset();
  EXPECT_TRUE(listDir(tmp_).empty());
}

// A run killed outright leaves its staging directory behind; the next one
// removes it, and nothing that may belong to a run still going or to
// someone else.
TEST_F(SeedTest, LeftoverStagingOfKilledRunsRemoved) {
  // A run still going in this process, and one in another process: a child
  // that holds the lock of its directory until told to end.
  auto live = stagingArea::Create();
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->open());
  ASSERT_TRUE((*live)->db().Exec("INSERT INTO auth_fail_log (client_ip, req_time, user, method, detail, source) "
                                 "VALUES ('192.0.2.1', '2024-03-20 11:00:00', 'u', 'password', 'd', 'sshd')"));
  auto withDB = [](const std::string& d) {
    fs::create_directory(d);
    ::chmod(d.c_str(), 0700);
    WriteLog(d + "/seed.db", std::string(4096, 'x'));
    WriteLog(d + "/seed.db-journal", "j");
  };
  const std::string elsewhere = dir_.path() + "/elsewhere";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool kept;
  } cases[] = {
      {"quorvane-seed-killed1", withDB, false},
      {"quorvane-seed-killed2", [&](const std::string& d) { withDB(d); fs::create_directory(d + "/sub"); }, false},
      {"quorvane-seed-heldbychild", withDB, true},
      {"quorvane-seed-starting", [](const std::string& d) { fs::create_directory(d); }, true},
      {"quorvane-seed-plainfile", [](const std::string& d) { WriteLog(d, "x"); }, true},
      {"quorvane-seed-link", [&](const std::string& d) { withDB(elsewhere); fs::create_directory_symlink(elsewhere, d); }, true},
      {"quorvane-seed-nobodys",
       [&](const std::string& d) {
         withDB(d);
         if (root) {
           ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }
       },
       root},  // without root the directory is this user's own, and abandoned
      {"other-seed-killed", withDB, true},
  };
  for (const auto& c : cases) c.make(tmp_ + "/" + c.name);

  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    int fd = ::open((tmp_ + "/quorvane-seed-heldbychild").c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char b = 'r';
    if (::write(ready[1], &b, 1) != 1) ::_exit(1);
    while (::read(hold[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char b;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);

  log::Capture cap;
  auto next = stagingArea::Create();
  ASSERT_TRUE(next);
  ::close(hold[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (const auto& c : cases) {
    const std::string path = tmp_ + "/" + c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.kept) << c.name;
    if (!c.kept) {
      EXPECT_TRUE(cap.Contains("INFO seed: removed staging dir " + path + " left by a run that did not finish"))
          << c.name << cap.Text();
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere + "/seed.db"));
  // The live runs go on with their own.
  EXPECT_TRUE(fs::exists((*live)->dir() + "/seed.db"));
  EXPECT_EQ(Scalar((*live)->db(), "SELECT COUNT(*) FROM auth_fail_log"), "1");
  EXPECT_TRUE(fs::is_directory((*next)->dir()));
  const std::string liveDir = (*live)->dir(), nextDir = (*next)->dir();
  live->reset();
  next->reset();
  EXPECT_FALSE(fs::exists(liveDir));
  EXPECT_FALSE(fs::exists(nextDir));
}

// ---- replay and findings ----

TEST_F(SeedTest, FindingsAgesAndActions) {
  auto area = stagingArea::Create();
  ASSERT_TRUE(area);
  ASSERT_TRUE((*area)->open());
  store::DB& st = (*area)->db();
  struct {
    const char* ip;
    TimePoint at;
    const char* severity;
    int age;
    const char* action;
  } cases[] = {
      {"192.0.2.1", kNow - hours{7 * 24 + 23}, "medium", 7, "block"},
      {"192.0.2.2", kNow - hours{8 * 24}, "high", 8, "block_short"},
      {"192.0.2.3", kNow - hours{8 * 24}, "medium", 8, "statistics_only"},
      {"192.0.2.4", kNow - hours{30 * 24 + 5}, "high", 30, "block_short"},
      {"192.0.2.5", kNow - hours{31 * 24}, "high", 31, "statistics_only"},
      {"192.0.2.6", kNow + hours{30}, "low", -1, "block"},
      {"192.0.2.7", kNow - hours{9 * 24}, "low", 9, "statistics_only"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(st.Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, evidence, status, detected_at, source) "
                        "VALUES (?, 'R15', ?, NULL, 'blocked', ?, 'sshd')",
                        {c.ip, c.severity, FormatLocal(c.at)}));
  }
  ASSERT_TRUE(st.Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at) "
                      "VALUES ('192.0.2.8', 'R1', 'low', 'blocked', 'not a time'), "
                      "('192.0.2.9', 'R1', 'low', 'unblocked', ?)",
                      {FormatLocal(kNow)}));
  auto found = collectFindings(st, kNow);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), std::size(cases));
  EXPECT_EQ(found->front().IP, "192.0.2.6");  // newest detection first
  for (const auto& c : cases) {
    auto it = std::find_if(found->begin(), found->end(), [&](const Finding& f) { return f.IP == c.ip; });
    ASSERT_NE(it, found->end()) << c.ip;
    EXPECT_EQ(it->AgeDays, c.age) << c.ip;
    EXPECT_EQ(it->Action, c.action) << c.ip;
    EXPECT_EQ(it->Evidence, "");
    EXPECT_EQ(it->Source, "sshd");
  }
}

TEST_F(SeedTest, ReplayStepsAndTheFinalOne) {
  struct {
    std::vector<TimePoint> times;
    int days;  // loop steps
    int total;
  } cases[] = {
      {{kNow - hours{5}}, 1, 1},                                        // one instant
      {{kNow - hours{72}, kNow - hours{1}}, 3, 3},                      // 71 hours: 3 steps
      {{kNow + hours{5}, kNow + hours{50}}, 0, 0},                      // all after now
      {{AddDays(kNow, -40), kNow - hours{1}}, 30, 30},                  // raised to since
      {{}, 0, -1},                                                      // nothing staged: no replay, no line
  };
  for (const auto& c : cases) {
    auto area = stagingArea::Create();
    ASSERT_TRUE(area);
    ASSERT_TRUE((*area)->open());
    for (TimePoint t : c.times) {
      ASSERT_TRUE((*area)->db().Exec("INSERT INTO auth_fail_log (client_ip, req_time, user, method, detail, source) "
                                     "VALUES ('192.0.2.1', ?, 'u', 'password', 'd', 'sshd')",
                                     {FormatLocal(t)}));
    }
    std::vector<Progress> seen;
    log::Capture cap;
    ASSERT_TRUE((*area)->indexForReplay());
    ASSERT_TRUE(replayDetection({}, (*area)->db(), cfg_, AddDays(kNow, -30), kNow,
                                [&](const Progress& p) { seen.push_back(p); }));
    if (c.total < 0) {
      EXPECT_EQ(cap.Text(), "");
      continue;
    }
    EXPECT_TRUE(cap.Contains(fmt::format("INFO seed: replayed detection over {} day(s) of history\n", c.days)))
        << cap.Text();
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.days));
    for (int i = 0; i < c.days; ++i) {
      Progress want;
      want.Phase = "detecting";
      want.CurrentFile = seen[i].CurrentFile;
      want.DaysReplayed = i + 1;
      want.DaysTotal = c.total;
      EXPECT_EQ(seen[i], want);
    }
  }
}

// A line stamped days ahead must not move the final step past now: the
// attack of the last hours is the one that gets "block".
TEST_F(SeedTest, FutureLineDoesNotHideTheLastHours) {
  const TimePoint since = AddDays(kNow, -30);
  WriteLog(apache_ + "/access.log",
           accessLine("192.0.2.50", since + hours{5}) + accessLine("192.0.2.51", kNow + hours{72}));
  writeAuth("auth.log", authBurst("198.51.100.66", kNow - hours{3}, 25));
  Result res;
  ASSERT_TRUE(run(res, true));
  ASSERT_EQ(res.Findings.size(), 1u);
  EXPECT_EQ(res.Findings[0].IP, "198.51.100.66");
  EXPECT_EQ(res.Findings[0].Action, "block");
  EXPECT_EQ(res.StagedRows, 27);  // the future line stays staged
}

// ---- the whole run ----

// The fixture's history: web and authentication logs across rotations.
//  198.51.100.10  25 ssh failures 3 hours ago       high, age 0   block
//  198.51.100.11  25 ssh failures 10 days ago       high, age 10  block_short
//  198.51.100.12  "/xmlrpc.php" just before a step 12 days ago: medium, statistics_only
//  198.51.100.13  sqlmap in the last hour (nginx)   high, age 0   block
//  192.168.1.5    25 ssh failures: whitelisted by the schema's defaults
class SeedRunTest : public SeedTest {
 protected:
  void SetUp() override {
    SeedTest::SetUp();
    const TimePoint since = AddDays(kNow, -30);
    // The earliest line lies at since: replay steps fall on since + k days.
    WriteLog(apache_ + "/access.log.3.gz", accessLine("192.0.2.20", since) + accessLine("192.0.2.20", since + hours{1}));
    WriteLog(apache_ + "/access.log.2.xz", accessLine("198.51.100.12", AddDays(kNow, -12) - minutes{5}, "/xmlrpc.php", 404));
    WriteLog(apache_ + "/access.log.1", accessLine("192.0.2.21", AddDays(kNow, -5)));
    WriteLog(apache_ + "/access.log", accessLine("192.0.2.22", kNow - hours{1}));
    WriteLog(apache_ + "/error.log", errorLine("192.0.2.23", kNow - hours{2}, "AH01630"));
    WriteLog(nginx_ + "/access.log.1.bz2",
             "site " + accessLine("198.51.100.13", kNow - minutes{50}, "/", 200, "sqlmap/1.7"));
    writeAuth("auth.log.1.gz", authBurst("198.51.100.11", AddDays(kNow, -10) - minutes{30}, 25),
              AddDays(kNow, -9));
    writeAuth("auth.log", authBurst("198.51.100.10", kNow - hours{3}, 25) + authBurst("192.168.1.5", kNow - hours{3}, 25));
  }
};

TEST_F(SeedRunTest, DryRunFindsAndWritesNothing) {
  std::vector<Progress> seen;
  log::Capture cap;
  Result res;
  ASSERT_TRUE(run(res, true, 0, 0, [&](const Progress& p) { seen.push_back(p); }));
  EXPECT_TRUE(res.DryRun);
  EXPECT_EQ(res.FilesScanned, 8);
  EXPECT_EQ(res.StagedRows, 2 + 1 + 1 + 1 + 1 + 1 + 25 + 50);
  std::vector<std::string> got;
  for (const auto& f : res.Findings) got.push_back(f.IP + " " + f.RuleCode + " " + f.Severity + " " + f.Action);
  EXPECT_EQ(got, (std::vector<std::string>{"198.51.100.10 R15 high block", "198.51.100.13 R3 high block",
                                           "198.51.100.11 R15 high block_short",
                                           "198.51.100.12 R2 medium statistics_only"}));
  EXPECT_EQ(res.Blocked, 3);
  EXPECT_EQ(res.StatisticsOnly, 1);
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_TRUE(listDir(tmp_).empty());

  // Progress: one "scanning" per file with the totals before it, one
  // "detecting" per day, no "applying" in a dry run.
  ASSERT_GE(seen.size(), 8u);
  int files = 0;
  for (const auto& p : seen) {
    if (p.Phase != "scanning") break;
    EXPECT_EQ(p.FilesScanned, files++);
    EXPECT_EQ(p.DaysTotal, 0);
  }
  EXPECT_EQ(files, 8);
  EXPECT_EQ(seen[0].CurrentFile, apache_ + "/access.log.3.gz");
  EXPECT_EQ(seen[7].CurrentFile, syslog_ + "/auth.log");
  EXPECT_EQ(seen[7].LinesParsed, 2 + 1 + 1 + 1 + 1 + 1 + 25);
  // Steps at since + k days up to the last line, 50 minutes before now.
  EXPECT_EQ(seen.size(), 8u + 30u);
  EXPECT_EQ(seen.back().Phase, "detecting");
  EXPECT_EQ(seen.back().CurrentFile, "2024-03-19");
  EXPECT_EQ(seen.back().DaysReplayed, 30);
  EXPECT_EQ(seen.back().DaysTotal, 30);

  const std::string log = cap.Text();
  for (const char* want : {"INFO seed: scanning logs back to 2024-02-19 (30 days)\n",
                           "INFO seed: staged 82 rows from 8 files (0 skipped)\n",
                           "INFO seed: replayed detection over 30 day(s) of history\n",
                           "INFO seed: dry run — would block 3 IP(s), 1 too old to act on\n"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << log;
  }
  EXPECT_NE(log.find(fmt::format("INFO seed: {}/auth.log -> 50 auth failures\n", syslog_)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("INFO seed: {}/error.log -> 1 denied events\n", apache_)), std::string::npos) << log;
}

TEST_F(SeedRunTest, ApplyWritesExactRowsOnceAndClearTakesThemBack) {
  // Earlier decisions stand: an unblocked and an expired row are untouched.
  ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, origin) "
                        "VALUES ('198.51.100.13', 'R1', 'low', 'unblocked', '2024-01-01 00:00:00', ''), "
                        "('198.51.100.99', 'R1', 'low', 'expired', '2024-01-01 00:00:00', 'seed')"));
  std::vector<std::string> phases;
  Result res;
  ASSERT_TRUE(run(res, false, 30, 0, [&](const Progress& p) {
    if (p.Phase == "applying") {
      EXPECT_EQ(p.Blocked, 3);
      EXPECT_EQ(p.StatisticsOnly, 1);
      EXPECT_TRUE(p.CurrentFile.empty());
    }
    if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
  }));
  EXPECT_EQ(phases, (std::vector<std::string>{"scanning", "detecting", "applying"}));
  EXPECT_EQ(res.Blocked, 2);  // 198.51.100.13 already had a row
  EXPECT_EQ(Scalar(*db_,
                   "SELECT group_concat(r, ' | ') FROM (SELECT client_ip || ',' || rule_code || ',' || severity || ',' || "
                   "status || ',' || offense_count || ',' || detected_at || ',' || IFNULL(blocked_at, '') || ',' || "
                   "IFNULL(expires_at, 'null') || ',' || source || ',' || origin || ',' || matched_rules || ',' || "
                   "IFNULL(substr(evidence, 1, 15), '') r FROM malicious_ip ORDER BY client_ip)"),
            "198.51.100.10,R15,high,blocked,1,2024-03-20 12:00:00,2024-03-20 12:00:00,null,sshd,seed,,[install scan]  | "
            "198.51.100.11,R15,high,blocked,1,2024-03-20 12:00:00,2024-03-20 12:00:00,2024-03-23 12:00:00,sshd,seed,,"
            "[install scan]  | "
            "198.51.100.13,R1,low,unblocked,1,2024-01-01 00:00:00,,null,,,, | "
            "198.51.100.99,R1,low,expired,1,2024-01-01 00:00:00,,null,,seed,,");

  // A second Apply of the same findings inserts nothing.
  auto again = Apply(*db_, res.Findings, kNow);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  // Clear takes back every seeded row, the expired one included.
  ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET status = 'unblocked' WHERE client_ip = '198.51.100.10'"));
  auto cleared = Clear(*db_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Removed, 3);
  EXPECT_EQ(cleared->Kept, 0);
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(client_ip) FROM malicious_ip"), "198.51.100.13");
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST_F(SeedTest, ApplyDetails) {
  // A short lease applied at 10:00 on the 1st expires at 10:00 on the 4th;
  // empty evidence stays empty; an unknown action blocks like "block".
  const TimePoint at = sys_days{year{2024} / April / 1} + hours{10};
  std::vector<Finding> fs = {
      {"192.0.2.1", "R3", "high", "apache", at, 9, "block_short", ""},
      {"192.0.2.2", "R2", "medium", "nginx", at, 1, "mystery", "GET /.env"},
      {"192.0.2.3", "R2", "medium", "nginx", at, 40, "statistics_only", "x"},
  };
  auto n = Apply(*db_, fs, at);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(client_ip || ',' || IFNULL(expires_at, 'null') || ',' || evidence, ' | ') "
                         "FROM (SELECT * FROM malicious_ip ORDER BY client_ip)"),
            "192.0.2.1,2024-04-04 10:00:00, | 192.0.2.2,null,[install scan] GET /.env");
  // An empty list commits an empty transaction.
  auto none = Apply(*db_, {}, at);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// Clear takes back only rows that still carry the scan's own verdict: what an
// operator changed by hand, and what offended again, stays.
TEST_F(SeedTest, ClearKeepsWhatChangedSinceTheScan) {
  const TimePoint at = sys_days{year{2024} / April / 1} + hours{10};
  std::vector<Finding> fs;
  for (int i = 1; i <= 9; ++i) fs.push_back({fmt::format("192.0.2.{}", i), "R3", "high", "apache", at, 1, "block", "x"});
  ASSERT_TRUE(Apply(*db_, fs, at));
  const std::string unblock = "status = 'unblocked', unblocked_at = '2024-04-02 10:00:00', unblocked_by = 'admin', "
                              "unblocked_offense_count = offense_count";
  // The console's block by hand, the command line's (which keeps the rule).
  const std::string consoleBlock = "status = 'blocked', rule_code = 'MANUAL', severity = 'high', expires_at = NULL";
  const std::string commandBlock = "status = 'blocked', offense_count = offense_count + 1";
  struct Case {
    std::string ip;
    std::vector<std::string> sets;  // applied in order
    bool kept;
  } cases[] = {
      {"192.0.2.1", {}, false},
      {"192.0.2.2", {"status = 'expired'"}, false},
      // A later pass refreshed the scan's block: still the scan's block.
      {"192.0.2.3", {"rule_code = 'R2', detected_at = '2024-04-03 10:00:00'"}, false},
      {"192.0.2.4", {unblock}, true},
      {"192.0.2.5", {unblock, consoleBlock}, true},
      {"192.0.2.6", {unblock, commandBlock}, true},
      {"192.0.2.7", {consoleBlock}, true},
      // Expired, then blocked again by a pass.
      {"192.0.2.8", {"status = 'expired'", "status = 'blocked', offense_count = 2, rule_code = 'R1'"}, true},
      // Expired, then revived by the hub's fleet list.
      {"192.0.2.9", {"status = 'expired'", "status = 'blocked', rule_code = 'RF'"}, true},
  };
  for (const auto& c : cases) {
    for (const auto& set : c.sets) {
      ASSERT_TRUE(db_->Exec("UPDATE malicious_ip SET " + set + " WHERE client_ip = ?", {c.ip})) << set;
    }
  }
  ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at) "
                        "VALUES ('198.51.100.1', 'R1', 'high', 'blocked', '2024-04-01 10:00:00')"));
  auto revertible = Revertible(*db_);
  ASSERT_TRUE(revertible);
  EXPECT_EQ(*revertible, 3);
  auto cleared = Clear(*db_);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(Revertible(*db_).value_or(-1), 0);
  std::string want;
  for (const auto& c : cases) {
    if (c.kept) want += c.ip + ",";
  }
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(client_ip) FROM (SELECT client_ip FROM malicious_ip ORDER BY id)"),
            want + "198.51.100.1");
  EXPECT_EQ(cleared->Removed, 3);
  EXPECT_EQ(cleared->Kept, 6);
  // Again: nothing left to take back, the same rows kept.
  cleared = Clear(*db_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Removed, 0);
  EXPECT_EQ(cleared->Kept, 6);
}

TEST_F(SeedTest, NothingInRange) {
  WriteLog(apache_ + "/access.log.1", accessLine("192.0.2.1", AddDays(kNow, -40)));
  log::Capture cap;
  Result res;
  ASSERT_TRUE(run(res, false, -5));
  EXPECT_EQ(res.StagedRows, 0);
  EXPECT_EQ(res.LinesParsed, 1);
  EXPECT_TRUE(res.Findings.empty());
  EXPECT_TRUE(cap.Contains("INFO seed: scanning logs back to 2024-02-19 (30 days)\n"));
  EXPECT_TRUE(cap.Contains("INFO seed: no historical log entries in range, nothing to do\n"));
  EXPECT_FALSE(cap.Contains("replayed"));
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST_F(SeedTest, CollectionOffReadsWebLogsOnly) {
  cfg_.Set("collector", "scanning", "off");
  WriteLog(apache_ + "/access.log", accessLine("192.0.2.1", kNow - hours{1}));
  writeAuth("auth.log", authBurst("198.51.100.10", kNow - hours{3}, 25));
  Result res;
  ASSERT_TRUE(run(res, true));
  EXPECT_EQ(res.FilesScanned, 1);
  EXPECT_EQ(res.StagedRows, 1);
}

TEST_F(SeedTest, AuthYearFromTheFileTime) {
  // A rotated log last written in December, read in January: its lines are
  // of the December before.
  FakeNow jan(sys_days{year{2025} / January / 10} + hours{12});
  writeAuth("auth.log.1", authBurst("198.51.100.10", sys_days{year{2024} / December / 28} + hours{12}, 25),
            sys_days{year{2024} / December / 31} + hours{23});
  Result res;
  ASSERT_TRUE(run(res, true));
  ASSERT_EQ(res.Findings.size(), 1u);
  EXPECT_EQ(FormatLocalDate(res.Findings[0].DetectedAt).substr(0, 7), "2024-12");
  EXPECT_EQ(res.Findings[0].Action, "block_short");
}

TEST_F(SeedTest, CancelledMidFileWritesNothing) {
  // 1500 lines, then a file whose first look at the stop token comes 500
  // lines in: its rows are rolled back and the run ends with the sentinel.
  std::string a, b;
  for (int i = 0; i < 1500; ++i) a += accessLine("192.0.2.1", kNow - hours{2});
  for (int i = 0; i < 3000; ++i) b += accessLine("192.0.2.2", kNow - hours{1}, "/.env", 404);
  WriteLog(apache_ + "/access.log.1", a);
  WriteLog(apache_ + "/access.log", b);
  std::stop_source src;
  Result res;
  auto st = run(res, false, 30, 0,
                [&](const Progress& p) {
                  if (p.CurrentFile == apache_ + "/access.log") src.request_stop();
                },
                src.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kScanCancelled));
  EXPECT_EQ(st.error().message(), "scan cancelled");
  EXPECT_EQ(res.LinesParsed, 2000);
  EXPECT_EQ(res.StagedRows, 1500);
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_TRUE(listDir(tmp_).empty());

  // Stopped before applying: still nothing written.
  std::stop_source late;
  Result res2;
  auto st2 = run(res2, false, 30, 0,
                 [&](const Progress& p) {
                   if (p.Phase == "detecting") late.request_stop();
                 },
                 late.get_token());
  ASSERT_FALSE(st2);
  EXPECT_TRUE(Is(st2.error(), kScanCancelled));
  EXPECT_EQ(Scalar(*db_, "SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST_F(SeedTest, FailuresNameTheirStep) {
  // The main database's rule table cannot be read.
  ASSERT_TRUE(db_->Exec("ALTER TABLE detect_rules RENAME TO detect_rules_gone"));
  Result res;
  auto st = run(res);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("copy rules to staging: ")) << st.error().message();
  EXPECT_TRUE(listDir(tmp_).empty());
}

TEST(SeedJSON, ProgressAndFindingKeys) {
  setenv("TZ", "UTC", 1);
  tzset();
  Progress p;
  p.Phase = "scanning";
  p.CurrentFile = "/var/log/x";
  p.LinesParsed = 5000000000;
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            "{\"phase\":\"scanning\",\"current_file\":\"/var/log/x\",\"files_scanned\":0,\"files_skipped\":0,"
            "\"lines_parsed\":5000000000,\"staged_rows\":0,\"days_replayed\":0,\"days_total\":0,\"blocked\":0,"
            "\"statistics_only\":0}");
  p.Error = "boom";
  j = p;
  EXPECT_EQ(j["error"], "boom");
  Finding f{"192.0.2.1", "R3", "high", "apache", kNow, 2, "block", "e"};
  nlohmann::ordered_json fj = f;
  EXPECT_EQ(fj.dump(),
            "{\"IP\":\"192.0.2.1\",\"RuleCode\":\"R3\",\"Severity\":\"high\",\"Source\":\"apache\","
            "\"DetectedAt\":\"2024-03-20T12:00:00Z\",\"AgeDays\":2,\"Action\":\"block\",\"Evidence\":\"e\"}");
}

}  // namespace
}  // namespace qv::seed
