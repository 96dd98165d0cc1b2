#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/store/testutil.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

TEST(SettingValue, ReadsTrimmedAndEmptyWhenAbsent) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', '  k1 \n'), ('empty.row', '   ')"));
  struct Case {
    std::string name, want;
  } cases[] = {{"fleet.api_key", "k1"}, {"empty.row", ""}, {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(settingValue(db.get(), c.name), c.want) << c.name;
  EXPECT_EQ(settingValue(nullptr, "fleet.api_key"), "");
}

}  // namespace
}  // namespace qv::agent
