// The restart request against stand-in service managers (tests/standins)
// placed under a folder that plays the host's root.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/dbheal/dbheal.h"
#include "internal/store/testutil.h"

namespace qv::dbheal {
namespace {

namespace fs = std::filesystem;
using store::testing::TempDir;

// QV_STANDINS must be defined by the build as a string; every planted symlink points into that
// folder.
const std::string kStandins = QV_STANDINS;

// Builds a host root holding the named paths; those in `links` point at a stand-in.
void plant(const std::string& root, const std::vector<std::string>& dirs,
           const std::vector<std::pair<std::string, std::string>>& links) {
  // Each entry becomes a directory, even one named like a unit file, which is enough because
  // findRestarter only asks whether a path exists. A failed ASSERT here returns from plant alone,
  // so the calling test would carry on with a half-built root.
  for (const auto& d : dirs) ASSERT_TRUE(MkdirAll(root + d));
  for (const auto& [path, standin] : links) {
    // create_symlink does not make missing parents, so they have to exist first.
    ASSERT_TRUE(MkdirAll(DirName(root + path)));
    fs::create_symlink(kStandins + "/" + standin, root + path);
  }
}

// Children of this process as the process table lists them, with their states.
std::vector<std::string> children() {
  std::vector<std::string> out;
  std::string me = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = ReadFile(e.path().string() + "/stat");
    // Many /proc entries are not processes, and a process may end between the listing and this
    // read; both are passed over.
    if (!stat) continue;
    // pid (comm) state ppid ...
    auto close = stat->rfind(')');
    // The search is for the last ')' because the command name may itself hold spaces or
    // parentheses. From "42 (a) b) S 17 ..." the cut at close + 2 leaves "S 17 ...", so fields[0]
    // is the state and fields[1] the parent.
    if (close == std::string::npos) continue;
    auto fields = Split(std::string_view(*stat).substr(close + 2), " ");
    // A finished child nobody has waited for still has an entry here, listed for instance as
    // "42:Z".
    if (fields.size() > 1 && fields[1] == me) out.push_back(e.path().filename().string() + ":" + fields[0]);
  }
  return out;
}

TEST(Restart, FindRestarterFollowsTheTableOrder) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::pair<std::string, std::string>> links;
    std::string want;  // "name|cmd", or "" for none
  } cases[] = {
      {"synopkg beats systemd",
       {"/run/systemd/system", "/etc/systemd/system/Quorvane.service"},
       {{"/usr/syno/bin/synopkg", "synopkg"}, {"/etc/init.d/Quorvane", "init-script"}},
       "synopkg|@/usr/syno/bin/synopkg restart Quorvane"},
      {"systemd with the packaged unit", {"/run/systemd/system", "/lib/systemd/system/Quorvane.service"}, {},
       "systemd|systemctl restart Quorvane"},
      {"systemd without a unit falls to the init script",
       {"/run/systemd/system"},
       {{"/etc/init.d/Quorvane", "init-script"}},
       "init.d|@/etc/init.d/Quorvane restart"},
      {"upstart's job beats the init script",
       {"/etc/init/Quorvane.conf"},
       {{"/etc/init.d/Quorvane", "init-script"}},
       "upstart|initctl restart Quorvane"},
      {"a unit file without systemd running", {"/etc/systemd/system/Quorvane.service"}, {}, ""},
      {"nothing", {}, {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own for each case (host0, host1, ...) keeps paths planted for one from being
    // found by the next.
    std::string root = dir.File("host" + std::to_string(n++));
    ASSERT_TRUE(MkdirAll(root));
    plant(root, c.dirs, c.links);
    auto r = findRestarter(root);
    std::string got = r ? r->name + "|" + r->cmd : "";
    std::string want = c.want;
    // '@' marks where the root goes, since the root is known only once the case runs;
    // "@/etc/init.d/Quorvane restart" becomes that path under host2 in the third case.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, root);
    EXPECT_EQ(got, want);
  }
  // A root whose path needs quoting stays one shell word.
  std::string odd = dir.File("it's here");
  plant(odd, {}, {{"/etc/init.d/Quorvane", "init-script"}});
  // Inside single quotes a quote is written by closing them, adding an escaped quote and opening
  // them again, so the shell reads 'it'\''s here' back as "it's here".
  EXPECT_EQ(findRestarter(odd)->cmd, "'" + dir.File("it'\\''s here") + "/etc/init.d/Quorvane' restart");
}

TEST(Restart, RestartServiceAsksEachManagerAndReturnsAtOnce) {
  TempDir dir;
  std::string record = dir.File("calls.txt");
  ::setenv("QV_STANDIN_LOG", record.c_str(), 1);
  // systemctl is found through PATH, like on a real host.
  ASSERT_TRUE(MkdirAll(dir.File("bin")));
  fs::create_symlink(kStandins + "/systemctl", dir.File("bin/systemctl"));
  std::string path = dir.File("bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  plant(dir.File("syno"), {}, {{"/usr/syno/bin/synopkg", "synopkg"}});
  plant(dir.File("systemd"), {"/run/systemd/system", "/etc/systemd/system/Quorvane.service"}, {});
  plant(dir.File("sysv"), {}, {{"/etc/init.d/Quorvane", "init-script"}});

  log::Capture log;
  auto start = std::chrono::steady_clock::now();
  for (const char* root : {"syno", "systemd", "sysv"}) ASSERT_TRUE(RestartService(dir.File(root)));
  // Each spawned shell sleeps 3 seconds before its command, so waiting for even one of them would
  // break this 2-second bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(FileExists(record)) << "a stand-in ran before the delay";
  EXPECT_EQ(log.Text(),
            "INFO: [dbheal] asking synopkg to restart the service\n"
            "INFO: [dbheal] asking systemd to restart the service\n"
            "INFO: [dbheal] asking init.d to restart the service\n");

  std::vector<std::string> lines;
  // The deadline counts from before the first request. Polling ends early once three lines are
  // recorded.
  for (auto deadline = start + std::chrono::seconds(20); std::chrono::steady_clock::now() < deadline;) {
    auto text = ReadFile(record);
    lines = text ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
    if (lines.size() >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The three background shells run side by side, so the order of their lines is not fixed.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"init.d restart", "synopkg restart Quorvane", "systemctl restart Quorvane"}));

  // Each shell was reaped: no child of this process is left, finished or not.
  std::vector<std::string> left;
  // The reaping happens on detached threads, so it gets up to 5 seconds (50 rounds of 100 ms). The
  // subshells don't count here: they stop being children of this process's shells once those exit,
  // and were never direct children of this process.
  for (int i = 0; i < 50; ++i) {
    left = children();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(left.empty()) << Join(left, ", ");
  ::unsetenv("QV_STANDIN_LOG");
}

TEST(Restart, NoServiceManagerStartsNothing) {
  TempDir dir;
  log::Capture log;
  // With an empty root findRestarter returns nothing, and RestartService leaves before its log
  // line and before the spawn, which the empty log and child list confirm.
  auto s = RestartService(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no service manager found on this host");
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(children().empty());
}

}  // namespace
}  // namespace qv::dbheal
