// pair, unpair and the command texts, over real settings rows.
#include "cmd/quorvane/pair.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "cmd/quorvane/testutil.h"

#include "cmd/quorvane/lang.h"
#include "internal/agent/agent.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"

namespace qv::quorvane {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

using testing::Printed;

// Drives the pair and unpair code against a real database file in a temporary folder and compares
// the exact text it prints or logs, in English and Chinese. SetUp gives each test an empty
// database whose path is also in cfg_, so code handed db_ and code that opens the path itself see
// the same rows. Tests seed settings through rows, run a command through pair or unpair, then
// check through fleetRows which fleet names are left. UnpairTest reuses the fixture and adds log
// capture.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::Init();
    dbPath_ = dir_.File("var/q.db");
    cfg_.Set("database", "path", dbPath_);
    db_ = MustOpen(dbPath_);
    ASSERT_TRUE(db_);
  }
  void rows(const std::map<std::string, std::string>& values) {
    // A failed ASSERT_TRUE returns from this helper only: the test is marked as failed, but its
    // caller runs on.
    for (const auto& [k, v] : values) ASSERT_TRUE(config::SaveSetting(*db_, k, v));
  }
  std::string fleetRows() {
    // The inner ORDER BY is there to give the names a fixed order, so that they can be compared
    // with a literal. group_concat over no rows is NULL, which COALESCE turns into an empty
    // string. Values are not read, so a changed value goes unnoticed here.
    return Scalar(*db_, "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM app_settings WHERE name "
                        "LIKE 'fleet.%' ORDER BY name)");
  }
  // runPair's printed text, or "ERROR: <message>" when it failed.
  std::string pair(std::string_view uid, bool status, bool forget, bool device = false) {
    Printed out;
    auto st = runPair(out.f(), *db_, cfg_, "1.0.42", uid, status, forget, device);
    return out.text() + (st ? "" : "ERROR: " + st.error().message());
  }

  // Members are destroyed in reverse order, so the database handle is released before the folder
  // object that holds its file.
  TempDir dir_;
  std::string dbPath_;
  config::Config cfg_;
  std::unique_ptr<store::DB> db_;
};

// These are the five rows that a complete clearing deletes. The hub address is not among them, so
// tests that need a particular one set it in cfg_.
const std::map<std::string, std::string> kBound = {{"fleet.api_key", "k-123"},
                                                   {"fleet.agent_uid", "web-7"},
                                                   {"fleet.bound_at", "2026-03-01 10:00:00"},
                                                   {"fleet.last_success", "2026-03-02 11:00:00"},
                                                   {"fleet.last_error", "Too many attempts, try again shortly"}};

TEST_F(PairTest, StatusInBothLanguages) {
  // The trailing slash is deliberate: the expected address is printed without it.
  cfg_.Set("fleet", "host_url", "https://hub.test/");
  // Shown only while there is no fleet.agent_uid row; the bound cases print web-7 because the row
  // wins over the file.
  cfg_.Set("fleet", "agent_uid", "ini-uid");
  struct Case {
    std::string name;
    std::string lang;  // [console] lang
    std::map<std::string, std::string> rows;
    // The whole output, padding included: "Status" has 6 characters and gets 4 spaces, "狀態" has 2
    // and gets 8, while "Hub address" has 11, gets none and is not cut.
    std::string want;
  } cases[] = {
      {"never bound, English", "en", {},
       "Hub address: https://hub.test\n"
       "This host's name: ini-uid\n"
       "Status    : not bound\n"},
      // Labels are padded to ten characters, however wide they print.
      {"never bound, Chinese", "zh-TW", {},
       "Hub 位址    : https://hub.test\n"
       "本機名稱      : ini-uid\n"
       "狀態        : 未綁定\n"},
      {"bound, English", "en", kBound,
       "Hub address: https://hub.test\n"
       "This host's name: web-7\n"
       "Status    : bound (2026-03-01 10:00:00)\n"
       "Last upload: 2026-03-02 11:00:00\n"
       "Last error: Too many attempts, try again shortly\n"},
      {"bound, Chinese", "zh-TW", kBound,
       "Hub 位址    : https://hub.test\n"
       "本機名稱      : web-7\n"
       "狀態        : 已綁定（2026-03-01 10:00:00）\n"
       "最後上傳      : 2026-03-02 11:00:00\n"
       "最後錯誤      : Too many attempts, try again shortly\n"},
      {"console.lang row over the file", "zh-TW", {{"console.lang", "en"}},
       "Hub address: https://hub.test\n"
       "This host's name: ini-uid\n"
       "Status    : not bound\n"},
  };
  for (const auto& c : cases) {
    // Rows must not leak between cases: the last case expects "not bound" and would fail with the
    // kBound rows of the case before it.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    rows(c.rows);
    cfg_.Set("console", "lang", c.lang);
    EXPECT_EQ(pair("", true, false), c.want) << c.name;
    // -status wins over -forget and changes nothing.
    const std::string before = fleetRows();
    EXPECT_EQ(pair("", true, true), c.want) << c.name;
    EXPECT_EQ(fleetRows(), before);
  }
}

