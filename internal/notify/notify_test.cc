// The notifier's settings, sending, recording, spill files, block notices,
// digests and daily summary, over real SQLite files, a syslog socket in the
// test's folder and a clock the test sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/analyzer/analyzer.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/scoped_tz.h"
#include "internal/base/strings.h"
#include "internal/notify/notify.h"
#include "internal/notify/testutil.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"

namespace qv::notify {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;
using syslogsink::testing::Listener;
using syslogsink::testing::MessageOf;
using testing::MapGetter;

// Keeps entries in memory in arrival order. It takes no lock, so sends that use it must stay on
// the test's own thread. Tests hold it by shared_ptr, which leaves the entries readable after the
// notifier that recorded them is gone.
struct Recorded : Recorder {
  std::vector<Entry> got;
  void RecordNotification(const Entry& e) override { got.push_back(e); }
};

// Interprets the text in the current local zone, so a test that depends on a zone sets its
// ScopedTZ before calling this. The result is dereferenced unchecked; pass only well-formed
// date-time texts.
TimePoint at(const char* local) { return *ParseLocal(local); }

// Gives each test two separate sockets: listener_ receives what the syslog channel sends, and
// system_ receives what the program reports to the system log about itself. Keeping them apart
// lets a test tell a delivered notice from a report of a failed send.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.syslogPaths = {listener_.path()};
    // This path is global to the process rather than part of Env, so it has to be redirected
    // separately from the channel's socket.
    syslogsink::SetSystemPathsForTest({system_.path()});
  }
  // Runs before the members are destroyed, so the global path stops naming system_ before that
  // socket closes. The new path has no listener behind it, which keeps later log calls away from
  // the machine's real system log.
  void TearDown() override { syslogsink::SetSystemPathsForTest({dir_.File("no-system-log")}); }

  std::unique_ptr<Notifier> make(std::map<std::string, std::string> m) {
    if (!m.count("notify.host_label")) m["notify.host_label"] = "web1";
    if (!m.count("map.home_ip")) m["map.home_ip"] = "203.0.113.5";
    return Notifier::NewFromGetter(MapGetter(m), env_);
  }

  // Must stay the first member: both listeners create their sockets inside this folder, and
  // reverse destruction closes them before the folder goes away.
  TempDir dir_;
  Listener listener_{dir_.File("log")};
  Listener system_{dir_.File("system-log")};
  Env env_;
};

TEST_F(NotifierTest, ChannelsInConfiguredOrder) {
  log::Capture cap;
  // The list is split at commas, then each item is trimmed and lower-cased: " EMAIL" becomes
  // "email" and the blank item between the commas disappears without a warning.
  auto n = make({{"notify.channels", " EMAIL, ,syslog"},
                 {"email.smtp_host", "mail.example.test"},
                 {"email.from", "qv@example.test"},
                 {"email.to", "ops@example.test"}});
  EXPECT_EQ(n->Channels(), (std::vector<std::string>{"email", "syslog"}));
  EXPECT_TRUE(n->Enabled());
  EXPECT_EQ(cap.Text(), "");

  auto twice = make({{"notify.channels", "email,email"},
                     {"email.smtp_host", "h"},
                     {"email.from", "f@x.test"},
                     {"email.to", "t@x.test"}});
  // Duplicates are kept, so a channel listed twice is also sent to twice.
  EXPECT_EQ(twice->Channels(), (std::vector<std::string>{"email", "email"}));
}

TEST_F(NotifierTest, UnusableChannelsAreLoggedAndListed) {
  log::Capture cap;
  Env noSyslog;
  // No socket exists at this path, so opening the syslog channel fails while the notifier is being
  // built.
  noSyslog.syslogPaths = {dir_.File("none")};
  // The recipient list " , " holds no address once split and trimmed, so email counts as
  // incomplete although host and sender are set.
  auto n = Notifier::NewFromGetter(
      MapGetter({{"notify.channels", "email,webhook,Telegram,pager,syslog"}, {"email.smtp_host", "h"},
                 {"email.from", "f@x.test"}, {"email.to", " , "}}),
      noSyslog);
  EXPECT_FALSE(n->Enabled());
  // Each kind of unusable channel is reported differently: removed names are listed here in lower
  // case, a syslog that can't be opened goes to UnavailableChannels, and the incomplete email and
  // the unknown "pager" appear in the log alone.
  EXPECT_EQ(n->RemovedChannels(), (std::vector<std::string>{"webhook", "telegram"}));
  ASSERT_EQ(n->UnavailableChannels().size(), 1u);
  // Only the prefix is compared because the rest is the system's own error text.
  EXPECT_EQ(n->UnavailableChannels()[0].rfind("syslog: open syslog: ", 0), 0u) << n->UnavailableChannels()[0];
  const std::string text = cap.Text();
  EXPECT_NE(text.find("WARNING: notify channel email enabled but [email] smtp_host/from/to missing\n"), std::string::npos);
  EXPECT_NE(text.find("WARNING: notify channel \"webhook\" has been removed and is ignored; use syslog or email\n"),
            std::string::npos);
  EXPECT_NE(text.find("WARNING: notify channel \"telegram\" has been removed"), std::string::npos);
  EXPECT_NE(text.find("WARNING: unknown notify channel \"pager\" ignored\n"), std::string::npos);
  EXPECT_NE(text.find("WARNING: notify channel syslog is configured but unavailable: open syslog: "), std::string::npos);

  auto rec = std::make_shared<Recorded>();
  n->WithRecorder(rec);
  // Even with nowhere to send, the call leaves one entry in the history, so a notice that went
  // nowhere can still be found there.
  auto s = n->SendText("Test\nbody");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no notify channel configured");
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].Channel, "none");
  EXPECT_EQ(rec->got[0].Target, "");
  EXPECT_EQ(rec->got[0].Kind, "message");
  EXPECT_FALSE(rec->got[0].OK);
  EXPECT_EQ(rec->got[0].Err, "no notify channel configured");
}

