/*
 * Tests two parts of the updater: how the text of an emergency marker file becomes a state, and
 * what a swap of the binary leaves behind when its backup does not fit on the disk. The marker
 * test writes one file per case into a temporary folder and compares the whole parsed state. The
 * swap test works on a 1 MiB file system mounted for it, and is skipped where that cannot be set
 * up.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"
#include "tests/privatemounts.h"

namespace qv::updater {
namespace {

TEST(EmergencyMarker, EachFormReadsAsItsState) {
  store::testing::TempDir dir;
  // The two flags are {true, false} only for STATE=restored; an empty, unknown or unparsable text
  // gives {true, true}. The detail is the first line with content after the state line, or the
  // first line itself when its state is not recognised. The 70000-byte line exceeds the 65536
  // limit, so "later" behind it is not picked up.
  struct Case {
    std::string name, text;
    EmergencyState want;
  } cases[] = {
      {"empty file is the worst case", "", {true, true, "", ""}},
      {"blank lines only", "\n  \n\t\n", {true, true, "", ""}},
      {"restored with version and prose",
       "STATE=restored version=1.0.42\nThu Dec 17 07:00:00 UTC 2026: rolled back by hand\nsecond line\n",
       {true, false, "1.0.42", "Thu Dec 17 07:00:00 UTC 2026: rolled back by hand"}},
      {"restored without a version", "STATE=restored version=\n\nprose\n", {true, false, "", "prose"}},
      {"info-stale", "  STATE=info-stale version=7725.0.20261201  \nwhy\n", {true, true, "7725.0.20261201", "why"}},
      {"unknown state", "STATE=odd version=1.0\nprose\n", {true, true, "1.0", "STATE=odd version=1.0"}},
      {"first line not a token line", "something broke\nprose\n", {true, true, "", "something broke"}},
      {"fields apart by tabs", "STATE=restored\tversion=1.0.42\nprose\n", {true, false, "1.0.42", "prose"}},
      {"fields apart by several blanks", "STATE=info-stale \t  version=7\n", {true, true, "7", ""}},
      {"a line past 64 KiB ends the reading", "STATE=restored version=2\n" + std::string(70000, 'x') + "\nlater\n",
       {true, false, "2", ""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("EMERGENCY" + std::to_string(i++));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary) << c.text;
    auto got = readEmergencyMarkerAt(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << got->Restored << got->INFOStale << " [" << got->Version << "] [" << got->Detail
                            << "]";
  }
  // A file that is absent gives no value at all, unlike an empty one, which gives a state with
  // both flags set.
  EXPECT_FALSE(readEmergencyMarkerAt(dir.File("missing")).has_value());
}

// A folder on a 1 MiB file system of its own, in a private mount namespace.
class SmallDisk : public testing::PrivateMounts {
 public:
  SmallDisk() : PrivateMounts("needs root for a private mount namespace with a small file system", false, "0755") {
    if (!settingUp()) return;
    dir = Scratch() + "/small";
    // The mount point has to exist before the mount, and ready() is reached only when both steps
    // worked.
    if (::mkdir(dir.c_str(), 0755) != 0 || !emptyDir(dir.c_str(), "0755,size=1m")) return;
    ready();
  }
  std::string dir;
};

TEST(Swap, AFullDiskDuringTheBackupLeavesTheEarlierOne) {
  SmallDisk disk;
  if (!disk.Ready()) GTEST_SKIP() << disk.Reason();
  const std::string exe = disk.dir + "/quorvane", staged = disk.dir + "/quorvane-update-1.tmp";
  // 600 KiB here plus 300 KiB staged take 900 of the 1024 KiB, so a second copy of the 600 KiB
  // binary cannot fit.
  testing::PrivateMounts::Write(exe, std::string(600 * 1024, 'o'));
  testing::PrivateMounts::Write(exe + ".bak", "earlier backup");
  testing::PrivateMounts::Write(staged, std::string(300 * 1024, 'n'));
  ::chmod(exe.c_str(), 0755);
  auto st = Apply(staged, exe);
  // Stops the test on success, because error() may only be called on a failed status.
  ASSERT_FALSE(st) << "the backup fitted: the disk is not full enough";
  EXPECT_TRUE(st.error().message().starts_with("backup current binary: ")) << st.error().message();
  // Would fail if the copy were written straight over the existing backup.
  EXPECT_EQ(testing::PrivateMounts::Read(exe + ".bak"), "earlier backup");
  EXPECT_EQ(testing::PrivateMounts::Read(exe), std::string(600 * 1024, 'o'));
  // The full listing also catches a partial copy left under another name. Directory order is
  // unspecified, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(disk.dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quorvane", "quorvane-update-1.tmp", "quorvane.bak"}));
}

}  // namespace
}  // namespace qv::updater
