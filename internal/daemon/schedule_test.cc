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

// One run of the work: when it started (minutes of real time, on the
// monotonic clock, after start) and its reason.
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
  const MonoPoint monoStart = tb.Mono();
  std::stop_source stop;
  std::vector<RunAt> runs;

  double minutesNow() {
    return std::chrono::duration<double, std::ratio<60>>(tb.Mono() - monoStart).count();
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
  tb.onWait = [this](MonoPoint) { stop.request_stop(); };
  RunOnTiming(CatchUp{{true, "never"}, "check"}, work(10), tb, stop.get_token());
  EXPECT_TRUE(runs.empty());
  ASSERT_EQ(tb.waits.size(), 1u);
  EXPECT_EQ(tb.waits[0], monoStart + 3min);
}

TEST_F(Driven, NoRunStartsAfterTheStopIsSeen) {
  // Stop arrives while the timer fires: the periodic task ends without a run.
  size_t waitsSeen = 0;
  tb.onWait = [&](MonoPoint) {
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

TEST(Moments, RunOnlyWhenAsked) {
  // A summary switched off looks again every hour and sends nothing; then
  // on. The looks are on real time: a wall clock set back 3 hours during the
  // first changes nothing of them; the moment asked for after it counts from
  // the task's start, as no moment before the start runs.
  struct Case {
    Duration set;
    std::vector<double> looks, runs;  // minutes of real time after start
  };
  const Case cases[] = {
      {0s, {0, 60, 120, 150}, {150, 180}},
      {-3h, {0, 60, 120, 210}, {210, 240}},
  };
  for (const auto& c : cases) {
    FakeTimebase tb(utc(12, 0));
    const MonoPoint monoStart = tb.Mono();
    auto minutes = [&] { return std::chrono::duration<double, std::ratio<60>>(tb.Mono() - monoStart).count(); };
    tb.SetWallAt(monoStart + 30min, c.set);
    std::stop_source stop;
    std::vector<double> looks, runs;
    Moments m{[&](TimePoint from) -> std::optional<TimePoint> {
                looks.push_back(minutes());
                if (looks.size() <= 2) return std::nullopt;
                return from + 30min;
              },
              1h};
    RunOnTiming(
        m,
        [&](std::string_view) {
          runs.push_back(minutes());
          if (runs.size() == 2) stop.request_stop();
        },
        tb, stop.get_token());
    EXPECT_EQ(looks, c.looks) << "wall clock set by " << c.set.count() << " ns";
    EXPECT_EQ(runs, c.runs) << "wall clock set by " << c.set.count() << " ns";
  }
}

// The periodic timings run on real time: a wall clock set back by hours
// neither holds the next run up nor, set forward, makes a burst of the ticks
// it seems to have missed.
TEST(WallClockSet, PeriodicTimingsKeepToRealTime) {
  struct Case {
    const char* name;
    Timing timing;
    size_t setAtRun;  // the wall clock is set during this run (0: before the task starts)
    Duration by;
    std::vector<double> want;  // minutes of real time after start
  };
  const Case cases[] = {
      {"pass, set back 3 h after the first", Every{5min, true}, 1, -3h, {0, 5, 10, 15}},
      {"pass, set forward 3 h after the first", Every{5min, true}, 1, 3h, {0, 5, 10, 15}},
      {"pass, set forward 30 days", Every{5min, true}, 2, 24h * 30, {0, 5, 10, 15}},
      {"upload, set back 3 h at start", Every{1min, false}, 0, -3h, {1, 2, 3, 4}},
      {"catch-up, set back 3 h at start", CatchUp{{true, "never"}, "run"}, 0, -3h,
       {3, 3 + 24 * 60, 3 + 48 * 60, 3 + 72 * 60}},
      {"daily, set back 3 h after the catch-up", CatchUp{{true, "never"}, "run"}, 1, -3h,
       {3, 3 + 24 * 60, 3 + 48 * 60, 3 + 72 * 60}},
      {"daily, set forward 2 days after the catch-up", CatchUp{{true, "never"}, "run"}, 1, 48h,
       {3, 3 + 24 * 60, 3 + 48 * 60, 3 + 72 * 60}},
  };
  for (const auto& c : cases) {
    FakeTimebase tb(utc(12, 0));
    const MonoPoint mono0 = tb.Mono();
    std::stop_source stop;
    std::vector<double> got;
    if (c.setAtRun == 0) tb.SetWallBy(c.by);
    RunOnTiming(
        c.timing,
        [&](std::string_view) {
          got.push_back(std::chrono::duration<double, std::ratio<60>>(tb.Mono() - mono0).count());
          if (got.size() == c.setAtRun) tb.SetWallBy(c.by);
          if (got.size() == c.want.size()) stop.request_stop();
        },
        tb, stop.get_token());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The daily moment follows the wall clock: after the clock is set back or
// forward it still runs when the clock reads the moment, and a moment runs
// once. The feed's moment here is 19:39 UTC ("abc" gives 39 minutes); the
// task starts at 12:00 UTC on the 17th.
// A run: minutes of real time after start, and the wall clock's day and
// time then.
struct RunWhen {
  double minutes;
  std::string wall;
  bool operator==(const RunWhen&) const = default;
};
void PrintTo(const RunWhen& r, std::ostream* os) { *os << "{" << r.minutes << " min, " << r.wall << "}"; }

TEST(WallClockSet, DailyMomentRunsOnceWhenTheClockReadsIt) {
  struct Case {
    const char* name;
    Duration setAt;  // real time after start when the wall clock is set
    Duration by;
    std::vector<RunWhen> want;
  };
  auto at = [](double minutes, const std::string& wall) { return RunWhen{minutes, wall}; };
  const Case cases[] = {
      {"not set", 1h, 0s, {at(459, "17 19:39"), at(459 + 1440, "18 19:39")}},
      {"set back 3 h after the run: not again the same day", 8h, -3h,
       {at(459, "17 19:39"), at(480 + 1599, "18 19:39")}},
      {"set back 3 h before the run", 1h, -3h, {at(459 + 180, "17 19:39"), at(459 + 180 + 1440, "18 19:39")}},
      {"set forward 3 h before the run", 1h, 3h, {at(459 - 180, "17 19:39"), at(459 - 180 + 1440, "18 19:39")}},
      {"set forward past the moment: once, at once", 1h, 10h, {at(60, "17 23:00"), at(60 + 1239, "18 19:39")}},
      {"set forward 3 days: once, no burst", 1h, 72h, {at(60, "20 13:00"), at(459, "20 19:39")}},
      {"set back 400 days after the run: the clock was wrong", 8h, -24h * 400,
       {at(459, "17 19:39"), at(480 + 1419, "19:39 400 days back")}},
  };
  const TimePoint farBack = utc(19, 39) + 24h - 24h * 400;
  for (const auto& c : cases) {
    FakeTimebase tb(utc(12, 0));
    const MonoPoint mono0 = tb.Mono();
    tb.SetWallAt(mono0 + c.setAt, c.by);
    std::stop_source stop;
    std::vector<RunWhen> got;
    RunOnTiming(
        Moments{[](TimePoint from) -> std::optional<TimePoint> { return NextUTCHour(from, 19, "abc"); }},
        [&](std::string_view) {
          const TimePoint now = tb.Now();
          std::string wall = now == farBack ? "19:39 400 days back" : FormatRFC3339UTC(now).substr(8, 8);
          if (wall.size() == 8) wall = wall.substr(0, 2) + " " + wall.substr(3, 5);
          got.push_back({std::chrono::duration<double, std::ratio<60>>(tb.Mono() - mono0).count(), wall});
          tb.Advance(10s);  // the run takes a while
          if (got.size() == c.want.size()) stop.request_stop();
        },
        tb, stop.get_token());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A wait for a wall-clock moment ends when the clock reads it, or within
// a minute after the clock was set.
TEST_F(Driven, WallWaitNoticesASetClockWithinAMinute) {
  EXPECT_EQ(tb.WaitUntilWall(stop.get_token(), start + 90s), WallWait::Reached);
  EXPECT_EQ(tb.Mono() - monoStart, 90s);
  EXPECT_EQ(tb.waits.size(), 2u) << "looks at the wall clock every minute";

  const MonoPoint from = tb.Mono();
  tb.SetWallAt(from + 10min + 1s, -3h);
  EXPECT_EQ(tb.WaitUntilWall(stop.get_token(), tb.Now() + 5h), WallWait::Set);
  EXPECT_EQ(tb.Mono() - from, 11min);

  const MonoPoint from2 = tb.Mono();
  tb.SetWallAt(from2 + 20s, 500ms);  // time sync's small step
  EXPECT_EQ(tb.WaitUntilWall(stop.get_token(), tb.Now() + 2min), WallWait::Reached);

  tb.onWait = [this](MonoPoint) { stop.request_stop(); };
  EXPECT_EQ(tb.WaitUntilWall(stop.get_token(), tb.Now() + 1h), WallWait::Stopped);
}

TEST(SystemTimebase, WaitWakesOnStop) {
  auto tb = SystemTimebase();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(tb->WaitUntil(stop.get_token(), tb->Mono() + 24h));
  EXPECT_TRUE(tb->WaitUntil(std::stop_token{}, tb->Mono() - 1s)) << "a moment already past comes at once";
  EXPECT_EQ(tb->WaitUntilWall(std::stop_token{}, tb->Now() - 1s), WallWait::Reached);
  EXPECT_EQ(tb->WaitUntilWall(stop.get_token(), tb->Now() + 1h), WallWait::Stopped);
}

}  // namespace
}  // namespace qv::daemon
