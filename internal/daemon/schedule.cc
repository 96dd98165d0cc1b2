// The schedules' clock, timers, catch-up rule and daily moments.
#include "internal/daemon/schedule.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/log.h"
#include "internal/analyzer/maintenance.h"
#include "internal/base/strings.h"

namespace qv::daemon {

namespace {

// Works out when scheduled work is due and runs it until stop. RunOnTiming picks one of three
// loops by the timing's type: periodic and catch-up work wait through a Ticker, wall-clock moments
// through WaitUntilWall, and both come down to Timebase::WaitUntil, where systemTimebase blocks.
// The configuration readers, due checks and NextUTCHour only compute values that a timing can be
// built from.
class systemTimebase : public Timebase {
 public:
  TimePoint Now() override { return qv::Now(); }
  MonoPoint Mono() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::stop_token st, MonoPoint at) override {
    std::unique_lock lock(mu_);
    while (!st.stop_requested() && std::chrono::steady_clock::now() < at) {
      cv_.wait_until(lock, st, at, [] { return false; });
    }
    // A stop wins over a deadline reached at the same time, which is what keeps callers from
    // starting work after it.
    return !st.stop_requested();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// A period in minutes from a configuration value: at least 1, and no more
// than a year, so a time point plus the period never overflows.
std::chrono::minutes periodMinutes(std::string_view text, int def) {
  constexpr int64_t kMaxMinutes = 366 * 24 * 60;
  auto v = ParseDecimal(text);
  if (!v || *v < 1) return std::chrono::minutes(def);
  // 600000 is cut to 527040 minutes, while 0 or unreadable text has already taken the default.
  return std::chrono::minutes(std::min(*v, kMaxMinutes));
}

// A missing row and an empty one both read as never. With a stamp of 10:00 yesterday, 09:59 today
// is not due and 10:00 is.
Due dueFrom(store::DB* db, std::string_view row, TimePoint now) {
  const std::string value = config::SettingRow(db, row).value_or("");
  if (value.empty()) return {true, "never"};
  auto at = ParseLocal(value);
  if (!at) return {true, "unreadable (" + value + ")"};
  return {now - *at >= kDay, value};
}

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

std::shared_ptr<Timebase> SystemTimebase() { return std::make_shared<systemTimebase>(); }

WallWait Timebase::WaitUntilWall(std::stop_token st, TimePoint at) {
  TimePoint wall = Now();
  MonoPoint mono = Mono();
  for (;;) {
    if (st.stop_requested()) return WallWait::Stopped;
    // Tested before the check for a set clock, so a jump past the moment counts as reached.
    if (wall >= at) return WallWait::Reached;
    if (!WaitFor(st, std::min<Duration>(at - wall, kWallLook))) return WallWait::Stopped;
    const TimePoint w = Now();
    const MonoPoint m = Mono();
    // Wall time gained over real time in this look alone: 3660 s on the wall against 60 s
    // monotonic gives one hour. Both readings are renewed each round, so small slews do not add up
    // to a false Set.
    const Duration moved = (w - wall) - (m - mono);
    wall = w;
    mono = m;
    if (wall < at && (moved > kWallSlack || moved < -kWallSlack)) return WallWait::Set;
  }
}

Ticker::Ticker(Timebase& tb, Duration period) : tb_(tb), period_(period), next_(tb.Mono() + period) {}

bool Ticker::Wait(std::stop_token st) {
  if (st.stop_requested()) return false;
  if (tb_.Mono() < next_ && !tb_.WaitUntil(st, next_)) return false;
  // An overdue tick skips the wait above, so the stop is looked at once more.
  if (st.stop_requested()) return false;
  // This tick is taken; those that came while the owner was busy are dropped.
  const MonoPoint now = tb_.Mono();
  // Moves to the first tick after now while keeping the original grid. With a period of 5 minutes,
  // a tick due at 10:05 and now 10:17, 12 / 5 + 1 = 3 periods lead to 10:20. The period must not
  // be zero, as it divides here.
  if (next_ <= now) next_ += ((now - next_) / period_ + 1) * period_;
  return true;
}

ScheduleConfig ReadScheduleConfig(const config::Config& cfg) {
  ScheduleConfig c;
  c.consoleEnabled = cfg.Get("console", "enabled", "true") != "false";
  c.listenAddr = cfg.Get("web", "listen_addr", "127.0.0.1:8092");
  c.interval = periodMinutes(cfg.Get("scheduler", "interval_minutes", "5"), 5);
  c.updateURL = Trimmed(cfg.Get("update", "url"));
  c.pushPeriod = periodMinutes(cfg.Get("fleet", "push_minutes", "1"), 1);
  c.retentionDays = analyzer::RetentionDays(cfg);
  return c;
}

int ObservationPushHour(const config::Config& cfg) {
  const std::string v = cfg.Get("grimlist", "observation_push_hour_utc");
  if (v.empty()) return 15;
  auto h = ParseDecimal(v);
  if (!h || *h < 0 || *h > 23) {
    log::Printf("WARNING: [agent] ignoring [grimlist] observation_push_hour_utc={}", Quote(v));
    return 15;
  }
  log::Printf("INFO: [agent] observation push hour overridden to {:02d}:00 UTC", *h);
  return static_cast<int>(*h);
}

Due maintenanceDue(store::DB* db, TimePoint now) { return dueFrom(db, "maintenance.last_run", now); }

Due updateCheckDue(store::DB* db, TimePoint now) {
  if (!db) return {false, "no database"};
  return dueFrom(db, "update.last_check", now);
}

int jitterMinutes(std::string_view seed) {
  if (seed.empty()) return 0;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  // Each byte is widened to unsigned first, since shifting a promoted int by 24 could reach the
  // sign bit. Leading bytes 0, 0, 1, 0 give 256, so minute 16.
  const uint32_t v = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) |
                     uint32_t{digest[3]};
  return static_cast<int>(v % 60);
}

TimePoint NextUTCHour(TimePoint now, int hour, std::string_view seed) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const TimePoint candidate = day + std::chrono::hours(hour) + std::chrono::minutes(jitterMinutes(seed));
  // Strictly after now: for 15:20, asking at 15:10 gives today, but asking at exactly 15:20 gives
  // tomorrow, so a moment just run is not returned again.
  return candidate > now ? candidate : candidate + std::chrono::days(1);
}

void RunOnTiming(const Timing& timing, const std::function<void(std::string_view reason)>& work, Timebase& tb,
                 std::stop_token st) {
  std::visit(overloaded{
                 [&](const Every& e) {
                   // Created before the first run, so periods count from the start: a first run of
                   // 7 minutes on a 5 minute period is followed by another at once.
                   Ticker t(tb, e.period);
                   if (e.atOnce && !st.stop_requested()) work("");
                   while (t.Wait(st)) work("");
                 },
                 [&](const CatchUp& c) {
                   if (c.due.due) {
                     if (!tb.WaitFor(st, kCatchUpDelay)) return;
                     work("catching up, last " + c.word + " " + c.due.text);
                   }
                   // Created after any catch-up run, so the first daily run comes 24 hours after
                   // that run ended.
                   Ticker t(tb, kDay);
                   while (t.Wait(st)) work("daily");
                 },
                 [&](const Moments& m) {
                   // The moments up to `done` have run or came before the task started.
                   TimePoint done = tb.Now();
                   while (!st.stop_requested()) {
                     const TimePoint now = tb.Now();
                     const bool setBackBriefly = now < done && done - now < kDay;
                     // With 15:20 done and the clock set back to 15:00, the search starts from
                     // 15:20 and skips the moment that ran; set back two days, it starts from the
                     // new time.
                     const std::optional<TimePoint> at = m.next(setBackBriefly ? done : now);
                     if (!at) {
                       if (!tb.WaitFor(st, m.lookAgain)) return;
                       continue;
                     }
                     switch (tb.WaitUntilWall(st, *at)) {
                       case WallWait::Stopped:
                         return;
                       case WallWait::Set:
                         continue;  // the moment is worked out again on the clock's new time
                       case WallWait::Reached:
                         work("");
                         // Records the moment itself, not the time the work ended; the next search
                         // still starts from the current clock when that is later.
                         done = *at;
                         break;
                     }
                   }
                 },
             },
             timing);
}

}  // namespace qv::daemon
