// Helpers shared by the fuzz targets: invariants that must hold for any
// input, checked with a trap so libFuzzer reports them as crashes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/collector/records.h"

namespace qv::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s [%.*s]\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

inline bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (r == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// A field of a record is never longer than its column allows.
inline void checkCut(std::string_view field, size_t max, const char* name) {
  check(RuneCount(field) <= max, name, field);
}

inline void checkRecord(const collector::Record& r) {
  checkCut(r.Vhost, 100, "Vhost");  // the caller's fallback here is short
  checkCut(r.ClientIP, 45, "ClientIP");
  checkCut(r.Method, 10, "Method");
  checkCut(r.Path, 500, "Path");
  checkCut(r.PathNorm, 500, "PathNorm");
  checkCut(r.QueryString, 500, "QueryString");
  checkCut(r.Protocol, 20, "Protocol");
  checkCut(r.Referer, 500, "Referer");
  checkCut(r.UserAgent, 400, "UserAgent");
  check(validUTF8(r.PathNorm), "PathNorm is valid UTF-8", r.PathNorm);
  check(!r.ClientIP.empty(), "ClientIP set");
  check(r.BytesSent >= 0, "BytesSent not negative");
}

}  // namespace qv::fuzz
