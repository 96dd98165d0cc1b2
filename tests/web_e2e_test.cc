// quorvane web end to end: the built program serves the console on
// 127.0.0.1 over a temporary database.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/sanitizer.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"
#include "tests/rawhttp.h"
#include "tests/service.h"
#include "tests/writelock.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;

using testing::connectFrom;
using testing::headerOf;
using testing::rawGet;
using testing::rawHTTP;
using testing::statusOf;

// A listening socket on a free loopback port; the port is taken while it lives.
struct Taken {
  int fd = -1;
  int port = 0;
  Taken() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Taken() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string config(const TempDir& dir, int port, const std::string& extra = "") {
  const std::string path = dir.File("quorvane.ini");
  EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + dir.File("q.db") + "\n[web]\nlisten_addr = 127.0.0.1:" +
                                        std::to_string(port) + "\n" + extra));
  return path;
}

TEST(WebE2E, ServesTheConsoleEvenWhenTheServiceConsoleIsOff) {
  TempDir dir;
  Taken free;
  const int port = free.port;
  free.release();
  testing::Service web({kBin, "web", "-config", config(dir, port, "[console]\nenabled = false\n")});
  ASSERT_TRUE(web.started());
  const std::string line = "INFO starting web console on 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(web.WaitFor(line, 1, 30s)) << web.Output();
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/login");
  for (int i = 0; i < 300 && !r; ++i) {
    std::this_thread::sleep_for(20ms);
    r = cli.Get("/login");
  }
  ASSERT_TRUE(r) << web.Output();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Quorvane"), std::string::npos);
  EXPECT_EQ(cli.Get("/scandirs")->status, 302);
}

TEST(WebE2E, ATakenAddressEndsWithStatusOne) {
  TempDir dir;
  Taken taken;
  auto out = proc::Run({.args = {kBin, "web", "-config", config(dir, taken.port)}, .timeout = 60s, .mergeStderr = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 1) << out->out;
  EXPECT_NE(out->out.find("ERROR starting web console: listen tcp 127.0.0.1:" + std::to_string(taken.port) +
                          ": bind: address already in use\n"),
            std::string::npos)
      << out->out;
}

// `quorvane web` on a free loopback port, serving.
struct WebConsole {
  TempDir dir;
  int port = 0;
  std::unique_ptr<testing::Service> web;
  explicit WebConsole(const std::string& extra = "") {
    Taken free;
    port = free.port;
    free.release();
    web = std::make_unique<testing::Service>(std::vector<std::string>{kBin, "web", "-config", config(dir, port, extra)});
    httplib::Client cli("127.0.0.1", port);
    for (int i = 0; i < 1500 && !cli.Get("/login"); ++i) std::this_thread::sleep_for(20ms);
  }
};

// Slow clients send one header byte every two seconds and never finish; a
// fresh client (from 127.0.0.1) still gets the sign-in page within a second,
// whether the slow ones come from one address, from many, or from its own.
TEST(WebE2E, SlowClientsLeaveTheConsoleToOthers) {
  struct Case {
    const char* name;
    int addresses;
    const char* prefix;  // of the slow clients' addresses
  };
  for (const Case c : {Case{"one address", 1, "127.0.1."}, Case{"thirty addresses", 30, "127.0.1."},
                       Case{"the fresh client's own address", 1, "127.0.0."}}) {
    SCOPED_TRACE(c.name);
    WebConsole con;
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
      const int fd = connectFrom(c.prefix + std::to_string(1 + i % c.addresses), con.port);
      if (fd >= 0) slow.push_back(fd);
    }
    ASSERT_GT(slow.size(), 250u);
    const std::string request = "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (size_t round = 0; round < 3; ++round) {
      for (int fd : slow) (void)::send(fd, &request[round], 1, MSG_NOSIGNAL);
      httplib::Client fresh("127.0.0.1", con.port);
      fresh.set_connection_timeout(1s);
      fresh.set_read_timeout(1s);
      fresh.set_write_timeout(1s);
      auto r = fresh.Get("/login");
      ASSERT_TRUE(r) << "round " << round;
      EXPECT_EQ(r->status, 200);
      std::this_thread::sleep_for(2s);
    }
    for (int fd : slow) ::close(fd);
  }
}


