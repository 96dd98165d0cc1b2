/*
 * Exercises INI parsing, the search for the configuration file, and the laying of app_settings
 * rows over it. The parsing tests work on strings alone. The lookup tests run inside a temporary
 * working directory with QUORVANE_CONFIG cleared, because LoadNamed reads both and they belong to
 * the whole process. The settings tests write rows to a real database and read them back through
 * getters, whose answers depend on when the getter was built.
 */
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/run_as.h"
#include "internal/config/config.h"
#include "internal/store/testutil.h"

namespace qv::config {
namespace {

using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// A parse failure is recorded without ending the test, and the caller gets an empty Config rather
// than a dereferenced error.
Config parse(std::string_view text) {
  auto c = Config::Parse(text, "test.ini");
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : Config{};
}

TEST(ConfigParse, Rules) {
  // Section and key names are matched without regard to case, beyond ASCII too: "KÉY" under
  // "[Ünïcode]" is found as "kéy" in "ünïcode". "[Database]" and "[DATABASE]" therefore fill one
  // section, and of the two "twice" lines the later value stays. Only the first "=" splits a line,
  // so the url keeps its own.
  Config c = parse(
      "; comment\n"
      "orphan = before any header\n"
      "[Database]\r\n"
      "  Path = /data/q.db  \n"
      "# another comment\n"
      "[DATABASE]\n"
      "url = http://x/?a=b=c ; not a comment\n"
      "empty =\n"
      "twice = 1\n"
      "twice = 2\n"
      "=novalue\n"
      "no equals here\n"
      "[   ]\n"
      "lost = 1\n"
      "[Ünïcode]\n"
      "KÉY = Value Kept\n");
  struct Case {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"database", "path", "/data/q.db"},
      {"DataBase", "PATH", "/data/q.db"},
      {"database", "url", "http://x/?a=b=c ; not a comment"},
      {"database", "empty", "dflt"},
      {"database", "twice", "2"},
      {"database", "orphan", "dflt"},
      {"", "lost", "dflt"},
      {"ünïcode", "kéy", "Value Kept"},
      {"missing", "x", "dflt"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.Get(k.section, k.key, "dflt"), k.want) << k.section << "." << k.key;
  // The line "=novalue" has an empty key; the map itself shows that no entry was made for it.
  EXPECT_FALSE(c.Sections().at("database").contains(""));
}

TEST(ConfigParse, ByteOrderMarkHidesFirstHeader) {
  // The three bytes before "[" keep the first line from being read as a header, so listen_addr
  // belongs to no section. Parsing recovers at the next header, "[db]".
  Config c = parse("\xEF\xBB\xBF[web]\nlisten_addr = 0.0.0.0:1\n[db]\npath = x\n");
  EXPECT_EQ(c.Get("web", "listen_addr", "d"), "d");
  EXPECT_EQ(c.Get("db", "path", "d"), "x");
}

TEST(ConfigParse, OverlongLineIsAReadError) {
  std::string text = "[a]\nk = " + std::string(70000, 'x') + "\n";
  auto c = Config::Parse(text, "big.ini");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("big.ini"), std::string::npos);
  // Two bytes for "k=" and 65533 for the value make a line of 65535 bytes, 65536 with its newline,
  // which must still parse.
  std::string fits = "[a]\nk=" + std::string(64 * 1024 - 3, 'x') + "\n";
  EXPECT_TRUE(Config::Parse(fits, "ok.ini"));
}

TEST(ConfigParse, SetChangesMemoryOnly) {
  Config c = parse("[a]\nk = 1\n");
  // Set folds names as parsing does and creates a missing section: "B" and "K" are read back as
  // "b" and "k".
  c.Set("B", "K", "2");
  EXPECT_EQ(c.Get("b", "k"), "2");
  // A null Config and one without [database] path both give the built-in path.
  EXPECT_EQ(AgentDBPath(nullptr), "/var/lib/quorvane/quorvane.db");
  EXPECT_EQ(AgentDBPath(&c), "/var/lib/quorvane/quorvane.db");
  c.Set("database", "path", "/x.db");
  EXPECT_EQ(AgentDBPath(&c), "/x.db");
}

// Moves each test into its own empty directory and back. TearDown leaves the directory before dir_
// is destroyed, and clears the variable so that no test inherits another's.
class ConfigLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    oldCwd_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    unsetenv("QUORVANE_CONFIG");
  }
  void TearDown() override {
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    unsetenv("QUORVANE_CONFIG");
  }
  std::string write(const std::string& name, const std::string& body) {
    std::string p = dir_.File(name);
    EXPECT_TRUE(WriteFileAtomic(p, body));
    return p;
  }
  TempDir dir_;
  std::string oldCwd_;
};

