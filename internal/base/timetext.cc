/*
 * Turns time points and durations into text and back, and supplies the current time. Now reads one
 * process-wide override, which FakeNow sets and clears under a mutex, and falls back to the system
 * clock. Local output goes through localTm; the local parsers check the shape of the text and
 * leave the ranges to LocalFromFields. RFC 3339 input is computed as UTC and then corrected by its
 * offset, without using the local zone. Durations are counted in whole nanoseconds.
 */
#include "internal/base/timetext.h"

#include "internal/base/civil.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace qv {

namespace {

// Guards g_fixed, which is empty while the real clock is in use.
std::mutex g_clock_mu;
std::optional<TimePoint> g_fixed;

// localtime_r fills the caller's tm, where localtime would use a buffer shared between threads.
// The fields hold whole seconds, so fractions are lost in whatever is built from them.
std::tm localTm(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// Accepts exactly n digits, with no sign or blank, and sets out only on success. The callers ask
// for 2 or 4 digits, which fit easily in an int.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

TimePoint Now() {
  {
    std::lock_guard lock(g_clock_mu);
    // Copies the value while the lock is held. The block ends before the system clock is read, so
    // that call runs without the lock.
    if (g_fixed) return *g_fixed;
  }
  return std::chrono::system_clock::now();
}

Clock SystemClock() {
  // Asks Now on each call, so a clock handed out earlier also follows a FakeNow created later.
  return [] { return Now(); };
}

FakeNow::FakeNow(TimePoint t) { Set(t); }
// Goes back to the real clock, not to an earlier fixed time. Objects alive at the same time share
// the one value, so the first to be destroyed ends the fixed time for the others too.
FakeNow::~FakeNow() {
  std::lock_guard lock(g_clock_mu);
  g_fixed.reset();
}
void FakeNow::Set(TimePoint t) {
  std::lock_guard lock(g_clock_mu);
  g_fixed = t;
}

std::string FormatLocal(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}"), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatLocalDate(TimePoint t) {
  std::tm tm = localTm(t);
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d}"), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

LocalFields LocalFieldsOf(TimePoint t) {
  std::tm tm = localTm(t);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Checks the fields before converting them. Valid fields can still fail to convert, and that case
// has a message of its own.
Result<TimePoint> LocalFromFields(int year, int month, int day, int hour, int minute, int second) {
  if (!civil::ValidFields(year, month, day, hour, minute, second)) {
    return Failf("invalid date {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour,
                 minute, second);
  }
  auto tt = civil::LocalSeconds(year, month, day, hour, minute, second);
  if (!tt) return Failf("time out of range: {:04d}-{:02d}-{:02d}", year, month, day);
  return std::chrono::system_clock::from_time_t(*tt);
}

Result<TimePoint> UTCFromFields(int year, int month, int day, int hour, int minute, int second) {
  if (!civil::ValidFields(year, month, day, hour, minute, second)) {
    return Failf("invalid date {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour,
                 minute, second);
  }
  // UTC needs no zone rules, so the seconds are added up directly: one day after the epoch at
  // 00:00:01 is 86400 + 1 = 86401.
  int64_t secs = civil::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  return TimePoint(std::chrono::seconds(secs));
}

Result<TimePoint> ParseLocal(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test comes first and makes the fixed positions after it valid to read. The fields are
  // set once the whole condition has turned out false, so they are used only after that.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' ||
      !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return Failf("cannot parse time \"{}\" as YYYY-MM-DD HH:MM:SS", s);
  }
  return LocalFromFields(y, mo, d, h, mi, se);
}

Result<TimePoint> ParseLocalDate(std::string_view s) {
  int y, mo, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) ||
      !digits(s, 8, 2, d)) {
    return Failf("cannot parse date \"{}\" as YYYY-MM-DD", s);
  }
  return LocalFromFields(y, mo, d, 0, 0, 0);
}

