// The settings page over a real database: effective values, the save's rules
// and its all-or-nothing write, the password that never leaves, the language
// cookie, the test notice through local syslog and SMTP stand-ins, and
// unbinding.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/syslogsink/testlistener.h"
#include "internal/web/settings.h"
#include "internal/web/testutil.h"
#include "tests/smtp/standin.h"

namespace qv::web {
namespace {

using store::testing::Scalar;
using testing::Console;
using testing::Has;
using testing::Location;
using testing::SettingOf;

// A console whose notifiers reach only the syslog socket in its own folder.
struct Site {
  // The order of the members matters: the listener needs the folder's path to open its socket, and
  // the console, declared last, is destroyed first, while that socket and folder still exist.
  store::testing::TempDir sockDir;
  syslogsink::testing::Listener syslog{sockDir.File("log")};
  std::unique_ptr<Console> c;
  explicit Site(std::function<void(config::Config&)> more = nullptr, std::string smtpCA = "") {
    EXPECT_TRUE(syslog.ok());
    c = std::make_unique<Console>("", std::move(more), nullptr, false, [&](Env& env) {
      env.notify.syslogPaths = {syslog.path()};
      env.notify.smtpCAFile = smtpCA;
    });
  }
  // The form comes in by value, so the token lands in a copy and a caller can change its own form
  // and save again. The form must not already carry a csrf_token, because Params is a multimap and
  // emplace would add a second one.
  httplib::Result save(const testing::Console::Signed& s, httplib::Params form) {
    form.emplace("csrf_token", s.session->CSRFToken);
    return c->Post("/settings_save", form, s.cookie);
  }
};

// The fields of a full form as the page posts them.
httplib::Params fullForm() {
  // The spaces around some values are deliberate: the save trims the host label, SMTP host, user
  // name and sender, while " p w " must reach the database unchanged. There is no email_enabled
  // here, as a browser posts nothing for an unticked box; tests that want email add it.
  return {{"lang", "en"},          {"host_label", " web-1 "}, {"min_severity", "high"}, {"max_per_pass", "12"},
          {"batch_hours", "6"},    {"daily_summary_hour", "7"}, {"smtp_host", " mail.test "}, {"smtp_port", "465"},
          {"username", " u "},     {"from", " qv@x.test "}, {"to", "a@x.test, b@x.test"}, {"password", " p w "}};
}

// Runs settingsRows alone, without a console or database, so each case sees just the rows a form
// would produce. A case lists only the fields it is about, and the others read as empty.
TEST(Settings, SaveRules) {
  // An out-of-range or unreadable value takes a fixed fallback, not the nearest bound: 25 batch
  // hours gives 0 although 24 is accepted, and port 65536 gives 587. Severity is matched by exact
  // case, so HIGH falls back to medium.
  struct Case {
    std::string name;
    std::map<std::string, std::string> fields;
    std::map<std::string, std::string> want;  // rows checked
  } cases[] = {
      {"0 lines per notice", {{"max_per_pass", "0"}}, {{"notify.max_per_pass", "30"}}},
      {"lines trimmed", {{"max_per_pass", " 5 "}}, {{"notify.max_per_pass", "5"}}},
      {"25 batch hours", {{"batch_hours", "25"}}, {{"notify.batch_hours", "0"}}},
      {"24 batch hours", {{"batch_hours", "24"}}, {{"notify.batch_hours", "24"}}},
      {"summary off", {{"daily_summary_hour", "-1"}}, {{"notify.daily_summary_hour", "-1"}}},
      {"summary -2", {{"daily_summary_hour", "-2"}}, {{"notify.daily_summary_hour", "8"}}},
      {"summary text", {{"daily_summary_hour", "eight"}}, {{"notify.daily_summary_hour", "8"}}},
      {"port 0", {{"smtp_port", "0"}}, {{"email.smtp_port", "587"}}},
      {"port 65536", {{"smtp_port", "65536"}}, {{"email.smtp_port", "587"}}},
      {"port 465", {{"smtp_port", "465"}}, {{"email.smtp_port", "465"}}},
      {"severity in capitals", {{"min_severity", "HIGH"}}, {{"notify.min_severity", "medium"}}},
      {"severity low", {{"min_severity", "low"}}, {{"notify.min_severity", "low"}}},
      {"language", {{"lang", "zh-TW"}}, {{"console.lang", "zh-Hant"}}},
      {"language unknown", {{"lang", "fr"}}, {{"console.lang", "en"}}},
      {"label trimmed", {{"host_label", "  web  "}}, {{"notify.host_label", "web"}}},
      {"email box", {{"email_enabled", "1"}, {"smtp_host", "m"}, {"from", "f"}, {"to", "t"}},
       {{"notify.channels", "syslog,email"}}},
      {"email box not exactly 1", {{"email_enabled", "on"}}, {{"notify.channels", "syslog"}}},
      {"no password typed", {}, {{"email.password", "<none>"}}},
      {"password untrimmed", {{"password", " s3 "}}, {{"email.password", " s3 "}}},
  };
  for (const auto& cs : cases) {
    auto field = [&](std::string_view name) {
      auto it = cs.fields.find(std::string(name));
      return it == cs.fields.end() ? std::string() : it->second;
    };
    // The second argument is the channel list the save starts from. With "syslog" a ticked box
    // gives "syslog,email" and any value other than "1" leaves "syslog".
    const settingsSave s = settingsRows(field, "syslog");
    ASSERT_EQ(s.failure, "") << cs.name;
    std::map<std::string, std::string> rows(s.rows.begin(), s.rows.end());
    for (const auto& [name, want] : cs.want) {
      auto it = rows.find(name);
      EXPECT_EQ(it == rows.end() ? "<none>" : it->second, want) << cs.name << ": " << name;
    }
  }
  // Each required address in turn is replaced by two spaces while the other two stay filled, so
  // the failure can come only from that field, and blanks must count as missing.
  for (std::string missing : {"smtp_host", "from", "to"}) {
    std::map<std::string, std::string> f = {{"email_enabled", "1"}, {"smtp_host", "m"}, {"from", "f"}, {"to", "t"}};
    f[missing] = "  ";
    // operator[] returns an empty text for a name the map lacks, so fields outside this case read
    // as not filled in.
    const settingsSave s = settingsRows([&](std::string_view n) { return f[std::string(n)]; }, "");
    EXPECT_EQ(s.failure, "啟用 Email 通知需填寫 SMTP 主機、寄件位址與收件位址") << missing;
    // A refused form must hand back no rows, so that a caller has nothing it could store by
    // mistake.
    EXPECT_TRUE(s.rows.empty()) << missing;
  }
}

// With neither config values nor rows, the page must show the built-in defaults. The min and max
// attributes are part of the match, so changing a field's range in the page breaks this test too.
TEST(Settings, EmptyDatabaseShowsTheDefaults) {
  Site u;
  auto s = u.c->SignIn();
  auto r = u.c->Get("/settings", s.cookie);
  ASSERT_EQ(r->status, 200);
  EXPECT_TRUE(Has(r, "<option value=\"medium\" selected>"));
  EXPECT_TRUE(Has(r, "name=\"max_per_pass\" form=\"settings-form\" min=\"1\" max=\"100\" value=\"30\""));
  EXPECT_TRUE(Has(r, "name=\"batch_hours\" form=\"settings-form\" min=\"0\" max=\"24\" value=\"24\""));
  EXPECT_TRUE(Has(r, "name=\"daily_summary_hour\" form=\"settings-form\" min=\"-1\" max=\"23\" value=\"8\""));
  EXPECT_TRUE(Has(r, "name=\"smtp_port\" form=\"settings-form\" min=\"1\" max=\"65535\" value=\"587\""));
  EXPECT_TRUE(Has(r, "placeholder=\"App Password\""));
  EXPECT_FALSE(Has(r, "name=\"email_enabled\" value=\"1\" form=\"settings-form\" checked"));
  EXPECT_TRUE(Has(r, "action=\"/hub_link\"")) << "not paired: the link button";
  // The page's language field and the layout's language picker both mark it.
  size_t marked = 0;
  // The search resumes one character after the last match, so each marked option is counted once
  // and the loop ends at npos.
  for (size_t at = r->body.find("<option value=\"en\" selected>English</option>"); at != std::string::npos;
       at = r->body.find("<option value=\"en\" selected>English</option>", at + 1)) {
    ++marked;
  }
  EXPECT_EQ(marked, 2u);
  EXPECT_TRUE(Has(r, "<div class=\"fm-user\">alice</div>")) << "the page's data leaves the layout's alone";
}

// Three layers are told apart here: sender has only a config value and shows it, while SMTP host
// and host label also have an empty row, which must hide the config value instead of falling back
// to it.
TEST(Settings, EffectiveValuesARowWinsEvenEmpty) {
  Site u([](config::Config& cfg) {
    cfg.Set("email", "smtp_host", "file.test");
    cfg.Set("email", "from", "file@x.test");
    cfg.Set("notify", "host_label", "file-label");
    // Mixed case and stray spaces are on purpose: the page must still recognise syslog as a
    // channel in use and name webhook and telegram as removed.
    cfg.Set("notify", "channels", "Syslog, webhook ,telegram");
  });
  auto s = u.c->SignIn();
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "email.smtp_host", ""));
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "notify.host_label", ""));
  auto r = u.c->Get("/settings", s.cookie);
  EXPECT_TRUE(Has(r, "name=\"smtp_host\" form=\"settings-form\" value=\"\""));
  EXPECT_TRUE(Has(r, "name=\"from\" form=\"settings-form\" value=\"file@x.test\""));
  EXPECT_TRUE(Has(r, "name=\"host_label\" form=\"settings-form\" value=\"\""));
  EXPECT_TRUE(Has(r, "Other channels (syslog) stay on"));
  EXPECT_TRUE(Has(r, "webhook, telegram")) << "removed channels named";
  // Only the session's language changes between the two requests, so the difference in how the
  // list is joined, ", " or "、", comes from the language alone.
  s.session->SetLang("zh-Hant");
  EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "「webhook、telegram」")) << "joined as the Chinese text writes lists";
}

