// Pairing by device code and the one-click link against the stand-in hub on
// 127.0.0.1 (HTTP, and HTTPS with a test CA), over real settings rows. The
// wait between polls moves a fixed clock instead of sleeping.
#include <sched.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "tests/http/server.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Says that the code has expired or was used, and that approving a new one reattaches a host
// already bound. Expected both when the hub answers "gone" and when the wait itself runs past the
// expiry.
constexpr std::string_view kGoneText =
    "代碼已逾時或已使用，請重新產生一組。若這台主機其實已經綁上了，重新核准會接回同一台。";
// Says that the hub cannot be reached and that local protection is not affected. A cut connection,
// a closed port and an untrusted certificate have to give this same text.
constexpr std::string_view kUnreachableText = "無法連線到 Hub，請確認網路與位址（本機防護不受影響）";

// Hashes the characters as given: the tests feed it the secret's 64 hexadecimal digits, not the 32
// bytes they stand for.
std::string sha256Hex(std::string_view text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// The encoded length counts a terminating zero, which pop_back removes: 32 bytes need 45 and give
// 44 characters, 64 bytes give 88.
std::string base64(const unsigned char* b, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), b, n, sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

bool isLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

class PairingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, which is no failure.
    ASSERT_GE(sodium_init(), 0);
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok());
    cfg_.Set("fleet", "host_url", hub_->URL());
    ASSERT_TRUE(WriteFileAtomic(dir_.File("machine-id"), "mid-42\n"));
    ASSERT_TRUE(WriteFileAtomic(dir_.File("os-release"), "PRETTY_NAME=\"Test OS 1\"\n"));
    env_.machineIDFiles = {dir_.File("machine-id")};
    env_.osReleaseFile = dir_.File("os-release");
    // Time advances by exactly the length of the pause, so a wait reaches the expiry of a code
    // without delay and the recorded lengths can be compared.
    env_.pause = [this](std::chrono::milliseconds d) {
      pauses_.push_back(d);
      clock_.Set(Now() + d);
    };
  }
  void put(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) ASSERT_TRUE(config::SaveSetting(*db_, k, v));
  }
  // The triggers go first, or a held row would make the put below fail. Clearing the table also
  // removes the installation id and the link key, so the next use makes new ones.
  void reset(const std::map<std::string, std::string>& values = {}) {
    release();
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    put(values);
  }
  // A trigger that makes every write of the row fail.
  void hold(std::string_view name) {
    // Saving a setting may insert or update, so both are blocked. The trigger names are fixed,
    // which allows one held row at a time: a second hold before release would fail on the
    // duplicate name.
    for (const char* op : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(db_->Exec(fmt::format("CREATE TRIGGER {} BEFORE {} ON app_settings WHEN new.name = '{}' BEGIN "
                                        "SELECT RAISE(ABORT, 'row is held'); END",
                                        std::string("hold") + (op[0] == 'I' ? "" : "_u"), op, name)));
    }
  }
  void release() {
    ASSERT_TRUE(db_->Exec("DROP TRIGGER IF EXISTS hold"));
    ASSERT_TRUE(db_->Exec("DROP TRIGGER IF EXISTS hold_u"));
  }
  // Sorted and joined by spaces, so one comparison shows missing and extra rows alike.
  // group_concat over no rows is NULL, which COALESCE turns into an empty string.
  std::string names(std::string_view like = "%") {
    return Scalar(*db_,
                  "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM app_settings WHERE name LIKE ? "
                  "ORDER BY name)",
                  {like});
  }
  std::string row(std::string_view name) {
    return Scalar(*db_, "SELECT value FROM app_settings WHERE name = ?", {name});
  }
  DeviceBind request(std::string_view uid = "web-9") {
    auto b = RequestDeviceCode(*db_, cfg_, hub_->URL(), uid, env_);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    return b ? *b : DeviceBind{};
  }
  void routes(const std::string& route, const std::string& answer) {
    hub_->Script(R"({"routes": {")" + route + R"(": )" + answer + "}}");
  }

  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
  Env env_;
  // Frozen when the fixture is built, so expiry times and stored stamps can be compared for
  // equality.
  FakeNow clock_{Now()};
  std::vector<std::chrono::milliseconds> pauses_;
};

// ---- Device code ----

