// What the historical scan reads: rotation names and order, compressed
// streams and their lines, and authentication logs found by content with
// their rotations, over real files in temp folders.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/collector/collect.h"
#include "internal/collector/compress_testutil.h"
#include "internal/collector/discover.h"
#include "internal/store/testutil.h"

namespace qv::collector {
namespace {

namespace fs = std::filesystem;
using store::testing::MustOpen;
using store::testing::TempDir;
using testing::WriteLog;

// A failed SSH login; `from` and i make the event distinct.
std::string authLines(int from, int n, const char* host = "web1") {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    out += fmt::format("Mar  3 10:{:02d}:{:02d} {} sshd[812]: Failed password for invalid user u{} from "
                       "203.0.113.{} port 5555 ssh2\n",
                       (i / 60) % 60, i % 60, host, i, i % 250 + 1);
  }
  return out;
}

std::string readAll(const std::string& path, Status* err = nullptr) {
  auto s = OpenLogFile(path);
  if (!s) {
    if (err) *err = std::unexpected(s.error());
    return "<open failed>";
  }
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    if (!n) {
      if (err) *err = std::unexpected(n.error());
      return out;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_TRUE((*s)->Close());
  return out;
}

std::vector<std::string> names(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(BaseName(p));
  return out;
}

TEST(Rotations, NameRules) {
  struct {
    const char* name;
    const char* trimmed;
    int64_t rank;
  } cases[] = {
      {"auth.log.2", "auth.log", 2},   {"auth.log", "auth.log", 0},    {"auth.log.", "auth.log.", 0},
      {".1", "", 1},                   {"access.log.1a", "access.log.1a", 0},
      {"access.log.14.gz", "access.log.14.gz", 14},  // trimming sees the suffix, the rank does not
      {"secure-20240301", "secure-20240301", 0},     {"x.log.3.bz2", "x.log.3.bz2", 3},
      {"x.log.3.xz", "x.log.3.xz", 3}, {"x.log.3.zst", "x.log.3.zst", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimRotationIndex(c.name), c.trimmed) << c.name;
    EXPECT_EQ(rotationRank(std::string("/var/log/") + c.name), c.rank) << c.name;
  }
}

TEST(Rotations, DiscoverOldestFirstAcrossSitesAndCompressions) {
  TempDir dir;
  const std::string d = dir.path();
  for (const char* f : {"access.log", "access.log.1", "access.log.2.gz", "access.log.3.xz", "shop-access.log",
                        "shop-access.log.1", "shop-access.log.2.bz2", "shop-access.log.3.gz", "access.log.4.zst",
                        "error.log", "error.log.2.gz", "other.txt"}) {
    WriteLog(d + "/" + f, "x\n");
  }
  fs::create_directories(d + "/access.log.9");  // a directory is never a log
  const std::vector<std::string> globs = {"*access.log", "*access.log.1"};
  EXPECT_EQ(names(DiscoverRotations(d, globs)),
            (std::vector<std::string>{"access.log.3.xz", "shop-access.log.3.gz", "access.log.2.gz",
                                      "shop-access.log.2.bz2", "access.log.1", "shop-access.log.1", "access.log",
                                      "shop-access.log"}));
  const std::vector<std::string> one = {"error.log"};
  EXPECT_EQ(names(DiscoverRotations(d, one)), (std::vector<std::string>{"error.log.2.gz", "error.log"}));
  const std::vector<std::string> bad = {"[a-"};
  EXPECT_TRUE(DiscoverRotations(d, bad).empty());
  EXPECT_TRUE(DiscoverRotations(d + "/missing", globs).empty());
}

TEST(Rotations, OpenLogFileByItsSuffix) {
  TempDir dir;
  const std::string text = "line one\r\nline two\n";
  for (const char* name : {"a.log", "a.log.1.gz", "a.log.2.xz", "a.log.3.bz2", "a.log.4.zst"}) {
    const std::string path = dir.File(name);
    WriteLog(path, text);
    EXPECT_EQ(readAll(path), text) << name;
  }
  // Not compressed data under a compressed name: gzip and xz fail at open,
  // bzip2 at the first read.
  for (const char* name : {"bad.log.gz", "bad.log.xz", "bad.log.bz2"}) {
    std::ofstream(dir.File(name)) << "plain text, not compressed\n";
  }
  EXPECT_FALSE(OpenLogFile(dir.File("bad.log.gz")));
  EXPECT_FALSE(OpenLogFile(dir.File("bad.log.xz")));
  auto bz = OpenLogFile(dir.File("bad.log.bz2"));
  ASSERT_TRUE(bz);
  char buf[64];
  EXPECT_FALSE((*bz)->Read(buf, sizeof buf));
  EXPECT_FALSE(OpenLogFile(dir.File("missing.log")));

  // A gzip file cut short: the start reads, the damage is a read error.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += fmt::format("{} some text that compresses {}\n", i, i * 7919 % 1000);
  WriteLog(dir.File("cut.log.gz"), big);
  auto full = ReadFile(dir.File("cut.log.gz"));
  ASSERT_TRUE(full);
  std::ofstream(dir.File("cut.log.gz"), std::ios::binary | std::ios::trunc) << full->substr(0, full->size() / 2);
  Status err;
  std::string got = readAll(dir.File("cut.log.gz"), &err);
  EXPECT_FALSE(err);
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(big.starts_with(got.substr(0, 1000)));
}

// What logrotate and friends leave behind: streams written one after
// another into one file are read in full, and an empty log (compressed, or an
// empty file under a compressed name) is no data and no error.
TEST(Rotations, OpenLogFileJoinsStreamsAndTakesEmptyOnes) {
  TempDir dir;
  for (const char* suffix : {".gz", ".xz", ".bz2"}) {
    const std::string one = dir.File(std::string("one") + suffix), two = dir.File(std::string("two") + suffix);
    WriteLog(one, "first stream\n");
    WriteLog(two, "second stream\n");
    const std::string both = dir.File(std::string("both") + suffix);
    std::ofstream(both, std::ios::binary) << ReadFile(one).value() << ReadFile(two).value();
    EXPECT_EQ(readAll(both), "first stream\nsecond stream\n") << suffix;

    const std::string empty = dir.File(std::string("empty") + suffix), zero = dir.File(std::string("zero") + suffix);
    WriteLog(empty, "");
    std::ofstream(zero).flush();
    for (const auto& path : {empty, zero}) {
      Status err;
      EXPECT_EQ(readAll(path, &err), "") << path;
      EXPECT_TRUE(err) << path << ": " << err.error().message();
    }
  }
}

TEST(Rotations, LineStreamEndsAndLimits) {
  TempDir dir;
  const std::string path = dir.File("l.log.gz");
  std::string longLine(LineStream::kMaxLine + 1, 'x');
  WriteLog(path, "a\r\nb\n\nc\n" + longLine + "\nd\n");
  auto s = OpenLogFile(path);
  ASSERT_TRUE(s);
  LineStream lines(**s, path);
  std::vector<std::string> got;
  std::string_view line;
  Result<bool> more;
  while ((more = lines.Next(line)) && *more) got.emplace_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "c"}));
  ASSERT_FALSE(more);  // the line over 1 MiB ends the reading
  EXPECT_NE(more.error().message().find("line longer than"), std::string::npos);

  // A line of exactly 1 MiB is read, and the last line needs no line end.
  const std::string edge = dir.File("edge.log");
  WriteLog(edge, std::string(LineStream::kMaxLine, 'y') + "\nlast");
  auto e = OpenLogFile(edge);
  ASSERT_TRUE(e);
  LineStream el(**e, edge);
  ASSERT_TRUE(el.Next(line).value());
  EXPECT_EQ(line.size(), LineStream::kMaxLine);
  ASSERT_TRUE(el.Next(line).value());
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(el.Next(line).value());
}

