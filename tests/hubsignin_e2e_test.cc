// The console's sign-in and linking through the stand-in hub, attacked the
// way a client can: Host headers that name another host, a grant or claim
// carried to another browser, and a flood of returns while the hub is slow.
// The built program runs as the service (`quorvane run`, backend none) in a
// fresh network namespace the test enters, so nothing it does leaves the
// machine; the stand-in hub runs in the same namespace.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/config/config.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"
#include "tests/rawhttp.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;
constexpr int kPort = 18096;  // in the test's own network namespace
const std::string kOrigin = "http://127.0.0.1:" + std::to_string(kPort);

using testing::answerOn;
using testing::CookieSet;
using testing::headerOf;
using testing::statusOf;

class HubSignInE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns_->Reason();
    blocker::testing::IP("link set lo up");
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    ASSERT_TRUE(MkdirAll(dir_.File("logs")));
    ASSERT_TRUE(MkdirAll(dir_.File("var")));
  }
  void TearDown() override {
    if (svc_) svc_->Terminate(60s);
    svc_.reset();
    hub_.reset();
    ns_.reset();
  }

  // The service with its console on kPort: paired with the stand-in hub as
  // agent-1, or unpaired with the agent id web-7.
  void start(bool paired) {
    if (paired) {
      ASSERT_NO_FATAL_FAILURE(testing::BindHostToHub(dir_.File("var/q.db")));
    }
    const std::string path = dir_.File("quorvane.ini");
    ASSERT_TRUE(WriteFileAtomic(path, "[database]\npath = " + dir_.File("var/q.db") +
                                          "\n[blocklist]\nbackend = none\n[collector]\nlog_dir = " +
                                          dir_.File("logs") + "\n[web]\nlisten_addr = 127.0.0.1:" +
                                          std::to_string(kPort) + "\n[fleet]\nhost_url = " + hub_->URL() +
                                          (paired ? "\n" : "\nagent_uid = web-7\n")));
    svc_ = std::make_unique<testing::Service>(std::vector<std::string>{kBin, "run", "-config", path});
    ASSERT_TRUE(svc_->started());
    httplib::Client console(kOrigin);
    auto r = console.Get("/login");
    for (int i = 0; i < 1500 && !r; ++i) {
      std::this_thread::sleep_for(20ms);
      r = console.Get("/login");
    }
    ASSERT_TRUE(r) << svc_->Output();
  }
  std::string setting(const std::string& name) {
    auto db = store::OpenReadOnly(dir_.File("var/q.db"), 1);
    auto v = config::SettingRow(db.get(), name);
    db->Close();
    return v.value_or("<none>");
  }
  // Follows a Location on the hub as the browser would: the hub's answer.
  httplib::Result atHub(const std::string& url) {
    EXPECT_EQ(url.rfind(hub_->URL(), 0), 0u) << url;
    httplib::Client hub(hub_->URL());
    return hub.Get(url.substr(hub_->URL().size()));
  }

  TempDir dir_;
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<testing::Service> svc_;
};

// Host headers that carry more than host[:port]: read loosely, each names
// another host to a browser in the console's own address.
std::vector<std::string> foreignHosts() {
  const std::string port = std::to_string(kPort);
  return {"127.0.0.1:" + port + "@evil.example",
          "127.0.0.1:@evil.example",
          "localhost:1/@evil.example",
          "[::1]:1@evil.example",
          "127.0.0.1:" + port + "?evil",
          "127.0.0.1:" + port + "#evil",
          "attacker.example/.localhost",
          "attacker.example?.localhost",
          "attacker.example#.localhost",
          "attacker.example\\.localhost",
          "evil.example@127.0.0.1:" + port,
          "127.0.0.1:" + port + "/evil.example",
          "127.0.0.1:",
          "127.0.0.1:" + port + ":1",
          "127.0.0.1:" + port + "\r\nHost: evil.example"};
}

