// Files in the package's folders. Those folders belong to the package's
// user, while an upgrade may run as root: every file made there is created
// exclusively under a fresh name (a link planted under the final name is
// never followed) and renamed into place, and handed to the folder's owner,
// so a later run as that user finds nothing it cannot open or replace.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

std::string randomSuffix() {
  unsigned char raw[8];
  if (::sodium_init() < 0) return std::to_string(::getpid());
  ::randombytes_buf(raw, sizeof raw);
  char hex[2 * sizeof raw + 1];
  ::sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

}  // namespace

PkgDir::~PkgDir() {
  if (fd_ >= 0) ::close(fd_);
}

PkgDir::PkgDir(PkgDir&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), owner_(o.owner_), group_(o.group_) {
  o.fd_ = -1;
}

Result<PkgDir> PkgDir::Open(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // The new folder belongs to whoever owns the folder holding it. That
    // folder is reached as named: only the last component is the package
    // user's to replace (on DSM the package's "var" is root's own link).
    const std::string parentPath = DirName(path);
    if (auto st = MkdirAll(parentPath, 0755); !st) return std::unexpected(st.error());
    int pfd = ::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return std::unexpected(ErrnoError("open", parentPath, errno));
    struct stat pst{};
    const std::string name = BaseName(path);
    if (::fstat(pfd, &pst) != 0 || (::mkdirat(pfd, name.c_str(), 0700) != 0 && errno != EEXIST)) {
      Error e = ErrnoError("mkdir", path, errno);
      ::close(pfd);
      return std::unexpected(e);
    }
    fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::geteuid() == 0 && pst.st_uid != 0) (void)::fchown(fd, pst.st_uid, pst.st_gid);
    ::close(pfd);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Failf("{} is not a folder (a link is not followed)", path);
    return std::unexpected(ErrnoError("open", path, errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    Error e = ErrnoError("stat", path, errno);
    ::close(fd);
    return std::unexpected(e);
  }
  PkgDir d;
  d.fd_ = fd;
  d.path_ = path;
  d.owner_ = st.st_uid;
  d.group_ = st.st_gid;
  return d;
}

void PkgDir::handOver(int fd) const {
  if (::geteuid() == 0 && owner_ != 0) (void)::fchown(fd, owner_, group_);
}

Result<int> PkgDir::createTemp(std::string_view stem, mode_t mode, std::string& name) const {
  for (int tries = 0; tries < 8; ++tries) {
    name = fmt::format(".{}.{}.tmp", stem, randomSuffix());
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      (void)::fchmod(fd, mode);
      handOver(fd);
      return fd;
    }
    if (errno != EEXIST) return std::unexpected(ErrnoError("create", JoinPath(path_, name), errno));
  }
  return std::unexpected(ErrnoError("create", JoinPath(path_, name), EEXIST));
}

Status PkgDir::renameIn(const std::string& tmp, std::string_view name) const {
  if (::renameat(fd_, tmp.c_str(), fd_, std::string(name).c_str()) != 0) {
    Error e = ErrnoError("rename", JoinPath(path_, tmp), errno);
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return std::unexpected(e);
  }
  return {};
}

Status PkgDir::Write(std::string_view name, std::string_view data, mode_t mode) const {
  std::string tmp;
  auto fd = createTemp(name, mode, tmp);
  if (!fd) return std::unexpected(fd.error());
  Status st = WriteAllFd(*fd, data, JoinPath(path_, tmp));
  if (::close(*fd) != 0 && st) st = std::unexpected(ErrnoError("close", JoinPath(path_, tmp), errno));
  if (!st) {
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return st;
  }
  return renameIn(tmp, name);
}

Status PkgDir::CopyIn(int src, const std::string& srcPath, std::string_view name, mode_t mode) const {
  if (::lseek(src, 0, SEEK_SET) < 0) return std::unexpected(ErrnoError("seek", srcPath, errno));
  std::string tmp;
  auto fd = createTemp(name, mode, tmp);
  if (!fd) return std::unexpected(fd.error());
  Status st = CopyFd(src, srcPath, *fd, JoinPath(path_, tmp));
  if (::close(*fd) != 0 && st) st = std::unexpected(ErrnoError("close", JoinPath(path_, tmp), errno));
  if (!st) {
    (void)::unlinkat(fd_, tmp.c_str(), 0);
    return st;
  }
  return renameIn(tmp, name);
}

Result<int> PkgDir::OpenNew(std::string_view name, mode_t mode) const {
  std::string tmp;
  auto fd = createTemp(name, mode, tmp);
  if (!fd) return std::unexpected(fd.error());
  if (auto st = renameIn(tmp, name); !st) {
    ::close(*fd);
    return std::unexpected(st.error());
  }
  return *fd;
}

Result<int> PkgDir::OpenRegular(std::string_view name, int flags) const {
  int fd = ::openat(fd_, std::string(name).c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", JoinPath(path_, name), errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return Failf("{} is not a plain file", JoinPath(path_, name));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace qv::updater
