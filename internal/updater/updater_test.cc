#include <fstream>

#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/updater/updater.h"

namespace qv::updater {
namespace {

TEST(EmergencyMarker, EachFormReadsAsItsState) {
  store::testing::TempDir dir;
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
      {"a line past 64 KiB ends the reading", "STATE=restored version=2\n" + std::string(70000, 'x') + "\nlater\n",
       {true, false, "2", ""}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("EMERGENCY" + std::to_string(i++));
    std::ofstream(path, std::ios::binary) << c.text;
    auto got = readEmergencyMarkerAt(path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << got->Restored << got->INFOStale << " [" << got->Version << "] [" << got->Detail
                            << "]";
  }
  EXPECT_FALSE(readEmergencyMarkerAt(dir.File("missing")).has_value());
}

}  // namespace
}  // namespace qv::updater
