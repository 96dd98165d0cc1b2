// The hub client against the stand-in hub on 127.0.0.1 (HTTP, and HTTPS
// with a test CA), over real settings rows.
#include <sched.h>
#include <sodium.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/blocker/blocker.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

class UplinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok()) << "the stand-in hub did not start";
    // The added slash must not show up in request URLs: the transport error expected in
    // SuccessRuleAndRefusalTexts has a single slash before "fleet".
    cfg_.Set("fleet", "host_url", hub_->URL() + "/");
    cfg_.Set("fleet", "agent_uid", "web-1");
  }
  std::string row(std::string_view name) {
    return Scalar(*db_, "SELECT COALESCE((SELECT value FROM app_settings WHERE name = '" + std::string(name) + "'), '<none>')");
  }
  // ASSERT_TRUE needs a function that returns void. A failure ends put, but not the test that
  // called it.
  void put(std::map<std::string, std::string> values) {
    for (const auto& [k, v] : values) ASSERT_TRUE(config::SaveSetting(*db_, k, v));
  }
  Uplink up() { return Uplink::New(db_.get(), &cfg_, "1.2.3", &log::Line); }

  // Members are destroyed in reverse order, so the directory outlives the database and the hub,
  // which both have files in it.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
};

TEST_F(UplinkTest, IdentityHeadersAndBodies) {
  Uplink u = up();
  ASSERT_TRUE(u.post("/fleet/console_lang", "web-1", "k-1", {{"lang", "en"}, {"user_id", 7}}, nullptr));
  // A UID without a key: post leaves both headers out, and the hub answers 401.
  ASSERT_TRUE(u.post("/fleet/console_lang", "web-1", "", {{"lang", "en"}}, nullptr).error().message().find("HTTP 401") !=
              std::string::npos);
  ASSERT_TRUE(u.getAuthCond("/fleet/blocklist", "", nullptr, nullptr).error().message().find("HTTP 401") !=
              std::string::npos);
  // Requests are listed in the order sent, so indexes 0 to 2 match the three calls above.
  auto reqs = hub_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // post: both headers, or neither.
  EXPECT_EQ(reqs[0]["headers"]["x-agent-uid"], "web-1");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "k-1");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  // Compared as text, so field order and spacing count as well as the values.
  EXPECT_EQ(reqs[0]["body"], R"({"lang":"en","user_id":7})");
  EXPECT_FALSE(reqs[1]["headers"].contains("x-agent-uid"));
  EXPECT_FALSE(reqs[1]["headers"].contains("x-api-key"));
  // An authenticated GET sends both, even empty.
  EXPECT_EQ(reqs[2]["headers"]["x-agent-uid"], "web-1");
  EXPECT_EQ(reqs[2]["headers"]["x-api-key"], "");
  // A 401 on a plain post keeps the key; on the blocklist GET it drops it.
}

// Each case scripts one answer to the same POST and gives the exact error text, so a change of
// wording in post or refusal shows up here.
TEST_F(UplinkTest, SuccessRuleAndRefusalTexts) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name;
    std::string answer;  // the scripted answer for POST /fleet/events
    std::string wantErr;  // "" for success
  } cases[] = {
      {"2xx with JSON", R"({"status": 202, "json": {"ok": true}})", ""},
      {"2xx empty body", R"({"status": 200, "body": ""})", "/fleet/events: the hub's answer is not JSON"},
      {"2xx not JSON", R"({"status": 200, "body": "<html>"})", "/fleet/events: the hub's answer is not JSON"},
      {"500 long body cut to 300 bytes", R"({"status": 500, "repeat_body": [" x", 1000]})",
       "/fleet/events HTTP 500: " + Trimmed([] {
         // 150 times two bytes is exactly the 300-byte limit, out of 2000 bytes sent. Trimmed then
         // takes off the leading space and leaves 299.
         std::string s;
         for (int i = 0; i < 150; ++i) s += " x";
         return s;
       }())},
      // 299 bytes of text then a three-byte character across the cut.
      {"cut at a character boundary",
       R"({"status": 503, "body": ")" + std::string(299, 'a') + euro + euro + R"("})",
       "/fleet/events HTTP 503: " + std::string(299, 'a')},
      {"429", R"({"status": 429, "body": " slow down \n"})", "/fleet/events HTTP 429: slow down"},
  };
  for (const auto& c : cases) {
    hub_->Script(R"({"routes": {"POST /fleet/events": )" + c.answer + "}}");
    Uplink u = up();
    // Passing an answer pointer is what makes post reject an empty body; with nullptr a 200 would
    // succeed without a look at it.
    nlohmann::json answer;
    auto st = u.post("/fleet/events", "web-1", "k-1", {{"events", nlohmann::ordered_json::array()}}, &answer);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.wantErr) << c.name;
    }
  }
  // A cut connection is a transport failure.
  hub_->Script(R"({"routes": {"POST /fleet/events": {"cut": true}}})");
  Uplink u = up();
  auto st = u.post("/fleet/events", "web-1", "k-1", {}, nullptr);
  ASSERT_FALSE(st);
  // A transport error names the method and the full URL, while a refusal names only the path and
  // the status.
  EXPECT_NE(st.error().message().find("post " + hub_->URL() + "/fleet/events: "), std::string::npos)
      << st.error().message();
}