TEST(Settings, SaveStoresEveryRowAuditsAndSetsTheLanguage) {
  // webhook is a removed channel in the starting list. The save has to drop it while adding email,
  // which gives "syslog,email" below.
  Site u([](config::Config& cfg) { cfg.Set("notify", "channels", "syslog, webhook"); });
  auto s = u.c->SignIn(31, "ops");
  // The session speaks Chinese while the form asks for English, so the test can tell the stored
  // choice and the cookie from the language that the session's pages are shown in.
  s.session->SetLang("zh-TW");  // the hub's language for this session
  httplib::Params form = fullForm();
  form.emplace("email_enabled", "1");
  auto r = u.save(s, form);
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(Location(r), "/settings");
  const std::map<std::string, std::string> want = {
      {"console.lang", "en"},          {"notify.host_label", "web-1"},      {"notify.channels", "syslog,email"},
      {"notify.min_severity", "high"}, {"notify.max_per_pass", "12"},       {"notify.batch_hours", "6"},
      {"notify.daily_summary_hour", "7"}, {"email.smtp_host", "mail.test"}, {"email.smtp_port", "465"},
      {"email.username", "u"},         {"email.from", "qv@x.test"},         {"email.to", "a@x.test, b@x.test"},
      {"email.password", " p w "},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(SettingOf(*u.c, name), value) << name;
  bool cookie = false;
  // A response may carry several Set-Cookie headers, so all are looked at. rfind with position 0
  // is a starts-with test: the value must be exactly en, ended by the semicolon.
  for (const auto& [k, v] : r->headers) cookie |= k == "Set-Cookie" && v.rfind("quorvane_lang=en;", 0) == 0;
  EXPECT_TRUE(cookie);
  // The 31 is the id given to SignIn. The exact match also fixes what the audit detail leaves out:
  // neither the mail user name nor the password is in it.
  EXPECT_EQ(Scalar(*u.c->db, "SELECT user_id || '|' || action || '|' || target || '|' || detail FROM audit_log"),
            "31|settings_update|notify|channels=syslog,email min_severity=high summary_hour=7 "
            "smtp=mail.test:465 to=a@x.test, b@x.test");
  // The hub's language still decides this session's pages.
  auto page = u.c->Get("/settings", s.cookie);
  EXPECT_TRUE(Has(page, "設定已儲存（下一輪偵測 pass 生效，每日摘要時刻立即生效）"));
  EXPECT_TRUE(Has(page, "<option value=\"zh-Hant\" selected>"));
  EXPECT_TRUE(Has(page, "name=\"username\" form=\"settings-form\" value=\"u\""));
  EXPECT_TRUE(Has(page, "<div class=\"fm-user\">ops</div>"));

  // Unticked, the email channel goes and the removed one stays gone.
  form.erase("email_enabled");
  // This save starts from the stored "syslog,email" row, not from the config's list. That is why
  // webhook does not come back when email is dropped.
  ASSERT_EQ(u.save(s, form)->status, 302);
  EXPECT_EQ(SettingOf(*u.c, "notify.channels"), "syslog");
}

TEST(Settings, ThePasswordNeverLeavesAndAnEmptyFieldKeepsIt) {
  Site u;
  auto s = u.c->SignIn();
  httplib::Params form = fullForm();
  // Params is a multimap, so the old password must be erased first; emplace alone would post two
  // password fields.
  form.erase("password");
  form.emplace("password", "Sekr3t-pass");
  ASSERT_EQ(u.save(s, form)->status, 302);
  form.erase("password");
  form.emplace("password", "");
  // An empty password field means no change. The page can't fill the field with the stored one, so
  // any save of another setting posts it empty and must not wipe the password.
  ASSERT_EQ(u.save(s, form)->status, 302);
  EXPECT_EQ(SettingOf(*u.c, "email.password"), "Sekr3t-pass");
  auto page = u.c->Get("/settings", s.cookie);
  // The search is for the first part of the password only, so a shortened or partly masked copy
  // would be caught as well.
  EXPECT_FALSE(Has(page, "Sekr3t"));
  EXPECT_TRUE(Has(page, "name=\"password\" form=\"settings-form\" value=\"\""));
  EXPECT_TRUE(Has(page, "placeholder=\"(set; leave empty to keep it)\""));
  EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM audit_log WHERE detail LIKE '%Sekr3t%'"), "0");
  // The database and its journal files stay the owner's alone.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    // SQLite creates the -wal and -shm files only in WAL mode and may remove them again, so a file
    // that is not there is skipped.
    if (::stat((u.c->dir.File("q.db") + suffix).c_str(), &st) != 0) continue;
    // The mask drops the file type bits from st_mode and leaves the nine permission bits; 0600 is
    // read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(Settings, SaveReevaluatesTheAutoUpdateHoldBack) {
  // This machine is no package host: nothing holds the update back, so a
  // stale reason is cleared whenever the switch is on and readable.
  struct Case {
    std::string name, autoRow;  // "<none>": no row
    bool cleared;
  } cases[] = {
      {"switch on by default", "<none>", true},
      {"switch on", "yes", true},
      {"switch off", "off", false},
      {"switch unreadable", "bogus", false},
  };
  for (const auto& cs : cases) {
    // Each case gets its own console and database, so neither the switch row nor the reason of one
    // case can reach the next.
    Site u;
    auto s = u.c->SignIn();
    if (cs.autoRow != "<none>") {
      ASSERT_TRUE(config::SaveSetting(*u.c->db, "update.auto", cs.autoRow));
    }
    ASSERT_TRUE(config::SaveSetting(*u.c->db, "update.auto_blocked_reason", "stale reason"));
    ASSERT_EQ(u.save(s, fullForm())->status, 302) << cs.name;
    EXPECT_EQ(SettingOf(*u.c, "update.auto_blocked_reason"), cs.cleared ? "" : "stale reason") << cs.name;
  }
}

// The same rule as in SaveRules, seen through the server: the refusal still answers with a
// redirect, and the message appears on the next page load.
TEST(Settings, EmailWithoutItsAddressesSavesNothing) {
  Site u;
  auto s = u.c->SignIn();
  httplib::Params form = fullForm();
  form.emplace("email_enabled", "1");
  form.erase("from");
  auto r = u.save(s, form);
  ASSERT_EQ(r->status, 302);
  // The count covers the names this form can write and leaves other rows of app_settings out, so
  // rows from elsewhere do not disturb it.
  EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM app_settings WHERE name LIKE 'notify.%' OR name LIKE 'email.%' "
                             "OR name = 'console.lang'"),
            "0");
  EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie),
                  "Turning on email notifications needs an SMTP host, a sender address and a recipient address"));
}

