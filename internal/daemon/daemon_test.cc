// The service record and its health operations over real SQLite files, a
// local syslog socket as the notice channel and stand-in service managers
// (tests/standins) under a folder that plays the host's root.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/daemon/daemon.h"
#include "internal/dbheal/dbheal.h"
#include "internal/dbheal/testutil.h"
#include "internal/notify/testutil.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"
#include "tests/fsfaults.h"

namespace qv::daemon {
namespace {

namespace fs = std::filesystem;
using store::testing::Scalar;
using store::testing::TempDir;
using syslogsink::testing::Listener;
using syslogsink::testing::MessageOf;

const std::string kStandins = QV_STANDINS;
// The fixed time behind Program's clock in the fixture. A new marker must carry exactly this text
// as its time, and the ages of the update rows are counted back from it.
const TimePoint kNow = *ParseLocal("2026-12-17 04:00:00");

// The extra text follows the path line directly, so it continues the [database] section unless it
// opens one of its own. The parse result is dereferenced at once, so the text must be valid.
config::Config cfgFor(const std::string& dbPath, const std::string& extra = "") {
  return *config::Config::Parse("[database]\npath = " + dbPath + "\n" + extra, "t.ini");
}

// The raised standing warnings as "key|arg|arg".
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const auto& w : standing::All()) {
    std::string s = w.ID;
    // Formats each argument alone through a one-element span, so one "%v" serves however many
    // there are. A recovery warning with a time and "backup" becomes "key|2026-12-16
    // 03:00:05|backup".
    for (const auto& a : w.Args) s += "|" + Sprintf("%v", std::span<const FmtArg>(&a, 1));
    out.push_back(s);
  }
  return out;
}

// An empty key lowers a slot. Without this, a warning raised by one test or table case would show
// up in the next one's warnings().
void clearSlots() {
  standing::Set(standing::kDatabaseDamaged, "");
  standing::Set(standing::kPackageEmergency, "");
}

