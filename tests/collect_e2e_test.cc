// collect as built, when a log cannot be read or stored: the database on a
// small file system that the log fills, and a log path that is a directory.
// Each test runs in a mount namespace of its own with an empty /var/log
// (root only).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/command.h"
#include "tests/privatemounts.h"
#include "tests/service.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using store::testing::Scalar;
using store::testing::TempDir;

// The test's mount namespace: an empty /var/log, and a small file system
// for the database.
class CollectMounts : public testing::PrivateMounts {
 public:
  // Room for the first transactions of a large log, never for all of it: a
  // database takes more than twice the size of the log lines it holds.
  static constexpr size_t kDBBytes = 64 << 20;

  CollectMounts()
      : PrivateMounts("needs root for a private mount namespace with a small file system", false, "0755") {
    if (!settingUp() || !emptyDir("/var/log", "0755")) return;
    fs::create_directories(DBDir());
    if (!smallFileSystem(DBDir(), kDBBytes)) return;
    ready();
  }
  std::string DBDir() const { return Scratch() + "/db"; }
};

class CollectFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mounts_.Ready()) GTEST_SKIP() << mounts_.Reason();
    db_ = mounts_.DBDir() + "/quorvane.db";
    logs_ = dir_.File("logs");
    fs::create_directories(logs_);
    std::ofstream(dir_.File("quorvane.ini")) << "[database]\npath = " << db_ << "\n[collector]\nlog_dir = " << logs_
                                             << "\n[blocklist]\nbackend = none\n";
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
  }

  testing::Ran run(const std::string& command) {
    return testing::RunLogged({QV_QUORVANE_BIN, command, "-config", dir_.File("quorvane.ini")}, env_, dir_.path(),
                              std::chrono::seconds(300));
  }
  std::string count(const std::string& sql) {
    auto ro = store::OpenReadOnly(db_, 1);
    return ro ? Scalar(*ro, sql) : "no database";
  }

  CollectMounts mounts_;
  TempDir dir_;
  std::string db_, logs_;
  std::vector<std::string> env_;
};

// A log larger than the database's file system can take: collect stores what
// fits, says how many rows that was, and ends with status 1. Once there is
// room, the next collect stores the rest, each line once.
TEST_F(CollectFailureTest, FullFileSystem) {
  const std::string path = logs_ + "/access.log";
  int lines = 0;
  {
    std::ofstream f(path);
    // Lines each of its own, in rows more than the file system holds.
    for (; static_cast<size_t>(f.tellp()) < 3 * CollectMounts::kDBBytes / 4; ++lines) {
      f << fmt::format("203.0.113.{} - - [03/Mar/2024:10:{:02d}:{:02d} +0000] \"GET /page/{} HTTP/1.1\" 404 153 "
                       "\"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"\n",
                       lines % 250, (lines / 60) % 60, lines % 60, lines);
    }
  }

  testing::Ran r = run("collect");
  EXPECT_EQ(r.code, 1) << r.log;
  const std::string stored = count("SELECT COUNT(*) FROM access_log");
  ASSERT_GT(std::stoi(stored), 0) << r.log;
  ASSERT_LT(std::stoi(stored), lines) << r.log;
  EXPECT_NE(r.log.find("ERROR cannot process " + path + ": "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO collect done: " + stored + " rows inserted, 0 denied events, 0 auth failures\n"),
            std::string::npos)
      << r.log;
  EXPECT_TRUE(r.log.ends_with("ERROR collect: 1 log file(s) could not be read or stored: " + path + "\n")) << r.log;

  ASSERT_EQ(::mount("tmpfs", mounts_.DBDir().c_str(), "tmpfs", MS_REMOUNT, "size=1g"), 0);
  r = run("collect");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find(fmt::format("INFO collect done: {} rows inserted,", lines - std::stoi(stored))),
            std::string::npos)
      << r.log;
  EXPECT_EQ(count("SELECT COUNT(*) || ' ' || COUNT(DISTINCT path) FROM access_log"), fmt::format("{} {}", lines, lines));
}

