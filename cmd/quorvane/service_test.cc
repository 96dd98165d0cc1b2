// The registration identity: the -config value as the service will be given it.
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"

namespace qv::quorvane {
namespace {

TEST(AgentSvcConfig, ConfigPathIsMadeAbsolute) {
  char old[PATH_MAX];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  // Relative values resolve against the working folder, so it is pinned here. It belongs to the
  // whole process and is put back at the end.
  ASSERT_EQ(::chdir("/tmp"), 0);
  // For example, "./a/../my dir/q.ini" is joined to /tmp and cleaned to "/tmp/my dir/q.ini"; the
  // space stays inside one argument.
  struct {
    std::string flag;
    std::vector<std::string> args;
  } cases[] = {
      {"", {"run"}},
      {"/etc/quorvane/quorvane.ini", {"run", "-config", "/etc/quorvane/quorvane.ini"}},
      {"conf/q.ini", {"run", "-config", "/tmp/conf/q.ini"}},
      {"./a/../my dir/q.ini", {"run", "-config", "/tmp/my dir/q.ini"}},
      {"/etc//quorvane/./q.ini", {"run", "-config", "/etc/quorvane/q.ini"}},
  };
  for (const auto& c : cases) {
    auto cfg = agentSvcConfig(c.flag);
    EXPECT_EQ(cfg.Executable, ExecutablePath()) << c.flag;
    EXPECT_EQ(cfg.Arguments, c.args) << c.flag;
  }
  ASSERT_EQ(::chdir(old), 0);
}

}  // namespace
}  // namespace qv::quorvane