TEST_F(PairTest, StatusThroughAReadOnlyHandleOnAMissingDatabase) {
  // Not even the folder exists here. Asking for the status must still work, with the built-in hub
  // and an empty name, and must not create the file.
  auto ro = store::OpenReadOnly(dir_.File("none/q.db"), 1);
  Printed out;
  printPairStatus(out.f(), ro.get(), cfg_);
  EXPECT_EQ(out.text(), "Hub address: " + std::string(agent::kDefaultHubURL) +
                            "\nThis host's name: \nStatus    : not bound\n");
  EXPECT_FALSE(FileExists(dir_.File("none/q.db")));
}

TEST_F(PairTest, ForgetClearsTheBindingAndNamesWhatWasBound) {
  rows(kBound);
  // Two fleet rows that forgetting leaves alone; they are all that fleetRows finds afterwards.
  rows({{"fleet.link_key", "lk"}, {"fleet.bound_checked_at", "2026-03-02 11:00:00"}});
  cfg_.Set("fleet", "host_url", "https://hub.test");
  EXPECT_EQ(pair("", false, true),
            "The hub connection settings on this host have been cleared.\n"
            "  Hub     : https://hub.test\n"
            "  This host's name: web-7\n");
  EXPECT_EQ(fleetRows(), "fleet.bound_checked_at fleet.link_key");

  // Never bound: the built-in hub and the configured name (here none).
  cfg_.Set("console", "lang", "zh-TW");
  // Forgetting a second time is no error. The stored name went with the first call, so it prints
  // empty, while the address still comes from cfg_.
  EXPECT_EQ(pair("", false, true),
            "已清除本機的 Hub 連線設定。\n"
            "  Hub     : https://hub.test\n"
            "  本機名稱: \n");
  // This configuration has no language and no hub address, and the database has no row for either,
  // so the text is English and the address is the built-in one.
  config::Config bare;
  bare.Set("database", "path", dbPath_);
  Printed out;
  ASSERT_TRUE(runPair(out.f(), *db_, bare, "1.0.42", "", false, true, false));
  EXPECT_EQ(out.text(), "The hub connection settings on this host have been cleared.\n  Hub     : " +
                            std::string(agent::kDefaultHubURL) + "\n  This host's name: \n");
}

TEST_F(PairTest, AFailedForgetKeepsWhatItCouldNotDeleteAndSaysWhy) {
  rows(kBound);
  // RAISE(ABORT) makes the deletion of this one row fail with the given text. The expected rest
  // shows that the deletions are not undone as a group: the key, the name and the binding time are
  // gone, while fleet.last_success and the row due after it, fleet.last_error, stay.
  ASSERT_TRUE(db_->Exec("CREATE TRIGGER keep_success BEFORE DELETE ON app_settings WHEN old.name = "
                        "'fleet.last_success' BEGIN SELECT RAISE(ABORT, 'row is held'); END"));
  EXPECT_EQ(pair("", false, true), "ERROR: row is held");
  EXPECT_EQ(fleetRows(), "fleet.last_error fleet.last_success");
}