TEST_F(UplinkTest, RefusedKeyIsDroppedOnlyByAuthenticatedCalls) {
  // last_error starts as an empty row, so the later check shows that clearKey wrote the text.
  put({{"fleet.api_key", "k-1"}, {"fleet.last_error", ""}});
  hub_->Script(R"({"revoked": ["k-1"]})");
  Uplink u = up();
  // A plain post (console language) keeps the key.
  EXPECT_FALSE(u.post("/fleet/console_lang", "web-1", "k-1", {}, nullptr));
  // post has no handling for 401 of its own, so the row survives; postAuth below adds it.
  EXPECT_EQ(row("fleet.api_key"), "k-1");

  log::Capture cap;
  auto st = u.postAuth("/fleet/events", "k-1", {{"events", nlohmann::ordered_json::array()}}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/fleet/events HTTP 401: invalid api key");
  EXPECT_EQ(row("fleet.api_key"), "<none>");
  EXPECT_NE(row("fleet.revoked_at"), "<none>");
  EXPECT_TRUE(HasPrefix(row("fleet.last_error"), "Hub 拒絕了這台主機的認證（HTTP 401）"));
  EXPECT_TRUE(cap.Contains("WARNING: [agent] the hub refused this agent (HTTP 401)"));
  // The warning must not carry the key itself.
  EXPECT_FALSE(cap.Contains("k-1"));

  // The refused state: ensureKey sends nothing, even with a token.
  cfg_.Set("fleet", "enroll_token", "tok");
  // The count before and after shows that the refusal is decided from the revoked_at row, without
  // a round trip to the hub.
  const size_t before = hub_->Requests().size();
  auto key = up().ensureKey();
  ASSERT_FALSE(key);
  EXPECT_TRUE(HasPrefix(key.error().message(), "Hub 拒絕了這台主機的認證："));
  EXPECT_EQ(hub_->Requests().size(), before);

  // The blocklist GET drops a refused key too.
  put({{"fleet.api_key", "k-1"}});
  // getAuthCond tests the status number where postAuth searches the error text; both paths must
  // end in clearKey.
  EXPECT_FALSE(up().getAuthCond("/fleet/blocklist", "k-1", nullptr, nullptr));
  EXPECT_EQ(row("fleet.api_key"), "<none>");
}

TEST_F(UplinkTest, ConditionalBlocklist) {
  ASSERT_TRUE(WriteFileAtomic(hub_->FilesDir() + "/blocklist.json", R"({"entries":[{"ip":"203.0.113.9"}]})"));
  Uplink u = up();
  std::string tag;
  nlohmann::json answer;
  auto r = u.getAuthCond("/fleet/blocklist", "k-1", &tag, &answer);
  ASSERT_TRUE(r) << r.error().message();
  // False means a new body. The same call filled tag, which the next one sends back.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(tag.empty());
  EXPECT_EQ(answer["entries"][0]["ip"], "203.0.113.9");
  r = u.getAuthCond("/fleet/blocklist", "k-1", &tag, &answer);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // 304
  auto reqs = hub_->Requests("/fleet/blocklist");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0]["headers"].contains("if-none-match"));
  // A 304 leaves tag alone, so it still equals the value that the second request carried.
  EXPECT_EQ(reqs[1]["headers"]["if-none-match"], tag);
}

