// Scan roots, candidate files, content sniffing, duplicate files, and the
// scan-root step of a collection pass over real files.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/run_as.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/standing/standing.h"
#include "internal/store/testutil.h"

namespace qv::collector {
namespace {

namespace fs = std::filesystem;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// The index sets minute, second and path, so i = 75 gives 10:01:15 and /p/75. Times repeat after
// 3600 lines, while the path keeps growing with i.
std::string apacheLine(int i, const char* ip = "203.0.113.9") {
  return fmt::format("{} - - [03/Mar/2024:10:{:02d}:{:02d} +0100] \"GET /p/{} HTTP/1.1\" 404 153 \"-\" \"curl/8\"\n",
                     ip, (i / 60) % 60, i % 60, i);
}
// The leading "shop " is what sets an nginx line with a host name apart from a plain Apache one; a
// later pass test expects it back as the vhost.
std::string nginxLine(int i) { return "shop " + apacheLine(i); }
// repeat() takes a pointer to a function of one int. Default arguments are not part of a
// function's type, so apacheLine cannot be passed directly and needs this wrapper.
std::string webLine(int i) { return apacheLine(i); }
// A failed SSH login; i makes the event (time, address and user) distinct.
std::string authLine(int i, const char* user = "admin") {
  // i = 75 gives 10:01:15 and address 203.0.113.76. The modulo keeps the last octet within 1 to
  // 250, so the address stays valid for large i. The timestamp carries no year and no zone, unlike
  // the web lines.
  return fmt::format("Mar  3 10:{:02d}:{:02d} web1 sshd[812]: Failed password for invalid user {} from 203.0.113.{} "
                     "port 5555 ssh2\n",
                     (i / 60) % 60, i % 60, user, i % 250 + 1);
}
// Covers the indices from up to but not including from + n, so two calls with adjoining ranges
// produce distinct lines.
std::string repeat(std::string (*f)(int), int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += f(i);
  return out;
}
// Same range rule as repeat(), written out because authLine's second parameter keeps it from
// matching that function pointer type.
std::string auths(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += authLine(i);
  return out;
}

// Creates missing parent directories first. Truncating or appending keeps the inode of an existing
// file, so append = true acts like a log that grows between passes. The stream closes on return,
// so a following stat or pass sees the full size.
void write(const std::string& path, const std::string& text, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << text;
}

TEST(ScanRoots, ParseScanDirs) {
  // Blanks around an entry are trimmed and the empty entry between the two commas vanishes. The
  // colon in C:x sits at position 1, so it stays part of the directory.
  EXPECT_EQ(parseScanDirs(" /srv/a:*.log ,  /srv/b  ,, C:x"),
            (std::vector<scanRoot>{{"/srv/a", "*.log"}, {"/srv/b", "*"}, {"C:x", "*"}}));
  // A colon with nothing after it counts as no pattern, which means "*".
  EXPECT_EQ(parseScanDirs("/srv/logs:"), (std::vector<scanRoot>{{"/srv/logs", "*"}}));
  // Both colons fall in the positions that do not split: 0 in ":x" and 1 in "a:y".
  EXPECT_EQ(parseScanDirs(":x, a:y"), (std::vector<scanRoot>{{":x", "*"}, {"a:y", "*"}}));
  EXPECT_TRUE(parseScanDirs(" , ").empty());
}

// Sets the built-in roots itself, since other tests replace or empty the shared global, and puts
// the earlier value back at the end.
TEST(ScanRoots, RootsOfAPass) {
  TempDir dir;
  auto db = MustOpen(dir.File("q.db"));
  auto saved = g_builtinRoots;
  g_builtinRoots = {{"/var/log", "*"}, {"/var/log/mysql", "*"}};
  auto cfg = *config::Config::Parse("[collector]\nscan_dirs = /srv/a:*.log\nauth_log_paths = /var/log/secure, auth.log\n", "t");
  {
    log::Capture cap;
    // The old key's entries turn into their parent directories after the scan_dirs ones:
    // /var/log/secure gives /var/log, and the bare name auth.log gives ".". The repeated /var/log
    // is kept here; files reached by two routes are merged later in the pass.
    EXPECT_EQ(scanRootsFor(db.get(), cfg),
              (std::vector<scanRoot>{{"/var/log", "*"}, {"/var/log/mysql", "*"}, {"/srv/a", "*.log"}, {"/var/log", "*"},
                                     {".", "*"}}));
    (void)scanRootsFor(db.get(), cfg);
    std::string text = cap.Text();
    const std::string warn = "WARN [collector] auth_log_paths is no longer used: /var/log is scanned and authentication "
                             "logs are identified by their contents. Remove the key; use scan_dirs for directories "
                             "outside [/var/log /var/log/mysql]";
    EXPECT_NE(text.find(warn), std::string::npos) << text;
    // Equal first and last positions mean the text occurs exactly once, although the roots were
    // asked for twice.
    EXPECT_EQ(text.find(warn), text.rfind(warn)) << "warned more than once";
  }
  // The settings row wins over the key, even when empty.
  ASSERT_TRUE(db->Exec("INSERT INTO app_settings (name, value) VALUES ('collector.scan_dirs', '')"));
  // Emptying the old key removes its two directories, so the next check sees only the effect of
  // the settings row.
  cfg.Set("collector", "auth_log_paths", "");
  EXPECT_EQ(scanRootsFor(db.get(), cfg), (std::vector<scanRoot>{{"/var/log", "*"}, {"/var/log/mysql", "*"}}));
  ASSERT_TRUE(db->Exec("UPDATE app_settings SET value = '/srv/c' WHERE name = 'collector.scan_dirs'"));
  EXPECT_EQ(scanRootsFor(db.get(), cfg).back(), (scanRoot{"/srv/c", "*"}));
  // The settings row still names /srv/c here, so an empty result shows that switching off beats it
  // and drops the built-in roots too.
  cfg.Set("collector", "scanning", "off");
  EXPECT_TRUE(scanRootsFor(db.get(), cfg).empty());
  g_builtinRoots = saved;
}

TEST(ScanRoots, CandidatesOneLevelDown) {
  TempDir dir;
  std::string r = dir.path();
  for (const char* f : {"b.log", "a.log", "access.log.1", "access.log.1.gz", "secure.XZ", "x.txt", "sub/in.log",
                        "sub/deeper/no.log", "sub2/z.log", "target/t.log"}) {
    write(r + "/" + f, "x\n");
  }
  fs::create_symlink(r + "/target", r + "/linkdir");
  fs::create_symlink(r + "/target/t.log", r + "/linkfile.log");
  // The root's own files come first in name order, then those of each subdirectory. Missing from
  // the result are the two compressed names, the uppercase .XZ included, and sub/deeper/no.log,
  // which lies two levels down. A link to a directory is listed as an entry but not entered, so
  // t.log does not also show up under linkdir.
  auto all = candidatesIn(r, "*");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{r + "/a.log", r + "/access.log.1", r + "/b.log", r + "/linkdir",
                                            r + "/linkfile.log", r + "/x.txt", r + "/sub/in.log", r + "/sub2/z.log",
                                            r + "/target/t.log"}));
  // The pattern applies to file names and not to directories: sub/in.log is found although "sub"
  // does not match, while linkdir now drops out.
  EXPECT_EQ(*candidatesIn(r, "*.log"),
            (std::vector<std::string>{r + "/a.log", r + "/b.log", r + "/linkfile.log", r + "/sub/in.log",
                                      r + "/sub2/z.log", r + "/target/t.log"}));
  EXPECT_TRUE(candidatesIn(r, "[a-").value().empty());  // malformed: nothing
  // A root that cannot be listed is an error, distinct from the empty success of a pattern that
  // matches nothing.
  EXPECT_FALSE(candidatesIn(r + "/missing", "*"));
}