// Leading digits are enough for a number: "12abc" gives 12, while "abc" has none and falls back to
// 30. Surrounding spaces and a plus sign are accepted. Zero and negative values also give 30, so
// the setting can't be used to switch the block lines off or to remove the limit.
TEST_F(NotifierTest, SettingsWithDefaults) {
  struct Case {
    std::string maxPerPass;
    int want;
  } cases[] = {{"", 30}, {"0", 30}, {"-4", 30}, {"abc", 30}, {"12abc", 12}, {" 7 ", 7}, {"+5", 5}};
  for (const auto& c : cases) EXPECT_EQ(make({{"notify.max_per_pass", c.maxPerPass}})->MaxPerPass(), c.want) << c.maxPerPass;
  EXPECT_EQ(make({{"notify.min_severity", ""}})->MinSeverity(), "medium");
  EXPECT_EQ(make({})->Lang(), "en");
  // The language is trimmed and mapped to one of the two supported codes; an unsupported one such
  // as "fr" becomes English.
  EXPECT_EQ(make({{"console.lang", " zh_TW "}})->Lang(), "zh-Hant");
  EXPECT_EQ(make({{"console.lang", "fr"}})->Lang(), "en");
}

TEST_F(NotifierTest, CopyCarriesTheKindAndSharesTheChannel) {
  auto n = make({{"notify.channels", "syslog"}});
  auto rec = std::make_shared<Recorded>();
  n->WithRecorder(rec);
  auto copy = n->CopyWithKind("blocker");
  n.reset();  // the copy keeps the syslog connection and recorder alive
  ASSERT_TRUE(copy->SendText("Sync failed"));
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].Kind, "blocker");
  EXPECT_EQ(rec->got[0].Channel, "syslog");
  EXPECT_TRUE(rec->got[0].OK);
  // The entry alone only shows that the send reported success; this shows the line really arrived
  // over the shared connection after the original was destroyed.
  EXPECT_EQ(listener_.Drain().size(), 1u);

  auto orig = make({{"notify.channels", "syslog"}});
  orig->WithRecorder(rec);
  // The kind belongs to each notifier object, unlike the sink and recorder, so giving the copy a
  // kind must not leak back into the original.
  auto other = orig->CopyWithKind("blocker");
  ASSERT_TRUE(orig->SendText("plain"));
  EXPECT_EQ(rec->got.back().Kind, "message") << "the original keeps its kind";
}

TEST(HostIdentity, NameAndAddress) {
  std::vector<std::string> none;
  // The only IPv4 address here is loopback, so the choice falls to IPv6, where ::1 and the
  // link-local fe80::1 are skipped and 2001:db8::7 remains.
  std::vector<std::string> loV6 = {"127.0.0.1", "::1", "fe80::1", "2001:db8::7"};
  std::vector<std::string> mixed = {"127.0.0.1", "169.254.3.3", "2001:db8::7", "::ffff:192.0.2.9", "192.0.2.10"};
  struct Case {
    const char *label, *uid, *home, *host;
    const std::vector<std::string>* addrs;
    const char* want;
  } cases[] = {
      {"", "", "", "nas", &loV6, "nas (2001:db8::7)"},
      {"", "", "", "nas", &mixed, "nas (192.0.2.9)"},
      {" label ", "uid", "198.51.100.1", "nas", &mixed, "label (198.51.100.1)"},
      {"", " uid ", "", "nas", &none, "uid"},
      {"", "", " 198.51.100.1 ", "", &none, "198.51.100.1"},
      {"198.51.100.1", "", "198.51.100.1", "", &none, "198.51.100.1"},
      {"", "", "", "", &none, ""},
  };
  // The rows also fix the precedence: a label beats the hub id, which beats the host name, and a
  // configured home address beats the interfaces. When name and address are equal the value is
  // written once, without parentheses.
  for (const auto& c : cases) {
    EXPECT_EQ(HostIdentity(c.label, c.uid, c.home, c.host, *c.addrs), c.want) << c.label << "|" << c.host;
  }
}

TEST(Subject, FirstLineAndSource) {
  struct Case {
    const char *text, *source, *want;
  } cases[] = {
      {"\n  Alert  \nbody", "", "Alert"},
      {"Host: web1\n\nAlert\nbody", "web1", "Alert — web1"},
      {"Host: web1\n", "web1", "Host: web1"},
      {"Alert on web1 now", "web1", "Alert on web1 now"},
      {" \n \n", "web1", ""},
  };
  // "Host: web1\n" has no second line to use, so the host line itself becomes the subject, and
  // since it already contains the source nothing is appended. A text of blank lines gives an empty
  // subject, not a bare source.
  for (const auto& c : cases) EXPECT_EQ(SubjectOf(c.text, c.source), c.want) << c.text;
}