TEST(Settings, AFailedSaveWritesNoRowAtAll) {
  Site u;
  auto s = u.c->SignIn();
  // This row is written before the trigger exists, so an old value is there to be lost if part of
  // the save went through.
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "email.smtp_host", "old.test"));
  // The store refuses one row of the save.
  ASSERT_TRUE(u.c->db->Exec("CREATE TRIGGER refuse_to BEFORE INSERT ON app_settings WHEN NEW.name = 'email.to' "
                            "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // RAISE(ABORT) undoes only the statement that failed and keeps earlier ones of the same
  // transaction. The save itself must therefore roll back for the checks below to hold, wherever
  // email.to stands among its rows.
  auto r = u.save(s, fullForm());
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(SettingOf(*u.c, "email.smtp_host"), "old.test");
  EXPECT_EQ(SettingOf(*u.c, "notify.min_severity"), "<none>");
  EXPECT_EQ(SettingOf(*u.c, "email.password"), "<none>");
  EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM audit_log"), "0");
  // The language cookie belongs to the save: sending it after a failure would switch the language
  // although console.lang was not stored.
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "");
  EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "Could not save the settings: "));
}

TEST(Settings, TestNotice) {
  Site u;
  auto s = u.c->SignIn();
  // The button posts nothing but the token, so the test message depends on the saved settings and
  // not on what is typed in the form.
  auto test = [&] { return u.c->Post("/settings_test", {{"csrf_token", s.session->CSRFToken}}, s.cookie); };
  ASSERT_EQ(test()->status, 302);
  EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "No notification channel is switched on yet — save the settings first"));
  EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM notify_log"), "0") << "nothing sent";

  // The row is written directly and not through the save, so the audit count at the end speaks for
  // the test button alone.
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "notify.channels", "syslog"));
  ASSERT_EQ(test()->status, 302);
  EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "Test message sent — check the inbox"));
  auto lines = u.syslog.Drain();
  // Exactly one line: the earlier press, with no channel on, must not have reached the socket
  // either.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Quorvane test message — sent successfully from the settings page"), std::string::npos)
      << lines[0];
  EXPECT_EQ(Scalar(*u.c->db, "SELECT channel || '|' || ok FROM notify_log"), "syslog|1");
  EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM audit_log"), "0");
}

