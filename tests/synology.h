// The Synology package tree the helper works in, made for a test inside a
// private mount namespace of the test process: an empty /var (tmpfs) with
// /var/packages/Quorvane/INFO and an update folder owned by user 65534, and
// /usr overlaid so that the stand-in tests/standins/synology-synopkg can sit at
// /usr/syno/bin/synopkg. The host's folders are never touched. For tests only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::testing {

class SynologyTree {
 public:
  static constexpr const char* kPkg = "/var/packages/Quorvane";
  static constexpr const char* kUpdate = "/var/packages/Quorvane/var/update";
  static constexpr const char* kInfo = "/var/packages/Quorvane/INFO";
  static constexpr const char* kBin = "/usr/syno/bin";
  static constexpr uid_t kPackageUser = 65534;

  // standins: the tests/standins folder of the repository.
  explicit SynologyTree(const std::string& standins) {
    if (geteuid() != 0) {
      reason_ = "needs root for a private mount namespace with a Synology tree";
      return;
    }
    home_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || cwd_ < 0) { fail("cannot remember the mount namespace"); return; }
    if (unshare(CLONE_NEWNS) != 0) { fail("unshare(CLONE_NEWNS)"); return; }
    entered_ = true;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) { fail("make / private"); return; }
    scratch_ = "/tmp/qv-syno-XXXXXX";
    if (!mkdtemp(scratch_.data())) { fail("mkdtemp"); return; }
    if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0700") != 0) { fail("mount scratch tmpfs"); return; }
    std::filesystem::create_directories(scratch_ + "/upper");
    std::filesystem::create_directories(scratch_ + "/work");
    std::string opts = "lowerdir=/usr,upperdir=" + scratch_ + "/upper,workdir=" + scratch_ + "/work";
    if (mount("overlay", "/usr", "overlay", 0, opts.c_str()) != 0) { fail("overlay on /usr"); return; }
    if (mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0) { fail("tmpfs on /var"); return; }
    std::filesystem::create_directories(kBin);
    std::filesystem::copy_file(standins + "/synology-synopkg", std::string(kBin) + "/synopkg");
    chmod((std::string(kBin) + "/synopkg").c_str(), 0755);
    std::filesystem::create_directories(kUpdate);
    // The package's own folders belong to the package user, as on DSM.
    chown((std::string(kPkg) + "/var").c_str(), kPackageUser, kPackageUser);
    chown(kUpdate, kPackageUser, kPackageUser);
    Write(kInfo, "package=\"Quorvane\"\nversion=\"1.2.3-0042\"\narch=\"x86_64\"\n");
    ready_ = true;
  }
  ~SynologyTree() {
    if (entered_) {
      umount2("/var", MNT_DETACH);
      umount2("/usr", MNT_DETACH);
      if (!scratch_.empty()) umount2(scratch_.c_str(), MNT_DETACH);
      if (setns(home_, CLONE_NEWNS) != 0) std::abort();
      if (fchdir(cwd_) != 0) std::abort();
      if (!scratch_.empty()) rmdir(scratch_.c_str());
    }
    if (home_ >= 0) close(home_);
    if (cwd_ >= 0) close(cwd_);
  }
  SynologyTree(const SynologyTree&) = delete;
  SynologyTree& operator=(const SynologyTree&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }

  // A control file of the stand-in package manager ("install.code", ...).
  static void Control(const std::string& name, const std::string& text) { Write(std::string(kBin) + "/" + name, text); }
  // A record the stand-in wrote ("calls", "env", ...); empty when absent.
  static std::string Record(const std::string& name) { return Read(std::string(kBin) + "/" + name); }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void fail(const char* what) {
    reason_ = std::string(what) + ": " + std::strerror(errno);
  }
  int home_ = -1;
  int cwd_ = -1;
  bool entered_ = false;
  bool ready_ = false;
  std::string scratch_;
  std::string reason_;
};

}  // namespace qv::testing
