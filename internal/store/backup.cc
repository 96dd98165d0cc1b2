#include "internal/store/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace qv::store {

namespace {

// Flushes a file or folder to the disk; errors are the caller's to judge.
Status syncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(ErrnoError("sync", path, err));
  return {};
}

}  // namespace

Status BackupTo(DB& db, const std::string& path) {
  if (path.empty()) return Fail("no output path");
  std::string dir = DirName(path);
  if (!dir.empty() && dir != ".") {
    if (auto s = MkdirAll(dir, 0700); !s) return FailWrap(s.error(), "create backup dir");
  }

  // The engine writes into an empty file of our own beside the target; the
  // target itself is only ever replaced whole, by a rename.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    return std::unexpected(Wrap(ErrnoError("create", path + ".tmp-*", errno), "vacuum into " + path));
  }
  ::close(fd);
  auto discard = [&tmp] { ::unlink(tmp.c_str()); };

  // A name the engine could read as a "file:" URI is given as ./name.
  std::string target = HasPrefix(tmp, "/") ? tmp : "./" + tmp;
  if (auto s = db.Exec("VACUUM INTO ?", {target}); !s) {
    discard();
    return std::unexpected(Wrap(s.error(), "vacuum into " + path));
  }
  if (auto s = syncPath(tmp, O_RDONLY); !s) {
    discard();
    return std::unexpected(Wrap(s.error(), "vacuum into " + path));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("rename", tmp, errno);
    discard();
    return std::unexpected(Wrap(e, "replace " + path));
  }
  (void)syncPath(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  return {};
}

namespace {

// The engine's error on c, with the identity its result code gives it.
Error engineVerdict(Conn& c, const Error& e) {
  switch (sqlite3_extended_errcode(c.raw()) & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error(e.message(), &kDamaged);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(e.message(), &kBusy);
    default:
      return e;
  }
}

// The first column of the first row of sql on c, read to the last row (a
// failure on any row is the answer), classified on failure.
Result<std::optional<std::string>> firstText(Conn& c, std::string_view sql) {
  auto st = c.Prepare(sql);
  if (!st) return std::unexpected(engineVerdict(c, st.error()));
  std::optional<std::string> first;
  for (bool top = true;; top = false) {
    auto row = st->Step();
    if (!row) return std::unexpected(engineVerdict(c, row.error()));
    if (!*row) return first;
    if (top && !st->row().IsNull(0)) first = st->row().Text(0);
  }
}

}  // namespace

Status QuickCheck(DB& db) {
  auto lease = db.Acquire();
  if (!lease) return std::unexpected(lease.error());
  auto first = firstText(**lease, "PRAGMA quick_check");
  if (!first) return std::unexpected(first.error());
  std::string answer = first->value_or("");
  if (AsciiLower(TrimSpace(answer)) != "ok") {
    return std::unexpected(Error(fmt::format("quick_check says {}", Quote(answer)), &kDamaged));
  }
  auto tables = firstText(**lease, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
  if (!tables) return std::unexpected(tables.error());
  if (tables->value_or("0") == "0") return std::unexpected(Error("no tables", &kDamaged));
  return {};
}

Status QuickCheckPath(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  if (st.st_size == 0) return std::unexpected(Error("the file is empty", &kDamaged));
  auto db = OpenReadOnly(path, 1);
  Status s = QuickCheck(*db);
  db->Close();
  return s;
}

}  // namespace qv::store
