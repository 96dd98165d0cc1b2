// The client against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "internal/httpc/httpc.h"
#include "tests/http/server.h"

namespace qv::httpc {
namespace {

TEST(Get, ReadsTheBodyUpToTheLimit) {
  httptest::Server srv(std::string(100000, 'x'));
  ASSERT_TRUE(srv.ok());
  auto whole = Get(srv.URL());
  ASSERT_TRUE(whole) << ErrText(whole);
  EXPECT_EQ(whole->Status, 200);
  EXPECT_EQ(whole->Body.size(), 100000u);
  EXPECT_FALSE(whole->Truncated);

  Options o;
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
  EXPECT_EQ(r.error().message().rfind("get " + url + ": ", 0), 0u) << r.error().message();
  // Only http and https are spoken.
  EXPECT_FALSE(Get("file:///etc/hostname"));
}

}  // namespace
}  // namespace qv::httpc