// Each is refused with 400 before routing: no redirect, no page, nothing
// naming the other host, no call to the hub.
void expectRefused(const std::string& request, const std::string& host) {
  const std::string answer = testing::rawHTTP(kPort, request);
  EXPECT_EQ(statusOf(answer), 400) << "Host: " << host << "\n" << answer;
  EXPECT_EQ(headerOf(answer, "Location"), "<none>") << "Host: " << host;
  EXPECT_EQ(headerOf(answer, "Set-Cookie"), "<none>") << "Host: " << host;
  EXPECT_EQ(answer.find("evil"), std::string::npos) << "Host: " << host << "\n" << answer;
  EXPECT_EQ(answer.find("attacker"), std::string::npos) << "Host: " << host << "\n" << answer;
}

TEST_F(HubSignInE2E, AHostWithMoreThanHostAndPortIsRefusedOnAPairedHost) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  for (const std::string& host : foreignHosts()) {
    for (const std::string path : {"/hub_login", "/hub_open", "/login", "/hub_return?grant=g-1", "/logout"}) {
      SCOPED_TRACE(path);
      expectRefused("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", host);
    }
  }
  EXPECT_TRUE(hub_->Requests("/fleet/console_grant").empty());
  // The console's own name still leads to the hub, and back to itself.
  auto start = httplib::Client(kOrigin).Get("/hub_login", {{"Host", "127.0.0.1:" + std::to_string(kPort)}});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 302);
  EXPECT_EQ(start->get_header_value("Location"),
            hub_->URL() + "/hub/console_login?agent=agent-1&return=" + kOrigin + "/hub_return");
}

TEST_F(HubSignInE2E, AHostWithMoreThanHostAndPortIsRefusedOnAnUnpairedHost) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  for (const std::string& host : foreignHosts()) {
    expectRefused("POST /hub_link HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
                  host);
  }
  EXPECT_TRUE(hub_->Requests("/fleet/link").empty());
  EXPECT_EQ(svc_->Output().find("link start"), std::string::npos) << svc_->Output();
  // Under its own name the link's return address is the console's.
  auto link = httplib::Client(kOrigin).Post("/hub_link", httplib::Headers{{"Origin", kOrigin}}, httplib::Params{});
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 302) << link->body;
  auto links = hub_->Requests("/fleet/link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]["json"]["return_url"], kOrigin + "/hub_return");
}

// The grant the hub gives one browser, carried to another cookie jar, opens
// no session there and never reaches the hub; the browser that started the
// sign-in still signs in with it.
TEST_F(HubSignInE2E, AGrantOpensASessionOnlyInTheBrowserThatStartedIt) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  httplib::Client console(kOrigin);
  auto started = console.Get("/hub_login");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 302);
  const std::string mine = CookieSet(started, "quorvane_signin");
  ASSERT_FALSE(mine.empty());
  auto granted = atHub(started->get_header_value("Location"));
  ASSERT_TRUE(granted);
  const std::string back = granted->get_header_value("Location");
  ASSERT_EQ(back.rfind(kOrigin + "/hub_return?grant=", 0), 0u) << back;
  const std::string path = back.substr(kOrigin.size());

  for (const std::string& jar : {std::string(), "quorvane_signin=" + std::string(64, 'f'), std::string("a=b")}) {
    auto elsewhere = httplib::Client(kOrigin).Get(path, {{"Cookie", jar}});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 403) << jar;
    EXPECT_EQ(CookieSet(elsewhere, "session_id"), "") << jar;
    EXPECT_NE(elsewhere->body.find("This sign-in was not started in this browser"), std::string::npos) << jar;
  }
  EXPECT_TRUE(hub_->Requests("/fleet/console_grant").empty());

  auto done = console.Get(path, {{"Cookie", mine}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 302) << done->body;
  const std::string session = CookieSet(done, "session_id");
  ASSERT_FALSE(session.empty());
  auto dashboard = console.Get("/dashboard", {{"Cookie", session}});
  ASSERT_TRUE(dashboard);
  EXPECT_EQ(dashboard->status, 200);
  EXPECT_NE(svc_->Output().find("WARNING: [console] sign-in grant refused: this browser did not start a sign-in"),
            std::string::npos);
}

