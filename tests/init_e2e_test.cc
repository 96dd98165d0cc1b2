// quorvane init end to end: interactive runs of a copy of the binary in a
// temp folder (its configuration goes beside it) with the answers on standard
// input, and -defaults with overlay mounts on /etc and /var; each run in
// mount and network namespaces of its own with an empty /var/log that holds
// only the test's logs.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/isolated.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using store::testing::Scalar;
using store::testing::TempDir;

// The line of 65 equals signs that frames the wizard's headings. The expected texts below are
// matched character for character, so its width counts.
const std::string kRule(65, '=');

// 35 misses in the last minutes from one scanner: one block for the scan.
std::string attackLog() {
  std::string text;
  // Starting ten minutes back keeps every stamp in the past: the 35 lines are one second apart,
  // from 600 down to 566 seconds before now.
  const std::time_t start = std::time(nullptr) - 600;
  for (int i = 0; i < 35; ++i) {
    std::time_t t = start + i;
    std::tm tm{};
    // The stamp is written with a fixed +0000 offset, so the time has to be broken down as UTC.
    // Local time here would move the entries by the host's zone offset.
    gmtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S +0000", &tm);
    // Each line asks for another path, /nothing/0 to /nothing/34, from the same address and with
    // status 404.
    text += std::string("203.0.113.66 - - [") + stamp + "] \"GET /nothing/" + std::to_string(i) +
            " HTTP/1.1\" 404 10 \"-\" \"Mozilla/5.0\"\n";
  }
  return text;
}

// The key lines of an INI text as "[section] key = value", in file order,
// comments and blank lines left out.
std::vector<std::string> keyLines(const std::string& text) {
  std::vector<std::string> out;
  std::string section;
  // Each key is prefixed with the section it stands in, so a key written under the wrong section
  // shows up as a difference. For "[web]\nlisten_addr = x" the result is "[web]" and "[web]
  // listen_addr = x".
  for (const auto& raw : Split(text, "\n")) {
    // Trimming also takes the blank after the equals sign of an empty value, which is why the
    // expected lists spell such keys as "[geoip] db_path =" with nothing behind it.
    std::string_view l = TrimSpace(raw);
    // The test for an empty line has to come first, since l[0] is read right after it.
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      section = std::string(l);
      out.push_back(section);
      continue;
    }
    out.push_back(section + " " + std::string(l));
  }
  return out;
}

// The keyLines() form of the file a standalone setup writes. The lists are compared as whole
// vectors, so order matters and an extra or missing key fails the test. The parameters are the
// values that differ between tests; the default globs are the ones expected for /var/log/nginx,
// and a centralized setup appends its [fleet] lines to the result.
std::vector<std::string> standardKeys(const std::string& db, const std::string& logDir, const std::string& lang,
                                      const std::string& globs = "*access.log,*access.log.1",
                                      const std::string& errorGlobs = "*error.log,*error.log.1") {
  return {"[database]",
          "[database] path = " + db,
          "[collector]",
          "[collector] log_dir = " + logDir,
          "[collector] log_globs = " + globs,
          "[collector] error_log_globs = " + errorGlobs,
          "[scheduler]",
          "[scheduler] interval_minutes = 5",
          "[web]",
          "[web] listen_addr = 127.0.0.1:8092",
          "[console]",
          "[console] lang = " + lang,
          "[geoip]",
          "[geoip] db_path =",
          "[maintenance]",
          "[maintenance] retention_days = 3",
          "[update]",
          "[update] url = https://update.quorvane.example/update/agent",
          "[update] auto = false"};
}

