// Test helper: a stand-in server run as a child process that writes its port
// to a ready file once it listens, and is stopped (SIGTERM) with the object.
// Shared by the SMTP and hub stand-ins, with the openssl runner that makes
// their test certificates.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/proc/proc.h"

namespace qv::testing {

// Runs the openssl tool with args (test certificates); "" on success, else
// why it failed.
inline std::string runOpenSSL(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  proc::Options o;
  o.args = std::move(args);
  o.mergeStderr = true;
  o.timeout = std::chrono::seconds(30);
  auto r = proc::Run(o);
  if (!r) return r.error().message();
  if (!r->Success()) return "openssl: " + r->out;
  return "";
}

class StandinProcess {
 public:
  // Runs args (args[0] a full path) and waits up to 10 seconds for ready to
  // appear; port() is then its content, empty when the child never got there.
  StandinProcess(std::vector<std::string> args, const std::string& ready) {
    ::unlink(ready.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (auto t = ReadFile(ready); t) {
        port_ = *t;
        return;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandinProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  const std::string& port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

}  // namespace qv::testing
