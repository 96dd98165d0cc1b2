// The program's one SQLite database: opening it in its three modes, the
// connection pool behind a handle, statements, transactions, and the SQL
// time functions every connection carries.
//
// Ownership: a DB is owned by whoever opened it (a command or the service)
// and outlives every Lease, Tx and Stmt taken from it. A handle with one
// connection serves one statement, result set or transaction at a time; other
// users wait until the connection is free, so finish a Query before running
// the next statement on the same handle (Query's callback style makes that the
// natural way to write it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;

namespace qv::store {

inline constexpr int kSchemaVersion = 27;

// Identity of the refusal to open a database written by a newer build.
inline const Sentinel kSchemaNewer{"database schema is newer than this build"};
// Identity of the refusal to read a database that no writer of this build has
// brought to its schema yet.
inline const Sentinel kSchemaOlder{"database schema is older than this build"};

// A value bound to a statement parameter.
class Value {
 public:
  Value(std::nullptr_t) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(int64_t{v}) {}
  Value(unsigned long v) : v_(static_cast<int64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Value(double v) : v_(v) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  using Variant = std::variant<std::nullptr_t, int64_t, double, std::string>;
  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

using Args = std::vector<Value>;

// The current row of a running statement; valid inside a Query callback or
// until the next Step.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  std::string Name(int col) const;
  bool IsNull(int col) const;
  // The engine's storage class: SQLITE_INTEGER, _FLOAT, _TEXT, _BLOB, _NULL.
  int Type(int col) const;
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;

 private:
  sqlite3_stmt* st_;
};

// Where a RowSource puts one value.
class Cell {
 public:
  explicit Cell(sqlite3_context* ctx) : ctx_(ctx) {}
  // Text the source keeps unchanged until the statement's step returns.
  void Text(std::string_view v);
  // Text the engine copies (a buffer the source reuses).
  void TextCopy(std::string_view v);
  void Int(int64_t v);

 private:
  sqlite3_context* ctx_;
};

// Rows held in the program's memory that SQL reads through the table-valued
// function qv_rows(?), with Stmt::BindRows on its argument: its columns are
// c0 .. c15, in the source's row order. Columns a source leaves unset are NULL.
// One INSERT ... SELECT over it stores a whole batch at once.
inline constexpr int kRowSourceColumns = 16;
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual size_t Rows() const = 0;
  virtual void Column(size_t row, int col, Cell& out) const = 0;
};

// A prepared statement. Moveable; finalized on destruction.
class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Resets the statement and binds args to its parameters in order.
  Status Bind(const Args& args);
  // Advances; true when a row is ready in row().
  Result<bool> Step();
  Row row() const { return Row(st_); }
  void Reset();
  // Binds, runs to completion, resets; gives the number of rows changed.
  Result<int64_t> Run(const Args& args = {});

  // Binding without building an Args list, for hot loops: Reset() first,
  // positions start at 1, then Exec() steps and resets. The text is not
  // copied: it must stay alive and unchanged until Exec returns.
  void BindText(int pos, std::string_view v);
  void BindInt(int pos, int64_t v);
  // src must outlive the statement's next Exec.
  void BindRows(int pos, const RowSource* src);
  Status Exec();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// One connection to the database file.
class DB;

// A file as the kernel knows it (device and inode).
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileID&) const = default;
};

class Conn {
 public:
  explicit Conn(sqlite3* db) : db_(db) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<Stmt> Prepare(std::string_view sql);
  // One statement with bound arguments.
  Status Exec(std::string_view sql, const Args& args = {});
  // One statement; the number of rows it changed.
  Result<int64_t> ExecChanges(std::string_view sql, const Args& args = {});
  // Several statements without arguments (schema text).
  Status ExecScript(const std::string& sql);
  // Runs a query and calls fn for every row. fn may return void, or a Status
  // whose error stops the query and is returned.
  Status Query(std::string_view sql, const Args& args, const std::function<Status(const Row&)>& fn);
  Status Query(std::string_view sql, const Args& args, const std::function<void(const Row&)>& fn);
  // The first column of the first row, or nullopt when there is no row or it is NULL.
  Result<std::optional<int64_t>> QueryInt(std::string_view sql, const Args& args = {});
  Result<std::optional<std::string>> QueryText(std::string_view sql, const Args& args = {});
  int64_t LastInsertId() const;
  sqlite3* raw() const { return db_; }

  // Whether a commit on this connection that leaves the write-ahead log long
  // asks its handle for a checkpoint (on by default; see DB).
  void SetAutoCheckpoint(bool on) { autoCheckpoint_ = on; }

 private:
  friend class DB;
  friend class Tx;
  sqlite3* db_;
  DB* owner_ = nullptr;  // set on the connections of a writable handle
  std::optional<FileID> file_;  // counted among this process's live files
  bool autoCheckpoint_ = true;
  // When the engine last told this connection that a commit of it was done
  // (its locks given back), before anything the handle did after it.
  std::chrono::steady_clock::time_point committed_{};
};