TEST_F(UplinkTest, EnsureKeyAndEnrolment) {
  // No key, no token.
  auto k = up().ensureKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "agent not enrolled and no [fleet] enroll_token set");
  EXPECT_TRUE(hub_->Requests().empty());

  // Enrolment with a token, the hub assigning another UID.
  cfg_.Set("fleet", "enroll_token", "secret-token");
  hub_->Script(R"({"enroll_uid": "web-1b"})");
  Uplink u = up();
  log::Capture cap;
  k = u.ensureKey();
  ASSERT_TRUE(k) << k.error().message();
  // The script changes the UID but not the key, which is still named after the UID asked for.
  EXPECT_EQ(*k, "key-web-1");
  EXPECT_EQ(row("fleet.api_key"), "key-web-1");
  EXPECT_EQ(row("fleet.agent_uid"), "web-1b");
  // The live object must take the assigned UID too, not only the row; the request further down
  // depends on it.
  EXPECT_EQ(u.AgentUID(), "web-1b");
  EXPECT_TRUE(cap.Contains("INFO: [agent] the hub admitted this machine as web-1b (asked for web-1)"));
  // The enrol token, like the key, must stay out of the log.
  EXPECT_FALSE(cap.Contains("secret-token"));
  auto enrol = hub_->Requests("/fleet/enroll");
  ASSERT_EQ(enrol.size(), 1u);
  EXPECT_FALSE(enrol[0]["headers"].contains("x-api-key"));
  const auto& body = enrol[0]["json"];
  EXPECT_EQ(body["enroll_token"], "secret-token");
  // The request was built before the hub gave out the other UID, so it carries the configured one.
  EXPECT_EQ(body["agent_uid"], "web-1");
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["install_id"], row("identity.install_id"));
  // rfind with position 0 can match only at the start, so this is a prefix check: the token comes
  // first, then the UID.
  EXPECT_EQ(enrol[0]["body"].get<std::string>().rfind(R"({"enroll_token":"secret-token","agent_uid":"web-1",)", 0),
            0u);
  // Later requests carry the new UID.
  ASSERT_TRUE(u.postAuth("/fleet/events", *k, {{"events", nlohmann::ordered_json::array()}}, nullptr));
  EXPECT_EQ(hub_->Requests("/fleet/events").back()["headers"]["x-agent-uid"], "web-1b");

  // Keyed: returned without a request.
  const size_t before = hub_->Requests().size();
  // A new object, so the key must come from the row and not from memory.
  EXPECT_EQ(*up().ensureKey(), "key-web-1");
  EXPECT_EQ(hub_->Requests().size(), before);

  // An answer without a key stores nothing.
  ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name LIKE 'fleet.%'"));
  hub_->Script(R"({"routes": {"POST /fleet/enroll": {"json": {"agent_uid": "x", "api_key": ""}}}})");
  k = up().ensureKey();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "enroll: hub returned empty api key");
  EXPECT_EQ(row("fleet.api_key"), "<none>");
  // The answer names a UID as well, but the empty key is refused before either row is written.
  EXPECT_EQ(row("fleet.agent_uid"), "<none>");
  // A refused enrolment.
  hub_->Script(R"({"routes": {"POST /fleet/enroll": {"status": 403, "body": "bad token"}}})");
  k = up().ensureKey();
  ASSERT_FALSE(k);
  // enroll puts its own prefix before post's refusal text, which holds the path, status and body.
  EXPECT_EQ(k.error().message(), "enroll: /fleet/enroll HTTP 403: bad token");
}

TEST_F(UplinkTest, LoopbackHubIsNeverRemembered) {
  ASSERT_TRUE(up().post("/fleet/console_lang", "web-1", "k", {}, nullptr));
  EXPECT_EQ(row("net.hub_ip"), "<none>");
  Uplink u = up();
  // Covers loopback and unspecified addresses in both families, a loopback address without a port,
  // then a host name, an empty string and plain text, none of which parse as an address.
  for (const char* a : {"127.0.0.1:443", "[::1]:443", "127.9.9.9", "0.0.0.0:1", "[::]:1", "hub.test:443", "", "junk"}) {
    u.rememberHubPeer(a);
  }
  EXPECT_EQ(row("net.hub_ip"), "<none>");
}

