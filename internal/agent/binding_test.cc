// The binding state over real settings rows.
#include <gtest/gtest.h>

#include <map>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Each entry lands in the "fleet" section, so the keys are given without a prefix, unlike the
// settings rows, whose names carry "fleet.".
config::Config cfgOf(std::map<std::string, std::string> fleet) {
  config::Config c;
  for (const auto& [k, v] : fleet) c.Set("fleet", k, v);
  return c;
}

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // db_ without checking it.
    ASSERT_TRUE(db_);
  }
  void rows(std::map<std::string, std::string> values) {
    // The assertion returns from this helper only: the test is marked failed but its body runs on,
    // with the remaining rows unwritten.
    for (const auto& [k, v] : values) ASSERT_TRUE(config::SaveSetting(*db_, k, v));
  }
  std::string names() {
    // group_concat over no rows is NULL, which COALESCE turns into empty text. The ordered
    // subquery makes the list alphabetical, and rows outside "fleet." do not show up in it.
    return Scalar(*db_, "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM app_settings WHERE name "
                        "LIKE 'fleet.%' ORDER BY name)");
  }
  // Declared before db_ so that it is destroyed after it: the database closes while its directory
  // still exists.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(BindingTest, HostURL) {
  struct Case {
    std::string name;
    std::optional<std::string> hostURL;  // none: no configuration at all
    std::string want;
  } cases[] = {
      {"no configuration", std::nullopt, std::string(kDefaultHubURL)},
      {"no key", "", std::string(kDefaultHubURL)},
      {"blanks only", "   ", std::string(kDefaultHubURL)},
      {"only slashes", "///", std::string(kDefaultHubURL)},
      {"trailing slashes and blanks", " https://hub.test/base/// ", "https://hub.test/base"},
      {"kept as written", "http://10.0.0.5:8443", "http://10.0.0.5:8443"},
  };
  rows({{"fleet.host_url", "https://from-settings.test"}});  // never consulted
  for (const auto& c : cases) {
    config::Config cfg;
    // An empty optional passes a null configuration, while an empty string passes a configuration
    // whose value is empty. Both must end at the default.
    if (c.hostURL) cfg = cfgOf({{"host_url", *c.hostURL}});
    EXPECT_EQ(HostURL(db_.get(), c.hostURL ? &cfg : nullptr), c.want) << c.name;
  }
  // The default has to pass the same address check as a typed one, and plain http to another
  // machine is refused there.
  EXPECT_TRUE(kDefaultHubURL.starts_with("https://"));
}

// Pairs a settings row with a configuration value to pin the precedence: the row wins when it
// holds more than blanks, and whichever source is used comes back trimmed.
TEST_F(BindingTest, Resolve) {
  struct Case {
    std::string name;
    std::optional<std::string> row;  // none: no row
    std::optional<std::string> ini;  // none: no configuration
    bool withDB;
    std::string want;
  } cases[] = {
      {"row wins, trimmed", " web-7 \n", "web-1", true, "web-7"},
      {"blank row falls through", "   ", " web-1 ", true, "web-1"},
      {"empty row falls through", "", "web-1", true, "web-1"},
      {"no row", std::nullopt, "web-1", true, "web-1"},
      {"no handle", "web-7", "web-1", false, "web-1"},
      {"no configuration", std::nullopt, std::nullopt, true, ""},
      {"nothing anywhere", std::nullopt, "", true, ""},
  };
  for (const auto& c : cases) {
    // The cases share one database, so a row left by the case before would win over this case's
    // configuration value.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    if (c.row) rows({{"fleet.agent_uid", *c.row}});
    config::Config cfg;
    if (c.ini) cfg = cfgOf({{"agent_uid", *c.ini}});
    EXPECT_EQ(resolve(c.withDB ? db_.get() : nullptr, c.ini ? &cfg : nullptr, "fleet.agent_uid", "fleet", "agent_uid"),
              c.want)
        << c.name;
  }
}