TEST_F(NotifierTest, FailingEmailDoesNotStopSyslog) {
  log::Capture cap;
  // Nothing is expected to listen on port 1 of the loopback address, so the email attempt fails at
  // the dial without leaving the machine.
  auto n = make({{"notify.channels", "email,syslog"},
                 {"email.smtp_host", "127.0.0.1"},
                 {"email.smtp_port", "1"},
                 {"email.from", "qv@example.test"},
                 {"email.to", "a@example.test, b@example.test"},
                 {"syslog.tag", "custom-tag"}});
  auto rec = std::make_shared<Recorded>();
  n->WithRecorder(rec).WithKind("blocker");
  auto s = n->SendText("Sync failed\ndetails");
  ASSERT_FALSE(s);
  // The returned error names the channel in front of the cause; the recorded Err below holds the
  // cause alone, because the entry has its own Channel field.
  EXPECT_EQ(s.error().message().rfind("email: smtp dial: ", 0), 0u) << s.error().message();
  // Two entries show that the loop went on to syslog after email failed, even though the call
  // returns the email error.
  ASSERT_EQ(rec->got.size(), 2u);
  const std::string body = "Host: web1 (203.0.113.5)\n\nSync failed\ndetails";
  EXPECT_EQ(rec->got[0].Channel, "email");
  EXPECT_EQ(rec->got[0].Target, "a@example.test, b@example.test");
  EXPECT_FALSE(rec->got[0].OK);
  EXPECT_EQ(rec->got[0].Err.rfind("smtp dial: ", 0), 0u);
  // The target stays "quorvane" although a custom tag is configured; the tag only changes the line
  // written to the socket. The subject skips the "Host:" line of the body and carries the identity
  // at its end instead.
  EXPECT_EQ(rec->got[1], (Entry{"blocker", "syslog", "quorvane", "Sync failed — web1 (203.0.113.5)", body, true, ""}));
  EXPECT_EQ(rec->got[0].Subject, rec->got[1].Subject);

  auto lines = listener_.Drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" custom-tag["), std::string::npos);
  // A syslog message is one line, so each line break becomes " | "; the empty line after the host
  // line shows up as two separators with nothing between them.
  EXPECT_EQ(MessageOf(lines[0]), "Host: web1 (203.0.113.5) |  | Sync failed | details");
  auto sys = system_.Drain();
  ASSERT_EQ(sys.size(), 1u);
  // The priority is facility times 8 plus severity: 3 * 8 + 3 = 27.
  EXPECT_EQ(sys[0].substr(0, 4), "<27>");  // daemon, error
  EXPECT_EQ(MessageOf(sys[0]).rfind("notify email failed: smtp dial: ", 0), 0u) << sys[0];
  EXPECT_NE(cap.Text().find("WARNING: notify email failed: smtp dial: "), std::string::npos);
}

// ---- recording and spill files ----

class RecordTest : public ::testing::Test {
 protected:
  // The configuration names the same file that is opened, and the spill folder is derived from
  // that path, so settings, history and spill files all belong to one database. The spill folder
  // is not created here.
  void SetUp() override {
    cfg_.Set("database", "path", dir_.File("q.db"));
    db_ = MustOpen(dir_.File("q.db"));
    spill_ = PendingDir(dir_.File("q.db"));
  }
  // Writes the file directly instead of through Spill, so a test controls its name and content,
  // including names and contents Spill would not produce. ASSERT_TRUE returns from the function,
  // which is why this helper returns void.
  void writeSpill(const std::string& name, const std::string& content) {
    ASSERT_TRUE(MkdirAll(spill_, 0700));
    std::ofstream(JoinPath(spill_, name)) << content;
  }
  // A folder that can't be listed counts as empty, so zero doesn't prove that the folder exists.
  size_t waiting() {
    auto n = EntryNames(spill_);
    return n ? n->size() : 0;
  }
  // Declared before db_ so that the database is closed before its folder is removed.
  TempDir dir_;
  config::Config cfg_;
  std::unique_ptr<store::DB> db_;
  std::string spill_;
};

TEST_F(RecordTest, SendsAreRecordedWithKind) {
  Listener l(dir_.File("log"));
  // Settings have to be saved before NewWithDB, which reads a snapshot of them; later changes
  // would not reach this notifier.
  ASSERT_TRUE(config::SaveSetting(*db_, "notify.channels", "syslog"));
  ASSERT_TRUE(config::SaveSetting(*db_, "notify.host_label", "web1"));
  // Set equal to the label so the identity collapses to "web1", which is why the expected texts
  // show no address.
  ASSERT_TRUE(config::SaveSetting(*db_, "map.home_ip", "web1"));
  Env env;
  env.syslogPaths = {l.path()};
  auto n = Notifier::NewWithDB(*db_, cfg_, env);
  ASSERT_TRUE(n->Enabled());
  ASSERT_TRUE(n->SendText("First"));
  ASSERT_TRUE(n->WithKind("resource").SendText("Second"));
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(kind || '|' || channel || '|' || target || '|' || subject || '|' || ok || "
                         "'|' || error, ';') FROM notify_log"),
            "message|syslog|quorvane|First — web1|1|;resource|syslog|quorvane|Second — web1|1|");
  EXPECT_EQ(Scalar(*db_, "SELECT body FROM notify_log ORDER BY id LIMIT 1"), "Host: web1\n\nFirst");
  EXPECT_EQ(l.Drain().size(), 2u);
}

