// Runs the built quorvane binary: start-up, exit statuses, the usage text,
// configuration lookup and the database commands on real files.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bench/genlog.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/webproc/testdata/fake_server.h"
#include "tests/hub/hub.h"
#include "tests/logline.h"
#include "tests/netns.h"
#include "tests/rowchanges.h"
#include "tests/service.h"
#include "tests/synology.h"
#include "tests/writelock.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using store::testing::Scalar;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;

struct Res {
  int code = -1;
  std::string out;  // standard output as written
  std::string log;  // standard output with the date and time taken off each logged line
  std::string err;
};

// "2006/01/02 15:04:05 " at the start of a line.
bool hasStamp(std::string_view line) {
  if (line.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    char c = line[i];
    char want = "0000/00/00 00:00:00 "[i];
    if (want == '0' ? !(c >= '0' && c <= '9') : c != want) return false;
  }
  return true;
}

std::string stripStamps(const std::string& out) {
  std::string log;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string::npos ? out.size() : nl + 1;
    std::string_view line(out.data() + pos, end - pos);
    if (hasStamp(line)) line.remove_prefix(20);
    log.append(line);
    pos = end;
  }
  return log;
}

std::string readText(const std::string& path) {
  auto t = ReadFile(path);
  return t ? *t : "<unreadable>";
}

class QuorvaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
    db_ = dir_.File("var/quorvane.db");
  }

  // The whole command line that runs the program with args.
  std::vector<std::string> commandLine(std::vector<std::string> args, const std::string& bin = kBin) const {
    args.insert(args.begin(), bin);
    args.insert(args.begin(), as_.begin(), as_.end());
    if (!varlog_.empty()) {
      // A mount namespace of its own with an empty /var/log, filled from
      // varlog_: the program never sees the host's logs.
      args.insert(args.begin(), {"unshare", "-m", "/bin/sh", "-c",
                                 "mount -t tmpfs -o mode=0755 tmpfs /var/log && cp -a \"$0\"/. /var/log/ && exec \"$@\"",
                                 varlog_});
      // Offline: a network namespace of its own as well, where every name
      // lookup fails at once.
      if (offline_) args.insert(args.begin() + 2, "-n");
    }
    return args;
  }

  Res run(std::vector<std::string> args, std::string cwd = "", std::string bin = kBin) {
    args = commandLine(std::move(args), bin);
    auto r = proc::Run({.args = args,
                        .stdinData = in_,
                        .env = env_,
                        .dir = cwd.empty() ? dir_.path() : cwd,
                        .timeout = std::chrono::seconds(60)});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_FALSE(r->timedOut);
    return {r->exitCode, r->out, stripStamps(r->out), r->err};
  }

  // A configuration file whose database lies at dbPath.
  static void writeConfig(const std::string& file, const std::string& dbPath) {
    ASSERT_TRUE(MkdirAll(DirName(file)));
    ASSERT_TRUE(WriteFileAtomic(file, "[database]\npath = " + dbPath + "\n\n[blocklist]\nbackend = none\n"));
  }
  void writeConfig() { writeConfig(dir_.File("quorvane.ini"), db_); }

  // A log folder and a configuration that collects from it (and never
  // touches the firewall), with more configuration text after; returns the
  // folder.
  std::string writeLogConfig(const std::string& extra = "") {
    std::string logs = dir_.File("logs");
    EXPECT_TRUE(MkdirAll(logs));
    EXPECT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"),
                                "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + logs +
                                    "\n[blocklist]\nbackend = none\n" + extra));
    return logs;
  }

  // Starts the program with args (as commandLine gives them) in the test's
  // folder, standard output and error into outPath, SIGINT at its default;
  // returns its process id without waiting.
  pid_t startInto(const std::vector<std::string>& args, const std::string& outPath) {
    std::vector<std::string> a = commandLine(args);
    pid_t pid = fork();
    if (pid != 0) return pid;
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);
    ::signal(SIGINT, SIG_DFL);
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }

  // A database with some rows, created by the program itself.
  void initDB() {
    writeConfig();
    ASSERT_EQ(run({"initdb"}).code, 0);
  }

  // Runs every later command in a mount namespace whose /var/log holds only
  // what the test puts into the returned folder. Skips without root.
  std::string isolate() {
    varlog_ = dir_.File("varlog");
    EXPECT_TRUE(MkdirAll(varlog_));
    return varlog_;
  }
  bool canIsolate() const { return geteuid() == 0; }

  TempDir dir_;
  std::string db_;
  std::vector<std::string> env_;
  std::string varlog_;
  bool offline_ = false;  // with varlog_: no network either
  std::vector<std::string> as_;  // a prefix that runs the program as another user
  std::optional<std::string> in_;  // the program's standard input
};

// Installs the helper into folder as the service's installer does: root and
// group, mode 4750.
void installHelper(const std::string& group, const std::string& folder, const std::string& helper = QV_FW_BIN) {
  proc::Options o{.args = {QV_SOURCE_DIR "/scripts/install-helper", group, folder, helper}, .mergeStderr = true};
  auto r = proc::Run(o);
  ASSERT_TRUE(r && r->Success()) << (r ? r->out : r.error().message());
}

#define QV_ISOLATE()                                                                               \
  do {                                                                                             \
    if (!canIsolate()) GTEST_SKIP() << "needs root for a mount namespace that hides /var/log";  \
    isolate();                                                                                     \
  } while (0)

TEST_F(QuorvaneTest, StartUpStatusesAndUsage) {
  writeConfig();
  const std::string usage = readText(QV_TESTDATA "/usage.txt");
  ASSERT_EQ(std::count(usage.begin(), usage.end(), '\n'), 43);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error, or a part of it after "~"
    std::string log;  // exact log text
  } cases[] = {
      {{}, 2, usage, ""},
      {{"help"}, 2, usage, ""},
      {{"-h"}, 2, usage, ""},
      {{"-config", dir_.File("quorvane.ini"), "initdb"}, 2, usage, ""},  // "-config" is the word
      {{"initdb", "-h"}, 0, "~Usage of initdb:\n  -config string\n        path to quorvane.ini\n", ""},
      {{"foo", "-help"}, 0, "~Usage of foo:\n", ""},
      {{"foo", "-x"}, 2, "~flag provided but not defined: -x\nUsage of foo:\n", ""},
      {{"initdb", "-days", "abc"}, 2, "~invalid value \"abc\" for flag -days", ""},
      {{"initdb", "-yes=maybe"}, 2, "~invalid boolean value \"maybe\" for -yes", ""},
      {{"initdb", "-config"}, 2, "~flag needs an argument: -config", ""},
      {{"sign"}, 1, "", "usage: quorvane sign <file> <private_key_file>\n"},
      {{"sign", "only-one"}, 1, "", "usage: quorvane sign <file> <private_key_file>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Res r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    if (HasPrefix(c.err, "~")) {
      EXPECT_NE(r.err.find(c.err.substr(1)), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.log, c.log);
  }
  // None of these got as far as the database.
  EXPECT_FALSE(FileExists(dir_.File("var")));
}

