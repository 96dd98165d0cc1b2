// The email channel against the SMTP stand-in (tests/smtp/standin.py) on
// 127.0.0.1 and ::1, with certificates made for the test.
#include <gtest/gtest.h>

#include <regex>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/notify/email.h"
#include "internal/notify/notify.h"
#include "internal/notify/testutil.h"
#include "internal/store/testutil.h"
#include "tests/smtp/standin.h"

namespace qv::notify {
namespace {

using store::testing::TempDir;
using testing::MapGetter;
using nlohmann::json;

// A decoded part as the notifier wrote it: quoted-printable hard breaks are
// CRLF on the wire and come back as such.
std::string unCRLF(const json& content) {
  // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb". A lone CR stays, so it
  // would still show up in a comparison with the text that was sent.
  std::string s = content.get<std::string>(), out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

class EmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new smtptest::Suite(); }
  static void TearDownTestSuite() { delete suite_; }
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the tests need no check of
    // their own that the suite came up.
    if (!suite_->why.empty()) GTEST_SKIP() << suite_->why;
  }

  std::unique_ptr<smtptest::Standin> start(smtptest::StandinOptions o) {
    // Certificates are filled in only when the caller gave none, which lets a test present a bad
    // one. The modes "plain" and "silent" get none.
    if (o.cert.empty() && o.mode != "plain" && o.mode != "silent") {
      o.cert = certs_->local;
      o.key = certs_->localKey;
    }
    auto s = std::make_unique<smtptest::Standin>(dir_.path(), o);
    EXPECT_TRUE(s->ok()) << "the SMTP stand-in did not start";
    return s;
  }

  // A notifier whose email channel points at host:port.
  std::unique_ptr<Notifier> notifier(const std::string& host, const std::string& port,
                                     std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {
        {"notify.channels", "email"}, {"email.smtp_host", host},  {"email.smtp_port", port},
        {"email.from", "qv@example.test"}, {"email.to", "ops@example.test, second@example.test"},
        {"notify.host_label", "web1"}, {"map.home_ip", "203.0.113.5"},
    };
    for (auto& [k, v] : extra) m[k] = v;
    Env env;
    env.smtpCAFile = certs_->ca;
    return Notifier::NewFromGetter(MapGetter(m), env);
  }

  static std::vector<std::string> verbs(const json& session) {
    std::vector<std::string> out;
    for (const auto& c : session["commands"]) out.push_back(c["verb"].get<std::string>());
    return out;
  }

  static smtptest::Suite* suite_;
  // This initializer reads suite_ whenever a fixture is built. That works because gtest calls
  // SetUpTestSuite before it constructs the first one; the pointer is borrowed from the suite.
  const smtptest::Certs* certs_ = &suite_->certs;
  TempDir dir_;
};

smtptest::Suite* EmailTest::suite_ = nullptr;

TEST_F(EmailTest, StartTLSThenPlainAuthAndOneMessageForAllRecipients) {
  auto srv = start({.mode = "starttls", .user = "mailer", .password = "s3cret pass"});
  auto n = notifier("127.0.0.1", srv->port(), {{"email.username", "mailer"}, {"email.password", "s3cret pass"}});
  ASSERT_TRUE(n->Enabled());
  ASSERT_TRUE(n->SendText("Quorvane 封鎖通知\nline <b> & 'q'\n")) << "send failed";
  auto sessions = srv->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const json& s = sessions[0];
  // EHLO comes twice because what the server announced before TLS no longer counts after it. One
  // MAIL with two RCPT and one DATA shows a single message going to both recipients.
  EXPECT_EQ(verbs(s), (std::vector<std::string>{"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "DATA",
                                                 "QUIT"}));
  EXPECT_EQ(s["commands"][0]["arg"], "localhost");
  EXPECT_FALSE(s["commands"][0]["tls"].get<bool>());
  // Commands 0 and 1 are the first EHLO and STARTTLS; from the second EHLO on, AUTH included,
  // everything must arrive encrypted.
  for (size_t i = 2; i < s["commands"].size(); ++i) EXPECT_TRUE(s["commands"][i]["tls"].get<bool>()) << i;
  EXPECT_EQ(s["auth"]["mechanism"], "PLAIN");
  EXPECT_EQ(s["auth"]["login"], "mailer");
  EXPECT_EQ(s["auth"]["password"], "s3cret pass");
  EXPECT_EQ(s["mail_from"], "qv@example.test");
  EXPECT_EQ(s["rcpt_to"], json::array({"ops@example.test", "second@example.test"}));
}