// A directory, a FIFO or a link to a device where a log is expected:
// collect says which and ends with status 1, after storing the logs it could
// read, and never waits on the FIFO or reads the device; analyze goes on to
// detection and the firewall sync with what was stored, then ends the same way.
TEST_F(CollectFailureTest, LogPathIsADirectory) {
  fs::create_directories(logs_ + "/shop_access.log");
  ASSERT_EQ(::mkfifo((logs_ + "/pipe_access.log").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (logs_ + "/zero_access.log").c_str()), 0);
  std::ofstream(logs_ + "/blog_access.log") << "198.51.100.7 - - [03/Mar/2024:10:00:00 +0000] \"GET / HTTP/1.1\" 200 "
                                               "10 \"-\" \"Mozilla/5.0\"\n";
  const std::vector<std::string> refused = {logs_ + "/pipe_access.log", logs_ + "/shop_access.log",
                                            logs_ + "/zero_access.log"};
  for (const char* command : {"collect", "analyze"}) {
    SCOPED_TRACE(command);
    testing::Ran r = run(command);
    EXPECT_EQ(r.code, 1) << r.log;
    for (const auto& path : refused) {
      EXPECT_NE(r.log.find("ERROR cannot process " + path + ": open " + path + ": not a regular file\n"),
                std::string::npos)
          << r.log;
    }
    EXPECT_TRUE(r.log.ends_with("ERROR collect: 3 log file(s) could not be read or stored: " + refused[0] + ", " +
                                refused[1] + ", " + refused[2] + "\n"))
        << r.log;
    if (command == std::string("analyze")) {
      EXPECT_NE(r.log.find("INFO [none-blocker] firewall disabled by config;"), std::string::npos) << r.log;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM access_log"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_profile"), "1");  // aggregated by analyze
}

// A database on a file system that is read-only, or that has no free inode
// for the engine's -wal and -shm files: every command that cannot open it
// names the cause, not the engine's bare "unable to open database file".
TEST_F(CollectFailureTest, DatabaseFileSystemCauseNamed) {
  ASSERT_EQ(run("collect").code, 0);
  const std::string dir = mounts_.DBDir();
  auto expectCause = [&](const std::string& cause) {
    for (const char* command : {"collect", "blockcheck", "db-check"}) {
      SCOPED_TRACE(command);
      testing::Ran r = run(command);
      EXPECT_EQ(r.code, 1) << r.log;
      EXPECT_NE(r.log.find("unable to open database file (" + cause + ")\n"), std::string::npos) << r.log;
    }
  };
  {
    SCOPED_TRACE("read-only");
    ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    expectCause("the file system is read-only");
    ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0);
  }
  {
    SCOPED_TRACE("no free inodes");
    struct statvfs fs{};
    ASSERT_EQ(::statvfs(dir.c_str(), &fs), 0);
    const std::string used = "nr_inodes=" + std::to_string(fs.f_files - fs.f_ffree);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, used.c_str()), 0) << std::strerror(errno);
    expectCause("the file system has no free inodes");
  }
}

// Access-log lines from, to (exclusive), each with a path of its own.
std::string linesFrom(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    out += fmt::format("203.0.113.{} - - [03/Mar/2024:11:{:02d}:{:02d} +0000] \"GET /line/{} HTTP/1.1\" 404 153 "
                       "\"-\" \"Mozilla/5.0\"\n",
                       i % 250, (i / 60) % 60, i % 60, i);
  }
  return out;
}

using LogAwayTest = CollectFailureTest;

