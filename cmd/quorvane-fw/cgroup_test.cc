// The cgroup file parser and the refusals of cgroup-detach; the moves
// themselves are tested on real control groups in tests/.
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/quorvane-fw/cgroup.h"
#include "cmd/quorvane-fw/helper.h"
#include "tests/synology.h"

namespace qv::fw {
namespace {

TEST(ParseProcCgroup, VersionOneLinesOnly) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;  // Raw|Mount|Rel|named
  } cases[] = {
      {"controllers and a named hierarchy",
       "4:cpu,cpuacct:/pkg\n1:name=systemd:/system.slice/pkg.service\n0::/\n",
       {"cpu,cpuacct|/sys/fs/cgroup/cpu|/pkg|0", "name=systemd|/sys/fs/cgroup/systemd|/system.slice/pkg.service|1"}},
      {"version 2 only", "0::/user.slice/session-1.scope\n", {}},
      {"blanks, short lines, empty names",
       "  \n7:freezer:/\nbroken\n3:cpu\n5:name=:/x\n6:,cpu:/y\n2:pids:/a:b\n",
       {"freezer|/sys/fs/cgroup/freezer|/|0", "pids|/sys/fs/cgroup/pids|/a:b|0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& e : parseProcCgroup(c.text, "/sys/fs/cgroup")) {
      got.push_back(e.Raw + "|" + e.Mount + "|" + e.Rel + "|" + (e.Named ? "1" : "0"));
    }
    EXPECT_EQ(got, c.want);
  }
}

class DetachRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<qv::testing::SynologyTree>(QV_TESTS_DIR "/standins");
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
  }
  void TearDown() override {
    parentPid = [] { return ::getppid(); };
    tree_.reset();
  }
  std::pair<int, std::string> detach(std::vector<std::string> args = {}) {
    std::ostringstream out, err;
    args.insert(args.begin(), "cgroup-detach");
    int code = Dispatch(args, out, err);
    return {code, out.str() + err.str()};
  }
  std::unique_ptr<qv::testing::SynologyTree> tree_;
};

std::string answer(const std::string& tail) {
  return R"({"action":"cgroup-detach","rule":false,"set":"","removed":0,"added":0,"skipped":0,"iface":1,"euid":0,)" +
         tail + "}\n";
}

TEST_F(DetachRefusals, ArgumentsInfoAndParent) {
  EXPECT_EQ(detach({"1234"}), std::make_pair(2, std::string(kUsage)));
  for (pid_t p : {0, 1}) {
    parentPid = [p] { return p; };
    EXPECT_EQ(detach(), std::make_pair(7, answer(R"("error":"refusing to act: parent pid is )" + std::to_string(p) +
                                                 "\"")));
  }
  // Looked at from a cgroup namespace of its own this process is at the
  // root of everything: nothing is written, and the caller is detached.
  ASSERT_EQ(unshare(CLONE_NEWCGROUP), 0);
  pid_t self = getpid();
  parentPid = [self] { return self; };
  EXPECT_EQ(detach(), std::make_pair(0, answer(R"("detached":true)")));
  // The caller ended meanwhile and its number may be another's: refused.
  int calls = 0;
  parentPid = [self, &calls] { return ++calls == 1 ? self : 4242; };
  EXPECT_EQ(detach(), std::make_pair(7, answer(R"("error":"refusing to act: parent pid is 4242")")));

  std::filesystem::remove(qv::testing::SynologyTree::kInfo);
  EXPECT_EQ(detach(), std::make_pair(7, answer(R"x("error":"not a DSM package install (/var/packages/Quorvane/INFO is absent)")x")));
}

}  // namespace
}  // namespace qv::fw