TEST_F(EmailTest, NoUserMeansNoAuth) {
  auto srv = start({.mode = "starttls"});
  auto n = notifier("127.0.0.1", srv->port());
  ASSERT_TRUE(n->SendText("hello"));
  auto sessions = srv->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto v = verbs(sessions[0]);
  EXPECT_EQ(std::count(v.begin(), v.end(), "AUTH"), 0);
  EXPECT_TRUE(sessions[0]["auth"].is_null());
}

TEST_F(EmailTest, MessageReadByAMIMEParser) {
  auto srv = start({.mode = "starttls"});
  auto n = notifier("127.0.0.1", srv->port(),
                    {{"email.from_name", "守衛 Quorvane"},
                     {"email.reply_to", " admin@example.test "},
                     {"email.unsubscribe", "<mailto:u@example.test>, https://example.test/u"}});
  // Each piece aims at one encoding rule: non-ASCII text, HTML special characters, a blank at the
  // end of a line, and a run of 120 characters that quoted-printable has to fold.
  const std::string text = "Quorvane 封鎖通知（2024-03-05 08:00:00）\nx <b>bold</b> & \"q\" 'a'\ntrailing space \n" +
                           std::string(120, 'z') + "\n";
  ASSERT_TRUE(n->SendText(text));
  auto sessions = srv->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const json& s = sessions[0];
  ASSERT_TRUE(s.contains("parsed")) << s.dump();
  std::vector<std::string> names;
  std::map<std::string, std::string> h;
  for (const auto& kv : s["parsed"]["headers"]) {
    names.push_back(kv[0].get<std::string>());
    h[kv[0].get<std::string>()] = kv[1].get<std::string>();
  }
  // The names are compared as a list, so a changed order or a repeated header fails here; the map
  // alone would keep just the last value of a repeated name.
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Reply-To", "List-Unsubscribe", "Subject", "Date",
                                              "Message-ID", "MIME-Version", "Content-Type"}));
  EXPECT_EQ(h["From"], "守衛 Quorvane <qv@example.test>");
  EXPECT_EQ(h["To"], "ops@example.test, second@example.test");
  EXPECT_EQ(h["Reply-To"], "admin@example.test");
  EXPECT_EQ(h["List-Unsubscribe"], "<mailto:u@example.test>, <https://example.test/u>");
  // The body sent starts with a "Host: " line, which SubjectOf passes over. The subject is
  // therefore the first line of the text, with the host identity appended because that line
  // doesn't mention it.
  EXPECT_EQ(h["Subject"], "Quorvane 封鎖通知（2024-03-05 08:00:00） — web1 (203.0.113.5)");
  EXPECT_TRUE(std::regex_match(h["Message-ID"], std::regex("<[0-9a-f]{32}@example\\.test>"))) << h["Message-ID"];
  EXPECT_TRUE(std::regex_match(h["Date"], std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << h["Date"];
  EXPECT_TRUE(std::regex_match(h["Content-Type"],
                               std::regex(R"(multipart/alternative; boundary="quorvane-[0-9a-f]{32}")")))
      << h["Content-Type"];

  const std::string raw = s["raw"].get<std::string>();
  // The parsed headers hold decoded text, so only the raw message can show that the subject
  // travelled as an encoded word.
  EXPECT_NE(raw.find("\r\nSubject: =?utf-8?q?"), std::string::npos);
  // Looks at every LF in the raw message; the ASSERT ends the test at the first bare one, so a
  // broken message gives one failure and not one per line.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      ASSERT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
  // 998 is the most characters RFC 5322 allows on a line, the CRLF not counted.
  for (const auto& line : Split(raw, "\r\n")) EXPECT_LE(line.size(), 998u);

  const auto& parts = s["parsed"]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  // The notifier puts the host line and an empty line before the text. The comparison is exact, so
  // the blank after "trailing space" has to survive the transfer.
  const std::string body = "Host: web1 (203.0.113.5)\n\n" + text;
  EXPECT_EQ(parts[0]["content_type"], "text/plain");
  EXPECT_EQ(parts[0]["cte"], "quoted-printable");
  EXPECT_EQ(parts[0]["charset"], "utf-8");
  EXPECT_EQ(unCRLF(parts[0]["content"]), body);
  EXPECT_EQ(parts[1]["content_type"], "text/html");
  const std::string html = unCRLF(parts[1]["content"]);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the same
  // idiom checks error prefixes below.
  EXPECT_EQ(html.rfind("<div style=\"font-family:'Segoe UI','Microsoft JhengHei',sans-serif;font-size:14px;line-height:1.6\">", 0), 0u) << html;
  EXPECT_NE(html.find("x &lt;b&gt;bold&lt;/b&gt; &amp; &#34;q&#34; &#39;a&#39;<br>\n"), std::string::npos) << html;
  EXPECT_EQ(html.find("<b>"), std::string::npos);
}

TEST_F(EmailTest, ServerWithoutSTARTTLSGetsNothing) {
  auto srv = start({.mode = "plain", .user = "mailer", .password = "pw"});
  // A user and password are set so that an attempt to log in without TLS would appear as AUTH
  // among the verbs, which the loop below doesn't accept.
  auto n = notifier("127.0.0.1", srv->port(), {{"email.username", "mailer"}, {"email.password", "pw"}});
  auto s = n->SendText("hello");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "email: smtp server offers no TLS — refusing cleartext send");
  for (const auto& session : srv->Sessions(1, std::chrono::milliseconds(500))) {
    for (const auto& v : verbs(session)) EXPECT_TRUE(v == "EHLO" || v == "STARTTLS" || v == "QUIT") << v;
    EXPECT_FALSE(session.contains("raw"));
  }
}

