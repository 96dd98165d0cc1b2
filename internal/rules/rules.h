// The vocabulary of detection: the rule record as stored in detect_rules, the
// parsed rule parameters, the factory defaults of rules R1 to R15, the display
// texts of rules, block origins, log categories and log sources, severity
// ranks, escalating block durations, the whitelist test, and the one SQL
// query per rule (DetectRule) that the detection pass runs.
//
// The tables are built on first use and only read afterwards, so any number of
// threads may read them. Display texts are catalog keys (Traditional Chinese);
// callers translate them with i18n::T.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/store/store.h"

namespace qv::rules {

// ---------------------------------------------------------------------------
// Wall-clock time.
//
// Log rows carry the host's local wall-clock reading as "YYYY-MM-DD HH:MM:SS"
// text. Detection works on that reading itself, without a zone: windows and
// expiries are plain calendar arithmetic on it, so the reference time written
// back is the newest stored text digit for digit.
using WallTime = std::chrono::local_seconds;

// "YYYY-MM-DD HH:MM:SS".
std::string FormatWallTime(WallTime t);
// Reads "YYYY-MM-DD HH:MM:SS" exactly (nineteen characters, a real date and
// time of day); nullopt for anything else.
std::optional<WallTime> ParseWallTime(std::string_view text);
// The host's local wall-clock reading of an instant (TZ decides).
WallTime WallTimeOf(TimePoint t);

// ---------------------------------------------------------------------------
// Records.

// One row of detect_rules as loaded.
struct Rule {
  std::string Code;  // "R1" .. "R15"
  std::string Name;  // rule_name as stored (not the display text)
  bool Enabled = false;
  int32_t Threshold = 0;  // count an address must reach in the window
  int32_t WindowMinutes = 0;
  std::string Severity;  // "low", "medium" or "high"
  // The params JSON text, or the rule's DefaultParams text when the column is
  // NULL or empty (empty when the code has none).
  std::string Params;
};

// The parsed parameters; every field is optional in the JSON text.
struct RuleParams {
  std::vector<std::string> Paths;             // "paths": R2, R6, R9, R10
  std::vector<std::string> UA;                // "ua": R3
  std::vector<std::string> ExcludeUA;         // "exclude_ua": R4, R11, R12, R13
  std::vector<std::string> Patterns;          // "patterns": R5
  std::vector<std::string> AdminVhosts;       // "admin_vhosts": R12, R13 (exact names)
  std::vector<std::string> ExcludePaths;      // "exclude_paths": R13 (raw path prefixes)
  std::optional<int32_t> BurstThreshold;      // "burst_threshold": R15
  std::optional<int32_t> BurstWindowMinutes;  // "burst_window_minutes": R15
  std::optional<int32_t> MaxSuccessPct;       // "max_success_pct": R1, R7, R12, R13

