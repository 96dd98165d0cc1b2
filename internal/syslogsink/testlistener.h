// Test helper: a local syslog socket (Unix datagram) in a folder of the
// test's own, recording every record it receives.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::syslogsink::testing {

class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Removes the socket: later connections fail.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }

  // The records that arrived within the wait (each as sent, line end kept).
  std::vector<std::string> Drain(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    std::vector<std::string> out;
    if (fd_ < 0) return out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
      wait = std::chrono::milliseconds(50);
    }
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

// The message part of a record: the text after "]: ", without the line end.
inline std::string MessageOf(const std::string& record) {
  auto p = record.find("]: ");
  std::string m = p == std::string::npos ? record : record.substr(p + 3);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

}  // namespace qv::syslogsink::testing
