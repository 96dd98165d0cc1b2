// Test helpers: a fresh network namespace for the calling thread, the `ip`
// tool run inside it, configurations from INI text, sockets that tell whether a
// source gets through, and TCP connections from a chosen source address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/blocker/internal.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"

namespace qv::blocker::testing {

// Moves the calling thread (and every child it starts) into a new, empty
// network namespace for the life of the object, and back afterwards. When
// that is not possible, Entered() is false and Reason() says why.
class FreshNetns {
 public:
  FreshNetns() {
    if (geteuid() != 0) {
      reason_ = "needs root to create a network namespace";
      return;
    }
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) {
      reason_ = std::string("cannot open /proc/self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      reason_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    entered_ = true;
  }
  ~FreshNetns() {
    if (entered_ && setns(home_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot return to the first network namespace";
    if (home_ >= 0) close(home_);
  }
  FreshNetns(const FreshNetns&) = delete;
  FreshNetns& operator=(const FreshNetns&) = delete;

  bool Entered() const { return entered_; }
  const std::string& Reason() const { return reason_; }

 private:
  int home_ = -1;
  bool entered_ = false;
  std::string reason_;
};

// A configuration parsed from INI text; fails the test when it does not parse.
inline config::Config Cfg(const std::string& ini) {
  auto c = config::Config::Parse(ini, "test.ini");
  EXPECT_TRUE(c.has_value());
  return c.value_or(config::Config{});
}

// Runs `ip` with the arguments (split at blanks); fails the test when it fails.
inline void IP(const std::string& args) {
  proc::Options o;
  o.args = {"ip"};
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (access(path, X_OK) == 0) {
      o.args[0] = path;
      break;
    }
  }
  for (auto& a : Split(args, " ")) o.args.push_back(a);
  o.mergeStderr = true;
  o.timeout = std::chrono::seconds(10);
  auto out = proc::Run(o);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->Success()) << "ip " << args << ": " << out->out;
}

// addr:port of the family in out; the length of the address.
inline socklen_t sockAddr(int family, const std::string& addr, uint16_t port, sockaddr_storage& out) {
  out = {};
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &s->sin_addr);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  inet_pton(AF_INET6, addr.c_str(), &s->sin6_addr);
  return sizeof(sockaddr_in6);
}

// Connects from source to dest:port within a short time; true when accepted.
inline bool connects(int family, const std::string& source, const std::string& dest, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage src, dst;
  socklen_t len = sockAddr(family, source, 0, src);
  sockAddr(family, dest, port, dst);
  bool ok = false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), len) == 0) {
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&dst), len);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 700) == 1) {
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        ok = err == 0;
      }
    }
  }
  close(fd);
  return ok;
}

// A listening socket on addr, on a port the kernel picks.
class Listening {
 public:
  Listening(int family, const std::string& addr) {
    fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a;
    socklen_t len = sockAddr(family, addr, 0, a);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd_, 16) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    // Both address forms keep the port at the same place.
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }
  ~Listening() { close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// PATH set to the given folders (plus the basic tools, never /usr/sbin) for
// the life of the object, with a fresh lock-wait cache.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dirs) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    setenv("PATH", (dirs + ":/usr/bin:/bin").c_str(), 1);
    resetIptWaitCache();
  }
  ~ScopedPath() {
    setenv("PATH", old_.c_str(), 1);
    resetIptWaitCache();
  }

 private:
  std::string old_;
};

// A server, an attacker and the attacker's neighbour, on lo, per family.
struct PacketFamily {
  int af;
  std::string server, attacker, neighbour, mask, ipFlag;
};
inline const PacketFamily kPacketFamilies[] = {
    {AF_INET, "192.0.2.1", "192.0.2.66", "192.0.2.67", "/32", "-4"},
    {AF_INET6, "2001:db8::1", "2001:db8::66", "2001:db8::67", "/128", "-6"},
};

// In a fresh namespace with lo up, for each family: the attacker reaches the
// server until b syncs it as the one target, then not while its neighbour
// still does (whileBlocked runs then), and again once the list is empty.
inline void ExpectSourceBlocked(Blocker& b, const std::function<void(const PacketFamily&)>& whileBlocked = {}) {
  for (const auto& f : kPacketFamilies) {
    for (const auto& a : {f.server, f.attacker, f.neighbour}) {
      IP(f.ipFlag + " addr add " + a + f.mask + " dev lo" + (f.af == AF_INET6 ? " nodad" : ""));
    }
  }
  FillResult r;
  for (const auto& f : kPacketFamilies) {
    SCOPED_TRACE(f.server);
    Listening server(f.af, f.server);
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(connects(f.af, f.attacker, f.server, server.port())) << "before any sync";
    ASSERT_TRUE(b.Sync({f.attacker}, r)) << r.BatchErr;
    EXPECT_FALSE(connects(f.af, f.attacker, f.server, server.port())) << "blocked source";
    EXPECT_TRUE(connects(f.af, f.neighbour, f.server, server.port())) << "neighbour";
    if (whileBlocked) whileBlocked(f);
    ASSERT_TRUE(b.Sync({}, r)) << r.BatchErr;
    EXPECT_TRUE(connects(f.af, f.attacker, f.server, server.port())) << "after the target left the list";
  }
}

}  // namespace qv::blocker::testing