TEST_F(PairingTest, CodeRequestCarriesTheNameTheLabelAndTheSecretsHash) {
  // The name comes from the first source that is not blank: the argument, the stored row, the
  // configuration, the host name. The label is the stored host label or else the host name, not
  // the given name: "web-9" still goes with DefaultUID().
  struct Case {
    std::string name;
    std::string given;  // -uid
    std::map<std::string, std::string> rows;
    std::string ini;  // [fleet] agent_uid
    std::string wantUID, wantLabel;
  } cases[] = {
      {"given name", " web-9 ", {{"fleet.agent_uid", "row-uid"}}, "ini-uid", "web-9", DefaultUID()},
      {"stored name", "", {{"fleet.agent_uid", "row-uid"}, {"notify.host_label", "Shop front"}}, "ini-uid",
       "row-uid", "Shop front"},
      {"blank row: configured name", "", {{"fleet.agent_uid", "  "}}, "ini-uid", "ini-uid", DefaultUID()},
      {"nothing: the host name", "", {}, "", DefaultUID(), DefaultUID()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.rows);
    cfg_.Set("fleet", "agent_uid", c.ini);
    const std::string before = names();
    // Spaces and trailing slashes around the address are dropped.
    auto b = RequestDeviceCode(*db_, cfg_, " " + hub_->URL() + "// ", c.given, env_);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->Code, "QV-1234");
    EXPECT_EQ(b->VerifyURL, hub_->URL() + "/bind");
    EXPECT_EQ(b->ExpiresAt, Now() + 600s);
    EXPECT_EQ(b->uid, c.wantUID);
    EXPECT_EQ(b->hostURL, hub_->URL());

    auto req = hub_->Requests("/fleet/bind_request").back();
    // The hash of the 64 hexadecimal characters the polls will send.
    ASSERT_EQ(b->secret.size(), 64u);
    EXPECT_TRUE(isLowerHex(b->secret));
    // The body is compared as text, so the order of the keys counts as well. Since this request
    // carries just the hash, the hub first sees the secret itself in a poll.
    nlohmann::ordered_json want = {{"agent_uid", c.wantUID}, {"host_label", c.wantLabel},
                                   {"secret_hash", sha256Hex(b->secret)}};
    EXPECT_EQ(req["body"], want.dump());
    EXPECT_EQ(req["headers"]["content-type"], "application/json");
    EXPECT_FALSE(req["headers"].contains("x-agent-uid"));
    EXPECT_FALSE(req["headers"].contains("x-api-key"));
    EXPECT_EQ(names(), before);  // nothing stored before approval
  }
  // Each request has a secret of its own.
  EXPECT_NE(request().secret, request().secret);
}

TEST_F(PairingTest, VerificationAddress) {
  // A full address is taken as sent. A path is not joined to the hub address, whatever it names:
  // "/device/enter" gives the hub's "/bind", the same as an empty or missing field.
  struct Case {
    std::string answer;  // "verify_url" as the hub sends it; "-" for none
    std::string want;    // "" for the hub URL + "/bind"
  } cases[] = {
      {"/bind", ""},
      {"/device/enter", ""},
      {"", ""},
      {"-", ""},
      {"https://hub.example/device?x=1", "https://hub.example/device?x=1"},
  };
  for (const auto& c : cases) {
    nlohmann::json answer = {{"code", "QV-9"}, {"expires_in", 30}};
    if (c.answer != "-") answer["verify_url"] = c.answer;
    routes("POST /fleet/bind_request", nlohmann::json{{"json", answer}}.dump());
    EXPECT_EQ(request().VerifyURL, c.want.empty() ? hub_->URL() + "/bind" : c.want) << c.answer;
  }
}

TEST_F(PairingTest, CodeRequestFailures) {
  // HubRejectedStatus separates a refusal by the hub, which has an HTTP status, from failures that
  // have none. The Chinese text says that the hub's answer could not be read; it covers a broken
  // body, a missing or empty code and an expiry of the wrong type alike.
  struct Case {
    std::string name;
    std::string answer;  // of POST /fleet/bind_request
    std::string want;
    std::optional<int> rejected;
  } cases[] = {
      {"too many requests", R"({"status": 429, "body": "slow down"})", "hub rejected the request (HTTP 429)", 429},
      {"forbidden", R"({"status": 403})", "hub rejected the request (HTTP 403)", 403},
      {"not JSON", R"({"body": "<html>"})", "Hub 回應無法解析", std::nullopt},
      {"no code", R"({"json": {"verify_url": "/bind", "expires_in": 600}})", "Hub 回應無法解析", std::nullopt},
      {"empty code", R"({"json": {"code": "", "expires_in": 600}})", "Hub 回應無法解析", std::nullopt},
      {"expiry as text", R"({"json": {"code": "QV-1", "expires_in": "600"}})", "Hub 回應無法解析", std::nullopt},
      {"connection cut", R"({"cut": true})", std::string(kUnreachableText), std::nullopt},
  };
  for (const auto& c : cases) {
    routes("POST /fleet/bind_request", c.answer);
    auto b = RequestDeviceCode(*db_, cfg_, hub_->URL(), "web-9", env_);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message(), c.want) << c.name;
    EXPECT_EQ(HubRejectedStatus(b.error()), c.rejected) << c.name;
  }
  auto closed = RequestDeviceCode(*db_, cfg_, httptest::Server::ClosedURL(), "web-9", env_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), kUnreachableText);
  EXPECT_EQ(names("fleet.%"), "");
}