TEST(ScanRoots, NamesAndSuffixes) {
  // Case is ignored, and a rotation suffix such as .1 does not hide the family.
  for (const char* n : {"access.log", "ERROR_log", "auth.log", "secure", "Secure.1"}) EXPECT_TRUE(nameLooksParsable(n)) << n;
  // Containing "log" is not enough, as lastlog and syslog show. A messages file may still hold
  // authentication lines, which is left to content sniffing.
  for (const char* n : {"lastlog", "messages", "syslog"}) EXPECT_FALSE(nameLooksParsable(n)) << n;
  for (const char* n : {"a.gz", "a.XZ", "a.bz2", "a.zst", "a.zip", "a.lzma", "a.7z", "a.Z", "a.tgz", "a.txz", "a.tbz2",
                        "a.tbz", "a.tzst", "a.tlz", "a.taz", "/x/y/access.log.2.gz"}) {
    EXPECT_TRUE(isCompressed(n)) << n;
  }
  // The suffix must be a known one after a dot, so a bare "gz" is an ordinary name.
  for (const char* n : {"access.log.1", "a.gzip", "a.log", "gz"}) EXPECT_FALSE(isCompressed(n)) << n;
  EXPECT_TRUE(matchName("a\\*", "a*"));
  // A trailing backslash has nothing to escape, which makes the pattern malformed, so it does not
  // match even the identical text.
  EXPECT_FALSE(matchName("a\\", "a\\"));
  // A closing bracket placed first inside a set is a literal member of it.
  EXPECT_TRUE(matchName("[]x]", "]"));
}