// VmRSS of a process in kB (0 when unknown).
long rssKB(pid_t pid) {
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  const size_t at = text->find("VmRSS:");
  return at == std::string::npos ? 0 : std::stol(text->substr(at + 6));
}

// A body over what its path takes is refused before any of it is read; the
// service's memory stays where it was while the client goes on sending.
TEST(WebE2E, LargeBodiesAreRefusedUnread) {
  WebConsole con;
  const long before = rssKB(con.web->pid());
  ASSERT_GT(before, 0);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  struct Case {
    const char* name;
    std::string head;
    int want;
  };
  const Case cases[] = {
      {"500 MB to the sign-in page", "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Length: 524288000\r\n\r\n",
       413},
      {"100 MB to a form", "POST /whitelist_add HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Length: 104857600\r\n\r\n",
       413},
      {"a byte over a form's limit",
       "POST /settings_save HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Length: 65537\r\n\r\n", 413},
      {"a body where none is taken: answered unread",
       "POST /dashboard HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form + "Content-Length: 60000\r\n\r\n", 302},
      {"a body of unknown length", "POST /whitelist_add HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form +
                                       "Transfer-Encoding: chunked\r\n\r\n",
       411},
      {"asking to go on", "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\n" + form +
                              "Content-Length: 524288000\r\nExpect: 100-continue\r\n\r\n",
       413},
  };
  const std::string chunk(1 << 20, 'a');
  for (const auto& c : cases) {
    const int fd = connectFrom("127.0.0.1", con.port);
    ASSERT_GE(fd, 0) << c.name;
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::send(fd, c.head.data(), c.head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.head.size()));
    // The answer comes before any of the body.
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      answer.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(statusOf(answer), c.want) << c.name << ": " << answer;
    // Then 200 MB of body, as far as the server lets it in.
    for (int i = 0; i < 200; ++i) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(rssKB(con.web->pid()) - before, 40 * 1024) << "kB grown";
  // A form of ordinary size still gets through (to its sign-in gate).
  const std::string ok = rawHTTP(con.port, "POST /whitelist_add HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                               form + "Content-Length: 15\r\n\r\nip_cidr=1.2.3.4");
  EXPECT_EQ(statusOf(ok), 302) << ok;
}

// What the service may grow by while endless heads come in: a few MB, or
// more under AddressSanitizer, which gives every connection thread shadow
// memory and stacks of its own (reading the heads whole would take hundreds
// of MB).
constexpr long kHeadGrowthBoundKB = (kAddressSanitizer ? 64 : 8) * 1024;

// Clients pushing an endless request line or header line are refused as
// soon as the line crosses its bound, and the service's memory stays where
// it was while they go on sending; the console goes on answering.
TEST(WebE2E, EndlessHeadsAreCutAtTheirBound) {
  WebConsole con;
  const long before = rssKB(con.web->pid());
  ASSERT_GT(before, 0);
  struct Pusher {
    int fd;
    int want;
    std::thread t;
  };
  std::vector<Pusher> pushers;
  for (int i = 0; i < 8; ++i) {
    const int fd = connectFrom("127.0.2." + std::to_string(1 + i), con.port);
    ASSERT_GE(fd, 0);
    const bool header = i % 2 == 1;
    pushers.push_back({fd, header ? 431 : 414, std::thread([fd, header] {
                         const std::string start = header ? "GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " : "GET /";
                         if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) <= 0) return;
                         const std::string chunk(64 * 1024, 'a');
                         for (int k = 0; k < 512; ++k) {
                           if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
                         }
                       })});
  }
  for (auto& p : pushers) p.t.join();
  EXPECT_LT(rssKB(con.web->pid()) - before, kHeadGrowthBoundKB) << "kB grown";
  for (auto& p : pushers) {
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    (void)::recv(p.fd, buf, sizeof buf - 1, 0);
    EXPECT_EQ(statusOf(buf), p.want) << buf;
    ::close(p.fd);
  }
  httplib::Client fresh("127.0.0.1", con.port);
  fresh.set_connection_timeout(1s);
  fresh.set_read_timeout(1s);
  auto r = fresh.Get("/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The clean form of a path is always a path of this console: a path that
// decodes to a backslash or a control character is not one, and what is
// redirected is encoded again.
TEST(WebE2E, PathCleaningRedirectsOnlyWithinTheConsole) {
  WebConsole con;
  struct Case {
    const char* path;
    int want;
    const char* location;
  };
  const Case cases[] = {
      {"/.%2F%5Cevil.example/x", 404, "<none>"},
      {"/%5Cevil.example//", 404, "<none>"},
      {"/%09/evil.example//", 404, "<none>"},
      {"/x/%0D%0ALocation:%20http://evil.example/../login", 404, "<none>"},
      {"/%7F/../login", 404, "<none>"},
      {"/x/../login?next=1", 301, "/login?next=1"},
      {"//evil.example/..//login", 301, "/login"},
      {"/a%20b%22%3C/./", 301, "/a%20b%22%3C/"},
      {"/%E4%B8%AD/../%E6%96%87/.", 301, "/%E6%96%87"},
      {"/assets", 301, "/assets/"},
  };
  for (const auto& c : cases) {
    const std::string answer = rawGet(con.port, c.path);
    EXPECT_EQ(statusOf(answer), c.want) << c.path << ": " << answer;
    EXPECT_EQ(headerOf(answer, "Location"), c.location) << c.path;
  }
}

// The first non-loopback address of this machine ("" when it has none).
std::string ownAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, out, sizeof out);
    if (std::string_view(out).rfind("127.", 0) != 0) found = out;
  }
  freeifaddrs(list);
  return found;
}

