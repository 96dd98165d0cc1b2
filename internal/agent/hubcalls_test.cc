// The binding state's hub calls (binding check, language relay, unpairing at
// uninstall) against the stand-in hub, and the explanations of the failure
// texts the transport really gives.
#include <gtest/gtest.h>

#include <map>

#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "tests/http/server.h"
#include "tests/hub/hub.h"

namespace qv::agent {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// The rows of a fully bound host. The last check lies in the year 2000, so the once-a-minute limit
// does not hold back a first RefreshBinding, and the agent UID differs from the configured
// "ini-uid", so a request shows which of the two was used.
const std::map<std::string, std::string> kBoundRows = {
    {"fleet.api_key", "k-1"},          {"fleet.agent_uid", "web-7"},  {"fleet.bound_at", "2026-03-01 10:00:00"},
    {"fleet.last_success", "s"},       {"fleet.last_error", "e"},     {"fleet.revoked_at", ""},
    {"fleet.link_key", "lk"},          {"identity.install_id", "id"}, {"fleet.bound_checked_at", "2000-01-01 00:00:00"},
};

class HubCallsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so the tests use db_ and hub_
  // without checking them again.
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    ASSERT_TRUE(db_);
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok());
    cfg_.Set("fleet", "host_url", hub_->URL());
    cfg_.Set("fleet", "agent_uid", "ini-uid");
  }
  // Adds or overwrites the named rows and leaves the others alone. A failed ASSERT ends only this
  // helper, not the test that called it.
  void put(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) ASSERT_TRUE(config::SaveSetting(*db_, k, v));
  }
  // The names of the stored settings in one text, sorted so that it can be compared with a fixed
  // list. COALESCE turns the NULL that group_concat gives for an empty table into "".
  std::string names() {
    return Scalar(*db_, "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM app_settings ORDER BY name)");
  }
  // Declared first and so destroyed last, after the database and the hub that were given paths
  // inside it.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  std::unique_ptr<hubtest::Hub> hub_;
};

// Only {"bound": false} together with the reason "unbound" clears the binding. Another reason, a
// missing one, an HTTP error or an unreadable body keeps it, so a faulty hub cannot make a host
// forget its key.
TEST_F(HubCallsTest, RefreshBindingClearsOnlyAnUnboundAnswer) {
  struct Case {
    std::string name;
    std::string answer;  // scripted answer of GET /fleet/binding, "" for the default (bound)
    bool cleared;
  } cases[] = {
      {"bound", "", false},
      {"unbound", R"({"json": {"bound": false, "reason": "unbound"}})", true},
      {"other reason", R"({"json": {"bound": false, "reason": "suspended"}})", false},
      {"reason missing", R"({"json": {"bound": false}})", false},
      {"refused key", R"({"status": 401, "body": "no"})", false},
      {"not JSON", R"({"body": "<html>"})", false},
      {"too slow", R"({"delay": 4, "json": {"bound": false, "reason": "unbound"}})", false},
  };
  // The "too slow" answer would clear the binding if it were waited for, so its false result shows
  // that the check gives up before the four seconds are over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the full set again: a cleared binding has lost its key, and a fresh check
    // stamp left by the case before would hold back the next request.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    put(kBoundRows);
    // Wraps the case's answer into a script for the one route; the trailing braces close "routes"
    // and the script itself.
    hub_->Script(c.answer.empty() ? "" : R"({"routes": {"GET /fleet/binding": )" + c.answer + "}}");
    // One hub serves the whole loop, so requests are counted against this starting value: exactly
    // one more may arrive per case.
    const size_t before = hub_->Requests("/fleet/binding").size();
    log::Capture cap;
    EXPECT_EQ(RefreshBinding(db_.get(), cfg_, &log::Line), c.cleared);
    auto reqs = hub_->Requests("/fleet/binding");
    ASSERT_EQ(reqs.size(), before + 1);
    // The UID comes from the stored row, not from the configuration's "ini-uid".
    EXPECT_EQ(reqs.back()["headers"]["x-agent-uid"], "web-7");
    EXPECT_EQ(reqs.back()["headers"]["x-api-key"], "k-1");
    if (c.cleared) {
      // Six of the nine rows go. The link key and the install id belong to the installation rather
      // than to the binding, and the check stamp stays too.
      EXPECT_EQ(names(), "fleet.bound_checked_at fleet.link_key identity.install_id");
      EXPECT_EQ(cap.Text(), "INFO: [console] the hub no longer has this host bound to an account; local binding "
                            "cleared, web-7 can be bound again\n");
    } else {
      // The key stands for the whole binding here. Nothing is logged either, not even for the
      // refused or unreadable answers.
      EXPECT_EQ(settingValue(db_.get(), "fleet.api_key"), "k-1");
      EXPECT_EQ(cap.Text(), "");
    }
  }
}

