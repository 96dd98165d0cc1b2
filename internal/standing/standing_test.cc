/*
 * Checks the warning table through its public functions, and Join on its own. The table tests
 * share one process-wide table, so their fixture clears the listed slots before and after each
 * test; they raise warnings with Set and compare what All returns. The Join test builds its
 * warnings by hand and needs no fixture.
 */
#include "internal/standing/standing.h"

#include <map>

#include <gtest/gtest.h>

namespace qv::standing {
namespace {

// Reduces warnings to their keys, so that presence and order can be compared with a plain list.
std::vector<std::string> ids(const std::vector<Warning>& ws) {
  std::vector<std::string> out;
  for (const Warning& w : ws) out.push_back(w.ID);
  return out;
}

// The table is process-wide: every test starts and ends with it empty.
class StandingTest : public testing::Test {
 protected:
  void SetUp() override { clearAll(); }
  void TearDown() override { clearAll(); }
  static void clearAll() {
    // An empty id erases the slot. This reaches the slots of SlotOrder() and no others, so a test
    // that raises another name has to clear it itself.
    for (std::string_view slot : SlotOrder()) Set(slot, "");
  }
};

TEST_F(StandingTest, SlotsAreListedInTheirFixedOrder) {
  ASSERT_EQ(SlotOrder().size(), 12u);
  EXPECT_EQ(SlotOrder().front(), "database_damaged");
  EXPECT_EQ(SlotOrder().back(), "whitelist_frag");

  // Raised ninth slot first and fourth slot second, so a listing in order of raising would fail
  // here.
  Set(kSyncFailed, "同步失敗");
  Set(kCollectingOff, "收集已關閉");
  EXPECT_EQ(ids(All()), (std::vector<std::string>{"收集已關閉", "同步失敗"}));

  // Raised in reverse order, listed in slot order.
  for (auto it = SlotOrder().rbegin(); it != SlotOrder().rend(); ++it) Set(*it, std::string(*it) + " 警告");
  std::vector<std::string> want;
  for (std::string_view slot : SlotOrder()) want.push_back(std::string(slot) + " 警告");
  EXPECT_EQ(ids(All()), want);
}

TEST_F(StandingTest, RaiseReplaceAndClear) {
  EXPECT_TRUE(All().empty());

  Set(kBackend, "第一個 %s", {"a"});
  // Replaces the key and the arguments together: the string "a" must not stay behind for the new
  // %d.
  Set(kBackend, "第二個 %d", {2});
  std::vector<Warning> got = All();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "第二個 %d");
  ASSERT_EQ(got[0].Args.size(), 1u);
  EXPECT_EQ(got[0].Args[0].value(), FmtArg(2).value());

  // Clearing a slot that is not raised changes nothing.
  Set(kDegraded, "");
  EXPECT_EQ(ids(All()), (std::vector<std::string>{"第二個 %d"}));

  // Set returns on an empty id before it stores anything, so the arguments are dropped.
  Set(kBackend, "", {"ignored"});
  EXPECT_TRUE(All().empty());
}

TEST_F(StandingTest, SlotOutsideTheOrderIsNeverListed) {
  Set("no_such_slot", "不會出現");
  EXPECT_TRUE(All().empty());
  Set(kWhitelistFrag, "白名單過於零散");
  EXPECT_EQ(ids(All()), (std::vector<std::string>{"白名單過於零散"}));
  // clearAll does not reach this slot, and All would not show that it was left behind.
  Set("no_such_slot", "");
}

TEST_F(StandingTest, AllReturnsCopies) {
  Set(kLogUnreadable, "無法讀取 %s", {"/var/log/a"});
  std::vector<Warning> before = All();
  // Overwrites the slot that `before` was read from; the earlier result must keep /var/log/a.
  Set(kLogUnreadable, "無法讀取 %s", {"/var/log/b"});
  Set(kDatabaseDamaged, "資料庫已損毀");
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(Join(before), "無法讀取 /var/log/a");
  EXPECT_EQ(Join(All()), "資料庫已損毀 無法讀取 /var/log/b");
}

TEST_F(StandingTest, RegisterIDsAcceptsKeysFromManyRaisers) {
  const std::string_view first[] = {"資料庫已損毀", "資料庫已復原"};
  const std::string_view second[] = {"同步失敗"};
  // Registered keys go into a list of their own, apart from the slots, so nothing becomes raised.
  // The empty span is accepted and adds nothing.
  RegisterIDs(first);
  RegisterIDs(second);
  RegisterIDs({});
  EXPECT_TRUE(All().empty());
}

TEST(StandingJoin, RendersEachWarningAndJoinsWithOneBlank) {
  // The entry for the proxied key numbers its verbs: with "nginx", "12" and 3 it takes argument 3
  // before argument 2 and gives "3 of 12", while the untranslated key takes them in turn.
  const std::map<std::string, std::string, std::less<>> english = {
      {"資料庫已損毀", "The database is damaged."},
      {"%s 經由代理：%s 中的 %d", "%[1]s is proxied: %[3]d of %[2]s"},
      {"使用率 100%", "Usage 100%"},
  };
  Translator toEnglish = [&](std::string_view id) {
    auto it = english.find(id);
    // An unknown key stands for itself, which is why the "several" case keeps one Chinese part
    // between two English ones.
    return it == english.end() ? std::string(id) : it->second;
  };
  struct Case {
    std::string name;
    std::vector<Warning> warnings;
    Translator translate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, toEnglish, ""},
      {"no translator", {{"資料庫已損毀", {}}}, nullptr, "資料庫已損毀"},
      {"translated", {{"資料庫已損毀", {}}}, toEnglish, "The database is damaged."},
      {"arguments after translation",
       {{"%s 經由代理：%s 中的 %d", {"nginx", "12", 3}}},
       toEnglish,
       "nginx is proxied: 3 of 12"},
      {"arguments in key order",
       {{"%s 經由代理：%s 中的 %d", {"nginx", "12", 3}}},
       nullptr,
       "nginx 經由代理：12 中的 3"},
      {"placeholders kept without arguments", {{"無法讀取 %s（%d 次）", {}}}, nullptr, "無法讀取 %s（%d 次）"},
      {"literal percent without arguments", {{"使用率 100%", {}}}, toEnglish, "Usage 100%"},
      {"several",
       {{"資料庫已損毀", {}}, {"無法讀取 %s", {"/var/log/x"}}, {"使用率 100%", {}}},
       toEnglish,
       "The database is damaged. 無法讀取 /var/log/x Usage 100%"},
      {"empty text keeps its blank", {{"甲", {}}, {"乙", {}}}, [](std::string_view id) {
         return id == "甲" ? std::string() : std::string(id);
       },
       " 乙"},
  };
  for (const Case& c : cases) EXPECT_EQ(Join(c.warnings, c.translate), c.want) << c.name;
}

}  // namespace
}  // namespace qv::standing