// Switched on but not usable: the button names each such channel and why,
// in the page's language, and sends and records nothing.
TEST(Settings, TestNoticeNamesAChannelThatCannotBeUsed) {
  // The expected texts are pieces of the message. For syslog they stop at "syslog: " and go on
  // after the reason, because the system's own error text is not fixed here; for email the reason
  // is our own text and is compared.
  struct Case {
    std::string name, channels;
    std::vector<std::string> en, zh;
  } cases[] = {
      {"syslog without a socket", "syslog",
       {"A notification channel is switched on but cannot be used: syslog: ", ". Fix that before testing."},
       {"已啟用的通知管道無法使用：syslog: ", "。請先排除問題再測試。"}},
      {"email without a recipient", "email",
       {"A notification channel is switched on but cannot be used: email: the SMTP host, sender address or "
        "recipient address is missing. Fix that before testing."},
       {"已啟用的通知管道無法使用：email：缺少 SMTP 主機、寄件位址或收件位址。"}},
      {"both", "syslog,email",
       {"cannot be used: syslog: ", "; email: the SMTP host"},
       {"無法使用：syslog: ", "；email：缺少"}},
      {"a removed channel alone", "webhook",
       {"No notification channel is switched on yet — save the settings first"},
       {"尚未啟用任何通知管道，請先儲存設定"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    store::testing::TempDir dir;
    // Only the SMTP host is set, which leaves email without sender and recipient. The syslog path
    // names a file in a fresh folder where no socket is created, so both channels are on but
    // unusable.
    Console c("", [](config::Config& cfg) { cfg.Set("email", "smtp_host", "mail.test"); }, nullptr, false,
              [&](Env& env) { env.notify.syslogPaths = {dir.File("no-syslog")}; });
    ASSERT_TRUE(config::SaveSetting(*c.db, "notify.channels", cs.channels));
    auto s = c.SignIn();
    // Both languages run against the same console, so the count of notify_log after the loop
    // covers both presses.
    for (const auto& [lang, want] : {std::pair{"en", cs.en}, std::pair{"zh-Hant", cs.zh}}) {
      s.session->SetLang(lang);
      ASSERT_EQ(c.Post("/settings_test", {{"csrf_token", s.session->CSRFToken}}, s.cookie)->status, 302);
      auto page = c.Get("/settings", s.cookie);
      for (const auto& text : want) EXPECT_TRUE(Has(page, text)) << lang << ": " << text << "\n" << page->body;
    }
    EXPECT_EQ(Scalar(*c.db, "SELECT COUNT(*) FROM notify_log"), "0") << "nothing sent or recorded";
  }
}

TEST(Settings, TestNoticeThroughTheSMTPStandin) {
  smtptest::Suite suite;
  // The suite gives its reason in why when it cannot run on this machine; the test is then
  // skipped, not failed.
  if (!suite.why.empty()) GTEST_SKIP() << suite.why;
  smtptest::Standin srv(suite.dir, {.mode = "starttls", .cert = suite.certs.local, .key = suite.certs.localKey,
                                    .user = "qv", .password = "pw-9"});
  ASSERT_TRUE(srv.ok());
  Site u(nullptr, suite.certs.ca);
  auto s = u.c->SignIn();
  httplib::Params form = {{"email_enabled", "1"}, {"smtp_host", "127.0.0.1"}, {"smtp_port", srv.port()},
                          {"username", "qv"},     {"password", "pw-9"},     {"from", "qv@x.test"},
                          {"to", "ops@x.test"},   {"lang", "zh-TW"}};
  ASSERT_EQ(u.save(s, form)->status, 302);
  ASSERT_EQ(u.c->Post("/settings_test", {{"csrf_token", s.session->CSRFToken}}, s.cookie)->status, 302);
  EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "測試訊息已送出，請檢查收件匣"));
  auto sessions = srv.Sessions(1);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].dump().find("ops@x.test"), std::string::npos) << sessions[0].dump();
  EXPECT_EQ(Scalar(*u.c->db, "SELECT channel || '|' || target || '|' || ok FROM notify_log"), "email|ops@x.test|1");

  // A refused send is recorded too and reported.
  ASSERT_TRUE(config::SaveSetting(*u.c->db, "email.smtp_port", "1"));
  ASSERT_EQ(u.c->Post("/settings_test", {{"csrf_token", s.session->CSRFToken}}, s.cookie)->status, 302);
  auto page = u.c->Get("/settings", s.cookie);
  EXPECT_TRUE(Has(page, "測試發送失敗：email: ")) << page->body;
  EXPECT_FALSE(Has(page, "pw-9"));
  // Counting only rows with ok = 0 leaves out the successful send from before, which stays in the
  // log.
  EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM notify_log WHERE ok = 0"), "1");
}

