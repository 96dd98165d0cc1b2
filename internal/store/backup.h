// Whole-database services on an open handle or a database file: a consistent
// single-file copy, and the engine's quick integrity check.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace qv::store {

// Writes one self-contained copy of the database open on db (its write-ahead
// log included) to path. The folder of path is created (mode 0700) when
// missing. The copy is written under a temporary name beside path and renamed
// over path only once it is complete, so a failed backup leaves whatever was
// at path before untouched and never a partial file. The copy has mode 0600.
// Errors: "no output path", "create backup dir: <cause>",
// "vacuum into <path>: <cause>", "replace <path>: <cause>".
Status BackupTo(DB& db, const std::string& path);

// None when the engine's quick check answers "ok" and the database holds at
// least one table; otherwise "no tables", "quick_check says \"<first line>\""
// or the engine's error unchanged.
Status QuickCheck(DB& db);

// QuickCheck on a file through a read-only handle of its own. A missing file
// gives the file system's error unchanged (callers tell missing from damaged
// by it); a zero-length file gives "the file is empty". Never writes.
Status QuickCheckPath(const std::string& path);

}  // namespace qv::store
