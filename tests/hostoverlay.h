// A private copy of the host for a test that registers services: the test
// process moves into a mount namespace of its own where /etc, /run, /var and
// /usr are overlays whose changes land in a scratch tmpfs, and a scratch bin
// folder comes first on PATH for stand-in tools. Programs the test starts
// inherit the namespace; nothing reaches the host. With network set, the
// process also gets a network namespace of its own with only loopback up, so
// a service started there reaches nothing outside and its firewall objects
// are its own. Root only; the destructor returns the process to its own
// namespaces. For tests only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/privatemounts.h"

namespace qv::testing {

class HostOverlay : public PrivateMounts {
 public:
  static constexpr const char* kDirs[] = {"/etc", "/run", "/var", "/usr"};

  explicit HostOverlay(bool network = false)
      : PrivateMounts("needs root for a private mount namespace with overlays on /etc, /run, /var and /usr", network,
                      "0755") {
    for (const char* d : kDirs) {
      if (!settingUp() || !overlay(d)) return;
    }
    std::filesystem::create_directories(Bin());
    const char* path = getenv("PATH");
    oldPath_ = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    setenv("PATH", (Bin() + ":" + oldPath_).c_str(), 1);
    ready();
  }
  ~HostOverlay() {
    if (!oldPath_.empty()) setenv("PATH", oldPath_.c_str(), 1);
  }

  // The folder first on PATH.
  std::string Bin() const { return Scratch() + "/bin"; }
  // Puts a copy of a stand-in tool into Bin under name (or takes it away).
  void Tool(const std::string& name, const std::string& standin) const {
    std::filesystem::copy_file(standin, Bin() + "/" + name, std::filesystem::copy_options::overwrite_existing);
    chmod((Bin() + "/" + name).c_str(), 0755);
  }
  void NoTool(const std::string& name) const { std::filesystem::remove(Bin() + "/" + name); }

 private:
  std::string oldPath_;
};

// A command's output with the logger's date and time taken off each line.
inline std::string Unstamped(const std::string& out) {
  std::string log;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    std::string_view l(out.data() + start, (end == std::string::npos ? out.size() : end) - start);
    if (l.size() >= 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' && l[13] == ':' && l[19] == ' ') {
      l.remove_prefix(20);
    }
    if (start > 0) log += "\n";
    log += l;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return log;
}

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
