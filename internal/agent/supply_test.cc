// Supply downloads against the stand-in hub: the name table, the statuses,
// the URL fallback, the size limit and the two supply sources.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::TempDir;

// Gives each test its own database, configuration and running hub, paired as agent web-1 with the
// stored key k-1. Tests then alter cfg_ or the settings table to reach other states.
class SupplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    cfg_.Set("fleet", "host_url", hub_->URL());
    cfg_.Set("fleet", "agent_uid", "web-1");
    ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  }
  // Places a file where the hub will serve it; rel is the URL path without its leading slash. A
  // failed assertion here leaves only this helper, so the test body carries on, though marked as
  // failed.
  void serve(const std::string& rel, const std::string& body) {
    std::filesystem::create_directories(std::filesystem::path(hub_->FilesDir() + "/" + rel).parent_path());
    ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/" + rel, body));
  }
  // Built afresh on each call, so a test can change cfg_ or the stored key and have the next call
  // pick it up.
  Uplink up() { return Uplink::New(db_.get(), &cfg_, "1.2.3", &log::Line); }
  std::string key() { return settingValue(db_.get(), "fleet.api_key"); }

  // Declared first and so destroyed last, after the database and the hub that keep files in it.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
};

TEST_F(SupplyTest, NameTable) {
  const std::pair<std::string, std::string> served[] = {
      {"grimlist.json", "supply/grimlist/manifest"},
      {"grimlist.jsonl.gz", "supply/grimlist/data"},
      {"grimlist.sig", "supply/grimlist/sig"},
      {"latest.json", "supply/firmware/manifest"},
  };
  for (const auto& [name, rel] : served) serve(rel, "bytes of " + rel);
  SupplyFetch fetch = up().SupplyFetcher();
  for (const auto& [name, rel] : served) {
    // Both spellings must reach the same file, since the fetcher strips one leading slash.
    for (const std::string& asked : {name, "/" + name}) {
      auto got = fetch(asked);
      ASSERT_TRUE(got) << asked << ": " << got.error().message();
      EXPECT_EQ(*got, "bytes of " + rel) << asked;
    }
  }
  // Taken after the successful fetches, so any later rise can come only from the unknown names
  // below.
  const size_t before = hub_->Requests().size();
  // Each of these still differs from every table entry after one slash is removed: a doubled
  // slash, an added suffix, an empty name, and a supply path in place of a file name.
  for (const char* name : {"//grimlist.json", "grimlist.json.gz", "", "../supply/grimlist/data"}) {
    auto got = fetch(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "the hub does not serve " + Quote(name));
  }
  EXPECT_EQ(hub_->Requests().size(), before) << "unknown names send nothing";
  auto reqs = hub_->Requests("/supply/grimlist/manifest");
  // Stops the test before reqs[0] is read from an empty list.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["headers"]["x-agent-uid"], "web-1");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "k-1");
}