// ---- sniffing ----

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : Split(text, "\n")) {
    // Text ending in a newline splits into a last empty piece; dropping it gives the non-blank
    // lines that tailSample would deliver.
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A kind needs at least kMinKindLines lines, and the score counts the winner's lines alone: six
// nginx lines beside five Apache ones score 6, not 11. Below the minimum the score is 0, not the
// number of lines that matched.
TEST(Sniff, KindsByCount) {
  const std::string sudo = "Mar  3 10:00:00 web1 sudo: pam_unix(sudo:session): session opened for user root\n";
  struct Case {
    const char* name;
    std::string text;
    sniffKind kind;
    int score;
  } cases[] = {
      {"four are not enough", repeat(webLine, 0, 4), sniffNone, 0},
      {"five apache", repeat(webLine, 0, 5), sniffApache, 5},
      {"nginx needs the host name", repeat(nginxLine, 0, 6) + repeat(webLine, 0, 5), sniffNginx, 6},
      {"tie goes to the earlier kind", repeat(webLine, 0, 5) + auths(0, 5), sniffApache, 5},
      {"ssh failures", auths(0, 7) + "noise\n", sniffAuth, 7},
      {"auth-shaped sudo lines", sudo + sudo + sudo + sudo + sudo, sniffAuth, 5},
      {"nothing", "hello\nworld\n", sniffNone, 0},
  };
  for (const auto& c : cases) {
    sniffResult v = sniffLines(lines(c.text), "/x");
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.score, c.score) << c.name;
    EXPECT_EQ(v.keys != nullptr, c.kind == sniffAuth) << c.name;
  }
  // One key per distinct event; equal sudo lines collapse.
  EXPECT_EQ(sniffLines(lines(auths(0, 7) + authLine(3)), "/x").keys->size(), 7u);
  // Five identical lines still score 5, as the score counts lines, but they are one event and so
  // leave one key.
  EXPECT_EQ(sniffLines(lines(sudo + sudo + sudo + sudo + sudo), "/x").keys->size(), 1u);
}

TEST(Sniff, TailSample) {
  TempDir dir;
  struct stat st{};
  // A 10 MiB log: only the last 1 MiB is read, so its first sample line is a fragment.
  std::string big = dir.File("big.log");
  std::string text;
  // Lines are under 100 bytes, so the last 1 MiB holds more than 10,000 of them and the 2000-line
  // cap decides the sample size.
  for (int i = 0; text.size() < (10u << 20); ++i) text += apacheLine(i % 3600);
  write(big, text);
  auto sample = tailSample(big);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->size(), kSampleLines);
  ::stat(big.c_str(), &st);
  EXPECT_EQ(sniffFile(big, st).kind, sniffApache);

  // A short file whose first line is cut by the window reads as a fragment.
  std::string cut = dir.File("cut.log");
  // The file is 1 MiB of x, a newline and five log lines, so the window opens inside the run of x.
  // The sample is the rest of that run plus the five lines, six in all.
  write(cut, std::string(kTailSample, 'x') + "\n" + repeat(webLine, 0, 5));
  sample = tailSample(cut);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->size(), 6u);
  // Finding no other character shows that the cut first line is kept as a fragment instead of
  // being discarded.
  EXPECT_EQ(sample->front().find_first_not_of('x'), std::string::npos);

  std::string nul = dir.File("nul.log");
  // Nine web lines would be plenty for an Apache verdict; the single NUL byte empties the sample.
  // The verdict then records neither a refusal nor a sample.
  write(nul, repeat(webLine, 0, 9) + std::string(1, '\0'));
  ::stat(nul.c_str(), &st);
  sniffResult v = sniffFile(nul, st);
  EXPECT_EQ(v.kind, sniffNone);
  EXPECT_FALSE(v.openErr);
  EXPECT_FALSE(v.sampled);

  std::string crlf = dir.File("crlf.log");
  std::string lf = repeat(webLine, 0, 6);
  std::string withCR;
  for (char c : lf) withCR += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Every line ends in CRLF and two blank CRLF lines follow. Matching the plain LF text requires
  // the carriage returns to be stripped before blank lines are judged.
  write(crlf, withCR + "\r\n\r\n");
  EXPECT_EQ(*tailSample(crlf), lines(lf));

  std::string empty = dir.File("empty.log");
  write(empty, "");
  EXPECT_TRUE(tailSample(empty)->empty());
  EXPECT_FALSE(tailSample(dir.File("missing")));
}

