// The console listener on 127.0.0.1 with a real HTTP client: the empty
// router, the handler seam, the listener's error line, and the graceful
// shutdown that lets an open request finish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/daemon/console.h"

namespace qv::daemon {
namespace {

using namespace std::chrono_literals;

// A TCP socket listening on 127.0.0.1 at a port the system picked.
class Taken {
 public:
  Taken() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Taken() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Records what it was asked and answers 200; a request to /slow waits until
// the test releases it.
class Recording : public RequestHandler {
 public:
  void Serve(const httplib::Request& req, httplib::Response& res) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.path + " " + req.body);
    }
    if (req.path == "/slow") {
      entered.set_value();
      release.get_future().wait();
    }
    res.status = 200;
    res.set_content("ok", "text/plain");
  }
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> entered, release;
};

TEST(ListenAddr, Split) {
  struct Case {
    std::string addr;
    std::string host;
    int port;  // -1: error
    std::string err;
  };
  const Case cases[] = {
      {"127.0.0.1:8092", "127.0.0.1", 8092, ""},
      {":9000", "0.0.0.0", 9000, ""},
      {"[::1]:8092", "::1", 8092, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"localhost", "", -1, "address localhost: missing port in address"},
      {"127.0.0.1:http", "", -1, "address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:70000", "", -1, "address 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:", "", -1, "address 127.0.0.1:: invalid port"},
      {"::1:80", "", -1, "address ::1:80: too many colons in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitListenAddr(c.addr);
    if (c.port < 0) {
      ASSERT_FALSE(r) << c.addr;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.addr << ": " << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(Console, EmptyRouterAnswers404ToEverything) {
  log::Capture cap;
  ConsoleServer srv("127.0.0.1:0", NewEmptyRouter());
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  httplib::Client cli("127.0.0.1", srv.Port());
  for (const char* path : {"/", "/login", "/static/app.css?v=1", "/api/blocks"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  auto post = cli.Post("/login", "user=a", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);
  EXPECT_TRUE(srv.Shutdown(5s));
  EXPECT_EQ(cap.Text(), "") << "a graceful shutdown is no listener error";
}

TEST(Console, EveryMethodAndBodyReachTheHandler) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h);
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  httplib::Client cli("127.0.0.1", srv.Port());
  ASSERT_TRUE(cli.Get("/a/b?x=1"));
  ASSERT_TRUE(cli.Post("/form", "k=v", "application/x-www-form-urlencoded"));
  ASSERT_TRUE(cli.Put("/p", "body", "text/plain"));
  ASSERT_TRUE(cli.Delete("/d"));
  EXPECT_EQ(h->seen, (std::vector<std::string>{"GET /a/b ", "POST /form k=v", "PUT /p body", "DELETE /d "}));
}

TEST(Console, ListenerErrorsAreLoggedOnce) {
  Taken taken;
  struct Case {
    std::string addr;
    std::string line;
  };
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  const Case cases[] = {
      {busy, "ERROR: HTTP web console listener: listen tcp " + busy + ": bind: address already in use\n"},
      {"localhost", "ERROR: HTTP web console listener: listen tcp localhost: address localhost: missing port in "
                    "address\n"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    ConsoleServer srv(c.addr, NewEmptyRouter());
    srv.Start();
    EXPECT_FALSE(srv.WaitReady(5s)) << c.addr;
    EXPECT_TRUE(srv.Shutdown(5s));
    EXPECT_EQ(cap.Text(), c.line);
  }
}

TEST(Console, ShutdownLetsAnOpenRequestFinish) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h);
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  const int port = srv.Port();
  auto slow = std::async(std::launch::async, [port] {
    httplib::Client cli("127.0.0.1", port);
    auto r = cli.Get("/slow");
    return r ? r->status : -1;
  });
  h->entered.get_future().wait();
  // The request is still open: a short limit runs out, the server stays up
  // for it, and it still gets its answer once released.
  EXPECT_FALSE(srv.Shutdown(50ms));
  h->release.set_value();
  EXPECT_EQ(slow.get(), 200);
  EXPECT_TRUE(srv.Shutdown(5s));
  httplib::Client after("127.0.0.1", port);
  EXPECT_FALSE(after.Get("/")) << "no longer accepting";
}

// A client socket connected to 127.0.0.1:port from the loopback address
// `from` (any 127.x.y.z), as another machine would be.
int connectFrom(const std::string& from, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0) << from;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
  return fd;
}

// Whether the server closed fd within `limit` (what it sent meanwhile is
// read and dropped).
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  timeval tv{.tv_sec = limit.count() / 1000, .tv_usec = (limit.count() % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// Each client address has its own tab of slow connections; a fresh client
// from another address is answered at once, and a client that sends its
// request a byte at a time is cut off at the request's deadline.
TEST(Console, SlowClientsDoNotStopOthers) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h, ConsoleLimits{.requestDeadline = 1500ms, .perAddress = 4, .threads = 8});
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  const int port = srv.Port();

  // Beyond its bound an address's connections are closed at once.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connectFrom("127.0.0.2", port));
    ASSERT_EQ(::send(slow.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  }
  std::this_thread::sleep_for(200ms);
  const int over = connectFrom("127.0.0.2", port);
  EXPECT_TRUE(closedWithin(over, 1000ms)) << "a fifth connection of one address";
  ::close(over);

  // Other addresses fill every thread; a fresh client still gets its page,
  // because the connection that waited longest is cut for it.
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connectFrom("127.0.0." + std::to_string(10 + i), port));
    ::send(slow.back(), "G", 1, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(200ms);
  httplib::Client fresh("127.0.0.1", port);
  fresh.set_connection_timeout(1s);
  fresh.set_read_timeout(1s);
  auto r = fresh.Get("/page");
  ASSERT_TRUE(r) << "a fresh client while every thread holds a slow one";
  EXPECT_EQ(r->status, 200);
  for (int fd : slow) ::close(fd);

  // One header byte every 100 ms: cut off at the deadline, however often
  // a byte arrives.
  const int trickle = connectFrom("127.0.0.3", port);
  const std::string request = "GET /trickle HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(100, 'a');
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : request) {
    if (::send(trickle, &ch, 1, MSG_NOSIGNAL) != 1 || closedWithin(trickle, 100ms)) {
      cut = true;
      break;
    }
  }
  ::close(trickle);
  EXPECT_TRUE(cut) << "the whole request took "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   << " and was never cut off";
  std::lock_guard lock(h->mu);
  EXPECT_EQ(h->seen, (std::vector<std::string>{"GET /page "}));
}

// A refused request's connection lingers a while to let its answer out; it
// still counts against its address's bound meanwhile.
TEST(Console, RefusedConnectionsCountWhileTheyLinger) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h, ConsoleLimits{.perAddress = 4, .threads = 16});
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  std::vector<int> refused;
  for (int i = 0; i < 4; ++i) {
    refused.push_back(connectFrom("127.0.0.4", srv.Port()));
    const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999\r\n\r\n";
    ASSERT_EQ(::send(refused.back(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  for (int fd : refused) {
    char buf[64] = {};
    ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 413", 0), 0u) << buf;
  }
  const int over = connectFrom("127.0.0.4", srv.Port());
  EXPECT_TRUE(closedWithin(over, 1000ms)) << "a fifth connection while four refused ones linger";
  ::close(over);
  for (int fd : refused) ::close(fd);
  std::lock_guard lock(h->mu);
  EXPECT_TRUE(h->seen.empty());
}

}  // namespace
}  // namespace qv::daemon