TEST_F(EmailTest, CertificateMustMatchTheHostAndChainToTrustedRoots) {
  struct Case {
    const char* name;
    std::string cert, key;
  } cases[] = {
      {"other name", certs_->other, certs_->otherKey},
      {"self-signed", certs_->self, certs_->selfKey},
  };
  // Both certificates have to fail during STARTTLS, before AUTH or MAIL, so neither the password
  // nor the sender's address reaches a server that couldn't prove its identity.
  for (const auto& c : cases) {
    auto srv = start({.mode = "starttls", .cert = c.cert, .key = c.key, .user = "u", .password = "pw"});
    auto n = notifier("127.0.0.1", srv->port(), {{"email.username", "u"}, {"email.password", "pw"}});
    auto s = n->SendText("hello");
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message().rfind("email: starttls: ", 0), 0u) << c.name << ": " << s.error().message();
    for (const auto& session : srv->Sessions(1, std::chrono::milliseconds(500))) {
      auto v = verbs(session);
      EXPECT_EQ(std::count(v.begin(), v.end(), "AUTH"), 0) << c.name;
      EXPECT_EQ(std::count(v.begin(), v.end(), "MAIL"), 0) << c.name;
    }
  }
}

TEST_F(EmailTest, Port465IsTLSFromTheFirstByte) {
  // The port can't be swapped for a free one: smtpSend chooses TLS from the first byte by the port
  // being "465", and binding a port below 1024 normally takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "port 465 needs root";
  auto srv = std::make_unique<smtptest::Standin>(
      dir_.path(), smtptest::StandinOptions{.port = 465, .mode = "implicit", .cert = certs_->local,
                                            .key = certs_->localKey, .user = "u", .password = "pw"});
  if (!srv->ok()) GTEST_SKIP() << "port 465 is taken on this host";
  auto n = notifier("127.0.0.1", "465", {{"email.username", "u"}, {"email.password", "pw"}});
  ASSERT_TRUE(n->SendText("hello"));
  auto sessions = srv->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto v = verbs(sessions[0]);
  EXPECT_EQ(std::count(v.begin(), v.end(), "STARTTLS"), 0);
  for (const auto& c : sessions[0]["commands"]) EXPECT_TRUE(c["tls"].get<bool>());
  EXPECT_EQ(sessions[0]["auth"]["login"], "u");
}