TEST_F(BindingTest, State) {
  const config::Config cfg = cfgOf({{"host_url", "https://hub.test/"}, {"agent_uid", "ini-uid"}});
  struct Case {
    std::string name;
    std::map<std::string, std::string> rows;
    // Fields a case leaves out keep their defaults, so the comparison also demands that State
    // reports them empty or false.
    Status want;
  } cases[] = {
      {"never bound", {}, {.HostURL = "https://hub.test", .AgentUID = "ini-uid"}},
      {"bound",
       {{"fleet.api_key", "k-123"},
        {"fleet.agent_uid", "hub-uid"},
        {"fleet.bound_at", "2026-03-01 10:00:00"},
        {"fleet.last_success", "2026-03-02 11:00:00"},
        {"fleet.last_error", ""}},
       {.HostURL = "https://hub.test",
        .AgentUID = "hub-uid",
        .Enrolled = true,
        .BoundAt = "2026-03-01 10:00:00",
        .LastOK = "2026-03-02 11:00:00"}},
      {"key refused",
       {{"fleet.api_key", " "},
        {"fleet.bound_at", "2026-03-01 10:00:00"},
        {"fleet.last_error", "The hub refused this host's credentials"},
        {"fleet.revoked_at", "2026-03-03 09:00:00"}},
       {.HostURL = "https://hub.test",
        .AgentUID = "ini-uid",
        .BoundAt = "2026-03-01 10:00:00",
        .LastError = "The hub refused this host's credentials",
        .RevokedAt = "2026-03-03 09:00:00"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    rows(c.rows);
    // In "key refused" the blank key reads as no key, so Enrolled stays false while the binding
    // time, error and revocation time are still reported. With no UID row, AgentUID comes from the
    // configuration.
    EXPECT_EQ(State(db_.get(), &cfg), c.want) << c.name;
  }
  const Status nothing{.HostURL = std::string(kDefaultHubURL)};
  // Without a database or a configuration State still answers: the default address and nothing
  // else.
  EXPECT_EQ(State(nullptr, nullptr), nothing);
}

// The extra rows guard against a deletion by prefix: three of them also start with "fleet." and
// must outlive the binding.
TEST_F(BindingTest, UnbindDeletesTheSixRowsAndKeepsTheRest) {
  rows({{"fleet.api_key", "k"},
        {"fleet.agent_uid", "u"},
        {"fleet.bound_at", "t"},
        {"fleet.last_success", "t"},
        {"fleet.last_error", "e"},
        {"fleet.revoked_at", "t"},
        {"fleet.bound_checked_at", "t"},
        {"fleet.link_key", "lk"},
        {"fleet.install_id", "id"},
        {"console.lang", "en"}});
  ASSERT_TRUE(Unbind(*db_));
  EXPECT_EQ(names(), "fleet.bound_checked_at fleet.install_id fleet.link_key");
  // names() lists "fleet." rows only, so this one needs its own query.
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'console.lang'"), "en");
  // Nothing left to delete is no failure.
  ASSERT_TRUE(Unbind(*db_));

  // After unbinding, the UID falls back from the deleted row to the configuration's value, and
  // State looks like that of a host never bound.
  const config::Config cfg = cfgOf({{"agent_uid", "ini-uid"}});
  const Status unbound{.HostURL = std::string(kDefaultHubURL), .AgentUID = "ini-uid"};
  EXPECT_EQ(State(db_.get(), &cfg), unbound);
}

TEST_F(BindingTest, UnbindStopsAtTheFirstFailureKeepingWhatItDeleted) {
  rows({{"fleet.api_key", "k"},
        {"fleet.agent_uid", "u"},
        {"fleet.bound_at", "t"},
        {"fleet.last_success", "t"},
        {"fleet.last_error", "e"},
        {"fleet.revoked_at", "t"}});
  // The trigger aborts the deletion of the fourth row in Unbind's order, so there are rows on both
  // sides of the failure.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER keep_success BEFORE DELETE ON app_settings WHEN old.name = "
                        "'fleet.last_success' BEGIN SELECT RAISE(ABORT, 'row is held'); END"));
  auto st = Unbind(*db_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("row is held"), std::string::npos) << st.error().message();
  // The key, UID and binding time were deleted before the abort and stay deleted. The held row and
  // the two after it remain; the list is alphabetical, not in deletion order.
  EXPECT_EQ(names(), "fleet.last_error fleet.last_success fleet.revoked_at");
}

