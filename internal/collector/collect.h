// The collection pass: reads the new complete lines of the configured web
// server logs into access_log and denied_log, each file from the offset
// remembered for its inode, with every file's rows, offset and virtual hosts
// committed together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/printf.h"
#include "internal/base/timetext.h"
#include "internal/collector/records.h"
#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::collector {

// The identity of a file-system permission refusal, so a pass can tell an
// unreadable log from other failures.
inline const Sentinel kPermissionDenied{"permission denied"};

// One pass over the configured sources. Returns the access, denied and
// authentication rows stored (access rows from scan-root files are not
// counted), also those a file stored before it failed. Per-file failures are
// logged and never returned; the error is the prune step's alone. failed,
// when given, receives the logs that could not be read or stored this pass,
// for a caller that must not take such a pass for a clean one. Passes over
// one database never overlap: a second pass waits in this process, and across
// processes each file's batch is committed only when its stored offset is
// still the one the batch started from.
Result<int64_t> Run(store::DB& db, const config::Config& cfg, std::vector<std::string>* failed = nullptr);

// The files in dir whose names match one of patterns (shell-style, whole
// name), ".gz" names skipped, names ending ".1" first, then by path.
std::vector<std::string> DiscoverFiles(const std::string& dir, std::span<const std::string> patterns);

// A comma-separated list: pieces trimmed, empty ones dropped.
std::vector<std::string> splitGlobs(std::string_view text);

// Whether collection is switched off, and the standing warning to show.
struct ScanState {
  bool off = false;
  std::string warningID;  // empty: no warning
  std::vector<FmtArg> args;
};
ScanState ScanningState(const config::Config& cfg);

// Raises or clears the "log_unreadable" standing warning.
void applyUnreadable(const std::vector<std::string>& paths);

// How many files under the scan roots a pass judges by their content when it
// has no cached verdict for them (0: every one). A long-lived process keeps
// the default of 40: its verdicts are cached, so the rest are judged on its
// next passes. A command that runs one pass starts with an empty cache and
// has no next pass: it sets 0.
void SetSniffBudget(int perPass);

// How the collection pass stores a batch of access records: one INSERT ...
// SELECT over qv_rows(?), whose column col (0 to 12) of each row
// AccessColumn gives. source is the log's flavour ("apache", "nginx").
// OR FAIL: a statement that may abort half-way makes the engine save every
// page it touches that the transaction had already changed, to undo the
// statement alone; a failed batch rolls back its whole transaction anyway,
// and the saving (megabytes of index pages per statement, written to a
// temporary file) cost about as much as the write-ahead log itself.
inline constexpr char kAccessInsertSQL[] =
    "INSERT OR FAIL INTO access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, protocol, status, "
    "bytes_sent, referer, user_agent, source) "
    "SELECT c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12 FROM qv_rows(?)";
void AccessColumn(const Record& r, int col, std::string_view source, LocalTimeText& tt, store::Cell& out);

// Registers the keys this package puts into standing slots. Called once at start-up.
void RegisterWarningIDs();

// ---- history: what the historical scan reads (rotations.cc, logstream.cc) ----

// One configured web log source.
struct SourceSpec {
  std::string Name;  // the flavor: "apache" or "nginx"
  std::string Dir;
  std::vector<std::string> Globs;         // access-log name patterns
  std::vector<std::string> ErrorGlobs;    // error-log name patterns
  std::vector<std::string> CaptureCodes;  // error codes to keep
  std::function<bool(std::string_view line, std::string_view vhost, Record& out)> ParseLine;
  std::function<bool(std::string_view line, std::string_view vhost, DeniedRecord& out)> ParseError;
};

// The configured sources with the collection pass's keys and defaults:
// "apache" always, then "nginx" when [collector] nginx_log_dir is set. The
// scanning switch is not consulted.
std::vector<SourceSpec> LogSources(const config::Config& cfg);

// The files of dir (not directories) whose stem (the name without ".gz",
// ".xz", ".bz2" and a numeric rotation index) matches one of the patterns
// (each taken without a trailing ".1" and rotation index), highest rotation
// index first and live files last; equal indexes by name. An unlistable
// directory gives none.
std::vector<std::string> DiscoverRotations(const std::string& dir, std::span<const std::string> patterns);

// Every authentication log under the scan roots, found by its content, with
// all its rotations oldest first; also logs that survive only as compressed
// rotations. Copies of another log are left out. None while collection is
// switched off. Reports nothing: what cannot be read is passed over.
std::vector<std::string> AuthSeedFiles(store::DB& db, const config::Config& cfg);

// A log file read from its start. Owned by the caller; closing it (also done
// on destruction) releases the decompressor and then the file.
class LogStream {
 public:
  virtual ~LogStream() = default;
  // Up to n bytes; 0 at the end of the data. Damage inside a compressed
  // stream is a read error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The first failure of closing the decompressor and the file.
  virtual Status Close() = 0;
};

// Opens path by its suffix: ".gz" and ".xz" start their decompressor at once
// (bad data fails here), ".bz2" at the first read (bad data fails there),
// any other name is read as it is. Only a regular file is opened (see
// openLogFD). Checksum failures, a stream cut short and other damage are read
// errors after the data decoded before them; an empty file or an empty
// compressed stream is no data and no error.
Result<std::unique_ptr<LogStream>> OpenLogFile(const std::string& path);

