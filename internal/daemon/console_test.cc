// The console listener on 127.0.0.1 with a real HTTP client: the empty
// router, the handler seam, the listener's error line, and the graceful
// shutdown that lets an open request finish.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/sanitizer.h"
#include "internal/daemon/console.h"
#include "internal/daemon/head.h"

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

// What the server sends on one connection from `from` after text, until it
// closes (at most 5 s), and whether it closed.
struct Answer {
  std::string text;
  bool closed = false;
};
Answer sendAndRead(const std::string& from, int port, std::string_view text) {
  const int fd = connectFrom(from, port);
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Answer a;
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return a;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) a.text.append(buf, static_cast<size_t>(n));
  a.closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return a;
}

// The status of an answer's first response, -1 when there is none.
int statusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return -1;
  return std::stoi(std::string(answer.substr(9, 3)));
}

// How many responses an answer holds.
size_t responses(std::string_view answer) {
  size_t n = 0;
  for (size_t at = answer.find("HTTP/1.1 "); at != std::string_view::npos; at = answer.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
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

  // At its bound, an address's connection that has waited longest is cut
  // for a new one, which is served beside the others.
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connectFrom("127.0.0.2", port));
    ASSERT_EQ(::send(slow.back(), "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(statusOf(sendAndRead("127.0.0.2", port, "GET /own HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").text),
            200)
      << "a fifth connection of one address";
  EXPECT_TRUE(closedWithin(slow[0], 1000ms)) << "the address's oldest connection";
  for (size_t i = 1; i < slow.size(); ++i) EXPECT_FALSE(closedWithin(slow[i], 100ms)) << "slow connection " << i;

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
  EXPECT_EQ(h->seen, (std::vector<std::string>{"GET /own ", "GET /page "}));
}

// A refused request's connection lingers a while to let its answer out; it
// still counts against its address's bound meanwhile, and is the first cut
// for a new connection of its address.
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
  EXPECT_EQ(statusOf(sendAndRead("127.0.0.4", srv.Port(), "GET /fifth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                         .text),
            200)
      << "a fifth connection while four refused ones linger";
  // Each lingers two seconds, reading what it is sent, unless cut: one was,
  // for the fifth. A cut one answers a byte with a reset.
  for (int fd : refused) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
  std::this_thread::sleep_for(100ms);
  size_t cut = 0;
  for (int fd : refused) cut += ::send(fd, "x", 1, MSG_NOSIGNAL) < 0;
  EXPECT_EQ(cut, 1u);
  for (int fd : refused) ::close(fd);
  std::lock_guard lock(h->mu);
  EXPECT_EQ(h->seen, (std::vector<std::string>{"GET /fifth "}));
}

// A header line of exactly `size` bytes, its "\r\n" included.
std::string headerLine(const std::string& name, size_t size) {
  return name + ": " + std::string(size - name.size() - 4, 'a') + "\r\n";
}


// The request line and the header block are bounded: a head just within its
// bounds is served; one byte beyond is refused at that byte (nothing after
// it is sent, not even the line's end) and the connection closes.
TEST(Console, HeadsBeyondTheirBoundsAreRefusedAtOnce) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h);
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  const std::string host = "Host: 127.0.0.1\r\nConnection: close\r\n";
  // A request line of `size` bytes with its "\r\n", for GET /<a...>.
  auto requestLine = [](size_t size) {
    return "GET /" + std::string(size - std::string_view("GET / HTTP/1.1\r\n").size(), 'a') + " HTTP/1.1\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      {"a request line of 8 KiB", requestLine(kRequestLineLimit) + host + "\r\n", 200},
      {"a request line a byte over", requestLine(kRequestLineLimit + 2).substr(0, kRequestLineLimit + 1), 414},
      {"a header line of 8 KiB", "GET /h HTTP/1.1\r\n" + host + headerLine("X-Pad", kHeaderLineLimit) + "\r\n", 200},
      {"a header line a byte over",
       "GET /h HTTP/1.1\r\n" + host + headerLine("X-Pad", kHeaderLineLimit + 2).substr(0, kHeaderLineLimit + 1), 431},
      {"a header block of 16 KiB",
       "GET /b HTTP/1.1\r\n" + host + headerLine("X-A", kHeaderLineLimit) +
           headerLine("X-B", kHeaderBlockLimit - host.size() - kHeaderLineLimit - 2) + "\r\n",
       200},
      {"a header block a byte over",
       "GET /b HTTP/1.1\r\n" + host + headerLine("X-A", kHeaderLineLimit) +
           headerLine("X-B", kHeaderBlockLimit - host.size() - kHeaderLineLimit) + "X",
       431},
  };
  for (const auto& c : cases) {
    const Answer a = sendAndRead("127.0.0.5", srv.Port(), c.request);
    EXPECT_EQ(statusOf(a.text), c.want) << c.name << ": " << a.text.substr(0, 200);
    EXPECT_TRUE(a.closed) << c.name;
    EXPECT_EQ(responses(a.text), 1u) << c.name;
    EXPECT_NE(a.text.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos) << c.name;
  }
  std::lock_guard lock(h->mu);
  ASSERT_EQ(h->seen.size(), 3u);
  EXPECT_EQ(h->seen[0].size(), std::string_view("GET / ").size() + kRequestLineLimit - 16);
  EXPECT_EQ(h->seen[1], "GET /h ");
  EXPECT_EQ(h->seen[2], "GET /b ");
}