// The permission bits with setuid, setgid and sticky, without the file type. When stat fails the
// test gets a failure but goes on, and the zeroed struct makes the result 0.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test gets a temp folder of its own with a copy of the binary, the configuration beside it,
// a database path and the folder that is shown to the run as /var/log. Tests put logs into varlog_
// before they call init().
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
    // One test runs the binary as uid 65534, which has to be able to pass through this folder to
    // reach it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    bin_ = dir_.File("bin");
    ASSERT_TRUE(MkdirAll(bin_));
    fs::copy_file(QV_QUORVANE_BIN, bin_ + "/quorvane");
    ini_ = bin_ + "/quorvane.ini";
    db_ = dir_.File("var/q.db");
    varlog_ = dir_.File("varlog");
    // An empty nginx folder is a log directory the wizard can find and offer. The test of the
    // fallback removes it again.
    ASSERT_TRUE(MkdirAll(varlog_ + "/nginx"));
    iso_.varlog = varlog_;
    iso_.dir = dir_.path();
  }
  // Runs the wizard once, with one line of answers for each question in the order asked; an empty
  // line takes the default in brackets, and the end of the text is the end of input. A new or
  // dropped question shifts all later answers, so the strings in the tests must follow the
  // wizard's order.
  testing::Ran init(const std::string& answers, std::vector<std::string> flags = {}) {
    iso_.input = answers;
    flags.insert(flags.begin(), "init");
    return iso_.run(bin_ + "/quorvane", flags);
  }
  std::string ini() { return ReadFile(ini_).value_or("<none>"); }

  TempDir dir_;
  std::string bin_, ini_, db_, varlog_;
  // Kept between the runs of a test: init() replaces the input each time, while other settings
  // such as the user in "as" stay until changed.
  testing::Isolated iso_;
};