// The hub's request count tells whether a call asked, since RefreshBinding returns false both when
// it was held back and when the hub says the host is still bound.
TEST_F(HubCallsTest, RefreshBindingAsksAtMostOnceAMinute) {
  const TimePoint t0 = Now();
  // From here on the time moves only through clock.Set, so the intervals below are exact however
  // slowly the test runs.
  FakeNow clock(t0);
  put(kBoundRows);
  // Without a database there is no key to ask with; the count of 1 below includes this call and
  // shows that it sent nothing.
  EXPECT_FALSE(RefreshBinding(nullptr, cfg_, nullptr));
  EXPECT_FALSE(RefreshBinding(db_.get(), cfg_, nullptr));
  clock.Set(t0 + std::chrono::seconds(30));
  EXPECT_FALSE(RefreshBinding(db_.get(), cfg_, nullptr));
  EXPECT_EQ(hub_->Requests("/fleet/binding").size(), 1u);
  // 61 seconds after the first request the minute is over, so the second one goes out.
  clock.Set(t0 + std::chrono::seconds(61));
  EXPECT_FALSE(RefreshBinding(db_.get(), cfg_, nullptr));
  EXPECT_EQ(hub_->Requests("/fleet/binding").size(), 2u);
  // A stamp that cannot be read, or one in the future, does not hold it back.
  for (const char* stamp : {"yesterday", "2999-01-01 00:00:00"}) {
    // The clock still stands at 61 seconds, where the request just made would hold back another.
    // Only the overwritten stamp lets each of these two calls through, which takes the count from
    // 2 to 4.
    put({{"fleet.bound_checked_at", stamp}});
    EXPECT_FALSE(RefreshBinding(db_.get(), cfg_, nullptr));
  }
  EXPECT_EQ(hub_->Requests("/fleet/binding").size(), 4u);
  // No key: nothing is asked.
  ASSERT_TRUE(Unbind(*db_));
  // An hour later the interval can no longer be what stops the request; only the missing key is
  // left as the reason.
  clock.Set(t0 + std::chrono::hours(1));
  EXPECT_FALSE(RefreshBinding(db_.get(), cfg_, nullptr));
  EXPECT_EQ(hub_->Requests("/fleet/binding").size(), 4u);
}

TEST_F(HubCallsTest, SaveConsoleLang) {
  // Saving succeeds without a binding, so a host that was never paired can still change its
  // language.
  ASSERT_TRUE(SaveConsoleLang(*db_, cfg_, nullptr, 3, "zh-Hant"));  // not bound: nothing sent
  EXPECT_TRUE(hub_->Requests().empty());
  put(kBoundRows);
  ASSERT_TRUE(SaveConsoleLang(*db_, cfg_, nullptr, 3, "zh-Hant"));
  auto reqs = hub_->Requests("/fleet/console_lang");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as text: the JSON library writes keys in sorted order without spaces, and
  // the user id stays a number.
  EXPECT_EQ(reqs[0]["body"], R"({"lang":"zh-Hant","user_id":3})");
  EXPECT_EQ(reqs[0]["headers"]["x-agent-uid"], "web-7");
  // A refusal is returned and keeps the key.
  hub_->Script(R"({"revoked": ["k-1"]})");
  auto st = SaveConsoleLang(*db_, cfg_, nullptr, 3, "en");
  ASSERT_FALSE(st);
  // The message is made of the path, the status and the hub's own text.
  EXPECT_EQ(st.error().message(), "/fleet/console_lang HTTP 401: invalid api key");
  // A 401 to this call does not unbind the host, just as it does not in RefreshBinding.
  EXPECT_EQ(settingValue(db_.get(), "fleet.api_key"), "k-1");
}

