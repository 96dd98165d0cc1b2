// The hub exchanges of the built program against the stand-in hub:
// observations-push's lines and statuses, the service's block-event task
// (enrolment with a token, upload, success record, a refused key and the
// silent tick after it), and the fleet blocklist pulled from the console into
// the kernel set; the last two in a fresh network namespace.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"
#include "tests/netns.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::Scalar;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;

class FleetE2E : public ::testing::Test {
 protected:
  void startHub() {
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
  }
  // A host enrolled with the stand-in hub whose first observation upload,
  // with nothing to send, has fixed its cutoff.
  void enrolledHostPastItsFirstUpload() {
    startHub();
    ASSERT_TRUE(MkdirAll(dir_.File("logs")));
    config("host_url = " + hub_->URL() + "\nagent_uid = web-1\n");
    ASSERT_EQ(run({"initdb"}).code, 0);
    ASSERT_EQ(run({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1')"}).code, 0);
    ASSERT_EQ(run({"observations-push"}).code, 0);
  }
  std::string config(const std::string& fleet) {
    const std::string path = dir_.File("quorvane.ini");
    EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + dir_.File("var/q.db") +
                                          "\n[blocklist]\nbackend = none\n[console]\nenabled = false\n[collector]\n"
                                          "log_dir = " + dir_.File("logs") + "\n[fleet]\n" + fleet));
    return path;
  }
  struct Ran {
    int code = -1;
    std::string out;
  };
  Ran run(const std::vector<std::string>& args) {
    std::vector<std::string> a = {kBin, args[0], "-config", dir_.File("quorvane.ini")};
    a.insert(a.end(), args.begin() + 1, args.end());
    auto env = proc::Environ();
    proc::SetEnv(env, "TZ", "UTC");
    auto r = proc::Run({.args = a, .env = env, .timeout = 60s, .mergeStderr = true});
    if (!r) return {};
    return {r->exitCode, r->out};
  }
  std::string query(const std::string& sql) {
    auto db = store::OpenReadOnly(dir_.File("var/q.db"), 1);
    std::string v = Scalar(*db, sql);
    db->Close();
    return v;
  }
  std::string setting(const std::string& name) {
    return query("SELECT COALESCE((SELECT value FROM app_settings WHERE name = '" + name + "'), '<none>')");
  }

  // `quorvane web` on 127.0.0.1:18095 with the nftables backend, signed in
  // through the hub (cookie_), the hub serving blocklist as the fleet's.
  std::unique_ptr<testing::Service> consoleWithBlocklist(const std::string& blocklist) {
    startHub();
    const std::string path = dir_.File("quorvane.ini");
    EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + dir_.File("var/q.db") +
                                          "\n[blocklist]\nbackend = nftables\npublic_ip = 192.0.2.250\n[web]\n"
                                          "listen_addr = 127.0.0.1:18095\n[fleet]\nhost_url = " + hub_->URL() +
                                          "\nagent_uid = web-1\n"));
    if (run({"initdb"}).code != 0 ||
        run({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'key-web-1')"}).code !=
            0 ||
        !WriteFileAtomic(hub_->FilesDir() + "/blocklist.json", blocklist)) {
      ADD_FAILURE() << "cannot set the host up";
      return nullptr;
    }
    auto web = std::make_unique<testing::Service>(std::vector<std::string>{kBin, "web", "-config", path});
    if (!web->WaitFor("INFO starting web console on 127.0.0.1:18095\n", 1, 30s)) {
      ADD_FAILURE() << web->Output();
      return nullptr;
    }
    console_ = std::make_unique<httplib::Client>(kConsole);
    for (int i = 0; i < 300 && !console_->Get("/login"); ++i) std::this_thread::sleep_for(20ms);
    cookie_ = testing::HubSignIn(kConsole, hub_->URL());
    if (cookie_.empty()) {
      ADD_FAILURE() << web->Output();
      return nullptr;
    }
    return web;
  }
  // The update centre's blocklist pull.
  void pullBlocklist() {
    auto page = console_->Get("/sysupdate", {{"Cookie", cookie_}});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200) << page->body;
    const std::string token = testing::FormToken(page->body);
    ASSERT_FALSE(token.empty()) << page->body;
    auto pulled = console_->Post("/sysupdate_run", {{"Cookie", cookie_}},
                                 httplib::Params{{"action", "update_blocklist"}, {"csrf_token", token}});
    ASSERT_TRUE(pulled);
    EXPECT_EQ(pulled->status, 302) << pulled->body;
    ASSERT_EQ(hub_->Requests("/fleet/blocklist").size(), 1u);
  }

  static constexpr const char* kConsole = "http://127.0.0.1:18095";
  TempDir dir_;
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<httplib::Client> console_;
  std::string cookie_;
};