// Forgetting works the same whether or not the console is paired: message and audit row come in
// both cases. An unknown op must leave the key in place and write no audit row.
TEST(Settings, Unbind) {
  struct Case {
    std::string name;
    bool paired;
    std::string op, message;
    bool audited;
  } cases[] = {
      {"paired", true, "forget", "Disconnected from the hub.", true},
      {"not paired", false, "forget", "Disconnected from the hub.", true},
      {"unknown op", true, "drop", "Unknown action", false},
  };
  for (const auto& cs : cases) {
    Site u;
    auto s = u.c->SignIn(4, "ann");
    if (cs.paired) {
      // The first element fixes the type of the list, and the bare braces after it are converted
      // to that pair type.
      for (auto [k, v] : {std::pair{"fleet.agent_uid", "a-1"}, {"fleet.api_key", "key-a-1"},
                          {"fleet.bound_checked_at", "2099-01-01 00:00:00"}}) {
        ASSERT_TRUE(config::SaveSetting(*u.c->db, k, v));
      }
      EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "action=\"/fleet_bind\"")) << cs.name;
    }
    auto r = u.c->Post("/fleet_bind", {{"csrf_token", s.session->CSRFToken}, {"op", cs.op}}, s.cookie);
    ASSERT_EQ(Location(r), "/settings") << cs.name;
    auto page = u.c->Get("/settings", s.cookie);
    EXPECT_TRUE(Has(page, cs.message)) << cs.name;
    EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), cs.op == "forget" ? "<none>" : "key-a-1") << cs.name;
    // The user id 4 is the one given to SignIn, and the client address is loopback because the
    // test talks to the console on the same machine.
    EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM audit_log WHERE action = 'fleet_unbind' AND user_id = 4 AND "
                               "target = '' AND client_ip = '127.0.0.1'"),
              cs.audited ? "1" : "0")
        << cs.name;
    if (cs.op == "forget") {
      EXPECT_TRUE(Has(page, "action=\"/hub_link\"")) << cs.name << ": linking offered again";
    }
  }
}