TEST_F(PairingTest, EachPollSaysWhoAsks) {
  DeviceBind b = request();
  ASSERT_TRUE(PollOnce(b, *db_, cfg_, "1.0.42", nullptr, env_));
  auto req = hub_->Requests("/fleet/bind_poll").back();
  nlohmann::ordered_json want = {{"agent_uid", "web-9"}, {"code", "QV-1234"}, {"secret", b.secret},
                                 {"hostname", DefaultUID()}, {"version", "1.0.42"}};
  // Left out where the host has no address to give, unlike in the link request, which then sends
  // an empty one.
  if (!primaryMAC().empty()) want["mac"] = primaryMAC();
  want["machine_id"] = "mid-42";
  want["install_id"] = row("identity.install_id");  // made by the first poll
  EXPECT_EQ(row("identity.install_id").size(), 32u);
  EXPECT_EQ(req["body"], want.dump());
  EXPECT_FALSE(req["headers"].contains("x-agent-uid"));
  EXPECT_FALSE(req["headers"].contains("x-api-key"));
}

TEST_F(PairingTest, PollOutcomes) {
  const std::string t = FormatLocal(Now());
  // Trouble that may pass (pending, HTTP 502, an unreadable body, a status of the wrong type, a
  // cut connection) comes back as not approved and without error, so the waiting loop asks again.
  // A refusal, a code that is gone, an approval without a key and an unknown status are errors and
  // end the wait.
  struct Case {
    std::string name;
    std::string answer;  // of POST /fleet/bind_poll
    bool approved;
    std::string err;       // "" for none
    std::string agentUID;  // stored on approval
  } cases[] = {
      {"pending", R"({"json": {"status": "pending"}})", false, "", ""},
      {"hub failing", R"({"status": 502, "body": "bad gateway"})", false, "", ""},
      {"not JSON", R"({"body": "<html>"})", false, "", ""},
      {"status of the wrong type", R"({"json": {"status": 3}})", false, "", ""},
      {"connection cut", R"({"cut": true})", false, "", ""},
      {"refused", R"({"json": {"status": "refused", "reason": "this account may not add hosts"}})", false,
       "this account may not add hosts", ""},
      {"gone", R"({"json": {"status": "gone"}})", false, std::string(kGoneText), ""},
      {"approved without key", R"({"json": {"status": "approved", "agent_uid": "web-9"}})", false,
       "Hub 已核准但未提供金鑰，請重試", ""},
      {"unknown status", R"({"json": {"status": "maybe"}})", false, "Hub 回應無法解析", ""},
      {"approved", R"({"json": {"status": "approved", "agent_uid": "hub-uid", "api_key": "k-9"}})", true, "",
       "hub-uid"},
      {"approved, no name from the hub", R"({"json": {"status": "approved", "api_key": "k-9"}})", true, "", "web-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of an earlier refusal, to show that approval removes fleet.revoked_at and that the
    // other outcomes leave both rows in place.
    reset({{"fleet.revoked_at", "2026-01-01 00:00:00"}, {"fleet.last_error", "refused"}});
    DeviceBind b = request();
    routes("POST /fleet/bind_poll", c.answer);
    auto r = PollOnce(b, *db_, cfg_, "1.0.42", nullptr, env_);
    EXPECT_EQ(ErrText(r), c.err);
    EXPECT_EQ(r && *r, c.approved);
    if (c.approved) {
      EXPECT_EQ(names("fleet.%"), "fleet.agent_uid fleet.api_key fleet.bound_at fleet.last_error");
      EXPECT_EQ(row("fleet.agent_uid"), c.agentUID);
      EXPECT_EQ(row("fleet.api_key"), "k-9");
      EXPECT_EQ(row("fleet.bound_at"), t);
      EXPECT_EQ(row("fleet.last_error"), "refused");  // not this step's to touch
    } else {
      EXPECT_EQ(names("fleet.%"), "fleet.last_error fleet.revoked_at");
    }
  }
}

TEST_F(PairingTest, AnApprovalThatCannotBeStored) {
  // The first poll is approved at once, so the failure falls in the storing.
  hub_->Script(R"({"device": ["approved"]})");
  // Holding the name and the key in turn shows that neither goes in without the other, whichever
  // is written first.
  for (const char* held : {"fleet.agent_uid", "fleet.api_key"}) {
    SCOPED_TRACE(held);
    reset({{"fleet.revoked_at", "2026-01-01 00:00:00"}, {"fleet.agent_uid", "web-7"}, {"fleet.api_key", "k-old"}});
    hold(held);
    auto r = PollOnce(request(), *db_, cfg_, "1.0.42", nullptr, env_);
    release();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not save settings: row is held");
    EXPECT_EQ(SaveSettingsCause(r.error()), "row is held");
    // Neither the name nor the key: a new name beside an old key would be a
    // binding the hub never made. The refusal stamp stays.
    EXPECT_EQ(names("fleet.%"), "fleet.agent_uid fleet.api_key fleet.revoked_at");
    EXPECT_EQ(row("fleet.agent_uid"), "web-7");
    EXPECT_EQ(row("fleet.api_key"), "k-old");
  }
}

TEST_F(PairingTest, WaitPollsEveryThreeSecondsUntilTheCodeExpires) {
  // The progress function hears the time left after a poll that settled nothing, before the pause.
  // With 4 seconds to live the polls fall at 0 and 3 and it hears 4 and 1; the next would be at 6,
  // after the expiry, so the wait ends with the text for a lost code.
  struct Case {
    std::string name;
    std::string script;
    int expiresIn;
    std::string err;
    size_t polls;
    std::vector<std::chrono::seconds> left;  // what the progress function heard
  } cases[] = {
      {"pending, then approved", "", 600, "", 2, {600s}},
      // Polled at 0, 3 and 6 seconds (6 is not after the expiry), gone at 9.
      {"hub failing throughout", R"({"routes": {"POST /fleet/bind_poll": {"status": 502}}})", 6,
       std::string(kGoneText), 3, {6s, 3s, 0s}},
      {"unreachable throughout", R"({"routes": {"POST /fleet/bind_poll": {"cut": true}}})", 4,
       std::string(kGoneText), 2, {4s, 1s}},
      {"refused on the second poll", R"({"device": ["pending", "refused"], "device_reason": "no"})", 600, "no", 2,
       {600s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    routes("POST /fleet/bind_request", nlohmann::json{{"json", {{"code", "QV-1"}, {"expires_in", c.expiresIn}}}}.dump());
    DeviceBind b = request();
    hub_->Script(c.script);
    // The hub keeps its requests across the cases, so the count is taken as a difference.
    const size_t before = hub_->Requests("/fleet/bind_poll").size();
    pauses_.clear();
    std::vector<std::chrono::seconds> left;
    auto st = WaitForApproval(b, *db_, cfg_, "1.0.42", nullptr,
                              [&](std::chrono::nanoseconds d) { left.push_back(std::chrono::round<std::chrono::seconds>(d)); },
                              env_);
    EXPECT_EQ(ErrText(st), c.err);
    EXPECT_EQ(hub_->Requests("/fleet/bind_poll").size() - before, c.polls);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(c.left.size(), 3s));
    EXPECT_EQ(names("fleet.%"), c.err.empty() ? "fleet.agent_uid fleet.api_key fleet.bound_at" : "");
  }
}

TEST_F(PairingTest, PairingOverHTTPSWithTheHubsCA) {
  // The certificate comes from a test CA that is not trusted by default, so the first request,
  // made without caFile, must fail.
  auto started = hubtest::StartTLS(dir_.File("tls"));
  ASSERT_TRUE(started.hub) << started.certs.error;
  const hubtest::Hub& tls = *started.hub;
  // Not trusted: the hub cannot be reached.
  auto untrusted = RequestDeviceCode(*db_, cfg_, tls.URL(), "web-9", env_);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), kUnreachableText);

  env_.caFile = started.certs.ca;
  log::Capture cap;
  auto b = RequestDeviceCode(*db_, cfg_, tls.URL(), "web-9", env_);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(WaitForApproval(*b, *db_, cfg_, "1.0.42", &log::Line, nullptr, env_));
  EXPECT_EQ(row("fleet.api_key"), "key-web-9");
  EXPECT_EQ(row("fleet.agent_uid"), "web-9");
  // Only the installation id is logged; never the key or the secret.
  EXPECT_EQ(cap.Text(), "INFO: [identity] this installation is " + row("identity.install_id") + "\n");
  EXPECT_EQ(tls.Requests("/fleet/bind_poll").size(), 2u);
}

