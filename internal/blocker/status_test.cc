/*
 * Checks that the process-wide backend status starts out empty, and that recording a new backend
 * choice leaves the capacity figures stored before it in place.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/blocker/internal.h"

namespace qv::blocker {
namespace {

// Checked in a fresh process: the record starts empty in every process.
TEST(StatusDeathTest, EmptyBeforeAnythingRan) {
  // The threadsafe style runs the test binary anew for the child, so nothing recorded by earlier
  // tests is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(Status() == BackendStatus{} && LastSkipped()->empty() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

TEST(Status, ANewChoiceKeepsTheCapacityFigures) {
  const TimePoint since = *ParseLocal("2026-03-09 08:00:00");
  recordCapacity(100000, 99995, 5);
  recordCapacityCutoff(since, true);
  const BackendStatus stored = recordStatus(BackendStatus{"ipset", true, "nftables unavailable", "hash:net"});
  const BackendStatus want{"ipset", true, "nftables unavailable", "hash:net", 100000, 99995, 5, since, true};
  EXPECT_EQ(stored, want);
  EXPECT_EQ(Status(), want);

  // The time is passed again on purpose: false must clear it anyway.
  recordCapacityCutoff(since, false);
  EXPECT_EQ(Status().EnforcedSince, TimePoint{});
  EXPECT_FALSE(Status().Truncated);
  EXPECT_EQ(Status().Backend, "ipset");
}

}  // namespace
}  // namespace qv::blocker