TEST(Sniff, CacheReuse) {
  sniffCache c;
  sniffResult auth;
  auth.kind = sniffAuth;
  auth.dev = 1, auth.ino = 2, auth.size = 100, auth.sampled = true, auth.wholeFile = true;
  c.put(auth);
  EXPECT_TRUE(c.get(1, 2, 100));
  EXPECT_TRUE(c.get(1, 2, 5000));   // a growing log keeps its verdict
  EXPECT_FALSE(c.get(1, 2, 99));    // shrunk: judged again
  EXPECT_FALSE(c.get(2, 2, 100));   // another device
  sniffResult none = auth;
  none.kind = sniffNone, none.ino = 3;
  c.put(none);
  EXPECT_TRUE(c.get(1, 3, 100));
  EXPECT_FALSE(c.get(1, 3, 101));  // its whole content was judged; the new lines were not
  // At 2 MiB the file exceeds the 1 MiB window, so wholeFile is false and growth to 3 MiB does not
  // void the "none" verdict, unlike the 100-byte file above.
  none.ino = 4, none.wholeFile = false, none.size = 2 << 20;
  c.put(none);
  EXPECT_TRUE(c.get(1, 4, 3 << 20));  // judged on a full window: kept
}

// The size is given separately from the text, so a case can set which copy counts as larger
// without changing its events. Device and inode stay 0.
sniffResult authVerdict(const std::string& path, int64_t size, const std::string& text, bool followed = false) {
  sniffResult v = sniffLines(lines(text), path);
  v.size = size;
  v.followed = followed;
  return v;
}

TEST(Sniff, Duplicates) {
  // Different events: the same times and addresses, another user.
  std::string other;
  // These ten events overlap auths(0, 10) at 10:00:05 to 10:00:09. Only the user differs, so the
  // two logs share no key and neither is a copy.
  for (int i = 5; i < 15; ++i) other += authLine(i, "root");
  struct Case {
    const char* name;
    std::vector<sniffResult> in;
    std::vector<std::string> keep;
  } cases[] = {
      {"identical copies: the larger is read",
       {authVerdict("/var/log/messages", 900, auths(0, 30)), authVerdict("/var/log/auth.log", 500, auths(0, 30))},
       {"/var/log/messages"}},
      {"identical at equal size: the path that sorts first",
       {authVerdict("/var/log/messages", 500, auths(0, 30)), authVerdict("/var/log//auth.log", 500, auths(0, 30))},
       {"/var/log//auth.log"}},
      {"a strict copy is dropped",
       {authVerdict("/a", 9000, auths(0, 40)), authVerdict("/b", 100, auths(5, 30))},
       {"/a"}},
      {"small logs of different events are both read",
       {authVerdict("/a", 100, auths(0, 10)), authVerdict("/b", 50, other)},
       {"/a", "/b"}},
      {"disjoint periods", {authVerdict("/a", 100, auths(0, 30)), authVerdict("/b", 50, auths(100, 30))}, {"/a", "/b"}},
      {"the copy already followed stays the one read",
       {authVerdict("/var/log/messages", 900, auths(0, 30)), authVerdict("/var/log/auth.log", 500, auths(0, 30), true)},
       {"/var/log/auth.log"}},
      {"... also when the new one holds more",
       {authVerdict("/a", 9000, auths(0, 40)), authVerdict("/b", 100, auths(5, 30), true)},
       {"/b"}},
      {"two followed copies: the usual choice",
       {authVerdict("/a", 9000, auths(0, 40), true), authVerdict("/b", 100, auths(5, 30), true)},
       {"/a"}},
      {"web logs are never copies",
       {sniffLines(lines(repeat(webLine, 0, 9)), "/w1"), sniffLines(lines(repeat(webLine, 0, 9)), "/w2")},
       {"/w1", "/w2"}},
  };
  // In the 40 against 30 events cases, both logs hold the same 30 events from 10:00:05 to
  // 10:00:34, so each is a copy of the other and the choice falls to size or to which is followed.
  // In the disjoint case, 10:00:00 to 10:00:29 and 10:01:40 to 10:02:09 have no common period to
  // compare.
  for (const auto& c : cases) {
    auto [keep, drop] = dropDuplicates(c.in);
    std::vector<std::string> kept;
    for (const auto& v : keep) kept.push_back(v.path);
    EXPECT_EQ(kept, c.keep) << c.name;
    // Each input must land in one of the two lists, so nothing is lost.
    EXPECT_EQ(keep.size() + drop.size(), c.in.size()) << c.name;
  }
}

