/*
 * Checks how settings are read, and how the reason for a blocked auto-update is stored, decoded
 * and shown, using a temporary database where one is needed. A reason travels as a key plus
 * arguments: it is encoded to JSON for its settings row, decoded on reading, and turned into text
 * with an optional translation of the key. Stored text that yields no key becomes the key itself,
 * so it can still be shown.
 */
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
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
  // The C++ escape puts a real newline in the first value, so trimming has to remove more than
  // spaces.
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
  // Reads the row without settingValue, so the comparisons see the exact stored text, untrimmed.
  auto stored = [&] { return config::SettingRow(db.get(), "update.auto_blocked_reason"); };
  RecordAutoUpdateBlocked(db.get(), {"無法辨識的設定值：%s", {"maybe"}});
  EXPECT_EQ(stored(), R"({"id":"無法辨識的設定值：%s","args":["maybe"]})");
  RecordAutoUpdateBlocked(db.get(), {"key only", {}});
  EXPECT_EQ(stored(), R"({"id":"key only"})");
  RecordAutoUpdateBlocked(db.get(), {});
  EXPECT_EQ(stored(), "") << "an empty key clears the reason";
  RecordAutoUpdateBlocked(nullptr, {"ignored", {}});  // nothing without a handle

  // With the table gone the write must fail, and the log is where that failure shows.
  ASSERT_TRUE(db->Exec("DROP TABLE app_settings"));
  log::Capture logs;
  RecordAutoUpdateBlocked(db.get(), {"key only", {}});
  EXPECT_TRUE(logs.Contains("WARNING: could not record the auto-update state: ")) << logs.Text();
}

TEST(BlockedReason, DecodedAndShown) {
  struct Case {
    std::string stored;
    BlockedReason want;
  } cases[] = {
      {"", {}},
      {"  \n", {}},
      {R"({"id":"無法辨識的設定值：%s","args":["maybe"]})", {"無法辨識的設定值：%s", {"maybe"}}},
      {R"( {"id":"key only"} )", {"key only", {}}},
      {R"({"id":"n=%s","args":[3]})", {"n=%s", {"3"}}},
      {"a plain sentence", {"a plain sentence", {}}},
      {R"({"id":""})", {R"({"id":""})", {}}},  // no key: the text is the key
      {R"({"id":"cut)", {R"({"id":"cut)", {}}},
      {R"(["id"])", {R"(["id"])", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBlockedReason(c.stored), c.want) << c.stored;
  // The last reason has one placeholder and two arguments; encoding must keep the surplus one.
  for (const BlockedReason& r : {BlockedReason{}, BlockedReason{"key", {}}, BlockedReason{"a %s b", {"x", "y"}}}) {
    EXPECT_EQ(DecodeBlockedReason(Encode(r)), r) << Encode(r);
  }

  // Translates the key before arguments go in: "等待 %s" becomes "waiting for %s", then "waiting for
  // DSM". A lookup after substitution would find no match.
  auto english = [](std::string_view key) { return key == "等待 %s" ? std::string("waiting for %s") : std::string(key); };
  EXPECT_EQ(BlockedReason{}.Text(english), "");
  EXPECT_EQ((BlockedReason{"等待 %s", {"DSM"}}).Text(english), "waiting for DSM");
  EXPECT_EQ((BlockedReason{"等待 %s", {"DSM"}}).Text(), "等待 DSM");
  EXPECT_EQ((BlockedReason{"100% 等待 %s", {}}).Text(english), "100% 等待 %s") << "no arguments: unchanged";
  EXPECT_EQ(DecodeBlockedReason("a plain sentence").Text(english), "a plain sentence");
  EXPECT_FALSE(BlockedReason{}.ShowsBanner());
  EXPECT_TRUE((BlockedReason{"key", {}}).ShowsBanner());
}

}  // namespace
}  // namespace qv::agent
