// uninstall against the real kernel firewall, in a fresh network namespace.
#include "cmd/quorvane/uninstall.h"

#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"
#include "internal/svcctl/svcctl.h"
#include "tests/hub/hub.h"

namespace qv::quorvane {
namespace {

using store::testing::Scalar;
using store::testing::TempDir;

// Runs a firewall tool; true when it succeeded.
bool tool(std::vector<std::string> args) {
  // False means a non-zero exit or a tool that could not be run at all. A check that something is
  // gone therefore relies on installFirewall having seen the same tool succeed.
  auto r = proc::Run({.args = std::move(args), .timeout = std::chrono::seconds(20), .mergeStderr = true});
  return r && r->Success();
}

// Each test enters a fresh network namespace before it touches the firewall, so the host's own
// rules stay out of reach. Only the network is separated: files and the service manager are still
// the host's.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to cope
    // with members that were never set.
    for (const char* t : {"/usr/sbin/nft", "/usr/sbin/ipset"}) {
      if (access(t, X_OK) != 0) GTEST_SKIP() << t << " is not installed";
    }
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns_->Reason();
    blocker::testing::IP("link set lo up");
    // The backend choice outlives a fixture, so it is reset on both sides of a test and made anew
    // inside this namespace.
    blocker::resetBackendChoice();
    cfgPath_ = dir_.File("quorvane.ini");
    // Nothing in the new namespace listens on the port in host_url, so a call to the hub is
    // refused at once. A test with a reachable hub overrides the address.
    ASSERT_TRUE(WriteFileAtomic(cfgPath_, "[database]\npath = " + dir_.File("var/q.db") +
                                              "\n[blocklist]\nbackend = auto\npublic_ip = 203.0.113.250\n"
                                              "[fleet]\nhost_url = http://127.0.0.1:9\n"));
    auto cfg = config::LoadNamed(cfgPath_);
    ASSERT_TRUE(cfg) << cfg.error().message();
    cfg_ = *cfg;
    auto db = store::Open(dir_.File("var/q.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The namespace goes last, after the database is closed and the backend choice is dropped.
    db_.reset();
    blocker::resetBackendChoice();
    ns_.reset();
  }
  // A block made and enforced the way the commands do it, and an ip_set set
  // an earlier backend setting left behind.
  void installFirewall() {
    // OR IGNORE because the table-driven test calls this once per case on the same database, where
    // the row is still present. A failed ASSERT returns from this helper only, not from the
    // calling test.
    ASSERT_TRUE(db_->Exec("INSERT OR IGNORE INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at) "
                          "VALUES ('198.51.100.7', 'R1', 'high', '2026-01-01 00:00:00', '2026-01-01 00:00:00')"));
    ASSERT_TRUE(blocker::SyncFirewall(*db_, cfg_));
    ASSERT_TRUE(tool({"/usr/sbin/nft", "list", "table", "ip", "quorvane"}));
    // Creating a set that already exists fails, so from the second case on this also proves that
    // the previous uninstall removed it.
    ASSERT_TRUE(tool({"/usr/sbin/ipset", "create", "quorvane_block", "hash:net"}));
  }

  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  TempDir dir_;
  std::string cfgPath_;
  config::Config cfg_;
  std::unique_ptr<store::DB> db_;
};

TEST_F(UninstallTest, RemovesServiceAndEveryFirewallObjectAndKeepsDatabaseAndConfiguration) {
  // A bound host: the hub cannot be told, so the binding stays.
  ASSERT_TRUE(config::SaveSetting(*db_, "fleet.api_key", "k-1"));
  ASSERT_TRUE(config::SaveSetting(*db_, "fleet.agent_uid", "web-1"));
  // Kept to compare the file's full content after each run.
  const std::string ini = *ReadFile(cfgPath_);

  const std::string complete =
      "INFO uninstall complete: service and firewall rules removed; database and config kept\n";
  struct Case {
    std::string name;
    bool setUp;  // the service layer serves this host
    // The service manager's answer to stop and to uninstall: an error text,
    // "" for success, or nullptr for "not installed".
    const char* stopErr;
    const char* uninstallErr;
    std::string lines;
    std::string closing;
  } cases[] = {
      {"no service layer", false, "", "", "", complete},
      {"nothing installed", true, nullptr, nullptr,
       "INFO service stop: the service is not installed (continuing)\n"
       "INFO service uninstall: the service is not installed (continuing)\n",
       complete},
      {"installed and running", true, "", "", "INFO service registration removed\n", complete},
      {"stop and removal refused", true, "systemctl stop: exit status 1", "systemctl disable: exit status 1",
       "INFO service stop: systemctl stop: exit status 1 (continuing)\n"
       "INFO service uninstall: systemctl disable: exit status 1 (continuing)\n",
       "WARNING uninstall incomplete: the service could not be stopped (systemctl stop: exit status 1); the service "
       "registration could not be removed (systemctl disable: exit status 1); firewall rules removed; database and "
       "config kept\n"},
      {"stop refused", true, "systemctl stop: exit status 1", "",
       "INFO service stop: systemctl stop: exit status 1 (continuing)\nINFO service registration removed\n",
       "WARNING uninstall incomplete: the service could not be stopped (systemctl stop: exit status 1); firewall "
       "rules removed; database and config kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installFirewall();
    std::vector<std::string> asked;
    // Captures asked and the current case by reference, which holds because runUninstall returns
    // before the iteration ends.
    ServiceSetup setup = [&](const config::Config& cfg) -> Result<ServiceControl> {
      EXPECT_EQ(cfg.Path, cfgPath_);
      if (!c.setUp) return Fail("no service manager found");
      return [&](std::string_view action) -> Status {
        asked.emplace_back(action);
        const char* err = action == "stop" ? c.stopErr : c.uninstallErr;
        // The null case must carry kNotInstalled itself, since runUninstall recognises it by error
        // identity; any other text counts as a real failure.
        if (!err) return Fail(svcctl::kNotInstalled);
        if (*err) return Fail(err);
        return {};
      };
    };
    // Starts after installFirewall, so the lines of that sync are not part of the compared text.
    log::Capture logs;
    EXPECT_EQ(runUninstall(cfg_, setup), 0);
    const std::string text = logs.Text();

    // The order matters: stop is asked before uninstall, and a refused stop does not prevent the
    // second request. Without a service layer nothing is asked.
    const std::vector<std::string> wantAsked = c.setUp ? std::vector<std::string>{"stop", "uninstall"}
                                                       : std::vector<std::string>{};
    EXPECT_EQ(asked, wantAsked);
    // Nothing listens at the hub's address: the hub is not told.
    const std::string unpair =
        "WARNING unpair: could not tell the hub (post http://127.0.0.1:9/fleet/unpair: connection refused: ";
    const std::string clearing = "INFO [blocker] clearing all firewall rules (backend: nftables)\n";
    size_t at = text.find(unpair);
    ASSERT_NE(at, std::string::npos) << text;
    // The end of the unpair line is left open, so the search moves to its newline and compares
    // from the next character. The service lines must follow directly and the clearing line right
    // after them; for "no service layer" c.lines is empty, so clearing comes at once.
    at = text.find('\n', at);
    EXPECT_EQ(text.compare(at + 1, c.lines.size() + clearing.size(), c.lines + clearing), 0) << text;
    EXPECT_TRUE(HasSuffix(text, c.closing)) << text;

    EXPECT_FALSE(tool({"/usr/sbin/nft", "list", "table", "ip", "quorvane"}));
    // The set is removed although the active backend is nftables: clearing also covers what
    // another backend left behind.
    EXPECT_FALSE(tool({"/usr/sbin/ipset", "list", "quorvane_block"}));
    EXPECT_EQ(*ReadFile(cfgPath_), ini);
    EXPECT_EQ(Scalar(*db_, "SELECT client_ip FROM malicious_ip"), "198.51.100.7");
    // The binding survives because the hub could not be told.
    EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'fleet.api_key'"), "k-1");
  }
}

// A host whose database is gone keeps it gone: the unpair step reads the
// host as not bound instead of creating one.
TEST_F(UninstallTest, AMissingDatabaseIsNotCreated) {
  // Must come first, as it writes the block through db_; the handle is then closed before its
  // folder is deleted.
  installFirewall();
  db_.reset();
  std::filesystem::remove_all(dir_.File("var"));
  log::Capture logs;
  // A null setup stands for a host without a service layer and must still end with the complete
  // line.
  EXPECT_EQ(runUninstall(cfg_, nullptr), 0);
  EXPECT_TRUE(logs.Contains("INFO unpair: this host is not bound to a hub; nothing to release\n")) << logs.Text();
  EXPECT_TRUE(HasSuffix(logs.Text(),
                        "INFO uninstall complete: service and firewall rules removed; database and config kept\n"))
      << logs.Text();
  // Checks the folder, not just the file, so creating an empty parent would fail too.
  EXPECT_FALSE(FileExists(dir_.File("var")));
  EXPECT_FALSE(tool({"/usr/sbin/nft", "list", "table", "ip", "quorvane"}));
}

// The command's own setup asks this host's service manager, where nothing is
// registered: the service steps report that and the removal goes on.
TEST_F(UninstallTest, AHostWithoutARegistrationIsStillCleared) {
  // The network namespace does not shield the service manager, so on a host with a real
  // registration this test would stop and remove it.
  for (auto f : {svcctl::kSystemdUnit, svcctl::kUpstartJob, svcctl::kInitScript}) {
    if (::access(std::string(f).c_str(), F_OK) == 0) GTEST_SKIP() << "this host has a registered service: " << f;
  }
  installFirewall();
  log::Capture logs;
  // Whether the setup fails or the manager answers "not installed" depends on the host. Both give
  // the same closing line, so the lines of the service steps are not compared.
  EXPECT_EQ(runUninstall(cfg_, uninstallServiceSetup), 0);
  EXPECT_TRUE(logs.Contains("INFO uninstall complete: service and firewall rules removed; database and config kept\n"))
      << logs.Text();
  EXPECT_FALSE(logs.Contains("INFO service registration removed")) << logs.Text();
  EXPECT_TRUE(logs.Contains("INFO unpair: this host is not bound to a hub; nothing to release\n")) << logs.Text();
  EXPECT_FALSE(tool({"/usr/sbin/nft", "list", "table", "ip", "quorvane"}));
}


// A reachable hub is told first; the binding is then cleared and the rest of
// the database kept.
TEST_F(UninstallTest, AReachableHubIsToldBeforeTheBindingIsCleared) {
  hubtest::Hub hub(dir_.File("hub"));
  ASSERT_TRUE(hub.ok());
  // Changes the loaded configuration only; the file keeps the unreachable address.
  cfg_.Set("fleet", "host_url", hub.URL());
  for (const auto& [k, v] : std::map<std::string, std::string>{{"fleet.api_key", "k-1"},
                                                               {"fleet.agent_uid", "web-1"},
                                                               {"fleet.bound_at", "2026-01-01 00:00:00"},
                                                               {"fleet.link_key", "lk"}}) {
    ASSERT_TRUE(config::SaveSetting(*db_, k, v));
  }
  installFirewall();
  log::Capture logs;
  EXPECT_EQ(runUninstall(cfg_, nullptr), 0);
  EXPECT_TRUE(logs.Contains("INFO unpair: hub notified (web-1); local binding cleared\n")) << logs.Text();
  auto reqs = hub.Requests("/fleet/unpair");
  ASSERT_EQ(reqs.size(), 1u);
  // The reason comes from the uninstall path and must reach the hub exactly as this body.
  EXPECT_EQ(reqs[0]["body"], R"({"reason":"uninstall"})");
  // Lists every remaining fleet setting: the key, agent_uid and bound_at are gone, while
  // fleet.link_key is not part of what unpairing clears.
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(name, ' ') FROM app_settings WHERE name LIKE 'fleet.%'"), "fleet.link_key");
  EXPECT_EQ(Scalar(*db_, "SELECT client_ip FROM malicious_ip"), "198.51.100.7");
}

}  // namespace
}  // namespace qv::quorvane
