// A DNS server for tests: UDP on 127.0.0.1, a port the kernel picks. Each
// question goes to a handler that returns the datagrams to send back (none:
// silence). A second socket on another port can answer too, as a stranger
// would. Header-only, so any test binary can include it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

class DNSServer {
 public:
  struct Reply {
    std::vector<uint8_t> bytes;
    bool fromStranger = false;  // sent from the other socket
  };
  using Handler = std::function<std::vector<Reply>(const std::vector<uint8_t>& query)>;

  // On addr (a loopback IPv4 address) and port (0: the kernel picks).
  explicit DNSServer(Handler h, const char* addr = "127.0.0.1", uint16_t port = 0)
      : handler_(std::move(h)), addr_(addr) {
    fd_ = open(addr, port);
    stranger_ = open(addr, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DNSServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    close(stranger_);
  }
  uint16_t port() const { return port_; }
  std::string server() const { return addr_ + ":" + std::to_string(port_); }
  int queries() const { return queries_; }

  // The question's ID, name and type copied into a response header with
  // these answers (each a complete resource record).
  static std::vector<uint8_t> Response(const std::vector<uint8_t>& q, const std::vector<std::vector<uint8_t>>& answers,
                                       uint8_t flags2 = 0x80, uint8_t rcode = 0) {
    std::vector<uint8_t> r(q.begin(), q.end());
    r[2] = flags2 | 0x01;
    r[3] = 0x80 | rcode;
    r[6] = 0;
    r[7] = static_cast<uint8_t>(answers.size());
    for (const auto& a : answers) r.insert(r.end(), a.begin(), a.end());
    return r;
  }
  // One record: owner as a pointer to the question name (offset 12).
  static std::vector<uint8_t> Record(uint16_t type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> r = {0xc0, 12, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
                              static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    r.insert(r.end(), data.begin(), data.end());
    return r;
  }
  // The question type of a query (the two bytes after its name).
  static uint16_t QType(const std::vector<uint8_t>& q) {
    size_t p = 12;
    while (p < q.size() && q[p] != 0) p += 1 + q[p];
    return p + 2 < q.size() ? static_cast<uint16_t>(q[p + 1] << 8 | q[p + 2]) : 0;
  }

 private:
  static int open(const char* addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void serve() {
    std::vector<uint8_t> buf(4096);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      for (const auto& r : handler_(std::vector<uint8_t>(buf.begin(), buf.begin() + n))) {
        sendto(r.fromStranger ? stranger_ : fd_, r.bytes.data(), r.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Handler handler_;
  std::string addr_;
  int fd_ = -1, stranger_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace qv::testing
