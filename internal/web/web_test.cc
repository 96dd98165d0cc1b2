#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/web/web.h"

namespace qv::web {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

TEST(ConsoleLang, SettingRowThenFileThenEnglish) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  struct Case {
    std::string name;
    std::optional<std::string> row;  // "console.lang"; none: no row
    std::optional<std::string> ini;  // [console] lang; none: no configuration
    bool withDB;
    std::string want;
  } cases[] = {
      {"nothing given", std::nullopt, std::nullopt, false, "en"},
      {"file zh-TW", std::nullopt, "zh-TW", true, "zh-Hant"},
      {"file zh_hant, no handle", "en", " zh_hant ", false, "zh-Hant"},
      {"file en", std::nullopt, "en", true, "en"},
      {"file empty", std::nullopt, "", true, "en"},
      {"file in another language", std::nullopt, "fr", true, "en"},
      {"row over file", "en", "zh-TW", true, "en"},
      {"row zh over file en", "zh-TW", "en", true, "zh-Hant"},
      {"row over no file", "zh", std::nullopt, true, "zh-Hant"},
      {"blank row falls through", "  ", "zh-TW", true, "zh-Hant"},
      {"empty row falls through", "", "zh-TW", true, "zh-Hant"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->Exec("DELETE FROM app_settings"));
    if (c.row) {
      ASSERT_TRUE(config::SaveSetting(*db, "console.lang", *c.row));
    }
    config::Config cfg;
    if (c.ini) cfg.Set("console", "lang", *c.ini);
    EXPECT_EQ(ConsoleLang(c.withDB ? db.get() : nullptr, c.ini ? &cfg : nullptr), c.want) << c.name;
  }
  // A handle on a file that is not there reads no row.
  auto missing = store::OpenReadOnly(dir.File("none.db"), 1);
  config::Config zh;
  zh.Set("console", "lang", "zh-TW");
  EXPECT_EQ(ConsoleLang(missing.get(), &zh), "zh-Hant");
}

}  // namespace
}  // namespace qv::web