// A log folder and a log file away for one pass (the folder renamed, the
// file moved to a name no pattern matches) and back: the next pass goes on
// where each stopped, with collect and with the service's passes alike, so
// every line is stored once.
TEST_F(LogAwayTest, AwayForAPassAndBackIsReadOnce) {
  const std::string nginx = dir_.File("nginx");
  fs::create_directories(nginx);
  std::ofstream(dir_.File("quorvane.ini"))
      << "[database]\npath = " << db_ << "\n[collector]\nlog_dir = " << logs_ << "\nnginx_log_dir = " << nginx
      << "\n[blocklist]\nbackend = none\n[scheduler]\ninterval_minutes = 1\n[console]\nenabled = false\n";
  for (const std::string command : {"collect", "run"}) {
    SCOPED_TRACE(command);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_ + suffix);
    fs::remove_all(logs_);
    fs::remove_all(nginx);
    fs::create_directories(logs_);
    fs::create_directories(nginx);
    std::unique_ptr<testing::Service> service;
    int passes = 0;
    // One pass: a collect of its own, or the service's next one.
    auto pass = [&] {
      ++passes;
      if (command == "collect") {
        testing::Ran r = run("collect");
        EXPECT_EQ(r.code, 0) << r.log;
        return r.log;
      }
      if (!service) {
        service = std::make_unique<testing::Service>(
            std::vector<std::string>{QV_QUORVANE_BIN, "run", "-config", dir_.File("quorvane.ini")});
      }
      EXPECT_TRUE(service->WaitFor("INFO collect done: ", passes, std::chrono::seconds(150))) << service->Output();
      return service->Output();
    };
    std::ofstream(logs_ + "/access.log") << linesFrom(0, 1000);
    std::ofstream(nginx + "/access.log") << linesFrom(1000, 1100);
    pass();
    ASSERT_EQ(count("SELECT COUNT(*) FROM access_log"), "1100");

    fs::rename(logs_, logs_ + ".away");
    fs::rename(nginx + "/access.log", nginx + "/access.log.aside");
    EXPECT_NE(pass().find("WARN no apache log files found under " + logs_), std::string::npos);
    fs::rename(logs_ + ".away", logs_);
    fs::rename(nginx + "/access.log.aside", nginx + "/access.log");
    std::ofstream(logs_ + "/access.log", std::ios::app) << linesFrom(1100, 1101);
    std::ofstream(nginx + "/access.log", std::ios::app) << linesFrom(1101, 1102);
    const std::string log = pass();
    if (service) {
      EXPECT_EQ(service->Terminate(std::chrono::seconds(60)), 0) << service->Output();
    }
    EXPECT_EQ(count("SELECT COUNT(*) || ' ' || COUNT(DISTINCT path) FROM access_log"), "1102 1102") << log;
  }
}

// A log deleted and a new file under the same name that the file system gave
// the deleted one's inode number: the new file is read from its start,
// whether it came before the next pass or after a pass that missed the log.
// The inode number is reused by the file system (ext4 hands a freed one out
// again soon), so a case where it was not is skipped with the reason.
TEST_F(LogAwayTest, NewFileUnderADeletedLogsInodeNumberIsReadFromItsStart) {
  constexpr int kCandidates = 256;
  std::vector<std::string> skipped;
  for (bool passBetween : {false, true}) {
    const std::string name = passBetween ? "a pass between" : "no pass between";
    SCOPED_TRACE(name);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db_ + suffix);
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    const std::string path = logs_ + "/access.log";
    std::ofstream(path) << linesFrom(0, 10);
    ASSERT_EQ(run("collect").code, 0);
    struct stat old{};
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    if (passBetween) {
      ASSERT_EQ(run("collect").code, 0);
    }
    // New files in the log folder until one has the old inode number.
    std::string reused;
    for (int i = 0; i < kCandidates && reused.empty(); ++i) {
      const std::string candidate = logs_ + "/new-" + std::to_string(i);
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      struct stat st{};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ::close(fd);
      if (st.st_ino == old.st_ino && st.st_dev == old.st_dev) reused = candidate;
    }
    for (int i = 0; i < kCandidates; ++i) {
      const std::string candidate = logs_ + "/new-" + std::to_string(i);
      if (candidate != reused) ::unlink(candidate.c_str());
    }
    if (reused.empty()) {
      skipped.push_back(name);
      continue;
    }
    std::ofstream(reused) << linesFrom(100, 130);  // more than the deleted log's offset
    ASSERT_EQ(::rename(reused.c_str(), path.c_str()), 0);
    testing::Ran r = run("collect");
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_NE(r.log.find("INFO [collector] " + path +
                         " is a new file under the inode number of one read before; reading it from the start\n"),
              std::string::npos)
        << r.log;
    EXPECT_EQ(count("SELECT COUNT(*) || ' ' || COUNT(DISTINCT path) FROM access_log"), "40 40") << r.log;
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "the file system gave no new file the deleted log's inode number: " << skipped.front()
                 << (skipped.size() > 1 ? " and " + skipped.back() : "");
  }
}

}  // namespace
}  // namespace qv