TEST(Rotations, LogSourcesFromTheCollectorKeys) {
  auto plain = config::Config::Parse("[collector]\nscanning = off\n", "t").value();
  auto srcs = LogSources(plain);  // the scanning switch is not consulted
  ASSERT_EQ(srcs.size(), 1u);
  EXPECT_EQ(srcs[0].Name, "apache");
  EXPECT_EQ(srcs[0].Dir, "/var/log/apache2");
  EXPECT_EQ(srcs[0].Globs, (std::vector<std::string>{"*access.log", "*access.log.1"}));
  EXPECT_EQ(srcs[0].ErrorGlobs, (std::vector<std::string>{"*error.log", "*error.log.1"}));
  EXPECT_EQ(srcs[0].CaptureCodes, (std::vector<std::string>{"AH01630"}));

  auto both = config::Config::Parse(
                  "[collector]\nlog_dir = /a\nlog_globs = x.log\nnginx_log_dir = /n\nnginx_error_capture_codes = A, ,B\n",
                  "t")
                  .value();
  srcs = LogSources(both);
  ASSERT_EQ(srcs.size(), 2u);
  EXPECT_EQ(srcs[0].Dir, "/a");
  EXPECT_EQ(srcs[0].Globs, (std::vector<std::string>{"x.log"}));
  EXPECT_EQ(srcs[1].Name, "nginx");
  EXPECT_EQ(srcs[1].Dir, "/n");
  EXPECT_EQ(srcs[1].Globs, (std::vector<std::string>{"*access.log", "*access.log.1"}));
  EXPECT_EQ(srcs[1].CaptureCodes, (std::vector<std::string>{"A", "B"}));
  Record r;
  EXPECT_TRUE(srcs[1].ParseLine("shop 203.0.113.9 - - [03/Mar/2024:10:00:00 +0100] \"GET / HTTP/1.1\" 200 1 \"-\" \"x\"",
                                "default", r));
  EXPECT_FALSE(srcs[0].ParseLine("shop 203.0.113.9 - - [03/Mar/2024:10:00:00 +0100] \"GET / HTTP/1.1\" 200 1 \"-\" \"x\"",
                                 "default", r));
}

class AuthSeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    root_ = dir_.path() + "/log";
    fs::create_directories(root_);
    db_ = MustOpen(dir_.File("q.db"));
    saved_ = g_builtinRoots;
    g_builtinRoots = {{root_, "*"}};
  }
  void TearDown() override { g_builtinRoots = saved_; }
  std::vector<std::string> found(const std::string& ini = "") {
    auto cfg = config::Config::Parse(ini, "t").value();
    return names(AuthSeedFiles(*db_, cfg));
  }

  TempDir dir_;
  std::string root_;
  std::unique_ptr<store::DB> db_;
  std::vector<scanRoot> saved_;
};

TEST_F(AuthSeedTest, LiveLogWithAllItsRotations) {
  WriteLog(root_ + "/auth.log", authLines(0, 30));
  WriteLog(root_ + "/auth.log.1", authLines(100, 30));
  WriteLog(root_ + "/auth.log.2.gz", authLines(200, 30));
  WriteLog(root_ + "/auth.log.3.xz", authLines(300, 30));
  WriteLog(root_ + "/notes.txt", "nothing to see\n");
  WriteLog(root_ + "/access.log", "203.0.113.9 - - [03/Mar/2024:10:00:00 +0100] \"GET / HTTP/1.1\" 200 1 \"-\" \"x\"\n");
  EXPECT_EQ(found(), (std::vector<std::string>{"auth.log.3.xz", "auth.log.2.gz", "auth.log.1", "auth.log"}));
  // Collection switched off: no roots, nothing found.
  EXPECT_TRUE(found("[collector]\nscanning = off\n").empty());
}

TEST_F(AuthSeedTest, OnlyCompressedRotations) {
  WriteLog(root_ + "/secure.1.gz", authLines(0, 30));
  WriteLog(root_ + "/secure.2.gz", authLines(100, 30));
  WriteLog(root_ + "/web.log.1.gz", "not an authentication log\n");
  WriteLog(root_ + "/broken.1.gz", "not gzip at all\n");
  EXPECT_EQ(found(), (std::vector<std::string>{"secure.2.gz", "secure.1.gz"}));
}

TEST_F(AuthSeedTest, CopiesDropOutUnrelatedLogsStay) {
  // syslog repeats auth.log's events and a line more, so of the two mutual
  // copies syslog (the larger) is read with its rotations, and auth.log's
  // compressed rotation is not read a second time. "other" holds a few
  // events of its own and stays.
  WriteLog(root_ + "/auth.log", authLines(0, 30));
  WriteLog(root_ + "/auth.log.1.gz", authLines(100, 30));
  WriteLog(root_ + "/syslog", authLines(0, 30) + "Mar  3 11:00:00 web1 cron[1]: (root) CMD (true)\n");
  WriteLog(root_ + "/syslog.1.gz", authLines(100, 30));
  WriteLog(root_ + "/other.log", authLines(500, 6, "db1"));
  WriteLog(root_ + "/other.log.1", authLines(600, 6, "db1"));
  EXPECT_EQ(found(), (std::vector<std::string>{"other.log.1", "other.log", "syslog.1.gz", "syslog"}));
}

TEST_F(AuthSeedTest, RootPatternAndOddNames) {
  g_builtinRoots = {{root_, "sec*"}};
  WriteLog(root_ + "/secure", authLines(0, 30));
  WriteLog(root_ + "/secure-20240301", authLines(100, 30));  // a date is no index: its own log
  WriteLog(root_ + "/auth.log", authLines(200, 30));          // the pattern refuses it
  WriteLog(root_ + "/s[1].log", authLines(300, 30));
  EXPECT_EQ(found(), (std::vector<std::string>{"secure", "secure-20240301"}));
  g_builtinRoots = {{root_, "s*"}};
  auto all = found();
  EXPECT_NE(std::find(all.begin(), all.end(), "s[1].log"), all.end());  // a name is matched as itself
}

}  // namespace
}  // namespace qv::collector