// Each action is sent twice: as a GET with the right token, and as a POST without one. Each
// request lacks just one condition, so neither check can hide behind the other.
TEST(Settings, ActionsRefuseGetAndAMissingToken) {
  for (std::string path : {"/settings_save", "/settings_test", "/fleet_bind"}) {
    Site u;
    auto s = u.c->SignIn();
    // These two rows give the actions something to do: without a channel the test button would
    // send nothing anyway, and without a key there would be nothing to forget.
    ASSERT_TRUE(config::SaveSetting(*u.c->db, "notify.channels", "syslog"));
    ASSERT_TRUE(config::SaveSetting(*u.c->db, "fleet.api_key", "k"));
    // One form serves all three paths: op is for unbinding, min_severity and lang are for the
    // save. Had an action run, the checks after the loop would show its trace.
    const httplib::Params form = {{"op", "forget"}, {"lang", "zh-TW"}, {"min_severity", "low"}};
    const std::function<httplib::Result()> sends[] = {
        [&] { return u.c->Get(path + "?csrf_token=" + s.session->CSRFToken + "&op=forget", s.cookie); },
        [&] { return u.c->Post(path, form, s.cookie); }};
    for (const auto& send : sends) {
      auto r = send();
      ASSERT_EQ(r->status, 302) << path;
      EXPECT_EQ(Location(r), "/settings") << path;
      EXPECT_TRUE(Has(u.c->Get("/settings", s.cookie), "The request has expired, please try again")) << path;
    }
    EXPECT_EQ(SettingOf(*u.c, "notify.min_severity"), "<none>") << path;
    EXPECT_EQ(SettingOf(*u.c, "fleet.api_key"), "k") << path;
    EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM notify_log"), "0") << path;
    EXPECT_EQ(Scalar(*u.c->db, "SELECT COUNT(*) FROM audit_log"), "0") << path;
  }
}

