// Runs `quorvane notify-test` end to end, as root, inside private mount and
// network namespaces of this test process: a tmpfs on /run holds the syslog
// socket the program finds at /var/run/syslog, the test CA replaces the
// system roots through a bind mount on /etc/ssl/certs, and the SMTP stand-in
// listens on the namespace's own loopback. Skips with the reason when it
// cannot have them.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"
#include "tests/smtp/standin.h"

namespace qv {
namespace {

using store::testing::Scalar;
using store::testing::TempDir;
using syslogsink::testing::Listener;
using syslogsink::testing::MessageOf;

const std::string kBin = QV_QUORVANE_BIN;

// Reads errno when called, so call it straight after the failing step, before another library call
// can change the value.
std::string setErr(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Enters fresh mount and network namespaces and lays out /run, the loopback
// and the trusted roots; "" on success, else why not.
std::string enterNamespaces(const smtptest::Certs& certs, const std::string& rootsDir) {
  if (::geteuid() != 0) return "needs root for mount and network namespaces";
  // One call moves the process into both namespaces, and nothing here moves it back: later tests
  // and the programs they start stay inside.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return setErr("unshare");
  // On hosts where / is a shared mount, the mounts below would otherwise spread back to the host,
  // so this has to come before them.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return setErr("make / private");
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return setErr("mount tmpfs on /run");
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and IFF_UP is
  // added to them. If the read fails, the write is skipped.
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  if (!up) return setErr("bring lo up");
  // The system roots: the test CA alone, where libcurl looks by default.
  if (auto r = ReadFile(certs.ca); !r || !WriteFileAtomic(rootsDir + "/ca-certificates.crt", *r)) {
    return "cannot write the test roots";
  }
  // The bind hides the host's certificate folder in this namespace only and leaves its files
  // untouched.
  if (::mount(rootsDir.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) return setErr("bind the roots");
  return "";
}

// Fixture in which the namespaces and certificates are made once for the suite, while the scratch
// folder, database path and syslog listener are new for each test. A test writes the ini, usually
// makes the database, runs the program, then checks its output, the records the listener drained
// and the notify_log rows.
class NotifyTestE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new smtptest::Suite();
    if (suite_->why.empty()) {
      const std::string roots = suite_->dir + "/roots";
      suite_->why = MkdirAll(roots) ? enterNamespaces(suite_->certs, roots) : "cannot make the roots folder";
    }
  }
  static void TearDownTestSuite() { delete suite_; }

  // A skip here keeps the test body from running, but TearDown still runs, so it must cope with a
  // set-up that stopped early.
  void SetUp() override {
    if (!suite_->why.empty()) GTEST_SKIP() << suite_->why;
    syslog_ = std::make_unique<Listener>("/run/syslog");
    ASSERT_TRUE(syslog_->ok());
    if (FileExists("/dev/log")) {  // a host syslog would take our records first
      // The bind needs the listener's socket as its source, so the listener is created first.
      ASSERT_EQ(::mount("/run/syslog", "/dev/log", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      devLogBound_ = true;
    }
    // Only the folder is made. The database file stays absent until makeDB, which the test without
    // a database relies on.
    ASSERT_TRUE(MkdirAll(dir_.File("var")));
  }
  void TearDown() override {
    if (devLogBound_) ::umount("/dev/log");
  }

  // The extra text lands inside [notify], so its keys belong there until it opens another section.
  // A second call replaces the file.
  void writeIni(const std::string& extra) {
    std::ofstream(dir_.File("quorvane.ini")) << "[database]\npath = " << dbPath_ << "\n\n[notify]\nhost_label = web1\n"
                                             << extra;
  }
  // An ASSERT that fails here leaves only this helper; the calling test goes on. The handle is
  // local, so it is gone before the program runs.
  void makeDB(const std::vector<std::pair<std::string, std::string>>& settings) {
    auto db = store::Open(dbPath_);
    ASSERT_TRUE(db) << db.error().message();
    for (const auto& [k, v] : settings) {
      ASSERT_TRUE((*db)->Exec("INSERT INTO app_settings (name, value) VALUES (?, ?)", {k, v}));
    }
  }
  proc::Output run() {
    proc::Options o;
    o.args = {kBin, "notify-test", "-config", dir_.File("quorvane.ini")};
    o.timeout = std::chrono::seconds(60);
    auto r = proc::Run(o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : proc::Output{};
  }
  // Gives the rows in id order as channel|target|ok|error, joined by semicolons: one successful
  // syslog send reads "syslog|quorvane|1|", with the error empty. The tests expect "" for an empty
  // table.
  std::string logRows() {
    auto db = store::OpenReadOnly(dbPath_, 1);
    return Scalar(*db, "SELECT group_concat(channel || '|' || target || '|' || ok || '|' || error, ';') FROM "
                       "(SELECT * FROM notify_log ORDER BY id)");
  }

  static smtptest::Suite* suite_;
  const smtptest::Certs* certs_ = &suite_->certs;
  TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string dbPath_ = dir_.File("var/q.db");
  std::unique_ptr<Listener> syslog_;
  bool devLogBound_ = false;
};

smtptest::Suite* NotifyTestE2E::suite_ = nullptr;

// Used with regex_match, so the whole message must fit. web1 is the host_label from writeIni, and
// the time is checked for its shape only.
const std::regex kTestText(
    R"(Host: web1 \|  \| Quorvane test notification — notification settings are working \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))");

TEST_F(NotifyTestE2E, NoChannelBeforeTheDatabaseExists) {
  writeIni("");
  auto out = run();
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_NE(out.out.find("WARNING the database could not be opened (open " + dbPath_ +
                         ": No such file or directory); ini settings only, nothing recorded\n"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("ERROR no notify channel configured: use the web console settings page or set [notify] "
                         "channels (syslog, email) plus [email] in the ini\n"),
            std::string::npos)
      << out.out;
  EXPECT_FALSE(FileExists(dbPath_)) << "notify-test must not create the database";
}

TEST_F(NotifyTestE2E, SettingsRowOverridesTheFileAndIsRecorded) {
  writeIni("channels = email\n");  // incomplete in the file; the row wins
  makeDB({{"notify.channels", "syslog"}});
  auto out = run();
  EXPECT_EQ(out.exitCode, 0) << out.out;
  EXPECT_NE(out.out.find("INFO notify test message sent\n"), std::string::npos) << out.out;
  auto got = syslog_->Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(MessageOf(got[0]), kTestText)) << got[0];
  // A syslog priority is facility times 8 plus severity: 3 * 8 + 5 = 29, a daemon notice.
  EXPECT_EQ(got[0].substr(0, 4), "<29>");
  EXPECT_EQ(logRows(), "syslog|quorvane|1|");
}

TEST_F(NotifyTestE2E, TraditionalChinese) {
  writeIni("channels = syslog\n\n[console]\nlang = zh-TW\n");
  makeDB({});
  auto out = run();
  EXPECT_EQ(out.exitCode, 0) << out.out;
  auto got = syslog_->Drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::regex_match(MessageOf(got[0]),
                               std::regex(R"(Host: web1 \|  \| Quorvane 測試通知 — 通知設定正常 \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\))")))
      << got[0];
}

TEST_F(NotifyTestE2E, UnusableChannelsCountAsNone) {
  struct Case {
    const char* channels;
    const char* warning;
  } cases[] = {
      {"webhook, telegram", "WARNING: notify channel \"webhook\" has been removed and is ignored; use syslog or email"},
      {"pager", "WARNING: unknown notify channel \"pager\" ignored"},
      {"email", "WARNING: notify channel email enabled but [email] smtp_host/from/to missing"},
      {"syslog", "WARNING: notify channel syslog is configured but unavailable: open syslog: "},
  };
  makeDB({});
  for (const auto& c : cases) {
    // This case must stay last, because the listener is not made again for a later one.
    if (std::string(c.channels) == "syslog") syslog_.reset();  // no syslog service
    writeIni(std::string("channels = ") + c.channels + "\n");
    auto out = run();
    EXPECT_EQ(out.exitCode, 1) << c.channels;
    EXPECT_NE(out.out.find(c.warning), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("ERROR no notify channel configured"), std::string::npos) << out.out;
  }
  EXPECT_EQ(logRows(), "");
}

TEST_F(NotifyTestE2E, EmailOverTLSWithSystemRootsAndSyslog) {
  smtptest::Standin srv(dir_.path(), {.mode = "starttls", .cert = certs_->local, .key = certs_->localKey,
                                      .user = "mailer", .password = "Pa55-secret"});
  ASSERT_TRUE(srv.ok());
  writeIni("channels = email, syslog\n\n[email]\nsmtp_host = 127.0.0.1\nsmtp_port = " + srv.port() +
           "\nusername = mailer\npassword = Pa55-secret\nfrom = qv@example.test\nto = ops@example.test\n");
  makeDB({});
  auto out = run();
  EXPECT_EQ(out.exitCode, 0) << out.out;
  EXPECT_EQ(out.out.find("Pa55-secret"), std::string::npos);
  auto sessions = srv.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["auth"]["login"], "mailer");
  EXPECT_TRUE(sessions[0]["auth"]["tls"].get<bool>());
  EXPECT_EQ(syslog_->Drain().size(), 1u);
  // The rows follow the order of the channels in the ini, email before syslog.
  EXPECT_EQ(logRows(), "email|ops@example.test|1|;syslog|quorvane|1|");
  auto db = store::OpenReadOnly(dbPath_, 1);
  EXPECT_EQ(Scalar(*db, "SELECT count(*) FROM notify_log WHERE body LIKE '%Pa55-secret%' OR error LIKE "
                        "'%Pa55-secret%'"),
            "0");
}

TEST_F(NotifyTestE2E, FailingChannelEndsWithStatusOneAfterEveryAttempt) {
  // Nothing listens on port 1 of the namespace's own loopback, so the dial fails without reaching
  // any outside host.
  writeIni("channels = email, syslog\n\n[email]\nsmtp_host = 127.0.0.1\nsmtp_port = 1\nfrom = qv@example.test\n"
           "to = ops@example.test\n");
  makeDB({});
  auto out = run();
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_NE(out.out.find("ERROR notify test failed: email: smtp dial: "), std::string::npos) << out.out;
  auto got = syslog_->Drain();
  ASSERT_EQ(got.size(), 2u);  // email's failure line on the program's own sink, then the notice
  // 3 * 8 + 3 = 27, a daemon error, against 29 for the notice that follows.
  EXPECT_EQ(got[0].substr(0, 4), "<27>");
  EXPECT_EQ(MessageOf(got[0]).rfind("notify email failed: smtp dial: ", 0), 0u) << got[0];
  EXPECT_TRUE(std::regex_match(MessageOf(got[1]), kTestText)) << got[1];
  auto rows = logRows();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the dial error is left open.
  EXPECT_EQ(rows.rfind("email|ops@example.test|0|smtp dial: ", 0), 0u) << rows;
  EXPECT_TRUE(HasSuffix(rows, ";syslog|quorvane|1|")) << rows;
}

TEST_F(NotifyTestE2E, ReadOnlyDatabaseIsHonouredButNotRecorded) {
  writeIni("");
  // The ini names no channel, so a delivered message shows that this row was read from the
  // read-only database.
  makeDB({{"notify.channels", "syslog"}});
  // The file alone is read-only (its folder still takes the engine's
  // shared-memory file, which reading a write-ahead-logged database needs).
  const char* file = dbPath_.c_str();
  // A read-only remount needs a mount point, so the file is first bound onto itself. The flag is
  // set in a second call because a plain bind ignores it. Permission bits would not do, since root
  // bypasses them.
  ASSERT_EQ(::mount(file, file, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, file, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto out = run();
  ::umount(file);
  EXPECT_EQ(out.exitCode, 0) << out.out;
  EXPECT_NE(out.out.find("WARNING the database is not writable (attempt to write a readonly database); the message "
                         "will be sent but not recorded\n"),
            std::string::npos)
      << out.out;
  EXPECT_EQ(syslog_->Drain().size(), 1u);
  EXPECT_EQ(logRows(), "");
}

}  // namespace
}  // namespace qv
