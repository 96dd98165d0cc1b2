// Test helper: one access-log line in the combined format, stamped with the
// current second in UTC, for tests and benchmarks that write logs for the
// built program to collect.
#pragma once

#include <ctime>
#include <string>

namespace qv::testing {

inline std::string CombinedLine(const std::string& ip, const std::string& path, int status, const std::string& ua) {
  char when[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &tm);
  return ip + " - - [" + when + "] \"GET " + path + " HTTP/1.1\" " + std::to_string(status) + " 512 \"-\" \"" + ua +
         "\"\n";
}

}  // namespace qv::testing
