#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/pass.h"

namespace qv::collector {

Error fileError(std::string_view op, std::string_view path, int err) {
  Error e = ErrnoError(op, path, err);
  if (err == EACCES || err == EPERM) return Error(e.message(), &kPermissionDenied);
  if (err == ENOENT) return Error(e.message(), &kFileGone);
  return e;
}

Result<int> openLogFD(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileError("open", path, errno));
  auto fail = [&](Error e) {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  struct stat own{};
  if (!st) st = &own;
  if (::fstat(fd, st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st->st_mode)) return fail(Error(fmt::format("open {}: not a regular file", path)));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(fileError("fcntl", path, errno));
  return fd;
}

Result<int64_t> getOffset(store::Conn& c, int64_t inode) {
  auto v = c.QueryInt("SELECT read_offset FROM log_files WHERE inode = ?", {inode});
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

Status saveOffset(store::Conn& c, int64_t inode, std::string_view path, int64_t offset) {
  std::string cut = path.size() > 300 ? TruncateRunes(path, 300) : std::string(path);
  return c.Exec(
      "INSERT INTO log_files (inode, file_path, read_offset, last_parsed_at) VALUES (?, ?, ?, qv_now()) "
      "ON CONFLICT(inode) DO UPDATE SET file_path = excluded.file_path, read_offset = excluded.read_offset, "
      "last_parsed_at = excluded.last_parsed_at",
      {inode, cut, offset});
}

bool hasOffset(store::DB& db, int64_t inode) {
  auto v = db.QueryInt("SELECT 1 FROM log_files WHERE inode = ?", {inode});
  return v && v->has_value();
}

Result<int64_t> advanceOffset(store::DB& db, const std::string& path) {
  auto st = statFile(path);
  if (!st) return std::unexpected(st.error());
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  if (auto s = saveOffset(tx->conn(), st->inode, path, st->size); !s) return std::unexpected(s.error());
  if (auto s = tx->Commit(); !s) return std::unexpected(s.error());
  return st->inode;
}

Status pruneStates(store::DB& db, std::span<const int64_t> present) {
  if (present.empty()) return db.Exec("DELETE FROM log_files");
  std::string sql = "DELETE FROM log_files WHERE inode NOT IN (";
  store::Args args;
  args.reserve(present.size());
  for (size_t i = 0; i < present.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(present[i]);
  }
  sql += ")";
  return db.Exec(sql, args);
}

Result<FileStat> statFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fileError("stat", path, errno));
  if (st.st_ino == 0) return Failf("no stat info for {}", path);
  return FileStat{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size)};
}

// ---- LineReader ----

Result<LineReader> LineReader::Open(const std::string& path, int64_t offset) {
  auto opened = openLogFD(path);
  if (!opened) return std::unexpected(opened.error());
  int fd = *opened;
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
  o.fd_ = -1;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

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
      if (lastNL != std::string::npos && (eof_ || buf_.size() >= kChunk)) {
        std::string_view all(buf_.data(), lastNL + 1);
        for (size_t start = 0; start < all.size();) {
          size_t nl = all.find('\n', start);
          std::string_view line = all.substr(start, nl - start);
          if (line.size() > kMaxLine) ++overlong_;
          else lines.push_back(line);
          start = nl + 1;
        }
        consumed_ = lastNL + 1;
        offset_ += static_cast<int64_t>(consumed_);
        return true;
      }
      if (lastNL == std::string::npos && buf_.size() > kMaxLine) {
        skipping_ = true;
        continue;
      }
    }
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