// Keeps a connection's commits from asking for checkpoints while it lives,
// up to the log's ceiling (see DB): for a writer whose commits each rewrite
// much the same pages, so that one checkpoint copies several of them back.
class NoAutoCheckpoint {
 public:
  explicit NoAutoCheckpoint(Conn& c);
  ~NoAutoCheckpoint();
  NoAutoCheckpoint(const NoAutoCheckpoint&) = delete;
  NoAutoCheckpoint& operator=(const NoAutoCheckpoint&) = delete;

 private:
  Conn& c_;
};

// Shortens a connection's busy time out to at most `most` while it lives: a
// write on it then gives up with "database is locked" once another process
// has held the write lock that long. The time out it had comes back after.
class BusyTimeoutAtMost {
 public:
  BusyTimeoutAtMost(Conn& c, std::chrono::milliseconds most);
  ~BusyTimeoutAtMost();
  BusyTimeoutAtMost(const BusyTimeoutAtMost&) = delete;
  BusyTimeoutAtMost& operator=(const BusyTimeoutAtMost&) = delete;

 private:
  Conn& c_;
  int64_t restore_ = -1;  // -1: the time out could not be read and was left alone
};

enum class Mode { kWritable, kReadOnly, kWritableNoMigrate };

class DB;

// A connection borrowed from a handle; given back on destruction.
class Lease {
 public:
  Lease(DB* db, Conn* c) : db_(db), c_(c) {}
  Lease(Lease&& o) noexcept : db_(o.db_), c_(o.c_) { o.c_ = nullptr; }
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Conn* operator->() const { return c_; }
  Conn& operator*() const { return *c_; }

 private:
  DB* db_;
  Conn* c_;
};

// A transaction on one leased connection: Commit() makes it durable; leaving
// the scope without committing rolls it back.
class Tx {
 public:
  // writes: the transaction was begun IMMEDIATE and holds the write lock
  // from now on (its duration counts in TakeLongestWriteHold).
  explicit Tx(Lease lease, bool writes = false)
      : lease_(std::move(lease)), writes_(writes), begun_(std::chrono::steady_clock::now()) {}
  Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), done_(o.done_), writes_(o.writes_), begun_(o.begun_) {
    o.done_ = true;
  }
  ~Tx();
  Conn* operator->() const { return lease_.operator->(); }
  Conn& conn() const { return *lease_; }
  Status Commit();

 private:
  void ended();

  Lease lease_;
  bool done_ = false;
  bool writes_ = false;
  std::chrono::steady_clock::time_point begun_;
};

// The longest time a write transaction of this process held the database
// since the last call (which it resets): what the benchmarks report as a
// pass's write hold.
std::chrono::nanoseconds TakeLongestWriteHold();

// Other processes wait for the write lock in the engine's busy handler,
// which, once it has waited a while, looks again only every 100 ms: a writer
// that begins its next transaction the moment it committed the last keeps
// them waiting for as long as it goes on, however short each transaction.
// So a run of write transactions leaves the writer free for kWriterGap each
// time it has had it, with no such gap, for kHoldSlice.
inline constexpr std::chrono::milliseconds kHoldSlice{300};
inline constexpr std::chrono::milliseconds kWriterGap{150};

// The turns one run of write transactions leaves to other writers: Between
// is called between two of its transactions.
class WriterTurns {
 public:
  void Between();

 private:
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

// A handle on one database file: a bounded pool of connections.
//
// On a writable handle the write-ahead log is checkpointed on a thread and a
// connection of the handle's own: a commit that leaves the log at
// kCheckpointFrames pages or more only asks for it (the engine's default
// would copy the log back into the database file inside the commit, while
// the committing connection, the service's one writable connection, stays
// lent out). The checkpoint is the engine's passive one: it waits for no
// reader or writer, and what it cannot copy now the next one does.
//
// The log file starts over from its beginning only under a write that
// begins after a checkpoint copied all of it, while no reader still reads
// it. The thread's checkpoint runs beside the committing writer, which is
// usually in its next transaction before the checkpoint ends: a writer that
// commits back to back (a first collection, a purge) would append to the
// log for as long as it writes. So a commit that leaves the log at
// kCheckpointCeilingFrames pages or more, with or without NoAutoCheckpoint,
// checkpoints at once on the committing connection, after the engine has let
// go of the write lock and before the connection writes again. A reader that
// keeps an older snapshot still holds the log back until it ends; the commits
// after it that find the log over the ceiling each try again. Writable
// connections keep no more than kWalFileLimit bytes of the -wal file once the
// log has started over (the file otherwise keeps the largest size it had).
class DB {
 public:
  static constexpr int kCheckpointFrames = 1000;  // the engine's default
  static constexpr int kCheckpointCeilingFrames = 16384;  // 64 MiB of 4 KiB pages
  static constexpr int64_t kWalFileLimit = int64_t{64} << 20;

  DB(std::string path, Mode mode, int maxConns);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const { return path_; }
  Mode mode() const { return mode_; }
  bool ReadOnly() const { return mode_ == Mode::kReadOnly; }

