/*
 * Keeps the passing state of a program update in three settings rows, which hold a text and a time
 * in seconds parted by a blank. Readers cut the row with split() and ignore it once its time is
 * more than kMarkerSeconds old, so a marker left behind lapses by itself. Markers are cleared by
 * writing an empty text. The in-progress row is written by Ops::markUpdating in the same format,
 * so the two have to change together.
 */
#include "internal/updateops/updateops.h"

#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/config/config.h"

namespace qv::updateops {

namespace {

constexpr std::string_view kInProgress = "update.in_progress";
constexpr std::string_view kProbeToken = "update.probe_token";
constexpr std::string_view kAttemptError = "update.last_attempt_error";
constexpr size_t kMaxAttemptErrorBytes = 500;

int64_t nowSeconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

// A marker's value cut at its first blank into its two parts, the time part
// read as a decimal number.
struct Marker {
  std::string_view head, tail;
  std::optional<int64_t> time;
};
// The time leads in the error row because its text may contain blanks; in the other rows it comes
// last. A value with no blank has no time and is later treated as stale.
Marker split(std::string_view value, bool timeFirst) {
  auto blank = value.find(' ');
  if (blank == std::string_view::npos) return {value, {}, std::nullopt};
  Marker m{value.substr(0, blank), value.substr(blank + 1), std::nullopt};
  m.time = ParseDecimal(timeFirst ? m.head : m.tail);
  return m;
}

// At most kMarkerSeconds before now (later times count too).
bool current(int64_t at, const Clock& clock) { return at >= nowSeconds(clock) - kMarkerSeconds; }

void save(store::DB* db, std::string_view name, std::string_view value) {
  (void)config::SaveSetting(*db, name, value);
}

void clear(store::DB* db, std::string_view name) {
  // An absent or empty row is left alone, which saves a write.
  if (!db || config::SettingRow(db, name).value_or("").empty()) return;
  save(db, name, "");
}

}  // namespace

std::string UpdateRunning(store::DB* db, const Clock& clock) {
  const std::string text = config::SettingRow(db, kInProgress).value_or("");
  Marker m = split(text, false);
  if (m.head.empty() || !m.time || !current(*m.time, clock)) return "";
  return std::string(m.head);
}

void ClearUpdateRunning(store::DB* db) { clear(db, kInProgress); }

// The token is returned even when it is stale; callers have to look at valid before they use it.
ProbeToken splitProbeToken(std::string_view stored, const Clock& clock) {
  Marker m = split(stored, false);
  ProbeToken t{std::string(m.head), m.time.value_or(0), false};
  t.valid = !m.head.empty() && m.time && current(*m.time, clock);
  return t;
}

void saveProbeToken(store::DB* db, std::string_view token, const Clock& clock) {
  if (!db) return;
  save(db, kProbeToken, fmt::format("{} {}", token, nowSeconds(clock)));
}

// A valid token is kept and its time renewed, so one in use does not change; otherwise 16 random
// bytes make a new one. Returns an empty text without a database or when sodium cannot start.
std::string EnsureProbeToken(store::DB* db, const Clock& clock) {
  if (!db) return "";
  ProbeToken t = splitProbeToken(config::SettingRow(db, kProbeToken).value_or(""), clock);
  if (!t.valid) {
    if (::sodium_init() < 0) return "";
    unsigned char raw[16];
    ::randombytes_buf(raw, sizeof raw);
    char hex[2 * sizeof raw + 1];
    ::sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    t.token = hex;
  }
  saveProbeToken(db, t.token, clock);
  return t.token;
}

bool ProbeTokenValid(store::DB* db, std::string_view presented, const Clock& clock) {
  if (!db || presented.empty()) return false;
  ProbeToken t = splitProbeToken(config::SettingRow(db, kProbeToken).value_or(""), clock);
  // The token is the probe's only credential: compare without a timing signal.
  return t.valid && t.token.size() == presented.size() &&
         ::sodium_memcmp(t.token.data(), presented.data(), presented.size()) == 0;
}

void RecordAttemptError(store::DB* db, std::string_view text, const Clock& clock) {
  if (!db) return;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return;
  std::string kept(t);
  // The limit applies before the ellipsis is added, so a cut text can be a few bytes longer than
  // 500.
  if (t.size() > kMaxAttemptErrorBytes) kept = CutBytes(t, kMaxAttemptErrorBytes) + "…";
  save(db, kAttemptError, fmt::format("{} {}", nowSeconds(clock), kept));
}

std::string LastAttemptError(store::DB* db, const Clock& clock) {
  const std::string value = config::SettingRow(db, kAttemptError).value_or("");
  Marker m = split(value, true);
  // "1800000000 the child refused" gives back "the child refused" while the time is fresh. A row
  // emptied by ClearAttemptError() has no tail and gives nothing.
  if (m.tail.empty() || !m.time || !current(*m.time, clock)) return "";
  return std::string(m.tail);
}

void ClearAttemptError(store::DB* db) { clear(db, kAttemptError); }

}  // namespace qv::updateops
