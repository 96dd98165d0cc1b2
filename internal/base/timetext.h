// Time as the database and the logs write it, and the process clock.
//
// Database time is the host's local wall-clock time written
// "YYYY-MM-DD HH:MM:SS": it sorts and compares correctly as text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace qv {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// The process clock: the system clock unless a test has fixed it.
TimePoint Now();
Clock SystemClock();

// Fixes the process clock for the life of the object (tests only).
class FakeNow {
 public:
  explicit FakeNow(TimePoint t);
  ~FakeNow();
  void Set(TimePoint t);
  FakeNow(const FakeNow&) = delete;
  FakeNow& operator=(const FakeNow&) = delete;
};

// "YYYY-MM-DD HH:MM:SS" in local time; sub-second parts are dropped.
std::string FormatLocal(TimePoint t);
// "YYYY-MM-DD" in local time.
std::string FormatLocalDate(TimePoint t);

// FormatLocal that remembers the last second it converted: consecutive log
// lines mostly share it. The text is valid until the next call.
class LocalTimeText {
 public:
  std::string_view Of(TimePoint t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    if (!valid_ || secs != last_) {
      last_ = secs;
      text_ = FormatLocal(t);
      valid_ = true;
    }
    return text_;
  }

 private:
  std::chrono::sys_seconds last_{};
  std::string text_;
  bool valid_ = false;
};
// Parses "YYYY-MM-DD HH:MM:SS" as local time. Impossible dates are refused.
Result<TimePoint> ParseLocal(std::string_view text);
// Parses "YYYY-MM-DD" as local midnight.
Result<TimePoint> ParseLocalDate(std::string_view text);

// Local time from calendar fields; refuses fields that do not name a real
// moment (month 13, February 30, minute 60...). Month is 1-12.
Result<TimePoint> LocalFromFields(int year, int month, int day, int hour, int minute, int second);
// The same fields read in UTC.
Result<TimePoint> UTCFromFields(int year, int month, int day, int hour, int minute, int second);

// `days` calendar days later (negative: earlier), same local wall-clock time.
TimePoint AddDays(TimePoint t, int days);

// Local calendar fields of t.
struct LocalFields {
  int year, month, day, hour, minute, second;
};
LocalFields LocalFieldsOf(TimePoint t);

// RFC 3339. Format writes whole seconds, "Z" for UTC or the local offset.
std::string FormatRFC3339UTC(TimePoint t);
std::string FormatRFC3339Local(TimePoint t);
// Accepts an optional fraction and "Z" or "+hh:mm"/"-hh:mm".
Result<TimePoint> ParseRFC3339(std::string_view text);

// Durations written like "26h0m0s", "1m30s", "1.2s", "850ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);
// Parses a sequence of decimal numbers with units ns, us, µs, ms, s, m, h
// ("1h30m", "1.5s", "-2m"); "0" alone is accepted.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace qv