TEST_F(EmailTest, IPv6HostInBrackets) {
  auto srv = start({.host = "::1", .mode = "starttls"});
  if (!srv->ok()) GTEST_SKIP() << "no IPv6 loopback here";
  // The setting holds the bare address, without brackets; its colons must not be confused with the
  // one that separates host and port.
  auto n = notifier("::1", srv->port());
  ASSERT_TRUE(n->SendText("hello")) << "send over ::1 failed";
  EXPECT_EQ(srv->Sessions().size(), 1u);
}

TEST_F(EmailTest, RefusedSecondRecipientStopsBeforeData) {
  auto srv = start({.mode = "starttls", .refuse = {"second@example.test"}});
  auto n = notifier("127.0.0.1", srv->port());
  auto s = n->SendText("hello");
  ASSERT_FALSE(s);
  // The error names the refused address, so an operator can tell which entry of email.to to
  // correct.
  EXPECT_EQ(s.error().message().rfind("email: smtp rcpt second@example.test: ", 0), 0u) << s.error().message();

  auto sessions = srv->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  auto v = verbs(sessions[0]);
  // The first recipient was accepted, yet no DATA may follow: delivery is all or nothing, and one
  // refusal means nobody gets the message.
  EXPECT_EQ(std::count(v.begin(), v.end(), "DATA"), 0);
  EXPECT_FALSE(sessions[0].contains("raw"));
}

TEST_F(EmailTest, WrongPasswordIsAnAuthErrorWithoutThePassword) {
  auto srv = start({.mode = "starttls", .user = "mailer", .password = "right"});
  // Capturing starts before the notifier is built, so log lines from reading the settings are
  // covered as well as the warning that send writes on failure.
  log::Capture cap;
  auto n = notifier("127.0.0.1", srv->port(), {{"email.username", "mailer"}, {"email.password", "Wr0ngPassw0rd"}});
  auto s = n->SendText("hello");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("email: smtp auth: ", 0), 0u) << s.error().message();
  EXPECT_EQ(s.error().message().find("Wr0ngPassw0rd"), std::string::npos);
  // send logs the text of the error it returns, so a password inside that error would end up in
  // the log too.
  EXPECT_FALSE(cap.Contains("Wr0ngPassw0rd"));

}

TEST_F(EmailTest, UserSetButNoAuthOfferedSendsNoMessage) {
  auto srv = start({.mode = "starttls", .noAuth = true});
  auto n = notifier("127.0.0.1", srv->port(), {{"email.username", "mailer"}, {"email.password", "pw"}});
  auto s = n->SendText("hello");
  ASSERT_FALSE(s);
  // With a user configured, a server that offers no AUTH is an error; the message is not sent
  // without a login instead.
  EXPECT_EQ(s.error().message(), "email: smtp auth: server offers no AUTH");
  for (const auto& session : srv->Sessions(1, std::chrono::milliseconds(500))) {
    auto v = verbs(session);
    EXPECT_EQ(std::count(v.begin(), v.end(), "DATA"), 0);
    EXPECT_FALSE(session.contains("raw"));
  }
}

