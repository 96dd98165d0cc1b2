// The service's time: what the schedules read the time from and wait on,
// the periodic timer whose missed ticks are dropped, the catch-up rule of the
// daily work, the fleet-wide daily moment, and the one loop that runs a piece
// of work at the moments its timing gives.
//
// Two clocks: periods and delays are measured on the monotonic clock, which
// only moves forward with real time, so a wall clock set back or forward
// neither holds them up nor makes them run a burst of runs; only the moments
// tied to a time of day (the daily summary, the threat feed, the observation
// upload) follow the wall clock, which is looked at again at least every
// minute so that a clock set either way is noticed.
//
// Every wait watches a stop token together with its timer; once stop is
// requested no wait reports its moment, so no work starts after the stop was
// seen. The service uses the system's clocks (SystemTimebase); tests drive
// clocks of their own through the same interface, without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::daemon {

using Duration = std::chrono::nanoseconds;
// A moment on the monotonic clock.
using MonoPoint = std::chrono::steady_clock::time_point;

// How long a wait for a wall-clock moment goes without looking at the wall
// clock again, and how far the wall clock may move against the monotonic
// clock in one such look before it counts as set (time sync slews it by far
// less).
inline constexpr Duration kWallLook = std::chrono::minutes(1);
inline constexpr Duration kWallSlack = std::chrono::seconds(1);

// How a wait for a wall-clock moment ended.
enum class WallWait {
  Reached,  // the wall clock reads the moment or later
  Set,      // the wall clock was set back or forward, short of the moment
  Stopped,  // stop was requested
};

class Timebase {
 public:
  virtual ~Timebase() = default;
  // The wall clock: the date and time of day, which may be set either way.
  virtual TimePoint Now() = 0;
  // The monotonic clock: only moves forward, with real time.
  virtual MonoPoint Mono() = 0;
  // Waits until the monotonic clock reaches `at`. True when the moment came;
  // false as soon as stop is requested, also when both happen together.
  virtual bool WaitUntil(std::stop_token st, MonoPoint at) = 0;
  bool WaitFor(std::stop_token st, Duration d) { return WaitUntil(st, Mono() + d); }
  // Waits until the wall clock reads `at`, in waits on the monotonic clock
  // of at most kWallLook; ends early with Set when the wall clock was set
  // (more than kWallSlack against the monotonic clock), so the caller can
  // work its moment out again on the clock's new time.
  WallWait WaitUntilWall(std::stop_token st, TimePoint at);
};

// The system's clocks; waits wake on stop at once.
std::shared_ptr<Timebase> SystemTimebase();

// A periodic timer on the monotonic clock: ticks at start + k * period. A
// tick that comes while the owner is busy waits for it, and the ticks after
// that one are dropped, so a run longer than the period is followed by
// exactly one run at once.
class Ticker {
 public:
  Ticker(Timebase& tb, Duration period);  // the first tick is one period from now
  // Waits for the next tick; false when stop was requested.
  bool Wait(std::stop_token st);

 private:
  Timebase& tb_;
  Duration period_;
  MonoPoint next_;
};

// ---- configuration read when the run loop starts ----

struct ScheduleConfig {
  bool consoleEnabled = true;                 // [console] enabled: off only for exactly "false"
  std::string listenAddr = "127.0.0.1:8092";  // [web] listen_addr
  std::chrono::minutes interval{5};           // [scheduler] interval_minutes, at least 1, else 5
  std::string updateURL;                      // [update] url; empty: no update task
  std::chrono::minutes pushPeriod{1};         // [fleet] push_minutes, at least 1, else 1
  int retentionDays = 3;                      // [maintenance] retention_days, any integer, else 3
};
ScheduleConfig ReadScheduleConfig(const config::Config& cfg);

// [grimlist] observation_push_hour_utc: 15 unless the value is an integer
// from 0 to 23, which replaces it with a log line; any other non-empty value
// is logged as ignored.
int ObservationPushHour(const config::Config& cfg);

// ---- catch-up rule of the daily work ----

struct Due {
  bool due = false;
  std::string text;  // the stored stamp, "never", "unreadable (<value>)" or "no database"
  bool operator==(const Due&) const = default;
};
// Due when "maintenance.last_run" is missing, empty, unreadable or at least
// 24 hours before now (a stamp in the future is not due).
Due maintenanceDue(store::DB* db, TimePoint now);
// The same rule over "update.last_check"; without a handle not due.
Due updateCheckDue(store::DB* db, TimePoint now);

// ---- the fleet-wide daily moment ----

// 0..59 minutes from the seed: the first four bytes of its SHA-256 as a
// big-endian number, modulo 60; 0 for an empty seed.
int jitterMinutes(std::string_view seed);
// Today (UTC) at hour:00 plus the seed's minutes when that is after now,
// else the same moment one day later.
TimePoint NextUTCHour(TimePoint now, int hour, std::string_view seed);

// ---- running work on its timing ----

// Periodic: at once or one period after start, then every period.
struct Every {
  Duration period;
  bool atOnce = false;
};
// Daily with a catch-up: when `due`, one run 3 minutes after start with the
// reason "catching up, last <word> <text>"; then every 24 hours with the
// reason "daily".
struct CatchUp {
  Due due;
  std::string word;  // "run" or "check"
};
// Moments of the wall clock, one at a time: next(from) gives the first moment
// after `from` to run the work at, or none when there is nothing to run for
// now (then the task asks again after lookAgain). A moment runs once: a clock
// set back by less than a day does not bring back the moments that already
// ran (nor those before the task started); one set back further was wrong
// before, and the moments start over from its new time. A clock set forward
// past moments runs the work once, then goes on from the clock's new time.
struct Moments {
  std::function<std::optional<TimePoint>(TimePoint from)> next;
  Duration lookAgain = std::chrono::hours(1);
};
using Timing = std::variant<Every, CatchUp, Moments>;

inline constexpr Duration kCatchUpDelay = std::chrono::minutes(3);
inline constexpr Duration kDay = std::chrono::hours(24);

// Runs work at the moments of timing until stop is requested. A run in
// progress always finishes; the wait after it sees the stop.
void RunOnTiming(const Timing& timing, const std::function<void(std::string_view reason)>& work, Timebase& tb,
                 std::stop_token st);

}  // namespace qv::daemon