TEST_F(UplinkTest, RememberedHubAddresses) {
  const TimePoint t0 = Now();
  // Now() follows this clock, so the stamps in the row can be predicted exactly.
  FakeNow clock(t0);
  Uplink u = up();
  log::Capture cap;
  // Junk is replaced.
  put({{"net.hub_ip", "not json"}});
  // Text that does not parse is treated as an empty object, and the new row is written over it.
  u.rememberHubPeer("203.0.113.1:443");
  EXPECT_EQ(row("net.hub_ip"), R"({"203.0.113.1":")" + FormatRFC3339Local(t0) + R"("})");
  EXPECT_TRUE(cap.Contains("INFO: [agent] hub reached at 203.0.113.1; exempting it from blocking"));

  // Six addresses within a week leave the five newest, keys sorted; an IPv6
  // one is kept in canonical form.
  const char* addrs[] = {"203.0.113.2:443", "[2001:db8:0::7]:443", "203.0.113.4:443", "203.0.113.5:443",
                         "203.0.113.6:443"};
  int i = 1;
  for (const char* a : addrs) {
    clock.Set(t0 + std::chrono::hours(i++));
    u.rememberHubPeer(a);
  }
  auto seen = nlohmann::json::parse(row("net.hub_ip"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : seen.items()) keys.push_back(k);
  // This is text order, not time order: "2001" sorts before "203" because '0' is below '3' in the
  // third place.
  EXPECT_EQ(keys, (std::vector<std::string>{"2001:db8::7", "203.0.113.2", "203.0.113.4", "203.0.113.5",
                                            "203.0.113.6"}));
  // After more than seven days only the fresh address stays.
  clock.Set(t0 + std::chrono::hours(24 * 8));
  u.rememberHubPeer("203.0.113.6:443");
  EXPECT_EQ(nlohmann::json::parse(row("net.hub_ip")).size(), 1u);

  // The firewall's never-block list holds it.
  bool listed = false;
  // Follows the record to its use: the list built from this database must name the address, with
  // hub_ip as its source.
  for (const auto& e : blocker::BaselineWhitelist(db_.get(), cfg_, SystemClock())) {
    if (e.CIDR == "203.0.113.6" && e.Source == "hub_ip") listed = true;
  }
  EXPECT_TRUE(listed);
}

TEST_F(UplinkTest, Configured) {
  struct Case {
    std::string name;
    std::string uid, token, key;
    bool want;
  } cases[] = {
      {"uid and token", "web-1", " tok ", "", true},
      {"uid and key", "web-1", "", "k", true},
      {"uid, neither key nor token", "web-1", " ", "", false},
      {"no uid", "", "tok", "k", false},
  };
  for (const auto& c : cases) {
    // A key left from the case before would change the result of the next one.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    if (!c.key.empty()) put({{"fleet.api_key", c.key}});
    cfg_.Set("fleet", "agent_uid", c.uid);
    cfg_.Set("fleet", "enroll_token", c.token);
    EXPECT_EQ(up().Configured(), c.want) << c.name;
  }
  // Configured decides from settings alone and must not contact the hub.
  EXPECT_TRUE(hub_->Requests().empty());
}

// The stand-in's pairing answers, which later hub tests script.
TEST_F(UplinkTest, StandinPairingCalls) {
  Uplink u = up();
  nlohmann::json a;
  // One-click link: the claim's signature is checked against the link's key.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // sodium_init gives 0 the first time, 1 if it has already run and -1 on failure, so any value
  // from 0 up is success.
  ASSERT_EQ(sodium_init() >= 0, true);
  crypto_sign_keypair(pk, sk);
  auto b64 = [](const unsigned char* p, size_t n) {
    // The encoded length counts a closing NUL: 45 for the 32-byte public key, which is 44
    // characters and the NUL. The resize below takes it off again.
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  };
  ASSERT_TRUE(u.post("/fleet/link", "", "", {{"agent_uid", "web-9"}, {"pubkey", b64(pk, sizeof pk)}}, &a));
  // The nonce is copied out of the link answer here, because the next post overwrites a.
  const std::string grant = "g-" + a["nonce"].get<std::string>();
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(grant.data()), grant.size(), sk);
  ASSERT_TRUE(u.post("/fleet/claim", "", "", {{"grant", grant}, {"signature", b64(sig, sizeof sig)}}, &a));
  EXPECT_EQ(a["api_key"], "key-web-9");
  // One flipped bit spoils the signature but leaves its length and encoding valid, so the refusal
  // comes from the signature check itself.
  sig[0] ^= 1;
  auto st = u.post("/fleet/claim", "", "", {{"grant", grant}, {"signature", b64(sig, sizeof sig)}}, &a);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "/fleet/claim HTTP 403: bad signature");

  // Device code: the scripted steps, one per poll, the secret checked.
  hub_->Script(R"({"device": ["pending", "refused"], "device_reason": "not today"})");
  ASSERT_TRUE(u.post("/fleet/bind_request", "", "",
                     {{"agent_uid", "web-9"},
                      {"secret_hash", "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411"}},
                     &a));  // SHA-256 of "secret"
  EXPECT_EQ(a["code"], "QV-1234");
  std::vector<std::string> seen;
  // Three polls against two scripted steps: the right secret gets each step in turn, and the wrong
  // one gets a mismatch answer.
  for (const char* secret : {"secret", "secret", "wrong"}) {
    ASSERT_TRUE(u.post("/fleet/bind_poll", "", "", {{"agent_uid", "web-9"}, {"secret", secret}}, &a));
    seen.push_back(a["status"].get<std::string>() + (a.contains("reason") ? ":" + a["reason"].get<std::string>() : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"pending", "refused:not today", "refused:secret mismatch"}));
}