TEST_F(PairTest, DeviceCodePairingFailsWithOneTranslatedSentence) {
  struct Case {
    std::string name;
    // Empty stands for the built-in hub. The address is judged first: a wrong scheme gives the
    // address error, not the text about device codes.
    std::string hostURL;
    std::string lang;
    bool device;
    std::string want;
  } cases[] = {
      {"built-in hub", "", "en", false,
       "ERROR: Pairing with the hub by device code is not available in this build yet"},
      {"-device is the same", "", "en", true,
       "ERROR: Pairing with the hub by device code is not available in this build yet"},
      {"Chinese", "https://hub.test", "zh-TW", false, "ERROR: 此版本尚未提供以裝置代碼與 Hub 配對的功能"},
      {"another scheme", "ftp://hub.test", "en", false,
       "ERROR: The hub address must start with http:// or https://"},
      {"a bare host name", "hub.test", "zh-TW", false, "ERROR: Hub 位址必須以 http:// 或 https:// 開頭"},
  };
  for (const auto& c : cases) {
    cfg_.Set("fleet", "host_url", c.hostURL);
    cfg_.Set("console", "lang", c.lang);
    EXPECT_EQ(pair("web-9", false, false, c.device), c.want) << c.name;
  }
  // A pairing that fails stores nothing, not even the requested name web-9.
  EXPECT_EQ(fleetRows(), "");
}

TEST_F(PairTest, LocalizeErr) {
  struct Case {
    std::string name;
    // The refusal is wrapped in extra context on purpose, to show that its HTTP code is still
    // found underneath.
    Status err;
    std::string en, zh;  // "" for no error
  } cases[] = {
      {"no error", {}, "", ""},
      {"refused", std::unexpected(Wrap(agent::HubRejectedError(403), "request code")),
       "The hub refused the request (HTTP 403)", "Hub 拒絕了這個要求（HTTP 403）"},
      {"not stored", std::unexpected(agent::SaveSettingsError(Error("disk I/O error"))),
       "Could not save settings: disk I/O error", "儲存設定失敗：disk I/O error"},
      {"a hub answer key", Fail("Hub 回應無法解析"), "The hub's reply could not be read", "Hub 回應無法解析"},
      {"expired", Fail("代碼已逾時或已使用，請重新產生一組。若這台主機其實已經綁上了，重新核准會接回同一台。"),
       "The code has expired or was already used. Generate a new one — if this host is in fact already bound, "
       "approving again reconnects the same host.",
       "代碼已逾時或已使用，請重新產生一組。若這台主機其實已經綁上了，重新核准會接回同一台。"},
      {"a refusal reason from the hub", Fail("account suspended"), "account suspended", "account suspended"},
  };
  for (const auto& c : cases) {
    for (const auto& [lang, want] : {std::pair{"en", c.en}, std::pair{"zh-TW", c.zh}}) {
      cfg_.Set("console", "lang", lang);
      Status got = localizeErr(db_.get(), cfg_, c.err);
      EXPECT_EQ(got ? "" : got.error().message(), want) << c.name << " " << lang;
      if (!got) {
        // The translated error carries text only; the identity of the error it was made from is
        // not passed on.
        EXPECT_EQ(got.error().id(), nullptr);
      }
    }
  }
}

