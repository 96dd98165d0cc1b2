// Test helper: a running process that looks like a web server in /proc.
// The holdopen program (testdata/holdopen.cc, path in QV_HOLDOPEN_BIN) is
// copied under the wanted name into a folder of the caller's and started with
// the given arguments; the object waits until it has its files open and kills
// it on destruction.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::webproc::testing {

class FakeServer {
 public:
  // Copies holdopen to dir/name (mode 0755) and runs it with args.
  FakeServer(const std::string& dir, const std::string& name, std::vector<std::string> args) {
    bin_ = dir + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file(QV_HOLDOPEN_BIN, bin_, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      ADD_FAILURE() << "copy holdopen: " << ec.message();
      return;
    }
    ::chmod(bin_.c_str(), 0755);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    args.insert(args.begin(), bin_);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int rc = posix_spawn(&pid_, bin_.c_str(), &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << bin_ << ": " << rc;
      pid_ = 0;
      ::close(p[0]);
      return;
    }
    char buf[16] = {};
    ssize_t n = ::read(p[0], buf, sizeof buf - 1);  // "ready" once the files are open
    ::close(p[0]);
    if (n <= 0) ADD_FAILURE() << name << " did not start";
  }
  ~FakeServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  pid_t pid() const { return pid_; }

 private:
  std::string bin_;
  pid_t pid_ = 0;
};

}  // namespace qv::webproc::testing
