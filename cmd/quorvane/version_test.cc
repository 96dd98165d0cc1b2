#include <gtest/gtest.h>

#include "cmd/quorvane/version.h"

namespace qv::quorvane {
namespace {

TEST(VersionTest, PackageVersion) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"r7725-20250102", "7725.0.20250102"},
      {" r007725-20250102\n", "007725.0.20250102"},  // digit runs as written
      {"1.0.42", "1.0.42"},
      {"v1.0.42", "1.0.42"},
      {"v2", "2"},
      {"1.0.42rc1", std::nullopt},
      {"1.0.42-beta", std::nullopt},
      {"r7725-2025010", std::nullopt},  // seven-digit date
      {"r7725", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2147483648", std::nullopt},
      {"1.2147483647", "1.2147483647"},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(packageVersion(c.in), c.want) << c.in;
}

TEST(VersionTest, BuildRevisions) {
  struct Case {
    std::string candidate, baseline;
    bool newer;
  } cases[] = {
      {"r10", "r9", true},    {"r9", "r10", false}, {"r9", "r9", false},   {"7726", "r7725", true},
      {" r7726 ", "7725", true}, {"r7726", "", false}, {"r", "r1", false},  {"rev7726", "r1", false},
      {"r2", "r-1", false},   {"rr3", "r1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(revIsNewerAtSameVersion(c.candidate, c.baseline), c.newer) << c.candidate << " vs " << c.baseline;
  }
  EXPECT_EQ(parseBuildRev("r7725"), 7725);
  EXPECT_EQ(parseBuildRev("r0"), 0);
}

TEST(VersionTest, Line) {
  EXPECT_EQ(versionLine("1.0.42", "r7725"), "quorvane 1.0.42 (r7725)");
  EXPECT_EQ(versionLine("1.0.42", ""), "quorvane 1.0.42");
}

}  // namespace
}  // namespace qv::quorvane