TEST_F(EmailTest, ServerThatNeverGreetsTimesOut) {
  auto srv = start({.mode = "silent"});
  EmailSettings es;
  es.host = "127.0.0.1";
  es.port = srv->port();
  es.from = "qv@example.test";
  auto started = std::chrono::steady_clock::now();
  // smtpSend is called directly so that the test can pass its own limit, 2 seconds instead of the
  // default 30.
  auto s = smtpSend(es, {"ops@example.test"}, "Subject: x\r\n\r\nx\r\n", certs_->ca, std::chrono::seconds(2));
  ASSERT_FALSE(s);
  // There is no "email: " in front here, unlike in the tests that use SendText: that prefix is the
  // channel name, which Notifier::send adds.
  EXPECT_EQ(s.error().message().rfind("smtp handshake: ", 0), 0u) << s.error().message();
  // Ten seconds leaves room for a slow machine but stays under the default limit of 30, so a limit
  // that was ignored would still fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST_F(EmailTest, NothingListeningIsADialError) {
  EmailSettings es;
  es.host = "127.0.0.1";
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails and no SMTP is spoken.
  es.port = "1";
  es.from = "qv@example.test";
  auto s = smtpSend(es, {"ops@example.test"}, "x", certs_->ca);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("smtp dial: ", 0), 0u) << s.error().message();
}

TEST_F(EmailTest, SendTextToRecordsTheDirectSend) {
  struct Rec : Recorder {
    std::vector<Entry> got;
    void RecordNotification(const Entry& e) override { got.push_back(e); }
  };
  auto rec = std::make_shared<Rec>();
  auto srv = start({.mode = "starttls"});
  // Without channels SendText has nowhere to send, but SendTextTo needs only the SMTP host and the
  // sender, so the direct send below still works.
  auto n = notifier("127.0.0.1", srv->port(), {{"notify.channels", ""}});
  n->WithRecorder(rec);
  ASSERT_FALSE(n->Enabled());
  ASSERT_TRUE(n->SendTextTo({" a@example.test ", "", "b@example.test"}, "Report\nbody"));
  auto sessions = srv->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["rcpt_to"], json::array({"a@example.test", "b@example.test"}));
  EXPECT_EQ(unCRLF(sessions[0]["parsed"]["parts"][0]["content"]), "Report\nbody");  // no Host: line

  EXPECT_EQ(n->SendTextTo({" ", ""}, "x").error().message(), "no recipient");
  // This notifier has a host but no from address. It shares rec with the first one, so its failed
  // attempt becomes the third entry.
  auto none = Notifier::NewFromGetter(MapGetter({{"email.smtp_host", "h"}}));
  none->WithRecorder(rec);
  EXPECT_EQ(none->SendTextTo({"a@example.test"}, "x").error().message(),
            "no SMTP configured: set [email] smtp_host and from");
  // One entry per call, refused ones included: the delivery, the call with only blank recipients,
  // and the one without SMTP settings.
  ASSERT_EQ(rec->got.size(), 3u);
  // The subject carries the host identity although the body has no host line. The recipients are
  // recorded trimmed, with the empty one gone.
  EXPECT_EQ(rec->got[0], (Entry{"message", "email", "a@example.test, b@example.test", "Report — web1 (203.0.113.5)",
                                "Report\nbody", true, ""}));
  EXPECT_EQ(rec->got[1].Target, "");
  EXPECT_EQ(rec->got[1].Err, "no recipient");
  EXPECT_FALSE(rec->got[2].OK);
}

// ---- the message's building blocks ----

