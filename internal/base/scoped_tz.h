// Sets the process's time zone (TZ) for the life of the object and puts the
// previous one back afterwards. For tests of code that reads local time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace qv {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qv
