// Test helpers: the processes a test leaves running. Every scratch folder a
// test makes (store::testing::TempDir, tests/privatemounts.h) is named
// "qv-scratch-<build>-<owner>-XXXXXX", where <build> names the build tree
// whose tests made it and <owner> is the test process's id. A process whose
// executable, working folder or command line lies in a scratch folder belongs
// to that folder's test: the folders' guards end such processes when the test
// ends, and tests/leftovers.cc, run after every other test, names and ends
// those whose test is gone. Header only, no dependencies. For tests only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::proc::testing {

inline constexpr std::string_view kScratchPrefix = "qv-scratch-";

// The build tree program lies in: the nearest folder above it holding a
// CMakeCache.txt; "" when there is none.
inline std::string BuildTreeOf(const std::filesystem::path& program) {
  std::error_code ec;
  for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir.string();
    if (dir == dir.root_path()) break;
  }
  return "";
}

// The build tree the running program lies in ("" when none).
inline std::string OwnBuildTree() {
  std::error_code ec;
  return BuildTreeOf(std::filesystem::read_symlink("/proc/self/exe", ec));
}

// Eight hex digits naming a build tree (FNV-1a of its path).
inline std::string BuildTag(std::string_view tree) {
  uint32_t h = 2166136261u;
  for (unsigned char c : tree) h = (h ^ c) * 16777619u;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) out[static_cast<size_t>(i)] = kHex[h & 0xf];
  return out;
}

// The mkdtemp template of a scratch folder of this process in dir (which ends
// in '/').
inline std::string ScratchTemplate(const std::string& dir) {
  static const std::string tag = BuildTag(OwnBuildTree());
  return dir + std::string(kScratchPrefix) + tag + "-" + std::to_string(::getpid()) + "-XXXXXX";
}

// A running process as /proc shows it.
struct Process {
  pid_t pid = 0;
  bool zombie = false;
  std::string exe, cwd, mountNs;
  std::vector<std::string> args;

  // Whether its executable or working folder lies in folder, or an argument
  // names something there.
  bool Touches(std::string_view folder) const {
    const std::string inside = std::string(folder) + "/";
    auto under = [&](const std::string& p) { return p == folder || p.starts_with(inside); };
    if (under(exe) || under(cwd)) return true;
    for (const auto& a : args) {
      if (a.find(inside) != std::string::npos || a.ends_with(folder)) return true;
    }
    return false;
  }
  // "pid N: <command line>" for a report.
  std::string Describe() const {
    std::string out = "pid " + std::to_string(pid) + ":";
    for (const auto& a : args) out += " " + a;
    if (args.empty()) out += " [" + exe + "]";
    return out;
  }
};

// The whole of a file under /proc, read with plain reads: a process can end
// while it is read (ESRCH), where a stream would throw. "" on any error.
inline std::string readProcFile(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The process pid, or none once it has gone.
inline std::optional<Process> ReadProcess(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string text = readProcFile(dir + "/stat");
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  Process p;
  p.pid = pid;
  p.zombie = text[close + 2] == 'Z' || text[close + 2] == 'X';
  std::error_code ec;
  p.exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
  p.cwd = std::filesystem::read_symlink(dir + "/cwd", ec).string();
  p.mountNs = std::filesystem::read_symlink(dir + "/ns/mnt", ec).string();
  const std::string raw = readProcFile(dir + "/cmdline");
  for (size_t start = 0; start < raw.size();) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    p.args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return p;
}

// Every process but this one.
inline std::vector<Process> OtherProcesses() {
  std::vector<Process> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  const pid_t self = ::getpid();
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    if (auto p = ReadProcess(static_cast<pid_t>(pid))) out.push_back(std::move(*p));
  }
  ::closedir(d);
  return out;
}

// Kills (SIGKILL) every live process pick selects, again and again until
// none is left (children a dying process started included) or limit has
// passed; returns what it killed, described.
inline std::vector<std::string> EndProcesses(const std::function<bool(const Process&)>& pick,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<std::string> ended;
  std::set<pid_t> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool any = false;
    for (const auto& p : OtherProcesses()) {
      if (p.zombie || !pick(p)) continue;
      any = true;
      if (seen.insert(p.pid).second) ended.push_back(p.Describe());
      ::kill(p.pid, SIGKILL);
    }
    if (!any || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ended;
}

}  // namespace qv::proc::testing