TEST_F(BindingTest, UnpairForUninstallAsksOnlyABoundHostAndKeepsTheBindingWhenTheHubIsNotTold) {
  // Nothing listens there: the hub cannot be told.
  const std::string closed = "http://127.0.0.1:9";
  const config::Config cfg = cfgOf({{"host_url", closed}, {"agent_uid", "ini-uid"}});
  // Without this second configuration the "key but no uid" case would pick up "ini-uid" and count
  // as bound.
  const config::Config noUID = cfgOf({{"host_url", closed}});
  struct Case {
    std::string name;
    std::map<std::string, std::string> rows;
    const config::Config* cfg;
    // True only where both a key and a UID are found; either one alone must not lead to a request.
    bool attempted;
    std::string uid;
  } cases[] = {
      {"never bound", {}, &cfg, false, "ini-uid"},
      {"uid but no key", {{"fleet.agent_uid", "hub-uid"}}, &cfg, false, "hub-uid"},
      {"key but no uid", {{"fleet.api_key", "k"}}, &noUID, false, ""},
      {"bound", {{"fleet.api_key", "k"}, {"fleet.agent_uid", "hub-uid"}}, &cfg, true, "hub-uid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    rows(c.rows);
    const std::string before = names();
    log::Capture cap;
    UnpairResult r = UnpairForUninstall(*db_, *c.cfg, &log::Line);
    EXPECT_EQ(r.Attempted, c.attempted);
    EXPECT_EQ(r.HostURL, closed);
    EXPECT_EQ(r.AgentUID, c.uid);
    if (c.attempted) {
      // Err is a status, so false means it holds an error. A case with no attempt must leave it
      // without one.
      ASSERT_FALSE(r.Err);
      // rfind from position 0 can match only at the start, so this checks a prefix and leaves the
      // rest of the message free.
      EXPECT_EQ(r.Err.error().message().rfind("post " + closed + "/fleet/unpair: connection refused", 0), 0u)
          << r.Err.error().message();
    } else {
      EXPECT_TRUE(r.Err);
    }
    // A hub that could not be told must not cost the host its binding: the same rows are there
    // afterwards.
    EXPECT_EQ(names(), before);
    // The failure is reported through the result alone, with nothing written to the log.
    EXPECT_EQ(cap.Text(), "");
  }
}

// Each kind of error must be found through any added context, and neither may be taken for the
// other.
TEST(PairingErrors, RefusalAndStorageFailureAreRecognisedThroughWrapping) {
  Error rejected = HubRejectedError(403);
  EXPECT_EQ(rejected.message(), "hub rejected the request (HTTP 403)");
  EXPECT_EQ(HubRejectedStatus(rejected), 403);
  EXPECT_EQ(HubRejectedStatus(Wrap(Wrap(HubRejectedError(429), "request code"), "pair")), 429);
  EXPECT_EQ(HubRejectedStatus(Error("hub rejected the request (HTTP 403)")), std::nullopt);  // no identity
  EXPECT_EQ(SaveSettingsCause(rejected), std::nullopt);

  Error saved = SaveSettingsError(Error("disk I/O error"));
  EXPECT_EQ(saved.message(), "could not save settings: disk I/O error");
  // The cause comes back bare, without the "could not save settings" prefix or the wrapping text.
  EXPECT_EQ(SaveSettingsCause(Wrap(saved, "wait")), "disk I/O error");
  EXPECT_EQ(HubRejectedStatus(saved), std::nullopt);
}

TEST_F(BindingTest, DeviceCodeRequestChecksTheAddressBeforeAnything) {
  const config::Config cfg;
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"", "請填寫 Hub 位址"},
      {"  ///  ", "請填寫 Hub 位址"},
      {"hub.test", "Hub 位址必須以 http:// 或 https:// 開頭"},
      {"ftp://hub.test", "Hub 位址必須以 http:// 或 https:// 開頭"},
      {"HTTPS://hub.test", "Hub 位址必須以 http:// 或 https:// 開頭"},
      {"http://hub.test", std::string(kPlainHTTPRefused)},
      {" https://hub.test/ ", std::string(kDeviceCodeUnavailable)},
  };
  for (const auto& c : cases) {
    auto r = RequestDeviceCode(*db_, cfg, c.url, "");
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.want) << c.url;
  }
  // Refused requests must leave no "fleet." row behind.
  EXPECT_EQ(names(), "");
}

}  // namespace
}  // namespace qv::agent

namespace qv::agent {
namespace {

// "/hub" is added only when the console address is derived from the host address; a console URL of
// its own is used without it. The supply address falls back to the host address unchanged.
TEST_F(BindingTest, ConsoleAndSupplyURLs) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> fleet;
    std::string console, supply;
  } cases[] = {
      {"nothing set", {}, std::string(kDefaultHubURL) + "/hub", std::string(kDefaultHubURL)},
      {"host only, slashes", {{"host_url", " https://hub.test/// "}}, "https://hub.test/hub", "https://hub.test"},
      {"own URLs",
       {{"host_url", "https://hub.test"}, {"console_url", "https://console.test//"}, {"supply_url", " https://cdn.test/ "}},
       "https://console.test",
       "https://cdn.test"},
  };
  for (const auto& c : cases) {
    const config::Config cfg = cfgOf(c.fleet);
    EXPECT_EQ(HubConsoleURL(&cfg), c.console) << c.name;
    EXPECT_EQ(SupplyURL(db_.get(), &cfg), c.supply) << c.name;
  }
}

TEST_F(BindingTest, PutSettingKeepsTheStampOfAnExistingRow) {
  // Inserted directly because putSetting cannot set updated_at; the old date makes any refresh
  // show.
  ASSERT_TRUE(db_->Exec("INSERT INTO app_settings (name, value, updated_at) VALUES ('fleet.api_key', 'a', "
                        "'2001-01-01 00:00:00')"));
  ASSERT_TRUE(putSetting(*db_, "fleet.api_key", "b"));
  EXPECT_EQ(Scalar(*db_, "SELECT value || ' ' || updated_at FROM app_settings WHERE name = 'fleet.api_key'"),
            "b 2001-01-01 00:00:00");
  ASSERT_TRUE(putSetting(*db_, "fleet.bound_at", "t"));
  // putSetting names only name and value, so a new row's stamp has to come from the table itself.
  EXPECT_NE(Scalar(*db_, "SELECT updated_at FROM app_settings WHERE name = 'fleet.bound_at'"), "");
}

}  // namespace
}  // namespace qv::agent