// ---- One-click link ----

LinkParams PairingParams(store::DB* db, const config::Config* cfg, const std::string& hub, const Env& env) {
  // db and cfg are borrowed and must outlive the result; env is copied, so a caFile set later does
  // not reach it. text has two uses: the return address for LinkStart, and for LinkClaim the
  // grant, which the tests put in its place.
  LinkParams p;
  p.db = db;
  p.cfg = cfg;
  p.hubURL = hub;
  p.agentUID = "web-7";
  p.text = "https://console.test/hub_link/back";
  p.version = "1.0.42";
  p.lg = &log::Line;
  p.env = env;
  return p;
}

// Most link tests take two steps over one LinkParams: start() registers the public key and gives
// the nonce, then the test sets text to the grant and calls LinkClaim, which signs with the stored
// key.
class LinkTest : public PairingTest {
 protected:
  LinkParams params() { return PairingParams(db_.get(), &cfg_, hub_->URL() + "/ ", env_); }
  // linkKey makes a key when none is stored, so called too early this would create the row it is
  // meant to read. Bytes 32 to 63 of the private key are the public key.
  std::string publicKeyOfStoredKey() {
    auto k = linkKey(*db_);
    EXPECT_TRUE(k);
    return k ? base64(k->data() + 32, 32) : "";
  }
  // LinkStart's nonce, from the link URL.
  std::string start(const LinkParams& p) {
    auto url = LinkStart(p);
    EXPECT_TRUE(url) << (url ? "" : url.error().message());
    if (!url) return "";
    return url->substr(url->find("?n=") + 3);
  }
};

