// Web-log completeness and proxy attribution over real files, a real
// database, stand-in helper programs and the real /proc.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/blocker/blocker.h"
#include "internal/collector/discover.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"
#include "internal/webproc/testdata/fake_server.h"

namespace qv::collector {
namespace {

namespace fs = std::filesystem;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Stands in for /proc: a test sets avail and result, and the next pass sees exactly those. The
// file paths in result still go through the real stat and sniffing.
class FakeSource : public procSource {
 public:
  bool avail = true;
  procScan result;
  bool available() override { return avail; }
  procScan scan() override { return result; }
};

// The loop index becomes the seconds of the time, so n up to 60 gives valid, rising times.
std::string accessLines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("203.0.113.9 - - [03/Mar/2024:10:00:{:02d} +0100] \"GET / HTTP/1.1\" 200 1 \"-\" \"x\"\n", i);
  }
  return out;
}

// The inode is what log_files rows and the ingested list identify a file by.
int64_t inodeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return static_cast<int64_t>(st.st_ino);
}

// Each test gets its own folder and database, with two access logs and one error log on disk. No
// file counts as read until markRead adds its row.
class WeblogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.File("q.db"));
    // Parsing empty text cannot fail, and it gives a configuration without sections, so lookups
    // return their defaults.
    cfg_ = *config::Config::Parse("", "t");
    read_ = dir_.File("shop-access.log");
    unread_ = dir_.File("blog-access.log");
    errlog_ = dir_.File("error.log");
    // The unnamed stream closes at the end of the statement, so the lines are on disk before a
    // pass sniffs the file.
    std::ofstream(read_) << accessLines(6);
    std::ofstream(unread_) << accessLines(6);
    std::ofstream(errlog_) << "[Sun Mar 03 10:00:00.1 2024] [core:error] [pid 1] AH00126: x\n";
  }
  void TearDown() override {
    // The hook returns an empty path instead of being cleared: with no hook, helperPath would look
    // beside the test program. An empty path makes askHelperForFDs keep the direct scan.
    g_helperPath = [] { return std::string(); };
    g_runHelper = nullptr;
  }
  // Makes a file known to collection, as ingestedInodes sees it. This is apart from the ingested
  // list given to check, which names the files read in the current pass.
  void markRead(const std::string& path, const std::string& at = "2024-03-03 10:00:00") {
    ASSERT_TRUE(db_->Exec("INSERT INTO log_files (inode, file_path, read_offset, last_parsed_at) VALUES (?, ?, 1, ?)",
                          {inodeOf(path), path, at}));
  }
  std::string setting(const char* name) {
    return Scalar(*db_, "SELECT value FROM app_settings WHERE name = ?", {name});
  }
  // Runs one whole pass on the fake source and returns what it logged.
  std::string check(std::vector<int64_t> ingested = {}) {
    log::Capture cap;
    runWebDiscovery(*db_, cfg_, src_, ingested);
    return cap.Text();
  }
  // A helper program that prints text and exits with code.
  void helperScript(const std::string& text, int code) {
    // The quoted EOF stops the shell from expanding anything in text, so JSON comes out as
    // written. The script ignores its arguments.
    std::string path = dir_.File("quorvane-fw");
    std::ofstream(path) << "#!/bin/sh\ncat <<'EOF'\n" << text << "\nEOF\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    // The path is captured by value because the hook outlives this call.
    g_helperPath = [path] { return path; };
  }

  // Declared before db_ so that it is destroyed after it: the database closes before its folder
  // goes.
  TempDir dir_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
  FakeSource src_;
  std::string read_, unread_, errlog_;
};