TEST_F(QuorvaneTest, LogLinesCarryDateAndTime) {
  writeConfig();
  Res r = run({"initdb"});
  ASSERT_EQ(r.code, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_TRUE(hasStamp(r.out)) << r.out;
  EXPECT_EQ(r.log, "INFO database ready: " + db_ + "\n");
}

TEST_F(QuorvaneTest, Version) {
  // Runs without any configuration file.
  std::string line = std::string("quorvane ") + QV_EXPECT_VERSION;
  if (!std::string(QV_EXPECT_BUILD_REV).empty()) line += std::string(" (") + QV_EXPECT_BUILD_REV + ")";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, 0, line + "\n", ""},
      {{"version", "-rev-newer", "r10", "r9"}, 0, "", ""},
      {{"version", "-rev-newer", "r9", "r10"}, 1, "", ""},
      {{"version", "-rev-newer", "r9", "r9"}, 1, "", ""},
      {{"version", "-rev-newer", "r10"}, 2, "", "usage: quorvane version -rev-newer <candidate> <baseline>\n"},
      {{"version", "-rev-newer", "r10", "r9", "r8"}, 2, "", "usage: quorvane version -rev-newer <candidate> <baseline>\n"},
      {{"version", "-rev-newer", "-deb", "r10", "r9"}, 0, "", ""},
      {{"version", "-deb", "r7725-20250102"}, 0, "7725.0.20250102\n", ""},
      {{"version", "-deb", "v1.0.42"}, 0, "1.0.42\n", ""},
      {{"version", "-deb"}, 0, std::string(QV_EXPECT_VERSION) + "\n", ""},
      {{"version", "-deb", "abc"}, 1, "", "no package version for \"abc\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    Res r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(QuorvaneTest, ConfigurationLookup) {
  const std::string binDir = DirName(kBin);
  ASSERT_FALSE(FileExists(JoinPath(binDir, "quorvane.ini"))) << "a stray quorvane.ini beside the build's binary";

  // Nothing anywhere.
  Res none = run({"initdb"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.log, "ERROR quorvane.ini not found (tried: quorvane.ini, " + binDir + "/quorvane.ini)\n");
  Res named = run({"initdb", "-config", dir_.File("nope.ini")});
  EXPECT_EQ(named.code, 1);
  EXPECT_NE(named.log.find("ERROR quorvane.ini not found (tried: " + dir_.File("nope.ini") + ", quorvane.ini, "),
            std::string::npos)
      << named.log;

  // One file per candidate, each naming its own database.
  writeConfig(dir_.File("named/q.ini"), dir_.File("db/named.db"));
  writeConfig(dir_.File("env/q.ini"), dir_.File("db/env.db"));
  writeConfig(dir_.File("quorvane.ini"), dir_.File("db/cwd.db"));
  auto ready = [](const Res& r) {
    auto pos = r.log.rfind("INFO database ready: ");
    return pos == std::string::npos ? r.log : r.log.substr(pos + 21);
  };

  EXPECT_EQ(ready(run({"initdb", "-config", dir_.File("named/q.ini")})), dir_.File("db/named.db") + "\n");
  EXPECT_EQ(ready(run({"initdb"})), dir_.File("db/cwd.db") + "\n");
  // A flag after a positional argument is positional: the working directory's file is read.
  EXPECT_EQ(ready(run({"initdb", "extra", "-config", dir_.File("named/q.ini")})), dir_.File("db/cwd.db") + "\n");

  proc::SetEnv(env_, "QUORVANE_CONFIG", dir_.File("env/q.ini"));
  EXPECT_EQ(ready(run({"initdb"})), dir_.File("db/env.db") + "\n");
  EXPECT_EQ(ready(run({"initdb", "-config", dir_.File("named/q.ini")})), dir_.File("db/named.db") + "\n");
  // A named file that does not exist is passed over.
  Res skipped = run({"initdb", "-config", dir_.File("nope.ini")});
  EXPECT_EQ(skipped.code, 0);
  EXPECT_EQ(ready(skipped), dir_.File("db/env.db") + "\n");
  proc::UnsetEnv(env_, "QUORVANE_CONFIG");

  // Beside the executable: a copy of the binary in a folder of its own, run
  // from a folder without a configuration.
  ASSERT_TRUE(MkdirAll(dir_.File("bin")));
  fs::copy_file(kBin, dir_.File("bin/quorvane"));
  writeConfig(dir_.File("bin/quorvane.ini"), dir_.File("db/beside.db"));
  ASSERT_TRUE(MkdirAll(dir_.File("elsewhere")));
  EXPECT_EQ(ready(run({"initdb"}, dir_.File("elsewhere"), dir_.File("bin/quorvane"))),
            dir_.File("db/beside.db") + "\n");

  // A folder of that name is no configuration file.
  ASSERT_TRUE(MkdirAll(dir_.File("elsewhere/quorvane.ini")));
  EXPECT_EQ(ready(run({"initdb"}, dir_.File("elsewhere"), dir_.File("bin/quorvane"))),
            dir_.File("db/beside.db") + "\n");
}

TEST_F(QuorvaneTest, RootRefusesAConfigurationAnotherUserControls) {
  if (geteuid() != 0) GTEST_SKIP() << "only a root process refuses such a file";
  // A folder anyone may write, where another user left a configuration that
  // points the database at a file of root's.
  const std::string shared = dir_.File("shared");
  ASSERT_TRUE(MkdirAll(shared));
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const std::string target = dir_.File("root-only.conf");
  ASSERT_TRUE(WriteFileAtomic(target, "secret = 1\n", 0644));
  const std::string planted = shared + "/quorvane.ini";
  writeConfig(planted, target);
  ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
  auto unchanged = [&] {
    struct stat st{};
    EXPECT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readText(target), "secret = 1\n");
    EXPECT_FALSE(FileExists(target + "-wal"));
  };

  Res found = run({"initdb"}, shared);
  EXPECT_EQ(found.code, 1);
  EXPECT_EQ(found.log, "WARNING: [config] skipping quorvane.ini: it is owned by uid 65534, not root, and this "
                       "command runs as root\nERROR quorvane.ini not found (tried: quorvane.ini, " +
                           DirName(kBin) + "/quorvane.ini)\n");
  unchanged();

  // Named, it is an error; root's own file that anyone may write is no better.
  Res named = run({"initdb", "-config", planted});
  EXPECT_EQ(named.code, 1);
  EXPECT_EQ(named.log, "ERROR configuration " + planted + " is owned by uid 65534, not root; a command running as "
                       "root reads only a file that root owns and alone can change\n");
  ASSERT_EQ(chown(planted.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  proc::SetEnv(env_, "QUORVANE_CONFIG", planted);
  Res env = run({"initdb"});
  EXPECT_EQ(env.code, 1);
  EXPECT_NE(env.log.find("is writable by group or others (mode 0666)"), std::string::npos) << env.log;
  unchanged();
}

TEST_F(QuorvaneTest, InitDBCreatesAndMigrates) {
  writeConfig();
  for (int round = 0; round < 2; ++round) {
    Res r = run({"initdb", "-yes", "-days", "3"});  // flags initdb does not read are ignored
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.log, "INFO database ready: " + db_ + "\n");
  }
  auto db = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*db, "SELECT MAX(version) FROM schema_version"), std::to_string(store::kSchemaVersion));

  // A database folder that cannot be created.
  ASSERT_TRUE(WriteFileAtomic(dir_.File("plain"), "x"));
  writeConfig(dir_.File("quorvane.ini"), dir_.File("plain/q.db"));
  Res bad = run({"initdb"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(HasPrefix(bad.log, "ERROR open db " + dir_.File("plain/q.db") + ": create db dir: ")) << bad.log;
}

TEST_F(QuorvaneTest, DBCheck) {
  writeConfig(dir_.File("good.ini"), dir_.File("good.db"));
  ASSERT_EQ(run({"initdb", "-config", dir_.File("good.ini")}).code, 0);

  ASSERT_TRUE(WriteFileAtomic(dir_.File("empty.db"), ""));
  ASSERT_TRUE(WriteFileAtomic(dir_.File("text.db"), "SQLite format 2? no, just words\n"));
  {
    // A valid SQLite file without tables.
    auto db = store::OpenWritableNoMigrate(dir_.File("notables.db"));
    ASSERT_TRUE(db->Exec("PRAGMA user_version = 3"));
  }
  {
    // Table pages overwritten in the middle of the file.
    auto db = store::Open(dir_.File("damaged.db"));
    ASSERT_TRUE(db);
    for (int i = 0; i < 400; ++i) {
      ASSERT_TRUE((*db)->Exec("INSERT INTO notify_log (body) VALUES (?)", {std::string(200, 'b')}));
    }
  }
  {
    auto size = fs::file_size(dir_.File("damaged.db"));
    std::fstream f(dir_.File("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size / 2));
    std::string junk(8192, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }

  struct Case {
    std::string file;
    int code;
    std::string cause;  // "" for a usable file; a part of the cause otherwise
  } cases[] = {
      {"good.db", 0, ""},
      {"missing.db", 1, "stat " + dir_.File("missing.db") + ": No such file or directory"},
      {"empty.db", 1, "the file is empty"},
      {"notables.db", 1, "no tables"},
      {"text.db", 1, "file is not a database"},
      {"damaged.db", 1, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir_.File(c.file);
    writeConfig(dir_.File("check.ini"), path);
    Res r = run({"db-check", "-config", dir_.File("check.ini")});
    EXPECT_EQ(r.code, c.code);
    if (c.cause.empty()) {
      EXPECT_EQ(r.log, "INFO database " + path + " checks out\n");
    } else {
      EXPECT_TRUE(HasPrefix(r.log, "ERROR database " + path + " is not usable: ")) << r.log;
      EXPECT_NE(r.log.find(c.cause), std::string::npos) << r.log;
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), '\n'), 1) << r.log;
    }
  }
  EXPECT_FALSE(FileExists(dir_.File("missing.db")));
  EXPECT_EQ(readText(dir_.File("empty.db")), "");
}

TEST_F(QuorvaneTest, DBBackup) {
  initDB();
  Res noOut = run({"db-backup"});
  EXPECT_EQ(noOut.code, 1);
  EXPECT_EQ(noOut.log, "ERROR db-backup needs -out <path>\n");

  // Rows still in the write-ahead log of a handle that another process
  // holds open belong in the copy.
  auto live = store::Open(db_);
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->Exec("INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('198.51.100.7', 'wal row')"));
  ASSERT_TRUE(FileExists(db_ + "-wal"));

  std::string out = dir_.File("backups/it's here.db");
  Res r = run({"db-backup", "-out", out});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.log, "INFO database copied to " + out + "\n");
  EXPECT_FALSE(FileExists(out + "-wal"));
  {
    auto copy = store::OpenReadOnly(out, 1);
    EXPECT_EQ(Scalar(*copy, "SELECT note FROM whitelist_ip WHERE ip_cidr = '198.51.100.7'"), "wal row");
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File("backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second backup replaces the first; a relative path is taken from the working directory.
  ASSERT_TRUE((*live)->Exec("DELETE FROM whitelist_ip WHERE ip_cidr = '198.51.100.7'"));
  ASSERT_EQ(run({"db-backup", "-out", "backups/it's here.db"}).code, 0);
  {
    auto copy = store::OpenReadOnly(out, 1);
    EXPECT_EQ(Scalar(*copy, "SELECT COUNT(*) FROM whitelist_ip WHERE ip_cidr = '198.51.100.7'"), "0");
  }
  live->reset();

  // A failed backup leaves the previous copy where it was, and no partial file.
  std::string before = readText(out);
  writeConfig(dir_.File("bad.ini"), dir_.File("missing.db"));
  Res bad = run({"db-backup", "-config", dir_.File("bad.ini"), "-out", out});
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(HasPrefix(bad.log, "ERROR vacuum into " + out + ": ")) << bad.log;
  EXPECT_EQ(readText(out), before);
  EXPECT_FALSE(FileExists(dir_.File("missing.db")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.File("backups"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"it's here.db"});
}

TEST_F(QuorvaneTest, Query) {
  initDB();
  struct Case {
    std::string sql;
    int code;
    std::string out;
    std::string log;  // for failures: the start of the log
  } cases[] = {
      {"SELECT 1 AS one, NULL AS n, 'a' AS t", 0, "one\tn\tt\n1\tNULL\ta\n", ""},
      {"SELECT ip_cidr, note FROM whitelist_ip ORDER BY id", 0,
       "ip_cidr\tnote\n127.0.0.1\tlocalhost\n192.168.0.0/16\tLAN\n", ""},
      {"SELECT 'a' || char(9) || 'b' AS v, x'41FF42' AS b, 2.5 AS r", 0, "v\tb\tr\na\tb\tA\xff" "B\t2.5\n", ""},
      {"SELECT ip_cidr FROM whitelist_ip WHERE 0", 0, "ip_cidr\n", ""},
      {"SELECT qv_now() = qv_now() AS same", 0, "same\n1\n", ""},
      {"DELETE FROM whitelist_ip", 1, "", "ERROR query: attempt to write a readonly database"},
      {"SELECT * FROM nope", 1, "", "ERROR query: no such table: nope"},
      {"SELECT 1; DELETE FROM whitelist_ip", 1, "", "ERROR query: the SQL text holds more than one statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Res r = run({"query", c.sql});
    EXPECT_EQ(r.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_TRUE(HasPrefix(r.log, c.log)) << r.log;
    }
  }
  auto db = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM whitelist_ip"), "2");

  Res missingArg = run({"query"});
  EXPECT_EQ(missingArg.code, 1);
  EXPECT_EQ(missingArg.log, "ERROR query: missing SQL argument\n");

  // A missing database is not created.
  writeConfig(dir_.File("other.ini"), dir_.File("none/q.db"));
  Res missingDB = run({"query", "-config", dir_.File("other.ini"), "SELECT 1"});
  EXPECT_EQ(missingDB.code, 1);
  EXPECT_TRUE(HasPrefix(missingDB.log, "ERROR query: ")) << missingDB.log;
  EXPECT_FALSE(FileExists(dir_.File("none")));
}

using testing::HeldWriteLock;

// Commands that only read open the database without the write lock: they
// work while another process holds it for longer than any busy time out, as
// a command that writes cannot, and they leave the schema to the writers.
TEST_F(QuorvaneTest, ReadingCommandsNeitherTakeTheWriterNorUpgrade) {
  initDB();
  ASSERT_EQ(run({"block", "203.0.113.5"}).code, 0);
  {
    HeldWriteLock held(db_, dir_.File("release"));
    ASSERT_TRUE(held.Held());
    Res check = run({"blockcheck"});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("Backend    : none"), std::string::npos) << check.out;
    Res one = run({"blockcheck", "203.0.113.5"});
    EXPECT_EQ(one.code, 0) << one.out << one.err;
    EXPECT_NE(one.out.find("203.0.113.5"), std::string::npos) << one.out;
    Res query = run({"query", "SELECT COUNT(*) FROM malicious_ip"});
    EXPECT_EQ(query.code, 0) << query.out << query.err;
    EXPECT_EQ(query.out, "COUNT(*)\n1\n");
    // A writer waits out its busy time out and gives up: the lock was held
    // all along.
    Res writer = run({"initdb"});
    EXPECT_EQ(writer.code, 1);
    EXPECT_NE(writer.log.find("database is locked"), std::string::npos) << writer.log;
    EXPECT_TRUE(held.StillHeld());
    EXPECT_TRUE(held.Release());
  }

  // A schema older than the program's is not brought up to date by a
  // command that only reads; a command that writes does it.
  {
    auto db = store::OpenWritableNoMigrate(db_);
    ASSERT_TRUE(db->ExecScript("DELETE FROM schema_version WHERE version = 27; "
                               "INSERT INTO schema_version (version) VALUES (26)"));
  }
  Res old = run({"blockcheck"});
  EXPECT_EQ(old.code, 1);
  EXPECT_EQ(old.log, "ERROR open db " + db_ +
                         ": database schema is older than this build: database is v26, this build uses v27. A "
                         "command that writes (quorvane initdb, collect or analyze) or the service brings it up to "
                         "date\n");
  {
    auto ro = store::OpenReadOnly(db_, 1);
    EXPECT_EQ(Scalar(*ro, "SELECT MAX(version) FROM schema_version"), "26");
  }
  ASSERT_EQ(run({"initdb"}).code, 0);
  EXPECT_EQ(run({"blockcheck"}).code, 0);
}

TEST_F(QuorvaneTest, Exec) {
  initDB();
  Res missing = run({"exec"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.log, "ERROR exec: missing SQL argument\n");

  const std::string insert = "INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('203.0.113.9', 'by hand')";
  Res refused = run({"exec", insert});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.log,
            "ERROR exec: refusing to modify the database without -yes\n"
            "  this writes directly to a live database, bypassing every rule and audit path\n"
            "  re-run with -yes if that is what you intend\n");
  {
    auto db = store::OpenReadOnly(db_, 1);
    EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM whitelist_ip"), "2");
  }

  // created_at comes from the schema's qv_now() default.
  Res ok = run({"exec", "-yes", insert});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.log, "INFO exec ok: 1 row(s) affected\n");
  {
    auto db = store::OpenReadOnly(db_, 1);
    std::string at = Scalar(*db, "SELECT created_at FROM whitelist_ip WHERE ip_cidr = '203.0.113.9'");
    EXPECT_EQ(at.size(), 19u) << at;
    EXPECT_EQ(at.substr(0, 2), "20") << at;
  }

  struct Case {
    std::string sql;
    int code;
    std::string log;
  } cases[] = {
      {"UPDATE whitelist_ip SET note = note || '!'", 0, "INFO exec ok: 3 row(s) affected\n"},
      {"CREATE TABLE scratch (a)", 0, "INFO exec ok: 0 row(s) affected\n"},
      {"DELETE FROM whitelist_ip WHERE ip_cidr = 'none'", 0, "INFO exec ok: 0 row(s) affected\n"},
      {"INSERT INTO nope VALUES (1)", 1, "ERROR exec: no such table: nope\n"},
      {"DELETE FROM scratch; DROP TABLE whitelist_ip", 1,
       "ERROR exec: the SQL text holds more than one statement; give one at a time\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    Res r = run({"exec", "-yes", c.sql});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.log, c.log);
  }
  auto db = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM whitelist_ip WHERE note LIKE '%!'"), "3");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// pair -status, -forget and unpair as the command line ends them: -status
// reads without creating the database, and unpair ends with status 0
// whatever it meets.
TEST_F(QuorvaneTest, PairAndUnpairStatuses) {
  writeConfig();
  Res r = run({"pair", "-status"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Hub address: https://hub.quorvane.net\nThis host's name: \nStatus    : not bound\n");
  EXPECT_FALSE(FileExists(db_));

  r = run({"unpair"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Usage: quorvane unpair -uninstall\n");

  // From here on the hub is the stand-in on 127.0.0.1.
  hubtest::Hub hub(dir_.File("hub"));
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ +
                                                           "\n\n[blocklist]\nbackend = none\n\n[fleet]\nhost_url = " +
                                                           hub.URL() + "\n"));
  const std::string bind =
      "INSERT INTO app_settings (name, value) VALUES ('fleet.api_key', 'k-1'), ('fleet.agent_uid', 'web-7'), "
      "('console.lang', 'zh-TW') ON CONFLICT(name) DO UPDATE SET value = excluded.value";
  ASSERT_EQ(run({"exec", "-yes", bind}).code, 0);
  hub.Script(R"({"routes": {"POST /fleet/unpair": {"status": 500, "body": "busy"}}})");
  r = run({"unpair", "-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.log, "WARNING unpair: could not tell the hub (/fleet/unpair HTTP 500: busy)\n");
  r = run({"pair", "-status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Hub 位址    : " + hub.URL() + "\n本機名稱      : web-7\n狀態        : 已綁定（）\n");

  r = run({"pair", "-forget"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "已清除本機的 Hub 連線設定。\n  Hub     : " + hub.URL() + "\n  本機名稱: web-7\n");
  r = run({"unpair", "-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.log, "INFO unpair: this host is not bound to a hub; nothing to release\n");

  // A hub that answers releases the host.
  hub.Script("");
  ASSERT_EQ(run({"exec", "-yes", bind}).code, 0);
  r = run({"unpair", "-uninstall"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.log, "INFO unpair: hub notified (web-7); local binding cleared\n");
  EXPECT_EQ(hub.Requests("/fleet/unpair").size(), 2u);
  r = run({"pair", "-status"});
  EXPECT_EQ(r.out, "Hub 位址    : " + hub.URL() + "\n本機名稱      : \n狀態        : 未綁定\n");
}

// quorvane pair against the stand-in hub on 127.0.0.1: the code is shown, the
// approval stored, and every failure is one translated ERROR line with
// status 1 that leaves no binding.
class PairCommandTest : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    hub_ = std::make_unique<hubtest::Hub>(dir_.File("hub"));
    ASSERT_TRUE(hub_->ok());
    configure(hub_->URL());
  }
  void configure(const std::string& hubURL, const std::string& more = "") {
    ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ +
                                                             "\n\n[blocklist]\nbackend = none\n\n[fleet]\nhost_url = " +
                                                             hubURL + "\n" + more));
  }
  void sql(const std::string& statement) { ASSERT_EQ(run({"exec", "-yes", statement}).code, 0) << statement; }
  std::string setting(const std::string& name) {
    auto db = store::OpenReadOnly(db_, 1);
    return Scalar(*db, "SELECT value FROM app_settings WHERE name = ?", {std::string_view(name)});
  }
  std::string fleetRows() {
    auto db = store::OpenReadOnly(db_, 1);
    return Scalar(*db, "SELECT COALESCE(group_concat(name, ' '), '') FROM (SELECT name FROM app_settings WHERE "
                       "name LIKE 'fleet.%' ORDER BY name)");
  }
  static std::string hostName() {
    char h[256] = {};
    if (::gethostname(h, sizeof h - 1) != 0) return "quorvane-agent";
    std::string t = Trimmed(h);
    return t.empty() ? "quorvane-agent" : t;
  }
  std::unique_ptr<hubtest::Hub> hub_;
};

TEST_F(PairCommandTest, PairsByDeviceCode) {
  hub_->Script(R"({"routes": {"POST /fleet/bind_request": {"json": {"code": "QV-7", "verify_url": "/bind",
                                                                       "expires_in": 599}}}})");
  // The hub asks for one more poll before it approves: one wait of 3 s.
  Res r = run({"pair", "-uid", "web-9"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string id = setting("identity.install_id");
  EXPECT_EQ(r.log, "\n  Open this in your browser and sign in: " + hub_->URL() +
                       "/bind\n  Then enter this code:  QV-7\n\n"
                       "Waiting for approval (valid for 10 minutes; Ctrl-C to cancel)...\n"
                       "INFO: [identity] this installation is " + id + "\n"
                       "\nConnected to hub\nHub address: " + hub_->URL() + "\nThis host's name: web-9\n"
                       "Status    : bound (" + setting("fleet.bound_at") + ")\n");
  EXPECT_EQ(fleetRows(), "fleet.agent_uid fleet.api_key fleet.bound_at");
  EXPECT_EQ(setting("fleet.agent_uid"), "web-9");
  EXPECT_EQ(setting("fleet.api_key"), "key-web-9");
  EXPECT_EQ(r.out.find("key-web-9"), std::string::npos);

  auto asked = hub_->Requests("/fleet/bind_request");
  ASSERT_EQ(asked.size(), 1u);
  const nlohmann::json& req = asked[0]["json"];
  EXPECT_EQ(req["agent_uid"], "web-9");
  EXPECT_EQ(req["host_label"], hostName());
  EXPECT_FALSE(asked[0]["headers"].contains("x-api-key"));
  auto polls = hub_->Requests("/fleet/bind_poll");
  ASSERT_EQ(polls.size(), 2u);
  for (const auto& p : polls) {
    const nlohmann::json& poll = p["json"];
    const std::string secret = poll["secret"];
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    char hex[sizeof d * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, d, sizeof d);
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(req["secret_hash"], hex);
    EXPECT_EQ(poll["code"], "QV-7");
    EXPECT_EQ(poll["hostname"], hostName());
    EXPECT_EQ(poll["version"], QV_EXPECT_VERSION);
    EXPECT_EQ(poll["install_id"], id);
    EXPECT_FALSE(p["headers"].contains("x-api-key"));
    EXPECT_EQ(r.out.find(secret), std::string::npos);
  }

  // Without -uid: the stored name, the configured one, the host name. The
  // hub here names none, so the one asked for is stored; a refusal stamp
  // goes.
  hub_->Script(R"({"device": ["approved"], "device_uid": ""})");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> rows;  // SQL run first
    std::string ini;   // [fleet] agent_uid
    std::string want;
  } cases[] = {
      {"stored name", {"pair", "-device"}, {"UPDATE app_settings SET value = 'row-uid' WHERE name = 'fleet.agent_uid'"},
       "ini-uid", "row-uid"},
      {"configured name", {"pair"}, {"DELETE FROM app_settings WHERE name LIKE 'fleet.%'"}, "ini-uid", "ini-uid"},
      {"host name", {"pair"},
       {"DELETE FROM app_settings WHERE name LIKE 'fleet.%'",
        "INSERT INTO app_settings (name, value) VALUES ('fleet.revoked_at', '2026-01-01 00:00:00')"},
       "", hostName()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& statement : c.rows) sql(statement);
    configure(hub_->URL(), c.ini.empty() ? "" : "agent_uid = " + c.ini + "\n");
    r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(hub_->Requests("/fleet/bind_request").back()["json"]["agent_uid"], c.want);
    EXPECT_EQ(setting("fleet.agent_uid"), c.want);
    EXPECT_EQ(setting("fleet.api_key"), "key-" + c.want);
    EXPECT_EQ(fleetRows(), "fleet.agent_uid fleet.api_key fleet.bound_at");
  }
}

// What the hub answers reaches the terminal escaped as log lines are: no
// escape sequence, no line of its own. An expiry too large for the clock is
// cut to a day; one below zero has already passed.
TEST_F(PairCommandTest, HubWordsAreEscapedAndTheExpiryBounded) {
  hub_->Script(R"({"routes": {"POST /fleet/bind_request": {"json": {
                     "code": "\u001b[2J\u001b[31mQV-1\nERROR forged",
                     "verify_url": "https://hub.example/\u001b]0;x\u0007bind\r\nERROR forged",
                     "expires_in": 9223372036854775807}}},
                   "device": ["pending", "approved"], "device_uid": "web-9\u001b[0m\u2028ERROR forged"})");
  Res r = run({"pair", "-uid", "web-9"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.log,
            "\n  Open this in your browser and sign in: https://hub.example/%1B]0;x%07bind%0D%0AERROR forged\n"
            "  Then enter this code:  %1B[2J%1B[31mQV-1%0AERROR forged\n\n"
            "Waiting for approval (valid for 1440 minutes; Ctrl-C to cancel)...\n"
            "INFO: [identity] this installation is " + setting("identity.install_id") + "\n"
            "\nConnected to hub\nHub address: " + hub_->URL() + "\n"
            "This host's name: web-9%1B[0m%E2%80%A8ERROR forged\n"
            "Status    : bound (" + setting("fleet.bound_at") + ")\n");
  EXPECT_EQ(setting("fleet.agent_uid"), "web-9\x1b[0m\u2028ERROR forged") << "stored as the hub sent it";
  r = run({"pair", "-forget"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find(": web-9%1B[0m%E2%80%A8ERROR forged\n"), std::string::npos) << r.log;

  sql("DELETE FROM app_settings WHERE name LIKE 'fleet.%'");
  hub_->Script(R"({"routes": {"POST /fleet/bind_request": {"json": {"code": "QV-2",
                     "expires_in": -9223372036854775808}}}})");
  const size_t polls = hub_->Requests("/fleet/bind_poll").size();
  r = run({"pair", "-uid", "web-9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("Waiting for approval (valid for 1 minutes; Ctrl-C to cancel)...\n"), std::string::npos)
      << r.log;
  EXPECT_TRUE(HasSuffix(r.log, "ERROR pair: The code has expired or was already used. Generate a new one — if this "
                               "host is in fact already bound, approving again reconnects the same host.\n"))
      << r.log;
  EXPECT_EQ(hub_->Requests("/fleet/bind_poll").size(), polls) << "an expired code is not polled";
}

TEST_F(PairCommandTest, EachFailureIsOneSentence) {
  const std::string request = R"({"routes": {"POST /fleet/bind_request": )";
  const std::string poll = R"({"routes": {"POST /fleet/bind_poll": )";
  struct Case {
    std::string name;
    std::string script;
    std::string hubURL;  // "" for the stand-in
    std::string lang;
    std::string want;
  } cases[] = {
      {"too many requests", request + R"({"status": 429}}})", "", "en", "The hub refused the request (HTTP 429)"},
      {"forbidden", request + R"({"status": 403}}})", "", "zh-TW", "Hub 拒絕了這個要求（HTTP 403）"},
      {"refused", R"({"device": ["refused"], "device_reason": "no more hosts on this plan"})", "", "en",
       "no more hosts on this plan"},
      {"gone", R"({"device": ["gone"]})", "", "en",
       "The code has expired or was already used. Generate a new one — if this host is in fact already bound, "
       "approving again reconnects the same host."},
      {"approved without key", poll + R"({"json": {"status": "approved", "agent_uid": "web-9"}}}})", "", "en",
       "The hub approved it but sent no key; try again"},
      {"unknown status", poll + R"({"json": {"status": "later"}}}})", "", "en", "The hub's reply could not be read"},
      {"unreadable answer", request + R"({"body": "<html>"}}})", "", "en", "The hub's reply could not be read"},
      {"no code", request + R"({"json": {"verify_url": "/bind", "expires_in": 600}}}})", "", "zh-TW",
       "Hub 回應無法解析"},
      {"unreachable", "", "http://127.0.0.1:1", "en",
       "Cannot reach the hub; check the network and address (local protection is unaffected)"},
      {"another scheme", "", "ftp://127.0.0.1", "en", "The hub address must start with http:// or https://"},
      // The poll would carry the secret: plain http only to this machine.
      {"plain http elsewhere", "", "http://192.0.2.10:8080", "en",
       "The hub address must start with https:// (plain http:// is only for a hub on this machine)"},
      // The hub fails every poll: polled until the code runs out locally.
      {"hub failing until the code expires", request + R"({"json": {"code": "QV-1", "expires_in": 1}},)" +
                                                  R"("POST /fleet/bind_poll": {"status": 502}}})",
       "", "en",
       "The code has expired or was already used. Generate a new one — if this host is in fact already bound, "
       "approving again reconnects the same host."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->Script(c.script);
    configure(c.hubURL.empty() ? hub_->URL() : c.hubURL, "\n[console]\nlang = " + c.lang + "\n");
    const size_t before = hub_->Requests().size();
    // Nothing here leaves this machine: the command runs without a network
    // of its own when it is not talking to the stand-in.
    as_ = c.hubURL.empty() ? std::vector<std::string>{} : std::vector<std::string>{"unshare", "-n"};
    Res r = run({"pair"});
    as_.clear();
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(HasSuffix(r.log, "ERROR pair: " + c.want + "\n")) << r.log;
    EXPECT_EQ(r.log.find("ERROR"), r.log.rfind("ERROR")) << r.log;
    EXPECT_EQ(fleetRows(), "");
    if (!c.hubURL.empty()) {
      EXPECT_EQ(hub_->Requests().size(), before);
    }
  }

  // An approval that cannot be stored.
  hub_->Script(R"({"device": ["approved"]})");
  configure(hub_->URL());
  sql("CREATE TRIGGER hold BEFORE INSERT ON app_settings WHEN new.name = 'fleet.agent_uid' BEGIN SELECT "
      "RAISE(ABORT, 'disk full'); END");
  Res r = run({"pair", "-uid", "web-9"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(HasSuffix(r.log, "ERROR pair: Could not save settings: disk full\n")) << r.log;
  EXPECT_EQ(fleetRows(), "");
}

// Ctrl-C while the code waits for approval ends the command; nothing is
// stored.
TEST_F(PairCommandTest, InterruptStoresNothing) {
  hub_->Script(R"({"device": ["pending"]})");
  const std::string outPath = dir_.File("pair.out");
  pid_t pid = startInto({"pair", "-uid", "web-9"}, outPath);
  ASSERT_GE(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hub_->Requests("/fleet/bind_poll").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(hub_->Requests("/fleet/bind_poll").size(), 1u);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << readText(outPath);
  EXPECT_NE(readText(outPath).find("Then enter this code:  QV-1234\n"), std::string::npos);
  EXPECT_EQ(fleetRows(), "");
}

// Real log files in a folder, collected by the program: the rows land once,
// a second run adds nothing, new lines are read next time.
TEST_F(QuorvaneTest, CollectReadsNewLinesOnce) {
  QV_ISOLATE();
  std::string logs = writeLogConfig();
  auto line = [](int i) {
    return "203.0.113.9 - - [03/Mar/2024:10:00:0" + std::to_string(i) +
           " +0000] \"GET /x HTTP/1.1\" 404 10 \"-\" \"curl/8\"\n";
  };
  ASSERT_TRUE(WriteFileAtomic(logs + "/shop_access.log", line(1) + line(2)));

  Res r = run({"collect"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("INFO collect done: 2 rows inserted, 0 denied events, 0 auth failures\n"), std::string::npos)
      << r.log;
  EXPECT_EQ(run({"collect"}).code, 0);
  std::ofstream(logs + "/shop_access.log", std::ios::app) << line(3);
  r = run({"collect"});
  EXPECT_NE(r.log.find("INFO collect done: 1 rows inserted"), std::string::npos) << r.log;
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) || ' ' || MIN(vhost) || ' ' || MAX(req_time) FROM access_log"),
            "3 shop 2024-03-03 10:00:03");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Log files in, blocks out: the whole chain the analyze command runs.
TEST_F(QuorvaneTest, AnalyzeTurnsLogsIntoBlocks) {
  QV_ISOLATE();
  std::string logs = writeLogConfig("[maintenance]\nretention_days = 0\n");
  std::string text;
  for (int i = 0; i < 35; ++i) {  // a scanner: 35 misses in a minute
    text += "203.0.113.45 - - [03/Mar/2024:10:00:" + std::to_string(10 + i) +
            " +0000] \"GET /nothing/" + std::to_string(i) + " HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
  }
  for (int i = 0; i < 20; ++i) {  // an ordinary visitor, and a friend on the whitelist probing
    text += "198.51.100.7 - - [03/Mar/2024:10:00:" + std::to_string(10 + i) +
            " +0000] \"GET /shop/ HTTP/1.1\" 200 5120 \"-\" \"Mozilla/5.0\"\n";
  }
  text += "192.168.1.20 - - [03/Mar/2024:10:00:59 +0000] \"GET /.env HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
  text += "192.0.2.10 - - [03/Mar/2024:10:01:00 +0000] \"GET /.env HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
  ASSERT_TRUE(WriteFileAtomic(logs + "/access.log", text));

  Res r = run({"analyze"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT group_concat(client_ip || ' ' || rule_code || ' ' || status || ' ' || source, ', ') "
                        "FROM (SELECT * FROM malicious_ip ORDER BY client_ip)"),
            "192.0.2.10 R10 blocked apache, 203.0.113.45 R1 blocked apache");
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM ip_profile"), "4");
  EXPECT_EQ(Scalar(*ro, "SELECT requests FROM stats_hourly"), "57");

  // A second run finds nothing new to block and keeps the statistics as they are.
  r = run({"analyze"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(Scalar(*ro, "SELECT SUM(offense_count) FROM malicious_ip"), "2");
  EXPECT_EQ(Scalar(*ro, "SELECT requests FROM stats_hourly"), "57");

  // Maintenance refuses a retention that would empty the buffers.
  r = run({"maintenance"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("keeping 3 days instead"), std::string::npos) << r.log;
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM access_log"), "57");
}

// `quorvane analyze` run again with nothing new, each run a fresh process
// that starts from what earlier passes stored: detection rewrites no block,
// logs no tally again and stores no window counts again. Triggers count
// every row change to those tables, whichever connection makes it.
TEST_F(QuorvaneTest, AnalyzeWithNothingNewWritesNoDetectionRow) {
  QV_ISOLATE();
  std::string logs = writeLogConfig();
  // The last day's traffic of 300 addresses, with many blocks.
  std::mt19937 rng(56);
  const std::time_t now = std::time(nullptr);
  FILE* out = std::fopen((logs + "/shop_access.log").c_str(), "w");
  ASSERT_NE(out, nullptr);
  bench::writeCombinedLinesBetween(out, rng, 30000, now - 86400, now - 60, 300, true);
  std::fclose(out);
  std::string first;
  for (int i = 0; i < 2; ++i) {
    Res r = run({"analyze"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    first += r.log;
  }
  {
    auto db = store::Open(db_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ExecScript(qv::testing::kCountDetectionChanges));
    (*db)->Close();
  }
  auto ro = store::OpenReadOnly(db_, 1);
  const std::string blocks = Scalar(*ro, "SELECT COUNT(*) FROM malicious_ip WHERE status = 'blocked'");
  ASSERT_GT(std::stoi(blocks), 50) << first;
  for (int i = 0; i < 2; ++i) {
    Res r = run({"analyze"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.log.find("updated=" + blocks + " "), std::string::npos) << r.log;
    EXPECT_EQ(Scalar(*ro, "SELECT n FROM test_changes"), "0");
  }
  // A new line changes its own address's block.
  std::ofstream(logs + "/shop_access.log", std::ios::app)
      << testing::CombinedLine("198.51.0.1", "/.env", 404, "Mozilla/5.0");
  ASSERT_EQ(run({"analyze"}).code, 0);
  EXPECT_NE(Scalar(*ro, "SELECT n FROM test_changes"), "0");
}

// retention_days is a decimal integer: "+5" is five days, not the default three.
TEST_F(QuorvaneTest, MaintenanceReadsASignedRetention) {
  QV_ISOLATE();
  std::string logs = writeLogConfig("[maintenance]\nretention_days = +5\n");
  ASSERT_TRUE(WriteFileAtomic(
      logs + "/access.log",
      "198.51.100.7 - - [28/Feb/2024:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"Mozilla/5.0\"\n"
      "198.51.100.7 - - [03/Mar/2024:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"Mozilla/5.0\"\n"));
  ASSERT_EQ(run({"collect"}).code, 0);
  Res r = run({"maintenance"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM access_log"), "2") << r.log;
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Two analyze started together on a freshly collected database: they take
// turns, both end with status 0, and what they store is what two runs one
// after the other store. The log is a generated day of traffic and a wave of
// addresses each probing once for a secret file, so the first pass writes a
// block for each of them long enough for a second pass that does not wait
// to run into those blocks.
TEST_F(QuorvaneTest, TwoAnalyzeStartedTogetherTakeTurns) {
  QV_ISOLATE();
  offline_ = true;  // classification's name checks fail at once, the same way in every run
  const std::string logs = writeLogConfig();
  {
    FILE* f = std::fopen((logs + "/shop_access.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::mt19937 rng(42);
    bench::writeCombinedLines(f, rng, 20000, 0, 86400, 3300);
    for (int i = 0; i < 2000; ++i) {
      std::fprintf(f,
                   "203.0.%d.%d - - [03/Mar/2024:23:59:59 +0000] \"GET /.env HTTP/1.1\" 404 10 \"-\" "
                   "\"Mozilla/5.0\"\n",
                   100 + i / 250, i % 250);
    }
    ASSERT_EQ(std::fclose(f), 0);
  }

  // What the passes store, less the columns the wall clock stamps.
  auto stored = [](const std::string& path) {
    static constexpr std::string_view kTables[] = {
        "client_ip, rule_code, severity, evidence, status, offense_count, detected_at, blocked_at, expires_at, "
        "source, matched_rules FROM malicious_ip ORDER BY client_ip",
        "rule_code, pass_time, hits, blocked, updated, skipped FROM rule_hit_log ORDER BY id",
        "vhost, stat_hour, requests, unique_ips, bytes_sent, err_4xx, err_5xx FROM stats_hourly ORDER BY 1, 2",
        "vhost, stat_date, requests, attacker_hits, robot_hits, fixed_hits, app_hits, unique_ips, attacker_ips, "
        "robot_ips, fixed_ips, app_ips FROM stats_vhost_daily ORDER BY 1, 2",
        "client_ip, category, rdns, ua_sample, sources, total_requests, first_seen, last_seen FROM ip_profile "
        "ORDER BY 1",
        "stat_date, client_ip, requests, err_403_404, err_404_paths FROM ip_daily_stats ORDER BY 1, 2",
        "path, client_ip FROM attack_path_seen ORDER BY 1, 2",
        "name, int_value FROM agg_state ORDER BY 1",
    };
    auto db = store::OpenReadOnly(path, 1);
    std::string out;
    for (std::string_view columns : kTables) {
      out += std::string(columns.substr(columns.find(" FROM ") + 6)) + ":\n";
      auto st = db->Query("SELECT " + std::string(columns), {}, [&](const store::Row& r) {
        for (int i = 0; i < r.Columns(); ++i) out += (i ? "|" : "") + (r.IsNull(i) ? "NULL" : r.Text(i));
        out += "\n";
      });
      EXPECT_TRUE(st) << columns << ": " << st.error().message();
    }
    return out;
  };
  // "" when the texts are equal, else their first line that differs.
  auto difference = [](const std::string& got, const std::string& want) -> std::string {
    const std::vector<std::string> g = Split(got, "\n"), w = Split(want, "\n");
    for (size_t i = 0; i < std::max(g.size(), w.size()); ++i) {
      const std::string a = i < g.size() ? g[i] : "<none>", b = i < w.size() ? w[i] : "<none>";
      if (a != b) return "line " + std::to_string(i + 1) + ": " + a + "\n  one after the other: " + b;
    }
    return "";
  };
  auto useDatabase = [&](const std::string& name) {
    db_ = dir_.File(name + "/q.db");
    writeLogConfig();
  };
  // The exit status of a started run, which must end within a minute.
  auto exitOf = [](pid_t pid) {
    int status = 0;
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "still running after a minute";
    return -1;
  };

  useDatabase("one-after-the-other");
  ASSERT_EQ(run({"collect"}).code, 0);
  for (int i = 0; i < 2; ++i) {
    Res r = run({"analyze"});
    ASSERT_EQ(r.code, 0) << r.out;
  }
  const std::string want = stored(db_);
  ASSERT_NE(want.find("203.0.107.249|R10|"), std::string::npos) << "every prober is blocked";

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    useDatabase("together-" + std::to_string(round));
    ASSERT_EQ(run({"collect"}).code, 0);
    const std::string outA = dir_.File("a.out"), outB = dir_.File("b.out");
    const pid_t a = startInto({"analyze"}, outA);
    const pid_t b = startInto({"analyze"}, outB);
    const int codeA = exitOf(a), codeB = exitOf(b);
    const std::string logA = readText(outA), logB = readText(outB);
    EXPECT_EQ(codeA, 0) << logA;
    EXPECT_EQ(codeB, 0) << logB;
    EXPECT_EQ((logA + logB).find("UNIQUE constraint failed"), std::string::npos) << logA << logB;
    EXPECT_EQ(difference(stored(db_), want), "");
  }
}

std::string sshFailures(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) {
    out += "Mar  3 10:00:" + std::to_string(10 + i) + " web1 sshd[812]: Failed password for invalid user admin from " +
           "203.0.113." + std::to_string(i + 1) + " port 5555 ssh2\n";
  }
  return out;
}

std::string accessLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += "198.51.100.7 - - [03/Mar/2024:10:00:" + std::to_string(10 + i) +
           " +0000] \"GET / HTTP/1.1\" 200 10 \"-\" \"Mozilla/5.0\"\n";
  }
  return out;
}

// SSH failures in a folder named by scan_dirs, beside a /var/log full of
// other files: stored once, then only what is appended.
TEST_F(QuorvaneTest, CollectFindsAuthLogsByContent) {
  QV_ISOLATE();
  for (int i = 0; i < 300; ++i) {
    std::string sub = varlog_ + "/app" + std::to_string(i % 20);
    ASSERT_TRUE(MkdirAll(sub));
    ASSERT_TRUE(WriteFileAtomic(sub + "/daemon.log." + std::to_string(i), "started\nstopped\n"));
  }
  ASSERT_TRUE(WriteFileAtomic(varlog_ + "/syslog.1.gz", "not read"));
  std::string secure = dir_.File("syslogs/secure");
  ASSERT_TRUE(MkdirAll(DirName(secure)));
  ASSERT_TRUE(WriteFileAtomic(secure, sshFailures(0, 6)));
  ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " +
                                                             dir_.File("none") + "\nscan_dirs = " +
                                                             DirName(secure) + "\n"));
  Res r = run({"collect"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("INFO [collector] scan roots=3 files=301 sniffed=301 deferred=0 elapsed="), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find(secure + ": +6 ssh auth failures"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO collect done: 0 rows inserted, 0 denied events, 6 auth failures"), std::string::npos);
  EXPECT_NE(r.log.find("INFO [weblog] state="), std::string::npos) << r.log;
  r = run({"collect"});
  EXPECT_NE(r.log.find("0 auth failures"), std::string::npos) << r.log;
  std::ofstream(secure, std::ios::app) << sshFailures(20, 1);
  r = run({"collect"});
  EXPECT_NE(r.log.find("INFO collect done: 0 rows inserted, 0 denied events, 1 auth failures"), std::string::npos);
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(DISTINCT client_ip) || ' ' || MIN(source) FROM auth_fail_log"), "7 sshd");
}

// A folder a local user can write, read both as the Apache log folder and as
// a scan root, where that user keeps swapping the logs for a FIFO between
// the pass's look at a file and its open: no pass waits on a FIFO, and what
// the logs hold is still read.
TEST_F(QuorvaneTest, CollectNeverWaitsOnALogSwappedForAFifo) {
  QV_ISOLATE();
  const std::string root = dir_.File("writable"), keep = dir_.File("keep");
  ASSERT_TRUE(MkdirAll(root, 0777));
  ASSERT_TRUE(MkdirAll(keep));
  // The swapped-in files are hard links to these, so each keeps its identity.
  const std::string fifo = keep + "/fifo", auth = keep + "/auth.log", access = keep + "/access.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_TRUE(WriteFileAtomic(auth, sshFailures(0, 6)));
  ASSERT_TRUE(WriteFileAtomic(access, accessLines(6)));
  ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " +
                                                             root + "\nscan_dirs = " + root +
                                                             "\n[blocklist]\nbackend = none\n"));
  auto place = [&](const std::string& from, const std::string& name) {
    const std::string tmp = root + "/." + name + ".swap";
    ::unlink(tmp.c_str());
    if (::link(from.c_str(), tmp.c_str()) == 0) ::rename(tmp.c_str(), (root + "/" + name).c_str());
  };
  place(auth, "auth.log");
  place(access, "access.log");
  {
    std::jthread swapper([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (const auto& [file, name] : {std::pair{auth, "auth.log"}, std::pair{access, "access.log"}}) {
          place(fifo, name);
          place(file, name);
        }
      }
    });
    for (int i = 0; i < 25; ++i) {
      // Something new each time, so every pass opens the files again.
      std::ofstream(auth, std::ios::app) << sshFailures(6 + i, 1);
      std::ofstream(access, std::ios::app) << accessLines(1);
      Res r = run({"collect"});  // a pass that hangs fails at the time limit
      // A pass that opened a log just as it was swapped for the FIFO did not
      // read it, and its status says so; nothing else fails. The scan root
      // can also list one of the swapper's link names just before it is
      // renamed away: a file gone since it was found, logged but no failure.
      if (r.code == 1) {
        EXPECT_NE(r.log.find("\nERROR collect: "), std::string::npos) << "run " << i << ": " << r.log;
        for (size_t at = r.log.find("ERROR cannot process "); at != std::string::npos;
             at = r.log.find("ERROR cannot process ", at + 1)) {
          std::string line = r.log.substr(at, r.log.find('\n', at) - at);
          const bool swapLinkGone = line.find(".swap: ") != std::string::npos &&
                                    line.ends_with(": No such file or directory");
          EXPECT_TRUE(line.ends_with(": not a regular file") || swapLinkGone) << "run " << i << ": " << line;
        }
      } else {
        ASSERT_EQ(r.code, 0) << "run " << i << ": " << r.out << r.err;
      }
    }
  }
  place(auth, "auth.log");
  place(access, "access.log");
  Res r = run({"collect"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(DISTINCT client_ip) FROM auth_fail_log"), "31");
}

// An unprivileged pass cannot look into a root web server's descriptors;
// the set-user-ID helper beside the program answers for it. Without the
// set-user-ID bit the helper refuses with status 4 and the pass says so.
TEST_F(QuorvaneTest, UnprivilegedPassAsksTheHelper) {
  QV_ISOLATE();
  // Everything the unprivileged user needs: the programs, the logs, a
  // database folder it may write.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  std::string bin = dir_.File("bin");
  ASSERT_TRUE(MkdirAll(bin));
  fs::copy_file(kBin, bin + "/quorvane");
  fs::copy_file(QV_FW_BIN, bin + "/quorvane-fw");
  std::string www = dir_.File("www");
  ASSERT_TRUE(MkdirAll(www));
  ASSERT_TRUE(WriteFileAtomic(www + "/site-access.log", accessLines(5)));
  ASSERT_TRUE(MkdirAll(dir_.File("vhosts")));
  ASSERT_TRUE(WriteFileAtomic(dir_.File("vhosts/blog.log"), accessLines(5)));  // nothing reads this one
  ASSERT_TRUE(MkdirAll(DirName(db_), 0777));
  ASSERT_EQ(chmod(DirName(db_).c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"),
                              "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + www + "\n"));
  webproc::testing::FakeServer nginx(dir_.path(), "nginx", {www + "/site-access.log", dir_.File("vhosts/blog.log")});
  as_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

  Res r = run({"collect"}, "", bin + "/quorvane");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("INFO [weblog] the helper could not answer (exit status 4); completeness stays unknown"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("INFO [weblog] state=S1 completeness=unknown"), std::string::npos) << r.log;
  // Every web server on the host is denied: ours, and any another test runs
  // at the same time.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.log, m, std::regex(R"(webservers=(\d+) .* fd_readable=0 fd_denied=(\d+) )")))
      << r.log;
  EXPECT_GE(std::stoi(m[1]), 1) << r.log;
  EXPECT_EQ(m[1], m[2]) << r.log;

  // Installed for the group of the user the pass runs as.
  installHelper("nogroup", bin);
  r = run({"collect"}, "", bin + "/quorvane");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("INFO [weblog] the direct scan was refused every fd directory; the helper answered instead"),
            std::string::npos)
      << r.log;
  // Processes of a busy host that end during the walk are gone, not
  // unreadable: the helper, as root, sees everything that is there.
  EXPECT_NE(r.log.find("INFO [weblog] state=S2 completeness=known"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("WARN [weblog] 1 access log(s) this host writes but we are not reading: " +
                       dir_.File("vhosts/blog.log")),
            std::string::npos)
      << r.log;
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT value FROM app_settings WHERE name = 'weblog.missing_count'"), "1");
}

// ---- quorvane-fw ----

class HelperTest : public QuorvaneTest {
 protected:
  Res fw(std::vector<std::string> args) { return run(std::move(args), "", QV_FW_BIN); }
  // A copy of helper installed set-user-ID root for group 65534 in the test's
  // folder, which everyone may then enter; the copy's path.
  std::string setuidCopy(const std::string& helper = QV_FW_BIN) {
    EXPECT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    const std::string bin = dir_.File("bin");
    EXPECT_TRUE(MkdirAll(bin, 0755));
    installHelper("nogroup", bin, helper);
    return bin + "/quorvane-fw";
  }
};

TEST_F(HelperTest, StartUpStatuses) {
  Res r = fw({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("       quorvane-fw weblog-fds            (no arguments, by design)\n"), std::string::npos);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  r = fw({"weblog-fds", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quorvane-fw weblog-fds takes no arguments: it walks /proc itself and answers only about web server "
            "processes. Naming one is refused on purpose.\n");

  as_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  for (const char* word : {"weblog-fds", "frobnicate"}) {
    r = fw({word});
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.out, std::string(R"({"action":")") + word +
                         R"(","rule":false,"set":"","removed":0,"added":0,"skipped":0,"iface":1,"euid":65534,)"
                         R"("error":"not running as root: the setuid bit did not take effect, so nothing this )"
                         R"(program reports about the firewall can be trusted"})"
                         "\n");
  }
}

// A run prefix as user 65534 with the given group options. A shell does the
// exec, as the service would: setpriv itself may start files the user may not.
std::vector<std::string> asNobody(std::vector<std::string> groups) {
  std::vector<std::string> as = {"setpriv", "--reuid=65534"};
  as.insert(as.end(), groups.begin(), groups.end());
  as.insert(as.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  return as;
}

// The helper installed set-user-ID for one group serves root and that
// group's members (primary or supplementary) as root, and nobody else.
TEST_F(HelperTest, SetuidCopyServesItsGroupOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID copy";
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns.Reason();
  const std::string fw = setuidCopy();
  struct stat st {};
  ASSERT_EQ(stat(fw.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 65534u);

  as_ = asNobody({"--regid=65534", "--clear-groups"});
  in_ = "192.0.2.7\n10.0.0.0/8\nnot-an-address\n";
  Res r = run({"sync", "-type", "hash:net"}, "", fw);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"action":"sync","rule":false,"set":"quorvane_block","via":"/sbin/xtables-legacy-multi",)"
                   R"("removed":0,"added":2,"skipped":1,"count":2,"set_present":true,"iface":1,"euid":0})"
                   "\n");
  in_.reset();
  as_ = asNobody({"--regid=1", "--groups=65534"});
  r = run({"ensure", "-type", "hash:net"}, "", fw);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"action":"ensure","rule":true,"set":"quorvane_block","via":"/sbin/xtables-legacy-multi",)"
                   R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0})"
                   "\n");

  // Outside the group the file cannot even be started.
  as_ = asNobody({"--regid=1", "--clear-groups"});
  r = run({"version"}, "", fw);
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;

  // Installed for everyone by mistake: it still serves only root and the group.
  ASSERT_EQ(chmod(fw.c_str(), 04755), 0);
  r = run({"remove", "-type", "hash:net"}, "", fw);
  EXPECT_EQ(r.code, 8);
  EXPECT_EQ(r.out, R"({"action":"remove","rule":false,"set":"","removed":0,"added":0,"skipped":0,"iface":1,)"
                   R"("euid":0,"error":"caller not permitted: quorvane-fw serves root and members of its group"})"
                   "\n");
  r = run({"version"}, "", fw);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "quorvane-fw " QV_EXPECT_VERSION " (" QV_EXPECT_BUILD_REV ") iface=1 euid=0\n");

  // No iptables at any of its places: status 3 with the reasons.
  as_ = {"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs tmpfs /usr/sbin && exec \"$@\"", "sh"};
  r = run({"show", "-type", "hash:net"}, "", fw);
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out.rfind(R"({"action":"show","rule":false,"set":"quorvane_block","removed":0,"added":0,"skipped":0,)"
                        R"("iface":1,"euid":0,"error":"no usable iptables (/usr/bin/xtables-multi: )",
                        0),
            0u)
      << r.out;
}

TEST_F(HelperTest, WeblogReport) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read other processes' descriptors";
  std::string log = dir_.File("access.log");
  std::string odd = dir_.File("odd\"name\n\xff.log");
  webproc::testing::FakeServer a(dir_.path(), "nginx", {log, log, odd});
  webproc::testing::FakeServer b(dir_.path(), "httpd", {"-pipe", log});
  Res r = fw({"weblog-fds"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.out.rfind(R"({"iface":1,"paths":[)", 0), 0u) << r.out;
  auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> paths = j["paths"];
  EXPECT_EQ(std::count(paths.begin(), paths.end(), log), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), dir_.File("odd\"name\n\xef\xbf\xbd.log")), 1);
  std::vector<std::string> procs = j["web_procs"];
  EXPECT_GE(std::count(procs.begin(), procs.end(), "nginx"), 1);
  EXPECT_GE(std::count(procs.begin(), procs.end(), "httpd"), 1);
  EXPECT_GE(j["pipes"].get<int>(), 1);
  // The order of the keys is part of the format: read it from the text.
  size_t at = 0;
  for (const char* k : {"\"iface\":", "\"paths\":", "\"web_procs\":", "\"pipes\":", "\"fd_readable\":",
                        "\"fd_denied\":", "\"comm_unreadable\":", "\"readlinks\":", "\"stats\":", "\"elapsed_ms\":"}) {
    size_t pos = r.out.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  EXPECT_EQ(j.size(), 10u);
}

// ---- The Synology package commands ----

using testing::SynologyTree;

std::string fwAnswer(const std::string& action, const std::string& tail) {
  return R"({"action":")" + action + R"(","rule":false,"set":"",)" + tail + "}\n";
}

// install -capable and svc through the real set-user-ID path: a copy
// installed for the service's group, run by a member of that group.
TEST_F(HelperTest, PackageCommandsThroughTheSetuidCopy) {
  SynologyTree tree(QV_SOURCE_DIR "/tests/standins");
  if (!tree.Ready()) GTEST_SKIP() << tree.Reason();
  const std::string fw = setuidCopy(QV_FW_TESTKEY_BIN);
  as_ = asNobody({"--regid=1", "--groups=65534"});

  Res r = run({"install", "-capable"}, "", fw);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fwAnswer("install", R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0,"capable":true,)"
                                       R"("key_id":"7f961bda")"));
  SynologyTree::Control("status.out", "package Quorvane is started\n");
  r = run({"svc", "-status"}, "", fw);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fwAnswer("svc status", R"("via":"/usr/syno/bin/synopkg","removed":0,"added":0,"skipped":0,)"
                                          R"("iface":1,"euid":0,"output":"package Quorvane is started")"));
  EXPECT_EQ(SynologyTree::Record("calls"), "status Quorvane\n");
  // The caller's environment stays behind (the shell adds only PWD).
  EXPECT_EQ(SynologyTree::Record("env").find("TZ"), std::string::npos) << SynologyTree::Record("env");

  // A package manager its group may rewrite is not run.
  ASSERT_EQ(chmod("/usr/syno/bin/synopkg", 0775), 0);
  r = run({"svc", "-start"}, "", fw);
  EXPECT_EQ(r.code, 6);
  EXPECT_EQ(r.out, fwAnswer("svc start", R"("via":"/usr/syno/bin/synopkg","removed":0,"added":0,"skipped":0,)"
                                         R"("iface":1,"euid":0,"error":"/usr/syno/bin/synopkg: writable by non-root")"));
  EXPECT_EQ(SynologyTree::Record("calls"), "status Quorvane\n");
}

// Built without a verification key (the default), the helper says so and
// installs nothing, however the package was signed.
TEST_F(HelperTest, ABuildWithoutAKeyRefusesEveryInstall) {
  if (QV_UPDATE_KEY_SET) GTEST_SKIP() << "this build was given QV_UPDATE_KEY";
  SynologyTree tree(QV_SOURCE_DIR "/tests/standins");
  if (!tree.Ready()) GTEST_SKIP() << tree.Reason();
  Res r = fw({"install", "-capable"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["key_id"], "invalid");
  const std::string pkg = std::string(SynologyTree::kUpdate) + "/p.spk";
  SynologyTree::Write(pkg, "");
  // SHA-256 of nothing; the signature is never looked at.
  r = fw({"install", "-spk", pkg, "-sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "-sig",
          "AAAA"});
  EXPECT_EQ(r.code, 5);
  EXPECT_EQ(r.out, fwAnswer("install", R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0,)"
                                       R"("error":"this helper has no usable verification key")"));
  EXPECT_EQ(SynologyTree::Record("calls"), "");
}

// ---- The helper started by a caller who shaped its process ----

// What a caller leaves in the process that starts the set-user-ID helper:
// its ids, umask, working folder, descriptors and signal state. By default
// user 65534, a member of the helper's group (65534) by a supplementary group
// only.
struct Caller {
  uid_t uid = 65534;
  gid_t gid = 1;
  std::vector<gid_t> groups = {65534};
  mode_t mask = 022;
  std::string cwd = "/";
  std::string stdinPath = "/dev/null";  // empty: standard input closed
  std::string leak{};  // a file left open on a descriptor above 2
  std::vector<int> ignored{};
  std::vector<int> blocked{};
};

// Starts fw with args in the state the caller describes, with
// an empty environment, and waits for it, for at most limit (then it is
// killed and timedOut set).
struct Started {
  int code = -1;
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
};
Started startAs(const Caller& c, const std::string& fw, const std::vector<std::string>& args,
                std::chrono::seconds limit = std::chrono::seconds(90)) {
  Started s;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return s;
  std::vector<std::string> all = {fw};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!c.leak.empty() && open(c.leak.c_str(), O_RDONLY) < 0) _exit(120);  // no O_CLOEXEC: it stays open
    if (c.stdinPath.empty()) {
      close(0);
    } else {
      int in = open(c.stdinPath.c_str(), O_RDONLY);
      if (in < 0 || dup2(in, 0) != 0) _exit(121);
      if (in != 0) close(in);
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int sig : c.ignored) sigaction(sig, &ign, nullptr);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : c.blocked) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    umask(c.mask);
    if (chdir(c.cwd.c_str()) != 0) _exit(122);
    if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 || setuid(c.uid) != 0) _exit(123);
    char* envp[] = {nullptr};
    execve(fw.c_str(), argv.data(), envp);
    _exit(124);
  }
  close(out[1]);
  close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + limit;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&s.out, &s.err};
  int reading = 2;
  while (reading > 0 && pid > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      s.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --reading;
      }
    }
  }
  close(out[0]);
  close(err[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  }
  return s;
}

