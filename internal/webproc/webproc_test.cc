#include "internal/webproc/webproc.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/webproc/testdata/fake_server.h"

namespace qv::webproc {
namespace {

namespace fs = std::filesystem;

class TempTree {
 public:
  TempTree() {
    std::string t = ::testing::TempDir() + "qvwebproc-XXXXXX";
    path_ = ::mkdtemp(t.data());
  }
  ~TempTree() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel) << text;
  }
  void link(const std::string& rel, const std::string& target) {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    fs::create_symlink(target, path_ + "/" + rel);
  }

 private:
  std::string path_;
};

TEST(WebProc, Names) {
  for (const char* n : {"apache", "apache2", "caddy", "httpd", "lighttpd", "lshttpd", "litespeed", "nginx", "openresty"})
    EXPECT_TRUE(IsWebServerComm(n)) << n;
  for (const char* n : {"", "Nginx", "nginx:", "php-fpm", "apache3", "nginx "}) EXPECT_FALSE(IsWebServerComm(n)) << n;
}

// A /proc look-alike: what each kind of entry and descriptor counts for.
TEST(WebProc, WalkCountsAndFilters) {
  TempTree t;
  std::string logs = t.path() + "/logs";
  t.write("logs/access.log", "x\n");
  t.write("logs/other.log", "x\n");
  std::string p = "proc";
  t.write(p + "/10/comm", " nginx\n");  // trimmed before comparing
  t.link(p + "/10/fd/0", "/dev/null");
  t.link(p + "/10/fd/1", "pipe:[4242]");
  t.link(p + "/10/fd/2", logs + "/access.log");
  t.link(p + "/10/fd/3", logs + "/access.log");
  t.link(p + "/10/fd/4", logs + "/gone.log (deleted)");
  t.link(p + "/10/fd/5", "socket:[77]");
  t.link(p + "/10/fd/6", "/no/such/file");  // open elsewhere, not on this host
  t.link(p + "/10/fd/7", logs + "/other.log");
  t.write(p + "/11/comm", "bash\n");
  t.link(p + "/11/fd/1", logs + "/other.log");
  fs::create_directories(t.path() + "/" + p + "/12/comm");  // a name file that cannot be read
  t.write(p + "/13/comm", "httpd\n");
  t.write(p + "/13/fd", "not a directory");
  t.write(p + "/14/comm", "nginx\n");
  t.link(p + "/14/fd/9", logs + "/access.log");
  t.write(p + "/self/comm", "nginx\n");  // not a process number

  Scan all = Walk({.root = t.path() + "/" + p});
  EXPECT_TRUE(all.listed);
  EXPECT_EQ(all.webProcs, (std::vector<std::string>{"nginx", "httpd", "nginx"}));
  EXPECT_EQ(all.commUnreadable, 1);
  EXPECT_EQ(all.fdReadable, 2);
  EXPECT_EQ(all.fdDenied, 1);
  EXPECT_EQ(all.pipes, 1);
  EXPECT_EQ(all.readlinks, 9);
  EXPECT_EQ(all.stats, 2 + 2 + 1 + 2 + 2);  // a missing target costs one examination
  EXPECT_EQ(all.openPaths, (std::vector<std::string>{logs + "/access.log", logs + "/access.log", logs + "/other.log",
                                                     logs + "/access.log"}));

  Scan distinct = Walk({.root = t.path() + "/" + p, .distinctPaths = true});
  EXPECT_EQ(distinct.openPaths, (std::vector<std::string>{logs + "/access.log", logs + "/other.log"}));
  EXPECT_EQ(distinct.stats, all.stats);
}

TEST(WebProc, UnlistableRoot) {
  Scan s = Walk({.root = "/no/such/proc"});
  EXPECT_FALSE(s.listed);
  EXPECT_TRUE(s.webProcs.empty());
  EXPECT_EQ(s.commUnreadable + s.fdReadable + s.fdDenied + s.readlinks + s.stats, 0);
}

// The real /proc with a process named nginx that holds a log open twice.
TEST(WebProc, RealProcess) {
  TempTree t;
  std::string log = t.path() + "/site-access.log";
  testing::FakeServer server(t.path(), "nginx", {"-pipe", log, log});
  Scan s = Walk({.distinctPaths = true});
  ASSERT_TRUE(s.listed);
  EXPECT_NE(std::find(s.webProcs.begin(), s.webProcs.end(), "nginx"), s.webProcs.end());
  EXPECT_EQ(std::count(s.openPaths.begin(), s.openPaths.end(), log), 1);
  EXPECT_GE(s.pipes, 1);
  if (geteuid() == 0) {
    EXPECT_GE(s.fdReadable, 1);
  }
}

// Processes that end while a walk runs are gone, not unreadable: with short-
// lived processes named like a web server started and reaped all the time,
// no walk counts a name file it could not read or a descriptor directory it
// was refused.
TEST(WebProc, WalkRacingShortLivedProcesses) {
  TempTree t;
  std::string bin = t.path() + "/nginx";
  fs::copy_file("/bin/true", bin);
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::jthread> churn;
  for (int k = 0; k < 3; ++k) {
    churn.emplace_back([&] {
      char* argv[] = {bin.data(), nullptr};
      char* envp[] = {nullptr};
      while (!stop) {
        pid_t pid;
        if (posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp) != 0) continue;
        ::waitpid(pid, nullptr, 0);
        ++started;
      }
    });
  }
  while (started < 10) std::this_thread::yield();
  int commUnreadable = 0, fdDenied = 0;
  // At least 300 walks, and on until as many processes came and went (a
  // loaded machine starts them slowly).
  for (int i = 0; i < 300 || (started <= 300 && i < 100000); ++i) {
    Scan s = Walk();
    commUnreadable += s.commUnreadable;
    fdDenied += s.fdDenied;
  }
  stop = true;
  churn.clear();
  EXPECT_GT(started, 300);
  EXPECT_EQ(commUnreadable, 0);
  // Only root may list every other process's descriptors.
  if (geteuid() == 0) {
    EXPECT_EQ(fdDenied, 0);
  }
}

}  // namespace
}  // namespace qv::webproc
