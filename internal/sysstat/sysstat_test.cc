// Readings from the real /proc and root file system, and the parsers on
// small files that show their edge cases.
#include <fstream>

#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/sysstat/sysstat.h"

namespace qv::sysstat {
namespace {

void inRange(const std::optional<double>& v, const char* what) {
  ASSERT_TRUE(v.has_value()) << what;
  EXPECT_GE(*v, 0.0) << what;
  EXPECT_LE(*v, 100.0) << what;
}

// Runs first in this process (the only test that calls Collect on /proc/stat).
TEST(Collect, FirstCPUReadingIsAbsentLaterOnesInRange) {
  Reading first = Collect();
  EXPECT_FALSE(first.CPU.has_value());
  inRange(first.Mem, "mem");
  inRange(first.Disk, "disk");
  // Burn a little CPU so the counters move.
  volatile double x = 0;
  for (int i = 0; i < 20'000'000; ++i) x = x + i;
  Reading second = Collect();
  inRange(second.CPU, "cpu");
}

TEST(Parsers, EdgeCases) {
  store::testing::TempDir dir;
  auto file = [&](const std::string& name, const std::string& text) {
    std::string p = dir.File(name);
    std::ofstream(p) << text;
    return p;
  };
  // busy = total - idle - iowait
  auto c = readCPU(file("stat", "cpu0 1 1 1 1\ncpu  10 0 5 80 5 0 0 0 0 0\nintr 1\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->total, 100u);
  EXPECT_EQ(c->busy, 15u);
  EXPECT_FALSE(readCPU(file("bad", "cpu 10 x 5 80 5\n")));
  EXPECT_FALSE(readCPU(file("short", "cpu 1 2 3\n")));
  EXPECT_FALSE(readCPU(file("zero", "cpu 0 0 0 0 0\n")));
  EXPECT_FALSE(readCPU(dir.File("missing")));

  EXPECT_EQ(memPct(file("mem", "MemTotal: 1000 kB\nMemFree: 1 kB\nbroken\nMemAvailable: 250 kB\n")), 75.0);
  EXPECT_FALSE(memPct(file("noavail", "MemTotal: 1000 kB\n")));
  EXPECT_FALSE(memPct(file("zerototal", "MemTotal: 0 kB\nMemAvailable: 0 kB\n")));
  EXPECT_FALSE(diskPct(dir.File("missing")));
}

}  // namespace
}  // namespace qv::sysstat