TEST_F(RecordTest, RefusedRecordIsSpilledThenDrained) {
  // Opened without migrations, this database never gets a notify_log table, so every insert into
  // the history is refused.
  auto bare = store::OpenWritableNoMigrate(dir_.File("bare.db"));  // no notify_log table
  ASSERT_TRUE(bare->Exec("CREATE TABLE t (x)"));
  log::Capture cap;
  // Stops the clock so both records fall on the same instant and their file names can't differ by
  // time.
  FakeNow clock(at("2024-03-05 08:00:00"));
  auto rec = NewSQLRecorder(*bare, spill_);
  Entry e{"message", "syslog", "quorvane", "Subj — web1", "Host: web1\n\nSubj", true, ""};
  rec->RecordNotification(e);
  Entry e2 = e;
  e2.OK = false;
  e2.Err = "boom";
  rec->RecordNotification(e2);  // same instant: a name of its own
  EXPECT_NE(cap.Text().find("WARNING: could not record the notification history: no such table: notify_log"),
            std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(spill_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto names = EntryNames(spill_);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 2u);
  // The name begins with the time in a sortable form, so byte order of the names follows the order
  // of the seconds in which records were spilled.
  EXPECT_TRUE(std::regex_match((*names)[0], std::regex(R"(20240305T080000-\d+-\d{9}\.json)"))) << (*names)[0];
  ASSERT_EQ(::stat(JoinPath(spill_, (*names)[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = ReadFile(JoinPath(spill_, (*names)[0]));
  // The exact text is fixed because these files outlive the process that wrote them: a renamed key
  // could leave records that a later drain reads as blanks.
  EXPECT_EQ(*text,
            R"({"at":"2024-03-05 08:00:00","entry":{"Kind":"message","Channel":"syslog","Target":"quorvane","Subject":"Subj — web1","Body":"Host: web1\n\nSubj","OK":true,"Err":""}})");

  // Drains into the migrated database, not the one that refused the records.
  EXPECT_EQ(DrainPending(db_.get(), spill_), 2);
  EXPECT_NE(cap.Text().find("INFO: recovered 2 notification(s) into the history\n"), std::string::npos);
  // The successful record comes first and the failed one second, so the replay kept the order in
  // which the two were spilled.
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(created_at || '|' || ok || '|' || error, ';') FROM notify_log"),
            "2024-03-05 08:00:00|1|;2024-03-05 08:00:00|0|boom");
  EXPECT_EQ(waiting(), 0u);
}

TEST_F(RecordTest, SpillStopsAtFiveHundredWaiting) {
  // One short of the limit: the first Spill below becomes the 500th file, and the second finds 500
  // waiting and is dropped. The older records are kept and the newest is lost.
  for (int i = 0; i < 499; ++i) writeSpill(fmt::format("20240101T000000-1-{:09d}.json", i), "{}");
  log::Capture cap;
  Spill(spill_, Entry{});
  EXPECT_EQ(waiting(), 500u);
  EXPECT_EQ(cap.Text(), "");
  Spill(spill_, Entry{});
  EXPECT_EQ(waiting(), 500u);
  EXPECT_EQ(cap.Text(), "WARNING: 500 notifications are already waiting to be recorded; dropping this one's history\n");
}

TEST_F(RecordTest, DrainTakesFiveHundredInNameOrder) {
  // The numbers are zero-padded to nine digits, so byte order equals numeric order; unpadded, "10"
  // would sort before "2".
  for (int i = 0; i < 700; ++i) {
    writeSpill(fmt::format("20240101T000000-1-{:09d}.json", i),
               fmt::format(R"({{"at":"2024-01-01 00:00:00","entry":{{"Subject":"n{}"}}}})", i));
  }
  EXPECT_EQ(DrainPending(db_.get(), spill_), 500);
  EXPECT_EQ(waiting(), 200u);
  EXPECT_EQ(Scalar(*db_, "SELECT subject FROM notify_log ORDER BY id LIMIT 1"), "n0");
  EXPECT_EQ(Scalar(*db_, "SELECT subject FROM notify_log ORDER BY id DESC LIMIT 1"), "n499");
  // 700 files minus one round of 500 leaves numbers 500 to 699, so the next drain resumes exactly
  // where this one stopped.
  auto names = EntryNames(spill_);
  EXPECT_EQ(names->front(), "20240101T000000-1-000000500.json");
}

TEST_F(RecordTest, DrainDecodesLooselyAndDiscardsTheUnreadable) {
  // An empty object is readable: absent fields become empty texts and OK becomes false, and it is
  // recorded as such.
  writeSpill("a.json", "{}");
  writeSpill("b.json", "not json");
  // Keys are matched without regard to case, so this record is read in full.
  writeSpill("c.json", R"({"AT":"2024-01-02 03:04:05","Entry":{"kind":"message","ok":true,"ERR":"x"}})");
  // Valid JSON, but OK holds a text instead of a boolean, which makes the whole record unreadable.
  writeSpill("d.json", R"({"at":"2024-01-02 03:04:05","entry":{"OK":"yes"}})");
  // The suffix is matched case-sensitively, so this file is not picked up.
  writeSpill("E.JSON", "{}");
  writeSpill(".spill-abc123", "{");  // a spill being written
  ASSERT_TRUE(MkdirAll(JoinPath(spill_, "f.json"), 0700));
  log::Capture cap;
  // The two recorded are a.json and c.json; discarded files are not counted.
  EXPECT_EQ(DrainPending(db_.get(), spill_), 2);
  // quote() tells an empty text from NULL. The second row takes its time from the file, so a
  // replayed notice keeps the moment it was first recorded.
  EXPECT_EQ(Scalar(*db_, "SELECT group_concat(quote(created_at) || '|' || kind || '|' || ok || '|' || error, ';') "
                         "FROM notify_log"),
            "''||0|;'2024-01-02 03:04:05'|message|1|x");
  EXPECT_NE(cap.Text().find("WARNING: discarding an unreadable pending notification (b.json): "), std::string::npos);
  EXPECT_NE(cap.Text().find("WARNING: discarding an unreadable pending notification (d.json): "), std::string::npos);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(spill_)) left.push_back(e.path().filename());
  // Directory iteration has no defined order. The unreadable b.json and d.json are gone as well:
  // left in place, they would be met again on every drain and count towards the waiting limit.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".spill-abc123", "E.JSON", "f.json"}));
}

TEST_F(RecordTest, RefusingDatabaseLeavesEveryFile) {
  writeSpill("a.json", "{}");
  writeSpill("b.json", "{}");
  auto bare = store::OpenWritableNoMigrate(dir_.File("bare.db"));
  log::Capture cap;
  EXPECT_EQ(DrainPending(bare.get(), spill_), 0);
  EXPECT_EQ(waiting(), 2u);
  // One warning for two files: the drain stops at the first refusal and doesn't try b.json.
  EXPECT_EQ(cap.Text(),
            "WARNING: a pending notification still cannot be recorded, leaving it for next time: no such table: "
            "notify_log\n");
  EXPECT_EQ(DrainPending(nullptr, spill_), 0);
  EXPECT_EQ(DrainPending(db_.get(), ""), 0);
}

// ---- block notices and digests ----

std::vector<BlockEvent> events(std::initializer_list<BlockEvent> l) { return l; }

TEST_F(NotifierTest, BlockNoticeTextsAndFilter) {
  // The minimum severity is compared without regard to case, here and in the "High" of the third
  // event. The medium event is dropped before the count line is made, so that line says 2.
  auto en = make({{"notify.min_severity", "HIGH"}});
  // The fields are address, rule code, stored rule name, severity and offence count. For a rule
  // the catalog knows, the translated name replaces the stored one; R99 is unknown, so its stored
  // text is shown. A count of 1 adds nothing, while 3 adds the repeat offence mark.
  auto evs = events({{"203.0.113.1", "R3", "stored", "high", 1},
                     {"203.0.113.2", "R2", "stored", "medium", 1},
                     {"203.0.113.3", "R99", "My own rule", "High", 3}});
  EXPECT_EQ(en->BuildBlockNotice("2024-03-05 08:00:00", evs),
            "Quorvane block notice (2024-03-05 08:00:00)\n"
            "2 newly blocked IP(s):\n"
            "- 203.0.113.1 — R3 Attack tool user agent [high]\n"
            "- 203.0.113.3 — R99 My own rule [High] repeat offence #3\n");
  // No minimum is set here, so the default "medium" applies and all three events remain.
  auto zh = make({{"console.lang", "zh-Hant"}});
  EXPECT_EQ(zh->BuildBlockNotice("2024-03-05 08:00:00", evs),
            "Quorvane 封鎖通知（2024-03-05 08:00:00）\n"
            "新封鎖 3 個 IP：\n"
            "- 203.0.113.1 — R3 攻擊工具 UA [high]\n"
            "- 203.0.113.2 — R2 敏感路徑探測 [medium]\n"
            "- 203.0.113.3 — R99 My own rule [High] 重犯第3次\n");
  EXPECT_EQ(en->BuildBlockNotice("t", events({{"203.0.113.2", "R2", "", "medium", 1}})), "");
  // Neither "severe" nor "odd" is a known level, yet the event passes: unrecognized severities
  // must not silence a notice.
  auto unknownMin = make({{"notify.min_severity", "severe"}});
  EXPECT_NE(unknownMin->BuildBlockNotice("t", events({{"203.0.113.9", "R2", "", "odd", 1}})), "");
}

TEST_F(NotifierTest, LineCapAndDigestText) {
  auto n = make({});
  std::vector<BlockEvent> evs;
  for (int i = 0; i < 31; ++i) evs.push_back({fmt::format("198.51.100.{}", i), "R5", "", "high", 1});
  std::string notice = n->BuildBlockNotice("t", evs);
  // Two heading lines, 30 block lines and the line for the one left out.
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 2 + 30 + 1);
  EXPECT_TRUE(HasSuffix(notice, "- 198.51.100.29 — R5 Injection signature [high]\n(1 more not shown)\n")) << notice;
  auto small = make({{"notify.max_per_pass", "1"}});
  // Building a digest doesn't filter: both events are "low", under the default minimum, and still
  // counted. The severity filter was applied earlier, in CollectBatchDue. The count line gives the
  // full 2 although the cap shows one line.
  EXPECT_EQ(small->BuildBatchNotice(events({{"203.0.113.1", "R5", "", "low", 2}, {"203.0.113.2", "R5", "", "low", 1}}), 6),
            "Quorvane block digest (last 6 hours)\n"
            "2 newly blocked or repeat-offending IP(s):\n"
            "- 203.0.113.1 — R5 Injection signature [low] repeat offence #2\n"
            "(1 more not shown)\n");
  EXPECT_EQ(small->BuildBatchNotice({}, 6), "");
}

TEST_F(NotifierTest, NotifyBlocksSendsOnlyWithSomethingToSay) {
  auto n = make({{"notify.channels", "syslog"}});
  auto rec = std::make_shared<Recorded>();
  n->WithRecorder(rec);
  // Below the default minimum, so there is no text to send and no entry either.
  n->NotifyBlocks("2024-03-05 08:00:00", events({{"203.0.113.2", "R4", "", "low", 1}}));
  n->NotifyBatch({}, 24);
  EXPECT_TRUE(rec->got.empty());
  // The same low event is sent when handed over as a digest, since NotifyBatch relies on its
  // caller for filtering.
  n->NotifyBatch(events({{"203.0.113.2", "R4", "", "low", 1}}), 24);
  ASSERT_EQ(rec->got.size(), 1u);
  EXPECT_EQ(rec->got[0].Subject, "Quorvane block digest (last 24 hours) — web1 (203.0.113.5)");
  auto off = make({});
  off->WithRecorder(rec);
  off->NotifyBlocks("t", events({{"203.0.113.1", "R3", "", "high", 1}}));
  // Without a channel NotifyBlocks returns before sending, so it leaves no "none" entry, unlike a
  // direct SendText.
  EXPECT_EQ(rec->got.size(), 1u);
}

class BatchTest : public RecordTest {
 protected:
  // Uses one time for both detection and block, and always an offence count of 2, which is why the
  // expected events below end in 2.
  void block(const std::string& ip, const std::string& at, const std::string& severity = "high",
             const std::string& status = "blocked", const std::string& rule = "R3") {
    ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, offense_count, "
                          "detected_at, blocked_at) VALUES (?, ?, ?, ?, 2, ?, ?)",
                          {ip, rule, severity, status, at, at}));
  }
  std::string stamp() { return Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'notify.last_batch_at'"); }
  // Stamps and block times are stored as local text, so a fixed zone keeps the hour arithmetic
  // free of clock changes.
  ScopedTZ tz_{"UTC"};
};

TEST_F(BatchTest, DigestWindow) {
  auto n = Notifier::NewFromGetter(MapGetter({}));
  // No stamp exists yet, so this call can't know where a window began; it only marks the start and
  // reports nothing.
  auto [first, due0] = n->CollectBatchDue(*db_, 6, at("2024-03-05 08:00:00"));
  EXPECT_FALSE(due0);
  EXPECT_EQ(stamp(), "2024-03-05 08:00:00");

  block("203.0.113.1", "2024-03-05 08:00:00");  // at the stamp: the window before
  block("203.0.113.2", "2024-03-05 09:00:00");
  block("203.0.113.3", "2024-03-05 10:00:00", "high", "unblocked");  // lifted inside the window
  block("203.0.113.4", "2024-03-05 11:00:00", "low");                 // below medium
  block("203.0.113.5", "2024-03-05 14:00:00", "medium", "blocked", "R99");
  block("203.0.113.6", "2024-03-05 14:00:01");  // after the window's end

  // One second short of six hours: not due, and the stamp must stay put, or frequent polling would
  // keep pushing the digest away.
  auto [early, due1] = n->CollectBatchDue(*db_, 6, at("2024-03-05 13:59:59"));
  EXPECT_FALSE(due1);
  EXPECT_EQ(stamp(), "2024-03-05 08:00:00");

  // Exactly six hours counts as due. The window excludes its start and includes its end, so the
  // block at 08:00:00 is left out and the one at 14:00:00 is in.
  auto [evs, due2] = n->CollectBatchDue(*db_, 6, at("2024-03-05 14:00:00"));
  EXPECT_TRUE(due2);
  // The rule name comes from the stored rules; R99 has no row there and gets an empty name instead
  // of being dropped.
  EXPECT_EQ(evs, (std::vector<BlockEvent>{{"203.0.113.2", "R3", "攻擊工具 User-Agent", "high", 2},
                                         {"203.0.113.5", "R99", "", "medium", 2}}));
  EXPECT_EQ(stamp(), "2024-03-05 14:00:00");

  // The window runs from the stamp, not from one hour before now: that would start at 14:30:00 and
  // lose the block made at 14:00:01. A late call therefore still covers everything since the last
  // digest.
  auto [empty, due3] = n->CollectBatchDue(*db_, 1, at("2024-03-05 15:30:00"));
  EXPECT_TRUE(due3);
  EXPECT_EQ(empty, (std::vector<BlockEvent>{{"203.0.113.6", "R3", "攻擊工具 User-Agent", "high", 2}}));
  auto [none, due4] = n->CollectBatchDue(*db_, 1, at("2024-03-05 16:30:00"));
  EXPECT_TRUE(due4);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(stamp(), "2024-03-05 16:30:00");

  // A stamp that can't be read is treated like a missing one: nothing is due and the window starts
  // afresh at now.
  ASSERT_TRUE(config::SaveSetting(*db_, "notify.last_batch_at", "garbage"));
  auto [g, due5] = n->CollectBatchDue(*db_, 1, at("2024-03-06 00:00:00"));
  EXPECT_FALSE(due5);
  EXPECT_EQ(stamp(), "2024-03-06 00:00:00");
}

TEST_F(BatchTest, BlocksFromARealDetectionPass) {
  // Only the request is inserted; the detection pass has to create the block row itself, which
  // checks that the digest query fits what the analyzer really writes.
  ASSERT_TRUE(db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, method, path, status, user_agent, source) "
                        "VALUES ('default', '203.0.113.7', '2024-03-05 08:00:00', 'GET', '/', 200, 'sqlmap/1.7', "
                        "'apache')"));
  auto n = Notifier::NewFromGetter(MapGetter({}));
  (void)n->CollectBatchDue(*db_, 1, at("2024-03-05 07:30:00"));
  analyzer::RunResult res;
  ASSERT_TRUE(analyzer::RunAt(*db_, cfg_, rules::ParseWallTime("2024-03-05 08:00:00"), res));
  ASSERT_EQ(res.Events.size(), 1u);
  EXPECT_EQ(n->BuildBlockNotice(res.RefTime, res.Events),
            "Quorvane block notice (2024-03-05 08:00:00)\n1 newly blocked IP(s):\n"
            "- 203.0.113.7 — R3 Attack tool user agent [high]\n");
  // The block made at 08:00:00 lies between the 07:30:00 stamp and now, so the same event that fed
  // the immediate notice also appears in the digest.
  auto [evs, due] = n->CollectBatchDue(*db_, 1, at("2024-03-05 08:30:00"));
  ASSERT_TRUE(due);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(n->BuildBatchNotice(evs, 1),
            "Quorvane block digest (last 1 hours)\n1 newly blocked or repeat-offending IP(s):\n"
            "- 203.0.113.7 — R3 Attack tool user agent [high]\n");
}