  // Borrows a connection, opening one when none is free and the bound allows;
  // otherwise waits. Fails when a new connection cannot be opened.
  Result<Lease> Acquire();
  // As Acquire, but never waits: nullopt when every connection the bound
  // allows is lent out.
  Result<std::optional<Lease>> TryAcquire();
  // BEGIN (IMMEDIATE on writable handles) on a borrowed connection.
  Result<Tx> Begin();

  // Each borrows a connection for the one call.
  Status Exec(std::string_view sql, const Args& args = {});
  Result<int64_t> ExecChanges(std::string_view sql, const Args& args = {});
  Status ExecScript(const std::string& sql);
  Status Query(std::string_view sql, const Args& args, const std::function<Status(const Row&)>& fn);
  Status Query(std::string_view sql, const Args& args, const std::function<void(const Row&)>& fn);
  Result<std::optional<int64_t>> QueryInt(std::string_view sql, const Args& args = {});
  Result<std::optional<std::string>> QueryText(std::string_view sql, const Args& args = {});

  // Gives back the page cache of every connection not lent out.
  void ReleaseMemory();

  // Runs fn while the handle's checkpoint thread is not checkpointing: one
  // under way is waited for and none starts meanwhile. For a checkpoint of
  // the caller's own, which the engine refuses at once while another runs.
  // A commit that reaches the log's ceiling meanwhile leaves the log to fn's
  // checkpoint (fn may be waiting for that commit's connection).
  Status WithCheckpointsPaused(const std::function<Status()>& fn);

  // Closes every connection. Leases must all have been given back. A
  // checkpoint under way is finished first.
  void Close();

 private:
  friend class Lease;
  // The engine's call after every commit of a connection of this handle.
  static int walCommitted(void* conn, sqlite3* raw, const char* schema, int frames);
  Result<std::unique_ptr<Conn>> openConn();
  // A free connection, else a new one when the bound allows, else (wait)
  // the next one given back or (!wait) none.
  Result<std::optional<Lease>> take(bool wait);
  void release(Conn* c);
  // Asks the checkpoint thread for a checkpoint, starting it on first need;
  // false when no thread can be started.
  bool askCheckpoint();
  // A passive checkpoint on raw now, once the thread's is done; none while
  // a caller is inside WithCheckpointsPaused.
  void checkpointNow(sqlite3* raw);
  void checkpoints(std::stop_token stop);
  void stopCheckpoints();

  std::string path_;
  Mode mode_;
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> free_;
  int opening_ = 0;

  std::mutex ckMu_;
  std::condition_variable_any ckCv_;
  bool ckAsked_ = false;
  bool ckRunning_ = false;  // the thread or a commit (checkpointNow) is checkpointing
  int ckPaused_ = 0;        // callers inside WithCheckpointsPaused
  std::jthread ckThread_;
};

// Registers qv_now, qv_ago and qv_ago_minutes for every connection the
// process opens. Called once at start-up; later calls do nothing.
Status RegisterFunctions();

// Writable, migrating handle with one connection. Creates the parent folder
// (0755) and brings the schema to the current version; a failure closes the
// handle and returns the migration's error unchanged.
Result<std::unique_ptr<DB>> Open(const std::string& path);
// Read-only pool of n connections (n <= 0 means 4). Touches no file.
std::unique_ptr<DB> OpenReadOnly(const std::string& path, int n = 4);
// Writable handle with one connection and no schema work.
std::unique_ptr<DB> OpenWritableNoMigrate(const std::string& path);
// For a command that only reads: a read-only handle with one connection,
// which never takes the write lock, so it opens and reads while another
// process holds it. Bringing the schema up to date is the writers' work: a
// database whose schema is older than this build's is refused with
// kSchemaOlder, one written by a newer build with kSchemaNewer. A database
// that does not exist yet is created as Open creates it (no other process
// can be using it) and the handle is that writable one.
Result<std::unique_ptr<DB>> OpenForReading(const std::string& path);

// What the file system tells of why the database file at path cannot be
// opened or written, "" when it tells nothing: "the path is a folder",
// "permission denied", "the file system is read-only", "the file system is
// full", "the file system has no free inodes". The engine's own words for
// these ("unable to open database file", "disk I/O error") leave the cause
// out, so every error of the engine that may come from the file system
// carries it after them in parentheses.
std::string FileSystemCause(const std::string& path);

// The URI file name given to the engine for path.
std::string URIFor(const std::string& path, bool readOnly);

// Refuses a database whose highest schema_version is above kSchemaVersion.
Status CheckNotDowngraded(Conn& c);
// Refuses a database whose highest schema_version is not kSchemaVersion
// (kSchemaOlder below it, as CheckNotDowngraded above it). Only reads.
Status CheckSchemaCurrent(Conn& c);
// Brings the database on c to kSchemaVersion (schema text and migration steps).
Status Migrate(Conn& c);
// The whole schema text.
const std::string& SchemaSQL();
// The column list and key of app_error_path, as in the schema text.
std::string_view AppErrorPathColumns();

// Small probes used by the migrations and tests.
bool TableExists(Conn& c, std::string_view table);
bool ColumnExists(Conn& c, std::string_view table, std::string_view column);

}  // namespace qv::store
