/*
 * Wraps POSIX file calls so that a failure returns as an Error naming the operation and the path.
 * Whole and bounded reads loop until end of file or the limit, and writes go through WriteAllFd.
 * An atomic write has WriteTempFile fill and sync a new file, then renames it over the target. The
 * path helpers work on text alone and support the folder functions. Since close and unlink may
 * change errno, it is saved before such cleanup.
 */
#include "internal/base/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace qv {

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(ErrnoError("read", path, e));
    }
    // A return of 0 is end of file; a short read is not, so the loop goes on.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Closes the descriptor it holds when it goes.
struct fdCloser {
  int fd = -1;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Checks are made with fstat on the open descriptors rather than on the path, so what is checked
// is what is read, even if the name is pointed at another file meanwhile. Opening the file
// relative to dir.fd likewise ties it to the folder whose owner is compared.
Result<std::string> ReadFileInSharedDir(const std::string& path, size_t maxBytes, FilePart part) {
  const std::string dirPath = DirName(path), name = BaseName(path);
  fdCloser dir{::open(dirPath.empty() ? "." : dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return std::unexpected(ErrnoError("open", dirPath, errno));
  fdCloser file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  struct stat ds{}, st{};
  if (::fstat(dir.fd, &ds) != 0) return std::unexpected(ErrnoError("stat", dirPath, errno));
  if (::fstat(file.fd, &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  // A second hard link could make a file from elsewhere appear in this folder, so the link count
  // must be exactly 1.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return Failf("{} is not a plain file", path);
  if (st.st_uid != ds.st_uid) {
    return Failf("{} belongs to uid {}, not to the folder's owner {}", path, st.st_uid, ds.st_uid);
  }
  // The size is only where to begin: the file may grow or shrink meanwhile,
  // and no more than maxBytes is ever read.
  const auto size = static_cast<uint64_t>(st.st_size);
  // With a size of 1000 and maxBytes of 300, Tail starts at 700 and Head at 0; a file within the
  // limit is read from 0 either way.
  const uint64_t from = part == FilePart::Tail && size > maxBytes ? size - maxBytes : 0;
  std::string out(std::min<uint64_t>(size - from, maxBytes), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(file.fd, out.data() + got, out.size() - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read", path, errno));
    // The file became shorter after fstat; the resize below drops the unfilled zero bytes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Status WriteAllFd(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(ErrnoError("write", path, errno));
    // A write may take only part of the data, so the view moves past what was taken and the loop
    // sends the rest.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Status CopyFd(int in, std::string_view inPath, int out, std::string_view outPath) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read", inPath, errno));
    if (n == 0) return {};
    if (auto s = WriteAllFd(out, {buf, static_cast<size_t>(n)}, outPath); !s) return s;
  }
}

Result<std::string> WriteTempFile(std::string tmp, std::string_view data, mode_t mode) {
  // mkstemp replaces the X's inside tmp itself, so from here on tmp is the real name, used for
  // cleanup and as the result.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(ErrnoError("create", tmp, errno));
  auto fail = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError(op, tmp, e));
  };
  if (auto s = WriteAllFd(fd, data, tmp); !s) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(s.error());
  }
  // mkstemp creates the file with owner-only access; fchmod then sets mode exactly, without the
  // umask being applied.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  // The descriptor is not closed again after a failed close, as its number may already be in use
  // elsewhere; only the file is removed.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(ErrnoError("close", tmp, e));
  }
  return tmp;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary name extends path, so both lie in the same folder and rename can replace the
  // target in one step.
  auto tmp = WriteTempFile(path + ".tmp-XXXXXX", data, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(ErrnoError("rename", path, e));
  }
  return {};
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error(fmt::format("mkdir {}: not a directory", dir)));
  }
  std::string parent = DirName(dir);
  // DirName gives "" for a bare name and "/" for the root, and these two cases end the recursion.
  if (!parent.empty() && parent != dir) {
    auto st2 = MkdirAll(parent, mode);
    if (!st2) return st2;
  }
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return std::unexpected(ErrnoError("mkdir", dir, errno));
  }
  return {};
}

std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return "";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

// Trailing slashes are ignored, so "/a/b/" gives "b", while "/" alone gives "".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // One slash is kept at the seam: "a/" and "/b" give "a/b".
  if (out.back() != '/') out.push_back('/');
  if (b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

std::string readOwnExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  // Once another file was renamed over the running one the link reads
  // "<path> (deleted)"; the path it was started from is still <path>.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

}  // namespace

std::string ExecutablePath() {
  // The path the program was started from, read once: the file found there
  // later may be another build (an update replaced it), but this is still
  // where the program is installed.
  static const std::string pinned = readOwnExecutable();
  // An empty pinned value means the first read failed; each later call then tries the link afresh.
  return pinned.empty() ? readOwnExecutable() : pinned;
}

}  // namespace qv