  // The value when present, else 10 failures and 5 minutes.
  int32_t burstThreshold() const { return BurstThreshold.value_or(10); }
  int32_t burstWindow() const { return BurstWindowMinutes.value_or(5); }
};

// The factory setting of one rule.
struct RuleDefault {
  bool Enabled = true;
  int32_t Threshold = 0;
  int32_t WindowMinutes = 0;
  std::string Severity;
};

template <typename V>
using Table = std::map<std::string, V, std::less<>>;

// ---------------------------------------------------------------------------
// Process-wide tables (read-only).

// Rule code -> log category: R1-R13 "web_access", R14 "web_error", R15 "ssh".
const Table<std::string>& RuleCategory();
// Log category -> display key ("web_access", "web_error", "ssh", "other").
const Table<std::string>& CategoryLabels();
// Log source -> display text ("apache", "nginx", "sshd", "ftpd", "" -> "未知").
const Table<std::string>& SourceLabels();
// Rule code -> factory default (equal to the schema's seed rows).
const Table<RuleDefault>& RuleDefaults();
// Rule code -> built-in parameter JSON, used when a rule's params column is
// NULL or empty. R1, R7, R8, R14 and R15 have none.
const Table<std::string>& DefaultParams();
// Display keys of R1 to R15 and of the block origins MANUAL, IMPORT, RF, GRL.
const Table<std::string>& RuleNames();

// "low" 1, "medium" 2, "high" 3; any other text (compared exactly) 0.
int SeverityRank(std::string_view severity);

// ---------------------------------------------------------------------------
// Small operations.

// The SourceLabels entry, or the source itself.
std::string SourceName(std::string_view source);
// The RuleNames entry, or the code itself.
std::string DisplayName(std::string_view code);
// b when it ranks strictly higher than a (both lower-cased for ranking), else
// a; the text returned is the argument as given.
std::string WorseSeverity(std::string_view a, std::string_view b);
// Block durations in days from "7,30,180,0": items split at commas, trimmed,
// read as decimal integers with an optional sign; unreadable items dropped;
// [30] when nothing remains. Zero and negative entries mean "no end".
std::vector<int> ParseEscalation(std::string_view text);
// Expiry of the n-th offence (counted from 1; below 1 counts as 1, past the end
// of the list takes its last entry): ref plus that many calendar days at the
// same clock time, or nullopt for a block without end (entry below 1). An
// empty list counts as [30].
std::optional<WallTime> ExpiresAtFor(int offence, const std::vector<int>& escalation, WallTime ref);
// True when the trimmed address is an IPv4 or IPv6 address that equals a
// whitelist entry or lies in an entry's CIDR network. Entries that are neither
// are skipped. An IPv4 address and its IPv4-mapped IPv6 form are the same.
bool IsWhitelisted(std::string_view address, const std::vector<std::string>& whitelist);

// ---------------------------------------------------------------------------
// Database.

// Every detect_rules row by code. A NULL or empty params takes DefaultParams.
Result<std::map<std::string, Rule>> LoadRules(store::DB& db);
// Every whitelist_ip.ip_cidr as stored.
Result<std::vector<std::string>> LoadWhitelist(store::DB& db);

// Parses a params text; an empty text takes the code's DefaultParams. Never
// fails: invalid JSON gives empty parameters, a field of the wrong type stays
// empty (a list keeps only its text items) while the other fields are read.
RuleParams parseParams(std::string_view code, std::string_view params);

// ---------------------------------------------------------------------------
// Rule evaluation.

// Client address -> the count the rule's query computed.
using Hits = std::map<std::string, int64_t>;

// Runs the query of rule `code` over the window [ref - WindowMinutes, ref]
// (both ends included) and returns every address that meets it. Empty, with no
// query run, for a code outside R1-R15 and for R12/R13 without admin hosts.
// A query or row failure is returned as it is.
// With `after`, only rows stamped later than it are counted (the window's
// start and R15's burst look-back are moved past it); which paths count as
// probes is still judged from the whole window.
Result<Hits> DetectRule(store::DB& db, std::string_view code, const Rule& rule, WallTime ref,
                        std::optional<WallTime> after = std::nullopt);

// The first second a window beginning at `start` counts when only rows
// stamped later than `after` count: start, or the second after `after`.
WallTime FirstCounted(WallTime start, std::optional<WallTime> after);

// The oldest row time DetectRule reads at ref: the window's start, or for
// R15's burst form the start of a burst that ends there. `after` earlier
// than this changes nothing.
WallTime OldestCounted(const Rule& rule, WallTime ref);

// R7, R8 and R10, any of them, evaluated together from one count of the
// access rows of their common window, kept and moved along with the window
// from pass to pass: for each rule the hits DetectRule gives it.
// Every rule must be one of the three and all must have the same
// WindowMinutes; the result has an entry for each rule given.
Result<std::map<std::string, Hits>> DetectTogether(store::DB& db, const std::vector<const Rule*>& rules, WallTime ref);

// Whether DetectTogether takes the rule.
bool DetectableTogether(std::string_view code);

// The distinct non-empty sources of ip's access_log rows in [ref -
// windowMinutes, ref], sorted by bytes and joined by "," (what
// "SELECT DISTINCT source ... ORDER BY source" gives), taken from the counts
// DetectTogether last read from db when they are of exactly that window;
// nullopt when they are not.
std::optional<std::string> KeptWindowSources(const store::DB& db, WallTime ref, int windowMinutes,
                                             std::string_view ip);

// Drops the counts DetectTogether keeps from one pass to the next, so that
// its next call reads its window from scratch.
void ForgetWindowCounts();

// Keeps the counts DetectTogether last read from db in db (an agg_state
// row), unless that row already holds them, so that a pass of another
// process starts from them instead of reading its window from scratch; it
// checks them as it checks its own. Nothing is written when the counts are
// of another database.
Status SaveWindowCounts(store::DB& db);

// The count an address needs for the rule: for R15 the burst threshold when
// both burst settings are above 0 and the burst threshold is below Threshold
// (parameters read from Params without the built-in fallback); Threshold
// otherwise.
int32_t matchThreshold(const Rule& rule);

// "(col LIKE ? OR col LIKE ?)" with each fragment wrapped in "%" signs, or
// "1=0" without arguments for an empty list. `column` is inserted verbatim and
// must be a fixed fragment.
std::pair<std::string, std::vector<std::string>> likeOr(std::string_view column,
                                                        const std::vector<std::string>& fragments);

}  // namespace qv::rules