TEST_F(LinkTest, LinkKeyIsMadeOnceAndReplacedWhenItIsNotSixtyFourBytes) {
  auto first = linkKey(*db_);
  ASSERT_TRUE(first);
  const std::string stored = row("fleet.link_key");
  ASSERT_EQ(stored.size(), 88u);
  unsigned char pk[32];
  crypto_sign_ed25519_sk_to_pk(pk, first->data());
  EXPECT_EQ(base64(first->data() + 32, 32), base64(pk, 32));  // private key followed by public key
  // A second call has to find the stored key: a new one would no longer match the public key the
  // hub was given.
  EXPECT_EQ(*linkKey(*db_), *first);
  EXPECT_EQ(row("fleet.link_key"), stored);

  // 32 bytes decode well but are half the length needed, and the 86 characters below are the
  // stored key without its two padding signs. Each such text is replaced by a new key, which then
  // stays, as the second call shows.
  unsigned char thirtyTwo[32] = {1};
  struct Case {
    std::string name, text;
  } cases[] = {
      {"not base64", "not a key!"},
      {"32 bytes", base64(thirtyTwo, 32)},
      {"64 bytes without padding", stored.substr(0, 86)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    put({{"fleet.link_key", c.text}});
    auto k = linkKey(*db_);
    ASSERT_TRUE(k) << c.name;
    EXPECT_NE(*k, *first) << c.name;
    EXPECT_EQ(row("fleet.link_key").size(), 88u) << c.name;
    EXPECT_EQ(*linkKey(*db_), *k) << c.name;
  }
  // A key that cannot be stored is not used.
  reset();
  // Handing out a key that was not stored would register a public key no later claim could sign
  // for.
  hold("fleet.link_key");
  auto k = linkKey(*db_);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "row is held");
  EXPECT_EQ(names("fleet.%"), "");
}

TEST_F(LinkTest, LinkRequestAndURL) {
  cfg_.Set("fleet", "console_url", "https://console.hub.test/");
  log::Capture cap;
  auto url = LinkStart(params());
  ASSERT_TRUE(url) << url.error().message();
  auto req = hub_->Requests("/fleet/link").back();
  const std::string nonce = nlohmann::json::parse(req["answer"]["body"].get<std::string>())["nonce"];
  EXPECT_EQ(*url, "https://console.hub.test/link?n=" + nonce);
  const std::string pub = publicKeyOfStoredKey();
  EXPECT_EQ(pub.size(), 44u);
  // Every key present, sorted; the MAC may be empty here.
  nlohmann::ordered_json want = {{"agent_uid", "web-7"}, {"hostname", DefaultUID()}, {"mac", primaryMAC()},
                                 {"machine_id", "mid-42"}, {"os", "Test OS 1"}, {"pubkey", pub},
                                 {"return_url", "https://console.test/hub_link/back"}, {"version", "1.0.42"}};
  EXPECT_EQ(req["body"], want.dump());
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_FALSE(req["headers"].contains("x-agent-uid"));
  EXPECT_FALSE(req["headers"].contains("x-api-key"));
  EXPECT_EQ(cap.Text(), "INFO: [agent] link request registered with " + hub_->URL() + "\n");

  // The same public key every time; the nonce is joined as the hub sent it.
  routes("POST /fleet/link", R"({"json": {"nonce": "a b&c/d"}})");
  url = LinkStart(params());
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://console.hub.test/link?n=a b&c/d");
  EXPECT_EQ(hub_->Requests("/fleet/link").back()["json"]["pubkey"], pub);
  EXPECT_EQ(names("fleet.%"), "fleet.link_key");
}

