// Internals of the historical scan shared by its files and tests: staging
// (staging.cc) and replay, findings and their actions (replay.cc).
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/collector/collect.h"
#include "internal/seed/seed.h"

namespace qv::seed {

// The directory "quorvane-seed-XXXXXX" made owner-only in the temporary
// directory (never an existing one) with the staging database "seed.db" in
// it. The area holds an exclusive flock on the directory from before anything
// is put into it until it is removed, so a staging directory whose lock is
// free belongs to a run that was killed: Create first removes those of this
// user. Destruction closes the database, removes the directory, then drops
// the lock.
class stagingArea {
 public:
  static qv::Result<std::unique_ptr<stagingArea>> Create();
  ~stagingArea();
  stagingArea(const stagingArea&) = delete;
  stagingArea& operator=(const stagingArea&) = delete;

  const std::string& dir() const { return dir_; }
  store::DB& db() { return *db_; }
  // Opens seed.db: the full schema, tuned for a database that is thrown
  // away, with the log tables' indexes dropped while records are staged.
  Status open();
  // Builds the indexes detection reads, once the records are in (stagingdb.cc).
  Status indexForReplay();

 private:
  stagingArea(std::string dir, int lockFD) : dir_(std::move(dir)), lockFD_(lockFD) {}
  std::string dir_;
  int lockFD_;  // the directory, opened and flocked; closed last
  std::unique_ptr<store::DB> db_;
};

// Removes the staging directories in tmp that runs of this user left when
// they were killed: those whose lock is free. An empty one is kept, as its
// run may be between making it and locking it.
void removeAbandonedStaging(const std::string& tmp);

Status copyRulesAndWhitelist(store::DB& mainDB, store::DB& staging);

Status stageHistory(std::stop_token stop, store::DB& staging, store::DB& mainDB, const config::Config& cfg,
                    TimePoint since, int64_t limitBytes, Result& res, const ProgressFn& progress);

// Whether a file is over the limit, and the message that says so.
std::pair<bool, std::string> tooBig(const std::string& path, int64_t limitBytes);

qv::Result<int64_t> stageAccessFile(std::stop_token stop, store::DB& staging, const std::string& path,
                                    const collector::SourceSpec& spec, TimePoint since, Result& res);
qv::Result<int64_t> stageErrorFile(std::stop_token stop, store::DB& staging, const std::string& path,
                                   const collector::SourceSpec& spec, TimePoint since, Result& res);
qv::Result<int64_t> stageAuthFile(std::stop_token stop, store::DB& staging, const std::string& path,
                                  TimePoint since, Result& res);

// Empty list: every code; else some entry, trimmed, equal to code without
// regard to case.
bool matchesCode(std::string_view code, std::span<const std::string> codes);

// Detection once per 24 hours from the earliest staged time (not before
// since) to the latest, then once at the latest; a latest time ahead of now
// counts as now.
Status replayDetection(std::stop_token stop, store::DB& staging, const config::Config& cfg, TimePoint since,
                       TimePoint now, const ProgressFn& progress);

qv::Result<std::vector<Finding>> collectFindings(store::DB& staging, TimePoint now);

// "block" (7 days or less), "block_short" (8 to 30 days and high severity)
// or "statistics_only".
std::string actionFor(int ageDays, std::string_view severity);

}  // namespace qv::seed