// A claim and the grant with it count only with the link cookie of the
// browser that started the link.
TEST_F(HubSignInE2E, AClaimCountsOnlyInTheBrowserThatStartedTheLink) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  httplib::Client console(kOrigin);
  auto link = console.Post("/hub_link", httplib::Headers{{"Origin", kOrigin}}, httplib::Params{});
  ASSERT_TRUE(link);
  ASSERT_EQ(link->status, 302) << link->body;
  const std::string mine = CookieSet(link, "quorvane_link");
  ASSERT_FALSE(mine.empty());
  auto confirmed = atHub(link->get_header_value("Location"));
  ASSERT_TRUE(confirmed);
  const std::string back = confirmed->get_header_value("Location");
  ASSERT_EQ(back.rfind(kOrigin + "/hub_return?claim=", 0), 0u) << back;
  const std::string path = back.substr(kOrigin.size());

  for (const std::string& jar : {std::string(), "quorvane_link=" + std::string(64, 'f')}) {
    auto elsewhere = httplib::Client(kOrigin).Get(path, {{"Cookie", jar}});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 403) << jar;
    EXPECT_EQ(CookieSet(elsewhere, "session_id"), "") << jar;
  }
  EXPECT_TRUE(hub_->Requests("/fleet/claim").empty());
  EXPECT_EQ(setting("fleet.api_key"), "<none>");

  auto done = console.Get(path, {{"Cookie", mine}});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 302) << done->body;
  EXPECT_FALSE(CookieSet(done, "session_id").empty());
  EXPECT_EQ(setting("fleet.api_key"), "key-web-7");
}

// With the hub answering grants only after a minute, hundreds of returns
// with and without a sign-in cookie, from ten addresses, hold no more than
// a few connection threads: the rest are answered at once, and a fresh
// sign-in page is served while the few still wait on the hub.
TEST_F(HubSignInE2E, ASlowHubHoldsOnlyAFewRequests) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  hub_->Script(R"({"routes": {"POST /fleet/console_grant": {"delay": 60}}})");
  constexpr int kEach = 150;
  std::vector<std::string> cookies;
  httplib::Client console(kOrigin);
  for (int i = 0; i < kEach; ++i) {
    auto r = console.Get("/hub_login");
    ASSERT_TRUE(r);
    cookies.push_back(CookieSet(r, "quorvane_signin"));
    ASSERT_FALSE(cookies.back().empty());
  }

  // Ten clients each open 30 connections (under the per-address bound) and
  // send one return on each, half of them with a browser's sign-in cookie.
  std::atomic<int> sent = 0;
  std::vector<std::vector<std::pair<int, bool>>> fds(10);  // per client: (socket, with cookie)
  std::vector<std::jthread> clients;
  for (int c = 0; c < 10; ++c) {
    clients.emplace_back([&, c] {
      for (int i = c; i < 2 * kEach; i += 10) {
        const int fd = testing::connectFrom("127.0.0." + std::to_string(10 + c), kPort);
        if (fd < 0) continue;
        const bool withCookie = i % 2 == 0;
        std::string req = "GET /hub_return?grant=g-" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(kPort) + "\r\nConnection: close\r\n";
        if (withCookie) req += "Cookie: " + cookies[static_cast<size_t>(i / 2)] + "\r\n";
        req += "\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds[static_cast<size_t>(c)].emplace_back(fd, withCookie);
        ++sent;
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (sent < 2 * kEach && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);

  // The console waits on the hub for 10 s at most: a sign-in page served
  // within 3 s was not queued behind those waits.
  httplib::Client fresh(kOrigin);
  fresh.set_connection_timeout(3s);
  fresh.set_read_timeout(3s);
  auto login = fresh.Get("/login");
  ASSERT_TRUE(login) << "a fresh sign-in page was not served while the returns waited";
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(sent, 2 * kEach);

  clients.clear();
  int refused = 0, busy = 0, waited = 0;
  for (auto& client : fds) {
    for (auto [fd, withCookie] : client) {
      const int status = statusOf(answerOn(fd, 20s));
      if (!withCookie) {
        EXPECT_EQ(status, 403);
        ++refused;
      } else if (status == 503) {
        ++busy;
      } else {
        // The exchange gave up on the hub: the failed sign-in's page.
        EXPECT_EQ(status, 200);
        ++waited;
      }
    }
  }
  EXPECT_EQ(refused, kEach);
  EXPECT_EQ(busy + waited, kEach);
  EXPECT_LE(waited, 8) << "only a few exchanges are waited on at once";
  EXPECT_EQ(hub_->Requests("/fleet/console_grant").size(), static_cast<size_t>(waited));
}

}  // namespace
}  // namespace qv