TEST_F(InitTest, StandaloneInEnglishWithTheScanSkipped) {
  fs::remove(varlog_ + "/nginx");  // no candidate log directory: the fallback is offered
  // The answers: default language, mode 1, the log directory, the database path, and n to the
  // scan. Standard input is not echoed, so in the expected output the next prompt follows directly
  // on the one before.
  testing::Ran r = init("\n1\n/var/log/nginx\n" + db_ + "\nn\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(keyLines(ini()), standardKeys(db_, "/var/log/nginx", "en"));
  EXPECT_EQ(fileMode(ini_), 0644);
  EXPECT_THAT(r.out, HasSubstr("Language / 語言:  [1] English   [2] 繁體中文\nSelect [1]: \n" + kRule + "\n" +
                               std::string(14, ' ') + "Quorvane server monitoring and protection — setup wizard\n" +
                               kRule + "\n\nDeployment mode:\n"
                               "  [1] Standalone: managed from this host's own web console (default)\n"
                               "  [2] Centralized: managed from a hub\nSelect [1]: "
                               "Web access log directory [/var/log/apache2]: "));
  EXPECT_THAT(r.out, HasSubstr("\nWriting the configuration file " + ini_ + " ...\n✓ Configuration file written.\n"
                               "Initialising the database and creating tables...\n✓ Database initialised (sign-in "
                               "happens on the hub; no local account is created).\n"));
  EXPECT_THAT(r.out, HasSubstr("Scan? [Y/n]: Skipped. You can run it later: quorvane seed -config \"" + ini_ +
                               "\" -dry-run\n"));
  EXPECT_THAT(r.out, HasSubstr("\n" + kRule + "\n" + std::string(21, ' ') + "Quorvane setup complete.\n" + kRule +
                               "\nSign-in: this host has no local password. Open the console and bind it with your "
                               "Quorvane Hub account.\n" + kRule + "\nStart it, or install it as a service:\n"
                               "  Run in the foreground:  quorvane run -config \"" + ini_ + "\"\n"
                               "  Install as a service:  quorvane service -config \"" + ini_ + "\" install\n"
                               "  Start the service:  quorvane service start\n"
                               "  Remove completely:  quorvane uninstall (removes the service and firewall rules, "
                               "keeps the database)\n" + kRule + "\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("firewall tooling")));
  // The tables exist although the scan was declined, and no address is blocked.
  auto db = store::OpenReadOnly(db_, 1);
  ASSERT_TRUE(db);
  EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM malicious_ip"), "0");
}

TEST_F(InitTest, CentralizedInChineseScansBlocksAndSyncs) {
  ASSERT_TRUE(WriteFileAtomic(varlog_ + "/nginx/access.log", attackLog()));
  // Mode " 2 " with blanks, an empty hub address asked again, no code.
  testing::Ran r = init("2\n 2 \n\n https://hub.test \n\nweb-1\n/var/log/nginx/\n" + db_ + "\n\n");
  ASSERT_EQ(r.code, 0) << r.out;
  // The trailing slash of the log directory is kept as typed, while the blanks around the hub
  // address are gone.
  auto keys = standardKeys(db_, "/var/log/nginx/", "zh-Hant");
  keys.insert(keys.end(), {"[fleet]", "[fleet] host_url = https://hub.test", "[fleet] agent_uid = web-1",
                           "[fleet] enroll_token =", "[fleet] subscribe = true"});
  EXPECT_EQ(keyLines(ini()), keys);
  EXPECT_EQ(fileMode(ini_), 0644);
  EXPECT_THAT(r.out, HasSubstr("Hub 位址（例 https://hub.quorvane.example）: Hub 位址（例 https://hub.quorvane.example）: "
                               "專屬碼"));
  // The 35 misses count as one blocked address, and being minutes old they do not fall under the
  // evidence that is too old.
  EXPECT_THAT(r.out, HasSubstr("✓ 歷史掃描完成：封鎖 1 個 IP，另有 0 個因證據過舊僅列入統計。\n  如需還原：quorvane seed -clear\n"));
  EXPECT_THAT(r.out, HasSubstr("模式: 集中管理（本機主控台保持開啟）\nHub : https://hub.test\n"
                               "綁定：請開啟 http://127.0.0.1:8092 ，按「綁定個人帳號」完成綁定。\n"));
  EXPECT_THAT(r.out, HasSubstr("  前台測試執行:  quorvane run -config \"" + ini_ + "\"\n"));
  auto db = store::OpenReadOnly(db_, 1);
  ASSERT_TRUE(db);
  EXPECT_EQ(Scalar(*db, "SELECT origin FROM malicious_ip WHERE client_ip = '203.0.113.66'"), "seed");
  // The sync after the scan recorded its outcome.
  EXPECT_NE(Scalar(*db, "SELECT value FROM app_settings WHERE name = 'blocker.last_success_at'"), "");
}

TEST_F(InitTest, UnattendedWritesAProtectedFileAndAScanThatBlocksNothing) {
  // An earlier, world-readable file is replaced with an owner-only one.
  ASSERT_TRUE(WriteFileAtomic(ini_, "[database]\npath = " + db_ + "\n", 0644));
  // After the code, four empty lines take the defaults for agent id, log directory, database path
  // and scan. The database default is db_, read from the earlier file. Giving a code is what makes
  // this setup unattended: the test above leaves it empty and keeps the console and mode 0644.
  testing::Ran r = init("1\n2\nhttps://hub.test\nSECRET-CODE\n\n\n\n\n", {"-reconfigure"});
  ASSERT_EQ(r.code, 0) << r.out;
  std::string text = ini();
  auto keys = keyLines(text);
  // Stops the test before keys.end() - 7 could point in front of the vector.
  ASSERT_GE(keys.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(keys.end() - 7, keys.end()),
              ::testing::ElementsAre("[console]", "[console] enabled = false", "[fleet]",
                                     "[fleet] host_url = https://hub.test", "[fleet] agent_uid = " + [] {
                                       // The default agent id is the host name. The buffer is
                                       // zeroed and its last byte held back, so the name is
                                       // terminated even if gethostname cuts it.
                                       char h[256] = {};
                                       gethostname(h, sizeof h - 1);
                                       return std::string(h);
                                     }(),
                                     "[fleet] enroll_token = SECRET-CODE", "[fleet] subscribe = true"));
  // The file now holds the enrolment code, so others must not be able to read it.
  EXPECT_EQ(fileMode(ini_), 0600);
  EXPECT_THAT(r.out, Not(HasSubstr("already exists")));
  EXPECT_THAT(r.out, HasSubstr("✓ Historical scan complete: 0 addresses blocked, 0 counted for statistics only "
                               "because the evidence was too old.\n\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("To undo")));
  {
    // Nothing blocked: no firewall sync ran, so none recorded an outcome.
    auto db = store::OpenReadOnly(db_, 1);
    ASSERT_TRUE(db);
    EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM app_settings WHERE name LIKE 'blocker.%'"), "0");
  }
  EXPECT_THAT(r.out, HasSubstr("Mode: centralized (unattended; no local console)\n"
                               "Hub : https://hub.test (binds with the bound code at first start)\n"));
}

TEST_F(InitTest, ExistingFileAskedCancelledAndRewritten) {
  const std::string old = "[database]\npath = " + db_ + "\n[collector]\nlog_dir = /srv/httpd\nlog_globs = a.log\n"
                          "error_log_globs =  \n[update]\nauto = true\n[web]\nlisten_addr = 0.0.0.0:1\n"
                          "[fleet]\nhost_url = https://old\n";
  ASSERT_TRUE(WriteFileAtomic(ini_, old));
  // An empty line, two ways of saying no, and input that ends at the question all cancel, with
  // exit code 0 and the file unchanged.
  for (std::string answer : {"\n", "N\n", "no\n", ""}) {
    SCOPED_TRACE(answer);
    testing::Ran r = init("1\n" + answer);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, HasSubstr("Warning: a configuration file already exists at " + ini_ + ".\nRun setup again? "
                                 "This overwrites the current configuration. [y/N]: Setup cancelled.\n"));
    EXPECT_EQ(ini(), old);
  }
  EXPECT_FALSE(FileExists(db_));
  // " Yes " continues; the old log directory, database path and access globs
  // are the defaults offered; the error globs, empty there, come from the
  // directory; everything else is reset and the hub is dropped.
  testing::Ran r = init("1\n Yes \n1\n\n\nn\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Web access log directory [/srv/httpd]: "));
  EXPECT_THAT(r.out, HasSubstr("[" + db_ + "]: "));
  EXPECT_EQ(keyLines(ini()), standardKeys(db_, "/srv/httpd", "en", "a.log", "*error_log,*error_log.1"));
  EXPECT_TRUE(FileExists(db_));
  // Y, and -reconfigure without the question.
  r = init("1\nY\n1\n\n\nn\n");
  EXPECT_THAT(r.out, HasSubstr("Quorvane setup complete."));
  // With the flag the question about the existing file is not asked, so the answers are one line
  // shorter than in the run before.
  r = init("1\n1\n\n\nn\n", {"-reconfigure"});
  EXPECT_THAT(r.out, Not(HasSubstr("already exists")));
  EXPECT_THAT(r.out, HasSubstr("Quorvane setup complete."));
}

TEST_F(InitTest, HubAddressAskedUntilTheInputEnds) {
  // Language and mode, then an empty line and one of blanks, both refused as an address. The third
  // prompt meets the end of input, hence the prompt three times in a row.
  testing::Ran r = init("1\n2\n\n  \n");
  EXPECT_EQ(r.code, 0);
  const std::string prompt = "Hub address (e.g. https://hub.quorvane.example): ";
  EXPECT_THAT(r.out, HasSubstr(prompt + prompt + prompt + "\nSetup cancelled.\n"));
  EXPECT_FALSE(FileExists(ini_));
}

// A file that cannot be replaced (its folder is not writable for this user)
// stays as it was, and nothing after the write runs.
TEST_F(InitTest, AFileThatCannotBeWrittenLeavesTheEarlierOne) {
  const std::string before = "[database]\npath = " + db_ + "\n";
  ASSERT_TRUE(WriteFileAtomic(ini_, before));
  // The folder was made by root, so uid 65534 can read and run the binary but cannot create or
  // replace a file beside it.
  iso_.as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  testing::Ran r = init("1\n1\n\n\n", {"-reconfigure"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("Error: cannot write the configuration file " + ini_ + ": "));
  EXPECT_THAT(r.out, Not(HasSubstr("Initialising the database")));
  EXPECT_EQ(ini(), before);
  // A failed replacement must not leave a temporary file in the folder either.
  for (const auto& e : fs::directory_iterator(bin_)) EXPECT_THAT(e.path().filename().string(), Not(HasSubstr(".tmp")));
}

// -defaults: /etc and /var are overlays whose changes land in the test's
// folders, so the host's own files are never touched.
TEST_F(InitTest, DefaultsWriteEtcThenKeepIt) {
  // An overlay mount needs its upper and work folders to exist beforehand.
  for (const char* d : {"etc-up", "etc-work", "var-up", "var-work"}) ASSERT_TRUE(MkdirAll(dir_.File(d)));
  ASSERT_TRUE(WriteFileAtomic(varlog_ + "/nginx/access.log", attackLog()));
  // The overlays go on before /var/log is emptied.
  const std::string overlays =
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_.File("etc-up") + ",workdir=" +
      dir_.File("etc-work") + " /etc && mount -t overlay overlay -o lowerdir=/var,upperdir=" + dir_.File("var-up") +
      ",workdir=" + dir_.File("var-work") + " /var && ";
  auto run = [&](std::vector<std::string> flags) {
    // After sh -c the first argument becomes $0, here the log folder, and the rest become $@, the
    // command to run. Paths passed this way need no quoting inside the script. The mounts belong
    // to the new namespace and vanish with it, while the changed files stay in the upper folders.
    std::vector<std::string> argv = {"unshare", "-m", "-n", "/bin/sh", "-c",
                                     overlays + "mount -t tmpfs -o mode=0755 tmpfs /var/log && cp -a \"$0\"/. "
                                                "/var/log/ && ip link set lo up && exec \"$@\"",
                                     varlog_, bin_ + "/quorvane", "init", "-defaults"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto env = proc::Environ();
    // A value inherited from the environment of the test run must not reach the binary.
    proc::UnsetEnv(env, "QUORVANE_CONFIG");
    auto r = proc::Run({.args = argv, .env = env, .timeout = std::chrono::seconds(120), .mergeStderr = true});
    // The lambda returns a value, so the ASSERT macros, which return nothing, cannot be used here.
    // A failed start gives an empty text, and the checks on it fail in turn.
    EXPECT_TRUE(r && !r->timedOut);
    return r ? r->out : std::string();
  };
  std::string out = run({});
  // What the run saw as /etc/quorvane/quorvane.ini, and below as /var/lib/quorvane/quorvane.db, is
  // read here from the upper folders, outside the overlay.
  const std::string etcIni = dir_.File("etc-up/quorvane/quorvane.ini");
  const std::string varDB = dir_.File("var-up/lib/quorvane/quorvane.db");
  ASSERT_TRUE(FileExists(etcIni)) << out;
  EXPECT_EQ(keyLines(ReadFile(etcIni).value_or("")),
            standardKeys("/var/lib/quorvane/quorvane.db", "/var/log/nginx", "en"));
  EXPECT_EQ(fileMode(etcIni), 0644);
  EXPECT_EQ(fileMode(DirName(etcIni)), 0755);
  EXPECT_EQ(fileMode(DirName(varDB)), 0755);
  EXPECT_THAT(out, Not(HasSubstr("Language")));
  EXPECT_THAT(out, Not(HasSubstr("Scan? [Y/n]")));
  EXPECT_THAT(out, HasSubstr("Writing the configuration file /etc/quorvane/quorvane.ini ..."));
  EXPECT_THAT(out, HasSubstr("✓ Historical scan complete: 1 addresses blocked"));
  EXPECT_THAT(out, HasSubstr("  Run in the foreground:  quorvane run -config \"/etc/quorvane/quorvane.ini\"\n"));
  {
    auto db = store::OpenReadOnly(varDB, 1);
    ASSERT_TRUE(db);
    EXPECT_EQ(Scalar(*db, "SELECT COUNT(*) FROM malicious_ip WHERE origin = 'seed'"), "1");
  }
  // A second run keeps everything, -reconfigure or not.
  const std::string before = ReadFile(etcIni).value_or("");
  // With the database deleted, a second run that set it up again would be noticed, as the file
  // would be back. The overlay is no longer mounted, so its upper folder can be changed directly.
  std::remove(varDB.c_str());
  out = run({"-reconfigure"});
  // The whole output is compared, not a part of it: the banner and the notice are all that a
  // skipped setup may print.
  EXPECT_EQ(out, kRule + "\n" + std::string(14, ' ') + "Quorvane server monitoring and protection — setup wizard\n" +
                     kRule + "\n\nA configuration file already exists at /etc/quorvane/quorvane.ini: the current "
                     "database is kept and the non-interactive setup is skipped.\n");
  EXPECT_EQ(ReadFile(etcIni).value_or(""), before);
  EXPECT_FALSE(FileExists(varDB));
}

}  // namespace
}  // namespace qv
