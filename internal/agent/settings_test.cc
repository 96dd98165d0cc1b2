#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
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

TEST(BlockedReason, RecordedAndCleared) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  auto stored = [&] { return config::SettingRow(db.get(), "update.auto_blocked_reason"); };
  RecordAutoUpdateBlocked(db.get(), {"無法辨識的設定值：%s", {"maybe"}});
  EXPECT_EQ(stored(), R"({"id":"無法辨識的設定值：%s","args":["maybe"]})");
  RecordAutoUpdateBlocked(db.get(), {"key only", {}});
  EXPECT_EQ(stored(), R"({"id":"key only"})");
  RecordAutoUpdateBlocked(db.get(), {});
  EXPECT_EQ(stored(), "") << "an empty key clears the reason";
  RecordAutoUpdateBlocked(nullptr, {"ignored", {}});  // nothing without a handle
}

}  // namespace
}  // namespace qv::agent
