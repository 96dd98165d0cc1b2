#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/run_as.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/proc/testutil.h"

#include <thread>

namespace qv::proc {
namespace {

using namespace std::chrono_literals;

TEST(ProcTest, OutputStatusAndInput) {
  std::string big(1 << 20, 'q');  // larger than a pipe buffer in both directions
  struct Case {
    const char* name;
    Options opts;
    std::string out, err;
    int code;
  } cases[] = {
      {"separate streams and status", {.args = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}}, "out\n", "err\n", 3},
      {"merged streams",
       {.args = {"/bin/sh", "-c", "echo out; echo err >&2"}, .mergeStderr = true},
       "out\nerr\n", "", 0},
      {"stdin round trip", {.args = {"cat"}, .stdinData = big}, big, "", 0},
      {"no stdin reads nothing", {.args = {"cat"}}, "", "", 0},
      {"child ignores its input", {.args = {"true"}, .stdinData = big}, "", "", 0},
      {"arguments are not split or expanded", {.args = {"printf", "%s|", "a b", "$HOME", "*"}}, "a b|$HOME|*|", "", 0},
      {"working directory", {.args = {"pwd"}, .dir = "/usr"}, "/usr\n", "", 0},
      {"environment given whole", {.args = {"env"}, .env = std::vector<std::string>{"ONLY=1"}}, "ONLY=1\n", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = proc::Run(c.opts);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exitCode, c.code);
    EXPECT_FALSE(r->timedOut);
  }
}

TEST(ProcTest, TimeLimitKillsTheWholeGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output pipe; it must die with the group.
  auto r = proc::Run({.args = {"/bin/sh", "-c", "sleep 30 & echo started; sleep 30"}, .timeout = 300ms});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(Describe(*r, 300ms), "timed out after 0.3s");
}

TEST(ProcTest, ExitedChildWithinLimitIsNotTimedOut) {
  auto r = proc::Run({.args = {"/bin/sh", "-c", "exec 1>&- 2>&-; exit 4"}, .timeout = 5s});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_EQ(Describe(*r), "exit status 4");
}

// A caller that ignores SIGCHLD has its children reaped by the kernel: the
// run still ends when the child does, its status lost.
TEST(ProcTest, SigchldIgnoredRunStillEnds) {
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ign, &old), 0);
  auto r = proc::Run({.args = {"/bin/sh", "-c", "echo done; exit 3"}, .timeout = 60s});
  ::sigaction(SIGCHLD, &old, nullptr);

  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->out, "done\n");
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->signal, 0);
  EXPECT_EQ(Describe(*r), "exit status unknown");
}

// A set-user-ID child that made all its ids 0 cannot be killed by an
// unprivileged caller: with reapLater the caller stops waiting at the limit
// and reaps the child on a later call, once it has ended by itself.
TEST(ProcTest, UnkillableChildIsLeftToReapLater) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID copy";
  std::string dir = ::testing::TempDir() + "qvproc-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir.data()));
  std::string bin = dir + "/stuck";
  std::filesystem::copy_file(QV_HOLDOPEN_BIN, bin);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(bin.c_str(), 04755), 0);

  int code = RunAs(kNobody, kNobody, [&] {
    auto start = std::chrono::steady_clock::now();
    auto r = proc::Run({.args = {bin, "-root", "-seconds", "1"}, .timeout = 200ms, .reapLater = true});
    if (!r || !r->timedOut) return 11;
    if (std::chrono::steady_clock::now() - start > 900ms) return 12;  // did not wait for the child
    if (::waitpid(-1, nullptr, WNOHANG) != 0) return 13;              // still running, not yet reaped
    std::this_thread::sleep_for(1500ms);
    ReapAbandoned();
    if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 14;  // reaped
    return 0;
  });
  std::filesystem::remove_all(dir);
  EXPECT_EQ(code, 0);
}

