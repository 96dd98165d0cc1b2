/*
 * Remembers for each inode how far its log file has been read, and reads files onward from such an
 * offset. statFile gives inode, size and birth time; markOf turns them into a mark that sameFile
 * compares later, to notice an inode number taken over by another file. LineReader hands out
 * complete lines in batches and moves its offset just past line feeds, so a saved offset points at
 * the start of a line. pruneStates marks rows whose inode is not in the given list as missing,
 * then deletes them at once or after a delay.
 */
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/pass.h"

namespace qv::collector {

// Keeps the message as it is and attaches a marker for the two cases, so they can be told apart
// without reading the text.
Error fileError(std::string_view op, std::string_view path, int err) {
  Error e = ErrnoError(op, path, err);
  if (err == EACCES || err == EPERM) return Error(e.message(), &kPermissionDenied);
  if (err == ENOENT) return Error(e.message(), &kFileGone);
  return e;
}

namespace {

Error notRegular(const std::string& path) { return Error(fmt::format("open {}: not a regular file", path)); }

// The hex digest of the first n bytes of the file at path (fewer when it is
// shorter by now).
Result<std::string> headDigest(const std::string& path, int64_t n);

}  // namespace

// On success the caller owns the descriptor and, if it passed st, has the file's data in it.
Result<int> openLogFD(const std::string& path, struct stat* st) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, since the file
  // type can be checked reliably on the open descriptor alone.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  // The Error argument is built before this body runs, so close cannot overwrite the errno it
  // reports.
  auto fail = [&](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat own{};
  if (!st) st = &own;
  if (::fstat(fd, st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st->st_mode)) return fail(notRegular(path));
  // Once the file is known to be regular, O_NONBLOCK is taken off again and the other status flags
  // stay.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(fileError("fcntl", path, errno));
  return fd;
}

// An inode without a row gives 0, which means reading from the start; getOffsetRow tells the two
// apart.
Result<int64_t> getOffset(store::Conn& c, int64_t inode) {
  auto v = c.QueryInt("SELECT read_offset FROM log_files WHERE inode = ?", {inode});
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

Result<std::optional<offsetRow>> getOffsetRow(store::Conn& c, int64_t inode) {
  std::optional<offsetRow> out;
  auto s = c.Query("SELECT read_offset, file_birth, head_len, head_digest, missing_since IS NOT NULL FROM log_files "
                   "WHERE inode = ?",
                   {inode}, std::function<void(const store::Row&)>([&](const store::Row& r) {
                     out = offsetRow{r.Int(0), {r.Int(1), r.Int(2), r.Text(3)}, r.Int(4) != 0};
                   }));
  if (!s) return std::unexpected(s.error());
  return out;
}

// A known birth time is enough and spares reading the file. Without one the digest of up to
// kHeadBytes stands in; an empty file then gets a mark with nothing in it, which sameFile accepts
// for whatever file comes later.
Result<fileMark> markOf(const std::string& path, const FileStat& st) {
  if (st.birth != 0) return fileMark{.birth = st.birth, .headLen = 0, .head = {}};
  const int64_t n = std::min(st.size, kHeadBytes);
  if (n == 0) return fileMark{};
  auto digest = headDigest(path, n);
  if (!digest) return std::unexpected(digest.error());
  return fileMark{.headLen = n, .head = std::move(*digest)};
}

// Digests are taken over the stored length, not over kHeadBytes, because the file may have grown:
// a file marked at 40 bytes and now 5000 long is compared by its first 40.
Result<bool> sameFile(const std::string& path, const FileStat& st, const fileMark& stored) {
  if (stored.birth != 0 && st.birth != 0) return stored.birth == st.birth;
  // A file shorter than the bytes the digest covers is shorter than its
  // offset too: it is read from the start either way.
  if (stored.headLen == 0 || st.size < stored.headLen) return true;
  auto digest = headDigest(path, stored.headLen);
  if (!digest) return std::unexpected(digest.error());
  return *digest == stored.head;
}

// Runs on the caller's connection, so it can share a transaction with other writes. The row is
// keyed by inode, so cutting a long path does not affect finding it. Saving also clears
// missing_since, because the file is evidently back.
Status saveOffset(store::Conn& c, int64_t inode, std::string_view path, int64_t offset, const fileMark& mark) {
  std::string cut = path.size() > 300 ? TruncateRunes(path, 300) : std::string(path);
  return c.Exec(
      "INSERT INTO log_files (inode, file_path, read_offset, last_parsed_at, file_birth, head_len, head_digest) "
      "VALUES (?, ?, ?, qv_now(), ?, ?, ?) "
      "ON CONFLICT(inode) DO UPDATE SET file_path = excluded.file_path, read_offset = excluded.read_offset, "
      "last_parsed_at = excluded.last_parsed_at, file_birth = excluded.file_birth, head_len = excluded.head_len, "
      "head_digest = excluded.head_digest, missing_since = NULL",
      {inode, cut, offset, mark.birth, mark.headLen, mark.head});
}

// A failed query counts as no offset.
bool hasOffset(store::DB& db, int64_t inode) {
  auto v = db.QueryInt("SELECT 1 FROM log_files WHERE inode = ?", {inode});
  return v && v->has_value();
}

// Puts the offset at the present end of the file, so that its existing content is skipped. The
// size comes from the one stat call: bytes appended after it lie behind the offset and are still
// to be read.
Result<int64_t> advanceOffset(store::DB& db, const std::string& path) {
  auto st = statFile(path);
  if (!st) return std::unexpected(st.error());
  auto mark = markOf(path, *st);
  if (!mark) return std::unexpected(mark.error());
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto s = saveOffset(tx->conn(), st->inode, path, st->size, *mark); !s) return std::unexpected(s.error());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return st->inode;
}

// The three statements build on each other: returned inodes lose their missing mark, newly absent
// ones get one, and then the marked rows are deleted where due. With rows 5, 7 and 9 and present
// holding 5 and 9, row 7 is marked.
Status pruneStates(store::DB& db, std::span<const int64_t> present) {
  std::string in;
  store::Args args;
  args.reserve(present.size());
  for (int64_t id : present) {
    in += in.empty() ? "?" : ",?";
    args.emplace_back(id);
  }
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (!present.empty()) {
    if (auto s = tx->conn().Exec(
            "UPDATE log_files SET missing_since = NULL WHERE missing_since IS NOT NULL AND inode IN (" + in + ")",
            args);
        !s) {
      return s;
    }
  }
  std::string away = "UPDATE log_files SET missing_since = qv_now() WHERE missing_since IS NULL";
  // For an empty list the condition is left out, so every row not yet marked is marked; args is
  // empty then too and matches the statement without placeholders.
  if (!present.empty()) away += " AND inode NOT IN (" + in + ")";
  if (auto s = tx->conn().Exec(away, args); !s) return s;
  // Rows with neither birth time nor digest go in the same call that marks them, since a later
  // file with that inode could not be told from the old one. The others stay for kAwayKeepDays.
  if (auto s = tx->conn().Exec("DELETE FROM log_files WHERE missing_since IS NOT NULL AND ((file_birth = 0 AND "
                               "head_len = 0) OR missing_since < datetime(qv_now(), ?))",
                               {fmt::format("-{} days", kAwayKeepDays)});
      !s) {
    return s;
  }
  return tx->Commit();
}

Result<FileStat> statFile(const std::string& path) {
  struct statx st{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
    return std::unexpected(fileError("stat", path, errno));
  }
  // The inode is the key of the stored row, so a file without a usable one is refused.
  if (!(st.stx_mask & STATX_INO) || st.stx_ino == 0) return Failf("no stat info for {}", path);
  if (!S_ISREG(st.stx_mode)) return std::unexpected(notRegular(path));
  // Nanoseconds since the epoch, for example 5 s and 7 ns give 5000000007. Where the file system
  // reports no birth time the value is 0, which markOf and sameFile take as unknown.
  const int64_t birth = (st.stx_mask & STATX_BTIME)
                            ? static_cast<int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec
                            : 0;
  return FileStat{static_cast<int64_t>(st.stx_ino), static_cast<int64_t>(st.stx_size), birth};
}

namespace {

Result<std::string> headDigest(const std::string& path, int64_t n) {
  auto fd = openLogFD(path);
  if (!fd) return std::unexpected(fd.error());
  std::string buf(static_cast<size_t>(n), '\0');
  size_t got = 0;
  // pread may return less than asked for, so it is repeated until the buffer is full or the file
  // ends; just the bytes got are hashed.
  while (got < buf.size()) {
    ssize_t r = ::pread(*fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(*fd);
      return std::unexpected(fileError("read", path, e));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(*fd);
  unsigned char digest[16];
  // sodium_init gives 1 when the library is already started, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return Fail("libsodium cannot start");
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(buf.data()), got, nullptr, 0);
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

}  // namespace

// ---- LineReader ----

Result<LineReader> LineReader::Open(const std::string& path, int64_t offset) {
  auto opened = openLogFD(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
  // No LineReader owns the descriptor yet, so a failure here has to close it by hand.
  if (::lseek(fd, offset, SEEK_SET) < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(fileError("seek", path, e));
  }
  return LineReader(fd, path, offset);
}

LineReader::LineReader(LineReader&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), offset_(o.offset_), buf_(std::move(o.buf_)), consumed_(o.consumed_),
      eof_(o.eof_), skipping_(o.skipping_), skipBytes_(o.skipBytes_), overlong_(o.overlong_) {
  // Keeps the moved-from reader's destructor from closing the descriptor that now belongs to this
  // one.
  o.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives true with a batch, or false at the end of the file. The views point into buf_ and hold
// until the next call. A last line without its line feed is not handed out and not counted in the
// offset, so a later reader starts at it again.
Result<bool> LineReader::Next(std::vector<std::string_view>& lines) {
  lines.clear();
  buf_.erase(0, consumed_);  // what the previous batch handed out
  consumed_ = 0;
  while (true) {
    if (skipping_) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        offset_ += skipBytes_ + static_cast<int64_t>(nl + 1);
        buf_.erase(0, nl + 1);
        skipBytes_ = 0;
        skipping_ = false;
        ++overlong_;
        continue;
      }
      // Inside an overlong line: drop its bytes; the offset moves only once
      // its line feed is seen, so an unfinished one is looked at again later.
      skipBytes_ += static_cast<int64_t>(buf_.size());
      buf_.clear();
    } else {
      size_t lastNL = buf_.rfind('\n');
      // Before the end of the file a batch waits for kChunk bytes, to avoid many tiny ones. With
      // offset 100 and "ab\ncd" held at the end, "ab" is handed out, the offset becomes 103 and
      // "cd" stays.
      if (lastNL != std::string::npos && (eof_ || buf_.size() >= kChunk)) {
        std::string_view all(buf_.data(), lastNL + 1);
        for (size_t start = 0; start < all.size();) {
          size_t nl = all.find('\n', start);
          std::string_view line = all.substr(start, nl - start);
          // An overlong line that is complete is counted and left out, yet the offset still passes
          // it.
          if (line.size() > kMaxLine) ++overlong_;
          else lines.push_back(line);
          start = nl + 1;
        }
        consumed_ = lastNL + 1;
        offset_ += static_cast<int64_t>(consumed_);
        return true;
      }
      // Without this switch a line with no end in sight would make the buffer grow without limit.
      if (lastNL == std::string::npos && buf_.size() > kMaxLine) {
        skipping_ = true;
        continue;
      }
    }
    // Tested after the buffer has been looked at, so the last complete lines come out before the
    // false.
    if (eof_) return false;
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int e = errno;
      buf_.resize(old);
      return std::unexpected(fileError("read", path_, e));
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
  }
}

// The lines are copied because each Next call invalidates the views of the batch before. The
// offset returned lies behind the last line feed consumed.
Result<std::pair<std::vector<std::string>, int64_t>> ReadNewLines(const std::string& path, int64_t offset) {
  auto r = LineReader::Open(path, offset);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  std::vector<std::string_view> batch;
  while (true) {
    auto more = r->Next(batch);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    out.insert(out.end(), batch.begin(), batch.end());
  }
  return std::make_pair(std::move(out), r->Offset());
}

}  // namespace qv::collector
