// The update command's checks against real local servers and version lines.
#include "cmd/quorvane/update.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "tests/http/server.h"

namespace qv::quorvane {
namespace {

using namespace std::chrono_literals;

// An empty addr leaves listen_addr unset, so the first row of the address table exercises a
// missing key rather than an empty value.
config::Config consoleAt(const std::string& addr) {
  config::Config cfg;
  if (!addr.empty()) cfg.Set("web", "listen_addr", addr);
  return cfg;
}

// host:port of a test server's URL.
std::string addressOf(const std::string& url) { return url.substr(7, url.size() - 8); }

TEST(UpdateChecks, ConsoleAddress) {
  struct Case {
    std::string listen, want;
  } cases[] = {
      {"", "127.0.0.1:8092"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {":9000", "127.0.0.1:9000"},
      {"localhost", "127.0.0.1:8092"},
      {"::1:9000", "127.0.0.1:8092"},
      {"127.0.0.1:http", "127.0.0.1:8092"},
      {"127.0.0.1:70000", "127.0.0.1:8092"},
  };
  for (const auto& c : cases) EXPECT_EQ(consoleAddress(consoleAt(c.listen)), c.want) << c.listen;
}

// 404 is an answer (a base path); 500 and no answer are failed tries.
TEST(UpdateChecks, HealthCheckOnALocalServer) {
  httptest::Server notFound(404, "no such page"), broken(500, "boom");
  ASSERT_TRUE(notFound.ok() && broken.ok());
  EXPECT_TRUE(healthCheck(consoleAt(addressOf(notFound.URL())), 1ms));
  // The first 404 already passes, so the remaining tries are never made.
  EXPECT_EQ(notFound.Requests(), 1);
  EXPECT_FALSE(healthCheck(consoleAt(addressOf(broken.URL())), 1ms));
  // 500 is not below the limit of 500, so all ten tries are used up; the 1 ms step keeps the waits
  // between them short.
  EXPECT_EQ(broken.Requests(), 10);
  EXPECT_FALSE(healthCheck(consoleAt(addressOf(httptest::Server::ClosedURL())), 1ms));
}

TEST(UpdateChecks, ConsoleQuietOnlyWhenNothingAnswers) {
  httptest::Server old(404, "old console");
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(consoleQuiet(consoleAt(addressOf(old.URL())), 300ms));
  EXPECT_TRUE(consoleQuiet(consoleAt(addressOf(httptest::Server::ClosedURL())), 300ms));
}

// Only the expected process on the port counts: another one that answers
// (a squatter) neither passes the health check nor keeps the console from
// counting as quiet.
TEST(UpdateChecks, OnlyTheExpectedListenerCounts) {
  httptest::Server server(200, "anyone");
  ASSERT_TRUE(server.ok());
  const config::Config cfg = consoleAt(addressOf(server.URL()));
  const std::string addr = addressOf(server.URL());
  const auto listeners = ListenersOn(std::atoi(addr.substr(addr.rfind(':') + 1).c_str()));
  // The test server listens inside this process, so the list must hold exactly our own pid, once.
  EXPECT_EQ(listeners, std::vector<pid_t>{::getpid()});
  auto self = [](pid_t pid) { return pid == ::getpid(); };
  auto someoneElse = [](pid_t pid) { return pid != ::getpid(); };
  EXPECT_TRUE(healthCheck(cfg, 1ms, self));
  // The server answers 200 here too; the check fails only because the predicate rejects the pid
  // holding the port.
  EXPECT_FALSE(healthCheck(cfg, 1ms, someoneElse));
  EXPECT_FALSE(consoleQuiet(cfg, 300ms, self));
  EXPECT_TRUE(consoleQuiet(cfg, 300ms, someoneElse));
  EXPECT_EQ(ListenersOn(std::atoi(addressOf(httptest::Server::ClosedURL()).substr(10).c_str())), std::vector<pid_t>{});
}

TEST(UpdateChecks, VerifyInstalledReasons) {
  // The returned reader captures by copy, because text and fail are gone by the time
  // verifyInstalled calls it.
  auto line = [](std::string text, bool fail = false) {
    return [=] {
      updater::VersionLine v{text, std::nullopt};
      // The text stays set beside the error, which lets the expected log quote "Segmentation
      // fault".
      if (fail) v.err = Error("exit status 2");
      return v;
    };
  };
  struct Case {
    std::string name;
    updater::VersionLineFunc read;
    std::string version, rev, wantReason, wantLog;
  } cases[] = {
      {"match", line("quorvane 1.0.42 (r7731)"), "1.0.42", "r7731", "", ""},
      {"match without a revision", line("quorvane 1.0.42"), "1.0.42", "", "", ""},
      {"cannot tell", line("Segmentation fault", true), "1.0.42", "r7731", std::string(kReasonNoVersion),
       "ERROR update: the installed binary could not say which version it is (\"Segmentation fault\")\n"},
      {"another build", line("quorvane 1.0.42 (r7725)"), "1.0.42", "r7731", std::string(kReasonWrongVersion),
       "ERROR update: the installed binary reports \"quorvane 1.0.42 (r7725)\", not 1.0.42 (r7731)\n"},
      {"another version", line("quorvane 1.0.41"), "1.0.42", "", std::string(kReasonWrongVersion),
       "ERROR update: the installed binary reports \"quorvane 1.0.41\", not 1.0.42\n"},
  };
  for (const auto& c : cases) {
    // Each case gets its own capture, so the comparison sees only that case's output; an empty
    // wantLog also proves that a match logs nothing.
    log::Capture cap;
    EXPECT_EQ(verifyInstalled(c.read, c.version, c.rev), c.wantReason) << c.name;
    EXPECT_EQ(cap.Text(), c.wantLog) << c.name;
  }
}

}  // namespace
}  // namespace qv::quorvane
