// A private copy of the host for a test that registers services: the test
// process moves into a mount namespace of its own where /etc, /run, /var and
// /usr are overlays whose changes land in a scratch tmpfs, and a scratch bin
// folder comes first on PATH for stand-in tools. Programs the test starts
// inherit the namespace; nothing reaches the host. Root only; the destructor
// returns the process to its own namespace. For tests only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::testing {

class HostOverlay {
 public:
  static constexpr const char* kDirs[] = {"/etc", "/run", "/var", "/usr"};

  HostOverlay() {
    if (geteuid() != 0) {
      reason_ = "needs root for a private mount namespace with overlays on /etc, /run, /var and /usr";
      return;
    }
    home_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_ < 0 || cwd_ < 0) { fail("cannot remember the mount namespace"); return; }
    if (unshare(CLONE_NEWNS) != 0) { fail("unshare(CLONE_NEWNS)"); return; }
    entered_ = true;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) { fail("make / private"); return; }
    scratch_ = "/tmp/qv-host-XXXXXX";
    if (!mkdtemp(scratch_.data())) { fail("mkdtemp"); return; }
    if (mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0755") != 0) { fail("mount scratch tmpfs"); return; }
    for (const char* d : kDirs) {
      std::string up = scratch_ + "/up" + d, work = scratch_ + "/work" + d;
      std::filesystem::create_directories(up);
      std::filesystem::create_directories(work);
      std::string opts = std::string("lowerdir=") + d + ",upperdir=" + up + ",workdir=" + work;
      if (mount("overlay", d, "overlay", 0, opts.c_str()) != 0) { fail("overlay"); return; }
      mounted_.push_back(d);
    }
    std::filesystem::create_directories(Bin());
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    setenv("PATH", (Bin() + ":" + oldPath_).c_str(), 1);
    ready_ = true;
  }

  ~HostOverlay() {
    if (entered_) {
      for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
      if (!scratch_.empty()) umount2(scratch_.c_str(), MNT_DETACH);
      if (setns(home_, CLONE_NEWNS) != 0) std::abort();
      if (fchdir(cwd_) != 0) std::abort();
      if (!scratch_.empty()) rmdir(scratch_.c_str());
      if (ready_) setenv("PATH", oldPath_.c_str(), 1);
    }
    if (home_ >= 0) close(home_);
    if (cwd_ >= 0) close(cwd_);
  }
  HostOverlay(const HostOverlay&) = delete;
  HostOverlay& operator=(const HostOverlay&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }

  // A scratch folder of the test's own (on the tmpfs, outside the overlays).
  std::string Scratch() const { return scratch_; }
  // The folder first on PATH.
  std::string Bin() const { return scratch_ + "/bin"; }
  // Puts a copy of a stand-in tool into Bin under name (or takes it away).
  void Tool(const std::string& name, const std::string& standin) const {
    std::filesystem::copy_file(standin, Bin() + "/" + name, std::filesystem::copy_options::overwrite_existing);
    chmod((Bin() + "/" + name).c_str(), 0755);
  }
  void NoTool(const std::string& name) const { std::filesystem::remove(Bin() + "/" + name); }

  static void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  void fail(const char* what) { reason_ = std::string(what) + ": " + std::strerror(errno); }
  int home_ = -1;
  int cwd_ = -1;
  bool entered_ = false;
  bool ready_ = false;
  std::string scratch_;
  std::string oldPath_;
  std::vector<std::string> mounted_;
  std::string reason_;
};

// The arguments of a running process as /proc lists them.
inline std::vector<std::string> ProcArgs(pid_t pid) {
  std::string raw = HostOverlay::Read("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace qv::testing
