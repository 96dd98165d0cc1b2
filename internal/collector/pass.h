// Internals of the collection pass shared by its files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <vector>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "internal/base/error.h"
#include "internal/collector/collect.h"
#include "internal/collector/records.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::collector {

struct FileStat {
  int64_t inode;
  int64_t size;
  int64_t birth;  // birth time in nanoseconds since the epoch; 0 where the file system keeps none
};

// The identity of a file that is no longer there (removed or renamed since
// the pass found it, as rotations do): nothing of it was left unread.
inline const Sentinel kFileGone{"no such file"};

// Examines path (symbolic links followed); the inode is the file's identity.
// Anything but a regular file (a folder, a FIFO, a device) is refused as
// openLogFD refuses it: nothing is read from it, and the pass says so.
Result<FileStat> statFile(const std::string& path);
// The mark of the file at path, examined as st (see fileMark).
Result<fileMark> markOf(const std::string& path, const FileStat& st);
// Whether the file at path, examined as st, is the file stored is the mark
// of; true when the two marks cannot be compared.
Result<bool> sameFile(const std::string& path, const FileStat& st, const fileMark& stored);
// An errno failure; permission refusals carry kPermissionDenied, a missing
// file kFileGone.
Error fileError(std::string_view op, std::string_view path, int err);

// Opens a log file for reading; every log the collector or the historical
// scan reads is opened here. The path may have been swapped since it was
// examined, so the open never waits (a FIFO or device put in the file's place
// would block it for ever), the descriptor it gave is examined, and anything
// but a regular file is refused ("open PATH: not a regular file"); only then
// does the descriptor go back to ordinary blocking reads. st, when given,
// receives that examination of the open file. The caller closes the
// descriptor.
Result<int> openLogFD(const std::string& path, struct stat* st = nullptr);

// One way of parsing a web server's logs; its name is the source of every
// row it produces.
struct logFlavor {
  std::string_view name;
  std::function<bool(std::string_view line, std::string_view fallbackVhost, Record& out)> parseLine;
  std::function<bool(std::string_view line, std::string_view fallbackVhost, DeniedRecord& out)> parseError;
};
const logFlavor& apacheFlavor();
const logFlavor& nginxFlavor();

struct FileResult {
  int64_t inode = 0;  // 0 until the file's identity is known
  int64_t rows = 0;
  int64_t unparsable = 0;
};

// Each reads one file's new lines into its table. out follows the file as it
// is read: its identity once established, the rows of every transaction
// committed so far, and the lines refused. A file is stored in several
// transactions, so on failure out still holds the identity and the rows
// stored before it.
Status processFile(store::DB& db, const std::string& path, const logFlavor& flavor, FileResult& out);
Status processErrorFile(store::DB& db, const std::string& path, const std::vector<std::string>& codes,
                        const logFlavor& flavor, FileResult& out);
Status processAuthFile(store::DB& db, const std::string& path, FileResult& out);

// When a transaction of a file's import ends: at the first slice of a batch
// read (a few thousand lines) stored once the transaction has held the
// writer for g_commitTime and taken at least g_commitMinBytes of the file,
// or once it has taken g_commitBytes, whichever comes first. Each commit
// writes every index page its rows touched to the write-ahead log, and the
// address index is touched all over by any few thousand rows, so larger
// transactions write far less per row; the time bound keeps other passes,
// the console and commands from waiting long behind a first import. The
// byte floor keeps transactions from shrinking to a few slices when the
// machine is busy (storing one batch read takes a fraction of a second).
inline int64_t g_commitBytes = 16 << 20;
inline int64_t g_commitMinBytes = 4 << 20;
inline std::chrono::steady_clock::duration g_commitTime = std::chrono::milliseconds(500);

// Whether a file's next batches are read and parsed on a second thread while
// the current one is stored. Off only where tests and benchmarks compare with
// the pass on one thread.
inline bool g_readAhead = true;

// Test seam: called inside each of a file's transactions after its rows are
// inserted and before the commit, with the transaction's number (0-based).
inline void (*g_beforeCommit)(int commit) = nullptr;

// What one pass gathers while it runs.
struct PassState {
  std::vector<int64_t> present;   // identities met: their offsets survive the prune
  std::vector<int64_t> ingested;  // web access logs read, for the completeness check
  std::vector<std::string> unreadable;
  std::vector<std::string> failed;  // logs that could not be read or stored (each logged); not those gone meanwhile
  int64_t accessRows = 0;
  int64_t deniedRows = 0;
  int64_t authRows = 0;
};

// Log files found under the scan roots by their content. Adds what it read to
// pass (authentication failures to authRows; its access rows are not counted).
void runScannedRoots(store::DB& db, const config::Config& cfg, PassState& pass);
// Checks that every web server's access log is being read.
void runWebDiscovery(store::DB& db, const config::Config& cfg, const PassState& pass);

// The distinct virtual hosts of records, upserted for source.
Status recordVhostSources(store::Conn& c, std::span<const Record> recs, std::string_view source);
Status recordDeniedVhostSources(store::Conn& c, std::span<const DeniedRecord> recs, std::string_view source);
Status upsertVhostSources(store::Conn& c, const std::set<std::string_view>& vhosts, std::string_view source);

}  // namespace qv::collector
