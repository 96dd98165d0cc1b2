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
#include "internal/collector/records.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::collector {

struct FileStat {
  int64_t inode;
  int64_t size;
};

// Examines path (symbolic links followed); the inode is the file's identity.
Result<FileStat> statFile(const std::string& path);
// An errno failure; permission refusals carry kPermissionDenied.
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

// Each reads one file's new lines into its table; on failure the error comes
// with whatever identity was established (inode in the error path's result).
Result<FileResult> processFile(store::DB& db, const std::string& path, const logFlavor& flavor, int64_t* inodeOut);
Result<FileResult> processErrorFile(store::DB& db, const std::string& path, const std::vector<std::string>& codes,
                                    const logFlavor& flavor, int64_t* inodeOut);
Result<FileResult> processAuthFile(store::DB& db, const std::string& path, int64_t* inodeOut);

// How much of a file one transaction takes at most, in bytes and in time: a
// transaction ends at the first batch read that ends after either is reached.
// Larger transactions touch each index page fewer times; smaller ones hold the
// write lock for less time (a batch read takes a fraction of a second to
// store, so a file's first import never holds the writer for long).
inline int64_t g_commitBytes = 16 << 20;
inline std::chrono::steady_clock::duration g_commitTime = std::chrono::milliseconds(200);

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
