// A private mount namespace for one test: the test process moves into a
// mount namespace of its own (and, when asked, a network namespace with
// nothing in it), gets a scratch tmpfs, and mounts what it needs there;
// programs it starts inherit both namespaces. The destructor ends every
// process left in the mount namespace or on the scratch folder (services,
// detached children and what they started), unmounts in reverse order and
// returns the process to its own namespaces and working folder. Root only.
// For tests only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/proc/testutil.h"

namespace qv::testing {

class PrivateMounts {
 public:
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }
  // A scratch folder of the test's own (a tmpfs, outside every other mount).
  std::string Scratch() const { return scratch_; }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 protected:
  // why: the reason given when not run as root. scratchMode: the tmpfs's mode.
  PrivateMounts(const std::string& why, bool network, const char* scratchMode) {
    if (geteuid() != 0) {
      reason_ = why;
      return;
    }
    home_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (network) homeNet_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || cwd_ < 0 || (network && homeNet_ < 0)) { fail("cannot remember the namespaces"); return; }
    if (unshare(CLONE_NEWNS | (network ? CLONE_NEWNET : 0)) != 0) { fail("unshare"); return; }
    entered_ = true;
    std::error_code ec;
    mountNs_ = std::filesystem::read_symlink("/proc/self/ns/mnt", ec).string();
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) { fail("make / private"); return; }
    scratch_ = proc::testing::ScratchTemplate("/tmp/");
    if (!mkdtemp(scratch_.data())) { fail("mkdtemp"); return; }
    if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, (std::string("mode=") + scratchMode).c_str()) != 0) {
      { fail("mount scratch tmpfs"); return; }
    }
    scratchMounted_ = true;
    if (network && std::system("ip link set lo up") != 0) { fail("loopback up"); return; }
  }

  ~PrivateMounts() {
    if (entered_) {
      // Only the test's own processes live in its mount namespace.
      proc::testing::EndProcesses([this](const proc::testing::Process& p) {
        return (!mountNs_.empty() && p.mountNs == mountNs_) || (!scratch_.empty() && p.Touches(scratch_));
      });
      for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
      if (scratchMounted_) umount2(scratch_.c_str(), MNT_DETACH);
      if (setns(home_, CLONE_NEWNS) != 0) std::abort();
      if (homeNet_ >= 0 && setns(homeNet_, CLONE_NEWNET) != 0) std::abort();
      if (fchdir(cwd_) != 0) std::abort();
      if (!scratch_.empty()) rmdir(scratch_.c_str());
    }
    if (home_ >= 0) close(home_);
    if (homeNet_ >= 0) close(homeNet_);
    if (cwd_ >= 0) close(cwd_);
  }

  // Whether everything so far worked: the derived set-up goes on only then.
  bool settingUp() const { return entered_ && reason_.empty(); }
  // An empty tmpfs over dir.
  bool emptyDir(const char* dir, const char* mode) { return mountAt("tmpfs", dir, "tmpfs", std::string("mode=") + mode); }
  // An empty tmpfs of at most bytes over dir (mode 0755): a file system that fills up.
  bool smallFileSystem(const std::string& dir, size_t bytes) {
    return mountAt("tmpfs", dir, "tmpfs", "mode=0755,size=" + std::to_string(bytes));
  }
  // An overlay over dir whose changes land in the scratch tmpfs.
  bool overlay(const std::string& dir) {
    std::string up = scratch_ + "/up" + dir, work = scratch_ + "/work" + dir;
    std::filesystem::create_directories(up);
    std::filesystem::create_directories(work);
    return mountAt("overlay", dir, "overlay", "lowerdir=" + dir + ",upperdir=" + up + ",workdir=" + work);
  }
  void fail(const std::string& what) { reason_ = what + ": " + std::strerror(errno); }
  void ready() { ready_ = settingUp(); }

 private:
  bool mountAt(const char* source, const std::string& dir, const char* type, const std::string& opts) {
    if (mount(source, dir.c_str(), type, 0, opts.c_str()) != 0) {
      fail("mount " + std::string(type) + " on " + dir);
      return false;
    }
    mounted_.push_back(dir);
    return true;
  }

  int home_ = -1;
  int homeNet_ = -1;
  int cwd_ = -1;
  bool entered_ = false;
  bool scratchMounted_ = false;
  bool ready_ = false;
  std::string mountNs_;  // the namespace's name in /proc ("mnt:[...]")
  std::string scratch_;
  std::vector<std::string> mounted_;
  std::string reason_;
};

}  // namespace qv::testing