TEST(ProcTest, StartFailures) {
  auto r = proc::Run({.args = {"/nonexistent/prog"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "start /nonexistent/prog: No such file or directory");
  EXPECT_FALSE(proc::Run({.args = {"no-such-program-anywhere"}}));
  EXPECT_FALSE(proc::Run({}));
}

TEST(ProcTest, LookPathFindsOnlyExecutableFiles) {
  std::string dir = ::testing::TempDir() + "qvlookpath-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  auto write = [&](const std::string& name, mode_t mode) {
    std::string p = dir + "/" + name;
    FILE* f = fopen(p.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("#!/bin/sh\n", f);
    fclose(f);
    chmod(p.c_str(), mode);
  };
  write("qv-runs", 0755);
  write("qv-plain", 0644);
  mkdir((dir + "/qv-folder").c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ("/nonexistent:" + dir + ":" + oldPath).c_str(), 1);

  auto found = LookPath("qv-runs");
  EXPECT_EQ(found.value_or(""), dir + "/qv-runs");
  EXPECT_EQ(ErrText(LookPath("qv-plain")), "exec: qv-plain: executable file not found in $PATH");
  EXPECT_FALSE(LookPath("qv-folder"));
  EXPECT_FALSE(LookPath(""));
  EXPECT_EQ(LookPath(dir + "/qv-runs").value_or(""), dir + "/qv-runs");
  EXPECT_FALSE(LookPath(dir + "/qv-missing"));
  EXPECT_TRUE(LookPath("sh"));

  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::remove_all(dir);
}

TEST(ProcTest, EnvironmentEditing) {
  std::vector<std::string> env{"A=1", "AB=2", "B=3"};
  SetEnv(env, "A", "x=y");
  UnsetEnv(env, "B");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=x=y"}));
  setenv("QV_PROC_TEST", "here", 1);
  auto all = Environ();
  EXPECT_NE(std::find(all.begin(), all.end(), "QV_PROC_TEST=here"), all.end());
}

// A detached child leads a session of its own, gets the arguments, the
// environment and the folder it was given, and is reaped once it ends.
TEST(ProcTest, StartDetachedRunsInItsOwnSessionAndIsReaped) {
  const std::string dir = ::testing::TempDir() + "qv-detached-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  auto env = Environ();
  SetEnv(env, "QV_DETACHED", "yes");
  auto pid = StartDetached({.args = {"sh", "-c", "read x; echo \"$1 $QV_DETACHED $(pwd) [$x]\" > out; sleep 0.5", "sh",
                                     "first"},
                            .env = env,
                            .dir = dir});
  ASSERT_TRUE(pid) << ErrText(pid);
  EXPECT_EQ(getsid(*pid), *pid);
  EXPECT_EQ(getpgid(*pid), *pid);
  EXPECT_NE(getsid(*pid), getsid(0));
  // Reaped by the background thread: the entry goes once it ended.
  for (int i = 0; i < 100 && std::filesystem::exists("/proc/" + std::to_string(*pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(*pid))) << "never reaped";
  std::string out;
  {
    FILE* f = std::fopen((dir + "/out").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[512] = {};
    out = std::fgets(buf, sizeof buf, f) ? buf : "";
    std::fclose(f);
  }
  EXPECT_EQ(out, "first yes " + std::filesystem::canonical(dir).string() + " []\n");
  std::filesystem::remove_all(dir);

  EXPECT_EQ(ErrText(StartDetached({.args = {"/nonexistent/qv"}})), "start /nonexistent/qv: No such file or directory");
}

// What a test leaves running on its scratch folder, a detached child and
// what that child started in the background, is found by the folder and
// ended.
TEST(ProcTest, EndProcessesEndsADetachedChildAndWhatItStarted) {
  std::string dir = testing::ScratchTemplate(::testing::TempDir());
  ASSERT_TRUE(::mkdtemp(dir.data()));
  auto pid = StartDetached({.args = {"sh", "-c", "sleep 300 & echo started > ready; exec sleep 300"}, .dir = dir});
  ASSERT_TRUE(pid) << ErrText(pid);
  for (int i = 0; i < 200 && !std::filesystem::exists(dir + "/ready"); ++i) std::this_thread::sleep_for(50ms);
  auto onFolder = [&](const testing::Process& p) { return p.Touches(dir); };
  auto running = [&] {
    int n = 0;
    for (const auto& p : testing::OtherProcesses()) n += !p.zombie && onFolder(p);
    return n;
  };
  EXPECT_EQ(running(), 2);
  EXPECT_EQ(testing::EndProcesses(onFolder).size(), 2u);
  EXPECT_EQ(running(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::proc