TEST_F(FleetE2E, ObservationsPushLinesAndStatuses) {
  startHub();
  ASSERT_TRUE(MkdirAll(dir_.File("logs")));
  const std::string fleet = "host_url = " + hub_->URL() + "\nagent_uid = web-1\n";
  config(fleet);
  ASSERT_EQ(run({"initdb"}).code, 0);

  // Not paired: the line comes before any hub client is built.
  Ran r = run({"observations-push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR this host is not paired with a hub, so it has nowhere to push observations\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(run({"exec", "-yes", "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1')"}).code, 0);

  // A key but no agent UID.
  config("host_url = " + hub_->URL() + "\n");
  r = run({"observations-push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR fleet uplink is not configured: set [fleet] host_url and agent_uid\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(hub_->Requests().empty());

  // The first push fixes the cutoff and sends nothing.
  config(fleet);
  r = run({"observations-push"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO observation push finished\n"), std::string::npos) << r.out;
  EXPECT_NE(setting("grimlist.cutoff"), "<none>");
  EXPECT_TRUE(hub_->Requests("/fleet/observations").empty());

  // A block after the cutoff; the hub fails, then takes it.
  std::this_thread::sleep_for(1100ms);  // the block's second follows the cutoff's
  ASSERT_EQ(run({"block", "203.0.113.70"}).code, 0);
  hub_->Script(R"({"routes": {"POST /fleet/observations": {"status": 500, "body": "later"}}})");
  r = run({"observations-push"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("ERROR push failed: /fleet/observations HTTP 500: later\n"), std::string::npos) << r.out;
  EXPECT_EQ(setting("grimlist.observations_pushed_through"), "<none>");
  hub_->Script("");
  r = run({"observations-push"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("INFO: [agent] pushed 1 observations (1 stored)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("INFO observation push finished\n"), std::string::npos) << r.out;
  auto reqs = hub_->Requests("/fleet/observations");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["json"]["observations"][0]["ip"], "203.0.113.70");
  EXPECT_EQ(reqs[1]["json"]["observations"][0]["rule_code"], "MANUAL");
  EXPECT_EQ(reqs[1]["headers"]["x-api-key"], "k-1");
  EXPECT_EQ(r.out.find("k-1"), std::string::npos) << "the key never reaches a line";
  EXPECT_NE(setting("grimlist.observations_pushed_through"), "<none>");
}

// A quiet host: its newest log line is older than the operator's blocks. Each
// row reaches the hub once over three uploads; a row blocked again goes again.
TEST_F(FleetE2E, ObservationsOfAQuietHostGoOnce) {
  ASSERT_NO_FATAL_FAILURE(enrolledHostPastItsFirstUpload());
  const std::string cutoff = setting("grimlist.cutoff");
  std::this_thread::sleep_for(1100ms);  // the blocks' second follows the cutoff's
  // The last log line and a detection stamped with it, both at the cutoff.
  for (const std::string& sql :
       {"INSERT INTO access_log (client_ip, req_time, status) VALUES ('198.51.100.9', '" + cutoff + "', 404)",
        "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, blocked_at) "
        "VALUES ('198.51.100.9', 'R1', 'high', 'blocked', 1, '" + cutoff + "', '" + cutoff + "')"}) {
    ASSERT_EQ(run({"exec", "-yes", sql}).code, 0) << sql;
  }
  for (const char* ip : {"203.0.113.71", "203.0.113.72", "203.0.113.73"}) ASSERT_EQ(run({"block", ip}).code, 0);
  std::this_thread::sleep_for(1100ms);  // the uploads come in a later second

  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    Ran r = run({"observations-push"});
    EXPECT_EQ(r.code, 0) << r.out;
    lines.push_back(r.out);
  }
  EXPECT_NE(lines[0].find("INFO: [agent] pushed 4 observations (4 stored)\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].find("pushed"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].find("pushed"), std::string::npos) << lines[2];
  auto reqs = hub_->Requests("/fleet/observations");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["json"]["observations"].size(), 4u);
  EXPECT_EQ(setting("grimlist.observations_pushed_through"), cutoff) << "still the newest log time";

  // Blocked again by hand: that row changed and goes once more, alone.
  ASSERT_EQ(run({"block", "203.0.113.72"}).code, 0);
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(run({"observations-push"}).code, 0);
  reqs = hub_->Requests("/fleet/observations");
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_EQ(reqs[1]["json"]["observations"].size(), 1u);
  EXPECT_EQ(reqs[1]["json"]["observations"][0]["ip"], "203.0.113.72");
}

// Two uploads at once from two processes on one database: both finish, each
// row reaches the hub at least once, and neither leaves anything to resend.
TEST_F(FleetE2E, TwoObservationUploadsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(enrolledHostPastItsFirstUpload());
  std::this_thread::sleep_for(1100ms);
  std::set<std::string> blocked;
  for (int i = 1; i <= 40; ++i) blocked.insert(fmt::format("203.0.113.{}", i));
  std::string values;
  for (const auto& ip : blocked) {
    values += fmt::format("{}('{}', 'MANUAL', 'high', 'blocked', 1, qv_now(), qv_now())", values.empty() ? "" : ", ",
                          ip);
  }
  ASSERT_EQ(run({"exec", "-yes",
                 "INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, detected_at, "
                 "blocked_at) VALUES " + values})
                .code,
            0);
  std::this_thread::sleep_for(1100ms);
  Ran a, b;
  {
    std::jthread other([&] { b = run({"observations-push"}); });
    a = run({"observations-push"});
  }
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(b.code, 0) << b.out;
  std::set<std::string> got;
  for (const auto& req : hub_->Requests("/fleet/observations")) {
    for (const auto& o : req["json"]["observations"]) got.insert(o["ip"].get<std::string>());
  }
  EXPECT_EQ(got, blocked);
  const size_t uploads = hub_->Requests("/fleet/observations").size();
  EXPECT_GE(uploads, 1u);
  ASSERT_EQ(run({"observations-push"}).code, 0);
  EXPECT_EQ(hub_->Requests("/fleet/observations").size(), uploads) << "nothing left to send";
}

// The block-event task of `run` every minute, from a token to a refused key.
TEST_F(FleetE2E, RunUploadsBlockEventsUntilTheHubRefusesTheKey) {
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns.Reason();
  blocker::testing::IP("link set lo up");
  startHub();
  ASSERT_TRUE(MkdirAll(dir_.File("logs")));
  config("host_url = " + hub_->URL() + "\nagent_uid = web-1\nenroll_token = tok-secret\npush_minutes = 1\n");
  ASSERT_EQ(run({"initdb"}).code, 0);
  ASSERT_EQ(run({"block", "203.0.113.61"}).code, 0);

  testing::Service svc({"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o mode=0755 tmpfs /var/log && exec \"$@\"",
                        "sh", kBin, "run", "-config", dir_.File("quorvane.ini")});
  ASSERT_TRUE(svc.started());
  // One period after start: enrolment with the token, then the upload.
  ASSERT_TRUE(svc.WaitFor("INFO: [agent] pushed 1 block events (1 newly stored)", 1, 100s)) << svc.Output();
  EXPECT_NE(svc.Output().find("INFO: [agent] enrolled with hub as web-1\n"), std::string::npos) << svc.Output();
  EXPECT_EQ(setting("fleet.api_key"), "key-web-1");
  // Success is recorded after the line: wait for it.
  for (int i = 0; i < 50 && setting("fleet.last_success") == "<none>"; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(setting("fleet.last_success"), "<none>");
  EXPECT_EQ(setting("fleet.last_error"), "");
  auto events = hub_->Requests("/fleet/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["json"]["events"][0]["ip"], "203.0.113.61");

  // The hub refuses the key at the next upload.
  hub_->Script(R"({"revoked": ["key-web-1"]})");
  ASSERT_EQ(run({"block", "203.0.113.62"}).code, 0);
  ASSERT_TRUE(svc.WaitFor("WARNING: [agent] events push failed: /fleet/events HTTP 401: invalid api key", 1, 100s))
      << svc.Output();
  // The row is written after the line: wait for it.
  for (int i = 0; i < 50 && setting("fleet.last_error") != "Hub 不接受這台主機的憑證（可能已被停用或撤銷），請重新綁定"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(setting("fleet.api_key"), "<none>");
  EXPECT_NE(setting("fleet.revoked_at"), "<none>");
  EXPECT_EQ(setting("fleet.last_error"), "Hub 不接受這台主機的憑證（可能已被停用或撤銷），請重新綁定");

  // The next tick sends nothing, the token notwithstanding.
  const size_t asked = hub_->Requests().size();
  ASSERT_TRUE(svc.WaitFor("WARNING: [agent] events push failed: Hub 拒絕了這台主機的認證：", 1, 100s)) << svc.Output();
  EXPECT_EQ(hub_->Requests().size(), asked);
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
  EXPECT_EQ(svc.Output().find("tok-secret"), std::string::npos) << "the token never reaches a line";
  EXPECT_EQ(svc.Output().find("key-web-1"), std::string::npos) << "nor the key";
}

// The fleet blocklist is not signed: an entry holding a prefix instead of an
// address must not become a block, however wide. The pull runs from the
// console's update centre (the console alone, `quorvane web`), which syncs
// the nftables sets of a fresh network namespace.
TEST_F(FleetE2E, TheBlocklistBlocksOnlyAddresses) {
  std::unique_ptr<blocker::testing::FreshNetns> ns;
  if (std::string why = testing::EnterServiceNetns(ns); !why.empty()) GTEST_SKIP() << why;
  if (!proc::LookPath("nft")) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
  auto web = consoleWithBlocklist(R"({"entries": [
      {"ip": "0.0.0.0/0", "seen_agents": 9, "max_severity": "high"},
      {"ip": "203.0.113.5", "seen_agents": 3, "max_severity": "high"},
      {"ip": "::/0", "seen_agents": 9, "max_severity": "high"},
      {"ip": "10.0.0.0/8", "seen_agents": 9, "max_severity": "high"},
      {"ip": "2001:db8::7", "seen_agents": 3, "max_severity": "medium"},
      {"ip": "198.51.100.0/24", "seen_agents": 9, "max_severity": "high"}]})");
  ASSERT_TRUE(web);
  pullBlocklist();

  // The four prefixes are counted in the warning and written nowhere.
  ASSERT_TRUE(web->WaitFor("WARNING: [agent] fleet blocklist: skipped 4 entries whose address or expiry is unusable\n",
                           1, 10s))
      << web->Output();
  EXPECT_EQ(query("SELECT group_concat(client_ip || ' ' || rule_code || ' ' || status, ', ') FROM "
                  "(SELECT * FROM malicious_ip ORDER BY client_ip)"),
            "2001:db8::7 RF blocked, 203.0.113.5 RF blocked");
  // The kernel holds the two addresses and nothing else.
  for (const auto& [family, held] : {std::pair{"ip", "203.0.113.5"}, std::pair{"ip6", "2001:db8::7"}}) {
    const std::string set = testing::NftBlocklistSet(family);
    EXPECT_EQ(testing::NftElements(set), std::vector<std::string>{held}) << set;
  }
  web->Terminate(30s);
}

// The unspecified, limited-broadcast and multicast addresses are nobody's
// source: whether the fleet blocklist lists them, or an operator asks for
// them in the console or with `block`, the kernel's sets never hold them.
// An operator is told why; the fleet's rows stay recorded, unenforced.
TEST_F(FleetE2E, AddressesThatAreNoSourceNeverReachTheKernel) {
  std::unique_ptr<blocker::testing::FreshNetns> ns;
  if (std::string why = testing::EnterServiceNetns(ns); !why.empty()) GTEST_SKIP() << why;
  if (!proc::LookPath("nft")) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
  const std::vector<std::string> none = {"0.0.0.0", "255.255.255.255", "::", "224.0.0.1", "ff02::1"};
  std::string entries = R"({"ip": "203.0.113.5", "seen_agents": 3, "max_severity": "high"})";
  for (const auto& ip : none) entries += R"(, {"ip": ")" + ip + R"(", "seen_agents": 9, "max_severity": "high"})";
  auto web = consoleWithBlocklist(R"({"entries": [)" + entries + "]}");
  ASSERT_TRUE(web);
  pullBlocklist();
  ASSERT_TRUE(web->WaitFor("INFO: [agent] fleet blocklist: 6 new", 1, 10s)) << web->Output();

  struct Source {
    std::string name;
    std::function<std::string(const std::string& ip)> block;  // what the operator is told
  } sources[] = {
      {"console",
       [&](const std::string& ip) {
         auto page = console_->Get("/ips", {{"Cookie", cookie_}});
         if (!page) return std::string("no page");
         auto r = console_->Post("/ip_block", {{"Cookie", cookie_}},
                                 httplib::Params{{"ip", ip}, {"csrf_token", testing::FormToken(page->body)}});
         if (!r) return std::string("no answer");
         auto back = console_->Get("/ips", {{"Cookie", cookie_}});
         return back ? back->body : std::string("no page");
       }},
      {"block", [&](const std::string& ip) { return run({"block", ip}).out; }},
  };
  for (const auto& src : sources) {
    for (const auto& ip : none) {
      SCOPED_TRACE(src.name + " " + ip);
      const std::string said = src.block(ip);
      const bool told = said.find("ERROR block: " + ip + " is an unspecified, broadcast or multicast address") !=
                            std::string::npos ||
                        said.find(ip + " was not blocked: it is an unspecified, broadcast or multicast address") !=
                            std::string::npos ||
                        said.find("未封鎖 " + ip + "：這是未指定、廣播或群播位址") != std::string::npos;
      EXPECT_TRUE(told) << said;
    }
  }
  EXPECT_EQ(run({"block", "198.51.100.9"}).code, 0);
  // Only the fleet's rows of them, recorded and never enforced.
  EXPECT_EQ(query("SELECT group_concat(client_ip || ' ' || rule_code, ', ') FROM "
                  "(SELECT * FROM malicious_ip WHERE status = 'blocked' ORDER BY client_ip)"),
            "0.0.0.0 RF, 198.51.100.9 MANUAL, 203.0.113.5 RF, 224.0.0.1 RF, 255.255.255.255 RF, :: RF, ff02::1 RF");
  EXPECT_EQ(testing::NftElements(testing::NftBlocklistSet("ip")),
            (std::vector<std::string>{"198.51.100.9", "203.0.113.5"}));
  EXPECT_EQ(testing::NftElements(testing::NftBlocklistSet("ip6")), std::vector<std::string>{});
  web->Terminate(30s);
}

}  // namespace
}  // namespace qv
