// The authentication-log parser and the sniffer's looser test.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/collector/parse_internal.h"
#include "internal/collector/parsers.h"

using namespace qv::collector;
using qv::fuzz::check;
using qv::fuzz::checkCut;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // A fixed reference time in late February of a leap year, so that year
  // inference meets both year boundaries and 29 February.
  const TimePoint now = TimePoint(std::chrono::seconds(1709164800));  // 2024-02-29 00:00 UTC
  AuthFailRecord r;
  if (ParseAuthLine(in, now, r)) {
    checkCut(r.ClientIP, 45, "ClientIP");
    checkCut(r.User, 100, "User");
    checkCut(r.Method, 30, "Method");
    checkCut(r.Detail, 300, "Detail");
    checkCut(r.Source, 20, "Source");
    check(!r.ClientIP.empty() && r.ClientIP != "127.0.0.1" && r.ClientIP != "::1", "ClientIP usable", r.ClientIP);
    check(r.ReqTime.time_since_epoch() % std::chrono::seconds(1) == std::chrono::nanoseconds(0),
          "whole seconds");
    check(r.Method == "password" || r.Method == "publickey" || r.Method == "keyboard-interactive/pam" ||
              r.Method == "preauth" || r.Method == "pam",
          "known method", r.Method);
  } else {
    check(r == AuthFailRecord{}, "a rejected line leaves the empty record");
  }
  if (auto parts = splitSyslog(in, now)) {
    (void)isAuthDaemon(parts->program);
    (void)isAuthMessage(parts->message);
  }
  return 0;
}
