// The record of every sync pass's outcome: the durable "blocker." settings,
// the standing warnings, the syslog lines and the alert mail decision of the
// scheduled sync.
#include <charconv>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/internal.h"
#include "internal/standing/standing.h"
#include "internal/syslogsink/syslogsink.h"

namespace qv::blocker {

namespace {

constexpr std::string_view kLastSuccess = "blocker.last_success_at";
constexpr std::string_view kLastError = "blocker.last_error";
constexpr std::string_view kUnenforced = "blocker.unenforced_targets";
// Moved by scheduled runs and aborted scheduled passes; a failed manual pass leaves it alone,
// while a success of either kind writes it back to 0.
constexpr std::string_view kConsecutive = "blocker.consecutive_failures";
// Holds "1" from the failure alert until a scheduled success reports the recovery; another value
// reads as no alert out.
constexpr std::string_view kAlerted = "blocker.alerted";

// A failure alert goes out at this many failed scheduled runs in a row.
constexpr int64_t kAlertAfter = 3;
// Rows of not-enforced targets listed in the failure alert.
constexpr size_t kMailRows = 10;

// The text of the failed outcome's error: the batch's, else the first failure's.
std::string errorText(const FillResult& o) {
  // A batch error covers the whole pass, so it outranks the listed failures. With neither present
  // the text is empty even for a failed outcome.
  if (!o.BatchErr.empty()) return o.BatchErr;
  if (!o.Failures.empty()) return o.Failures.front().Err;
  return "";
}

}  // namespace

// Does nothing without a database, and drops the result of a failed save so that the rest of the
// outcome is still recorded and announced.
void putSetting(store::DB* db, std::string_view name, std::string_view value) {
  if (db) (void)config::SaveSetting(*db, name, value);
}

// The whole trimmed text must be one number that fits int64_t: " 7 " gives 7, while "7x", "many",
// an empty text or an overflowing number give def.
int64_t atoiOr(std::string_view text, int64_t def) {
  text = TrimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return def;
  return v;
}

SyncRecord SyncState(store::DB* db) {
  return {
      .LastSuccess = settingValue(db, kLastSuccess),
      .LastError = settingValue(db, kLastError),
      .UnenforcedTargets = atoiOr(settingValue(db, kUnenforced), 0),
      .ConsecutiveFailures = atoiOr(settingValue(db, kConsecutive), 0),
      .Alerted = settingValue(db, kAlerted) == "1",
  };
}

// Each branch writes both warning slots, an empty key clearing one, so a warning from the previous
// pass cannot outlast a changed result. lastSuccess has to be the time on record before this pass.
void AnnounceResult(const FillResult& outcome, std::string_view lastSuccess) {
  const int64_t missing = outcome.Wanted - outcome.Applied;
  if (outcome.Failed()) {
    if (lastSuccess.empty()) {
      standing::Set(standing::kSyncFailed, kKeySyncFailedNever, {missing});
    } else {
      standing::Set(standing::kSyncFailed, kKeySyncFailed, {missing, std::string(lastSuccess)});
    }
    standing::Set(standing::kDegraded, "");
    log::Printf("ERROR [blocker] firewall sync failed: {} of {} targets NOT enforced (mode {})", missing,
                outcome.Wanted, outcome.Mode);
  } else if (outcome.Degraded()) {
    standing::Set(standing::kSyncFailed, "");
    standing::Set(standing::kDegraded, kKeyDegraded);
    log::Printf("WARNING [blocker] firewall sync succeeded in degraded mode {}", outcome.Mode);
  } else {
    standing::Set(standing::kSyncFailed, "");
    standing::Set(standing::kDegraded, "");
  }
}

// The head line counts targets as Wanted minus Applied, while the list below counts failure
// entries, so the two numbers may differ: 300 wanted and 12 applied give 288 whatever the length
// of the list.
std::string failureMail(const FillResult& o, std::string_view lastSuccess, int64_t consecutiveFailures) {
  std::string b = fmt::format("{} of {} blocked targets are NOT in the firewall.\n\n", o.Wanted - o.Applied, o.Wanted);
  if (lastSuccess.empty()) b += "This host has never completed a sync successfully.\n";
  else b += fmt::format("Last successful sync: {}\n", lastSuccess);
  b += fmt::format("Consecutive failed scheduled runs: {}\n", consecutiveFailures);
  if (o.Mode.empty()) {
    b += "Backend mode: none (the pass ended before any backend ran)\n";
  } else {
    b += fmt::format("Backend mode: {} ({} reporting)\n", o.Mode, o.Granularity);
  }
  if (!o.BatchErr.empty()) b += fmt::format("Error: {}\n", o.BatchErr);
  if (o.Granularity == "all-or-nothing") {
    b += "\nThis backend loads its rules in one command, so it cannot say which entry was refused.\n";
  }
  if (!o.Failures.empty()) {
    b += "\nTargets not enforced (first 10):\n";
    // Stops at the shorter of the list and kMailRows: 12 failures print indexes 0 to 9 and then
    // "... and 2 more".
    for (size_t i = 0; i < o.Failures.size() && i < kMailRows; ++i) {
      const auto& f = o.Failures[i];
      // The widths are minimums: a longer target or class shifts the columns after it and is not
      // cut.
      b += fmt::format("  {:<20} {:<4} covers {:<4} {:<14} {}\n", f.Target, f.Direction, f.Covers, f.Class, f.Err);
    }
    if (o.Failures.size() > kMailRows) b += fmt::format("  ... and {} more\n", o.Failures.size() - kMailRows);
  }
  b += "\nCheck with: quorvane blockcheck\n";
  return b;
}

SyncAlert RecordSyncOutcome(store::DB* db, const FillResult& outcome, std::string_view trigger, const Clock& clock) {
  // The clock is read once, so the success time, the table rows and the recovery mail of one pass
  // carry the same time.
  const std::string now = FormatLocal(clock());
  // The earlier state is read before anything is written, because the warning, the mail and the
  // new count all depend on what the previous pass left.
  const std::string prevSuccess = settingValue(db, kLastSuccess);
  const bool alerted = settingValue(db, kAlerted) == "1";
  const int64_t prevCount = atoiOr(settingValue(db, kConsecutive), 0);
  const bool scheduled = trigger == "scheduled";

  AnnounceResult(outcome, prevSuccess);
  putSetting(db, kUnenforced, fmt::format("{}", outcome.Wanted - outcome.Applied));
  recordUnenforced(db, outcome, now);
  // A backend that loaded nothing leaves the objects of the one before it
  // the ones in force: the earlier mechanism stays on record.
  if (!outcome.Backend.empty() && outcome.BatchErr.empty()) putSetting(db, kLastBackendSetting, outcome.Backend);

  if (outcome.Failed()) {
    const std::string err = errorText(outcome);
    putSetting(db, kLastError, err);
    (void)syslogsink::System().Err(fmt::format("firewall sync failed: {} of {} targets NOT enforced ({})",
                                               outcome.Wanted - outcome.Applied, outcome.Wanted, err));
    // A manual failure has updated the warnings, the error and the table by now, but it neither
    // counts towards an alert nor sends one.
    if (!scheduled) return {};
    const int64_t count = prevCount + 1;
    putSetting(db, kConsecutive, fmt::format("{}", count));
    // With no alert out, runs 1 and 2 stay silent, run 3 sends, and run 4 is held back by the
    // flag. Without a database the count restarts from 0 on each call, so it stays at 1 and no
    // alert is due.
    if (alerted || count < kAlertAfter) return {};
    putSetting(db, kAlerted, "1");
    return {true, "Quorvane: firewall sync FAILING", failureMail(outcome, prevSuccess, count)};
  }

  // A degraded pass lands here too, since its targets are all enforced; it differs by the notice
  // below.
  putSetting(db, kLastSuccess, now);
  putSetting(db, kLastError, "");
  putSetting(db, kConsecutive, "0");
  if (outcome.Degraded()) {
    (void)syslogsink::System().Notice(
        fmt::format("firewall sync degraded: {} targets enforced by {} writes", outcome.Applied, outcome.Mode));
  }
  // A manual success leaves the flag at "1", so the recovery mail waits for the next scheduled
  // success.
  if (!alerted || !scheduled) return {};
  putSetting(db, kAlerted, "0");
  return {true, "Quorvane: firewall sync recovered",
          fmt::format("The firewall is holding all {} targets again as of {}.\n\nBackend mode: {}\n", outcome.Wanted,
                      now, outcome.Mode)};
}

// Counts and alerts as RecordSyncOutcome does, for a pass that has no result. The number of
// missing targets is the one the last recorded pass stored, and that setting and the table stay as
// they are.
SyncAlert RecordSyncAborted(store::DB* db, std::string_view err, std::string_view trigger) {
  const std::string prevSuccess = settingValue(db, kLastSuccess);
  const bool alerted = settingValue(db, kAlerted) == "1";
  const int64_t prevCount = atoiOr(settingValue(db, kConsecutive), 0);
  const int64_t missing = atoiOr(settingValue(db, kUnenforced), 0);

  if (prevSuccess.empty()) {
    standing::Set(standing::kSyncFailed, kKeySyncFailedNever, {missing});
  } else {
    standing::Set(standing::kSyncFailed, kKeySyncFailed, {missing, prevSuccess});
  }
  standing::Set(standing::kDegraded, "");
  log::Printf("ERROR [blocker] firewall sync failed before the backend ran: {}", err);
  putSetting(db, kLastError, err);
  (void)syslogsink::System().Err(fmt::format("firewall sync failed before the backend ran: {}", err));
  if (trigger != "scheduled") return {};
  const int64_t count = prevCount + 1;
  putSetting(db, kConsecutive, fmt::format("{}", count));
  if (alerted || count < kAlertAfter) return {};
  putSetting(db, kAlerted, "1");
  // Mode and Granularity stay unset, which makes failureMail print the "none" backend line and
  // leave out the one-command paragraph.
  FillResult shown{.Wanted = missing, .BatchErr = std::string(err)};
  return {true, "Quorvane: firewall sync FAILING", failureMail(shown, prevSuccess, count)};
}

}  // namespace qv::blocker