TEST(MinutesLeft, CountsUpToTheNextWholeMinute) {
  const TimePoint now{};
  // Whole minutes show the added one most clearly: 60 s is exactly 1 and gives 2, 900 s is 15 and
  // gives 16, while 59 s is cut to 0 and gives 1.
  struct Case {
    int seconds;
    int64_t want;
  } cases[] = {{599, 10}, {600, 11}, {60, 2}, {59, 1}, {0, 1}, {-30, 1}, {900, 16}};
  for (const auto& c : cases) EXPECT_EQ(minutesLeft(now + std::chrono::seconds(c.seconds), now), c.want) << c.seconds;
}

TEST(CommandTexts, ConsoleLanguageOfHandleAndFile) {
  i18n::Init();
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);
  const std::string key = "已連線至 Hub";
  config::Config zh, en, none;
  zh.Set("console", "lang", "zh-TW");
  en.Set("console", "lang", "en");
  // The Chinese text is itself the message key, so asking for Chinese returns the key as it is.
  EXPECT_EQ(ct(nullptr, &zh, key), key);
  EXPECT_EQ(ct(nullptr, &en, key), "Connected to hub");
  // A configuration without a language and no configuration at all both end in English.
  EXPECT_EQ(ct(nullptr, &none, key), "Connected to hub");
  EXPECT_EQ(ct(nullptr, nullptr, key), "Connected to hub");
  ASSERT_TRUE(config::SaveSetting(*db, "console.lang", "en"));
  // The file still says zh-TW; the console.lang row saved above outranks it.
  EXPECT_EQ(ct(db.get(), &zh, key), "Connected to hub");
  EXPECT_EQ(ct(db.get(), &zh, "no entry for this"), "no entry for this");
  EXPECT_EQ(ctf(nullptr, &zh, "已綁定（%s）", "2026-03-01"), "已綁定（2026-03-01）");
  EXPECT_EQ(ctf(db.get(), &zh, "等待核准中（%d 分鐘內有效，按 Ctrl-C 取消）...", 10),
            "Waiting for approval (valid for 10 minutes; Ctrl-C to cancel)...");
}

class UnpairTest : public PairTest {
 protected:
  // Returns what was printed and replaces *logged with what this one call logged, so a test must
  // look at *logged before it calls again.
  std::string unpair(bool uninstall, std::string* logged) {
    Printed out;
    log::Capture cap;
    RunUnpair(out.f(), cfg_, uninstall);
    *logged = cap.Text();
    return out.text();
  }
};

TEST_F(UnpairTest, WithoutUninstallOnlyTheUsageLine) {
  std::string logged;
  // The handle is dropped before its folder is deleted, so a file found at the end could only have
  // been made by the command.
  db_.reset();
  std::filesystem::remove_all(dir_.File("var"));
  EXPECT_EQ(unpair(false, &logged), "Usage: quorvane unpair -uninstall\n");
  cfg_.Set("console", "lang", "zh-TW");
  EXPECT_EQ(unpair(false, &logged), "用法：quorvane unpair -uninstall\n");
  EXPECT_EQ(logged, "");
  EXPECT_FALSE(FileExists(dbPath_));
}

