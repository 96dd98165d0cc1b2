/*
 * Pins down how command lines are parsed, how the flags are listed and which command words exist.
 * The parser tests run word lists through parse and compare the outcome with expected values,
 * successes and failures in separate tables. The remaining tests compare the listing and the usage
 * text with the tables behind them, so adding a flag or command means updating the counts here
 * too.
 */
#include <gtest/gtest.h>

#include "cmd/quorvane/commands.h"
#include "cmd/quorvane/flags.h"
#include "internal/base/strings.h"

namespace qv::quorvane {
namespace {

// Lets a test write the words as a braced list. The vector lives until the parser returns, and the
// result holds its own strings, so nothing refers to it afterwards.
ParsedFlags parse(std::vector<std::string> args) { return parseFlags(args); }

// Fields a case does not set are expected at their defaults, which also shows that words after the
// stopping point were not parsed: "-yes - -days 2" leaves days at 0.
TEST(FlagsTest, ValuesAndPositionalArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string config;
    bool yes;
    int64_t days;
    std::vector<std::string> args;
  } cases[] = {
      {{"-config", "/etc/q.ini", "install"}, "/etc/q.ini", false, 0, {"install"}},
      {{"--config=/a=b", "-yes", "-days=7"}, "/a=b", true, 7, {}},
      {{"-days", "-3"}, "", false, -3, {}},           // a value may begin with a dash
      {{"-config", "-yes"}, "-yes", false, 0, {}},    // the next word is the value
      {{"-yes=false", "--yes=true", "-days", "+4"}, "", true, 4, {}},
      {{"-yes=0"}, "", false, 0, {}},
      // Parsing stops at the first word without a dash, at "-" and after "--".
      {{"192.0.2.1", "7", "-config", "/etc/q.ini"}, "", false, 0, {"192.0.2.1", "7", "-config", "/etc/q.ini"}},
      {{"-yes", "-", "-days", "2"}, "", true, 0, {"-", "-days", "2"}},
      {{"--", "-yes"}, "", false, 0, {"-yes"}},
      {{"-config", ""}, "", false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.argv, " "));
    auto r = parse(c.argv);
    // ASSERT ends the test here because the fields below mean little after a failed parse; the
    // trace names the word list concerned.
    ASSERT_EQ(r.kind, ParsedFlags::kOK) << r.error;
    EXPECT_EQ(r.flags.config, c.config);
    EXPECT_EQ(r.flags.yes, c.yes);
    EXPECT_EQ(r.flags.days, c.days);
    EXPECT_EQ(r.args, c.args);
  }
}

// Sets every flag at once. Two rows pointing at the same switch would leave another one false, and
// the distinct values 1 and 2, and "c", "u" and "o", reveal swapped integer or text fields.
TEST(FlagsTest, EveryFlagHasItsField) {
  auto r = parse({"-config=c", "-reconfigure", "-defaults", "-allow-downgrade", "-log", "-forget", "-yes",
                  "-days=1", "-dry-run", "-max-file-mb=2", "-clear", "-uid=u", "-status", "-device", "-deb",
                  "-rev-newer", "-uninstall", "-out=o"});
  ASSERT_EQ(r.kind, ParsedFlags::kOK) << r.error;
  const Flags& f = r.flags;
  EXPECT_EQ(f.config, "c");
  EXPECT_TRUE(f.reconfigure && f.defaults && f.allowDowngrade && f.log && f.forget && f.yes && f.dryRun &&
              f.clear && f.status && f.device && f.deb && f.revNewer && f.uninstall);
  EXPECT_EQ(f.days, 1);
  EXPECT_EQ(f.maxFileMB, 2);
  EXPECT_EQ(f.uid, "u");
  EXPECT_EQ(f.out, "o");
  // Three text flags, two integers and thirteen switches. A new flag must be added to the list
  // above as well as to this number.
  EXPECT_EQ(flagDefs().size(), 18u);
}

// Whichever comes first decides: "-help" before "-nonsense" gives help, while "-nonsense" before
// "-h" gives the error. The twenty-digit number exceeds the 64-bit limit of 9223372036854775807
// and is refused rather than cut down.
TEST(FlagsTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> argv;
    ParsedFlags::Kind kind;
    std::string error;
  } cases[] = {
      {{"-h"}, ParsedFlags::kHelp, ""},
      {{"--help"}, ParsedFlags::kHelp, ""},
      {{"-yes", "-help", "-nonsense"}, ParsedFlags::kHelp, ""},
      {{"-x"}, ParsedFlags::kError, "flag provided but not defined: -x"},
      {{"-nonsense", "-h"}, ParsedFlags::kError, "flag provided but not defined: -nonsense"},
      {{"---yes"}, ParsedFlags::kError, "bad flag syntax: ---yes"},
      {{"-=x"}, ParsedFlags::kError, "bad flag syntax: -=x"},
      {{"-config"}, ParsedFlags::kError, "flag needs an argument: -config"},
      {{"-days", "abc"}, ParsedFlags::kError, "invalid value \"abc\" for flag -days: parse error"},
      {{"-days=+-1"}, ParsedFlags::kError, "invalid value \"+-1\" for flag -days: parse error"},
      {{"-days=99999999999999999999"}, ParsedFlags::kError,
       "invalid value \"99999999999999999999\" for flag -days: parse error"},
      {{"-yes=maybe"}, ParsedFlags::kError, "invalid boolean value \"maybe\" for -yes: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.argv, " "));
    auto r = parse(c.argv);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.error, c.error);
  }
}

// Checks one full entry of each kind, then that every name in the table appears.
TEST(FlagsTest, ListingNamesEveryFlagWithKindAndHelp) {
  std::string text = flagListing("collect");
  EXPECT_TRUE(HasPrefix(text, "Usage of collect:\n"));
  EXPECT_NE(text.find("  -config string\n        path to quorvane.ini\n"), std::string::npos);
  EXPECT_NE(text.find("  -days int\n        seed: how many days of history to scan (default 30)\n"),
            std::string::npos);
  EXPECT_NE(text.find("  -yes\n        exec: confirm writing directly to the database\n"), std::string::npos);
  for (const auto& f : flagDefs()) EXPECT_NE(text.find("  -" + std::string(f.name)), std::string::npos);
}

TEST(CommandTableTest, WordsAndUsage) {
  // Every accepted word once; the usage text lists all but three of them.
  std::vector<std::string> words;
  for (const auto& c : commands()) words.emplace_back(c.word);
  EXPECT_EQ(words.size(), 29u);
  std::string usage(usageText());
  for (const auto& w : words) {
    // The line break and two spaces before the word and the space after it make this match a whole
    // entry, so "init" is not found through "initdb".
    bool listed = usage.find("\n  " + w + " ") != std::string::npos;
    bool hidden = w == "unpair" || w == "sign" || w == "clear-firewall";
    // Passes when exactly one of the two is true, so a hidden word that turns up in the usage text
    // fails just like a visible one that is absent.
    EXPECT_NE(listed, hidden) << w;
    EXPECT_EQ(findCommand(w)->word, w);
  }
  EXPECT_EQ(findCommand("help"), nullptr);
  // 42 breaks separate 43 lines, since the last line has none.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 42);
  EXPECT_NE(usage.back(), '\n');
}

}  // namespace
}  // namespace qv::quorvane
