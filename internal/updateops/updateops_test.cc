#include <gtest/gtest.h>

#include "internal/config/config.h"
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

namespace qv::updateops {
namespace {

// A database and a clock the test moves.
struct Markers : ::testing::Test {
  store::testing::TempDir dir;
  std::unique_ptr<store::DB> db = store::testing::MustOpen(dir.File("q.db"));
  int64_t now = 1'800'000'000;
  Clock clock = [this] { return TimePoint(std::chrono::seconds(now)); };
  std::string row(std::string_view name) { return config::SettingRow(db.get(), name).value_or("<none>"); }
  void put(std::string_view name, const std::string& value) { ASSERT_TRUE(config::SaveSetting(*db, name, value)); }
};

TEST_F(Markers, ClearWritesOnlyWhatHoldsSomething) {
  ClearUpdateRunning(db.get());
  ClearAttemptError(db.get());
  EXPECT_EQ(row("update.in_progress"), "<none>");
  EXPECT_EQ(row("update.last_attempt_error"), "<none>");
  put("update.in_progress", "1.0.42 " + std::to_string(now));
  put("update.last_attempt_error", std::to_string(now) + " failed");
  ClearUpdateRunning(db.get());
  ClearAttemptError(db.get());
  EXPECT_EQ(row("update.in_progress"), "");
  EXPECT_EQ(row("update.last_attempt_error"), "");
  ClearUpdateRunning(nullptr);
}

TEST_F(Markers, ProbeTokenRenewedWithinFifteenMinutes) {
  const std::string first = EnsureProbeToken(db.get(), clock);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(row("update.probe_token"), first + " " + std::to_string(now));
  now += 15 * 60;
  EXPECT_EQ(EnsureProbeToken(db.get(), clock), first) << "renewed at 900 s";
  EXPECT_EQ(row("update.probe_token"), first + " " + std::to_string(now));
  EXPECT_TRUE(ProbeTokenValid(db.get(), first, clock));
  now += 15 * 60 + 1;
  EXPECT_FALSE(ProbeTokenValid(db.get(), first, clock)) << "901 s after the renewal";
  now += 59;
  const std::string second = EnsureProbeToken(db.get(), clock);  // 16 minutes on
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_TRUE(ProbeTokenValid(db.get(), second, clock));
  EXPECT_EQ(EnsureProbeToken(nullptr, clock), "");
}

TEST_F(Markers, ProbeTokenValid) {
  const std::string at = std::to_string(now);
  struct Case {
    std::string stored, presented;
    bool valid;
  } cases[] = {
      {"abc " + at, "abc", true},
      {"abc " + std::to_string(now + 3600), "abc", true},  // a future time passes
      {"abc " + at, "abd", false},
      {"abc " + at, "ab", false},
      {"abc " + at, "abcd", false},
      {"abc " + at, "", false},
      {"", "", false},
      {" " + at, "", false},
      {"abc", "abc", false},
      {"abc soon", "abc", false},
      {"abc " + std::to_string(now - 900), "abc", true},
      {"abc " + std::to_string(now - 901), "abc", false},
  };
  for (const auto& c : cases) {
    put("update.probe_token", c.stored);
    EXPECT_EQ(ProbeTokenValid(db.get(), c.presented, clock), c.valid) << c.stored << " / " << c.presented;
  }
  EXPECT_FALSE(ProbeTokenValid(nullptr, "abc", clock));
}

TEST_F(Markers, AttemptError) {
  const std::string stamp = std::to_string(now) + " ";
  const std::string ascii(600, 'x');
  // 499 bytes, then a three-byte character across the 500th byte.
  const std::string straddling = std::string(499, 'y') + "中文";
  struct Case {
    std::string text, stored;
  } cases[] = {
      {"  download failed: HTTP 503 \n", stamp + "download failed: HTTP 503"},
      {ascii, stamp + std::string(500, 'x') + "…"},
      {straddling, stamp + std::string(499, 'y') + "…"},
      {std::string(500, 'z'), stamp + std::string(500, 'z')},
  };
  for (const auto& c : cases) {
    RecordAttemptError(db.get(), c.text, clock);
    EXPECT_EQ(row("update.last_attempt_error"), c.stored);
    EXPECT_EQ(LastAttemptError(db.get(), clock), c.stored.substr(stamp.size()));
  }
  RecordAttemptError(db.get(), " \t\n ", clock);
  EXPECT_EQ(row("update.last_attempt_error"), stamp + std::string(500, 'z')) << "blanks record nothing";

  RecordAttemptError(db.get(), "gone later", clock);
  now += 900;
  EXPECT_EQ(LastAttemptError(db.get(), clock), "gone later");
  now += 1;
  EXPECT_EQ(LastAttemptError(db.get(), clock), "");
  EXPECT_EQ(row("update.last_attempt_error"), std::to_string(now - 901) + " gone later") << "the row keeps its value";

  for (const std::string& bad : std::vector<std::string>{"", "12345", "soon failed", std::to_string(now) + " "}) {
    put("update.last_attempt_error", bad);
    EXPECT_EQ(LastAttemptError(db.get(), clock), "") << bad;
  }
  RecordAttemptError(nullptr, "x", clock);
  EXPECT_EQ(LastAttemptError(nullptr, clock), "");
}

}  // namespace
}  // namespace qv::updateops
