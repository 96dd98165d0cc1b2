// Update markers kept in the settings table, shared by the console, the
// update child process and the service; each is one row replaced whole,
// without a lock (the last write wins). Times are seconds since 1970 UTC
// written in decimal. Without a handle every operation does nothing and
// returns the empty result; a failed read reads as an absent marker, and
// failed writes are ignored.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/timetext.h"
#include "internal/store/store.h"

namespace qv::updateops {

// How long a marker counts after its time: 15 minutes (a time in the future
// counts).
inline constexpr int64_t kMarkerSeconds = 15 * 60;

// The target version of the update recorded in "update.in_progress" (target,
// one blank, start time) when it started at most 15 minutes ago; otherwise,
// or when the row cannot be read or understood, "".
std::string UpdateRunning(store::DB* db, const Clock& clock = SystemClock());
// Empties "update.in_progress" when it holds anything.
void ClearUpdateRunning(store::DB* db);

// The probe token of "update.probe_token" (token, one blank, the time it was
// made or last renewed): renewed and returned while valid, else a new one of
// 32 lower-case hexadecimal characters; "" when the random source fails.
std::string EnsureProbeToken(store::DB* db, const Clock& clock = SystemClock());
// True when presented is not empty, the stored token is valid and the two are
// equal (compared in constant time).
bool ProbeTokenValid(store::DB* db, std::string_view presented, const Clock& clock = SystemClock());

// A stored probe token cut at its first blank.
struct ProbeToken {
  std::string token;
  int64_t at = 0;
  bool valid = false;  // a token, a decimal time, at most 15 minutes old
};
ProbeToken splitProbeToken(std::string_view stored, const Clock& clock = SystemClock());
void saveProbeToken(store::DB* db, std::string_view token, const Clock& clock = SystemClock());

// Records why the last update attempt gave nothing in
// "update.last_attempt_error" (time, one blank, text). The text is trimmed;
// an empty one records nothing; one longer than 500 bytes is cut at the last
// character boundary within 500 bytes and "…" is appended.
void RecordAttemptError(store::DB* db, std::string_view text, const Clock& clock = SystemClock());
// The recorded text while it is at most 15 minutes old, else "".
std::string LastAttemptError(store::DB* db, const Clock& clock = SystemClock());
// Empties "update.last_attempt_error" when it holds anything.
void ClearAttemptError(store::DB* db);

}  // namespace qv::updateops