// VmRSS of this process in kB (0 when unknown).
long ownRSS() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// What the console may grow by while endless heads come in: a few MB, or
// more under AddressSanitizer, which gives every connection thread shadow
// memory and stacks of its own (reading the heads whole would take 256 MB).
constexpr long kHeadGrowthBoundKB = (kAddressSanitizer ? 64 : 8) * 1024;

// Clients that send an endless request line or header line never grow the
// server beyond its bounds, and the console goes on answering.
TEST(Console, EndlessHeadsTakeNoMemory) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h, ConsoleLimits{.requestDeadline = 60s});
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  const long before = ownRSS();
  ASSERT_GT(before, 0);
  // Eight connections, each pushing 32 MB of one line for as long as the
  // server lets it in; half of them a request line, half a header line.
  std::vector<std::thread> pushers;
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(connectFrom("127.0.0." + std::to_string(20 + i), srv.Port()));
  for (int i = 0; i < 8; ++i) {
    pushers.emplace_back([fd = fds[i], header = i % 2 == 1] {
      const std::string start = header ? "GET / HTTP/1.1\r\nX-Endless: " : "GET /";
      if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) <= 0) return;
      const std::string chunk(64 * 1024, 'a');
      for (int k = 0; k < 512; ++k) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
  }
  for (auto& t : pushers) t.join();
  // Measured while every connection is still open.
  EXPECT_LT(ownRSS() - before, kHeadGrowthBoundKB) << "kB grown";
  const Answer fresh =
      sendAndRead("127.0.0.1", srv.Port(), "GET /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(fresh.text), 200);
  for (int fd : fds) ::close(fd);
}

// A body's length is one run of digits, the same in every Content-Length
// header; anything else is answered 400 and the connection closed, so
// nothing after the head is read as a body or as a next request.
TEST(Console, ContentLengthIsOneRunOfDigits) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h);
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  struct Case {
    const char* name;
    std::string method, lengths;  // the Content-Length lines
    int want;
  };
  const Case cases[] = {
      {"two that differ", "POST", "Content-Length: 5\r\nContent-Length: 40\r\n", 400},
      {"an exponent", "POST", "Content-Length: 1e9\r\n", 400},
      {"a plus sign", "POST", "Content-Length: +3\r\n", 400},
      {"negative", "POST", "Content-Length: -1\r\n", 400},
      {"empty", "POST", "Content-Length:\r\n", 400},
      {"blanks only", "POST", "Content-Length:  \r\n", 400},
      {"a value the library decodes to \" 5\"", "POST", "Content-Length: %205\r\n", 400},
      {"two runs", "POST", "Content-Length: 5 5\r\n", 400},
      {"hexadecimal", "POST", "Content-Length: 0x5\r\n", 400},
      {"2^64", "POST", "Content-Length: 18446744073709551616\r\n", 400},
      {"thirty digits", "POST", "Content-Length: 999999999999999999999999999999\r\n", 400},
      {"a carriage return inside", "POST", "Content-Length: 5\r5\r\n", 400},
      {"a line ended by a bare LF", "POST", "Content-Length: 5\n", 400},
      {"on a GET", "GET", "Content-Length: 1e9\r\n", 400},
      {"the same twice", "POST", "content-length: 5\r\nCONTENT-LENGTH: 5\r\n", 200},
      {"blanks around it", "POST", "Content-Length: \t5 \r\n", 200},
      {"leading zeros", "POST", "Content-Length: 005\r\n", 200},
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    {
      std::lock_guard lock(h->mu);
      h->seen.clear();
    }
    const Answer a = sendAndRead("127.0.0.6", srv.Port(), c.method + " /form HTTP/1.1\r\nHost: x\r\n" + c.lengths +
                                                              "\r\nhello" + next);
    EXPECT_EQ(statusOf(a.text), c.want) << c.name << ": " << a.text;
    EXPECT_TRUE(a.closed) << c.name;
    std::lock_guard lock(h->mu);
    if (c.want == 400) {
      EXPECT_EQ(responses(a.text), 1u) << c.name;
      EXPECT_TRUE(h->seen.empty()) << c.name << ": " << h->seen.front();
    } else {
      EXPECT_EQ(responses(a.text), 2u) << c.name;
      EXPECT_EQ(h->seen, (std::vector<std::string>{c.method + " /form hello", "GET /next "})) << c.name;
    }
  }
}

// A body sent without a length is not read as a next request: the request
// is answered without it and the connection ends.
TEST(Console, ABodyWithoutLengthIsNoNextRequest) {
  auto h = std::make_shared<Recording>();
  ConsoleServer srv("127.0.0.1:0", h);
  srv.Start();
  ASSERT_TRUE(srv.WaitReady(5s));
  for (const std::string& body : {std::string("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(100000, 'a')}) {
    {
      std::lock_guard lock(h->mu);
      h->seen.clear();
    }
    const Answer a = sendAndRead("127.0.0.7", srv.Port(), "POST /form HTTP/1.1\r\nHost: x\r\n\r\n" + body);
    EXPECT_EQ(statusOf(a.text), 200) << a.text;
    EXPECT_EQ(responses(a.text), 1u) << a.text;
    EXPECT_TRUE(a.closed);
    std::lock_guard lock(h->mu);
    EXPECT_EQ(h->seen, (std::vector<std::string>{"POST /form "}));
  }
}

}  // namespace
}  // namespace qv::daemon
