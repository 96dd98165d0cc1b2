// Local and UTC instants from calendar fields.
//
// mktime costs a zone lookup per call; log lines come in time order, so the
// instant of each minute is cached per thread and the seconds added to it.
// The cache is keyed by the zone's names and offset as well, so a process
// that switches TZ (and calls tzset, which mktime also does) gets fresh
// answers.

#include <time.h>

#include <cstdint>
#include <ctime>

#include "internal/base/civil.h"
#include "internal/collector/parse_internal.h"

namespace qv::collector {

namespace {

struct ZoneStamp {
  const char* std_name;
  const char* dst_name;
  long offset;
  int has_dst;
  bool operator==(const ZoneStamp&) const = default;
};

ZoneStamp currentZone() { return {tzname[0], tzname[1], timezone, daylight}; }

struct MinuteCache {
  int64_t key = -1;
  std::time_t base = 0;
  ZoneStamp zone{};
};
thread_local MinuteCache t_minute;

struct YearCache {
  std::time_t second = -1;
  int year = 0;
  ZoneStamp zone{};
};
thread_local YearCache t_year;

}  // namespace

std::optional<TimePoint> localTime(int year, int month, int day, int hour, int minute, int second) {
  if (!civil::ValidFields(year, month, day, hour, minute, second)) return std::nullopt;
  const int64_t key = ((((int64_t{year} * 13 + month) * 32 + day) * 24 + hour) * 60) + minute;
  if (t_minute.key != key || !(t_minute.zone == currentZone())) {
    auto t = civil::LocalSeconds(year, month, day, hour, minute, 0);
    if (!t) return std::nullopt;
    t_minute.key = key;
    t_minute.base = *t;
    t_minute.zone = currentZone();
  }
  return std::chrono::system_clock::from_time_t(t_minute.base) + std::chrono::seconds(second);
}

std::optional<TimePoint> utcTime(int year, int month, int day, int hour, int minute, int second) {
  if (!civil::ValidFields(year, month, day, hour, minute, second)) return std::nullopt;
  int64_t secs = civil::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  return TimePoint(std::chrono::seconds(secs));
}

int localYear(TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (t_year.second != tt || !(t_year.zone == currentZone())) {
    std::tm tm{};
    localtime_r(&tt, &tm);
    t_year.second = tt;
    t_year.year = tm.tm_year + 1900;
    t_year.zone = currentZone();
  }
  return t_year.year;
}

int monthNumber(std::string_view name) {
  if (name.size() != 3) return 0;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  char lower[3];
  for (int i = 0; i < 3; ++i) {
    char c = name[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  std::string_view l(lower, 3);
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == l) return i + 1;
  }
  return 0;
}

}  // namespace qv::collector
