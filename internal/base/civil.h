// Calendar arithmetic on the proleptic Gregorian calendar. Header-only and
// free of std::expected, so code built by older compilers (the fuzz build)
// can use it too.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace qv::civil {

// Time points count nanoseconds in 64 bits, which covers 1677-09-21 to
// 2262-04-11: years outside the whole years inside that span cannot be held.
inline constexpr int kMinYear = 1678;
inline constexpr int kMaxYear = 2261;

constexpr bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month is 1-12.
constexpr int DaysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// True when the fields name a real moment a time point can hold.
constexpr bool ValidFields(int year, int month, int day, int hour, int minute, int second) {
  return year >= kMinYear && year <= kMaxYear && month >= 1 && month <= 12 && day >= 1 &&
         day <= DaysInMonth(year, month) && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 &&
         second >= 0 && second <= 59;
}

// Days since 1970-01-01 of a date.
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Seconds since the epoch of a local wall-clock time (the zone's rules from
// TZ, daylight saving chosen by mktime), or nothing when it cannot be held.
// The fields must be valid (ValidFields).
inline std::optional<std::time_t> LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // -1 is also the true answer for one second of 1969-12-31 in some zones.
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return std::nullopt;
  return t;
}

}  // namespace qv::civil
