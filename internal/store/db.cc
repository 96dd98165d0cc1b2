#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/store/store.h"

namespace qv::store {

std::string FileSystemCause(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "the path is a folder";
  if (::access(path.c_str(), R_OK) != 0 && errno == EACCES) return "permission denied";
  std::string dir = DirName(path);
  struct statvfs fs{};
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return "";
  if (fs.f_flag & ST_RDONLY) return "the file system is read-only";
  // The engine may need a block and an inode for its shared-memory file.
  if ((::geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0) return "the file system is full";
  if ((::geteuid() == 0 ? fs.f_ffree : fs.f_favail) == 0) return "the file system has no free inodes";
  return "";
}

namespace {

// The engine's words for a failure with result code rc on the database file
// at path, followed by what the file system tells of it where the engine's
// words leave the cause out ("unable to open database file", "disk I/O
// error", "attempt to write a readonly database").
std::string withCause(std::string msg, int rc, const char* path) {
  switch (rc & 0xff) {
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_READONLY:
      break;
    default:
      return msg;
  }
  if (!path || !*path) return msg;
  std::string why = FileSystemCause(path);
  return why.empty() ? msg : fmt::format("{} ({})", msg, why);
}

Error engineError(sqlite3* db) {
  return Error(withCause(sqlite3_errmsg(db), sqlite3_extended_errcode(db), sqlite3_db_filename(db, "main")));
}

Error engineError(sqlite3* db, int rc, const std::string& path) {
  return Error(withCause(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc, path.c_str()));
}

// The database files this process has connections on, across all handles,
// with how many. The engine's locks are the process's (POSIX record locks),
// so any descriptor of such a file that this process closes, in any code,
// drops them for every connection here: another process may then take the
// shared-memory file for unused and start it over under a live connection
// (a bus error, or a corrupted database). Files are known by device and
// inode, so two spellings of one path are one file.
class liveFiles {
 public:
  using Key = FileID;

  // Opens a connection on path through open (which returns the engine's
  // handle or null). When this process has no connection on the file yet,
  // before runs first: the one moment at which code of ours may open and
  // close the file. The connection is counted before the registry is let
  // go, so no other thread can run before() beside it.
  template <typename Before, typename OpenFn>
  sqlite3* Enter(const std::string& path, Before before, OpenFn open, std::optional<Key>& key) {
    std::lock_guard lock(mu_);
    if (auto k = keyOf(path); !k || open_.find(*k) == open_.end()) before();
    sqlite3* raw = open();
    if (!raw) return nullptr;
    // A read-only connection on a missing file fails at its first
    // statement; one whose file cannot be seen is not counted.
    key = keyOf(path);
    if (key) ++open_[*key];
    return raw;
  }

  void Leave(const Key& k) {
    std::lock_guard lock(mu_);
    auto it = open_.find(k);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }

 private:
  static std::optional<Key> keyOf(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }

  std::mutex mu_;
  std::map<Key, int> open_;
};

liveFiles& live() {
  static liveFiles* files = new liveFiles;  // outlives connections closed at exit
  return *files;
}

}  // namespace

// ---- Row ----

int Row::Columns() const { return sqlite3_column_count(st_); }
std::string Row::Name(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n ? n : "";
}
bool Row::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
int Row::Type(int col) const { return sqlite3_column_type(st_, col); }
int64_t Row::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Row::Real(int col) const { return sqlite3_column_double(st_, col); }
std::string_view Row::TextView(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  if (!p) return {};
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}
std::string Row::Text(int col) const { return std::string(TextView(col)); }
std::optional<std::string> Row::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}
Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Status Stmt::Bind(const Args& args) {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  int want = sqlite3_bind_parameter_count(st_);
  if (static_cast<int>(args.size()) != want) {
    return Failf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (int i = 0; i < want; ++i) {
    const auto& v = args[static_cast<size_t>(i)].get();
    int rc = SQLITE_OK;
    if (std::holds_alternative<int64_t>(v)) {
      rc = sqlite3_bind_int64(st_, i + 1, std::get<int64_t>(v));
    } else if (std::holds_alternative<double>(v)) {
      rc = sqlite3_bind_double(st_, i + 1, std::get<double>(v));
    } else if (std::holds_alternative<std::string>(v)) {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(st_, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(st_, i + 1);
    }
    if (rc != SQLITE_OK) return std::unexpected(engineError(db_));
  }
  return {};
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = engineError(db_);
  sqlite3_reset(st_);
  return std::unexpected(e);
}

void Stmt::Reset() { sqlite3_reset(st_); }

Result<int64_t> Stmt::Run(const Args& args) {
  if (auto b = Bind(args); !b) return std::unexpected(b.error());
  while (true) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  int64_t n = sqlite3_changes64(db_);
  sqlite3_reset(st_);
  return n;
}

void Stmt::BindText(int pos, std::string_view v) {
  sqlite3_bind_text64(st_, pos, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void Stmt::BindInt(int pos, int64_t v) { sqlite3_bind_int64(st_, pos, v); }

Status Stmt::Exec() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
    sqlite3_reset(st_);
    return {};
  }
  Error e = engineError(db_);
  sqlite3_reset(st_);
  return std::unexpected(e);
}

// ---- Conn ----

Conn::~Conn() {
  if (db_) sqlite3_close_v2(db_);
  if (file_) live().Leave(*file_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return std::unexpected(engineError(db_));
  }
  if (!st) return Fail("sql: empty statement");
  return Stmt(db_, st);
}

Status Conn::Exec(std::string_view sql, const Args& args) {
  auto r = ExecChanges(sql, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> Conn::ExecChanges(std::string_view sql, const Args& args) {
  auto st = Prepare(sql);
  if (!st) return std::unexpected(st.error());
  return st->Run(args);
}

Status Conn::ExecScript(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return Fail(withCause(std::move(msg), sqlite3_extended_errcode(db_), sqlite3_db_filename(db_, "main")));
  }
  return {};
}

Status Conn::Query(std::string_view sql, const Args& args, const std::function<Status(const Row&)>& fn) {
  auto st = Prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->Bind(args); !b) return b;
  while (true) {
    auto r = st->Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
    if (auto s = fn(st->row()); !s) return s;
  }
}

Status Conn::Query(std::string_view sql, const Args& args, const std::function<void(const Row&)>& fn) {
  return Query(sql, args, std::function<Status(const Row&)>([&](const Row& r) -> Status {
                 fn(r);
                 return {};
               }));
}

Result<std::optional<int64_t>> Conn::QueryInt(std::string_view sql, const Args& args) {
  std::optional<int64_t> out;
  bool first = true;
  auto s = Query(sql, args, std::function<void(const Row&)>([&](const Row& r) {
                   if (first && !r.IsNull(0)) out = r.Int(0);
                   first = false;
                 }));
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<std::optional<std::string>> Conn::QueryText(std::string_view sql, const Args& args) {
  std::optional<std::string> out;
  bool first = true;
  auto s = Query(sql, args, std::function<void(const Row&)>([&](const Row& r) {
                   if (first && !r.IsNull(0)) out = r.Text(0);
                   first = false;
                 }));
  if (!s) return std::unexpected(s.error());
  return out;
}

int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

// ---- Lease, Tx ----

Lease::~Lease() {
  if (c_) db_->release(c_);
}

namespace {
std::atomic<int64_t> g_longestHold{0};  // nanoseconds
}  // namespace

std::chrono::nanoseconds TakeLongestWriteHold() { return std::chrono::nanoseconds(g_longestHold.exchange(0)); }

void WriterTurns::Between() {
  if (std::chrono::steady_clock::now() - since_ < kHoldSlice) return;
  std::this_thread::sleep_for(kWriterGap);
  since_ = std::chrono::steady_clock::now();
}

void Tx::ended() {
  if (!writes_) return;
  // The hold ends where the engine gave the lock back: a checkpoint that
  // the commit ran after that (see DB) held nothing from other writers.
  auto end = std::chrono::steady_clock::now();
  if (lease_->committed_ > begun_) end = lease_->committed_;
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begun_).count();
  int64_t seen = g_longestHold.load();
  while (ns > seen && !g_longestHold.compare_exchange_weak(seen, ns)) {
  }
}

Tx::~Tx() {
  if (!done_) {
    lease_->ExecScript("ROLLBACK");
    ended();
  }
}

Status Tx::Commit() {
  done_ = true;
  auto s = lease_->ExecScript("COMMIT");
  if (!s) lease_->ExecScript("ROLLBACK");
  ended();
  return s;
}

// ---- DB ----

DB::DB(std::string path, Mode mode, int maxConns) : path_(std::move(path)), mode_(mode), max_(maxConns) {}

DB::~DB() { Close(); }

void DB::ReleaseMemory() {
  std::lock_guard lock(mu_);
  for (Conn* c : free_) sqlite3_db_release_memory(c->raw());
}

void DB::Close() {
  stopCheckpoints();
  std::lock_guard lock(mu_);
  free_.clear();
  all_.clear();
}

// ---- checkpoints ----

NoAutoCheckpoint::NoAutoCheckpoint(Conn& c) : c_(c) { c_.SetAutoCheckpoint(false); }
NoAutoCheckpoint::~NoAutoCheckpoint() { c_.SetAutoCheckpoint(true); }

BusyTimeoutAtMost::BusyTimeoutAtMost(Conn& c, std::chrono::milliseconds most) : c_(c) {
  auto now = c_.QueryInt("PRAGMA busy_timeout");
  if (!now) return;
  restore_ = now->value_or(0);
  sqlite3_busy_timeout(c_.raw(), static_cast<int>(std::min<int64_t>(restore_, most.count())));
}

BusyTimeoutAtMost::~BusyTimeoutAtMost() {
  if (restore_ >= 0) sqlite3_busy_timeout(c_.raw(), static_cast<int>(restore_));
}

int DB::walCommitted(void* conn, sqlite3* raw, const char* schema, int frames) {
  auto* c = static_cast<Conn*>(conn);
  c->committed_ = std::chrono::steady_clock::now();
  if (frames >= kCheckpointCeilingFrames) {
    c->owner_->checkpointNow(raw);
    return SQLITE_OK;
  }
  if (frames < kCheckpointFrames || !c->autoCheckpoint_) return SQLITE_OK;
  // Without a thread, as the engine would have done.
  if (!c->owner_->askCheckpoint()) (void)sqlite3_wal_checkpoint(raw, schema);
  return SQLITE_OK;
}

void DB::checkpointNow(sqlite3* raw) {
  {
    std::unique_lock lock(ckMu_);
    // The engine refuses a checkpoint at once while another runs: the
    // thread's is waited for. Someone about to checkpoint on their own
    // (WithCheckpointsPaused), now or meanwhile, maybe waiting for this very
    // connection, copies the log instead.
    ckCv_.wait(lock, [&] { return !ckRunning_ || ckPaused_ > 0; });
    if (ckPaused_ > 0) return;
    ckRunning_ = true;
  }
  (void)sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  {
    std::lock_guard lock(ckMu_);
    ckRunning_ = false;
  }
  ckCv_.notify_all();
}

bool DB::askCheckpoint() {
  std::lock_guard lock(ckMu_);
  if (!ckThread_.joinable()) {
    try {
      ckThread_ = std::jthread([this](std::stop_token stop) { checkpoints(std::move(stop)); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  ckAsked_ = true;
  ckCv_.notify_all();
  return true;
}

void DB::checkpoints(std::stop_token stop) {
  std::unique_ptr<Conn> conn;
  for (;;) {
    {
      std::unique_lock lock(ckMu_);
      if (!ckCv_.wait(lock, stop, [&] { return ckAsked_; })) return;
      ckAsked_ = false;
    }
    if (!conn) {
      auto opened = openConn();
      if (!opened) {
        log::Printf("WARNING: [store] cannot open a connection for checkpoints: {}", opened.error().message());
        continue;  // the next commit asks again
      }
      conn = std::move(*opened);
    }
    {
      std::unique_lock lock(ckMu_);
      if (!ckCv_.wait(lock, stop, [&] { return !ckRunning_ && ckPaused_ == 0; })) return;
      ckRunning_ = true;
    }
    // Busy (another process checkpoints) or short of what a reader still
    // uses: the next commit asks again.
    (void)sqlite3_wal_checkpoint_v2(conn->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    {
      std::lock_guard lock(ckMu_);
      ckRunning_ = false;
    }
    ckCv_.notify_all();
  }
}

Status DB::WithCheckpointsPaused(const std::function<Status()>& fn) {
  {
    std::unique_lock lock(ckMu_);
    ++ckPaused_;
    ckCv_.wait(lock, [&] { return !ckRunning_; });
  }
  Status s = fn();
  {
    std::lock_guard lock(ckMu_);
    --ckPaused_;
  }
  ckCv_.notify_all();
  return s;
}

void DB::stopCheckpoints() {
  std::jthread t;
  {
    std::lock_guard lock(ckMu_);
    t = std::move(ckThread_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

namespace {

// True when the file open on fd begins with the engine's file header.
bool startsWithDatabaseHeader(int fd) {
  static constexpr char kHeader[] = "SQLite format 3";  // and its terminating NUL: 16 bytes
  char got[sizeof kHeader];
  return ::pread(fd, got, sizeof got, 0) == static_cast<ssize_t>(sizeof got) &&
         std::memcmp(got, kHeader, sizeof got) == 0;
}

// The database holds secrets (the mail password, the hub's key), so its file
// and the engine's companions are the owner's alone. A missing file is
// created empty with that mode before the engine opens it (the engine would
// take the umask's 0644, and gives the -wal and -shm files the mode of the
// database file); one that group or others can read is tightened, but only
// when it is plainly ours: a regular file owned by this user that already
// holds a database. The path comes from the configuration, and a mistaken
// or planted one must not make this process change the mode of some other
// file. A file this user may write but not change the mode of (another
// owner's) is opened all the same, with a warning.
//
// This opens and closes the files, and closing any descriptor of a file
// drops every lock the process holds on it, the engine's locks for other
// connections included: it may only run while no connection of this process
// is on the file (see liveFiles).
void ownerOnlyDatabaseFiles(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno != EEXIST) return;  // the engine reports what is wrong with the path
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const bool database = *suffix == '\0';
    std::string file = path + suffix;
    // The checks and the change go through one descriptor, so the path
    // cannot be swapped in between; a FIFO cannot hold the open.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (database) return;
      continue;
    }
    struct stat st{};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    if (!ours || (database && !startsWithDatabaseHeader(fd))) {
      ::close(fd);
      if (database) return;  // not ours: its companions are left alone too
      continue;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
      log::Printf("WARNING: [store] cannot restrict {} to its owner: {}", file, std::strerror(errno));
    }
    ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<Conn>> DB::openConn() {
  bool ro = mode_ == Mode::kReadOnly;
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              (ro ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  std::optional<Error> failed;
  std::optional<FileID> key;
  sqlite3* raw = live().Enter(
      path_, [&] { if (!ro) ownerOnlyDatabaseFiles(path_); },
      [&]() -> sqlite3* {
        sqlite3* opened = nullptr;
        int rc = sqlite3_open_v2(URIFor(path_, ro).c_str(), &opened, flags, nullptr);
        if (rc == SQLITE_OK) return opened;
        failed = engineError(opened, rc, path_);
        if (opened) sqlite3_close_v2(opened);
        return nullptr;
      },
      key);
  if (!raw) return std::unexpected(*failed);
  sqlite3_extended_result_codes(raw, 1);
  // Wait for other connections from the first statement on: switching to
  // write-ahead logging below needs a lock too, and without a busy time out
  // it fails at once while another process is writing.
  sqlite3_busy_timeout(raw, 5000);
  auto conn = std::make_unique<Conn>(raw);
  conn->file_ = key;
  if (mode_ != Mode::kReadOnly) {
    conn->owner_ = this;
    sqlite3_wal_hook(raw, &DB::walCommitted, conn.get());
  }
  const char* settings = nullptr;
  switch (mode_) {
    case Mode::kWritable:
      settings = "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL; "
                 "PRAGMA foreign_keys=1;";
      break;
    case Mode::kReadOnly:
      settings = "PRAGMA busy_timeout=5000;";
      break;
    case Mode::kWritableNoMigrate:
      settings = "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=1;";
      break;
  }
  if (auto s = conn->ExecScript(settings); !s) return std::unexpected(s.error());
  if (!ro) {
    // The engine cuts the -wal file back to this at the first commit after
    // the log has started over.
    const std::string limit = fmt::format("PRAGMA journal_size_limit={}", kWalFileLimit);
    if (auto s = conn->ExecScript(limit); !s) return std::unexpected(s.error());
  }
  return conn;
}

Result<Lease> DB::Acquire() {
  auto lease = take(true);
  if (!lease) return std::unexpected(lease.error());
  return std::move(**lease);
}

Result<std::optional<Lease>> DB::TryAcquire() { return take(false); }

Result<std::optional<Lease>> DB::take(bool wait) {
  std::unique_lock lock(mu_);
  while (true) {
    if (!free_.empty()) {
      Conn* c = free_.back();
      free_.pop_back();
      return std::optional<Lease>(Lease(this, c));
    }
    if (static_cast<int>(all_.size()) + opening_ < max_) {
      ++opening_;
      lock.unlock();
      auto conn = openConn();
      lock.lock();
      --opening_;
      if (!conn) {
        cv_.notify_one();
        return std::unexpected(conn.error());
      }
      Conn* c = conn->get();
      all_.push_back(std::move(*conn));
      return std::optional<Lease>(Lease(this, c));
    }
    if (!wait) return std::optional<Lease>();
    cv_.wait(lock);
  }
}

void DB::release(Conn* c) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(c);
  }
  cv_.notify_one();
}

Result<Tx> DB::Begin() {
  auto lease = Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto s = (*lease)->ExecScript(ReadOnly() ? "BEGIN" : "BEGIN IMMEDIATE");
  if (!s) return std::unexpected(s.error());
  return Tx(std::move(*lease), !ReadOnly());
}

#define QV_WITH_CONN(call)                                  \
  auto lease = Acquire();                                   \
  if (!lease) return std::unexpected(lease.error());        \
  return (*lease)->call

Status DB::Exec(std::string_view sql, const Args& args) { QV_WITH_CONN(Exec(sql, args)); }
Result<int64_t> DB::ExecChanges(std::string_view sql, const Args& args) {
  QV_WITH_CONN(ExecChanges(sql, args));
}
Status DB::ExecScript(const std::string& sql) { QV_WITH_CONN(ExecScript(sql)); }
Status DB::Query(std::string_view sql, const Args& args, const std::function<Status(const Row&)>& fn) {
  QV_WITH_CONN(Query(sql, args, fn));
}
Status DB::Query(std::string_view sql, const Args& args, const std::function<void(const Row&)>& fn) {
  QV_WITH_CONN(Query(sql, args, fn));
}
Result<std::optional<int64_t>> DB::QueryInt(std::string_view sql, const Args& args) {
  QV_WITH_CONN(QueryInt(sql, args));
}
Result<std::optional<std::string>> DB::QueryText(std::string_view sql, const Args& args) {
  QV_WITH_CONN(QueryText(sql, args));
}

#undef QV_WITH_CONN

// ---- opening ----

std::string URIFor(const std::string& path, bool readOnly) {
  std::string out = "file:";
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  if (readOnly) out += "?mode=ro";
  return out;
}

Result<std::unique_ptr<DB>> Open(const std::string& path) {
  if (auto r = RegisterFunctions(); !r) return std::unexpected(r.error());
  std::string dir = DirName(path);
  if (!dir.empty()) {
    if (auto s = MkdirAll(dir, 0755); !s) return FailWrap(s.error(), "create db dir");
  }
  // Refuse a newer database before the connection settings touch the file
  // (switching to write-ahead logging rewrites its header).
  if (FileExists(path)) {
    DB probe(path, Mode::kReadOnly, 1);
    if (auto lease = probe.Acquire(); lease) {
      if (auto s = CheckNotDowngraded(**lease); !s) return std::unexpected(s.error());
    }
  }
  auto db = std::make_unique<DB>(path, Mode::kWritable, 1);
  {
    auto lease = db->Acquire();
    if (!lease) return std::unexpected(lease.error());
    if (auto m = Migrate(**lease); !m) {
      return std::unexpected(m.error());  // the handle closes as db goes out of scope
    }
  }
  return db;
}

std::unique_ptr<DB> OpenReadOnly(const std::string& path, int n) {
  (void)RegisterFunctions();
  return std::make_unique<DB>(path, Mode::kReadOnly, n <= 0 ? 4 : n);
}

Result<std::unique_ptr<DB>> OpenForReading(const std::string& path) {
  if (!FileExists(path)) return Open(path);
  auto db = OpenReadOnly(path, 1);
  {
    auto lease = db->Acquire();
    if (!lease) return std::unexpected(lease.error());
    if (auto s = CheckSchemaCurrent(**lease); !s) return std::unexpected(s.error());
  }
  return db;
}

std::unique_ptr<DB> OpenWritableNoMigrate(const std::string& path) {
  (void)RegisterFunctions();
  return std::make_unique<DB>(path, Mode::kWritableNoMigrate, 1);
}

}  // namespace qv::store
