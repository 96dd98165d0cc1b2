// The client against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "internal/httpc/httpc.h"
#include "tests/http/server.h"
#include "tests/hub/hub.h"

#include <filesystem>

namespace qv::httpc {
namespace {

// Exercises Get and Do over real sockets, against servers started in the test process. The plain
// Get tests use an httptest server to check the body limit and the error for a closed port. The
// DoTest fixture gives each test its own scratch directory, in which a hub keeps its files and
// which is removed afterwards. Those tests send requests with Do or Get, then check both the
// result and what the hub recorded, and finally the wording of each failure class.
TEST(Get, ReadsTheBodyUpToTheLimit) {
  httptest::Server srv(std::string(100000, 'x'));
  ASSERT_TRUE(srv.ok());
  auto whole = Get(srv.URL());
  ASSERT_TRUE(whole) << ErrText(whole);
  EXPECT_EQ(whole->Status, 200);
  EXPECT_EQ(whole->Body.size(), 100000u);
  EXPECT_FALSE(whole->Truncated);

  Options o;
  // The limit cuts the body without failing the call: 64 of the 100000 bytes come back and
  // Truncated is the sign that more existed.
  o.maxBody = 64;
  auto cut = Get(srv.URL(), o);
  ASSERT_TRUE(cut) << ErrText(cut);
  EXPECT_EQ(cut->Body, std::string(64, 'x'));
  EXPECT_TRUE(cut->Truncated);
}

TEST(Get, TransportFailuresAreErrors) {
  std::string url = httptest::Server::ClosedURL();
  auto r = Get(url);
  ASSERT_FALSE(r);
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the
  // message starts with this prefix.
  EXPECT_EQ(r.error().message().rfind("get " + url + ": ", 0), 0u) << r.error().message();
  // Only http and https are spoken.
  EXPECT_FALSE(Get("file:///etc/hostname"));
}

}  // namespace
}  // namespace qv::httpc

namespace qv::httpc {
namespace {

class DoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvhttpc-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array, and
    // dir_ is copied from it only afterwards.
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DoTest, PostWithHeadersAnswerHeadersAndPeer) {
  hubtest::Hub hub(dir_ + "/hub");
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(WriteFileAtomic(hub.FilesDir() + "/blocklist.json", R"({"entries":[]})"));
  Request req;
  req.method = "POST";
  req.url = hub.URL() + "/fleet/console_lang";
  req.headers = {{"Content-Type", "application/json"}, {"X-Agent-Uid", "web-1"}, {"X-Api-Key", "k"}};
  req.body = R"({"lang":"en"})";
  auto r = Do(req);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->RemoteAddr, "127.0.0.1:" + hub.URL().substr(hub.URL().rfind(':') + 1));
  auto got = hub.Requests();
  // A fatal check, because the lines below index got[0].
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["body"], R"({"lang":"en"})");
  EXPECT_EQ(got[0]["headers"]["x-agent-uid"], "web-1");

  // An empty header value is still sent; the answer's headers are read.
  Request get;
  get.url = hub.URL() + "/fleet/blocklist";
  get.headers = {{"X-Agent-Uid", ""}, {"X-Api-Key", "k"}};
  r = Do(get);
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_FALSE(r->Header("etag").empty());
  // Header lookup ignores case, so both spellings must give the same value.
  EXPECT_EQ(r->Header("ETag"), r->Header("etag"));
  EXPECT_EQ(hub.Requests().back()["headers"]["x-agent-uid"], "");
}

TEST_F(DoTest, FailureTextsNameTheirClass) {
  hubtest::Certs certs = hubtest::MakeCerts(dir_ + "/certs");
  if (!certs.error.empty()) GTEST_SKIP() << "cannot make test certificates: " << certs.error;
  hubtest::Options o;
  o.cert = certs.cert;
  o.key = certs.key;
  hubtest::Hub tls(dir_ + "/tls", o);
  ASSERT_TRUE(tls.ok());
  tls.Script(R"({"routes": {"GET /slow": {"delay": 3}}})");

  Options trusted;
  trusted.caFile = certs.ca;
  // A 404 still counts as a successful call: it shows that the TLS handshake passed with the test
  // CA and that an HTTP error status is not a transport error.
  auto ok = Get(tls.URL() + "/fleet/nothing", trusted);
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(ok->Status, 404);

  Options quick = trusted;
  quick.timeout = std::chrono::milliseconds(500);
  // Kept in one variable so that the requested URL and the expected text name the same address.
  const std::string closed = httptest::Server::ClosedURL();
  struct Case {
    std::string name;
    std::string url;
    Options opt;
    std::string want;
  } cases[] = {
      {"untrusted certificate", tls.URL() + "/x", Options{}, "get " + tls.URL() + "/x: certificate not trusted: "},
      {"refused", closed, Options{}, "get " + closed + ": connection refused: "},
      {"time limit", tls.URL() + "/slow", quick, "get " + tls.URL() + "/slow: timeout: "},
  };
  for (const auto& c : cases) {
    auto r = Get(c.url, c.opt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace qv::httpc