TEST(Program, NotifierSlotSharesOwnershipAndHealthIsLocked) {
  Program p(nullptr, config::Config{}, "1.0.0");
  EXPECT_EQ(p.notifier(), nullptr);
  std::shared_ptr<notify::Notifier> first = notify::Notifier::NewFromGetter(notify::testing::MapGetter({}));
  notify::Notifier* raw = first.get();
  p.setNotifier(first);
  // Takes a second owner before the swap below. After first.reset() and setNotifier, neither the
  // test nor the slot holds the old notifier, which leaves a use count of 1.
  auto inFlight = p.notifier();  // a send that took the notifier
  first.reset();
  p.setNotifier(notify::Notifier::NewFromGetter(notify::testing::MapGetter({})));
  EXPECT_NE(p.notifier().get(), raw);
  EXPECT_EQ(inFlight.get(), raw);
  EXPECT_EQ(inFlight.use_count(), 1) << "the replaced notifier lives on with its last user only";

  // Readers and a writer at once: every reader sees a whole notifier.
  std::vector<std::jthread> readers;
  // Counts the reads that returned a notifier with no channel enabled. A null read adds nothing,
  // so the total reaches 4 * 2000 = 8000 only if every read found a notifier.
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        if (auto n = p.notifier()) seen += n->Enabled() ? 0 : 1;
      }
    });
  }
  for (int k = 0; k < 200; ++k) p.setNotifier(notify::Notifier::NewFromGetter(notify::testing::MapGetter({})));
  // Destroying the jthreads joins them, so the count is final before it is compared.
  readers.clear();
  EXPECT_EQ(seen.load(), 4 * 2000);

  // The entry does not exist yet, so operator[] creates it as 0 and the addition makes it 2. The
  // second call shows that withHealth hands back what its callback returns.
  p.withHealth([](auto& h) { h["collect"] += 2; });
  EXPECT_EQ(p.withHealth([](auto& h) { return h["collect"]; }), 2);
}

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    clearSlots();
    dbPath_ = dir_.File("q.db");
    ::setenv("QV_STANDIN_LOG", standinLog().c_str(), 1);
    // Names a path that nothing creates, so these tests do not depend on a system log of the host.
    syslogsink::SetSystemPathsForTest({dir_.File("no-system-log")});
  }
  void TearDown() override {
    ::unsetenv("QV_STANDIN_LOG");
    clearSlots();
  }
  std::string standinLog() const { return dir_.File("restart-calls.txt"); }
  void expectNotDamage(const std::string& cause);
  // A host root with the init script only.
  std::string initRoot() {
    std::string root = dir_.File("host");
    EXPECT_TRUE(MkdirAll(root + "/etc/init.d"));
    std::error_code ec;
    fs::create_symlink(kStandins + "/init-script", root + "/etc/init.d/Quorvane", ec);
    return root;
  }
  // With a null db the check still works, because it opens the file by its path; only the update
  // check and the recovery notice need the handle. dbPath_ is read here, so a test that changes it
  // must do so before this call.
  std::unique_ptr<Program> program(store::DB* db, const std::string& root) {
    Env env;
    env.serviceRoot = root;
    env.clock = [] { return kNow; };
    env.echoURL = "http://127.0.0.1:9/";  // never asked here
    return std::make_unique<Program>(db, cfgFor(dbPath_), "1.2.3", env);
  }
  std::shared_ptr<notify::Notifier> syslogNotifier() {
    notify::Env env;
    // Sends the only enabled channel to the fixture's listener, so each notice can be counted with
    // Drain.
    env.syslogPaths = {listener_.path()};
    return notify::Notifier::NewFromGetter(notify::testing::MapGetter({{"notify.channels", "syslog"}}), env);
  }
  // A real database with one overwritten page of access_log: the settings stay readable.
  void damagedDB() {
    dbheal::testing::MakeDB(dbPath_, 400, "uid-1");
    auto pages = dbheal::testing::PagesOf(dbPath_, "access_log", "leaf");
    // The table must span more than two leaf pages for pages[1] to have a neighbour on both sides
    // in the list. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_GT(pages.size(), 2u);
    dbheal::testing::SmashPage(dbPath_, pages[1].no);
  }
  // The lines the restart stand-ins wrote within the wait.
  std::vector<std::string> restartCalls(std::chrono::seconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::string> lines;
    // The body runs before the deadline is tested, so a wait of 0 seconds still reads the file
    // once. The loop ends at the first lines it sees and does not wait for more; a test that rules
    // out a second restart has to sleep first.
    do {
      auto text = ReadFile(standinLog());
      lines = text ? Split(TrimSpace(*text), "\n") : std::vector<std::string>{};
      if (!lines.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return lines;
  }

  // Must stay above listener_, whose initializer calls dir_.File. Members are destroyed in reverse
  // order, so the listener also goes before the folder that holds its socket.
  TempDir dir_;
  // The configured database path, set in SetUp. The mount tests point it at a file inside their
  // own mount.
  std::string dbPath_;
  Listener listener_{dir_.File("log.sock")};
};

TEST_F(Health, HealthyFileLeavesAnOldMarkerAlone) {
  dbheal::testing::MakeDB(dbPath_, 10, "");
  // A marker that already counts one restart and one notice. It must come back unchanged, since a
  // passing check returns before the marker is read.
  dbheal::Marker old{"2026-12-01 03:00:00", "earlier", 1, true};
  ASSERT_TRUE(dbheal::WriteMarker(dbPath_, old));
  auto p = program(nullptr, initRoot());
  log::Capture log;
  EXPECT_TRUE(p->checkDatabaseHealth());
  EXPECT_EQ(dbheal::ReadMarker(dbPath_), old);
  // Still true on a healthy file: databaseDamaged looks only for the marker and does not check the
  // database.
  EXPECT_TRUE(p->databaseDamaged());
  EXPECT_EQ(log.Text(), "");
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE(FileExists(standinLog()));
}

TEST_F(Health, EmptyFileWithoutServiceManagerAsksForAHand) {
  std::ofstream(dbPath_).close();
  // This folder is never created, so no service manager is found under it.
  auto p = program(nullptr, dir_.File("bare-host"));
  EXPECT_FALSE(p->databaseDamaged());
  log::Capture log;
  EXPECT_FALSE(p->checkDatabaseHealth());
  EXPECT_EQ(log.Text(),
            "ERROR: [scheduler] the database is damaged: the file is empty\n"
            "WARNING: [scheduler] no service manager here, so the restart cannot be asked for\n");
  // The time comes from the fixed clock. No notifier was set and no restart could be asked for, so
  // the marker holds 0 restarts and no notice.
  EXPECT_EQ(dbheal::ReadMarker(dbPath_), (dbheal::Marker{"2026-12-17 04:00:00", "the file is empty", 0, false}));
  struct stat st{};
  ASSERT_EQ(::stat(dbheal::MarkerPath(dbPath_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry, not two: the by-hand warning takes the slot that the general damage warning filled
  // moments before.
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string(dbheal::kWarnRestartByHand)});
  EXPECT_TRUE(p->databaseDamaged());
}

TEST_F(Health, OneNoticeAndOneRestartPerMarker) {
  ASSERT_TRUE(listener_.ok());
  damagedDB();
  auto p = program(nullptr, initRoot());
  p->setNotifier(syslogNotifier());
  {
    log::Capture log;
    EXPECT_FALSE(p->checkDatabaseHealth());
    // The notice is sent from a background task, so draining the listener before this could miss
    // it.
    p->waitBackground();
    EXPECT_TRUE(HasPrefix(log.Text(), "ERROR: [scheduler] the database is damaged: ")) << log.Text();
    EXPECT_TRUE(log.Contains("INFO: [dbheal] asking init.d to restart the service\n")) << log.Text();
  }
  auto records = listener_.Drain();
  ASSERT_EQ(records.size(), 1u);
  auto m = dbheal::ReadMarker(dbPath_);
  ASSERT_TRUE(m);
  // The channel joins the lines of the text with " | ". Only the error line appears in English,
  // because the title and the restart line have no English entry and fall back to their keys.
  EXPECT_EQ(MessageOf(records[0]), "Host: " + notify::HostIdentityFrom(notify::testing::MapGetter({})) +
                                       " |  | Quorvane 資料庫損毀：偵測已停止 | Latest error: " + m->Detail +
                                       " | 服務將自動重新啟動並嘗試修復；損壞的檔案會被保留");
  EXPECT_EQ(m->Restarts, 1);
  EXPECT_TRUE(m->Notified);
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string(dbheal::kWarnDamaged)});

  // The restart shell waits about 3 seconds before it asks.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(restartCalls(std::chrono::seconds(15)), std::vector<std::string>{"init.d restart"});
  // The bound of 2 seconds lies below the shell's wait of about 3, which leaves room for the time
  // already spent before the clock was read here.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));

  // The same damage again: no second notice, no second restart, W2.
  log::Capture log;
  // The marker now holds one restart and a sent notice, so this run skips both and changes only
  // the warning.
  EXPECT_FALSE(p->checkDatabaseHealth());
  p->waitBackground();
  EXPECT_TRUE(log.Contains(
      "WARNING: [scheduler] a restart has already been attempted for this damage; waiting for a person\n"));
  EXPECT_TRUE(listener_.Drain().empty());
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string(dbheal::kWarnRepairFailed)});
  // Outlasts the wait of the restart shell. A second request, had there been one, would be in the
  // file by now.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(restartCalls(std::chrono::seconds(0)), std::vector<std::string>{"init.d restart"});
}