TEST_F(RecordTest, HourSettings) {
  struct Case {
    const char* batch;
    int wantBatch;
  } batches[] = {{" 6 ", 6}, {"0", 0}, {"24", 24}, {"25", 0}, {"-1", 0}, {"abc", 0}, {"+3", 3}};
  // Every round saves a new value and reads it back through the same open database, which works
  // because BatchHours builds a new getter on each call.
  for (const auto& c : batches) {
    ASSERT_TRUE(config::SaveSetting(*db_, "notify.batch_hours", c.batch));
    EXPECT_EQ(BatchHours(*db_, cfg_), c.wantBatch) << c.batch;
  }
  // A missing setting gives the default of 24, whereas an invalid one gives 0: a typing error
  // leads to immediate notices, not to a daily digest.
  ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'notify.batch_hours'"));
  EXPECT_EQ(BatchHours(*db_, cfg_), 24);
  struct Hour {
    const char* v;
    int want;
  } hours[] = {{"8", 8}, {" 8", -1}, {"24", -1}, {"0", 0}, {"23", 23}, {"x", -1}, {"-1", -1}};
  // Unlike the batch hours, this value is not trimmed: " 8" turns the summary off. Hour 0 is valid
  // and means midnight, so "off" has to be -1.
  for (const auto& c : hours) {
    ASSERT_TRUE(config::SaveSetting(*db_, "notify.daily_summary_hour", c.v));
    EXPECT_EQ(DailySummaryHour(*db_, cfg_), c.want) << c.v;
  }
  ASSERT_TRUE(db_->Exec("DELETE FROM app_settings WHERE name = 'notify.daily_summary_hour'"));
  EXPECT_EQ(DailySummaryHour(*db_, cfg_), 8);
}

