// The schedules' timing: the catch-up rule over a real database, the daily
// moment, the configuration defaults, and the run loop of every timing kind
// on a clock the test drives.
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/daemon/schedule.h"
#include "internal/daemon/testutil.h"
#include "internal/store/testutil.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;
using testing::FakeTimebase;

TimePoint utc(int h, int m, int s = 0) { return *UTCFromFields(2026, 12, 17, h, m, s); }

TEST(CatchUpRule, StampsAndTheirAnswers) {
  TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  const TimePoint now = *ParseLocal("2026-12-17 10:00:00");
  struct Case {
    const char* name;
    std::optional<std::string> stamp;  // nullopt: no row
    Due want;
  };
  const Case cases[] = {
      {"no row", std::nullopt, {true, "never"}},
      {"empty", "", {true, "never"}},
      {"not a time", "yesterday", {true, "unreadable (yesterday)"}},
      {"exactly 24 h", "2026-12-16 10:00:00", {true, "2026-12-16 10:00:00"}},
      {"23 h 59 min", "2026-12-16 10:01:00", {false, "2026-12-16 10:01:00"}},
      {"an hour ahead", "2026-12-17 11:00:00", {false, "2026-12-17 11:00:00"}},
  };
  for (const auto& c : cases) {
    for (const char* row : {"maintenance.last_run", "update.last_check"}) {
      ASSERT_TRUE(db->Exec("DELETE FROM app_settings WHERE name = ?", {std::string(row)}));
      if (c.stamp) {
        ASSERT_TRUE(db->Exec("INSERT INTO app_settings (name, value) VALUES (?, ?)", {std::string(row), *c.stamp}));
      }
    }
    EXPECT_EQ(maintenanceDue(db.get(), now), c.want) << c.name;
    EXPECT_EQ(updateCheckDue(db.get(), now), c.want) << c.name;
  }
  EXPECT_EQ(updateCheckDue(nullptr, now), (Due{false, "no database"}));
  EXPECT_EQ(maintenanceDue(nullptr, now), (Due{true, "never"}));
}

TEST(DailyMoment, JitterAndNextUTCHour) {
  EXPECT_EQ(jitterMinutes("abc"), 39);
  EXPECT_EQ(jitterMinutes(""), 0);
  for (const char* seed : {"x", "machine-1", "fallback"}) {
    int j = jitterMinutes(seed);
    EXPECT_TRUE(j >= 0 && j < 60) << seed;
    EXPECT_EQ(j, jitterMinutes(seed)) << "stable per seed";
  }
  EXPECT_EQ(NextUTCHour(utc(19, 10), 19, "abc"), utc(19, 39));
  EXPECT_EQ(NextUTCHour(utc(19, 39), 19, "abc"), utc(19, 39) + 24h) << "the moment itself is past";
  EXPECT_EQ(NextUTCHour(utc(19, 38, 59), 19, "abc"), utc(19, 39));
  EXPECT_EQ(NextUTCHour(utc(18, 0), 19, ""), utc(19, 0));
  EXPECT_EQ(NextUTCHour(utc(23, 59), 7, ""), utc(7, 0) + 24h);
}

TEST(ScheduleConfig, DefaultsAndRules) {
  auto read = [](const std::string& text) { return ReadScheduleConfig(*config::Config::Parse(text, "t.ini")); };
  ScheduleConfig d = read("");
  EXPECT_TRUE(d.consoleEnabled);
  EXPECT_EQ(d.listenAddr, "127.0.0.1:8092");
  EXPECT_EQ(d.interval, 5min);
  EXPECT_EQ(d.pushPeriod, 1min);
  EXPECT_EQ(d.retentionDays, 3);
  EXPECT_EQ(d.updateURL, "");

  for (const char* v : {"0", "-2", "abc", "1.5"}) {
    EXPECT_EQ(read(std::string("[scheduler]\ninterval_minutes = ") + v).interval, 5min) << v;
  }
  EXPECT_EQ(read("[scheduler]\ninterval_minutes = 1").interval, 1min);
  EXPECT_EQ(read("[scheduler]\ninterval_minutes = 99999999999999").interval, std::chrono::minutes(366 * 24 * 60))
      << "a huge period is capped, never overflowing the clock";
  EXPECT_EQ(read("[fleet]\npush_minutes = 0").pushPeriod, 1min);
  EXPECT_EQ(read("[fleet]\npush_minutes = 7").pushPeriod, 7min);
  for (const char* v : {"FALSE", "no", "0", "False"}) {
    EXPECT_TRUE(read(std::string("[console]\nenabled = ") + v).consoleEnabled) << v;
  }
  EXPECT_FALSE(read("[console]\nenabled = false").consoleEnabled);
  EXPECT_EQ(read("[maintenance]\nretention_days = 0").retentionDays, 0) << "passed on unchanged";
  EXPECT_EQ(read("[maintenance]\nretention_days = -4").retentionDays, -4);
  EXPECT_EQ(read("[maintenance]\nretention_days = x").retentionDays, 3);
  EXPECT_EQ(read("[update]\nurl = https://u.example/m.json").updateURL, "https://u.example/m.json");
  EXPECT_EQ(read("[web]\nlisten_addr = 127.0.0.1:9000").listenAddr, "127.0.0.1:9000");
}