// A request is answered only under a name or address this console is
// reached by; any other Host is refused before anything reads it.
TEST(WebE2E, OnlyTheConsolesOwnHostsAreServed) {
  WebConsole con("allowed_hosts = console.example, 192.0.2.7:8443\n");
  const std::string port = std::to_string(con.port);
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string host;
    int want;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},     {"127.0.0.1", 200},        {"localhost:" + port, 200},
      {"LocalHost", 200},            {"[::1]:" + port, 200},     {"app.localhost", 200},
      {"console.example", 200},      {"CONSOLE.example.:80", 200}, {"192.0.2.7", 200},
      {name, 200},                   {"attacker.example", 421},  {"127.0.0.1.evil.example", 421},
      {"console.example.evil", 421}, {"192.0.2.8", 421},         {"", 400},
  };
  if (const std::string own = ownAddress(); !own.empty()) cases.push_back({own + ":" + port, 200});
  for (const auto& c : cases) {
    const std::string answer = rawGet(con.port, "/login", c.host);
    EXPECT_EQ(statusOf(answer), c.want) << "Host: " << c.host << "\n" << answer;
  }
  // Without any Host.
  EXPECT_EQ(statusOf(rawHTTP(con.port, "GET /login HTTP/1.0\r\n\r\n")), 400);
  // A link started under a foreign name never reaches the hub.
  const std::string link = rawHTTP(con.port, "POST /hub_link HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n"
                                             "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(statusOf(link), 421) << link;
  EXPECT_EQ(con.web->Output().find("link start"), std::string::npos) << con.web->Output();
}