// In a network namespace of its own, a hub on an address that is not
// loopback (given to lo) is remembered after a real POST.
TEST(RememberHubPeer, RealConnectionToANonLoopbackAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  TempDir dir;
  // The namespace is changed in a child, so the test process keeps its own network.
  pid_t pid = ::fork();
  // The child must not return into the test runner, so it leaves through _exit, which runs no exit
  // handlers and no destructors of objects outside the lambda.
  if (pid == 0) {
    // Everything the child starts ends with this scope, before it exits.
    const int code = [&]() -> int {
      // Each step has its own exit code, which the parent prints on failure. 77 is the one it
      // turns into a skip.
      if (::unshare(CLONE_NEWNET) != 0) return (77);
      // A new network namespace starts with only a loopback interface, and that is down, so it is
      // brought up and given the address the hub will listen on.
      if (std::system("ip link set lo up && ip addr add 198.51.100.10/32 dev lo") != 0) return (78);
      auto db = MustOpen(dir.File("q.db"));
      hubtest::Options o;
      o.host = "198.51.100.10";
      hubtest::Hub hub(dir.File("hub"), o);
      if (!hub.ok()) return (79);
      config::Config cfg;
      cfg.Set("fleet", "host_url", hub.URL());
      cfg.Set("fleet", "agent_uid", "web-1");
      log::Capture cap;
      Uplink u = Uplink::New(db.get(), &cfg, "", &log::Line);
      // A true status means that the URL was accepted, which is the failure here.
      if (CheckHubURLSafe(hub.URL())) return (80);  // plain http off loopback is refused ...
      if (u.post("/fleet/console_lang", "web-1", "k", {}, nullptr)) return (81);
      if (!hub.Requests().empty()) return (82);  // ... before anything is sent
      // Over HTTPS, with a test CA, it goes through and is remembered.
      hubtest::Certs certs = hubtest::MakeCerts(dir.File("certs"), "IP:198.51.100.10");
      if (!certs.error.empty()) return (83);
      o.cert = certs.cert;
      o.key = certs.key;
      hubtest::Hub tls(dir.File("tls"), o);
      if (!tls.ok()) return (84);
      cfg.Set("fleet", "host_url", tls.URL());
      Env env;
      env.caFile = certs.ca;
      // The CA file travels in env; New puts it into the client options that each request of this
      // object uses.
      Uplink v = Uplink::New(db.get(), &cfg, "", &log::Line, env);
      if (!v.post("/fleet/console_lang", "web-1", "k", {}, nullptr)) return (85);
      auto seen = nlohmann::json::parse(settingValue(db.get(), "net.hub_ip"), nullptr, false);
      // Exactly one entry, the address reached over HTTPS; the plain HTTP post was refused before
      // it could record anything.
      if (!seen.is_object() || seen.size() != 1 || !seen.contains("198.51.100.10")) return (86);
      if (!cap.Contains("INFO: [agent] hub reached at 198.51.100.10; exempting it from blocking")) return (87);
      // Without the test CA the certificate is refused.
      Uplink w = Uplink::New(db.get(), &cfg, "", &log::Line);
      // Same hub and same URL as for v, but a default Env, so the only difference is the missing
      // CA file.
      auto st = w.post("/fleet/console_lang", "web-1", "k", {}, nullptr);
      if (st || st.error().message().find("certificate") == std::string::npos) return (88);
    return 0;
    }();
    ::_exit(code);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace here";
  // WIFEXITED is false when a signal ended the child, so a crash fails the test as well.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child exit " << WEXITSTATUS(st);
}

}  // namespace
}  // namespace qv::agent
