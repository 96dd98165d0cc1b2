// `quorvane run` repairs its database before it opens it, then serves. The
// backup copies live on the storage volumes /volume1 to /volume3, so each run
// happens in a private mount namespace with a tmpfs on every volume and on
// /var/log, and in a network namespace of its own (root only); the service
// is stopped with SIGTERM once its own output says it is running.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/dbheal/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using dbheal::testing::MakeDB;
using dbheal::testing::PagesOf;
using dbheal::testing::RootPage;
using dbheal::testing::SmashPage;
using store::testing::Scalar;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;
const char* const kVolumes[] = {"/volume1", "/volume2", "/volume3"};

// Runs the service ($1 the binary, $2 the configuration) until it ends by
// itself or its output says it is running (the console is off in every
// configuration here; a minute at most), then stops it with SIGTERM; prints
// what it wrote and returns its status.
#define QV_RUN_UNTIL_UP                                                                        \
  "serve() {\n"                                                                                \
  "  out=$(mktemp)\n"                                                                          \
  "  \"$1\" run -config \"$2\" >\"$out\" 2>&1 & pid=$!\n"                                      \
  "  n=0\n"                                                                                    \
  "  while [ $n -lt 1200 ] && kill -0 $pid 2>/dev/null && ! grep -qF 'running headless' \"$out\"; do\n" \
  "    n=$((n + 1)); sleep 0.05\n"                                                              \
  "  done\n"                                                                                   \
  "  kill -TERM $pid 2>/dev/null; wait $pid; code=$?\n"                                        \
  "  cat \"$out\"; rm -f \"$out\"; return $code\n"                                             \
  "}\n"

// Mounts an empty tmpfs on each volume, puts the backup (when one is given)
// on /volume2, and runs quorvane run there: $1 binary, $2 backup, $3 config.
constexpr const char* kScript =
    "set -e\n" QV_RUN_UNTIL_UP
    "for v in /volume1 /volume2 /volume3; do mount -t tmpfs -o mode=0755 tmpfs \"$v\"; done\n"
    "if [ -n \"$2\" ]; then mkdir /volume2/Quorvane-backup; cp \"$2\" /volume2/Quorvane-backup/quorvane.db; fi\n"
    "mount -t tmpfs -o mode=0755 tmpfs /var/log\n"
    "set +e\n"
    "serve \"$1\" \"$3\"\n";

// The same, with the database's folder ($4) made read-only ($5 "ro") or
// replaced by a small tmpfs that holds a copy of $6 and is then filled up
// ($5 "full"). Afterwards the folder's listing and the database file are
// copied to $7, since a tmpfs goes with the namespace.
constexpr const char* kFaultScript =
    "set -e\n" QV_RUN_UNTIL_UP
    "for v in /volume1 /volume2 /volume3; do mount -t tmpfs -o mode=0755 tmpfs \"$v\"; done\n"
    "mkdir /volume2/Quorvane-backup; cp \"$2\" /volume2/Quorvane-backup/quorvane.db\n"
    "mount -t tmpfs -o mode=0755 tmpfs /var/log\n"
    "case \"$5\" in\n"
    "  ro) mount --bind \"$4\" \"$4\"; mount -o remount,bind,ro \"$4\" ;;\n"
    "  full) mount -t tmpfs -o mode=0700,size=2m tmpfs \"$4\"; cp \"$6\" \"$4/quorvane.db\"\n"
    "        dd if=/dev/zero of=\"$4/filler\" bs=4096 2>/dev/null || true ;;\n"
    "esac\n"
    "set +e\n"
    "serve \"$1\" \"$3\"\n"
    "code=$?\n"
    "ls -A \"$4\" > \"$7/after.list\"; cp \"$4/quorvane.db\" \"$7/after.db\"\n"
    "exit $code\n";

struct Ran {
  int code = -1;
  std::string log;  // standard output without the date and time of each line
};

class RunRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the storage volumes in a private namespace";
    auto probe = proc::Run({.args = {"unshare", "-m", "--propagation", "private", "true"},
                            .timeout = std::chrono::seconds(10)});
    if (!probe || !probe->Success()) GTEST_SKIP() << "cannot create a private mount namespace here";
    // Mount points for the namespace's tmpfs; those made here go again
    // afterwards. They are the host's own folders, shared by every test
    // process (ctest runs these cases at once): one case at a time holds them,
    // or one would remove a folder another is about to mount on.
    lock_ = ::open("/tmp/quorvane-test-volumes.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_, 0);
    ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
    for (const char* v : kVolumes) {
      if (!FileExists(v)) {
        ASSERT_TRUE(MkdirAll(v));
        made_.push_back(v);
      }
    }
    ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db() +
                                                            "\n[blocklist]\nbackend = none\n[console]\nenabled = "
                                                            "false\n"));
  }
  void TearDown() override {
    for (const auto& v : made_) ::rmdir(v.c_str());
    if (lock_ >= 0) ::close(lock_);
  }

  std::string db() const { return dir_.File("var/quorvane.db"); }

  Ran run(const std::string& backup) {
    return runScript({kScript, "sh", kBin, backup, dir_.File("quorvane.ini")});
  }
  // The script and its arguments run by /bin/sh in namespaces of their own.
  Ran runScript(const std::vector<std::string>& script) {
    std::vector<std::string> args = {"unshare", "-m", "-n", "--propagation", "private", "/bin/sh", "-c"};
    args.insert(args.end(), script.begin(), script.end());
    auto r = proc::Run({.args = args,
                        .env = [] {
                          auto env = proc::Environ();
                          proc::UnsetEnv(env, "QUORVANE_CONFIG");
                          return env;
                        }(),
                        .timeout = std::chrono::seconds(60)});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_EQ(r->err, "");
    Ran out{r->exitCode, ""};
    for (const auto& line : Split(r->out, "\n")) {
      if (line.empty()) continue;
      out.log += (line.size() > 20 ? line.substr(20) : line) + "\n";
    }
    return out;
  }

  // quorvane run on the database of prepared, in a folder that refuses
  // writes (fault "ro" or "full"), with a usable backup on /volume2.
  Ran runOn(const std::string& fault, const std::string& prepared, const std::string& backup) {
    return runScript({kFaultScript, "sh", kBin, backup, dir_.File("quorvane.ini"), DirName(db()), fault, prepared,
                      dir_.path()});
  }

  std::string setting(const std::string& name) {
    auto h = store::OpenReadOnly(db(), 1);
    std::string v = Scalar(*h, "SELECT value FROM app_settings WHERE name = ?", {name});
    h->Close();
    return v;
  }

  void restoresAMissingDatabase();
  void refusesWhenTheIdentityWouldBeLost();
  void healthyDatabaseGoesStraightOn();
  void emptyFileStartsANewDatabase();
  void salvagesAnOverwrittenPageThenServes();
  void healthyFileKeepsALeftoverMarker();
  void intactDatabaseThatCannotBeWritten(const std::string& fault, const std::string& cause);

  TempDir dir_;
  std::vector<std::string> made_;
  int lock_ = -1;
};

// One test for all cases: the mount points it may create are removed at its
// end, which must not happen under another test's namespace.
TEST_F(RunRecoveryTest, RecoversBeforeOpening) {
  restoresAMissingDatabase();
  fs::remove_all(dir_.File("var"));
  refusesWhenTheIdentityWouldBeLost();
  fs::remove_all(dir_.File("var"));
  healthyDatabaseGoesStraightOn();
  fs::remove_all(dir_.File("var"));
  emptyFileStartsANewDatabase();
  fs::remove_all(dir_.File("var"));
  salvagesAnOverwrittenPageThenServes();
  fs::remove_all(dir_.File("var"));
  healthyFileKeepsALeftoverMarker();
  fs::remove_all(dir_.File("var"));
  intactDatabaseThatCannotBeWritten("ro", "unable to open database file (the file system is read-only)");
  fs::remove_all(dir_.File("var"));
  intactDatabaseThatCannotBeWritten("full", "disk I/O error (the file system is full)");
}