// ---- the scan-root step in a pass ----

class ScanPassTest : public ::testing::Test {
 protected:
  // Fixes the time zone, because the authentication lines carry none, and points all roots at
  // temporary folders so the host's own logs stay out. The verdict cache outlives a test and is
  // keyed by inode, which a new temporary file may reuse, so it is emptied here and again in
  // TearDown.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    roots_ = dir_.path() + "/roots";
    extra_ = dir_.path() + "/extra";
    fs::create_directories(roots_);
    fs::create_directories(extra_);
    fs::create_directories(dir_.path() + "/apache");
    db_ = MustOpen(dir_.File("q.db"));
    // log_dir names an empty folder, so whatever a test finds comes through the scan roots.
    cfg_ = *config::Config::Parse(
        fmt::format("[collector]\nlog_dir = {}/apache\nscan_dirs = {}\n", dir_.path(), extra_), "t");
    g_builtinRoots = {{roots_, "*"}};
    theSniffCache().clear();
    SetSniffBudget(0);
  }
  void TearDown() override {
    g_builtinRoots.clear();
    SetSniffBudget(kServiceSniffBudget);
    theSniffCache().clear();
  }
  // Yields the newly stored authentication failures in these tests, web rows not included. A
  // failed pass gives -1, which no expected count equals.
  int64_t run() {
    auto r = collector::Run(*db_, cfg_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : -1;
  }
  // A table name cannot be a bound parameter, so it is formatted in; callers pass literals.
  std::string count(const char* table) { return Scalar(*db_, fmt::format("SELECT COUNT(*) FROM {}", table)); }
  // The stored offset is looked up by inode, not by path, and comes back as text, hence the
  // to_string comparisons in the tests.
  std::string offset(const std::string& path) {
    struct stat st{};
    ::stat(path.c_str(), &st);
    return Scalar(*db_, "SELECT read_offset FROM log_files WHERE inode = ?", {static_cast<int64_t>(st.st_ino)});
  }

  // Declared first and so destroyed last: the database closes before its folder is removed.
  TempDir dir_;
  std::string roots_, extra_;
  std::unique_ptr<store::DB> db_;
  config::Config cfg_;
};

TEST_F(ScanPassTest, AuthLogInScanDirStoredOnceThenAppended) {
  std::string auth = extra_ + "/secure";
  write(auth, auths(0, 6) + "Mar  3 11:00:00 web1 CRON[4]: session opened\n");
  // Spreads 300 files over 30 folders, for example number 31 as app1/noise.log31. With the secure
  // file that makes the 301 files expected in the summary.
  for (int i = 0; i < 300; ++i) write(roots_ + fmt::format("/app{}/noise.log", i % 30) + std::to_string(i), "plain text\n");
  log::Capture cap;
  // The CRON line is part of an authentication log but not a failed login, so six of the seven
  // lines count.
  EXPECT_EQ(run(), 6);
  EXPECT_EQ(count("auth_fail_log"), "6");
  EXPECT_TRUE(cap.Contains(auth + ": +6 ssh auth failures")) << cap.Text();
  EXPECT_TRUE(cap.Contains("INFO [collector] scan roots=2 files=301 sniffed=301 deferred=0 elapsed=")) << cap.Text();
  EXPECT_TRUE(cap.Contains("INFO collect done: 0 rows inserted, 0 denied events, 6 auth failures")) << cap.Text();
  EXPECT_EQ(run(), 0);
  write(auth, authLine(40), true);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(count("auth_fail_log"), "7");
}

