// Host identity facts, the file readers pointed at temp files and the
// interface listing at a network namespace of its own.
#include <sched.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

TEST(Identity, InstallIDIsMadeOnceAndKept) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  {
    log::Capture cap;
    // Without a database there is nowhere to keep an id, so none is made and nothing is logged.
    EXPECT_EQ(InstallID(nullptr, &log::Line), "");
    EXPECT_EQ(cap.Text(), "");
  }
  ASSERT_TRUE(config::SaveSetting(*db, "identity.install_id", ""));  // an empty row counts as missing
  log::Capture cap;
  const std::string id = InstallID(db.get(), &log::Line);
  // 16 random bytes at two hex digits each.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cap.Text(), "INFO: [identity] this installation is " + id + "\n");
  // The second call reads the stored row instead of drawing again, and it accepts a missing
  // logger.
  EXPECT_EQ(InstallID(db.get(), nullptr), id);
  EXPECT_EQ(*config::SettingRow(db.get(), "identity.install_id"), id);
}

TEST(Identity, FilesAndFallbacks) {
  TempDir dir;
  // Writes a file and returns its path. The calls inside the tables run while the tables are
  // built, so the files exist before the loops start.
  auto file = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(WriteFileAtomic(dir.File(name), text));
    return dir.File(name);
  };
  struct MachineCase {
    std::string name;
    std::vector<std::string> files;
    std::string want;
  } machine[] = {
      {"first file", {file("m1", " abc \n"), file("m2", "def")}, "abc"},
      {"blank first file", {file("m3", " \n\t"), file("m4", "def\n")}, "def"},
      {"missing first file", {dir.File("none"), file("m5", "def")}, "def"},
      {"neither", {dir.File("none"), file("m6", "")}, ""},
  };
  // Blank and missing files are passed over alike, and surrounding white space is not part of the
  // id.
  for (const auto& c : machine) {
    Env env;
    env.machineIDFiles = c.files;
    EXPECT_EQ(machineID(env), c.want) << c.name;
  }
  struct OSCase {
    std::string name;
    std::string text;  // "" with no file
    std::string want;
  } os[] = {
      {"double quotes", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes", "  PRETTY_NAME='Alpine'  \n", "Alpine"},
      {"empty value passed over", "PRETTY_NAME=\"\"\nPRETTY_NAME=Later\n", "Later"},
      {"only an empty value", "PRETTY_NAME=\"\"\n", "linux"},
      {"no file", "", "linux"},
  };
  for (const auto& c : os) {
    Env env;
    // An empty text points the reader at a path that is never written, which is how the "no file"
    // case comes about.
    env.osReleaseFile = c.text.empty() ? dir.File("absent") : file("os-" + c.name, c.text);
    EXPECT_EQ(OSName(env), c.want) << c.name;
  }

  auto db = MustOpen(dir.File("q.db"));
  // With no row, and then with an empty one, the label is the host name. The configuration may be
  // null because hostLabelFor does not use it.
  EXPECT_EQ(hostLabelFor(db.get(), nullptr), DefaultUID());
  ASSERT_TRUE(config::SaveSetting(*db, "notify.host_label", ""));
  EXPECT_EQ(hostLabelFor(db.get(), nullptr), DefaultUID());
  ASSERT_TRUE(config::SaveSetting(*db, "notify.host_label", "Shop front"));
  EXPECT_EQ(hostLabelFor(db.get(), nullptr), "Shop front");
  EXPECT_FALSE(DefaultUID().empty());
}

// The primary MAC over real interfaces in a network namespace of its own.
TEST(Identity, PrimaryMACOnRealInterfaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The network namespace is changed in a child so that the test process keeps its own. The child
  // reports through its exit code: 77 and 78 mean the setup is not possible here, 10 to 12 name
  // the check that failed.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Everything the child starts ends with this scope, before it exits.
    const int code = [&]() -> int {
      if (::unshare(CLONE_NEWNET) != 0) return (77);
      if (primaryMAC() != "") return (10);  // loopback only
      // A tap device has an Ethernet address, which is what primaryMAC looks for. It is not
      // brought up yet, so only the fallback can find it.
      if (std::system("ip tuntap add qvt0 mode tap && ip link set qvt0 address 02:00:00:00:00:0a") != 0) return (78);
      if (primaryMAC() != "02:00:00:00:00:0a") return (11);  // down, from the second pass
      if (std::system("ip tuntap add qvt1 mode tap && ip link set qvt1 address 02:00:00:00:00:0b && ip link set qvt1 up") != 0) return (78);
      // qvt0 is still there but down, so the result shows that being up counts for more than being
      // added first.
      if (primaryMAC() != "02:00:00:00:00:0b") return (12);  // the up one wins
    return 0;
    }();
    ::_exit(code);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Only the two setup codes skip the test; a child that crashed or failed a check goes on to the
  // expectation below.
  if (WIFEXITED(st) && (WEXITSTATUS(st) == 77 || WEXITSTATUS(st) == 78)) GTEST_SKIP() << "no network namespace or tap devices here";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child exit " << WEXITSTATUS(st);
}

}  // namespace
}  // namespace qv::agent
