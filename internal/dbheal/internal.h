// Package-private steps of recovery, declared here so the tests can drive
// them one at a time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::dbheal {

// Why a backup candidate's file may not become this service's database, or
// none when it may: it must be a regular file owned by root or by the
// program's own user (a symbolic link is never followed).
std::optional<std::string> unusableReason(const struct stat& st);

// The way recovery takes and the backup it would use.
struct choice {
  std::string way;     // "backup", "salvage" or "refused"
  std::string backup;  // the chosen backup ("" when none is usable)
  std::string reason;  // for "refused"
};
choice choose(const std::string& path, std::span<const std::string> candidates);

// True when the file opens read-only and lists at least one table.
bool canOpen(const std::string& path);

// Renames the database (and its -wal and -shm files) to the set-aside name;
// gives the new path.
Result<std::string> setAside(const std::string& path);

// Copies source to destination (mode 0600, folder created 0700). The source
// is opened without following a symbolic link and refused when unusableReason
// names a reason.
Status copyFile(const std::string& source, const std::string& destination);

// What a table-by-table salvage carried over.
struct rebuilt {
  int64_t carried = 0;         // rows carried over, all tables
  int64_t carriedOutside = 0;  // rows carried into tables other than app_settings
  int64_t unreadable = 0;      // rows that could not be read
  std::vector<std::string> lost;  // tables lost entirely, ascending
  bool identity = false;       // the hub identity was carried (or never existed)
  std::string summary;
};

// Creates a new database at newPath and copies every table of it that the
// damaged file also has, by column name, bisecting a failing copy by row id.
Status rebuild(const std::string& damaged, const std::string& newPath, rebuilt& out);

// One table's copy from the attached "src" into "main" on c.
struct tableCopy {
  int64_t carried = 0;
  int64_t unreadable = 0;
  bool lost = false;
};
tableCopy copyTable(store::Conn& c, const std::string& table);

}  // namespace qv::dbheal