TEST_F(ScanPassTest, AccessLogsFoundByContentAreNotCounted) {
  write(roots_ + "/nginx/site.log", repeat(nginxLine, 0, 5) + "junk\n");
  write(roots_ + "/mysql/error.log", "2024-03-03T10:00:00 [Note] started\n");
  log::Capture cap;
  // The pass returns 0 although five web rows are stored, which the next check confirms.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(count("access_log"), "5");
  EXPECT_EQ(Scalar(*db_, "SELECT DISTINCT source || '/' || vhost FROM access_log"), "nginx/shop");
  EXPECT_TRUE(cap.Contains(roots_ + "/nginx/site.log: +5 rows (1 unparsable)")) << cap.Text();
}

TEST_F(ScanPassTest, FileReachedTwiceIsHandledOnce) {
  // The same log is reached as a subdirectory file of the first root, as a direct file of the
  // second and through the link. Three roots are logged because scan_dirs adds its own.
  g_builtinRoots = {{roots_, "*"}, {roots_ + "/mysql", "*"}};
  write(roots_ + "/mysql/auth.log", auths(0, 5));
  fs::create_symlink(roots_ + "/mysql/auth.log", roots_ + "/link.log");
  log::Capture cap;
  EXPECT_EQ(run(), 5);
  EXPECT_TRUE(cap.Contains("scan roots=3 files=1 sniffed=1 ")) << cap.Text();
}

TEST_F(ScanPassTest, CopyOfAnAuthLogIsReadOnce) {
  std::string a = roots_ + "/auth.log", b = roots_ + "/messages";
  write(a, auths(0, 30));
  write(b, auths(0, 30) + "Mar  3 11:00:00 web1 kernel: eth0 up\n");  // larger: the one read
  EXPECT_EQ(run(), 30);
  // The dropped copy's offset moves to its end. Left at 0, it would offer all 30 events again if
  // it were ever read by itself.
  EXPECT_EQ(offset(a), std::to_string(fs::file_size(a)));  // the copy counts as read
  write(a, authLine(50), true);
  write(b, authLine(50), true);
  // Both files gained the same event, so one new row, not two, shows that the copy is still left
  // out on a later pass.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(count("auth_fail_log"), "31");
  EXPECT_EQ(offset(a), std::to_string(fs::file_size(a)));
}

TEST_F(ScanPassTest, SmallLogsOfDifferentEventsAreBothRead) {
  write(roots_ + "/auth.log", auths(0, 8));
  std::string other;
  // Same times and addresses as the first six lines of auth.log but another user, so nothing is
  // shared and 8 + 6 events are stored.
  for (int i = 0; i < 6; ++i) other += authLine(i, "root");
  write(extra_ + "/secure", other);
  EXPECT_EQ(run(), 14);
}

TEST_F(ScanPassTest, BudgetDefersAndKeepsOffsets) {
  SetSniffBudget(kServiceSniffBudget);
  for (int i = 0; i < 45; ++i) write(roots_ + fmt::format("/f{:02d}.txt", i), "not a log\n");
  {
    log::Capture cap;
    run();
    EXPECT_TRUE(cap.Contains("files=45 sniffed=40 deferred=5 ")) << cap.Text();
    EXPECT_TRUE(cap.Contains("INFO [collector] 5 new file(s) not looked at this pass (budget 40); they are examined "
                             "on later passes"))
        << cap.Text();
  }
  {
    log::Capture cap;
    // The 40 verdicts of the first pass come from the cache and cost no budget, which leaves room
    // for the 5 deferred files.
    run();
    EXPECT_TRUE(cap.Contains("files=45 sniffed=5 deferred=0 ")) << cap.Text();
  }
  // A restart forgets the verdicts, not the offsets: an auth log deferred by
  // the budget keeps its offset and is later read from there.
  std::string auth = roots_ + "/zz-auth.log";
  write(auth, auths(0, 5));
  run();
  ASSERT_EQ(count("auth_fail_log"), "5");
  theSniffCache().clear();
  run();  // zz-auth.log comes after the 45 others: deferred
  EXPECT_EQ(offset(auth), std::to_string(fs::file_size(auth)));
  write(auth, authLine(30), true);
  SetSniffBudget(0);
  // Reading resumes at the kept offset, so only the appended line is new: 5 + 1 = 6.
  run();
  EXPECT_EQ(count("auth_fail_log"), "6");
}

