/*
 * Pins down the base helpers: error wrapping, log lines, escaping, time and duration text, string
 * cutting, printf-style formatting and file access. Many tests are a table of inputs and expected
 * results walked by one loop, so a new case is usually one more row. Tests that depend on local
 * time hold a ScopedTZ, which keeps their results independent of the machine's zone. The file
 * tests leave real files under the test temp directory, so they must cope with what an earlier run
 * left there. The last one checks ownership only as root and is reported as skipped for other
 * users.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <concepts>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/printf.h"
#include "internal/base/scoped_tz.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"

namespace qv {
namespace {

using namespace std::chrono_literals;


const Sentinel kCancelled{"scan cancelled"};

TEST(Error, WrapKeepsIdentityAndPrefixes) {
  Error e = Wrap(Wrap(Error::Of(kCancelled), "seed"), "run");
  // The outermost wrap comes first, so the message reads from the caller down to the cause.
  EXPECT_EQ(e.message(), "run: seed: scan cancelled");
  EXPECT_TRUE(Is(e, kCancelled));
  // Equal wording is not enough: an error matches only when it was made from the sentinel.
  EXPECT_FALSE(Is(Error("scan cancelled"), kCancelled));
}

TEST(Log, CaptureTakesLinesWithoutStamp) {
  log::Capture cap;
  log::Printf("INFO [collector] {} files", 3);
  // This text brings its own line end and the one above does not; both come out with exactly one.
  log::Line("WARNING: x\n");
  EXPECT_EQ(cap.Text(), "INFO [collector] 3 files\nWARNING: x\n");
}

TEST(Log, ALineCannotBeSplitOrRestyledByItsText) {
  log::Capture cap;
  // A request path as a client can send it: a screen clear, a colour and a
  // line that looks like one of ours.
  log::Printf("INFO: [appcheck] shop {} — 5 x 404", "/\x1b[2J\x1b[31mFAKE\n2025/01/01 00:00:00 ERROR x");
  // Only the closing \n counts as the end of the line. The carriage return, U+2028, U+2029 and
  // U+0085 inside the text are escaped, since a viewer may break lines at them.
  log::Line("WARN [weblog] not reading: /l/a\r\u2028b\u2029c\u0085d\n");
  EXPECT_EQ(cap.Text(),
            "INFO: [appcheck] shop /%1B[2J%1B[31mFAKE%0A2025/01/01 00:00:00 ERROR x — 5 x 404\n"
            "WARN [weblog] not reading: /l/a%0D%E2%80%A8b%E2%80%A9c%C2%85d\n");
}

TEST(Strings, EscapeControls) {
  // Escaping works on the bytes of a control character, so U+0080, stored as C2 80, becomes
  // %C2%80. A literal % stays as it is, which makes the result text for reading, not for decoding.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"plain ä 日本 \u2027\u202a", "plain ä 日本 \u2027\u202a"},  // neighbours of the separators stay
      {"\t\n\r\x01\x1f\x7f", "%09%0A%0D%01%1F%7F"},
      {std::string_view("a\0b", 3), "a%00b"},
      {"\u0080\u009f\u00a0", "%C2%80%C2%9F\u00a0"},           // C1, then the first printable
      {"\u2028\u2029", "%E2%80%A8%E2%80%A9"},
      {"\xc2\xe2\x80", "\xc2\xe2\x80"},                       // cut sequences are no controls
      {"100% sure", "100% sure"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << Quote(c.in);
}

TEST(Strings, EscapeBidiControls) {
  // Covers U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F and U+061C. Line ends pass through,
  // unlike in EscapeControls. The literal before "exe" is split because a hex escape would
  // otherwise take the e as another digit.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"gnp.\xE2\x80\xAE" "exe", "gnp.%E2%80%AEexe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "%E2%80%8E%E2%80%8F%D8%9C"},
      {"\u200d\u2029\u2065\u206a\u061b", "\u200d\u2029\u2065\u206a\u061b"},  // neighbours stay
      {"a\nb\t100%", "a\nb\t100%"},                                          // so do line ends
      {"\xE2\x80", "\xE2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeBidiControls(c.in), c.want) << Quote(c.in);
}

// A view into a temporary string would outlive its text.
template <typename T>
concept Trimmable = requires(T&& t) { TrimSpace(std::forward<T>(t)); };
// With T = std::string the forwarded argument is a temporary, and the call must not compile.
// Trimmed takes temporaries instead.
static_assert(!Trimmable<std::string>);
// Here the text belongs to the caller and outlives the call, so a view into it is fine.
static_assert(Trimmable<std::string&> && Trimmable<const std::string&> && Trimmable<std::string_view> &&
              Trimmable<const char*>);

TEST(TimeText, LocalRoundTripAndRefusals) {
  ScopedTZ tz("Europe/Berlin");
  // On that day clocks in Berlin jump from 02:00 to 03:00, so this time never occurs. The test
  // asks only that it is accepted, not which instant it becomes.
  auto t = ParseLocal("2024-03-31 02:30:00");  // inside the spring-forward gap
  ASSERT_TRUE(t);
  auto u = ParseLocal("2024-02-29 23:59:59");
  ASSERT_TRUE(u);
  EXPECT_EQ(FormatLocal(*u), "2024-02-29 23:59:59");
  // Besides impossible dates and wrong layouts, the list holds well-formed times in the years 1
  // and 9999, which are refused too.
  for (const char* bad : {"2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-01-01 24:00:00",
                          "2024-01-01T00:00:00", "2024-1-01 00:00:00", "", "9999-12-31 23:59:59",
                          "0001-01-01 00:00:00"}) {
    EXPECT_FALSE(ParseLocal(bad)) << bad;
  }
}

TEST(TimeText, AddDaysFollowsCalendar) {
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    const char* from;
    int days;
    const char* want;
  } cases[] = {
      {"2024-03-30 12:00:00", 1, "2024-03-31 12:00:00"},  // over daylight-saving start: 23h later
      {"2024-03-01 08:15:00", -1, "2024-02-29 08:15:00"},
      {"2023-12-31 23:00:00", 1, "2024-01-01 23:00:00"},
      {"2024-01-08 10:00:00", -7, "2024-01-01 10:00:00"},
  };
  for (const auto& c : cases) {
    // The date moves and the clock time stays: adding a fixed 24 hours in the first row would give
    // 13:00. The inputs are known to parse, so the results are dereferenced unchecked.
    EXPECT_EQ(FormatLocal(AddDays(*ParseLocal(c.from), c.days)), c.want) << c.from;
  }
}

TEST(TimeText, RFC3339) {
  auto t = ParseRFC3339("2024-05-01T10:00:00.250+02:00");
  ASSERT_TRUE(t);
  // The offset is subtracted, 10:00 at +02:00 being 08:00 UTC, and the fraction is dropped from
  // the text.
  EXPECT_EQ(FormatRFC3339UTC(*t), "2024-05-01T08:00:00Z");
  EXPECT_TRUE(ParseRFC3339("2024-05-01T08:00:00Z"));
  // In order: a space for the T, no zone, a one-digit offset hour, a day that doesn't exist, and a
  // point without digits.
  for (const char* bad : {"2024-05-01 08:00:00Z", "2024-05-01T08:00:00", "2024-05-01T08:00:00+2:00",
                          "2024-02-30T00:00:00Z", "2024-05-01T08:00:00.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Duration, TextAndParse) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {26h, "26h0m0s"}, {850ms, "850ms"}, {1200ms, "1.2s"}, {0s, "0s"},
      {90s, "1m30s"},   {-5s, "-5s"},     {1500ns, "1.5µs"}, {42ns, "42ns"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DurationText(c.d), c.text);
    // The text must parse back to the same duration, so units and fractions may not lose anything.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
  // Parsing also takes a form without the seconds part, whereas the text form writes zero units
  // out, as in 26h0m0s.
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  // A number needs a unit and a unit needs a number; even a bare "5" is refused.
  for (const char* bad : {"", "5", "1x", "h", "1.s5"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(Strings, UnicodeTrimLowerTruncate) {
  EXPECT_EQ(TrimSpace("\u3000 ab c\t\u00a0"), "ab c");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Trimmed(std::string(" x ")), "x");
  // A sigma at the end of a word becomes the ordinary σ, not the final form ς, so lowering does
  // not depend on position.
  EXPECT_EQ(ToLower("ÄBC Straße ΣΑΣ"), "äbc straße σασ");
  EXPECT_EQ(ToLower("A\xff"), "a\xff");
  EXPECT_EQ(TruncateRunes("日本語テキスト", 3), "日本語");
  EXPECT_EQ(TruncateRunes("abc", 5), "abc");
  // The two bytes after the a begin a three-byte character that never ends, so each counts as one
  // rune and the cut falls between them.
  EXPECT_EQ(TruncateRunes("a\xe6\x97", 2), "a\xe6");  // cut sequence counts byte by byte
  EXPECT_EQ(RuneCount("日本"), 2u);
  // Byte cuts never split a character; stray bytes count one each.
  struct Cut {
    // "中" takes three bytes, so "ab中" is five long: a limit of 4 drops the whole character and
    // leaves "ab", while 5 keeps it.
    std::string in;
    size_t n;
    std::string want;
  } cuts[] = {
      {"abc", 3, "abc"},     {"ab中", 4, "ab"}, {"ab中", 5, "ab中"}, {"a\xe4\xb8\xad\xe6", 4, "a\xe4\xb8\xad"},
      {"a\x80\x80" "b", 3, "a\x80\x80"}, {"中", 0, ""},
  };
  for (const auto& c : cuts) EXPECT_EQ(CutBytes(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Strings, QuoteAndLists) {
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  // Readable characters stay, while control characters and bytes that are not valid UTF-8 are
  // written as \x escapes.
  EXPECT_EQ(Quote("日\x01\xff"), "\"日\\x01\\xff\"");
  EXPECT_EQ(ListText({"a", "b"}), "[a b]");
  EXPECT_EQ(ListText({}), "[]");
  // Items are trimmed and empty ones dropped, so doubled or trailing commas do no harm.
  EXPECT_EQ(SplitCommaList(" a, ,b ,, c "), (std::vector<std::string>{"a", "b", "c"}));
  // Returns views into the argument, which here is a literal and so outlives them.
  EXPECT_EQ(Fields("\t a  b\tc\r\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \t "), std::vector<std::string_view>{});
}

TEST(Strings, ParseDecimal) {
  // The whole text must be a number with at most one sign; blanks are not skipped. A value one
  // past either the largest int64_t or far beyond it gives no result rather than a clamped one.
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"5", 5},   {"+5", 5},   {"-5", -5}, {"007", 7}, {"", std::nullopt}, {"+", std::nullopt},
      {" 5", std::nullopt}, {"5d", std::nullopt}, {"0x5", std::nullopt}, {"+-5", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimal(c.in), c.want) << c.in;
}

TEST(Printf, Verbs) {
  // Mismatches between format and arguments do not fail but show up in the text: a wrong type, a
  // missing argument and a surplus one each leave a %! mark. Indexes such as %[2]d count from one.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "n", 5), "n=5"},
      {Sprintf("%v %v %v", "x", 7, true), "x 7 true"},
      {Sprintf("%q", "a\"b"), R"("a\"b")"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%.0f%%", 42.6), "43%"},
      {Sprintf("%.2f", 1.0 / 3), "0.33"},
      {Sprintf("[%-5s]", "ab"), "[ab   ]"},
      {Sprintf("[%5s]", "ab"), "[   ab]"},
      {Sprintf("%[2]d then %[1]s", "a", 2), "2 then a"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("%v", Error("boom")), "boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Printf, FormatVerbsListsVerbsWithIndexes) {
  // Flags, width and precision are dropped and %% is left out, but an explicit index is kept,
  // since it decides which argument the verb takes.
  EXPECT_EQ(FormatVerbs("%s and %-8d, %.0f%% %[2]q"),
            (std::vector<std::string>{"s", "d", "f", "[2]q"}));
}

TEST(Files, PathsAndAtomicWrite) {
  EXPECT_EQ(DirName("/a/b/c"), "/a/b");
  // Without a slash the directory is empty, not "."; for a file directly under the root it is the
  // slash itself.
  EXPECT_EQ(DirName("c"), "");
  EXPECT_EQ(DirName("/c"), "/");
  EXPECT_EQ(BaseName("/a/b/"), "b");
  struct Clean {
    const char* in;
    const char* want;
  } cleans[] = {{"/var//log/./apache2/", "/var/log/apache2"}, {"a/../../b", "../b"}, {"/../x", "/x"}, {"", "."},
                {"./", "."}};
  // Cleaning works on the text alone: ".." removes the part before it, is kept at the start of a
  // relative path, and vanishes at the root.
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  std::string dir = testing::TempDir() + "qv_files_test/x/y";
  ASSERT_TRUE(MkdirAll(dir));
  std::string p = dir + "/f";
  ASSERT_TRUE(WriteFileAtomic(p, "one"));
  // The second write must replace the existing file completely.
  ASSERT_TRUE(WriteFileAtomic(p, "two"));
  EXPECT_EQ(*ReadFile(p), "two");
  auto missing = ReadFile(dir + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

// What a user who may write a folder plants there for a privileged reader:
// a link is not followed, a FIFO not waited on, a file not of the folder's
// owner not read, and a huge file is read no further than asked.
TEST(Files, ReadFileInSharedDirReadsOnlyAPlainFileOfTheFolderOwner) {
  const std::string dir = testing::TempDir() + "qv_shared_dir_test";
  // Leftovers of an earlier run would make symlink, link, mkfifo and the exclusive open below
  // fail, because the names would already exist.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(MkdirAll(dir, 0755));
  const std::string secret = testing::TempDir() + "qv_shared_dir_secret";
  ASSERT_TRUE(WriteFileAtomic(secret, "root's own\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(dir + "/log", "first\nsecond\nthird\n"));
  ASSERT_EQ(::symlink(secret.c_str(), (dir + "/link").c_str()), 0);
  // File and folder have the same owner here, so the owner rule alone would let this one through;
  // it must be refused for being a hard link.
  ASSERT_EQ(::link(secret.c_str(), (dir + "/hard").c_str()), 0);
  // Nobody writes to it, so an ordinary blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0755), 0);
  {
    int fd = ::open((dir + "/sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    // Sets a length of 40 GiB without writing the data, so a reader that loaded the whole file
    // would stand out. Only the last four bytes are written, and a tail of 8 is four zero bytes
    // plus "END\n".
    ASSERT_EQ(::ftruncate(fd, off_t{40} << 30), 0);
    ASSERT_EQ(::pwrite(fd, "END\n", 4, (off_t{40} << 30) - 4), 4);
    ::close(fd);
  }
  struct Case {
    std::string name;
    // Counts bytes, not lines: "first\n" and "third\n" are six bytes each, so a limit of 6 happens
    // to give one full line.
    size_t max;
    FilePart part;
    std::string want;  // the text, or the error's end after "!"
  } cases[] = {
      {"log", 100, FilePart::Tail, "first\nsecond\nthird\n"},
      {"log", 6, FilePart::Tail, "third\n"},
      {"log", 6, FilePart::Head, "first\n"},
      {"sparse", 8, FilePart::Tail, std::string(4, '\0') + "END\n"},
      {"link", 100, FilePart::Tail, "!Too many levels of symbolic links"},
      {"hard", 100, FilePart::Tail, "!is not a plain file"},
      {"fifo", 100, FilePart::Tail, "!is not a plain file"},
      {"sub", 100, FilePart::Tail, "!is not a plain file"},
      {"missing", 100, FilePart::Tail, "!No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.max));
    auto got = ReadFileInSharedDir(dir + "/" + c.name, c.max, c.part);
    // The expected text after the mark is compared with the end of the message only, so the path
    // in front of it does not matter.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().message().ends_with(c.want.substr(1))) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  // Leaves the test at this point; the checks above have already run.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  // A file of another user than the folder's owner, either way round.
  ASSERT_EQ(::chown((dir + "/log").c_str(), 65534, 65534), 0);
  auto other = ReadFileInSharedDir(dir + "/log", 100);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), dir + "/log belongs to uid 65534, not to the folder's owner 0");
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  // Folder and file now have the same owner again, so the read succeeds: the file's owner is
  // compared with the folder's, not with the user who reads.
  EXPECT_TRUE(ReadFileInSharedDir(dir + "/log", 100));
  ASSERT_TRUE(WriteFileAtomic(dir + "/root", "root's\n"));
  // Written by root into a folder that now belongs to another user, so it is refused even though
  // root itself is reading.
  EXPECT_FALSE(ReadFileInSharedDir(dir + "/root", 100));
}

}  // namespace
}  // namespace qv
