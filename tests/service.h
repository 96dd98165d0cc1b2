// A program run as a child with its standard output and error read as they
// come: for the tests and benchmarks that watch the long-running service.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/proc/proc.h"

namespace qv::testing {

class Service {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Starts args[0] (looked up on PATH) with QUORVANE_CONFIG unset, TZ=UTC
  // and the extra NAME=value entries.
  explicit Service(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env = proc::Environ();
    proc::UnsetEnv(env, "QUORVANE_CONFIG");
    proc::SetEnv(env, "TZ", "UTC");
    for (const auto& e : extraEnv) {
      const size_t eq = e.find('=');
      proc::SetEnv(env, e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        arrivals_.emplace_back(std::chrono::steady_clock::now(), out_.size());
        cv_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~Service() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until the output holds needle at least `times` times.
  bool WaitFor(std::string_view needle, int times, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count(needle) >= times || closed_; }) && count(needle) >= times;
  }
  // When the nth occurrence of needle arrived, if it has.
  std::optional<SteadyTime> SeenAt(std::string_view needle, int nth) {
    std::lock_guard lock(mu_);
    size_t at = std::string::npos;
    for (int i = 0; i < nth; ++i) {
      at = out_.find(needle, at == std::string::npos ? 0 : at + 1);
      if (at == std::string::npos) return std::nullopt;
    }
    for (const auto& [when, end] : arrivals_) {
      if (end >= at + needle.size()) return when;
    }
    return std::nullopt;
  }
  // The exit status once the program ended by itself within limit (-1 when
  // a signal ended it); none while it still runs.
  std::optional<int> WaitExit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // SIGTERM, then the exit status (-1 when a signal ended it).
  int Terminate(std::chrono::seconds limit) {
    kill(pid_, SIGTERM);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, limit, [&] { return closed_; });
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  int count(std::string_view needle) const {
    int n = 0;
    for (size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + 1)) ++n;
    return n;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<std::pair<SteadyTime, size_t>> arrivals_;  // when the output reached each length
  bool closed_ = false;
};

// `bin run -config config` in a private mount namespace whose /var/log is an
// empty tmpfs, so the service finds none of the host's logs.
inline std::unique_ptr<Service> RunWithEmptyVarLog(const std::string& bin, const std::string& config,
                                                   const std::vector<std::string>& extraEnv = {}) {
  return std::make_unique<Service>(
      std::vector<std::string>{"unshare", "-m", "/bin/sh", "-c",
                               "mount -t tmpfs -o mode=0755 tmpfs /var/log && exec \"$@\"", "sh", bin, "run",
                               "-config", config},
      extraEnv);
}

}  // namespace qv::testing