TEST(Settings, HostileTextIsEscaped) {
  Site u;
  auto s = u.c->SignIn();
  // The values aim at different places in the page: those starting with a quote try to break out
  // of a value attribute, the others would become tags in plain text.
  for (auto [k, v] : {std::pair{"notify.host_label", "\"><script>l()</script>"},
                      {"fleet.api_key", "k"}, {"fleet.agent_uid", "<img src=x onerror=u()>"},
                      {"fleet.last_error", "<b>hub said</b>"}, {"fleet.bound_checked_at", "2099-01-01 00:00:00"},
                      {"email.to", "\"><i>to</i>"}}) {
    ASSERT_TRUE(config::SaveSetting(*u.c->db, k, v));
  }
  auto r = u.c->Get("/settings", s.cookie);
  for (std::string_view raw : {"<script>l()", "<img src=x", "<b>hub said", "<i>to"}) EXPECT_FALSE(Has(r, raw)) << raw;
  // Inside an attribute the quote itself must be escaped too; escaping only the angle brackets
  // would still let the value end early.
  EXPECT_TRUE(Has(r, "value=\"&quot;&gt;&lt;script&gt;l()&lt;/script&gt;\""));
  EXPECT_TRUE(Has(r, "&lt;b&gt;hub said&lt;/b&gt;"));
}

}  // namespace
}  // namespace qv::web
