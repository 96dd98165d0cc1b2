// quorvane web end to end: the built program serves the console on
// 127.0.0.1 over a temporary database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;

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

}  // namespace
}  // namespace qv