// The lines of a stand-in record that begin with prefix, that prefix taken off.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : Split(text, "\n")) {
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
  }
  return out;
}

// The line of /proc/<pid>/status that begins with key.
std::string statusLine(pid_t pid, const std::string& key) {
  for (const auto& line : Split(readText("/proc/" + std::to_string(pid) + "/status"), "\n")) {
    if (line.starts_with(key)) return line;
  }
  return "";
}

// Runs fw with args for the caller while the stand-in package manager is
// held at "<verb>.gate"; during the hold, during runs with the helper's
// process id (0 when the package manager was never reached). How the run
// ended.
Started whileHeld(const std::string& verb, const Caller& c, const std::string& fw,
                  const std::vector<std::string>& args, const std::function<void(pid_t)>& during) {
  const std::string gate = std::string(SynologyTree::kBin) + "/" + verb + ".gate";
  SynologyTree::Write(gate, "");
  Started r;
  std::thread run([&] { r = startAs(c, fw, args); });
  std::string waiting;
  for (int i = 0; i < 6000 && !waiting.ends_with("\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = SynologyTree::Record(verb + ".waiting");
  }
  during(waiting.ends_with("\n") ? std::stoi(waiting) : 0);
  fs::remove(gate);
  run.join();
  fs::remove(std::string(SynologyTree::kBin) + "/" + verb + ".waiting");
  return r;
}

// A caller that closed its standard input, left a descriptor open, set
// umask 000, works in a folder of its own, ignores and blocks signals: the
// package manager the helper starts sees none of it, and root in every id.
TEST_F(HelperTest, ChildrenSeeACleanRootProcess) {
  SynologyTree tree(QV_SOURCE_DIR "/tests/standins");
  if (!tree.Ready()) GTEST_SKIP() << tree.Reason();
  const std::string fw = setuidCopy();
  ASSERT_TRUE(MkdirAll(dir_.File("work"), 0777));
  ASSERT_EQ(chmod(dir_.File("work").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileAtomic(dir_.File("leak"), "the caller's file\n"));
  SynologyTree::Control("status.out", "package Quorvane is started\n");
  const Caller hostile{.mask = 0,
                       .cwd = dir_.File("work"),
                       .stdinPath = "",
                       .leak = dir_.File("leak"),
                       .ignored = {SIGCHLD, SIGALRM, SIGINT, SIGTSTP, SIGWINCH},
                       .blocked = {SIGTERM, SIGUSR1, SIGTTOU}};
  Caller root = hostile;
  root.uid = root.gid = 0;
  root.groups = {0};
  // The C library gives a set-user-ID program a closed standard input of its
  // own; run by root the helper does it, on /dev/null.
  for (const auto& [c, fd0] : {std::pair{hostile, std::string()}, std::pair{root, std::string("/dev/null")}}) {
    SCOPED_TRACE(c.uid);
    Started r = whileHeld("status", c, fw, {"svc", "-status"}, [&](pid_t helper) {
      ASSERT_NE(helper, 0) << "the package manager was never started";
      // Nothing ignored, and only SIGPIPE held while it feeds a child (starting
      // one holds every signal for a moment: wait for that to pass).
      std::string blocked;
      for (int i = 0; i < 500 && blocked != "SigBlk:\t0000000000001000"; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        blocked = statusLine(helper, "SigBlk:");
      }
      EXPECT_EQ(blocked, "SigBlk:\t0000000000001000");
      // Signals 32 and up belong to the C library and a sanitizer's runtime, not
      // to the caller: only the standard ones count.
      const std::string ignored = statusLine(helper, "SigIgn:");
      EXPECT_EQ(std::stoull(ignored.substr(ignored.find('\t') + 1), nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
      if (!fd0.empty()) {
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/fd/0"), fd0);
      }
    });
    ASSERT_FALSE(r.timedOut);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["output"], "package Quorvane is started");

    const std::string seen = SynologyTree::Record("status.seen");
    EXPECT_EQ(linesOf(seen, "Uid:"), std::vector<std::string>{"\t0\t0\t0\t0"}) << seen;
    EXPECT_EQ(linesOf(seen, "Gid:"), std::vector<std::string>{"\t0\t0\t0\t0"}) << seen;
    const auto groups = linesOf(seen, "Groups:");
    ASSERT_EQ(groups.size(), 1u) << seen;
    EXPECT_EQ(Split(std::string(TrimSpace(groups[0])), " "), std::vector<std::string>{"0"}) << seen;
    EXPECT_EQ(linesOf(seen, "umask "), std::vector<std::string>{"0022"});
    EXPECT_EQ(linesOf(seen, "cwd "), std::vector<std::string>{"/"});
    // 0 to 2, and above them only the stand-in's own script, which its shell reads.
    std::set<std::string> fds;
    for (const auto& fd : linesOf(seen, "fd ")) {
      auto parts = Split(fd, " ");
      fds.insert(parts.at(0));
      if (std::stoi(parts.at(0)) > 2) {
        EXPECT_EQ(parts.at(1), "/usr/syno/bin/synopkg") << seen;
      }
    }
    EXPECT_TRUE(fds.contains("0") && fds.contains("1") && fds.contains("2")) << seen;
  }
}

// The set commands through the set-user-ID copy, started by a member of its
// group who ignores SIGCHLD and SIGALRM: they end as usual. Standard input
// that cannot be read leaves the set alone; a line holding a NUL byte is
// skipped like any malformed line.
TEST_F(HelperTest, SyncInputErrorsWithSignalsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-ID copy";
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "no fresh network namespace: " << ns.Reason();
  const std::string fw = setuidCopy();
  ASSERT_TRUE(WriteFileAtomic(dir_.File("two"), "192.0.2.7\n198.51.100.0/24\n"));
  ASSERT_TRUE(WriteFileAtomic(dir_.File("nul"), std::string("192.0.2.1\0junk\n203.0.113.9\n", 27)));
  Caller c{.ignored = {SIGCHLD, SIGALRM}};
  auto count = [&] {
    Started s = startAs(c, fw, {"show", "-type", "hash:net"});
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    return s.out.empty() ? -1 : nlohmann::json::parse(s.out)["count"].get<int>();
  };

  c.stdinPath = dir_.File("two");
  Started r = startAs(c, fw, {"sync", "-type", "hash:net"});
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["added"], 2);

  c.stdinPath = "/";
  r = startAs(c, fw, {"sync", "-type", "hash:net"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, R"({"action":"sync","rule":false,"set":"quorvane_block","removed":0,"added":0,"skipped":0,)"
                   R"("iface":1,"euid":0,"error":"reading addresses: Is a directory"})"
                   "\n");
  c.stdinPath = "/dev/null";
  EXPECT_EQ(count(), 2);

  c.stdinPath = dir_.File("nul");
  r = startAs(c, fw, {"sync", "-type", "hash:net"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"action":"sync","rule":false,"set":"quorvane_block","via":"/sbin/xtables-legacy-multi",)"
                   R"("removed":0,"added":1,"skipped":1,"count":1,"set_present":true,"iface":1,"euid":0})"
                   "\n");
}

// ---- The verified install through the set-user-ID copy ----

// The digest (hex) and the signature over the raw digest of content, made
// with the tests' secret key.
std::pair<std::string, std::string> signedClaim(const std::string& content) {
  std::string key = readText(QV_TESTDATA "/update-test.key");
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  size_t len = 0;
  std::string_view text = TrimSpace(key);
  if (sodium_base642bin(sk, sizeof sk, text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 || len != sizeof sk) {
    return {};
  }
  unsigned char digest[crypto_hash_sha256_BYTES], sig[crypto_sign_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  char hex[2 * sizeof digest + 1], b64[sodium_base64_ENCODED_LEN(sizeof sig, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  return {hex, b64};
}

class InstallTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    tree_ = std::make_unique<SynologyTree>(QV_SOURCE_DIR "/tests/standins");
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    fw_ = setuidCopy(QV_FW_TESTKEY_BIN);
  }
  void TearDown() override { tree_.reset(); }

  // A file in the update folder, the package user's.
  static std::string put(const std::string& name, const std::string& content) {
    std::string p = std::string(SynologyTree::kUpdate) + "/" + name;
    SynologyTree::Write(p, content);
    EXPECT_EQ(chown(p.c_str(), SynologyTree::kPackageUser, SynologyTree::kPackageUser), 0);
    return p;
  }
  std::vector<std::string> installArgs(const std::string& path, const std::string& content) {
    auto [hex, sig] = signedClaim(content);
    EXPECT_FALSE(hex.empty());
    return {"install", "-spk", path, "-sha256", hex, "-sig", sig};
  }

  std::unique_ptr<SynologyTree> tree_;
  std::string fw_;
};

// The package user, a member of the helper's group, swaps files and folders
// of the update folder as fast as it can while the package is installed: the
// package manager is only ever handed the signed bytes.
TEST_F(InstallTest, ASwapLoopNeverHandsOverOtherBytes) {
  const std::string good = "the signed package\n", evil = "the package user's own bytes\n";
  const std::string upd = SynologyTree::kUpdate;
  const std::string path = put("p.spk", good);
  put("evil.spk", evil);
  for (const char* d : {"/verified", "/evil"}) {
    ASSERT_TRUE(MkdirAll(upd + d, 0755));
    put(std::string(d + 1) + "/package.spk", evil);
    ASSERT_EQ(chown((upd + d).c_str(), SynologyTree::kPackageUser, SynologyTree::kPackageUser), 0);
  }
  const auto args = installArgs(path, good);

  pid_t attacker = fork();
  if (attacker == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    const std::string a = upd + "/verified", b = upd + "/evil", p = path, e = upd + "/evil.spk";
    for (;;) {
      renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      renameat2(AT_FDCWD, p.c_str(), AT_FDCWD, e.c_str(), RENAME_EXCHANGE);
    }
  }
  ASSERT_GT(attacker, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } stop{attacker};
  int installed = 0, otherBytes = 0;
  for (int i = 0; i < 100; ++i) {
    fs::remove("/usr/syno/bin/installed.spk");
    Started r = startAs({}, fw_, args);
    ASSERT_FALSE(r.timedOut);
    const bool handed = FileExists("/usr/syno/bin/installed.spk");
    if (handed && SynologyTree::Record("installed.spk") != good) ++otherBytes;
    if (r.code == 0) {
      ++installed;
      EXPECT_TRUE(handed);
    } else {
      EXPECT_EQ(r.code, 5) << r.out;
    }
  }
  EXPECT_EQ(otherBytes, 0);
  EXPECT_GT(installed, 0);
  EXPECT_FALSE(fs::exists("/var/lib/quorvane-verified"));
}

// Ctrl-C, a hangup or a kill while the package manager works on a
// downgrade: the helper finishes, answers, puts INFO back and removes the
// staged copy before any of them ends it.
TEST_F(InstallTest, SignalsMidInstallWaitUntilInfoIsBack) {
  const std::string info = SynologyTree::Read(SynologyTree::kInfo);
  const std::string content = "an older package\n";
  auto args = installArgs(put("old.spk", content), content);
  args.push_back("-downgrade");
  SynologyTree::Control("install.code", "1");
  std::string pending;
  Started r = whileHeld("install", {}, fw_, args, [&](pid_t helper) {
    ASSERT_NE(helper, 0) << "the package manager was never started";
    EXPECT_NE(SynologyTree::Record("info-during").find("version=\"0.0.1\""), std::string::npos);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) EXPECT_EQ(kill(helper, sig), 0);
    pending = statusLine(helper, "ShdPnd:");
  });
  // Held, not lost: they waited until the install was over.
  EXPECT_TRUE(pending.starts_with("ShdPnd:")) << pending;
  EXPECT_NE(pending, "ShdPnd:\t0000000000000000");
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, fwAnswer("install", R"("via":"/usr/syno/bin/synopkg","removed":0,"added":0,"skipped":0,)"
                                       R"x("iface":1,"euid":0,"error":"synopkg install failed: exit status 1 ()")x"));
  EXPECT_NE(r.signal, 0);  // a held signal ends it once everything is back
  EXPECT_EQ(SynologyTree::Read(SynologyTree::kInfo), info);
  EXPECT_FALSE(fs::exists("/var/lib/quorvane-verified"));
}

// The first controller hierarchy and the first named one this process is
// in, as "field" and the folder they are mounted on.
struct Hierarchy {
  std::string field, mount;
};
std::pair<Hierarchy, Hierarchy> pickHierarchies() {
  Hierarchy ctl, named;
  for (const auto& line : Split(readText("/proc/self/cgroup"), "\n")) {
    auto parts = Split(line, ":");
    if (parts.size() < 3 || parts[1].empty()) continue;
    bool isNamed = parts[1].starts_with("name=");
    std::string mount = "/sys/fs/cgroup/" + (isNamed ? parts[1].substr(5) : parts[1].substr(0, parts[1].find(',')));
    if (!FileExists(mount + "/cgroup.procs")) continue;
    Hierarchy& h = isNamed ? named : ctl;
    if (h.field.empty()) h = {parts[1], mount};
  }
  return {ctl, named};
}

// Runs quorvane-fw cgroup-detach from a shell put into child groups this
// test made, inside a cgroup namespace rooted at the test's own groups (so
// they read "/" and nothing else is ever moved). With stuck, the named
// hierarchy is hidden under a tmpfs first, so it cannot be left. Gives the
// helper's answer, its status and the shell's cgroup file afterwards.
class CgroupDetachTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    tree_ = std::make_unique<SynologyTree>(QV_SOURCE_DIR "/tests/standins");
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    std::tie(ctl_, named_) = pickHierarchies();
    if (ctl_.field.empty() || named_.field.empty()) GTEST_SKIP() << "needs a cgroup version 1 controller and named hierarchy";
    const std::string name = "qv-e2e-" + std::to_string(getpid());
    for (auto* h : {&ctl_, &named_}) {
      ASSERT_TRUE(MkdirAll(h->mount + "/" + name + "/child"));
      made_.push_back(h->mount + "/" + name + "/child");
      made_.push_back(h->mount + "/" + name);
    }
    name_ = name;
  }
  void TearDown() override {
    for (const auto& d : made_) rmdir(d.c_str());
    tree_.reset();
  }
  Res detach(bool stuck) {
    const std::string inner = dir_.File("inner.sh");
    EXPECT_TRUE(WriteFileAtomic(inner,
        "ctl=$1 named=$2 fw=$3 mode=$4 name=$5\n"
        "mount --bind \"$ctl/$name\" \"$ctl\" && mount --bind \"$named/$name\" \"$named\" || exit 90\n"
        "echo $$ > \"$ctl/child/cgroup.procs\" && echo $$ > \"$named/child/cgroup.procs\" || exit 91\n"
        "if [ \"$mode\" = stuck ]; then mount -t tmpfs tmpfs \"$named\" || exit 92; fi\n"
        "\"$fw\" cgroup-detach\n"
        "echo \"status=$?\"\n"
        "cat /proc/$$/cgroup\n"));
    const std::string outer =
        "echo $$ > \"$1/$5/cgroup.procs\" && echo $$ > \"$2/$5/cgroup.procs\" && exec unshare -C -m /bin/sh \"$6\" "
        "\"$1\" \"$2\" \"$3\" \"$4\" \"$5\"";
    return run({"-c", outer, "sh", ctl_.mount, named_.mount, QV_FW_BIN, stuck ? "stuck" : "free", name_, inner}, "",
               "/bin/sh");
  }
  std::unique_ptr<SynologyTree> tree_;
  Hierarchy ctl_, named_;
  std::string name_;
  std::vector<std::string> made_;
};

// The answer, the status line and the cgroup file the shell printed.
std::tuple<std::string, std::string, std::string> splitDetach(const std::string& out) {
  size_t a = out.find('\n');
  size_t b = out.find('\n', a + 1);
  if (a == std::string::npos || b == std::string::npos) return {out, "", ""};
  return {out.substr(0, a + 1), out.substr(a + 1, b - a - 1), out.substr(b + 1)};
}

TEST_F(CgroupDetachTest, LeavesTheTestsChildGroups) {
  Res r = detach(false);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto [answer, status, groups] = splitDetach(r.out);
  EXPECT_EQ(status, "status=0");
  // moved follows the order of the re-read file.
  std::string self = readText("/proc/self/cgroup");
  bool namedFirst = self.find(":" + named_.field + ":") < self.find(":" + ctl_.field + ":");
  std::string moved = namedFirst ? "\"" + named_.field + "\",\"" + ctl_.field + "\""
                                 : "\"" + ctl_.field + "\",\"" + named_.field + "\"";
  EXPECT_EQ(answer, fwAnswer("cgroup-detach", R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0,)"
                                              R"("detached":true,"moved":[)" + moved + "]"));
  EXPECT_NE(groups.find(":" + ctl_.field + ":/\n"), std::string::npos) << groups;
  EXPECT_NE(groups.find(":" + named_.field + ":/\n"), std::string::npos) << groups;
  EXPECT_EQ(groups.find("/child"), std::string::npos) << groups;
}