// Walks the branches of decide through a full pass. The cases share one database, and each pass
// overwrites the settings of the one before.
TEST_F(WeblogTest, States) {
  struct Case {
    const char* name;
    bool avail;
    procScan scan;
    // Whether read_ is in this pass's ingested list. Its log_files row exists in all cases, so
    // this flag alone moves reading between 0 and 1.
    bool readIngested;
    std::string state, completeness, missing;
    std::string line;  // a part of the log
  } cases[] = {
      {"no web server", true, {}, false, "S0", "known", "0", "INFO [weblog] state=S0 completeness=known webservers=0"},
      {"names unreadable", true, {.commUnreadable = 2}, false, "S3", "unknown", "0",
       "fd_denied=0 comm_unreadable=2 available=true). An empty result here means we could not look, NOT that nothing "
       "is missing"},
      {"no /proc", false, {}, false, "S3", "unknown", "0", "available=false"},
      {"reading", true, {.webProcs = {"nginx", "nginx"}, .fdReadable = 2, .openPaths = {"", "/dev/null"}}, true, "S1",
       "known", "0", "webservers=2 access_found=1 reading=1 missing=0 non_log_files=1 pipes=1"},
      {"a log not read", true, {.webProcs = {"httpd"}, .fdReadable = 1, .openPaths = {}}, true, "S2", "known", "1",
       "WARN [weblog] 1 access log(s) this host writes but we are not reading: "},
      {"nothing read", true, {.webProcs = {"httpd"}, .fdReadable = 1}, false, "S3", "known", "0", "reading=0 missing=0"},
      {"descriptors refused", true, {.webProcs = {"httpd"}, .fdDenied = 1}, false, "S3", "unknown", "0",
       "fd_denied=1"},
  };
  // The real paths are known once the fixture exists, so they replace the table's placeholders
  // here. read_ listed twice counts once, giving access_found=1, and the error log gives
  // non_log_files=1.
  cases[3].scan.openPaths = {read_, read_, errlog_};
  cases[3].scan.pipes = 1;
  // unread_ has no log_files row, so missing is 1 and the state is S2 even though reading is 1.
  cases[4].scan.openPaths = {read_, unread_};
  cases[4].line += unread_;
  markRead(read_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    src_.avail = c.avail;
    src_.result = c.scan;
    std::string log = check(c.readIngested ? std::vector<int64_t>{inodeOf(read_)} : std::vector<int64_t>{});
    EXPECT_EQ(setting("weblog.state"), c.state);
    EXPECT_EQ(setting("weblog.completeness"), c.completeness);
    EXPECT_EQ(setting("weblog.missing_count"), c.missing);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(setting("weblog.checked_at").empty());
  }
}

// The first pass takes the later of the two parse times, and a repeated inode does no harm. The
// second sees just the older file and the third sees none; neither may move the stored time.
TEST_F(WeblogTest, AdvanceOnlyMovesForward) {
  markRead(read_, "2024-03-03 10:00:00");
  markRead(unread_, "2024-03-02 10:00:00");
  check({inodeOf(read_), inodeOf(unread_), inodeOf(read_)});
  EXPECT_EQ(setting("weblog.advanced_at"), "2024-03-03 10:00:00");
  check({inodeOf(unread_)});
  EXPECT_EQ(setting("weblog.advanced_at"), "2024-03-03 10:00:00");
  check({});
  EXPECT_EQ(setting("weblog.advanced_at"), "2024-03-03 10:00:00");
}