// The hub is asked first and the local rows are cleared only after it has released the host. After
// a refusal or an unreadable answer all rows stay.
TEST_F(HubCallsTest, UnpairForUninstall) {
  struct Case {
    std::string name;
    std::string answer;  // scripted answer of POST /fleet/unpair
    bool holdRow;        // a trigger keeps one binding row from being deleted
    std::string err;     // start of the error, "" for none
    std::string left;    // rows left afterwards
  } cases[] = {
      {"released", "", false, "", "fleet.bound_checked_at fleet.link_key identity.install_id"},
      {"refused", R"({"status": 403, "body": "not yours"})", false, "/fleet/unpair HTTP 403: not yours", ""},
      {"fails", R"({"status": 502})", false, "/fleet/unpair HTTP 502: ", ""},
      {"unreadable answer", R"({"body": "ok"})", false, "/fleet/unpair: the hub's answer is not JSON", ""},
      {"released, local clearing fails", "", true, "row is held",
       "fleet.bound_checked_at fleet.last_error fleet.last_success fleet.link_key fleet.revoked_at "
       "identity.install_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger must go before the DELETE below, which it would otherwise abort.
    ASSERT_TRUE(db_->Exec("DROP TRIGGER IF EXISTS hold"));
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    put(kBoundRows);
    const std::string before = names();
    if (c.holdRow) {
      // Aborts only the deletion of this one row. The key, the agent UID and the binding time are
      // gone all the same, so clearing is not all or nothing.
      ASSERT_TRUE(db_->Exec("CREATE TRIGGER hold BEFORE DELETE ON app_settings WHEN old.name = 'fleet.last_success' "
                            "BEGIN SELECT RAISE(ABORT, 'row is held'); END"));
    }
    hub_->Script(c.answer.empty() ? "" : R"({"routes": {"POST /fleet/unpair": )" + c.answer + "}}");
    UnpairResult r = UnpairForUninstall(*db_, cfg_, &log::Line);
    EXPECT_TRUE(r.Attempted);
    EXPECT_EQ(r.AgentUID, "web-7");
    EXPECT_EQ(r.HostURL, hub_->URL());
    // Set only when the hub released the host but the local rows could not be cleared; a refusal
    // by the hub shows in Err alone.
    EXPECT_EQ(r.UnbindFailed, c.holdRow);
    if (c.err.empty()) {
      // Err is a status that reads as true on success, so true means no error.
      EXPECT_TRUE(r.Err);
    } else {
      ASSERT_FALSE(r.Err);
      EXPECT_NE(r.Err.error().message().find(c.err), std::string::npos) << r.Err.error().message();
    }
    // An empty "left" stands for no change: all nine rows are still there.
    EXPECT_EQ(names(), c.left.empty() ? before : c.left);
    auto req = hub_->Requests("/fleet/unpair").back();
    EXPECT_EQ(req["body"], R"({"reason":"uninstall"})");
    // The request carried the key, so it was sent before the local key was deleted.
    EXPECT_EQ(req["headers"]["x-api-key"], "k-1");
  }
}

// explainEnrollError over texts the transport really gives.
TEST_F(HubCallsTest, ExplanationsOfRealFailures) {
  // The three answers are used up in turn by the three posts below, so the order of those posts
  // matters.
  hub_->Script(R"({"routes": {"POST /fleet/events": [{"status": 401}, {"status": 429}, {"status": 500, "body": "x"}]}})");
  Uplink u = Uplink::New(db_.get(), &cfg_, "", nullptr);
  // A post that unexpectedly succeeds gives "", which the loop below reports as a failure.
  auto text = [](const qv::Status& st) { return st ? std::string() : st.error().message(); };
  const std::string e401 = text(u.post("/fleet/events", "", "", {}, nullptr));
  const std::string e429 = text(u.post("/fleet/events", "", "", {}, nullptr));
  const std::string e500 = text(u.post("/fleet/events", "", "", {}, nullptr));
  config::Config closed;
  closed.Set("fleet", "host_url", httptest::Server::ClosedURL());
  const std::string refused = text(Uplink::New(db_.get(), &closed, "", nullptr).post("/x", "", "", {}, nullptr));
  httpc::Options quick;
  // Far below the two seconds the scripted answer is delayed, so the request has to time out.
  quick.timeout = std::chrono::milliseconds(300);
  hub_->Script(R"({"routes": {"GET /slow": {"delay": 2}}})");
  auto slow = httpc::Get(hub_->URL() + "/slow", quick);
  const std::string timeout = slow ? "" : slow.error().message();
  hubtest::Certs certs = hubtest::MakeCerts(dir_.File("certs"));
  ASSERT_EQ(certs.error, "");
  hubtest::Options o;
  o.cert = certs.cert;
  o.key = certs.key;
  // A second hub speaking HTTPS with a certificate made just now, which the client has no reason
  // to trust.
  hubtest::Hub tls(dir_.File("tls"), o);
  ASSERT_TRUE(tls.ok());
  config::Config tlsCfg;
  tlsCfg.Set("fleet", "host_url", tls.URL());
  const std::string untrusted = text(Uplink::New(db_.get(), &tlsCfg, "", nullptr).post("/x", "", "", {}, nullptr));

  // Two of the texts are written out by hand, the unresolved name and the "dial tcp" timeout; the
  // others come from the calls above. A text without an explanation, such as that of the 500, is
  // passed through unchanged.
  struct Case {
    std::string err;
    std::string want;
  } cases[] = {
      {e401, "Hub 不接受這台主機的憑證（可能已被停用或撤銷），請重新綁定"},
      {e429, "嘗試次數過多，請稍候再試"},
      {"post https://hub.test/fleet/events: no such host: Could not resolve host: hub.test",
       "找不到該 Hub 位址，請確認網址是否正確"},
      {refused, "無法連線到 Hub，請確認網路與位址（本機防護不受影響）"},
      {timeout, "無法連線到 Hub，請確認網路與位址（本機防護不受影響）"},
      {"dial tcp: i/o timeout", "無法連線到 Hub，請確認網路與位址（本機防護不受影響）"},
      {untrusted, "Hub 的 HTTPS 憑證無法驗證：" + tail(untrusted)},
      {e500, e500},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.err.empty());
    EXPECT_EQ(explainEnrollError(c.err), c.want) << c.err;
  }
  // The tail starts after the last ": ", so it holds no further separator.
  EXPECT_EQ(tail(untrusted).find(": "), std::string::npos);
  EXPECT_FALSE(tail(untrusted).empty());

  // RecordFailure stores the explanation, RecordSuccess clears it.
  RecordFailure(*db_, Fail(e401));
  EXPECT_EQ(settingValue(db_.get(), "fleet.last_error"), cases[0].want);
  // An empty status is a success and must leave the stored explanation as it is.
  RecordFailure(*db_, {});
  EXPECT_EQ(settingValue(db_.get(), "fleet.last_error"), cases[0].want);
  RecordSuccess(*db_);
  EXPECT_EQ(settingValue(db_.get(), "fleet.last_error"), "");
  EXPECT_FALSE(settingValue(db_.get(), "fleet.last_success").empty());
}

// Text that ends in the separator is returned whole, because cutting there would leave nothing to
// show.
TEST(Explain, Tail) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a: b: c", "c"}, {"no separator", "no separator"}, {"ends: ", "ends: "}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(tail(c.in), c.want) << c.in;
}

TEST(HubURL, PlainHTTPOnlyToThisMachine) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://hub.example", true},       {"HTTPS://hub.example", true},     {"http://127.0.0.1:8080", true},
      {"http://127.8.0.1", true},          {"http://[::1]:80/base", true},    {"http://localhost:9/x", true},
      {"http://hub.example", false},       {"http://10.0.0.5:8443", false},   {"http://127.0.0.1.evil.test", false},
      {"http://user@127.0.0.1", true},     {"http://127.0.0.1@evil.test", false}, {"ftp://127.0.0.1", false},
      {"hub.example", false},              {"", false},
  };
  for (const auto& c : cases) {
    auto st = CheckHubURLSafe(c.url);
    EXPECT_EQ(bool(st), c.ok) << c.url;
    if (!st) {
      // One text serves for each refusal, also for another scheme or none.
      EXPECT_EQ(st.error().message(), kPlainHTTPRefused);
    }
  }
}

}  // namespace
}  // namespace qv::agent