TEST_F(ConfigLookup, Order) {
  std::string env = write("env.ini", "[x]\nfrom = env\n");
  std::string exp = write("explicit.ini", "[x]\nfrom = explicit\n");
  write("quorvane.ini", "[x]\nfrom = cwd\n");

  // All three candidates exist and each holds a different "from", so the value read tells which
  // one was chosen.
  setenv("QUORVANE_CONFIG", env.c_str(), 1);
  auto c = LoadNamed(exp);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Get("x", "from"), "explicit");
  EXPECT_EQ(c->Path, exp);

  {
    log::Capture cap;
    auto d = LoadNamed(dir_.File("missing.ini"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Get("x", "from"), "env");
    EXPECT_TRUE(cap.Contains(dir_.File("missing.ini"))) << cap.Text();
  }

  unsetenv("QUORVANE_CONFIG");
  auto e = LoadNamed("");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Get("x", "from"), "cwd");
  // The working directory candidate is tried as a bare name, so Path is relative here.
  EXPECT_EQ(e->Path, "quorvane.ini");
}

TEST_F(ConfigLookup, DirectoriesPassedOverAndNotFoundListsCandidates) {
  ASSERT_EQ(mkdir(dir_.File("d.ini").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.File("quorvane.ini").c_str(), 0755), 0);
  setenv("QUORVANE_CONFIG", dir_.File("d.ini").c_str(), 1);
  auto c = LoadNamed("/nonexistent/q.ini");
  ASSERT_FALSE(c);
  std::string exeDir = DirName(ExecutablePath());
  // Directories are listed among the tried paths just like missing files, in the order of the
  // search. The last candidate depends on where the test binary lies.
  EXPECT_EQ(c.error().message(), "quorvane.ini not found (tried: /nonexistent/q.ini, " + dir_.File("d.ini") +
                                     ", quorvane.ini, " + exeDir + "/quorvane.ini)");
}

TEST_F(ConfigLookup, UnreadableFileIsAnErrorNotASkip) {
  // Permission bits do not stop root from reading, so mode 0 would cause no error there.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string p = write("locked.ini", "[x]\n");
  chmod(p.c_str(), 0);
  // A readable file further down the search shows that an unreadable one ends it instead of
  // falling through.
  write("quorvane.ini", "[x]\nfrom = cwd\n");
  auto c = LoadNamed(p);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("permission denied"), std::string::npos);
}