TEST_F(LinkTest, LinkRequestFailures) {
  // The Chinese texts say that a hub address and a host name are needed, that the hub answered
  // with an HTTP status, and that it returned no request identifier.
  struct Case {
    std::string name;
    std::string hub, uid;  // "=" for the stand-in's address / "web-7"
    std::string answer;    // of POST /fleet/link
    std::string want;      // the error, or its start when it ends in "..."
  } cases[] = {
      {"no name", "=", "", "", "需要 Hub 位址與本機名稱"},
      {"blank name", "=", "  ", "", "需要 Hub 位址與本機名稱"},
      {"only slashes and spaces", " // ", "=", "", "需要 Hub 位址與本機名稱"},
      {"forbidden", "=", "=", R"({"status": 403, "body": "no"})", "hub 回應 HTTP 403"},
      {"empty nonce", "=", "=", R"({"json": {"nonce": ""}})", "hub 沒有回傳請求識別碼"},
      {"no nonce", "=", "=", R"({"json": {}})", "hub 沒有回傳請求識別碼"},
      {"not JSON", "=", "=", R"({"body": "<html>"})", "/fleet/link: the hub's answer is not JSON"},
      {"unreachable", httptest::Server::ClosedURL(), "=", "", "post http://127.0.0.1:..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    hub_->Script(c.answer.empty() ? "" : R"({"routes": {"POST /fleet/link": )" + c.answer + "}}");
    const size_t before = hub_->Requests("/fleet/link").size();
    LinkParams p = params();
    if (c.hub != "=") p.hubURL = c.hub;
    if (c.uid != "=") p.agentUID = c.uid;
    log::Capture cap;
    auto url = LinkStart(p);
    ASSERT_FALSE(url);
    // The port differs from run to run, so the unreachable case compares the start alone.
    if (HasSuffix(c.want, "...")) {
      EXPECT_TRUE(HasPrefix(url.error().message(), c.want.substr(0, c.want.size() - 3))) << url.error().message();
    } else {
      EXPECT_EQ(url.error().message(), c.want);
    }
    EXPECT_EQ(cap.Text(), "");
    // Missing input is refused before the key is made and before a request is sent. The later
    // failures leave the link key behind for the next try, and the unreachable case sends nothing
    // to this hub.
    const bool refusedFirst = c.want == "需要 Hub 位址與本機名稱";
    EXPECT_EQ(hub_->Requests("/fleet/link").size() - before, refusedFirst || c.hub != "=" ? 0u : 1u);
    EXPECT_EQ(names("fleet.%"), refusedFirst ? "" : "fleet.link_key");
  }
}

TEST_F(LinkTest, ClaimIsSignedWithTheLinkKeyAndStoresTheBinding) {
  put({{"fleet.revoked_at", "2026-01-01 00:00:00"}, {"fleet.last_error", "refused"}});
  // Every write of a row, in order.
  ASSERT_TRUE(db_->Exec("CREATE TABLE written (name TEXT)"));
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER w_i AFTER INSERT ON app_settings BEGIN INSERT INTO written VALUES "
                        "(new.name); END"));
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER w_u AFTER UPDATE ON app_settings BEGIN INSERT INTO written VALUES "
                        "(new.name); END"));
  LinkParams p = params();
  p.text = "g-" + start(p);
  // Drops what LinkStart wrote, the link key among it, so that the claim's writes stand alone.
  ASSERT_TRUE(db_->Exec("DELETE FROM written"));
  log::Capture cap;
  ASSERT_TRUE(LinkClaim(p));
  // The installation id comes first, since the claim itself carries it. Name, key and binding time
  // follow; then the old refusal is blanked, the success stamped and the last error blanked.
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(name, ' ') FROM written"),
            "identity.install_id fleet.agent_uid fleet.api_key fleet.bound_at fleet.revoked_at fleet.last_success "
            "fleet.last_error");
  const std::string t = FormatLocal(Now());
  EXPECT_EQ(row("fleet.agent_uid"), "web-7");
  EXPECT_EQ(row("fleet.api_key"), "key-web-7");
  EXPECT_EQ(row("fleet.bound_at"), t);
  EXPECT_EQ(row("fleet.last_success"), t);
  EXPECT_EQ(row("fleet.revoked_at"), "");
  EXPECT_EQ(row("fleet.last_error"), "");
  EXPECT_EQ(cap.Text(), "INFO: [identity] this installation is " + row("identity.install_id") +
                            "\nINFO: [agent] joined hub " + hub_->URL() + " as web-7 (one click)\n");
  EXPECT_TRUE(Uplink::New(db_.get(), &cfg_, "", nullptr).Configured());

  auto req = hub_->Requests("/fleet/claim").back();
  EXPECT_EQ(req["answer"]["status"], 200);  // the stand-in checked the signature
  const nlohmann::json& body = req["json"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(Join(keys, " "), "grant install_id signature version");
  // Position 1 is right after the opening brace, so grant is the first key in the text as sent.
  // The parsed body cannot show this, because nlohmann::json sorts its keys by itself.
  EXPECT_EQ(req["body"].get<std::string>().find("\"grant\""), 1u);  // sorted as sent
  EXPECT_EQ(body["grant"], p.text);
  EXPECT_EQ(body["install_id"], row("identity.install_id"));
  // An Ed25519 signature has 64 bytes, which make 88 characters in base64.
  EXPECT_EQ(body["signature"].get<std::string>().size(), 88u);
  EXPECT_EQ(body["version"], "1.0.42");
  EXPECT_FALSE(req["headers"].contains("x-api-key"));
  // Neither the key nor the link key reach the log.
  EXPECT_EQ(cap.Text().find("key-web-7"), std::string::npos);
  EXPECT_EQ(cap.Text().find(row("fleet.link_key")), std::string::npos);
}

