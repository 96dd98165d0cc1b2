// The historical scan: the current and rotated (plain, gzip, xz, bzip2) web
// access, web error and authentication logs of the last N days are parsed
// into a staging database of their own, detection is replayed over them day
// by day, and what it blocked becomes a list of findings classified by age
// and severity. Unless the run is a dry run, the findings that call for a
// block are written to the main database with origin "seed"; Clear takes
// back every such block that nobody changed since.
//
// Raw log rows never reach the main database. The staging database lives in
// an owner-only directory made for one Run and removed on every way out of
// it. Run works on its caller's thread, starts none, and polls the stop token
// before each file, every 2000 lines, before each replayed day and before
// applying; a stopped run returns kScanCancelled itself and writes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::seed {

// The one error a stopped scan returns, never wrapped: test with Is().
inline const Sentinel kScanCancelled{"scan cancelled"};

// The block origin of every row the scan writes.
inline constexpr std::string_view kOrigin = "seed";

// The live progress of a run, handed to the callback as a fresh copy: once
// per file ("scanning"), once per replayed day ("detecting") and once before
// the blocks are written ("applying"). Fields a phase does not name are zero.
struct Progress {
  std::string Phase;
  std::string CurrentFile;  // scanning: the path; detecting: the day "YYYY-MM-DD"
  int FilesScanned = 0;
  int FilesSkipped = 0;
  int64_t LinesParsed = 0;
  int64_t StagedRows = 0;
  int DaysReplayed = 0;
  int DaysTotal = 0;
  int Blocked = 0;
  int StatisticsOnly = 0;
  std::string Error;  // never set by the scan; the holder reports a failed run here

  bool operator==(const Progress&) const = default;
};

// Keys phase, current_file, files_scanned, files_skipped, lines_parsed,
// staged_rows, days_replayed, days_total, blocked, statistics_only, and error
// only when it is not empty.
void to_json(nlohmann::ordered_json& j, const Progress& p);

using ProgressFn = std::function<void(const Progress&)>;

// One address detection blocked during the replay.
struct Finding {
  std::string IP;
  std::string RuleCode;
  std::string Severity;
  std::string Source;    // the sources of its evidence, e.g. "apache,nginx"
  TimePoint DetectedAt;  // the replay step at which it was last recorded
  int AgeDays = 0;       // whole days from DetectedAt to the scan's now
  std::string Action;    // "block", "block_short" or "statistics_only"
  std::string Evidence;

  bool operator==(const Finding&) const = default;
};

// Keys are the field names; DetectedAt in RFC 3339 with the local offset.
void to_json(nlohmann::ordered_json& j, const Finding& f);

struct Result {
  int FilesScanned = 0;  // staged without error
  int FilesSkipped = 0;  // over the per-file size limit
  int64_t LinesParsed = 0;
  int64_t StagedRows = 0;
  std::vector<Finding> Findings;  // newest detection first
  int Blocked = 0;  // dry run: findings to block; otherwise rows Apply inserted
  int StatisticsOnly = 0;
  bool DryRun = false;
  std::vector<std::string> Truncated;  // the skip message of each oversized file
};

// One scan. days <= 0 means 30, maxFileMB <= 0 means 512. "Now" is read once
// from the process clock. `out` holds what was gathered so far also when the
// run fails; callers use it only on success. A default stop token never stops.
Status Run(std::stop_token stop, store::DB& mainDB, const config::Config& cfg, int days, bool dryRun, int maxFileMB,
           const ProgressFn& progress, Result& out);

// Writes the findings whose action is not "statistics_only" as blocks with
// origin "seed", in one transaction; an address that already has a row, in
// any status, is left as it is. Gives the number of rows inserted.
qv::Result<int> Apply(store::DB& mainDB, const std::vector<Finding>& findings, TimePoint now);

// Deletes the rows with origin "seed" that still carry the scan's own
// verdict, whatever their status: none an operator blocked or unblocked by
// hand since, none that offended again. Gives how many it removed and how
// many seeded rows it kept.
struct Cleared {
  int Removed = 0;
  int Kept = 0;
};
qv::Result<Cleared> Clear(store::DB& mainDB);

// How many rows Clear would remove now.
qv::Result<int64_t> Revertible(store::DB& db);

}  // namespace qv::seed
