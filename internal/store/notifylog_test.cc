/*
 * Checks the SQL text and arguments a filter produces, then runs the list, count and clear
 * functions on a small database whose expected ids can be worked out by hand.
 */
#include <gtest/gtest.h>

#include "internal/base/timetext.h"
#include "internal/store/notifylog.h"
#include "internal/store/testutil.h"

namespace qv::store {
namespace {

using testing::MustOpen;
using testing::TempDir;

// std::get throws if an argument is not text, so this suits filter arguments only, not the integer
// limit and offset.
std::vector<std::string> texts(const Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(std::get<std::string>(a.get()));
  return out;
}

// Pins the order of conditions and arguments together. FailedOnly adds a condition but no
// argument, so the last case has four conditions and three values.
TEST(NotifyFilterTest, WhereClause) {
  struct Case {
    NotifyFilter f;
    std::string sql;
    std::vector<std::string> args;
  } cases[] = {
      {{}, "", {}},
      {{.FailedOnly = true}, " WHERE ok = 0", {}},
      {{.Channel = "email", .Until = "2025-01-31"}, " WHERE channel = ? AND created_at <= ?", {"email", "2025-01-31"}},
      {{"syslog", true, "2025-01-01", "2025-02-01"},
       " WHERE channel = ? AND ok = 0 AND created_at >= ? AND created_at <= ?",
       {"syslog", "2025-01-01", "2025-02-01"}},
  };
  for (const auto& c : cases) {
    auto w = c.f.where();
    EXPECT_EQ(w.sql, c.sql);
    EXPECT_EQ(texts(w.args), c.args);
  }
}

// SetUp inserts four rows into a new table, so they get ids 1 to 4 in that order. Rows 2 and 3
// share a time to exercise the tie rule.
class NotifyLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("n.db"));
    // id, created_at, channel, ok
    add("2025-01-30 23:59:59", "email", 1);
    add("2025-01-31 08:00:00", "email", 0);
    add("2025-01-31 08:00:00", "syslog", 1);
    add("2025-02-01 00:00:00", "email", 0);
  }
  // The ASSERT leaves only this helper on failure, not the calling test.
  void add(const char* at, const char* channel, int ok) {
    ASSERT_TRUE(db_->Exec("INSERT INTO notify_log (created_at, kind, channel, subject, ok) VALUES (?, 'block', ?, ?, ?)",
                          {at, channel, std::string("s ") + at, ok}));
  }
  static std::vector<int64_t> ids(const std::vector<NotifyEntry>& es) {
    std::vector<int64_t> out;
    for (const auto& e : es) out.push_back(e.ID);
    return out;
  }
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// The steps depend on each other: the clears change what later lines expect.
TEST_F(NotifyLogTest, ListCountAndClear) {
  auto all = ListNotifyLog(*db_, {}, 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{4, 3, 2, 1}));  // ties broken by the higher id
  EXPECT_EQ((*all)[1].Channel, "syslog");
  EXPECT_TRUE((*all)[1].OK);
  EXPECT_FALSE((*all)[0].OK);
  EXPECT_EQ((*all)[0].Kind, "block");

  // Skipping one of 4, 3, 2, 1 and taking two gives 3, 2.
  EXPECT_EQ(ids(*ListNotifyLog(*db_, {}, 2, 1)), (std::vector<int64_t>{3, 2}));
  // A bare date as Until ends before that day's first second; as Since it takes the day.
  EXPECT_EQ(ids(*ListNotifyLog(*db_, {.Until = "2025-01-31"}, 10, 0)), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids(*ListNotifyLog(*db_, {.Since = "2025-01-31"}, 10, 0)), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_EQ(*CountNotifyLog(*db_, {.Channel = "email", .FailedOnly = true}), 2);

  // Removes the failed emails, ids 2 and 4.
  EXPECT_EQ(*ClearNotifyLog(*db_, {.Channel = "email", .FailedOnly = true}), 2);
  EXPECT_EQ(ids(*ListNotifyLog(*db_, {}, 0, 0)), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(*ClearNotifyLog(*db_, {}), 2);
  EXPECT_EQ(*CountNotifyLog(*db_, {}), 0);
}

TEST_F(NotifyLogTest, DefaultLimitIsFifty) {
  // Together with the four rows of SetUp this makes 64.
  for (int i = 0; i < 60; ++i) add("2025-03-01 00:00:00", "syslog", 1);
  EXPECT_EQ(ListNotifyLog(*db_, {}, 0, 0)->size(), 50u);
  EXPECT_EQ(ListNotifyLog(*db_, {}, -1, 0)->size(), 50u);
  // A limit above 50 is honoured, so 50 is a default and not a ceiling.
  EXPECT_EQ(ListNotifyLog(*db_, {}, 100, 0)->size(), 64u);
}

}  // namespace
}  // namespace qv::store