TEST_F(SupplyTest, Statuses) {
  // The expected errors also fix how a body is quoted: " no build \n" is trimmed to "no build",
  // and the 400 repeated letters are cut to 300.
  struct Case {
    std::string name, path, answer, wantErr;
    bool missing;
  } cases[] = {
      {"404", "/supply/firmware/manifest", R"({"status": 404, "body": " no build \n"})",
       "/supply/firmware/manifest HTTP 404: no build", true},
      {"405", "/supply/grimlist/sig", R"({"status": 405, "body": "no"})", "/supply/grimlist/sig HTTP 405: no", true},
      {"500", "/supply/grimlist/data", R"({"status": 500, "repeat_body": ["x", 400]})",
       "/supply/grimlist/data HTTP 500: " + std::string(300, 'x'), false},
      {"401 keeps the key", "/supply/grimlist/data", R"({"status": 401, "body": "no"})",
       "/supply/grimlist/data: supply refused this agent", false},
  };
  for (const auto& c : cases) {
    // Joins the pieces into one JSON script, for example {"routes": {"GET /supply/grimlist/sig":
    // {"status": 405, "body": "no"}}}, replacing the answer for that route.
    hub_->Script(R"({"routes": {"GET )" + c.path + R"(": )" + c.answer + "}}");
    auto got = up().GetSupply(c.path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    EXPECT_EQ(SupplyMissing(got.error()), c.missing) << c.name;
    // The two kinds exclude each other: 404 and 405 are missing, 500 is a plain status error. The
    // 401 row is neither, hence the check on its name.
    EXPECT_EQ(Is(got.error(), kSupplyStatus), !c.missing && c.name != "401 keeps the key") << c.name;
    EXPECT_EQ(key(), "k-1") << c.name << ": a refused download never drops the key";
  }
  EXPECT_EQ(settingValue(db_.get(), "net.hub_ip"), "") << "downloads do not remember the hub";
}

TEST_F(SupplyTest, SupplyURLFallbackAndSizeLimit) {
  // [fleet] supply_url empty: the hub URL serves downloads.
  serve("supply/grimlist/data", std::string(9 << 20, 'd'));
  auto got = up().GetSupply("/supply/grimlist/data");
  ASSERT_TRUE(got) << got.error().message();
  // The file is 9 << 20 = 9437184 bytes and the limit is 8 << 20 = 8388608, so the last 1048576
  // bytes are dropped and the caller gets no sign of it.
  EXPECT_EQ(got->size(), 8388608u) << "cut at 8 MiB without an error";
  // With supply_url set, downloads go there and the hub URL is not asked.
  TempDir other;
  hubtest::Hub supply(other.File("supply"));
  ASSERT_TRUE(supply.ok());
  std::filesystem::create_directories(supply.FilesDir() + "/supply/firmware");
  ASSERT_TRUE(WriteFileAtomic(supply.FilesDir() + "/supply/firmware/manifest", "{}"));
  // The two trailing slashes must not end up in the request, or the joined path would no longer be
  // /supply/firmware/manifest.
  cfg_.Set("fleet", "supply_url", supply.URL() + "//");
  // hub_ has already served the large download, so the check is for an unchanged count rather than
  // zero.
  const size_t before = hub_->Requests().size();
  got = up().GetSupply("/supply/firmware/manifest");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "{}");
  EXPECT_EQ(supply.Requests().size(), 1u);
  EXPECT_EQ(hub_->Requests().size(), before);
}

TEST_F(SupplyTest, UnpairedAndTokenOnlyHosts) {
  // A token alone: GetSupply enrols, but no supply source is offered.
  ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'fleet.api_key'"));
  // With the key row deleted, the token is the one way left to obtain a key.
  cfg_.Set("fleet", "enroll_token", "tok");
  auto [fetch, why] = SupplySourceFor(db_.get(), &cfg_, "", &log::Line, {}, "not bound");
  EXPECT_FALSE(fetch);
  EXPECT_EQ(why, "not bound");
  // Choosing a source looks at local state alone; enrolment waits until a download is asked for.
  EXPECT_TRUE(hub_->Requests().empty());
  serve("supply/grimlist/sig", "sig");
  auto got = up().GetSupply("/supply/grimlist/sig");
  ASSERT_TRUE(got) << got.error().message();
  // The key issued by the hub is now in the settings table, which is what turns the next
  // SupplySourceFor call into a source.
  EXPECT_EQ(key(), "key-web-1") << "enrolled on the way";
  // Keyed and configured: a source; without a UID: none, and nothing sent.
  std::tie(fetch, why) = SupplySourceFor(db_.get(), &cfg_, "", &log::Line, {}, "not bound");
  EXPECT_TRUE(fetch);
  EXPECT_EQ(why, "");
  // The key stays stored, so the refusals that follow come from the missing UID and not from a
  // missing key.
  cfg_.Set("fleet", "agent_uid", "");
  std::tie(fetch, why) = SupplySourceFor(db_.get(), &cfg_, "", &log::Line, {}, "not bound");
  EXPECT_FALSE(fetch);
  got = up().GetSupply("/supply/grimlist/sig");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "this host is not paired with a hub");
}

TEST_F(SupplyTest, PlainHTTPOffLoopbackIsRefused) {
  // A host name that is not loopback, over plain HTTP. The download must fail with the fixed
  // message and must not fall back to the hub URL, which is why hub_ is expected to have seen no
  // request.
  cfg_.Set("fleet", "supply_url", "http://hub.example.test");
  auto got = up().GetSupply("/supply/grimlist/sig");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), kPlainHTTPRefused);
  EXPECT_TRUE(hub_->Requests().empty());
}

}  // namespace
}  // namespace qv::agent
