// The detection pass: every enabled rule evaluated at one reference time, one
// verdict per address, whitelisted addresses and classified visitors below
// their higher bar passed over, blocks written to malicious_ip with escalating
// durations, per-rule tallies in rule_hit_log, and one BlockEvent per new or
// renewed block.
//
// The pass runs on its caller's thread, opens no transaction and keeps nothing
// between runs: each statement commits by itself, so a failure part-way keeps
// the rows written so far (and reports them in the result).
//
// Reference times are wall-clock readings (rules::WallTime), the form of the
// log tables' time text: GetReferenceTime gives one, rules::ParseWallTime
// reads one from text and rules::WallTimeOf takes the local reading of an
// instant. Windows, expiries and every time written are calendar arithmetic
// on that reading, so the texts written match the log rows digit for digit.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/rules/rules.h"
#include "internal/store/store.h"

namespace qv::analyzer {

using rules::WallTime;

// One new block or re-offence.
struct BlockEvent {
  std::string IP;
  std::string RuleCode;      // the rule that decided the verdict
  std::string RuleName;      // that rule's rule_name as stored (not its display text)
  std::string Severity;      // the address's severity in this pass
  int32_t OffenseCount = 0;  // after this block; 1 for a first block

  bool operator==(const BlockEvent&) const = default;
};

// JSON keys "ip", "rule_code", "rule_name", "severity", "offense_count".
void to_json(nlohmann::json& j, const BlockEvent& e);
void from_json(const nlohmann::json& j, BlockEvent& e);

// The outcome of one pass.
struct RunResult {
  std::string RefTime;             // "YYYY-MM-DD HH:MM:SS"; empty when there was none
  int New = 0;                     // addresses blocked for the first time
  int Reoffense = 0;               // addresses whose earlier block had ended, blocked again
  int Updated = 0;                 // addresses already blocked whose row was refreshed
  int WhitelistSkipped = 0;        // passed over: whitelisted or below their class bar
  std::vector<BlockEvent> Events;  // new blocks and re-offences, in processing order
};

// The newest request time held in access_log, denied_log and auth_fail_log,
// never later than the host's current wall-clock time (a row stamped in the
// future would otherwise move every window past the present). nullopt when no
// table holds a readable time. The error is always none: an unreadable table
// is passed over.
Result<std::optional<WallTime>> GetReferenceTime(store::DB& db);

// One pass at the reference time of GetReferenceTime. With no log data it logs
// a warning and returns success with an empty result. `out` is filled as far
// as the pass got, also when it fails.
Status Run(store::DB& db, const config::Config& cfg, RunResult& out);

// One pass at the given reference time; nullopt is an error. Against an
// address stored as "unblocked" with its unblocked_at, the rules count only
// the rows stamped after the unblock (its evidence and sources too): the rows
// an operator overruled never block it again.
Status RunAt(store::DB& db, const config::Config& cfg, std::optional<WallTime> ref, RunResult& out);

// Up to three lines of evidence for an address from [ref - window, ref]:
// access_log (failed and redirected requests first, newest first),
// denied_log and auth_fail_log. With `after`, only rows stamped later than it.
Result<std::string> FetchEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes,
                                  std::optional<WallTime> after = std::nullopt);
Result<std::string> FetchDeniedEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes,
                                        std::optional<WallTime> after = std::nullopt);
Result<std::string> FetchAuthEvidence(store::DB& db, std::string_view ip, WallTime ref, int windowMinutes,
                                      std::optional<WallTime> after = std::nullopt);

// The distinct non-empty sources of the address's rows in the rule's log table
// over the window (past `after`, as above), sorted and joined by ",". Those of
// access rows over a whole window come from the counts the day-long rules
// keep when these hold the window.
Result<std::string> FetchEvidenceSources(store::DB& db, std::string_view ip, std::string_view ruleCode, WallTime ref,
                                         int windowMinutes, std::optional<WallTime> after = std::nullopt);

// The union of two comma-separated source sets: trimmed, without empty items
// or duplicates, sorted by bytes, joined by ",".
std::string MergeSources(std::string_view stored, std::string_view found);

}  // namespace qv::analyzer
