#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/updateops/updateops.h"

namespace qv::updateops {
namespace {

TEST(UpdateRunning, CountsFifteenMinutesFromTheStart) {
  store::testing::TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  const TimePoint now = std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000));
  const Clock clock = [now] { return now; };
  auto at = [](int64_t secondsAgo) { return std::to_string(1'800'000'000 - secondsAgo); };
  struct Case {
    std::string value, want;
  } cases[] = {
      {"1.0.42 " + at(899), "1.0.42"},
      {"1.0.42 " + at(900), "1.0.42"},
      {"1.0.42 " + at(901), ""},
      {"1.0.42 " + at(-60), "1.0.42"},  // clock set back: still running
      {"1.0.42", ""},
      {"1.0.42 soon", ""},
      {" " + at(10), ""},
      {"", ""},
  };
  EXPECT_EQ(UpdateRunning(db.get(), clock), "") << "no row";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(db->Exec("INSERT INTO app_settings (name, value) VALUES ('update.in_progress', ?) "
                         "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                         {c.value}));
    EXPECT_EQ(UpdateRunning(db.get(), clock), c.want);
  }
  EXPECT_EQ(UpdateRunning(nullptr, clock), "");
}

}  // namespace
}  // namespace qv::updateops