TEST_F(LinkTest, ClaimWithoutANameFromTheHubKeepsTheLinksName) {
  routes("POST /fleet/claim", R"({"status": 200, "json": {"agent_uid": "", "api_key": "k-2"}})");
  // With no configured name, the one State reports has to come from the row just stored.
  cfg_.Set("fleet", "agent_uid", "");
  log::Capture cap;
  ASSERT_TRUE(LinkClaim(params()));
  EXPECT_EQ(row("fleet.agent_uid"), "web-7");
  EXPECT_EQ(row("fleet.api_key"), "k-2");
  EXPECT_EQ(State(db_.get(), &cfg_).AgentUID, "web-7");
  EXPECT_TRUE(Uplink::New(db_.get(), &cfg_, "", nullptr).Configured());
  EXPECT_NE(cap.Text().find("INFO: [agent] joined hub " + hub_->URL() + " as web-7 (one click)\n"), std::string::npos);
}

TEST_F(LinkTest, ClaimFailuresStoreNoBinding) {
  // Three bytes in UTF-8. The first 300 bytes of the body are the space and 299 more: 99 whole
  // characters make 297, and the 2 bytes left of the hundredth are dropped.
  const std::string wide = "界";
  auto repeated = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The first 300 bytes of " " + 200 "界", trimmed, never ending inside a
  // character: 99 of them.
  const std::string cut = repeated(wide, 99);
  struct Case {
    std::string name;
    std::string answer;  // of POST /fleet/claim; "" for the stand-in's own
    bool otherKey;       // the link key changes between link and claim
    std::string want;
  } cases[] = {
      {"signed with another key", "", true, "hub 拒絕了這次加入（HTTP 403）：bad signature"},
      {"long refusal", nlohmann::json{{"status", 409}, {"body", " " + repeated(wide, 200)}}.dump(), false,
       "hub 拒絕了這次加入（HTTP 409）：" + cut},
      {"no key", R"({"json": {"agent_uid": "web-7", "api_key": ""}})", false, "hub 沒有回傳 API key"},
      {"not JSON", R"({"body": "ok"})", false, "/fleet/claim: the hub's answer is not JSON"},
      {"key of the wrong type", R"({"json": {"api_key": 5}})", false, "json: field \"api_key\" has the wrong type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset({{"fleet.revoked_at", "2026-01-01 00:00:00"}});
    hub_->Script("");
    LinkParams p = params();
    p.text = "g-" + start(p);
    // A blank row makes the claim sign with a new key, while the hub still holds the public key
    // from the link.
    if (c.otherKey) put({{"fleet.link_key", ""}});
    hub_->Script(c.answer.empty() ? "" : R"({"routes": {"POST /fleet/claim": )" + c.answer + "}}");
    log::Capture cap;
    auto st = LinkClaim(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(names("fleet.%"), "fleet.link_key fleet.revoked_at");
    EXPECT_EQ(row("fleet.revoked_at"), "2026-01-01 00:00:00");
    EXPECT_EQ(cap.Text().find("joined"), std::string::npos);
  }
}

// A binding is stored whole or not at all.
TEST_F(LinkTest, AClaimThatCannotBeStoredLeavesTheOldBinding) {
  // The claim writes name, key and binding time in this order. When the last one is held, the
  // other two are already written as the failure comes, so they have to be taken back.
  for (const char* held : {"fleet.agent_uid", "fleet.api_key", "fleet.bound_at"}) {
    SCOPED_TRACE(held);
    reset({{"fleet.agent_uid", "old-uid"}, {"fleet.api_key", "k-old"}, {"fleet.last_error", "e"}});
    LinkParams p = params();
    p.text = "g-" + start(p);
    hold(held);
    auto st = LinkClaim(p);
    release();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "row is held");
    EXPECT_EQ(names("fleet.%"), "fleet.agent_uid fleet.api_key fleet.last_error fleet.link_key");
    EXPECT_EQ(row("fleet.agent_uid"), "old-uid");
    EXPECT_EQ(row("fleet.api_key"), "k-old");
    EXPECT_EQ(row("fleet.last_error"), "e");
  }
}

TEST_F(LinkTest, ClaimOverHTTPSWithTheHubsCA) {
  auto started = hubtest::StartTLS(dir_.File("tls"));
  ASSERT_TRUE(started.hub) << started.certs.error;
  const hubtest::Hub& tls = *started.hub;
  // Set before the parameters are built, because they copy env_.
  env_.caFile = started.certs.ca;
  LinkParams p = PairingParams(db_.get(), &cfg_, tls.URL(), env_);
  auto url = LinkStart(p);
  ASSERT_TRUE(url) << url.error().message();
  p.text = "g-" + url->substr(url->find("?n=") + 3);
  ASSERT_TRUE(LinkClaim(p));
  EXPECT_EQ(row("fleet.api_key"), "key-web-7");
}

// ---- Plain http ----

// The four calls that carry a secret or receive a key refuse a plain http
// hub on another machine before any connection. They run in a network
// namespace of their own with nothing in it, so even a fault here could
// send nothing anywhere.
TEST_F(PairingTest, PlainHTTPToAnotherMachineIsRefusedBeforeConnecting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string dbPath = dir_.File("netns.db");
  const std::string outPath = dir_.File("netns.out");
  // Leaving the network changes the process that does it, so the calls run in a child and the test
  // process keeps its own. The child reports through a file and its exit code, because a gtest
  // failure recorded there would not reach the parent.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In a lambda, so that the objects declared in it are gone before _exit ends the child. _exit
    // skips the fixture's clean-up, which could otherwise remove the directory the parent still
    // reads.
    const int code = [&]() -> int {
      if (::unshare(CLONE_NEWNET) != 0) return 77;
      // Opened in the child, because an SQLite connection must not be carried across a fork.
      auto db = store::Open(dbPath);
      if (!db) return 78;
      std::string out;
      for (const std::string hub : {"http://192.0.2.10:8080", "http://hub.example.com/"}) {
        auto code = RequestDeviceCode(**db, cfg_, hub, "web-9", env_);
        out += ErrText(code) + "\n";
        // Built by hand, since the refused request returned none; the trailing slashes come off as
        // they do in RequestDeviceCode.
        DeviceBind b;
        b.hostURL = hub;
        while (b.hostURL.back() == '/') b.hostURL.pop_back();
        b.uid = "web-9";
        b.Code = "QV-1";
        b.secret = std::string(64, 'a');
        out += ErrText(PollOnce(b, **db, cfg_, "1.0.42", nullptr, env_)) + "\n";
        LinkParams p = PairingParams(db->get(), &cfg_, hub, env_);
        out += ErrText(LinkStart(p)) + "\n";
        p.text = "g-x";
        out += ErrText(LinkClaim(p)) + "\n";
      }
      // Appended after the eight error lines, so a single leftover row makes the text differ; "?"
      // marks a query that failed.
      auto left = (*db)->QueryText(
          "SELECT COALESCE(group_concat(name), '') FROM app_settings WHERE name LIKE 'fleet.%' OR name LIKE "
          "'identity.%'");
      out += left && *left ? **left : "?";
      (*db)->Close();
      return WriteFileAtomic(outPath, out) ? 0 : 79;
    }();
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // 77 is the child's own code for a namespace it could not get; 78 and 79, for the database and
  // the result file, count as failures.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace here";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child exit " << WEXITSTATUS(st);
  std::string want;
  for (int i = 0; i < 8; ++i) want += std::string(kPlainHTTPRefused) + "\n";
  EXPECT_EQ(*ReadFile(outPath), want);  // and no row written: no link key, no install id
}

}  // namespace
}  // namespace qv::agent