// ---- daily summary ----

TEST(DailySummary, NextDailyAt) {
  // A zone with daylight saving is needed for the clock change cases below.
  ScopedTZ tz("America/New_York");
  // At exactly 08:00:00 the result is the next day, so a caller that wakes on time and asks again
  // can't get the same instant twice.
  EXPECT_EQ(FormatLocal(NextDailyAt(at("2024-03-05 08:00:00"), 8)), "2024-03-06 08:00:00");
  EXPECT_EQ(FormatLocal(NextDailyAt(at("2024-03-05 07:59:00"), 8)), "2024-03-05 08:00:00");
  // Fractions of a second count: one millisecond before the hour still gives the same day.
  EXPECT_EQ(FormatLocal(NextDailyAt(at("2024-03-05 07:59:59") + std::chrono::milliseconds(999), 8)),
            "2024-03-05 08:00:00");
  // Across the spring change (2024-03-10 02:00 EST -> 03:00 EDT): still 08:00
  // local, 22 hours later.
  TimePoint before = at("2024-03-09 09:00:00");
  TimePoint next = NextDailyAt(before, 8);
  EXPECT_EQ(FormatLocal(next), "2024-03-10 08:00:00");
  // From 09:00 to 08:00 is 23 hours on the clock, less the hour skipped that night.
  EXPECT_EQ(next - before, std::chrono::hours(22));
  // Across the autumn change, adding a fixed 24 hours to 08:00 would land on 07:00, so the day has
  // to be advanced on the calendar.
  EXPECT_EQ(FormatLocal(NextDailyAt(at("2024-11-02 09:00:00"), 8)), "2024-11-03 08:00:00");
}

