// collect as built, when a log cannot be read or stored: the database on a
// small file system that the log fills, and a log path that is a directory.
// Each test runs in a mount namespace of its own with an empty /var/log
// (root only).
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/command.h"
#include "tests/privatemounts.h"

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

// A directory where a log is expected: collect says which and ends with
// status 1, after storing the logs it could read; analyze goes on to
// detection and the firewall sync with what was stored, then ends the same way.
TEST_F(CollectFailureTest, LogPathIsADirectory) {
  fs::create_directories(logs_ + "/shop_access.log");
  std::ofstream(logs_ + "/blog_access.log") << "198.51.100.7 - - [03/Mar/2024:10:00:00 +0000] \"GET / HTTP/1.1\" 200 "
                                               "10 \"-\" \"Mozilla/5.0\"\n";
  for (const char* command : {"collect", "analyze"}) {
    SCOPED_TRACE(command);
    testing::Ran r = run(command);
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_NE(r.log.find("ERROR cannot process " + logs_ + "/shop_access.log: open " + logs_ +
                         "/shop_access.log: not a regular file\n"),
              std::string::npos)
        << r.log;
    EXPECT_TRUE(r.log.ends_with("ERROR collect: 1 log file(s) could not be read or stored: " + logs_ +
                                "/shop_access.log\n"))
        << r.log;
    if (command == std::string("analyze")) {
      EXPECT_NE(r.log.find("INFO [none-blocker] firewall disabled by config;"), std::string::npos) << r.log;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM access_log"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM ip_profile"), "1");  // aggregated by analyze
}

}  // namespace
}  // namespace qv