TEST(EmailParts, FormatFrom) {
  // A name equal to the address once trimmed adds nothing and is dropped. Quotes and backslashes
  // inside a quoted name get a backslash, while a non-ASCII name becomes an encoded word, which
  // stands without quotes.
  struct Case {
    const char* addr;
    const char* name;
    const char* want;
  } cases[] = {
      {"a@x.test", "", "a@x.test"},
      {"a@x.test", "  a@x.test ", "a@x.test"},
      {"a@x.test", "Quorvane", "\"Quorvane\" <a@x.test>"},
      {"a@x.test", "Say \"hi\" \\o/", "\"Say \\\"hi\\\" \\\\o/\" <a@x.test>"},
      {"a@x.test", "守衛", "=?utf-8?q?=E5=AE=88=E8=A1=9B?= <a@x.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFrom(c.addr, c.name), c.want) << c.name;
}

TEST(EmailParts, FormatUnsubscribe) {
  // Entries already in angle brackets stay as they are, a bare URL gets them, and the empty entry
  // after the last comma disappears. Separators alone give an empty value.
  EXPECT_EQ(formatUnsubscribe("<mailto:u@x.test>, https://x.test/u ,"), "<mailto:u@x.test>, <https://x.test/u>");
  EXPECT_EQ(formatUnsubscribe(" , "), "");
}

TEST(EmailParts, HeaderTextEncoding) {
  EXPECT_EQ(encodeHeaderText("Plain subject\twith tab"), "Plain subject\twith tab");
  // In Q encoding a space is written "_", so a real underscore has to become =5F; "?" becomes =3F
  // because it would otherwise end the word.
  EXPECT_EQ(encodeHeaderText("é a_b?"), "=?utf-8?q?=C3=A9_a=5Fb=3F?=");
  // Long texts become several words of at most 75 characters, never
  // splitting a character.
  std::string enc = encodeHeaderText(std::string(40, 'x') + "封鎖通知封鎖通知封鎖通知");
  for (const auto& w : Split(enc, " ")) {
    EXPECT_LE(w.size(), 75u) << w;
    EXPECT_TRUE(HasPrefix(w, "=?utf-8?q?") && HasSuffix(w, "?=")) << w;
  }
}

TEST(EmailParts, QuotedPrintable) {
  // A blank or tab is escaped only at the end of a line or of the text. CRLF, a lone CR and a lone
  // LF each become one CRLF. Of 80 letters, 75 fit beside the "=" of the soft break, which fills
  // the limit of 76.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a=b", "a=3Db"},
      {"x \ny\t", "x=20\r\ny=09"},
      {"one\r\ntwo\rthree", "one\r\ntwo\r\nthree"},
      {"é", "=C3=A9"},
      {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
      {"end\n", "end\r\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    writeQuotedPrintable(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
  std::string out;
  // These bytes are not valid UTF-8, so there is no character boundary to break at, and lines must
  // be folded all the same. Each byte takes three characters: 25 of them and the "=" make exactly
  // 76.
  writeQuotedPrintable(out, std::string(300, '\xe5'));
  for (const auto& line : Split(out, "\r\n")) EXPECT_LE(line.size(), 76u);
}

TEST(EmailParts, MessageIDNeedsADomain) {
  EXPECT_FALSE(messageID("nodomain"));
  EXPECT_FALSE(messageID("trailing@"));
  // The domain is what follows the last "@", here "mail.example.test"; an address with nothing
  // after it counts as having no domain.
  auto id = messageID("a@b@mail.example.test");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("<[0-9a-f]{32}@mail\\.example\\.test>"))) << *id;

  // A missing Message-ID doesn't stop the message: the header is left out and the others are still
  // written. Empty reply-to and unsubscribe values likewise leave no empty header behind.
  auto m = buildEmailMessage({"nodomain", {"ops@x.test"}, "s", "t", "Q", "", ""});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->find("Message-ID:"), std::string::npos);
  EXPECT_NE(m->find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_EQ(m->find("Reply-To:"), std::string::npos);
  EXPECT_EQ(m->find("List-Unsubscribe:"), std::string::npos);
}

TEST(EmailParts, LineBreaksInAddressesAreRefused) {
  // Written as it stands, this recipient would end the To line and start a Bcc header of its own.
  // The whole message is refused; the line break is not just stripped.
  auto m = buildEmailMessage({"a@x.test", {"ops@x.test\r\nBcc: evil@x.test"}, "s", "t", "", "", ""});
  ASSERT_FALSE(m);
  Notifier::NewFromGetter(MapGetter({}));  // the catalog and curl need nothing more
}

}  // namespace
}  // namespace qv::notify