TEST_F(Health, NoticeWaitsForAChannel) {
  damagedDB();
  auto p = program(nullptr, dir_.File("bare-host"));
  // A notifier without settings has no enabled channel, so the notice must stay unsent and
  // unrecorded.
  p->setNotifier(notify::Notifier::NewFromGetter(notify::testing::MapGetter({})));
  EXPECT_FALSE(p->checkDatabaseHealth());
  p->waitBackground();
  EXPECT_FALSE(dbheal::ReadMarker(dbPath_)->Notified);

  p->setNotifier(syslogNotifier());
  // A later run finds Notified still false in the marker and sends the notice now that a channel
  // exists. The third run below finds it true and stays silent.
  EXPECT_FALSE(p->checkDatabaseHealth());
  p->waitBackground();
  EXPECT_TRUE(dbheal::ReadMarker(dbPath_)->Notified);
  EXPECT_EQ(listener_.Drain().size(), 1u);
  EXPECT_FALSE(p->checkDatabaseHealth());
  p->waitBackground();
  EXPECT_TRUE(listener_.Drain().empty());
}

TEST_F(Health, AnUpdateUnderWayHoldsTheRestartBack) {
  damagedDB();
  // Opens the damaged file without migrations. The overwritten page belongs to access_log, so
  // app_settings can still be read and written.
  auto db = store::OpenWritableNoMigrate(dbPath_);
  auto p = program(db.get(), initRoot());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
  // Writes the row as a version and a start time in epoch seconds. For started(10) that is "1.3.0
  // " followed by now - 600.
  auto started = [&](int minutesAgo) {
    ASSERT_TRUE(config::SaveSetting(*db, "update.in_progress", "1.3.0 " + std::to_string(now - minutesAgo * 60)));
  };
  started(10);
  {
    log::Capture log;
    EXPECT_FALSE(p->checkDatabaseHealth());
    EXPECT_TRUE(log.Contains("INFO: [scheduler] an update is in progress; leaving the restart to it\n"));
    EXPECT_FALSE(log.Contains("asking"));
  }
  // The update branch comes before the restart branch, so nothing is counted and a later run may
  // still ask.
  EXPECT_EQ(dbheal::ReadMarker(dbPath_)->Restarts, 0);
  EXPECT_EQ(warnings(), std::vector<std::string>{std::string(dbheal::kWarnDamaged)});

  // At 20 minutes the row no longer counts as a running update, while at 10 it did, so the restart
  // goes ahead.
  started(20);
  {
    log::Capture log;
    EXPECT_FALSE(p->checkDatabaseHealth());
    EXPECT_TRUE(log.Contains("INFO: [dbheal] asking init.d to restart the service\n")) << log.Text();
  }
  EXPECT_EQ(dbheal::ReadMarker(dbPath_)->Restarts, 1);
  EXPECT_EQ(restartCalls(std::chrono::seconds(15)), std::vector<std::string>{"init.d restart"});
  db->Close();
}