TEST(DailySummary, TrendMark) {
  struct Case {
    int64_t today, yesterday;
    const char* want;
  } cases[] = {
      {150, 100, "(up 50% vs previous day)"}, {100, 100, "(unchanged)"},
      {199, 200, "(unchanged)"},              {0, 40, "(down 100% vs previous day)"},
      {5, 0, ""},                             {41, 40, "(up 2% vs previous day)"},  // 2.5 to the even neighbour
      {203, 200, "(up 2% vs previous day)"},  {100, 101, "(unchanged)"},
  };
  // Percentages are rounded half to even: 2.5 gives 2 and 1.5 also gives 2. A change below one
  // percent counts as unchanged before any rounding: 100 against 101 is about -0.99%, which would
  // otherwise show as 1%.
  for (const auto& c : cases) EXPECT_EQ(TrendMark("en", c.today, c.yesterday), c.want) << c.today << "/" << c.yesterday;
  EXPECT_EQ(TrendMark("zh-Hant", 150, 100), "（↑50% vs 前日）");
  EXPECT_EQ(TrendMark("zh-Hant", 50, 100), "（↓50% vs 前日）");
}

class SummaryTest : public RecordTest {
 protected:
  void exec(std::string_view sql, const store::Args& args = {}) { ASSERT_TRUE(db_->Exec(sql, args)) << sql; }
  // Day boundaries are compared with stored local texts, so the zone is fixed.
  ScopedTZ tz_{"UTC"};
};

