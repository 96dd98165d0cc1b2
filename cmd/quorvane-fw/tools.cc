/*
 * Locates an iptables program whose path is under root's control, runs it and reports how each run
 * ended. findIptables passes the listed paths through vetted until one is accepted, and returns an
 * iptables value with the resolved file and its leading arguments. The run method of that value
 * then starts the resolved file, not the listed path, and repeats the run while another process
 * holds the lock. The wait between attempts goes through retryPause, a replaceable function
 * pointer.
 */
#include "cmd/quorvane-fw/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/proc/proc.h"

namespace qv::fw {

namespace {

std::chrono::milliseconds randomPause() {
  // The generator is seeded once, on the first call. Both ends of the distribution are included,
  // so the pause lies between 1000 and 2999 ms.
  static std::mt19937 gen{std::random_device{}()};
  return std::chrono::milliseconds(1000 + std::uniform_int_distribution<int>(0, 1999)(gen));
}

std::string parentOf(const std::string& dir) {
  size_t slash = dir.rfind('/');
  // "/usr/bin" gives "/usr" and "/usr" gives "/". The root is its own parent, so ".." can't climb
  // above it.
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The ownership tests shared by folders and the file.
const char* ownershipFault(const struct stat& st) {
  if (st.st_uid != 0) return "not owned by root";
  // Tests the write bits of group and others: 0755 passes, 0775 does not.
  if (st.st_mode & 0022) return "writable by non-root";
  return nullptr;
}

}  // namespace

std::chrono::milliseconds (*retryPause)() = randomPause;

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> out;
  for (auto& c : Split(path, "/")) {
    if (!c.empty() && c != ".") out.push_back(c);
  }
  return out;
}

std::string firstLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  return std::string(t.substr(0, t.find('\n')));
}

Result<std::string> vetted(std::string_view path) {
  if (path.empty() || path[0] != '/') return Fail("not an absolute path");
  struct stat st {};
  // The root folder has no component of its own in the walk, so it is tested here.
  if (::lstat("/", &st) != 0) return Fail(std::strerror(errno));
  if (const char* f = ownershipFault(st)) return Failf("folder / {}", f);
  // Components still to walk, the next one last.
  std::vector<std::string> todo = pathComponents(path);
  std::reverse(todo.begin(), todo.end());
  std::string cur = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string comp = std::move(todo.back());
    todo.pop_back();
    if (comp == "..") {
      cur = parentOf(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
    if (::lstat(next.c_str(), &st) != 0) return Fail(std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      // Counts links over the whole walk, so links that point at each other end in ELOOP.
      if (++links > 40) return Fail(std::strerror(ELOOP));
      std::string target(static_cast<size_t>(st.st_size) + 256, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return Fail(std::strerror(errno));
      target.resize(static_cast<size_t>(n));
      // A relative target continues from cur, the folder that holds the link.
      if (!target.empty() && target[0] == '/') cur = "/";
      auto more = pathComponents(target);
      // Pushed in reverse so that the target's first name is popped next: a link to usr/sbin with
      // iptables still to walk leaves iptables, sbin, usr.
      for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
      continue;
    }
    if (!todo.empty()) {
      if (!S_ISDIR(st.st_mode)) return Fail(std::strerror(ENOTDIR));
      if (const char* f = ownershipFault(st)) return Failf("folder {} {}", next, f);
      cur = next;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
    if (const char* f = ownershipFault(st)) return Fail(f);
    return next;
  }
  return Fail("not a regular file");  // the path named a folder
}

runResult iptables::run(const std::vector<std::string>& args) const {
  proc::Options o;
  o.program = file;
  o.args = {path};
  o.args.insert(o.args.end(), pre.begin(), pre.end());
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = std::vector<std::string>{};
  o.mergeStderr = true;
  runResult r;
  for (int attempt = 1;; ++attempt) {
    auto out = proc::Run(o);
    if (!out) {
      r = {.ok = false, .code = -1, .err = out.error().message()};
    } else if (out->Success()) {
      return {.ok = true, .code = 0, .err = {}};
    } else {
      r = {.ok = false, .code = out->exitCode, .err = proc::Describe(*out) + " (" + firstLine(out->out) + ")"};
    }
    if (r.code != 4) return r;
    std::this_thread::sleep_for(retryPause());
    if (attempt == 5) return r;
  }
}

std::vector<candidate> iptablesCandidates(bool ipv6) {
  const std::string applet = ipv6 ? "ip6tables" : "iptables";
  return {
      {"/usr/bin/xtables-multi", applet},
      {"/bin/xtables-legacy-multi", applet},
      {"/sbin/xtables-legacy-multi", applet},
      {"/usr/sbin/" + applet, ""},
      {"/sbin/" + applet, ""},
      {"/usr/bin/" + applet, ""},
  };
}

Result<iptables> findIptables(const std::vector<candidate>& candidates) {
  std::vector<std::string> failures;
  for (const auto& c : candidates) {
    auto file = vetted(c.path);
    if (!file) {
      failures.push_back(c.path + ": " + file.error().message());
      continue;
    }
    iptables t{.path = c.path, .file = *file, .pre = {}};
    if (!c.applet.empty()) t.pre.push_back(c.applet);
    iptables probe = t;
    probe.pre.insert(probe.pre.end(), {"-w", "5", "--version"});
    proc::Options o;
    o.program = probe.file;
    o.args = {probe.path};
    o.args.insert(o.args.end(), probe.pre.begin(), probe.pre.end());
    o.env = std::vector<std::string>{};
    // A failed probe doesn't reject the candidate; the tool is returned without the lock-wait
    // arguments.
    if (auto out = proc::Run(o); out && out->Success()) t.pre.insert(t.pre.end(), {"-w", "5"});
    return t;
  }
  return Failf("no usable iptables ({})", Join(failures, "; "));
}

}  // namespace qv::fw