TEST_F(ConfigLookup, RootTakesOnlyAFileRootAloneCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "the owner and mode only matter to root";
  const std::string exeFile = JoinPath(DirName(ExecutablePath()), "quorvane.ini");
  // The search goes on to this path after passing over the working directory, so a file here would
  // change the results below.
  ASSERT_FALSE(FileExists(exeFile)) << "a stray quorvane.ini beside the test binary";
  enum Where { kCwd, kExplicit, kEnv };
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool fifo;
    Where where;
    const char* want;  // "" when the file is read; else the warning or error
  } cases[] = {
      {"root's own", 0, 0644, false, kCwd, ""},
      {"root's, private", 0, 0600, false, kCwd, ""},
      {"another user's", kNobody, 0644, false, kCwd, "it is owned by uid 65534, not root"},
      {"world-writable", 0, 0666, false, kCwd, "it is writable by group or others (mode 0666)"},
      {"group-writable", 0, 0620, false, kCwd, "it is writable by group or others (mode 0620)"},
      {"another user's FIFO", kNobody, 0644, true, kCwd, "it is owned by uid 65534, not root"},
      {"named, another user's", kNobody, 0644, false, kExplicit, "is owned by uid 65534, not root; a command"},
      {"named by the variable, world-writable", 0, 0666, false, kEnv, "is writable by group or others (mode 0666)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.File(c.where == kCwd ? "quorvane.ini" : "named.ini");
    // Opening a FIFO for reading normally blocks until a writer comes, so this case would hang if
    // the lookup waited on the open before checking the owner.
    if (c.fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), c.mode), 0);
    } else {
      write(BaseName(file), "[database]\npath = /etc/shadow\n");
    }
    ASSERT_EQ(chown(file.c_str(), c.owner, 0), 0);
    // The mode is set explicitly because the umask trims the one given at creation: 0666 under
    // umask 022 would become 0644 and no longer test anything.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.where == kEnv) setenv("QUORVANE_CONFIG", file.c_str(), 1);

    log::Capture cap;
    auto cfg = LoadNamed(c.where == kExplicit ? file : "");
    if (*c.want == '\0') {
      ASSERT_TRUE(cfg) << cfg.error().message();
      EXPECT_EQ(AgentDBPath(&*cfg), "/etc/shadow");
      EXPECT_EQ(cap.Text(), "");
    } else if (c.where == kCwd) {
      // Passed over with one warning that names it; nothing else qualifies.
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), "quorvane.ini not found (tried: quorvane.ini, " + exeFile + ")");
      EXPECT_EQ(cap.Text(), "WARNING: [config] skipping quorvane.ini: " + std::string(c.want) +
                                ", and this command runs as root\n");
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message().find("configuration " + file + " " + c.want), 0u) << cfg.error().message();
    }
    // A variable left set would be tried before the working directory in a following case.
    unsetenv("QUORVANE_CONFIG");
    ASSERT_EQ(unlink(file.c_str()), 0);
  }
}

TEST(Settings, RowsOverrideFileEvenWhenEmpty) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  auto cfg = Config::Parse("[notify]\nchannels = email\nmin_severity = high\n[email]\nsmtp_port = 25\n", "t");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(SaveSetting(*db, "notify.channels", ""));
  ASSERT_TRUE(SaveSetting(*db, "Notify.Min_Severity", "low"));  // different case: a different name
  ASSERT_TRUE(SaveSetting(*db, "email.password", "old"));
  ASSERT_TRUE(SaveSetting(*db, "email.password", "s3cret"));
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM app_settings WHERE name = 'email.password'"), "1");

  // "notify.channels" has an empty row, which beats both the file's "email" and the default "x".
  // The row "Notify.Min_Severity" is not found under the lower-case name, so the file's "high"
  // stands.
  Getter get = DBGetter(*db, *cfg);
  EXPECT_EQ(get("notify", "channels", "x"), "");
  EXPECT_EQ(get("notify", "min_severity", "medium"), "high");
  EXPECT_EQ(get("email", "smtp_port", "587"), "25");
  EXPECT_EQ(get("email", "from", "d"), "d");

  // The snapshot does not see later writes.
  ASSERT_TRUE(SaveSetting(*db, "email.from", "q@example.org"));
  EXPECT_EQ(get("email", "from", "d"), "d");

  // EffectiveSettings reads the table again, so it sees the email.from row that the older getter
  // missed. The 24 for batch_hours is in neither the rows nor the file: it is a built-in default.
  auto eff = EffectiveSettings(*db, *cfg);
  EXPECT_EQ(eff.size(), 11u);
  EXPECT_EQ(eff["notify.channels"], "");
  EXPECT_EQ(eff["notify.batch_hours"], "24");
  EXPECT_EQ(eff["email.password"], "s3cret");
  EXPECT_EQ(eff["email.from"], "q@example.org");
  EXPECT_EQ(eff["email.smtp_port"], "25");
}

TEST(Settings, UnreadableTableFallsBackToFile) {
  TempDir dir;
  // No migration has run on this new file, so there is no app_settings table to read. That counts
  // as having no rows, not as an error.
  auto db = store::OpenWritableNoMigrate(dir.File("empty.db"));
  auto cfg = Config::Parse("[a]\nk = file\n", "t");
  EXPECT_TRUE(LoadDBOverrides(*db).empty());
  EXPECT_EQ(DBGetter(*db, *cfg)("a", "k", ""), "file");
}

}  // namespace
}  // namespace qv::config