TEST_F(SummaryTest, EmptyDay) {
  // Days without data show zeros instead of leaving lines out. The space after the request count
  // stays when there is no change marker, and the rules section disappears entirely when no rule
  // had hits.
  EXPECT_EQ(BuildDailySummary(*db_, at("2024-03-05 08:00:00"), "en"),
            "Quorvane daily security digest — 2024-03-04\n\n"
            "Total requests: 0 \n"
            "Unique IPs: 0 (attackers: 0)\n"
            "New blocks: 0\n"
            "Server-denied requests: 0\n"
            "4xx/5xx errors: 0 / 0\n");
}

TEST_F(SummaryTest, FiguresTrendAndTopRules) {
  // Requests are summed over virtual hosts: 100 + 50 = 150, against 100 the day before, hence up
  // 50%. Unique addresses are added the same way, 10 + 5 = 15. The row for the current day must
  // not count.
  exec("INSERT INTO stats_vhost_daily (vhost, stat_date, requests, unique_ips, attacker_ips) VALUES "
       "('a', '2024-03-04', 100, 10, 2), ('b', '2024-03-04', 50, 5, 1), ('a', '2024-03-03', 100, 1, 1), "
       "('a', '2024-03-05', 999, 9, 9)");
  // The day includes its first midnight and excludes the next one, so two of the three rows count.
  // Rows are counted, not addresses: all three have the same client.
  exec("INSERT INTO denied_log (client_ip, req_time) VALUES ('203.0.113.1', '2024-03-04 00:00:00'), "
       "('203.0.113.1', '2024-03-04 23:59:59'), ('203.0.113.1', '2024-03-05 00:00:00')");
  // The day's hours add up to 7 + 3 = 10 and 1 + 2 = 3; the last hour of the day before stays out.
  exec("INSERT INTO stats_hourly (vhost, stat_hour, err_4xx, err_5xx) VALUES ('a', '2024-03-04 10:00:00', 7, 1), "
       "('b', '2024-03-04 23:00:00', 3, 2), ('a', '2024-03-03 23:00:00', 100, 100)");
  // Six rules with hits on the day; R99 has no display name and no stored row.
  exec("INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked) VALUES "
       "('R1', '2024-03-04 01:00:00', 40, 2), ('R1', '2024-03-04 02:00:00', 10, 1), "
       "('R2', '2024-03-04 03:00:00', 9, 3), ('R3', '2024-03-04 04:00:00', 2, 1), "
       "('R4', '2024-03-04 05:00:00', 500, 0), ('R5', '2024-03-04 06:00:00', 1, 1), "
       "('R99', '2024-03-04 07:00:00', 3, 0), ('R6', '2024-03-04 08:00:00', 0, 0), "
       "('R6', '2024-03-03 08:00:00', 99, 99)");
  // Rules are ranked by blocks, then by hits: R1 and R2 both have 3 blocks, so 50 hits beat 9, and
  // R4 comes last despite 500 hits. R99 is sixth and cut off. New blocks is the sum over all rules
  // of the day, 3 + 3 + 1 + 1 = 8.
  EXPECT_EQ(BuildDailySummary(*db_, at("2024-03-05 08:00:00"), "en"),
            "Quorvane daily security digest — 2024-03-04\n\n"
            "Total requests: 150 (up 50% vs previous day)\n"
            "Unique IPs: 15 (attackers: 3)\n"
            "New blocks: 8\n"
            "Server-denied requests: 2\n"
            "4xx/5xx errors: 10 / 3\n"
            "\nTop 5 triggered rules:\n"
            "• R1 Scanning behaviour (404/403): 3 blocked (50 hits)\n"
            "• R2 Sensitive path probing: 3 blocked (9 hits)\n"
            "• R3 Attack tool user agent: 1 blocked (2 hits)\n"
            "• R5 Injection signature: 1 blocked (1 hits)\n"
            "• R4 High request rate: 0 blocked (500 hits)\n");
  EXPECT_EQ(BuildDailySummary(*db_, at("2024-03-05 08:00:00"), "zh-Hant"),
            "Quorvane 每日安全摘要 — 2024-03-04\n\n"
            "總請求數: 150 （↑50% vs 前日）\n"
            "獨立 IP: 15（其中攻擊者 3）\n"
            "新增封鎖: 8\n"
            "伺服器拒絕(denied): 2\n"
            "4xx/5xx 錯誤: 10 / 3\n"
            "\n規則觸發 Top 5:\n"
            "• R1 掃描行為 (404/403): 封鎖 3（命中 50）\n"
            "• R2 敏感路徑探測: 封鎖 3（命中 9）\n"
            "• R3 攻擊工具 UA: 封鎖 1（命中 2）\n"
            "• R5 注入特徵: 封鎖 1（命中 1）\n"
            "• R4 高頻請求: 封鎖 0（命中 500）\n");
}

}  // namespace
}  // namespace qv::notify