TEST(ScheduleConfig, ObservationPushHour) {
  struct Case {
    const char* value;
    int hour;
    const char* line;  // "" : no line
  };
  const Case cases[] = {
      {"", 15, ""},
      {"7", 7, "INFO: [agent] observation push hour overridden to 07:00 UTC"},
      {"23", 23, "INFO: [agent] observation push hour overridden to 23:00 UTC"},
      {"24", 15, "WARNING: [agent] ignoring [grimlist] observation_push_hour_utc=\"24\""},
      {"-1", 15, "WARNING: [agent] ignoring [grimlist] observation_push_hour_utc=\"-1\""},
      {"x", 15, "WARNING: [agent] ignoring [grimlist] observation_push_hour_utc=\"x\""},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    auto cfg = *config::Config::Parse(std::string("[grimlist]\nobservation_push_hour_utc = ") + c.value, "t.ini");
    EXPECT_EQ(ObservationPushHour(cfg), c.hour) << c.value;
    if (*c.line) {
      EXPECT_EQ(cap.Text(), std::string(c.line) + "\n") << c.value;
    } else {
      EXPECT_EQ(cap.Text(), "") << c.value;
    }
  }
}

// One run of the work: when it started (minutes after start) and its reason.
struct RunAt {
  double minutes;
  std::string reason;
  bool operator==(const RunAt&) const = default;
};
void PrintTo(const RunAt& r, std::ostream* os) { *os << "{" << r.minutes << " min, \"" << r.reason << "\"}"; }

class Driven : public ::testing::Test {
 protected:
  const TimePoint start = utc(12, 0);
  FakeTimebase tb{start};
  std::stop_source stop;
  std::vector<RunAt> runs;

  double minutesNow() {
    return std::chrono::duration<double, std::ratio<60>>(tb.Now() - start).count();
  }
  // Records each run; `took` gives a run's length by its index; stops after `limit` runs.
  std::function<void(std::string_view)> work(size_t limit, std::function<Duration(size_t)> took = nullptr) {
    return [this, limit, took](std::string_view reason) {
      runs.push_back({minutesNow(), std::string(reason)});
      if (took) tb.Advance(took(runs.size() - 1));
      if (runs.size() >= limit) stop.request_stop();
    };
  }
};

TEST_F(Driven, PeriodicDropsMissedTicks) {
  // The second run outlasts two and a half periods: the next run follows at
  // once, only one, and then the grid of the timer resumes.
  RunOnTiming(Every{5min, true}, work(5, [](size_t i) { return i == 1 ? Duration(13min) : Duration(1min); }), tb,
              stop.get_token());
  EXPECT_EQ(runs, (std::vector<RunAt>{{0, ""}, {5, ""}, {18, ""}, {20, ""}, {25, ""}}));
}

TEST_F(Driven, PeriodicFirstRunOnePeriodAfterStart) {
  RunOnTiming(Every{1min, false}, work(3), tb, stop.get_token());
  EXPECT_EQ(runs, (std::vector<RunAt>{{1, ""}, {2, ""}, {3, ""}}));
}

TEST_F(Driven, CatchUpRunsThreeMinutesAfterStartThenDaily) {
  RunOnTiming(CatchUp{{true, "never"}, "run"}, work(3, [](size_t) { return Duration(10min); }), tb,
              stop.get_token());
  EXPECT_EQ(runs, (std::vector<RunAt>{
                      {3, "catching up, last run never"}, {13 + 24 * 60, "daily"}, {13 + 48 * 60, "daily"}}));
}

TEST_F(Driven, NotDueWaitsADay) {
  RunOnTiming(CatchUp{{false, "2026-12-17 09:00:00"}, "check"}, work(1), tb, stop.get_token());
  EXPECT_EQ(runs, (std::vector<RunAt>{{24 * 60, "daily"}}));
}

TEST_F(Driven, StopDuringTheCatchUpWaitRunsNothing) {
  tb.onWait = [this](TimePoint) { stop.request_stop(); };
  RunOnTiming(CatchUp{{true, "never"}, "check"}, work(10), tb, stop.get_token());
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(tb.waits.size(), 1u);
  EXPECT_EQ(tb.waits[0], start + 3min);
}

TEST_F(Driven, NoRunStartsAfterTheStopIsSeen) {
  // Stop arrives while the timer fires: the periodic task ends without a run.
  size_t waitsSeen = 0;
  tb.onWait = [&](TimePoint) {
    if (++waitsSeen == 2) stop.request_stop();
  };
  RunOnTiming(Every{5min, true}, work(10), tb, stop.get_token());
  EXPECT_EQ(runs, (std::vector<RunAt>{{0, ""}, {5, ""}}));

  // Stop requested during a run: the run finishes, nothing follows.
  runs.clear();
  std::stop_source s2;
  RunOnTiming(Every{5min, true}, [&](std::string_view) { runs.push_back({minutesNow(), ""}); s2.request_stop(); }, tb,
              s2.get_token());
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(Driven, MomentsRunOnlyWhenAsked) {
  // A summary switched off looks again every hour and sends nothing; then on.
  int calls = 0;
  Moments m{[&](TimePoint now) -> std::pair<TimePoint, bool> {
    ++calls;
    if (calls <= 2) return {now + 1h, false};
    return {now + 30min, true};
  }};
  RunOnTiming(m, work(2), tb, stop.get_token());
  EXPECT_EQ(runs, (std::vector<RunAt>{{150, ""}, {180, ""}}));
}

TEST(SystemTimebase, WaitWakesOnStop) {
  auto tb = SystemTimebase();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(tb->WaitUntil(stop.get_token(), tb->Now() + 24h));
  EXPECT_TRUE(tb->WaitUntil(std::stop_token{}, tb->Now() - 1s)) << "a moment already past comes at once";
}

}  // namespace
}  // namespace qv::daemon