TEST_F(CgroupDetachTest, ANamedHierarchyThatCannotBeLeftFails) {
  Res r = detach(true);
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto [answer, status, groups] = splitDetach(r.out);
  EXPECT_EQ(status, "status=7");
  EXPECT_EQ(answer,
            fwAnswer("cgroup-detach",
                     R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0,"error":"still inside: )" + named_.field +
                         " (" + named_.field + ": open " + named_.mount +
                         R"x(/cgroup.procs: No such file or directory)","moved":[")x" + ctl_.field +
                         R"("],"stuck":[")" + named_.field + "\"]"));
  EXPECT_NE(groups.find(":" + named_.field + ":/child\n"), std::string::npos) << groups;
}

TEST_F(CgroupDetachTest, RefusesAParentIdOfZero) {
  // The helper as process 1 of a new process namespace: its parent is 0.
  Res r = run({"-p", "-f", QV_FW_BIN, "cgroup-detach"}, "", "unshare");
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, fwAnswer("cgroup-detach", R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0,)"
                                             R"("error":"refusing to act: parent pid is 0")"));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using blocker::testing::FreshNetns;
using blocker::testing::IP;

// Runs fn on a thread inside the network namespace of process pid.
bool inNetnsOf(pid_t pid, const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    int fd = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

// The server's namespace runs quorvane over its logs; a second namespace,
// joined to it by a veth pair, plays the attackers and a bystander from
// public addresses.
class FirewallE2E : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    server_ = std::make_unique<FreshNetns>();
    if (!server_->Entered()) GTEST_SKIP() << "needs a network namespace: " << server_->Reason();
    peer_ = fork();
    ASSERT_GE(peer_, 0);
    if (peer_ == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(1);
      execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      _exit(1);
    }
    // Wait until the child has its own namespace.
    for (int i = 0; i < 100; ++i) {
      char a[64], b[64];
      ssize_t na = readlink(("/proc/" + std::to_string(peer_) + "/ns/net").c_str(), a, sizeof a);
      ssize_t nb = readlink("/proc/thread-self/ns/net", b, sizeof b);
      if (na > 0 && nb > 0 && std::string(a, na) != std::string(b, nb)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    IP("link set lo up");
    IP("link add qvs type veth peer name qvp");
    IP("link set qvp netns " + std::to_string(peer_));
    IP("addr add 198.51.100.1/24 dev qvs");
    IP("-6 addr add 2001:db8:5::1/64 dev qvs nodad");
    IP("link set qvs up");
    ASSERT_TRUE(inNetnsOf(peer_, [] {
      IP("link set lo up");
      for (auto a : {"198.51.100.66/24", "198.51.100.67/24"}) IP(std::string("addr add ") + a + " dev qvp");
      for (auto a : {"2001:db8:5::66/64", "2001:db8:5::67/64"}) IP(std::string("-6 addr add ") + a + " dev qvp nodad");
      IP("link set qvp up");
    }));
    listen4_ = std::make_unique<blocker::testing::Listening>(AF_INET, "198.51.100.1");
    listen6_ = std::make_unique<blocker::testing::Listening>(AF_INET6, "2001:db8:5::1");
    ASSERT_TRUE(listen4_->ok() && listen6_->ok());
  }
  void TearDown() override {
    listen4_.reset();
    listen6_.reset();
    if (peer_ > 0) {
      kill(peer_, SIGKILL);
      waitpid(peer_, nullptr, 0);
    }
    server_.reset();
  }
  // Whether source (in the peer namespace) reaches the server's listener.
  bool reaches(const std::string& source) {
    const bool v6 = source.find(':') != std::string::npos;
    bool ok = false;
    EXPECT_TRUE(inNetnsOf(peer_, [&] {
      ok = blocker::testing::connects(v6 ? AF_INET6 : AF_INET, source, v6 ? "2001:db8:5::1" : "198.51.100.1",
                                      v6 ? listen6_->port() : listen4_->port());
    }));
    return ok;
  }

  std::unique_ptr<FreshNetns> server_;
  pid_t peer_ = -1;
  std::unique_ptr<blocker::testing::Listening> listen4_, listen6_;
};

TEST_F(FirewallE2E, AnalyzeDropsTheAttackersUntilUnblockedAndBlockDropsAgain) {
  QV_ISOLATE();
  std::string logs = dir_.File("logs");
  ASSERT_TRUE(MkdirAll(logs));
  ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " +
                                                             logs + "\n[blocklist]\nbackend = auto\npublic_ip = 198.51.100.1\n"));
  // Two scanners, 35 misses each in the last minute; the bystander browses.
  const TimePoint start = Now() - std::chrono::seconds(60);
  std::string text;
  auto logTime = [](TimePoint at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    return std::string(buf);
  };
  auto stamp = [&](int s) { return logTime(start + std::chrono::seconds(s)); };
  for (int i = 0; i < 35; ++i) {
    for (auto ip : {"198.51.100.66", "2001:db8:5::66"}) {
      text += std::string(ip) + " - - [" + stamp(i) + "] \"GET /nothing/" + std::to_string(i) +
              " HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
    }
    text += "198.51.100.67 - - [" + stamp(i) + "] \"GET /shop/ HTTP/1.1\" 200 5120 \"-\" \"Mozilla/5.0\"\n";
  }
  ASSERT_TRUE(WriteFileAtomic(logs + "/access.log", text));
  ASSERT_TRUE(reaches("198.51.100.66"));

  Res r = run({"analyze"});
  ASSERT_EQ(r.code, 0) << r.log << r.err;
  EXPECT_NE(r.log.find("INFO [blocker] kernel nf_tables supported -> active firewall backend=nftables\n"),
            std::string::npos) << r.log;
  EXPECT_FALSE(reaches("198.51.100.66"));
  EXPECT_FALSE(reaches("2001:db8:5::66"));
  EXPECT_TRUE(reaches("198.51.100.67"));
  EXPECT_TRUE(reaches("2001:db8:5::67"));

  r = run({"unblock", "198.51.100.66"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO successfully unblocked IP 198.51.100.66\n"), std::string::npos);
  EXPECT_TRUE(reaches("198.51.100.66"));
  EXPECT_FALSE(reaches("2001:db8:5::66"));
  // Nothing new from it: the next pass does not undo the unblock with the
  // requests the operator overruled.
  r = run({"analyze"});
  ASSERT_EQ(r.code, 0) << r.log << r.err;
  EXPECT_TRUE(reaches("198.51.100.66"));
  EXPECT_FALSE(reaches("2001:db8:5::66"));

  r = run({"block", "198.51.100.66", "7"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO successfully blocked IP 198.51.100.66 (manual)\n"), std::string::npos);
  EXPECT_FALSE(reaches("198.51.100.66"));
  auto ro = store::OpenReadOnly(db_, 1);
  // The row found by detection keeps its rule; its count rises, it expires in 7 days.
  EXPECT_EQ(Scalar(*ro, "SELECT status || ' ' || offense_count || ' ' || "
                        "CAST(ROUND(julianday(expires_at) - julianday(blocked_at)) AS INTEGER) "
                        "FROM malicious_ip WHERE client_ip = '198.51.100.66'"),
            "blocked 2 7");

  // Unblocked again, it then asks for one secret file: the next pass blocks
  // it again. The request is stamped in a second after the unblock's.
  r = run({"unblock", "198.51.100.66"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(reaches("198.51.100.66"));
  const auto unblockedBy = std::chrono::floor<std::chrono::seconds>(Now());
  while (std::chrono::floor<std::chrono::seconds>(Now()) <= unblockedBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ofstream(logs + "/access.log", std::ios::app)
      << "198.51.100.66 - - [" << logTime(Now()) << "] \"GET /.env HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
  r = run({"analyze"});
  ASSERT_EQ(r.code, 0) << r.log << r.err;
  EXPECT_FALSE(reaches("198.51.100.66"));
  EXPECT_EQ(Scalar(*ro, "SELECT status || ' ' || offense_count || ' ' || rule_code FROM malicious_ip WHERE client_ip = "
                        "'198.51.100.66'"),
            "blocked 3 R10");

  r = run({"block", "198.51.100.66; rm"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("ERROR block: \"198.51.100.66; rm\" is not an IPv4/IPv6 address or CIDR prefix\n"),
            std::string::npos) << r.log;

  r = run({"sync-blocker"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO successfully synchronized firewall blocker\n"), std::string::npos);

  r = run({"clear-firewall"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO firewall rules removed; database and config kept\n"), std::string::npos);
  EXPECT_TRUE(reaches("198.51.100.66"));
  EXPECT_TRUE(reaches("2001:db8:5::66"));
}

// Missing arguments end the commands with their own lines.
TEST_F(QuorvaneTest, BlockAndUnblockNeedAnArgument) {
  writeConfig();
  Res r = run({"block"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, "ERROR block: missing IP argument\n");
  r = run({"unblock"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, "ERROR unblock: missing IP/CIDR argument\n");
}

using namespace std::chrono;

std::string utcText(const char* f, system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, f, &tm);
  return buf;
}

std::string webHit(const std::string& ip, system_clock::time_point t, const std::string& path = "/") {
  return ip + " - - [" + utcText("%d/%b/%Y:%H:%M:%S +0000", t) + "] \"GET " + path +
         " HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
}

// n failed SSH logins of ip in the minutes before t.
std::string sshBurst(const std::string& ip, system_clock::time_point t, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += utcText("%b %e %H:%M:%S", t - minutes{n - i}) + " web1 sshd[" + std::to_string(900 + i) +
           "]: Failed password for invalid user admin from " + ip + " port 5555 ssh2\n";
  }
  return out;
}

void setMtime(const std::string& path, system_clock::time_point t) {
  const timespec ts{system_clock::to_time_t(t), 0};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The historical scan on the built program: logs of the last weeks, one of
// them rotated and compressed, a staging directory in a temporary folder the
// test lists afterwards.
class SeedCommandTest : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    logs_ = dir_.File("apache");
    tmp_ = dir_.File("tmp");
    ASSERT_TRUE(MkdirAll(logs_));
    ASSERT_TRUE(MkdirAll(tmp_));
    proc::SetEnv(env_, "TMPDIR", tmp_);
    ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " +
                                                               logs_ + "\n[blocklist]\nbackend = none\n"));
  }
  std::string logs_, tmp_;
};

// An operator who unblocked a seeded address and blocked it again by hand
// owns that block: reverting the scan keeps it, in the database and in the
// kernel set (nftables in a fresh network namespace), and says so.
TEST_F(SeedCommandTest, ClearKeepsABlockMadeAgainByHand) {
  QV_ISOLATE();
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns.Reason();
  ASSERT_TRUE(WriteFileAtomic(dir_.File("quorvane.ini"), "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " +
                                                             logs_ + "\n[blocklist]\nbackend = nftables\n"));
  const auto now = floor<seconds>(system_clock::now());
  ASSERT_TRUE(WriteFileAtomic(varlog_ + "/auth.log", sshBurst("198.51.100.10", now - hours{3}, 25) +
                                                          sshBurst("198.51.100.20", now - hours{2}, 25)));
  auto held = [] { return testing::NftBlocklistSet(); };
  Res r = run({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_NE(held().find("198.51.100.10"), std::string::npos) << held();
  ASSERT_NE(held().find("198.51.100.20"), std::string::npos) << held();
  ASSERT_EQ(run({"unblock", "198.51.100.10"}).code, 0);
  EXPECT_EQ(held().find("198.51.100.10"), std::string::npos) << held();
  ASSERT_EQ(run({"block", "198.51.100.10"}).code, 0);

  r = run({"seed", "-clear"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.log.starts_with(
      "INFO removed 1 block(s) created by the install scan, kept 1 changed by hand or blocked again since\n"))
      << r.log;
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT group_concat(client_ip || ' ' || status || ' ' || origin) FROM malicious_ip"),
            "198.51.100.10 blocked seed");
  EXPECT_NE(held().find("198.51.100.10"), std::string::npos) << held();
  EXPECT_EQ(held().find("198.51.100.20"), std::string::npos) << held();
}

TEST_F(SeedCommandTest, ReportDryRunApplyAndClear) {
  QV_ISOLATE();
  const auto now = floor<seconds>(system_clock::now());
  // The earliest line opens the replay; its days fall on first + k days.
  const auto first = now - days{12} - minutes{25};
  const std::string varlog = varlog_;
  ASSERT_TRUE(WriteFileAtomic(varlog + "/auth.log.2", sshBurst("198.51.100.11", now - days{12}, 25)));
  ASSERT_TRUE(proc::Run({.args = {"gzip", "-n", varlog + "/auth.log.2"}}).value().Success());
  setMtime(varlog + "/auth.log.2.gz", now - days{11});
  ASSERT_TRUE(WriteFileAtomic(varlog + "/auth.log", sshBurst("198.51.100.10", now - hours{3}, 25)));
  ASSERT_TRUE(WriteFileAtomic(logs_ + "/access.log.1", webHit("198.51.100.12", first + days{2} - minutes{5},
                                                              "/xmlrpc.php")));
  ASSERT_TRUE(WriteFileAtomic(logs_ + "/access.log", webHit("192.0.2.7", now - minutes{1})));
  std::string big;
  while (big.size() <= (1 << 20)) big += webHit("192.0.2.8", now - hours{5});
  ASSERT_TRUE(WriteFileAtomic(logs_ + "/access.log.2", big));

  const std::string table =
      "\n"
      "IP                                       RULE   SEVERITY   AGE  ACTION\n"
      "198.51.100.10                            R15    high        0d  block\n"
      "198.51.100.12                            R2     medium     10d  not blocked (too old to act on)\n"
      "198.51.100.11                            R15    high       11d  block (short lease, aging evidence)\n"
      "\n"
      "2 IP(s) to block, 1 reported only.\n";
  const std::string head =
      "\nScanned 4 file(s), 52 line(s), skipped 1\n"
      "  ! skipped " + logs_ + "/access.log.2: 1 MB exceeds the per-file limit of 1 MB (raise with -max-file-mb)\n";

  Res r = run({"seed", "-dry-run", "-max-file-mb", "1"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.log.ends_with(head + table + "Dry run: nothing was written. Re-run without -dry-run to apply.\n"))
      << r.log;
  // Its progress is its log, a line at a time.
  for (const std::string& want : std::vector<std::string>{"INFO seed: scanning logs back to " + utcText("%Y-%m-%d", now - days{30}) + " (30 days)\n",
                                 "WARN seed: skipped " + logs_ + "/access.log.2: ",
                                 "INFO seed: " + logs_ + "/access.log.1 -> 1 rows\n",
                                 "INFO seed: /var/log/auth.log.2.gz -> 25 auth failures\n",
                                 "INFO seed: staged 52 rows from 4 files (1 skipped)\n",
                                 "INFO seed: replayed detection over 13 day(s) of history\n"}) {
    EXPECT_NE(r.log.find(want), std::string::npos) << want << "\n" << r.log;
  }
  auto ro = store::OpenReadOnly(db_, 1);
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM malicious_ip"), "0");
  EXPECT_TRUE(entries(tmp_).empty());

  r = run({"seed", "-max-file-mb", "1"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // The report, then the firewall sync of the applied blocks.
  // (Whether this host could block, and says so, varies between hosts.)
  EXPECT_NE(r.log.find(head + table + "Applied. Undo the whole scan with: quorvane seed -clear\n" +
                       "INFO [blocker] active firewall backend=none (disabled by config)\n"),
            std::string::npos)
      << r.log;
  EXPECT_TRUE(r.log.ends_with("INFO [blocker] syncing 2 targets to firewall using backend: none\n"
                              "INFO [none-blocker] firewall disabled by config; 2 targets recorded but not enforced\n"))
      << r.log;
  EXPECT_NE(r.log.find("INFO seed: applied 2 block(s), tagged origin=seed\n"), std::string::npos) << r.log;
  EXPECT_EQ(Scalar(*ro, "SELECT group_concat(client_ip || ' ' || origin || ' ' || (expires_at IS NULL), ', ') "
                        "FROM (SELECT * FROM malicious_ip ORDER BY client_ip)"),
            "198.51.100.10 seed 1, 198.51.100.11 seed 0");
  EXPECT_TRUE(entries(tmp_).empty());

  // -clear wins over every other scan flag.
  r = run({"seed", "-clear", "-dry-run", "-days", "3"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.log.starts_with("INFO removed 2 block(s) created by the install scan\n")) << r.log;
  EXPECT_TRUE(r.log.ends_with("INFO [none-blocker] firewall disabled by config; 0 targets recorded but not enforced\n"))
      << r.log;
  EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM malicious_ip"), "0");
}

TEST_F(SeedCommandTest, NoAttackersAndAFailedScan) {
  QV_ISOLATE();
  const auto now = system_clock::now();
  ASSERT_TRUE(WriteFileAtomic(logs_ + "/access.log", webHit("192.0.2.7", now - hours{1})));
  Res r = run({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.log.ends_with("\nScanned 1 file(s), 1 line(s)\nNo attackers found in the scanned history.\n"))
      << r.log;
  EXPECT_TRUE(entries(tmp_).empty());

  // Nothing in the window: no replay, and an empty report.
  ASSERT_TRUE(WriteFileAtomic(logs_ + "/access.log", webHit("192.0.2.7", now - days{40})));
  r = run({"seed"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("INFO seed: no historical log entries in range, nothing to do\n"), std::string::npos);

  // A scan that fails ends with status 1 and leaves no staging behind.
  {
    // A rule row the staging database refuses (written past the check).
    auto w = store::OpenWritableNoMigrate(db_);
    ASSERT_TRUE(w->Exec("PRAGMA ignore_check_constraints = 1"));
    ASSERT_TRUE(w->Exec("UPDATE detect_rules SET severity = 'bogus' WHERE rule_code = 'R1'"));
  }
  r = run({"seed"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("ERROR seed: copy rules to staging: "), std::string::npos) << r.log;
  EXPECT_TRUE(entries(tmp_).empty());
}

// A run killed outright (kill -9) leaves its staging folder; the next run
// removes it, while the staging folder of a run that is still going stays
// and that run ends normally.
TEST_F(SeedCommandTest, KilledRunsStagingRemovedByTheNextRun) {
  QV_ISOLATE();
  const auto now = system_clock::now();
  {
    std::ofstream f(logs_ + "/access.log");
    const std::string line = webHit("192.0.2.9", now - hours{2}, "/.env");
    for (int i = 0; i < 1'500'000; ++i) f << line;
  }
  // Starts a dry run and waits until its staging database exists; gives its
  // process id and its staging folder.
  auto start = [&](const std::string& outPath) -> std::pair<pid_t, std::string> {
    const auto before = entries(tmp_);
    pid_t pid = startInto({"seed", "-dry-run", "-config", dir_.File("quorvane.ini")}, outPath);
    const auto deadline = steady_clock::now() + seconds{30};
    while (steady_clock::now() < deadline) {
      for (const auto& e : entries(tmp_)) {
        if (std::find(before.begin(), before.end(), e) != before.end()) continue;
        if (fs::exists(tmp_ + "/" + e + "/seed.db")) return {pid, tmp_ + "/" + e};
      }
      std::this_thread::sleep_for(milliseconds{2});
    }
    ADD_FAILURE() << "no staging database: " << readText(outPath);
    return {pid, ""};
  };
  auto kill9 = [](pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  };

  auto [killed, killedDir] = start(dir_.File("a.out"));
  ASSERT_NO_FATAL_FAILURE(kill9(killed));
  ASSERT_FALSE(killedDir.empty());
  ASSERT_TRUE(fs::exists(killedDir + "/seed.db"));

  // The next run removes it before it makes its own.
  auto [going, goingDir] = start(dir_.File("b.out"));
  ASSERT_FALSE(goingDir.empty());
  EXPECT_FALSE(fs::exists(killedDir));
  EXPECT_NE(stripStamps(readText(dir_.File("b.out")))
                .find("INFO seed: removed staging dir " + killedDir + " left by a run that did not finish\n"),
            std::string::npos);

  // A third run started meanwhile keeps the folder of the one still going.
  auto [third, thirdDir] = start(dir_.File("c.out"));
  ASSERT_FALSE(thirdDir.empty());
  ASSERT_NO_FATAL_FAILURE(kill9(third));
  EXPECT_TRUE(fs::exists(goingDir + "/seed.db"));
  int status = 0;
  ASSERT_EQ(::waitpid(going, &status, 0), going);
  const std::string log = stripStamps(readText(dir_.File("b.out")));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  EXPECT_NE(log.find("INFO seed: staged 1500000 rows from 1 files (0 skipped)\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("Dry run: nothing was written. Re-run without -dry-run to apply.\n")) << log;
  EXPECT_EQ(entries(tmp_), std::vector<std::string>{fs::path(thirdDir).filename().string()});

  // And the next run removes what the third left.
  ASSERT_TRUE(WriteFileAtomic(logs_ + "/access.log", webHit("192.0.2.9", now - hours{2})));
  Res r = run({"seed", "-dry-run"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.log.find("INFO seed: removed staging dir " + thirdDir), std::string::npos) << r.log;
  EXPECT_TRUE(entries(tmp_).empty());
}

// Ctrl-C (or SIGTERM) during a large file: the scan stops at its next look,
// nothing is written, no report, status 0, no staging folder left behind.
// Output goes to a file, so this also shows that each line is written as it
// happens. Each run writes a file of its own, and the signal goes out once
// that run's own line shows seed itself is scanning (not the wrapper that
// starts it) and its staging database exists: staging the file then takes
// seconds, so the signal finds the scan inside it.
TEST_F(SeedCommandTest, InterruptStopsTheScan) {
  QV_ISOLATE();
  const auto now = system_clock::now();
  {
    std::ofstream f(logs_ + "/access.log");
    const std::string line = webHit("192.0.2.9", now - hours{2}, "/.env");
    for (int i = 0; i < 1'500'000; ++i) f << line;
  }
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    const std::string outPath = dir_.File("seed-" + std::to_string(sig) + ".out");
    pid_t pid = startInto({"seed", "-config", dir_.File("quorvane.ini")}, outPath);
    ASSERT_GE(pid, 0);
    auto staged = [&] {
      for (const auto& e : entries(tmp_)) {
        if (fs::exists(tmp_ + "/" + e + "/seed.db")) return true;
      }
      return false;
    };
    const auto deadline = steady_clock::now() + seconds{30};
    while (!(readText(outPath).find("scanning logs back to") != std::string::npos && staged()) &&
           steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds{5});
    }
    ASSERT_TRUE(staged()) << readText(outPath);
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string log = stripStamps(readText(outPath));
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_TRUE(log.ends_with("INFO seed cancelled; nothing was written\n")) << log;
    EXPECT_EQ(log.find("Scanned"), std::string::npos) << log;
    EXPECT_EQ(log.find("-> "), std::string::npos) << log;  // stopped inside the file
    EXPECT_TRUE(entries(tmp_).empty());
    auto ro = store::OpenReadOnly(db_, 1);
    EXPECT_EQ(Scalar(*ro, "SELECT COUNT(*) FROM malicious_ip"), "0");
  }
}

}  // namespace
}  // namespace qv
