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

// Identity of a check's finding that the file's content is damaged: the
// engine reports the database corrupt or not a database at all, its quick
// check answers anything but "ok", or the file is empty or holds no table.
// Every other failure of a check (a missing or unreadable file, a read-only
// or full file system, an I/O error, a database another process holds) says
// only that the check could not be made now: the file may well be intact.
inline const Sentinel kDamaged{"the database is damaged"};
// Identity of a check the engine could not make because another connection
// held the database for longer than the busy time out; trying again later
// may succeed.
inline const Sentinel kBusy{"the database is busy"};

// None when the engine's quick check answers "ok" and the database holds at
// least one table; otherwise "no tables", "quick_check says \"<first line>\""
// or the engine's error, with identity kDamaged or kBusy as above.
Status QuickCheck(DB& db);

// QuickCheck on a file through a read-only handle of its own. A missing file
// gives the file system's error unchanged (callers tell missing from damaged
// by it); a zero-length file gives "the file is empty" (kDamaged). An engine
// error that is neither damage nor busy is followed by what the file system
// tells about the path, when it tells something: "unable to open database
// file (the file system is read-only)", "disk I/O error (the file system is
// full)", "(the path is a folder)", "(permission denied)". Never writes the
// database, though the engine may create its -wal and -shm files.
Status QuickCheckPath(const std::string& path);

}  // namespace qv::store
