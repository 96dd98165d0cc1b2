/*
 * Walks a /proc-style tree to find web server processes and the files they hold open. Walk lists
 * the root, keeps the numeric names, matches the trimmed comm text against a fixed name list, then
 * follows the links in the process's fd directory. The helpers report failure through a bool or an
 * errno value, and Walk uses that errno to tell a process that has ended from one it may not
 * inspect. Counts and paths gather in one Scan, which SameFile also updates, so one Scan must not
 * be filled from two threads at once.
 */
#include "internal/webproc/webproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <set>

namespace qv::webproc {

namespace {

constexpr std::array<std::string_view, 9> kNames = {"apache",   "apache2",   "caddy", "httpd",    "lighttpd",
                                                    "lshttpd", "litespeed", "nginx", "openresty"};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The entry names of dir sorted by name; false when it cannot be listed
// (errno tells why).
bool listNames(const std::string& dir, std::vector<std::string>& out) {
  out.clear();
  DIR* d = ::opendir(dir.c_str());
  // errno is still the one opendir set; Walk reads it straight after a false return, so nothing
  // that could change it may come in between.
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting as text puts 10 before 9 and makes the order of webProcs
  // and openPaths repeatable.
  std::sort(out.begin(), out.end());
  return true;
}

// 0 when read, else the errno of the failure.
int readSmallFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[256];
  int err = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > 4096) break;  // a name file is a few bytes
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Saved before close, which may overwrite errno.
    if (n < 0) err = errno;
    break;
  }
  ::close(fd);
  return err;
}

// A process that ended after /proc was listed: its entries are gone (ENOENT)
// or refuse to be read (ESRCH). It is no longer there, which says nothing
// about what this program may read.
bool gone(int err) { return err == ENOENT || err == ESRCH; }

bool readLink(const std::string& path, std::string& out) {
  std::array<char, 4097> buf;
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
  // counts as failure; 4096 bytes is the longest target accepted.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
  out.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

bool IsWebServerComm(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

bool SameFile(const std::string& link, const std::string& target, Scan& scan) {
  struct stat a{}, b{};
  ++scan.stats;
  if (::stat(link.c_str(), &a) != 0) return false;
  ++scan.stats;
  if (::stat(target.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Scan Walk(const Options& opts) {
  auto start = std::chrono::steady_clock::now();
  Scan scan;
  std::vector<std::string> pids, fds;
  if (!listNames(opts.root, pids)) {
    scan.elapsed = std::chrono::steady_clock::now() - start;
    return scan;
  }
  scan.listed = true;
  std::set<std::string, std::less<>> seen;
  std::string comm, target;
  for (const auto& pid : pids) {
    if (!allDigits(pid)) continue;
    std::string dir = opts.root + "/" + pid;
    if (int err = readSmallFile(dir + "/comm", comm); err != 0) {
      if (!gone(err)) ++scan.commUnreadable;
      continue;
    }
    std::string_view name = trim(comm);
    if (!IsWebServerComm(name)) continue;
    std::string fdDir = dir + "/fd";
    if (!listNames(fdDir, fds)) {
      if (gone(errno)) continue;  // the server process has ended
      scan.webProcs.emplace_back(name);
      ++scan.fdDenied;
      continue;
    }
    scan.webProcs.emplace_back(name);
    ++scan.fdReadable;
    for (const auto& fd : fds) {
      std::string link = fdDir + "/" + fd;
      ++scan.readlinks;
      if (!readLink(link, target) || target.empty()) continue;
      if (target.starts_with("pipe:")) {
        ++scan.pipes;
        continue;
      }
      if (!target.starts_with("/") || target.starts_with("/dev/") || target.ends_with(" (deleted)")) continue;
      if (!SameFile(link, target, scan)) continue;
      // Tested after SameFile, so distinctPaths does not change the stats count and a path
      // rejected for one descriptor is not marked as seen.
      if (opts.distinctPaths && !seen.insert(target).second) continue;
      scan.openPaths.push_back(target);
    }
  }
  scan.elapsed = std::chrono::steady_clock::now() - start;
  return scan;
}

}  // namespace qv::webproc
