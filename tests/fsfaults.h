// File systems that refuse writes, for tests of what a program does when its
// files are intact but cannot be written: a folder made read-only by a
// read-only bind mount over it, and a folder on a small tmpfs that fills up.
// The mounts live in the test's private mount namespace (PrivateMounts) and
// go with it. Root only. For tests only.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/privatemounts.h"

namespace qv::testing {

class FileSystemFaults : public PrivateMounts {
 public:
  FileSystemFaults()
      : PrivateMounts("needs root to mount read-only and full file systems in a private namespace", false, "0755") {
    ready();
  }
  ~FileSystemFaults() {
    for (auto it = bound_.rbegin(); it != bound_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  // An empty tmpfs of at most bytes over dir, which must exist.
  bool Small(const std::string& dir, size_t bytes) { return smallFileSystem(dir, bytes); }

  // Fills the file system of dir to the last page with a file "filler".
  bool FillUp(const std::string& dir) {
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed("create the filler in " + dir);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    int err = errno;  // a tmpfs hands out whole pages: no partial block is left
    close(fd);
    errno = err;
    if (err != ENOSPC) return failed("fill " + dir);
    return true;
  }

  // dir, as it is, made read-only by a bind mount over itself.
  bool ReadOnly(const std::string& dir) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return failed("bind " + dir);
    bound_.push_back(dir);
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return failed("make " + dir + " read-only");
    }
    return true;
  }

 private:
  // Reason() tells the failed step and why.
  bool failed(const std::string& what) {
    fail(what);
    return false;
  }

  std::vector<std::string> bound_;
};

}  // namespace qv::testing
