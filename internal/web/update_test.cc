// The update centre over a real database and a real console: the probe the
// update cover polls.
#include <gtest/gtest.h>

#include "internal/i18n/i18n.h"
#include "internal/updateops/updateops.h"
#include "internal/updater/updater.h"
#include "internal/web/handlers.h"
#include "internal/web/testutil.h"

namespace qv::web {
namespace {

using namespace std::chrono;
using testing::Console;

const TimePoint kNow = sys_days{year{2026} / December / 1} + hours{8};

std::string epoch(TimePoint t) { return std::to_string(duration_cast<seconds>(t.time_since_epoch()).count()); }

// Without a valid token the probe is indistinguishable from an unknown path;
// with one it tells the version, the build and a running update.
TEST(UpdateProbe, TokenGuardedAnswer) {
  FakeNow clock(kNow);
  updater::SetRunningBuildRev("rev<&>1");
  Console c("/base");
  const auto unknown = c.Get("/base/no-such-page");
  ASSERT_TRUE(unknown);
  ASSERT_EQ(unknown->status, 404);
  ASSERT_EQ(unknown->body, "404 page not found\n");

  const std::string token = updateops::EnsureProbeToken(c.db.get());
  ASSERT_EQ(token.size(), 32u);
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.probe_token", token + " " + epoch(kNow)));
  for (std::string q : {std::string(), std::string("?t="), "?t=" + std::string(32, 'a'), "?t=" + token.substr(0, 31), "?t=" + token + "0"}) {
    auto r = c.Get("/base/sysupdate_probe" + q);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << q;
    EXPECT_EQ(r->body, unknown->body) << q;
    EXPECT_EQ(r->get_header_value("Content-Type"), unknown->get_header_value("Content-Type")) << q;
    EXPECT_FALSE(r->has_header("Cache-Control")) << q;
  }

  auto r = c.Get("/base/sysupdate_probe?t=" + token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"build_rev\":\"rev\\u003c\\u0026\\u003e1\",\"running\":false,\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");

  // A running update: its target and the phase text in the console's
  // default language.
  ASSERT_TRUE(config::SaveSetting(*c.db, "update.in_progress", "2.0<b> " + epoch(kNow)));
  ASSERT_TRUE(config::SaveSetting(*c.db, "console.lang", "zh-Hant"));
  r = c.Get("/base/sysupdate_probe?t=" + token);
  EXPECT_EQ(r->body,
            "{\"build_rev\":\"rev\\u003c\\u0026\\u003e1\",\"phase\":\"正在更新至 2.0\\u003cb\\u003e，服務將重新啟動…\","
            "\"running\":true,\"target\":\"2.0\\u003cb\\u003e\",\"version\":\"1.2.3\"}\n");
  ASSERT_TRUE(config::SaveSetting(*c.db, "console.lang", "en"));
  r = c.Get("/base/sysupdate_probe?t=" + token);
  EXPECT_NE(r->body.find("\"phase\":\"Updating to 2.0\\u003cb\\u003e. The service will restart.\""),
            std::string::npos)
      << r->body;

  // A token older than 15 minutes is dead.
  clock.Set(kNow + minutes{16});
  r = c.Get("/base/sysupdate_probe?t=" + token);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, unknown->body);
}

}  // namespace
}  // namespace qv::web