// A database that could not be checked, with a notice channel and a service
// manager at hand: one line that says why, and nothing else: no marker, no
// warning, no notice, no restart. This maintenance run is skipped.
void Health::expectNotDamage(const std::string& cause) {
  ASSERT_TRUE(listener_.ok());
  auto p = program(nullptr, initRoot());
  p->setNotifier(syslogNotifier());
  log::Capture log;
  EXPECT_FALSE(p->checkDatabaseHealth());
  p->waitBackground();
  // Compares the whole log, so any further line about damage, a notice or a restart fails the test
  // too.
  EXPECT_EQ(log.Text(), "WARNING: [scheduler] cannot check the database, so this maintenance run is skipped: " +
                            cause + "\n");
  EXPECT_FALSE(FileExists(dbheal::MarkerPath(dbPath_)));
  EXPECT_FALSE(p->databaseDamaged());
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(listener_.Drain().empty());
  EXPECT_FALSE(FileExists(standinLog()));
}

TEST_F(Health, AFolderAtThePathIsNotDamage) {
  // Creating a subfolder makes the database path itself a folder. It exists, so the check cannot
  // take it for a missing file.
  ASSERT_TRUE(MkdirAll(dbPath_ + "/inside"));
  expectNotDamage("disk I/O error (the path is a folder)");
}

TEST_F(Health, AFileSystemThatRefusesWritesIsNotDamage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount read-only and full file systems";
  qv::testing::FileSystemFaults mounts;
  if (!mounts.Ready()) GTEST_SKIP() << mounts.Reason();
  {
    SCOPED_TRACE("read-only file system");
    std::string dir = dir_.File("ro");
    ASSERT_TRUE(MkdirAll(dir));
    dbPath_ = dir + "/q.db";
    dbheal::testing::MakeDB(dbPath_, 20, "uid-1");
    // The database must be written before the folder turns read-only. dbPath_ is changed first,
    // because expectNotDamage builds its Program from it.
    ASSERT_TRUE(mounts.ReadOnly(dir)) << mounts.Reason();
    expectNotDamage("unable to open database file (the file system is read-only)");
  }
  {
    SCOPED_TRACE("full file system");
    std::string dir = dir_.File("full");
    ASSERT_TRUE(MkdirAll(dir));
    // 2 << 20 is 2 MiB, small enough to fill quickly. The database is made before FillUp takes the
    // remaining space.
    ASSERT_TRUE(mounts.Small(dir, 2 << 20)) << mounts.Reason();
    dbPath_ = dir + "/q.db";
    dbheal::testing::MakeDB(dbPath_, 20, "uid-1");
    ASSERT_TRUE(mounts.FillUp(dir)) << mounts.Reason();
    expectNotDamage("disk I/O error (the file system is full)");
  }
}