// Every answer forbids framing and sniffing; pages stay out of caches, the
// assets do not.
TEST(WebE2E, NoAnswerMayBeFramed) {
  WebConsole con;
  struct Case {
    std::string path, host;
    int want;
    const char* cache;
  };
  const Case cases[] = {
      {"/login", "127.0.0.1", 200, "no-store"},
      {"/dashboard", "127.0.0.1", 302, "no-store"},
      {"/nothing", "127.0.0.1", 404, "no-store"},
      {"/assets/app.css", "127.0.0.1", 200, "<none>"},
      {"/login", "attacker.example", 421, "<none>"},
  };
  for (const auto& c : cases) {
    const std::string answer = rawGet(con.port, c.path, c.host);
    EXPECT_EQ(statusOf(answer), c.want) << c.path;
    EXPECT_EQ(headerOf(answer, "X-Frame-Options"), "DENY") << c.path;
    EXPECT_EQ(headerOf(answer, "Content-Security-Policy"), "frame-ancestors 'none'") << c.path;
    EXPECT_EQ(headerOf(answer, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(headerOf(answer, "Cache-Control"), c.cache) << c.path;
  }
}

// Another site's form posted to /logout arrives without the session cookie:
// it changes nothing and does not send the browser through the hub.
TEST(WebE2E, ASignOutFromAnotherSiteDoesNothing) {
  WebConsole con("[fleet]\nhost_url = http://127.0.0.1:9\n");
  for (const std::string method : {"POST", "GET"}) {
    const std::string answer =
        rawHTTP(con.port, method + " /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                   "Content-Length: 12\r\n\r\ncsrf_token=x");
    EXPECT_EQ(statusOf(answer), 200) << method << ": " << answer;
    EXPECT_EQ(headerOf(answer, "Location"), "<none>") << method;
    EXPECT_EQ(headerOf(answer, "Set-Cookie"), "<none>") << method;
    EXPECT_NE(answer.find("Quorvane"), std::string::npos) << method;
  }
}

// A second console on a taken address fails instead of sharing the
// connections with the first.
TEST(WebE2E, ASecondConsoleOnTheSameAddressFails) {
  WebConsole first;
  ASSERT_EQ(statusOf(rawGet(first.port, "/login")), 200);
  TempDir dir;
  auto out = proc::Run({.args = {kBin, "web", "-config", config(dir, first.port)}, .timeout = 60s, .mergeStderr = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 1) << out->out;
  EXPECT_NE(out->out.find("ERROR starting web console: listen tcp 127.0.0.1:" + std::to_string(first.port) +
                          ": bind: address already in use\n"),
            std::string::npos)
      << out->out;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(statusOf(rawGet(first.port, "/login")), 200);
}

// The sign-in page stamps its binding check (at most one a minute) in the
// database. While another process holds the write lock, the page neither
// waits out the engine's busy time out (5 s) for that stamp nor asks the
// hub; once the writer is free, the next page makes the check.
TEST(WebE2E, TheSignInPageDoesNotWaitForTheWriter) {
  WebConsole con("[fleet]\nhost_url = http://127.0.0.1:9\n");
  const std::string db = con.dir.File("q.db");
  constexpr const char* kLongAgo = "2020-01-01 00:00:00";
  {
    auto w = store::testing::MustOpen(db);
    ASSERT_TRUE(w);
    for (const auto& [name, value] : {std::pair{"fleet.api_key", "key"}, std::pair{"fleet.agent_uid", "host-1"},
                                      std::pair{"fleet.bound_checked_at", kLongAgo}}) {
      ASSERT_TRUE(w->Exec("INSERT INTO app_settings (name, value) VALUES (?, ?)", {name, value}));
    }
    w->Close();
  }
  auto checkedAt = [&] {
    auto ro = store::OpenReadOnly(db, 1);
    std::string v = store::testing::Scalar(*ro, "SELECT value FROM app_settings WHERE name = 'fleet.bound_checked_at'");
    ro->Close();
    return v;
  };
  httplib::Client cli("127.0.0.1", con.port);
  // Well under the busy time out: a page that waits for the writer misses it.
  cli.set_read_timeout(2s);
  {
    testing::HeldWriteLock held(db, con.dir.File("release"));
    ASSERT_TRUE(held.Held());
    for (int i = 0; i < 3; ++i) {
      auto r = cli.Get("/login");
      ASSERT_TRUE(r) << "page " << i << " waited for the writer: " << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(held.StillHeld());
    EXPECT_TRUE(held.Release());
  }
  EXPECT_EQ(checkedAt(), kLongAgo);
  auto r = cli.Get("/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(checkedAt(), kLongAgo) << "the check is made once the writer is free";
}

}  // namespace
}  // namespace qv
