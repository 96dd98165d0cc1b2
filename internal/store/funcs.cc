// The SQL time functions. They read the program's own clock (qv::Now), never
// the engine's: on some 32-bit ARM hosts the engine's clock reads 1970.
#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/timetext.h"
#include "internal/store/store.h"

namespace qv::store {

namespace {

// Counts beyond this many days are refused rather than overflowing the calendar.
constexpr int64_t kMaxDays = 3'000'000;

void resultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// Converts a function argument to an integer: integers as they are, reals
// truncated toward zero, decimal text with an optional sign.
Result<int64_t> toInt(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return sqlite3_value_int64(v);
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(v);
      if (!(d > -9.2e18 && d < 9.2e18)) return Failf("number out of range: {}", d);
      return static_cast<int64_t>(d);
    }
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
      std::string_view s(p, static_cast<size_t>(sqlite3_value_bytes(v)));
      std::string_view digits = s;
      if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (s[0] == '+' && !digits.empty() && digits[0] == '-')) {
        if (ec == std::errc::result_out_of_range) return Failf("parse \"{}\": value out of range", s);
        return Failf("parse \"{}\": invalid syntax", s);
      }
      return n;
    }
    case SQLITE_NULL:
      return Fail("expected a number, got NULL");
    default:
      return Fail("expected a number, got blob");
  }
}

void qvNow(sqlite3_context* ctx, int, sqlite3_value**) { resultText(ctx, FormatLocal(Now())); }

void qvAgo(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto n = toInt(argv[0]);
  if (!n) {
    sqlite3_result_error(ctx, n.error().message().c_str(), -1);
    return;
  }
  if (*n > kMaxDays || *n < -kMaxDays) {
    sqlite3_result_error(ctx, "day count out of range", -1);
    return;
  }
  resultText(ctx, FormatLocal(AddDays(Now(), static_cast<int>(-*n))));
}

void qvAgoMinutes(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto n = toInt(argv[0]);
  if (!n) {
    sqlite3_result_error(ctx, n.error().message().c_str(), -1);
    return;
  }
  if (*n > kMaxDays * 1440 || *n < -kMaxDays * 1440) {
    sqlite3_result_error(ctx, "minute count out of range", -1);
    return;
  }
  resultText(ctx, FormatLocal(Now() - std::chrono::seconds(*n * 60)));
}

}  // namespace

int registerRows(sqlite3* db);  // rows.cc

namespace {

int registerOn(sqlite3* db, char** err, const sqlite3_api_routines*) {
  if (int rc = registerRows(db); rc != SQLITE_OK) {
    if (err) *err = sqlite3_mprintf("register qv_rows: %s", sqlite3_errmsg(db));
    return rc;
  }
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  } fns[] = {{"qv_now", 0, qvNow}, {"qv_ago", 1, qvAgo}, {"qv_ago_minutes", 1, qvAgoMinutes}};
  for (const auto& f : fns) {
    int rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                        f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      if (err) *err = sqlite3_mprintf("register %s: %s", f.name, sqlite3_errmsg(db));
      return rc;
    }
  }
  return SQLITE_OK;
}

}  // namespace

Status RegisterFunctions() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    // The engine's memory statistics take a lock on every allocation; nothing
    // here reads them. Only possible before the engine is first used.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    rc = sqlite3_auto_extension(reinterpret_cast<void (*)()>(
        reinterpret_cast<void*>(&registerOn)));
  });
  if (rc != SQLITE_OK) return Failf("register qv_now: {}", sqlite3_errstr(rc));
  return {};
}

}  // namespace qv::store