// Two copies of an auth log among 45 files new to the service: the budget
// has the smaller copy read and defers the larger. Judged a pass later, the
// larger copy adds none of the events already stored, and what both copies
// gain afterwards is stored once.
TEST_F(ScanPassTest, CopyJudgedAfterTheOtherWasReadStoresNothingTwice) {
  SetSniffBudget(kServiceSniffBudget);
  const std::string small = roots_ + "/a-auth.log", large = roots_ + "/z-messages";
  write(small, auths(0, 30));
  write(large, auths(0, 30) + "Mar  3 11:00:00 web1 kernel: eth0 up\n");
  // By name order the budget of 40 covers a-auth.log and f00 to f38. Deferred are f39 to f42 and
  // z-messages, five files.
  for (int i = 0; i < 43; ++i) write(roots_ + fmt::format("/f{:02d}.txt", i), "not a log\n");
  {
    log::Capture cap;
    EXPECT_EQ(run(), 30);
    EXPECT_TRUE(cap.Contains("files=45 sniffed=40 deferred=5 ")) << cap.Text();
  }
  // z-messages is judged now and is the larger, yet it gives way because the small copy already
  // has a stored offset.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(count("auth_fail_log"), "30");
  EXPECT_EQ(offset(large), std::to_string(fs::file_size(large)));
  for (int i = 0; i < 2; ++i) {
    write(small, authLine(50 + i), true);
    write(large, authLine(50 + i), true);
    EXPECT_EQ(run(), 1);
  }
  EXPECT_EQ(count("auth_fail_log"), "32");
}

TEST_F(ScanPassTest, FreshLogWithFewLinesIsJudgedAgainOnceItGrows) {
  std::string auth = roots_ + "/auth.log";
  write(auth, auths(0, 3));
  SetSniffBudget(kServiceSniffBudget);  // a long-lived process with its cache
  // Three lines are below the minimum of five, so the file is judged "none" from its whole content
  // and nothing is stored.
  EXPECT_EQ(run(), 0);
  write(auth, auths(3, 3), true);
  // All six events arrive, the first three included, so the earlier verdict must not have marked
  // those lines as read.
  EXPECT_EQ(run(), 6);
}

TEST_F(ScanPassTest, UnreadableFilesReportedByName) {
  write(roots_ + "/secure", auths(0, 5));
  write(roots_ + "/lastlog", "x\n");
  ASSERT_EQ(chmod((roots_ + "/secure").c_str(), 0), 0);
  ASSERT_EQ(chmod((roots_ + "/lastlog").c_str(), 0), 0);
  // Closes this process's handle before the other user opens the database on its own. That user
  // also needs to pass through the folders and write to the file, hence the wider modes below.
  db_.reset();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(roots_.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir_.File("q.db").c_str(), 0666), 0);
  // Root can read files of mode 0, so the refusals only appear under an unprivileged user. The
  // body returns a different number for each failed check, 11 to 17, and the comparison at the end
  // shows which one it was.
  int code = RunAs(kNobody, kNobody, [&] {
    auto db = store::Open(dir_.File("q.db"));
    if (!db) return 11;
    log::Capture cap;
    std::vector<std::string> failed;
    if (!collector::Run(**db, cfg_, &failed)) return 12;
    if (!cap.Contains("ERROR [collector] cannot read " + roots_ + "/secure: open " + roots_ + "/secure: Permission denied"))
      return 13;
    // The log is a failure of the pass; the file of no log family is not.
    if (failed != std::vector<std::string>{roots_ + "/secure"}) return 17;
    // A refused file whose name is of no known family is logged as information, not as an error,
    // and stays out of the failed list.
    if (!cap.Contains("INFO [collector] cannot read " + roots_ + "/lastlog (open " + roots_ +
                      "/lastlog: Permission denied) -- not a log family this program parses"))
      return 14;
    auto all = standing::All();
    // Two files were refused but one standing entry is expected, with two arguments.
    if (all.size() != 1 || all[0].Args.size() != 2) return 15;
    if (!cap.Contains("sniffed=0 ")) return 16;  // refusals cost no budget
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qv::collector