TEST_F(UnpairTest, UninstallTellsTheHubAndClearsOnlyWhatItReleased) {
  hubtest::Hub hub(dir_.File("hub"));
  ASSERT_TRUE(hub.ok());
  cfg_.Set("fleet", "host_url", hub.URL());
  const std::string released = "INFO unpair: hub notified (web-7); local binding cleared\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> rows;
    std::string script;  // the hub's answer to /fleet/unpair
    bool holdRow;        // a trigger keeps "fleet.last_success" from being deleted
    std::string line;
    std::string left;    // fleet rows afterwards; "=" for unchanged
  } cases[] = {
      {"never bound", {}, "", false, "INFO unpair: this host is not bound to a hub; nothing to release\n", "="},
      {"a name but no key", {{"fleet.agent_uid", "web-7"}}, "", false,
       "INFO unpair: this host is not bound to a hub; nothing to release\n", "="},
      {"bound", kBound, "", false, released, ""},
      {"hub refuses", kBound, R"({"status": 500, "body": "busy"})", false,
       "WARNING unpair: could not tell the hub (/fleet/unpair HTTP 500: busy)\n", "="},
      {"hub released, local clearing fails", kBound, "", true,
       "INFO unpair: hub notified (web-7)\nWARNING unpair: the hub released this host, but the local binding could "
       "not be cleared (row is held)\n",
       "fleet.last_error fleet.last_success"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A trigger left by an earlier case would abort the DELETE below as soon as fleet.last_success
    // exists.
    ASSERT_TRUE(db_->Exec("DROP TRIGGER IF EXISTS hold"));
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    rows(c.rows);
    // Every case also gets two rows that unpairing must not touch. The second lies outside
    // fleet.*, so fleetRows cannot see it and it is read on its own below.
    rows({{"fleet.link_key", "lk"}, {"identity.install_id", "id"}});
    if (c.holdRow) {
      ASSERT_TRUE(db_->Exec("CREATE TRIGGER hold BEFORE DELETE ON app_settings WHEN old.name = 'fleet.last_success' "
                            "BEGIN SELECT RAISE(ABORT, 'row is held'); END"));
    }
    // An empty script puts the hub back to its normal answer; otherwise the 500 of the fourth case
    // would also meet the fifth.
    hub.Script(c.script.empty() ? "" : R"({"routes": {"POST /fleet/unpair": )" + c.script + "}}");
    const std::string before = fleetRows();
    std::string logged;
    EXPECT_EQ(unpair(true, &logged), "");
    EXPECT_EQ(logged, c.line);
    // An empty left means that only fleet.link_key remains. Other names can simply be put in front
    // of it, because fleet.last_error and fleet.last_success sort before fleet.link_key.
    const std::string want = c.left == "=" ? before : (c.left.empty() ? "fleet.link_key" : c.left + " fleet.link_key");
    EXPECT_EQ(fleetRows(), c.left == "=" ? before : want);
    EXPECT_EQ(agent::settingValue(db_.get(), "identity.install_id"), "id");
    // The API key from kBound must not reach the log, whatever the outcome.
    EXPECT_EQ(logged.find("k-123"), std::string::npos);
  }
  auto reqs = hub.Requests("/fleet/unpair");
  // Of the five cases only the three with kBound reach the hub, one request each, the refused one
  // included; the two unbound ones send nothing. The first request therefore belongs to the plain
  // "bound" case.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["body"], R"({"reason":"uninstall"})");
  EXPECT_EQ(reqs[0]["headers"]["x-agent-uid"], "web-7");
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "k-123");
}

TEST_F(UnpairTest, UninstallLeavesAMissingDatabaseMissingOrLogsThatItHasNone) {
  db_.reset();
  std::string logged;
  // The folder is there, or not even that.
  for (bool folder : {true, false}) {
    std::filesystem::remove(dbPath_);
    if (!folder) std::filesystem::remove_all(dir_.File("var"));
    unpair(true, &logged);
    EXPECT_EQ(logged, "INFO unpair: this host is not bound to a hub; nothing to release\n");
    EXPECT_FALSE(FileExists(dbPath_));
    // The folder is not created either: stat gives ENOENT for a missing folder as for a missing
    // file, so the command returns before it opens anything.
    EXPECT_EQ(FileExists(dir_.File("var")), folder);
  }

  // A database path under a plain file cannot be opened.
  ASSERT_TRUE(WriteFileAtomic(dir_.File("plain"), "x"));
  cfg_.Set("database", "path", dir_.File("plain/q.db"));
  unpair(true, &logged);
  // Only the two ends are compared, because the middle is the error text of the store.
  EXPECT_TRUE(HasPrefix(logged, "INFO unpair: database unavailable (")) << logged;
  EXPECT_TRUE(HasSuffix(logged, "); nothing to release\n")) << logged;
}

}  // namespace
}  // namespace qv::quorvane