TEST_F(Health, PastRecoveryNeedsAllThreeRows) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string line;  // "" for nothing
  } cases[] = {
      {"all three",
       {{"db.recovered_at", "2026-12-16 03:00:05"}, {"db.recovered_via", "backup"}, {"db.recovered_lost", "/v1/b.db"}},
       "INFO: [dbheal] this database was recovered on 2026-12-16 03:00:05 (backup): /v1/b.db\n"},
      {"loss row missing", {{"db.recovered_at", "2026-12-16 03:00:05"}, {"db.recovered_via", "backup"}}, ""},
      {"empty time", {{"db.recovered_at", ""}, {"db.recovered_via", "fresh"}, {"db.recovered_lost", ""}}, ""},
      {"none", {}, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearSlots();
    // Each case gets a new file, r0.db, r1.db and so on, so the rows of one case cannot complete
    // the set of the next.
    auto db = store::testing::MustOpen(dir_.File("r" + std::to_string(i++) + ".db"));
    for (const auto& [k, v] : c.rows) ASSERT_TRUE(config::SaveSetting(*db, k, v));
    auto p = program(db.get(), "");
    log::Capture log;
    p->announcePastRecovery();
    EXPECT_EQ(log.Text(), c.line);
    if (c.line.empty()) {
      EXPECT_TRUE(warnings().empty());
    } else {
      EXPECT_EQ(warnings(), std::vector<std::string>{std::string(dbheal::kWarnRecovered) +
                                                     "|2026-12-16 03:00:05|backup"});
    }
  }
  // Without a handle there are no settings to read, and the call must return instead of querying.
  program(nullptr, "")->announcePastRecovery();  // no handle: nothing
}

TEST_F(Health, PackageEmergencyForEachMarkerForm) {
  struct Case {
    std::string name;
    // An unset value leaves the file unwritten, which differs from a file with unreadable content:
    // the first is silent, the second raises the gravest warning.
    std::optional<std::string> marker;  // none: no file
    std::string line, warning;
  } cases[] = {
      {"no marker", std::nullopt, "", ""},
      {"restored with a version", "STATE=restored version=1.0.40\nday: put back by hand\n",
       "WARN: [package] running on a hand-restored executable (1.0.40); reinstall the package to return to a "
       "consistent state. Detail: day: put back by hand\n",
       std::string(updater::kWarnRestored) + "|1.0.40"},
      {"restored without a version names the running one", "STATE=restored version=\nwhy\n",
       "WARN: [package] running on a hand-restored executable (1.2.3); reinstall the package to return to a "
       "consistent state. Detail: why\n",
       std::string(updater::kWarnRestored) + "|1.2.3"},
      {"info-stale", "STATE=info-stale version=1.0.40\nwhy\n",
       "ERROR: [package] the previous executable was restored but the package metadata was not corrected; this host "
       "reports a version it is not running and will stop updating. Detail: why\n",
       std::string(updater::kWarnInfoStale)},
      {"unreadable first line is the worst case", "garbage\n",
       "ERROR: [package] the previous executable was restored but the package metadata was not corrected; this host "
       "reports a version it is not running and will stop updating. Detail: garbage\n",
       std::string(updater::kWarnInfoStale)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearSlots();
    Env env;
    env.emergencyMarker = dir_.File("EMERGENCY" + std::to_string(i++));
    if (c.marker) std::ofstream(env.emergencyMarker) << *c.marker;
    // This version is the fallback that the case without a version expects in its log line and
    // warning.
    Program p(nullptr, config::Config{}, "1.2.3", env);
    log::Capture log;
    p.checkPackageEmergency();
    EXPECT_EQ(log.Text(), c.line);
    EXPECT_EQ(warnings(), c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

TEST_F(Health, BinaryVersionKeepsTheFirstStart) {
  auto db = store::testing::MustOpen(dbPath_);
  // Builds a clock that returns the same moment at every call, so each start can be given its own
  // date.
  auto at = [](const char* s) { return [t = *ParseLocal(s)] { return t; }; };
  auto row = [&](const char* name) {
    return Scalar(*db, "SELECT value FROM app_settings WHERE name = ?", {std::string(name)});
  };
  markBinaryVersion(db.get(), "1.0.41", at("2026-12-01 10:00:00"));
  // A second start of the same version must keep the first date; only the change to 1.0.42 moves
  // it.
  markBinaryVersion(db.get(), "1.0.41", at("2026-12-05 10:00:00"));
  EXPECT_EQ(row("install.binary_version"), "1.0.41");
  EXPECT_EQ(row("install.binary_since"), "2026-12-01 10:00:00");
  markBinaryVersion(db.get(), "1.0.42", at("2026-12-09 10:00:00"));
  EXPECT_EQ(row("install.binary_version"), "1.0.42");
  EXPECT_EQ(row("install.binary_since"), "2026-12-09 10:00:00");
  // An empty version and a null handle are both ignored, so the row still names 1.0.42.
  markBinaryVersion(db.get(), "", at("2026-12-10 10:00:00"));
  markBinaryVersion(nullptr, "1.0.43", at("2026-12-10 10:00:00"));
  EXPECT_EQ(row("install.binary_version"), "1.0.42");
}

}  // namespace
}  // namespace qv::daemon