TimePoint AddDays(TimePoint t, int days) {
  std::tm tm = localTm(t);
  // Moves the calendar day and keeps the time of day, which is not the same as adding 24 hours
  // when the clocks change. mktime carries over month ends: January 31 plus 1 is day 32, which
  // becomes February 1. A negative count works the same way.
  tm.tm_mday += days;
  // Lets mktime work out whether summer time applies on the new day; the old day's flag could move
  // the result by an hour.
  tm.tm_isdst = -1;
  std::time_t tt = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(tt);
}

std::string FormatRFC3339UTC(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format(FMT_COMPILE("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z"), tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FormatRFC3339Local(TimePoint t) {
  std::tm tm = localTm(t);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before dividing so that it is written once: -12600 seconds gives 3 and
    // 30, hence "-03:30".
    off = std::labs(off);
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  auto bad = [&] { return Failf("cannot parse \"{}\" as RFC 3339 time", s); };
  // 19 characters of date and time and at least one for the zone, which is required.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':' || !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) ||
      !digits(s, 11, 2, h) || !digits(s, 14, 2, mi) || !digits(s, 17, 2, se)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the first fraction digit in nanoseconds: ".25" adds 200000000 and 50000000.
    // After nine digits the weight is 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The exact length is tested first, so the reads at fixed distances after the sign stay inside
    // s.
    if (pos + 6 != s.size() || s[pos + 3] != ':' || !digits(s, pos + 1, 2, oh) ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  auto base = UTCFromFields(y, mo, d, h, mi, se);
  // Replaces the message about invalid fields with one that quotes the whole input.
  if (!base) return bad();
  // Local time is UTC plus the offset, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  // The fraction is cut to the resolution of TimePoint.
  return *base - std::chrono::seconds(offset) +
         std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned to cover the most negative value.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto fraction = [](uint64_t v, int digitsCount) {
    // v holds a value with `digitsCount` fractional digits; trailing zeros dropped.
    std::string whole = std::to_string(v / static_cast<uint64_t>(std::pow(10, digitsCount)));
    uint64_t frac = v % static_cast<uint64_t>(std::pow(10, digitsCount));
    if (frac == 0) return whole;
    // Padding on the left keeps the zeros after the point: 1050 with 3 digits has frac 50, written
    // "050", and gives "1.05".
    std::string f = fmt::format("{:0{}d}", frac, digitsCount);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return whole + "." + f;
  };
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1.
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = fraction(u, 3) + "µs";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    // Splits off whole minutes of 60000000000 ns. 3661.5 seconds is 61 minutes and 1.5 seconds,
    // written "1h1m1.5s". Minutes are kept once there are hours, so one hour is "1h0m0s".
    uint64_t secsNanos = u % 60000000000ULL;
    uint64_t totalMinutes = u / 60000000000ULL;
    std::string secs = fraction(secsNanos, 9) + "s";
    if (totalMinutes == 0) {
      out = secs;
    } else {
      uint64_t hours = totalMinutes / 60;
      uint64_t minutes = totalMinutes % 60;
      out = (hours > 0 ? std::to_string(hours) + "h" : std::string()) + std::to_string(minutes) + "m" +
            secs;
    }
  }
  return neg ? "-" + out : out;
}

// Reads one sign for the whole text and then adds up pairs of number and unit. Units may come in
// any order and may repeat: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9 ns.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto bad = [&] { return Failf("invalid duration \"{}\"", text); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit; this runs after the sign is removed, so "-0"
  // passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    // One digit on either side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!any) return bad();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, so a blank after it becomes part of it and
    // makes it unknown.
    size_t j = 0;
    while (j < s.size() && !(s[j] >= '0' && s[j] <= '9') && s[j] != '.') ++j;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Failf("missing unit in duration \"{}\"", text);
    else return Failf("unknown unit \"{}\" in duration \"{}\"", unit, text);
    total += value * mult;
  }
  // Tests the magnitude before the sign is applied, and before the conversion, whose result would
  // not be defined for a value that does not fit.
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
    return Failf("invalid duration \"{}\"", text);
  }
  // Rounds to the nearest nanosecond, because decimal fractions such as 0.1 are not exact in
  // binary and cutting could lose one.
  auto n = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -n : n);
}

}  // namespace qv
