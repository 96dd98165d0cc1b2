// Version order, build revisions and version lines of executables the tests
// write.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"

namespace qv::updater {
namespace {

// Checks the version rules with tables of cases, each run in a loop that names the failing case.
// The first tests call the pure string functions: order, newer-than, package form and build
// revisions. The later ones deal with the line an executable prints for its version, first by
// running small shell scripts from a temporary directory, then by handing CheckInstalled and
// DiskBuildMatchesRunning functions that return a fixed line, so no process is started. Only the
// last test changes process-wide state, the running build revision, and it clears that again at
// its end.
TEST(Versions, Order) {
  struct Case {
    std::string a, b;
    std::optional<int> order;  // none: not comparable
  } cases[] = {
      {"1.0", "1.0.0", 0},
      {"v1.0", "1.0.0", 0},
      {"v1.2.3", "1.2.3", 0},
      {" 1.2\n", "v1.2.0", 0},
      {"1.10", "1.9", 1},
      {"1.10.0", "1.9.9", 1},
      {"1.9", "1.10", -1},
      {"2", "1.99.99", 1},
      {"r7726-20240101", "r7725-20250101", 1},  // revision before date
      {"r7725-20250102", "r7725-20250101", 1},
      {"r7725-20250101", "r7725-20250101", 0},
      {"r7725-20250102", "1.0.42", std::nullopt},  // two schemes
      {"1.2147483648", "1.0", std::nullopt},
      {"1.2147483647", "1.0", 1},
      {"1.0.43-beta", "1.0", std::nullopt},
      {"r7725-2025010", "r1-20250101", std::nullopt},  // seven-digit date
      {"", "1.0", std::nullopt},
      {"v", "1.0", std::nullopt},
      {"1..2", "1.0", std::nullopt},
      {"V1.0", "1.0", std::nullopt},
      {"１.0", "1.0", std::nullopt},  // digits are ASCII only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Each comparable pair is also tried the other way round, where the sign must flip and 0 must
    // stay 0. Pairs without an order are tried one way only.
    if (c.order) {
      EXPECT_EQ(CompareVersions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
  // The keys are compared directly too, since an order alone would not show which scheme and
  // numbers were read.
  EXPECT_EQ(versionKey("r7725-20250102"), (VersionKey{"svn", {7725, 20250102}}));
  EXPECT_EQ(versionKey("v1.0.42"), (VersionKey{"dotted", {1, 0, 42}}));
}

// A case expects either a bool or an error text; err is looked at only when newer is none. The
// case with " \t" published and nothing installed fixes the order of the checks: a blank published
// version is an error even though a blank installed one would otherwise make anything readable
// newer.
TEST(Versions, IsNewer) {
  struct Case {
    std::string published, installed;
    std::optional<bool> newer;  // none: the error below
    std::string err;
  } cases[] = {
      {"1.0.43", "1.0.42", true, ""},
      {"1.0.42", "v1.0.42", false, ""},
      {"1.0", "1.0.1", false, ""},
      {"1.0.43", "", true, ""},
      {"1.0.43", "  ", true, ""},
      {"", "1.0.42", std::nullopt, "published version is empty"},
      {" \t", "", std::nullopt, "published version is empty"},
      {"1.0.43-beta", "", std::nullopt, "cannot read published version \"1.0.43-beta\""},
      {"r7725-20250102", "1.0.42", std::nullopt,
       "no comparable ordering between \"r7725-20250102\" and installed \"1.0.42\""},
      {"1.0.43", "1.0.42\n", true, ""},
      {"1.0.43", "dev\n", std::nullopt, "no comparable ordering between \"1.0.43\" and installed \"dev\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published + " over " + c.installed);
    auto r = VersionIsNewer(c.published, c.installed);
    if (c.newer) {
      // ASSERT rather than EXPECT, because the next line dereferences r and must not run on an
      // error.
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.newer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The result keeps the digits as they were written, yet each run must still fit 32 bits:
// 2147483647 passes through and 2147483648 gives none.
TEST(Versions, PackageVersion) {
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
  for (const auto& c : cases) EXPECT_EQ(PackageVersion(c.in), c.want) << c.in;
}

// A revision that can't be read on either side gives false, never an error. "r2" is not newer than
// "r-1" because the negative baseline is refused, and "rr3" fails because only one r is removed.
TEST(Versions, BuildRevisions) {
  struct Case {
    std::string candidate, baseline;
    bool newer;
  } cases[] = {
      {"r10", "r9", true},    {"r9", "r10", false}, {"r9", "r9", false},   {"7726", "r7725", true},
      {" r7726 ", "7725", true}, {"r7726", "", false}, {"r", "r1", false},  {"rev7726", "r1", false},
      {"r2", "r-1", false},   {"rr3", "r1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RevIsNewerAtSameVersion(c.candidate, c.baseline), c.newer) << c.candidate << " vs " << c.baseline;
  }
  // Checked by value here because the table sees only true or false; r0 shows that zero is a valid
  // revision.
  EXPECT_EQ(ParseBuildRev("r7725"), 7725);
  EXPECT_EQ(ParseBuildRev("r0"), 0);
}

// An executable script in dir printing body's output for "version".
std::string script(store::testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.File(name);
  // EXPECT is used because gtest's ASSERT macros need a function returning void. Mode 0755 lets
  // the file be run directly, with the first line choosing the shell.
  EXPECT_TRUE(WriteFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755));
  return path;
}

// The "normal" script prints only when its first argument is "version", so the expected line also
// proves what the executable was called with. In "hangs", exec replaces the shell with sleep, so a
// single process has to be ended. The failing and hanging cases both expect the text printed
// before the failure to be kept beside the error.
TEST(VersionLines, ReadFromTheExecutable) {
  store::testing::TempDir dir;
  struct Case {
    std::string name, body;
    std::string line, err;  // err: "" for none
  } cases[] = {
      {"normal", R"x(test "$1" = version && echo "  quorvane 1.0.42 (r7725)")x", "quorvane 1.0.42 (r7725)", ""},
      {"stderr", R"(echo "quorvane 1.0.42" >&2)", "quorvane 1.0.42", ""},
      {"silent", "printf ' \\n'", "", "the binary printed nothing"},
      {"fails", "echo broken; exit 3", "broken", "exit status 3"},
      {"hangs", "echo started; exec sleep 60", "started", "timed out after 0.3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This limit of 300 ms is what the expected text "timed out after 0.3s" refers to; change both
    // together.
    VersionLine v = ReadVersionLine(script(dir, c.name, c.body), std::chrono::milliseconds(300));
    EXPECT_EQ(v.line, c.line);
    EXPECT_EQ(v.err ? v.err->message() : "", c.err);
  }
  // No such file was written to dir. Only the presence of an error and an empty line are required,
  // not the wording.
  VersionLine missing = ReadVersionLine(dir.File("none"));
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.line, "");
}

// An empty rev leaves the revision out of the check: the built line carries r7725 and still
// matches. A rev that is given must appear, so a line without one differs. The last case has the
// right version but a read error, and the error decides.
TEST(VersionLines, CheckInstalled) {
  auto line = [](std::string l, std::optional<std::string> err = std::nullopt) {
    // The text and error are captured by value, because the returned function is called after the
    // arguments of line are gone.
    return [l, err] { return VersionLine{l, err ? std::optional<Error>(Error(*err)) : std::nullopt}; };
  };
  const std::string built = "quorvane 1.0.42 (r7725)";
  struct Case {
    VersionLineFunc read;
    std::string version, rev;
    Installed want;
  } cases[] = {
      {line(built), "1.0.42", "", Installed::kMatches},
      {line(built), "v1.0.42", "", Installed::kMatches},  // the same version spelt otherwise
      {line(built), "1.0.42.0", "", Installed::kMatches},
      {line(built), "1.0.4", "", Installed::kDiffers},    // not a substring test
      {line("quorvane 1.0.30"), "30", "", Installed::kDiffers},
      {line(built), "1.0.420", "", Installed::kDiffers},
      {line(built), "1.0.42", " r7725 ", Installed::kMatches},
      {line(built), "1.0.42", "r7726", Installed::kDiffers},
      {line("quorvane 1.0.42"), "1.0.42", "r7725", Installed::kDiffers},
      {line("quorvane"), "1.0.42", "", Installed::kDiffers},
      {line("quorvane dev"), "dev", "", Installed::kDiffers},  // unreadable on either side
      {line(""), "", "", Installed::kDiffers},
      {line("quorvane 1.0", "signal: killed"), "1.0", "", Installed::kFailed},
  };
  for (const auto& c : cases) {
    InstalledCheck got = CheckInstalled(c.read, c.version, c.rev);
    // Reading again is harmless here, as these functions return the same line on every call.
    EXPECT_EQ(got.code, c.want) << c.read().line << " for " << c.version << " " << c.rev;
    EXPECT_EQ(got.line, c.read().line);
  }
  EXPECT_EQ(revInVersionLine(built), "r7725");
  // The last parenthesis is never closed, and the earlier "(b)" must not be taken in its place.
  EXPECT_EQ(revInVersionLine("a (b) (c"), std::nullopt);
  EXPECT_EQ(revInVersionLine("quorvane 1.0"), std::nullopt);
}

TEST(VersionLines, DiskBuildMatchesRunning) {
  // The running revision is what the disk lines below are measured against: r7725 matches and
  // r7724 does not.
  SetRunningBuildRev("r7725");
  DiskBuild same = DiskBuildMatchesRunning("1.0.42", [] { return VersionLine{"quorvane 1.0.42 (r7725)", {}}; });
  EXPECT_TRUE(same.matches);
  DiskBuild older = DiskBuildMatchesRunning("1.0.42", [] { return VersionLine{"quorvane 1.0.42 (r7724)", {}}; });
  EXPECT_FALSE(older.matches);
  // A different build is an ordinary answer, so err stays empty; it is set only when the line
  // could not be read, as in the third call.
  EXPECT_FALSE(older.err);
  DiskBuild failed = DiskBuildMatchesRunning("1.0.42", [] { return VersionLine{"partial", Error("exit status 1")}; });
  EXPECT_FALSE(failed.matches);
  EXPECT_EQ(failed.line, "partial");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "exit status 1");
  // The revision is a global of the process, so it is put back to empty for tests that run later.
  SetRunningBuildRev("");
}

}  // namespace
}  // namespace qv::updater