TEST_F(WeblogTest, HelperAnswersForABlindScan) {
  // No readable folder and one refusal make the scan blind, so the helper is asked. Where its
  // answer is turned down, this scan decides: a server seen, nothing missing, nothing read, hence
  // S3 and unknown.
  src_.result = {.webProcs = {"nginx"}, .fdDenied = 1};
  // The doubled braces are fmt's escape for single ones. The answer names unread_, which has no
  // log_files row, so accepting it gives missing=1 and S2.
  const std::string answer = fmt::format(
      R"({{"iface":1,"paths":["{}"],"web_procs":["nginx","nginx"],"pipes":0,"fd_readable":2,"fd_denied":0,)"
      R"("comm_unreadable":0,"readlinks":5,"stats":2,"elapsed_ms":3}})",
      unread_);
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::string state, completeness, line;
  } cases[] = {
      {"answer used", answer, 0, "S2", "known",
       "INFO [weblog] the direct scan was refused every fd directory; the helper answered instead (paths=1 "
       "readlinks=5)"},
      {"not root", R"({"action":"weblog-fds","iface":1,"euid":1000,"error":"not running as root"})", 4, "S3",
       "unknown", "INFO [weblog] the helper could not answer (exit status 4); completeness stays unknown"},
      {"garbled", "{\"iface\":1,\"paths\":[", 0, "S3", "unknown", "WARNING [weblog] cannot read the helper's answer: "},
      {"trailing text", answer + "\nmore", 0, "S3", "unknown", "WARNING [weblog] cannot read the helper's answer: "},
      {"describes nothing", R"({"iface":1,"paths":[],"web_procs":[],"fd_readable":0})", 0, "S3", "unknown",
       "INFO [weblog] the helper answered but described no process at all; keeping the direct scan's result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is written anew for each case under the same path.
    helperScript(c.out, c.code);
    std::string log = check();
    EXPECT_EQ(setting("weblog.state"), c.state);
    EXPECT_EQ(setting("weblog.completeness"), c.completeness);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
  // No helper installed: blind, silently.
  g_helperPath = [this] { return dir_.File("no-such-helper"); };
  // The path does not exist, so stat fails and the direct scan is kept without a log line about
  // it.
  std::string log = check();
  EXPECT_EQ(setting("weblog.state"), "S3");
  EXPECT_EQ(log.find("helper"), std::string::npos) << log;
  // A helper that does not answer in time.
  g_runHelper = [](const std::string&) -> Result<std::string> { return Fail("the helper did not answer in time"); };
  // The hook above answers in place of the script, but the file must still exist: askHelperForFDs
  // checks the path with stat before it calls runHelper.
  helperScript("{}", 0);
  log = check();
  EXPECT_NE(log.find("the helper could not answer (the helper did not answer in time)"), std::string::npos) << log;
}

// A process named nginx holding two access logs open, found through the
// real /proc; the one collection never read is named.
TEST_F(WeblogTest, RealProcess) {
  webproc::testing::FakeServer server(dir_.path(), "nginx", {read_, unread_});
  markRead(read_);
  linuxProcSource host;
  log::Capture cap;
  runWebDiscovery(*db_, cfg_, host, {inodeOf(read_)});
  // The pass has already run by now, so a run without root still goes through the real /proc but
  // checks nothing about the result.
  if (geteuid() != 0) GTEST_SKIP() << "other users' web servers may hide their descriptors";
  EXPECT_EQ(setting("weblog.state"), "S2");
  EXPECT_NE(cap.Text().find("not reading: "), std::string::npos) << cap.Text();
  EXPECT_NE(cap.Text().find(unread_), std::string::npos) << cap.Text();
  EXPECT_EQ(cap.Text().find(read_ + ","), std::string::npos) << cap.Text();
}

TEST_F(WeblogTest, AFileNameCannotForgeALogLine) {
  if (geteuid() != 0) GTEST_SKIP() << "other users' web servers may hide their descriptors";
  // The line feed is in a folder's name; the rest of the path forges a line.
  const std::string forged = dir_.File("blog\n2025/01/01 00:00:00 ERROR [weblog] forged-access.log");
  // The slashes of the date split the forged text into nested folders, one named blog, line feed,
  // 2025 and one named 01 inside it. Both must exist before the file can be made.
  fs::create_directories(DirName(forged));
  std::ofstream(forged) << accessLines(6);
  webproc::testing::FakeServer server(dir_.path(), "nginx", {read_, forged});
  markRead(read_);
  linuxProcSource host;
  log::Capture cap;
  runWebDiscovery(*db_, cfg_, host, {inodeOf(read_)});
  const std::string text = cap.Text();
  // Other tests' stand-in servers may run meanwhile: their files can stand
  // anywhere in the list, so this file is looked for on its own.
  EXPECT_NE(text.find("not reading: "), std::string::npos) << text;
  // The line feed must show up as %0A, which keeps the whole path on the warning's own line.
  EXPECT_NE(text.find(dir_.File("blog%0A2025/01/01 00:00:00 ERROR [weblog] forged-access.log")), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n2025/01/01"), std::string::npos) << text;
}

// ---- proxy attribution ----

class AttributionTest : public WeblogTest {
 protected:
  // Adds n requests from one address to one vhost, all stamped with the present time so that they
  // fall inside the attribution window.
  void rows(const std::string& vhost, const std::string& ip, int n) {
    std::string now = FormatLocal(Now());
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(db_->Exec(
          "INSERT INTO access_log (vhost, client_ip, req_time, method, path, path_norm, query_string, protocol, "
          "status, bytes_sent, referer, user_agent, source) VALUES (?, ?, ?, 'GET', '/', '/', '', 'HTTP/1.1', 200, 0, "
          "'', '', 'nginx')",
          {vhost, ip, now}));
    }
  }
  // Calls runAttribution directly, so a test picks the state and server names without a scan or
  // log files.
  std::string attribute(std::vector<std::string> procs = {"nginx"}, std::string_view state = "S1") {
    log::Capture cap;
    runAttribution(*db_, cfg_, state, procs);
    return cap.Text();
  }
};

// The cases sit on both sides of the limits: 49 rows are too few for a verdict, 80 of 100 reaches
// the 0.80 ratio and 79 does not. In the mapped case 30 + 31 = 61 of 70 rows come from unblockable
// addresses; the text that is no address counts in the total alone, and the address with the most
// rows is named.
TEST_F(AttributionTest, Verdicts) {
  struct Rows {
    std::string vhost, ip;
    int n;
  };
  struct Case {
    const char* name;
    std::vector<Rows> rows;
    std::string verdict;
    std::string line;
  } cases[] = {
      {"too few rows", {{"a", "10.0.0.5", 49}}, "unknown", "attribution=unknown vhosts=1 window=24h0m0s ratio=0.80"},
      {"proxied at the threshold",
       {{"a", "127.0.0.1", 80}, {"a", "198.51.100.1", 10}, {"a", "198.51.100.2", 10}},
       "proxied",
       "WARN [weblog] a: 80 of 100 rows (80%) come from 127.0.0.1, which is never blocked; those requests cannot "
       "produce a detection"},
      {"below it", {{"a", "127.0.0.1", 79}, {"a", "198.51.100.1", 21}}, "ok", "attribution=ok vhosts=1"},
      {"shared space and mapped forms are never blocked",
       {{"a", "100.64.1.1", 30}, {"a", "::ffff:10.0.0.1", 31}, {"a", "not-an-ip", 5}, {"a", "8.8.8.8", 4}},
       "proxied", "61 of 70 rows (87%) come from ::ffff:10.0.0.1"},
      {"the highest share is reported",
       {{"lo", "10.0.0.1", 85}, {"lo", "8.8.8.8", 15}, {"hi", "10.0.0.2", 95}, {"hi", "8.8.8.8", 5}},
       "proxied", "WARN [weblog] hi: 95 of 100 rows (95%) come from 10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left from the case before would change the totals and shares.
    ASSERT_TRUE(db_->Exec("DELETE FROM access_log"));
    for (const auto& r : c.rows) rows(r.vhost, r.ip, r.n);
    std::string log = attribute();
    EXPECT_EQ(setting("weblog.attribution"), c.verdict);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    auto warnings = standing::All();
    // A proxied verdict raises two warnings, the finding and the advice for the server. The other
    // verdicts must also clear those of an earlier case, as the one at 79 rows does right after
    // the one at 80.
    EXPECT_EQ(warnings.size(), c.verdict == "proxied" ? 2u : 0u);
  }
  // The banner's arguments, in the key's order.
  auto w = standing::All();
  // ASSERT stops the test here, because the lines below index both entries. They come from the
  // last case, where hi with 95% is reported ahead of lo with 85%.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].ID, kKeyProxied);
  EXPECT_NE(standing::Join(std::span(w.data(), 1)).find("網站 hi 的存取紀錄裡，100 筆中有 95 筆（95%）來自不可封鎖的位址（其中最多的是 10.0.0.2，95"),
            std::string::npos);
  EXPECT_EQ(w[1].ID, kKeyAdviceNginx);
}

// The same rows give a proxied verdict in S2, so the unknown in S0 and S3 comes from the state
// alone. Those two must also leave no warning and no log line.
TEST_F(AttributionTest, OnlyForReadingStates) {
  rows("a", "127.0.0.1", 100);
  for (std::string_view state : {"S0", "S3"}) {
    std::string log = attribute({"nginx"}, state);
    EXPECT_EQ(setting("weblog.attribution"), "unknown");
    EXPECT_TRUE(standing::All().empty());
    EXPECT_EQ(log, "");
  }
  attribute({"nginx"}, "S2");
  EXPECT_EQ(setting("weblog.attribution"), "proxied");
}

// A stored row comes before the file's key. A window that is zero or negative, or a ratio of 0 or
// 1.5, is refused with a warning and the default kept; a ratio of exactly 1 is accepted, spaces
// around it included.
TEST_F(AttributionTest, WindowAndRatioSettings) {
  rows("a", "127.0.0.1", 100);
  struct Case {
    std::string window, ratio;  // settings rows; "-" for none
    std::string line;
  } cases[] = {
      {"0s", "-", "WARN [weblog] cannot read weblog_attribution_window \"0s\", keeping 24h0m0s"},
      {"-1h", "-", "WARN [weblog] cannot read weblog_attribution_window \"-1h\", keeping 24h0m0s"},
      {"90m", "-", "window=1h30m0s ratio=0.50"},  // no ratio row: the file's key
      {"-", "1.5", "WARN [weblog] cannot read weblog_attribution_ratio \"1.5\", keeping 0.80"},
      {"-", "0", "WARN [weblog] cannot read weblog_attribution_ratio \"0\", keeping 0.80"},
      {"-", " 1 ", "ratio=1.00"},
      {"-", "", "window=24h0m0s ratio=0.80"},  // an empty row hides the file's key
  };
  // This shows up as ratio=0.50 just where a case has no ratio row. The file's key has underscores
  // throughout, while the row's name has a dot after weblog.
  cfg_.Set("collector", "weblog_attribution_ratio", "0.5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + "|" + c.ratio);
    // Clears the rows of the case before, so that "-" really means no row.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_settings"));
    if (c.window != "-") {
      ASSERT_TRUE(writeSetting(*db_, "weblog.attribution_window", c.window));
    }
    if (c.ratio != "-") {
      ASSERT_TRUE(writeSetting(*db_, "weblog.attribution_ratio", c.ratio));
    }
    std::string log = attribute();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

// Repeated names and the variants of one server family give that family's advice. A mix of nginx
// and httpd, or a server of neither family, gets the general one.
TEST(Attribution, Advice) {
  EXPECT_EQ(adviceFor({"nginx", "nginx"}), kKeyAdviceNginx);
  EXPECT_EQ(adviceFor({"openresty"}), kKeyAdviceNginx);
  EXPECT_EQ(adviceFor({"httpd"}), kKeyAdviceApache);
  EXPECT_EQ(adviceFor({"apache2", "apache"}), kKeyAdviceApache);
  EXPECT_EQ(adviceFor({"nginx", "httpd"}), kKeyAdviceOther);
  EXPECT_EQ(adviceFor({"caddy"}), kKeyAdviceOther);
}

}  // namespace
}  // namespace qv::collector