void RunRecoveryTest::restoresAMissingDatabase() {
  SCOPED_TRACE("missing database, backup on /volume2");
  MakeDB(dir_.File("backup.db"), 7, "uid-1");
  Ran r = run(dir_.File("backup.db"));
  EXPECT_EQ(r.code, 0) << r.log;
  const std::string from = "/volume2/Quorvane-backup/quorvane.db";
  EXPECT_TRUE(HasPrefix(r.log, "INFO: [dbheal] there was no database at " + db() + "; restored from " + from + "\n" +
                                   "INFO: [dbheal] recovered from the package backup (" + from +
                                   "); there was no database file to set aside\n"))
      << r.log;
  EXPECT_NE(r.log.find("INFO: [dbheal] this database was recovered on "), std::string::npos)
      << "the service went on and announced the recovery:\n"
      << r.log;
  EXPECT_NE(r.log.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << r.log;
  struct stat st{};
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(setting("db.recovered_via"), "backup");
  EXPECT_EQ(setting("db.recovered_lost"), from);
  auto h = store::OpenReadOnly(db(), 1);
  EXPECT_EQ(Scalar(*h, "SELECT COUNT(*) FROM access_log"), "7");
}

void RunRecoveryTest::refusesWhenTheIdentityWouldBeLost() {
  SCOPED_TRACE("damaged settings, no backup");
  MakeDB(db(), 50, "uid-precious");
  SmashPage(db(), RootPage(db(), "app_settings"));
  ASSERT_TRUE(WriteFileAtomic(db() + ".corrupt-marker", R"({"detected_at":"x","detail":"y","restarts":1,"notified":true})"));
  auto before = ReadFile(db());
  ASSERT_TRUE(before);

  Ran r = run("");
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(HasSuffix(r.log,
                        "ERROR: [dbheal] the database is damaged and cannot be recovered without losing this host's "
                        "identity: the rebuild did not recover this host's identity\n"
                        "ERROR: [dbheal] the damaged file has been left exactly where it is; the firewall keeps "
                        "enforcing what it already holds\n"))
      << r.log;
  EXPECT_EQ(r.log.find("shutting down"), std::string::npos) << "the service never started";
  EXPECT_EQ(ReadFile(db()).value_or(""), *before);
  EXPECT_TRUE(FileExists(db() + ".corrupt-marker"));
  for (const auto& e : fs::directory_iterator(dir_.File("var"))) {
    EXPECT_EQ(e.path().filename().string().find(".corrupt-2"), std::string::npos) << e.path();
  }
}

void RunRecoveryTest::healthyDatabaseGoesStraightOn() {
  SCOPED_TRACE("healthy database");
  MakeDB(db(), 3, "uid-1");
  Ran r = run("");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.log.find("[dbheal]"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << r.log;
  EXPECT_EQ(setting("db.recovered_via"), "");
}

// A 0-byte file is what a first start killed before its first write leaves:
// it holds no database yet, so the service starts on a new one in its place.
void RunRecoveryTest::emptyFileStartsANewDatabase() {
  SCOPED_TRACE("0-byte database");
  ASSERT_TRUE(MkdirAll(dir_.File("var")));
  ASSERT_TRUE(WriteFileAtomic(db(), "", 0600));
  Ran r = run("");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(HasPrefix(r.log, "INFO: [dbheal] the database file at " + db() +
                                   " holds no table yet: its making never finished\nINFO: [dbheal] no database at " +
                                   db() + " and nothing to restore; a new one will be created\n"))
      << r.log;
  EXPECT_EQ(r.log.find("damaged"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << r.log;
  EXPECT_EQ(setting("db.recovered_via"), "");
}

// One page of the access table overwritten: rebuilt table by table, the
// outcome recorded, the marker gone, and the service goes on to announce it.
void RunRecoveryTest::salvagesAnOverwrittenPageThenServes() {
  SCOPED_TRACE("one overwritten page");
  MakeDB(db(), 300, "uid-keep");
  auto leaves = PagesOf(db(), "access_log", "leaf");
  ASSERT_GE(leaves.size(), 3u);
  SmashPage(db(), leaves[1].no);
  ASSERT_TRUE(WriteFileAtomic(db() + ".corrupt-marker",
                              R"({"detected_at":"2026-12-16 03:00:00","detail":"x","restarts":1,"notified":true})"));

  Ran r = run("");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO: [dbheal] rebuilt the database: "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("; the damaged file is at " + db() + ".corrupt-"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO: [dbheal] this database was recovered on "), std::string::npos)
      << "the service went on and announced the recovery:\n"
      << r.log;
  EXPECT_NE(r.log.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << r.log;
  EXPECT_EQ(setting("db.recovered_via"), "salvage");
  EXPECT_NE(setting("db.recovered_at"), "");
  EXPECT_NE(setting("db.recovered_lost"), "");
  EXPECT_EQ(setting("fleet.agent_uid"), "uid-keep");
  EXPECT_FALSE(FileExists(db() + ".corrupt-marker"));
}

// A healthy file with the marker the running service left: the marker stays,
// nothing is recorded, and the service starts.
void RunRecoveryTest::healthyFileKeepsALeftoverMarker() {
  SCOPED_TRACE("healthy database, leftover marker");
  MakeDB(db(), 3, "uid-1");
  ASSERT_TRUE(WriteFileAtomic(db() + ".corrupt-marker",
                              R"({"detected_at":"2026-12-16 03:00:00","detail":"x","restarts":1,"notified":true})"));
  Ran r = run("");
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.log.find("INFO: [dbheal] rebuilt"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << r.log;
  EXPECT_TRUE(FileExists(db() + ".corrupt-marker"));
  EXPECT_EQ(setting("db.recovered_via"), "");
  EXPECT_EQ(setting("db.recovered_at"), "");
}

// An intact database on a read-only or a full file system, a usable backup
// on /volume2: the engine cannot open the database to check it, which is not
// damage. The start is refused with the reason, and the file is neither set
// aside nor replaced by the backup.
void RunRecoveryTest::intactDatabaseThatCannotBeWritten(const std::string& fault, const std::string& cause) {
  SCOPED_TRACE(fault);
  const std::string backup = dir_.File(fault + "-backup.db");
  MakeDB(backup, 7, "uid-1");
  const std::string prepared = fault == "full" ? dir_.File("prepared.db") : db();
  ASSERT_TRUE(MkdirAll(dir_.File("var")));
  MakeDB(prepared, 40, "uid-1");
  auto before = ReadFile(prepared);
  ASSERT_TRUE(before);

  Ran r = runOn(fault, prepared, backup);
  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_TRUE(HasSuffix(r.log, "ERROR: [dbheal] cannot check the database at " + db() + ": " + cause + "\n" +
                                   "ERROR: [dbheal] the database file was left as it is; the service does not "
                                   "start until the database can be checked\n"))
      << r.log;
  EXPECT_EQ(r.log.find("damaged"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("shutting down"), std::string::npos) << "the service never started";
  EXPECT_EQ(ReadFile(dir_.File("after.db")).value_or(""), *before) << "the database's bytes";
  const std::string listed = ReadFile(dir_.File("after.list")).value_or("");
  for (const auto& name : Split(TrimSpace(listed), "\n")) {
    EXPECT_TRUE(name == "quorvane.db" || name == "quorvane.db-wal" || name == "quorvane.db-shm" || name == "filler")
        << name;
  }
  fs::remove(dir_.File("after.db"));
  fs::remove(dir_.File("after.list"));
}

}  // namespace
}  // namespace qv
