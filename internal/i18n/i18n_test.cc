/*
 * Checks tag normalisation, lookup, argument matching and catalog merging, mostly on small tables
 * made inside each test. The functions translate, sameArguments and mergeAreas take their data as
 * parameters, so those cases run without the process-wide catalog and do not depend on its
 * wording. The last test turns to the shipped areas: it merges them, compares each translated text
 * with its key, and then goes through Init, T and Tf as a caller would.
 */
#include "internal/i18n/i18n.h"

#include <vector>

#include <gtest/gtest.h>

#include "internal/base/printf.h"
#include "internal/i18n/areas.h"

namespace qv::i18n {
namespace {

TEST(I18n, NormalizeGivesOneOfTheTwoTags) {
  struct Case {
    std::string_view tag, want;
  };
  // Trimming comes before the prefix test, so "  " counts as empty and gives "en". The "zh" must
  // open the tag: "xzh" and the lone "z" are not Chinese, while "ZH-hans" is, whatever its script
  // part says.
  const Case cases[] = {
      {"zh_TW", "zh-Hant"}, {"ZH-hans", "zh-Hant"}, {"zh", "zh-Hant"},
      {"  zh-Hant\t", "zh-Hant"}, {"Zh_hk", "zh-Hant"},
      {"en-US", "en"}, {"fr", "en"}, {"z", "en"}, {"", "en"}, {"  ", "en"},
      {" en ", "en"}, {"xzh", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(Normalize(c.tag), c.want) << "tag \"" << c.tag << "\"";
}

TEST(I18n, SupportedListsChineseThenEnglish) {
  auto langs = Supported();
  ASSERT_EQ(langs.size(), 2u);
  EXPECT_EQ(langs[0].Tag, "zh-Hant");
  EXPECT_EQ(langs[0].Name, "繁體中文");
  EXPECT_EQ(langs[1].Tag, "en");
  EXPECT_EQ(langs[1].Name, "English");
}

TEST(I18n, TranslateLooksUpEnglishOnlyAndByExactKey) {
  // The second entry has a key but an empty text; lookup must treat it like an absent one, or the
  // reader would be shown nothing.
  const Messages english = {
      {"資料庫已損毀。", "The database is damaged."},
      {"尚未翻譯", ""},
      {"封鎖 %d 個位址", "Blocked %d addresses"},
  };
  struct Case {
    std::string_view lang, key, want;
  };
  const Case cases[] = {
      // Traditional Chinese always shows the key, even when English exists.
      {"zh-Hant", "資料庫已損毀。", "資料庫已損毀。"},
      {"zh_TW", "資料庫已損毀。", "資料庫已損毀。"},
      {"en", "資料庫已損毀。", "The database is damaged."},
      {"fr", "資料庫已損毀。", "The database is damaged."},
      {"", "資料庫已損毀。", "The database is damaged."},
      // Missing and empty entries fall back to the key.
      {"en", "沒有這個鍵", "沒有這個鍵"},
      {"en", "尚未翻譯", "尚未翻譯"},
      // Half-width full stop, trailing space, missing verb: other keys.
      {"en", "資料庫已損毀.", "資料庫已損毀."},
      {"en", "資料庫已損毀。 ", "資料庫已損毀。 "},
      {"en", "封鎖 個位址", "封鎖 個位址"},
      {"en", "封鎖 %d 個位址", "Blocked %d addresses"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate(english, c.lang, c.key), c.want) << c.lang << " / " << c.key;
  }
}

TEST(I18n, EnglishTextMayTakeArgumentsInAnotherOrder) {
  // The key takes name, total, proxies. With "nginx", "12", 3 the English text picks argument 3
  // first and argument 2 second, giving "3 of 12", while the key uses them in call order.
  const std::string key = "%s 的存取記錄經由代理：%s 個位址中有 %d 個是代理位址";
  const Messages english = {
      {key, "%[1]s access log is proxied: %[3]d of %[2]s addresses are proxies"},
  };
  EXPECT_EQ(Sprintf(translate(english, "zh-Hant", key), "nginx", "12", 3),
            "nginx 的存取記錄經由代理：12 個位址中有 3 個是代理位址");
  EXPECT_EQ(Sprintf(translate(english, "en", key), "nginx", "12", 3),
            "nginx access log is proxied: 3 of 12 addresses are proxies");
  EXPECT_TRUE(sameArguments(key, english.at(key)));
}

TEST(I18n, SameArgumentsComparesVerbPerArgument) {
  struct Case {
    std::string_view key, text;
    bool want;
  };
  // Verbs are compared by argument number, not by place in the text: "%[2]d from %[1]s" gives
  // argument 1 the verb s and argument 2 the verb d, just as "%s 與 %d" does. An argument used
  // twice still counts once, so "%[1]s 與 %[1]s" matches a single "%s".
  const Case cases[] = {
      {"無參數", "No arguments", true},
      {"百分之 %.0f%%", "%.0f%% done", true},
      {"%s 與 %d", "%s and %d", true},
      {"%s 與 %d", "%[2]d from %[1]s", true},
      {"%s：%s、%d", "%[1]s: %[3]d, %[2]s", true},
      {"%[1]s 與 %[1]s", "%s", true},
      {"%s 與 %d", "%d and %s", false},   // verbs swapped without indexes
      {"%s 與 %d", "%s", false},          // argument dropped
      {"%s", "%s and %s", false},         // argument added
      {"%.0f 秒", "%d seconds", false},   // another verb
      {"%v 次", "%s times", false},
      {"%s", "%[x]s", false},             // malformed index
      {"%%", "%", true},
      {"不等於 0%）", "is not 0%.", true},  // a sentence's percent sign, no argument
      {"%s 的 0%）", "0%. of %s", false},  // the formatter reads "%. " as a verb with an argument
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameArguments(c.key, c.text), c.want) << c.key << " vs " << c.text;
  }
}

TEST(I18n, MergeStopsAtTheFirstDuplicateWithTheAreaMessage) {
  const Entry base[] = {{"甲", "A"}, {"乙", "B"}};
  const Entry twiceInOne[] = {{"丙", "C"}, {"丙", "C again"}};
  // The first key is new, so the merge has to get past it before it meets the repeated one.
  const Entry other[] = {{"丁", "D"}, {"甲", "A again"}};
  struct Case {
    std::string_view area;
    std::span<const Entry> entries;
    std::string want;
  };
  // The wording depends on the area's name: some areas share a general message and others name
  // themselves in it. Both kinds of duplicate appear, against the base area and within one area.
  const Case cases[] = {
      {"en_collector", other, "i18n: duplicate English entry for 甲"},
      {"en_blocker", twiceInOne, "i18n: duplicate English entry for 丙"},
      {"en_grimlist", other, "i18n: duplicate message id: 甲"},
      {"en_handlers", other, "i18n: duplicate message id in en_handlers: 甲"},
      {"en_templates", twiceInOne, "i18n: duplicate message id in en_templates: 丙"},
  };
  for (const Case& c : cases) {
    const Area areas[] = {{"en", base}, {c.area, c.entries}};
    Result<Messages> merged = mergeAreas(areas);
    // Stops here if the merge succeeded, since there would be no error to read below.
    ASSERT_FALSE(merged) << c.area;
    EXPECT_EQ(merged.error().message(), c.want);
  }

  const Area baseTwice[] = {{"en", twiceInOne}};
  EXPECT_EQ(ErrText(mergeAreas(baseTwice)), "i18n: duplicate English entry for 丙");

  const Entry fresh[] = {{"戊", "E"}};
  // Two base entries and one new key make the three expected below.
  const Area clean[] = {{"en", base}, {"en_handlers", fresh}};
  Result<Messages> merged = mergeAreas(clean);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->size(), 3u);
  EXPECT_EQ(merged->at("戊"), "E");
}

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run. Both
// entries are identical: a repeated key is fatal even when the texts agree. The anchors in the
// pattern demand that standard error holds this one line and nothing else.
TEST(I18nDeathTest, DuplicateAtStartEndsTheProcess) {
  const Entry base[] = {{"甲", "A"}};
  const Entry handlers[] = {{"甲", "A"}};
  const Area areas[] = {{"en", base}, {"en_handlers", handlers}};
  EXPECT_EXIT(mergeOrExit(areas), testing::ExitedWithCode(1),
              "^i18n: duplicate message id in en_handlers: 甲\n$");
}

// The shipped catalog: it merges, and every English text takes the same
// arguments with the same verbs as its key.
TEST(I18n, CatalogEntriesAreWellFormed) {
  Result<Messages> merged = mergeAreas(englishAreas());
  ASSERT_TRUE(merged) << merged.error().message();
  // Walks the areas and not the merged map, so that a failure can name the area to edit.
  for (const Area& area : englishAreas()) {
    for (const Entry& e : area.Entries) {
      EXPECT_FALSE(e.Key.empty()) << area.Name << ": entry with an empty key";
      // An empty text is never shown, as lookup falls back to the key, so there are no verbs to
      // compare.
      if (e.Text.empty()) continue;
      EXPECT_TRUE(sameArguments(e.Key, e.Text))
          << area.Name << ": verbs differ between \"" << e.Key << "\" and \"" << e.Text << "\"";
    }
  }
  Init();
  // These expectations hold only while no area defines this key.
  EXPECT_EQ(T("zh-Hant", "找不到的訊息 %d"), "找不到的訊息 %d");
  EXPECT_EQ(T("en", "找不到的訊息 %d"), "找不到的訊息 %d");
  EXPECT_EQ(Tf("en", "找不到的訊息 %d", 7), "找不到的訊息 7");
}

}  // namespace
}  // namespace qv::i18n
