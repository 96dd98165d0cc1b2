// The command line's supply source against the stand-in hub: a stored key is
// required, a token alone is not enough.
#include <gtest/gtest.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::quorvane {
namespace {

using store::testing::TempDir;

TEST(SupplySource, NeedsAStoredKey) {
  TempDir dir;
  auto db = store::testing::MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  hubtest::Hub hub(dir.File("hub"));
  ASSERT_TRUE(hub.ok());
  std::filesystem::create_directories(hub.FilesDir() + "/supply/grimlist");
  ASSERT_TRUE(WriteFileAtomic(hub.FilesDir() + "/supply/grimlist/manifest", "{\"version\":\"7\"}"));
  config::Config cfg;
  cfg.Set("fleet", "host_url", hub.URL());
  cfg.Set("fleet", "agent_uid", "web-1");
  cfg.Set("fleet", "enroll_token", "tok");
  // Address, agent_uid and token are all set, but no key is stored yet, so the function comes back
  // empty with the reason.
  auto [fetch, why] = supplySource(db.get(), cfg, &log::Line);
  EXPECT_FALSE(fetch);
  EXPECT_EQ(why, "this host is not paired with a hub");
  ASSERT_TRUE(config::SaveSetting(*db, "fleet.api_key", "k-1"));
  // The configuration is unchanged; the stored key alone turns the refusal into a working fetch.
  std::tie(fetch, why) = supplySource(db.get(), cfg, &log::Line);
  ASSERT_TRUE(fetch);
  EXPECT_EQ(why, "");
  auto got = fetch("grimlist.json");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{\"version\":\"7\"}");
  // The configured token must not cause an enrolment as a side effect of asking for the source.
  EXPECT_TRUE(hub.Requests("/fleet/enroll").empty());
}

}  // namespace
}  // namespace qv::quorvane