// The lines of a stream: a line ends at LF, a CR before it is dropped, the
// last line needs none. The buffer starts at 64 KiB and grows to 1 MiB; a
// longer line is an error. The stream must outlive the reader.
class LineStream {
 public:
  static constexpr size_t kInitial = 64 << 10;
  static constexpr size_t kMaxLine = 1 << 20;

  LineStream(LogStream& s, std::string path) : s_(s), path_(std::move(path)), buf_(kInitial, '\0') {}
  // The next line, valid until the next call; false at the end.
  Result<bool> Next(std::string_view& line);

 private:
  LogStream& s_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// The name without a trailing "." and digits (auth.log.2 -> auth.log).
std::string trimRotationIndex(std::string_view name);
// The rotation index of a path's name after its compression suffixes; 0 for
// a live file or a name whose last part is not all digits.
int64_t rotationRank(std::string_view path);

// ---- offsets (exposed for the scan-root step and tests) ----

// A file is known by its inode number, and an inode number is handed out
// again once its file is deleted. What tells the file an offset was stored
// for from a later one under the same number: its birth time where the file
// system keeps one (it is set when the inode is made and never changes),
// else a digest of its first bytes (up to kHeadBytes; a log only grows, so
// they stay as they were). A mark with neither tells nothing, and the inode
// number alone stands.
struct fileMark {
  int64_t birth = 0;    // nanoseconds since the epoch; 0: none
  int64_t headLen = 0;  // bytes the digest covers; 0: none
  std::string head;     // hex digest of the first headLen bytes
};
inline constexpr int64_t kHeadBytes = 4096;

// How long the offset of a file that passes no longer meet is kept, so that
// a log folder or file away for a while (a volume mounted late, a share
// that dropped, a file moved aside) is read on where it stopped when it
// comes back with the same inode and mark. A new file that takes the inode
// number meanwhile is told apart by the mark, so the time only bounds what
// the table keeps (a row per rotated-away file). A row with no mark cannot
// tell a returning file from a new one and is forgotten at once.
inline constexpr int kAwayKeepDays = 30;

// The stored state of an inode.
struct offsetRow {
  int64_t offset = 0;
  fileMark mark;
  bool away = false;  // the last pass did not meet the file
};

// Offset stored for an inode; 0 when it has none.
Result<int64_t> getOffset(store::Conn& c, int64_t inode);
// The row of an inode, if it has one.
Result<std::optional<offsetRow>> getOffsetRow(store::Conn& c, int64_t inode);
// Upserts the offset and mark of inode inside the caller's transaction; the
// file counts as met.
Status saveOffset(store::Conn& c, int64_t inode, std::string_view path, int64_t offset, const fileMark& mark);
// Whether inode has a stored offset (a failed look counts as none).
bool hasOffset(store::DB& db, int64_t inode);
// Marks the file's present content as read; gives its identity.
Result<int64_t> advanceOffset(store::DB& db, const std::string& path);
// Ends a pass's bookkeeping: the inodes in present are met, the others are
// away from now on (or still); away rows with no mark, or away for longer
// than kAwayKeepDays, are forgotten.
Status pruneStates(store::DB& db, std::span<const int64_t> present);

// Reads complete lines from a file, starting at an offset, in bounded batches:
// memory stays bounded however large the unread part is. A partial last line
// is left for a later pass. A line longer than kMaxLine is skipped whole
// (counted in Overlong) so it cannot hold the reader.
class LineReader {
 public:
  static constexpr size_t kChunk = 4 << 20;
  static constexpr size_t kMaxLine = 1 << 20;

  static Result<LineReader> Open(const std::string& path, int64_t offset);
  LineReader(LineReader&& o) noexcept;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();

  // The next batch of lines (views valid until the next call) and the offset
  // just past its last line feed. False at the end of the complete lines.
  Result<bool> Next(std::vector<std::string_view>& lines);
  int64_t Offset() const { return offset_; }
  // The file offset just past the line feed of line, a line of the last
  // batch (a view Next gave).
  int64_t OffsetAfter(std::string_view line) const {
    return offset_ - static_cast<int64_t>(consumed_) + static_cast<int64_t>(line.data() - buf_.data()) +
           static_cast<int64_t>(line.size()) + 1;
  }
  int64_t Overlong() const { return overlong_; }

 private:
  LineReader(int fd, std::string path, int64_t offset) : fd_(fd), path_(std::move(path)), offset_(offset) {}
  int fd_;
  std::string path_;
  int64_t offset_;       // just past the last line handed out
  std::string buf_;      // bytes from the file, beginning at the last batch's start
  size_t consumed_ = 0;  // bytes of buf_ handed out by the last batch
  bool eof_ = false;
  bool skipping_ = false;  // inside an overlong line
  int64_t skipBytes_ = 0;  // bytes of that line already dropped
  int64_t overlong_ = 0;
};

// Every complete line from offset to the end of the file and the new offset.
Result<std::pair<std::vector<std::string>, int64_t>> ReadNewLines(const std::string& path, int64_t offset);

}  // namespace qv::collector
