// Swapping the executable for a staged one, keeping a backup beside it, and
// putting the backup back.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/updater/updater.h"

namespace qv::updater {

Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(ErrnoError("open", src, errno));
  struct stat st{};
  if (::fstat(in, &st) != 0) {
    Error e = ErrnoError("stat", src, errno);
    ::close(in);
    return std::unexpected(e);
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    Error e = ErrnoError("open", dst, errno);
    ::close(in);
    return std::unexpected(e);
  }
  Status copied = CopyFd(in, src, out, dst);
  ::close(in);
  if (::close(out) != 0 && copied) copied = std::unexpected(ErrnoError("close", dst, errno));
  return copied;
}

Status Apply(const std::string& staged, const std::string& exe) {
  // The backup is written whole beside its name and renamed in: a full disk
  // leaves the earlier backup as it was, never a truncated one.
  std::string tmp = exe + ".bak.tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return FailWrap(ErrnoError("create", tmp, errno), "backup current binary");
  ::close(fd);
  Status backup = copyFile(exe, tmp);
  if (backup) {
    // An existing backup keeps its mode; a first one takes the executable's.
    struct stat st{};
    if (::stat((exe + ".bak").c_str(), &st) == 0 || ::stat(exe.c_str(), &st) == 0) {
      (void)::chmod(tmp.c_str(), st.st_mode & 07777);
    }
    if (int f = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC); f >= 0) {
      if (::fsync(f) != 0) backup = std::unexpected(ErrnoError("sync", tmp, errno));
      ::close(f);
    }
  }
  if (backup && ::rename(tmp.c_str(), (exe + ".bak").c_str()) != 0) {
    backup = std::unexpected(ErrnoError("rename", tmp, errno));
  }
  if (!backup) {
    ::unlink(tmp.c_str());
    return FailWrap(backup.error(), "backup current binary");
  }
  if (::rename(staged.c_str(), exe.c_str()) != 0) {
    return FailWrap(ErrnoError("rename", staged, errno), "replace binary");
  }
  return {};
}

Status Rollback(const std::string& exe) {
  const std::string bak = exe + ".bak", tmp = exe + ".restore.tmp";
  struct stat st{};
  if (::stat(bak.c_str(), &st) != 0) return Fail("no backup available to roll back to");
  if (auto c = copyFile(bak, tmp); !c) return c;
  (void)::chmod(tmp.c_str(), 0755);
  if (::rename(tmp.c_str(), exe.c_str()) != 0) return std::unexpected(ErrnoError("rename", tmp, errno));
  return {};
}

void Cleanup(const std::string& exe) {
  const std::string dir = DirName(exe), prefix = BaseName(exe) + ".old-";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.starts_with(prefix)) (void)::unlink(JoinPath(dir, name).c_str());
    }
    ::closedir(d);
  }
  (void)::unlink((exe + ".restore.tmp").c_str());
}

std::vector<std::string> updateLeftovers(const std::string& exe) {
  std::vector<std::string> out;
  const std::string dir = DirName(exe), base = BaseName(exe);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      bool left = name == base + ".restore.tmp" || name.starts_with(base + ".old-") ||
                  name.starts_with(base + ".bak.tmp-") ||
                  (name.starts_with("quorvane-update-") && name.ends_with(".tmp"));
      if (left) out.push_back(JoinPath(dir, name));
    }
    ::closedir(d);
  }
  return out;
}

}  // namespace qv::updater
