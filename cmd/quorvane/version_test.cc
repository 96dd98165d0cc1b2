/*
 * Pins the exact version line, both with a revision and with an empty one.
 */
#include <gtest/gtest.h>

#include "cmd/quorvane/version.h"

namespace qv::quorvane {
namespace {

TEST(VersionTest, Line) {
  EXPECT_EQ(versionLine("1.0.42", "r7725"), "quorvane 1.0.42 (r7725)");
  EXPECT_EQ(versionLine("1.0.42", ""), "quorvane 1.0.42");
}

}  // namespace
}  // namespace qv::quorvane
