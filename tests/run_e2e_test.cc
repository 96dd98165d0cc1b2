// quorvane run end to end: the built program as the service on a temporary
// configuration (detection every minute, real log files, a real SQLite file,
// backend auto) in a fresh network namespace the test enters, so the kernel
// firewall is real and nothing leaves the machine; /var/log is an empty tmpfs
// in a private mount namespace of the program. One test sets the program's
// wall clock back with libfaketime.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <httplib.h>

#include <regex>

#include "internal/base/files.h"
#include "internal/base/sanitizer.h"
#include "internal/base/strings.h"
#include "internal/base/timetext.h"
#include "internal/blocker/testutil.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"
#include "tests/logline.h"
#include "tests/netns.h"
#include "tests/rowchanges.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using store::testing::Scalar;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;

std::unique_ptr<testing::Service> startService(const std::string& config) {
  return testing::RunWithEmptyVarLog(kBin, config);
}

// An access-log line of now from ip with the user agent.
std::string accessLine(const std::string& ip, const std::string& path, const std::string& ua) {
  return testing::CombinedLine(ip, path, 200, ua);
}

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app);
  f << text;
}

constexpr const char* kPassStart = "INFO: [scheduler] starting periodic threat detection pass...";
constexpr const char* kSynced = "INFO [blocker] syncing ";

class RunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::EnterServiceNetns(ns_); !why.empty()) GTEST_SKIP() << why;
    if (!proc::LookPath("nft")) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    ASSERT_TRUE(MkdirAll(dir_.File("logs")));
    log_ = dir_.File("logs/access.log");
    append(log_, accessLine("198.51.100.20", "/", "Mozilla/5.0") + accessLine("203.0.113.61", "/", "sqlmap/1.7.2"));
  }
  void TearDown() override { ns_.reset(); }

  std::string config(const std::string& extra = "") {
    std::string path = dir_.File("quorvane.ini");
    EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + dir_.File("var/q.db") +
                                          "\n[blocklist]\nbackend = auto\n[scheduler]\ninterval_minutes = 1\n"
                                          "[collector]\nlog_dir = " + dir_.File("logs") +
                                          "\n[web]\nlisten_addr = 127.0.0.1:18092\n" + extra));
    return path;
  }
  std::string query(const std::string& sql) {
    auto db = store::OpenReadOnly(dir_.File("var/q.db"), 1);
    std::string v = Scalar(*db, sql);
    db->Close();
    return v;
  }
  std::string nftSet() { return testing::NftBlocklistSet(); }
  // The set once it holds ip (the sync line comes before the kernel write).
  std::string nftSetWith(const std::string& ip) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string set = nftSet();
    while (set.find(ip) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      set = nftSet();
    }
    return set;
  }
  int64_t fileSize() { return static_cast<int64_t>(std::filesystem::file_size(log_)); }

  TempDir dir_;
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
  std::string log_;
};

TEST_F(RunE2E, PassesBlockWhatTheLogsShowAndStopCleanly) {
  const std::string cfg = config();
  {
    auto run = startService(cfg);
    auto& svc = *run;
    ASSERT_TRUE(svc.started());
    // The first pass runs at once.
    ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
    EXPECT_NE(svc.Output().find("INFO: starting Quorvane console web server on 127.0.0.1:18092\n"), std::string::npos);
    EXPECT_EQ(query("SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.61'"), "blocked");
    const std::string set = nftSetWith("203.0.113.61");
    EXPECT_NE(set.find("203.0.113.61"), std::string::npos) << set;

    // Lines written later become blocks at the next pass; the stop arrives
    // while that pass runs, which finishes first.
    append(log_, accessLine("203.0.113.62", "/", "Mozilla/5.0") + accessLine("203.0.113.62", "/", "nikto/2.5"));
    ASSERT_TRUE(svc.WaitFor(kPassStart, 2, 75s)) << svc.Output();
    EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
    const std::string out = svc.Output();
    EXPECT_NE(out.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kSynced, out.rfind(kPassStart)), std::string::npos) << "the pass in progress finished:\n"
                                                                             << out;
  }
  EXPECT_EQ(query("SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.62'"), "blocked");
  EXPECT_NE(nftSet().find("203.0.113.62"), std::string::npos) << nftSet();
  EXPECT_EQ(query("SELECT COUNT(*) FROM access_log"), "4") << "every line stored once";
  EXPECT_EQ(query("SELECT read_offset FROM log_files WHERE file_path = '" + log_ + "'"), std::to_string(fileSize()));

  // A restart reads nothing twice; a console port already taken gives the
  // listener's error line while the passes go on.
  {
    // The test's thread is in the namespace: its socket takes the port there,
    // with the options a second server would set, so the port cannot be
    // shared with it.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ASSERT_EQ(setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
    ASSERT_EQ(setsockopt(taken, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(18092);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    auto run = startService(config());
    auto& svc = *run;
    ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
    EXPECT_EQ(svc.Terminate(60s), 0);
    EXPECT_NE(svc.Output().find("ERROR: HTTP web console listener: listen tcp 127.0.0.1:18092: bind: address already "
                                "in use\n"),
              std::string::npos)
        << svc.Output();
    close(taken);
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM access_log"), "4");

  // Headless.
  {
    auto run = startService(config("[console]\nenabled = false\n"));
    auto& svc = *run;
    ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
    EXPECT_EQ(svc.Terminate(60s), 0);
    const std::string out = svc.Output();
    EXPECT_NE(out.find("INFO: local web console disabled ([console] enabled=false); running headless\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("console web server"), std::string::npos);
  }
}

// The service's passes with nothing new since the one before rewrite no
// block, log no tally again and store no window counts again. Triggers
// count every row change to those tables.
TEST_F(RunE2E, PassesWithNothingNewWriteNoDetectionRow) {
  const std::string cfg = config();
  auto run = startService(cfg);
  auto& svc = *run;
  ASSERT_TRUE(svc.started());
  ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
  ASSERT_EQ(query("SELECT status FROM malicious_ip WHERE client_ip = '203.0.113.61'"), "blocked");
  {
    auto db = store::Open(dir_.File("var/q.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->ExecScript(qv::testing::kCountDetectionChanges));
    (*db)->Close();
  }
  ASSERT_TRUE(svc.WaitFor(kSynced, 3, 150s)) << svc.Output();
  const std::string out = svc.Output();
  EXPECT_NE(out.find("updated=1 ", out.rfind(kPassStart)), std::string::npos) << out;
  EXPECT_EQ(query("SELECT n FROM test_changes"), "0") << out;
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
}

// The service's first pass and an analyze started while it runs, on a
// freshly collected database: they take turns, so neither ends on a block
// the other stored meanwhile, and every prober is blocked once.
TEST_F(RunE2E, AnalyzeBesideTheServicesPassTakesTurns) {
  std::string probes;
  for (int i = 0; i < 2000; ++i) {
    probes += testing::CombinedLine("203.0." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250), "/.env",
                                    404, "Mozilla/5.0");
  }
  append(log_, probes);
  const std::string cfg = config();
  // A command in a mount namespace whose /var/log is an empty tmpfs, as the
  // service's.
  auto command = [&](const std::string& word) {
    return std::make_unique<testing::Service>(std::vector<std::string>{
        "unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o mode=0755 tmpfs /var/log && exec \"$@\"", "sh", kBin,
        word, "-config", cfg});
  };
  {
    auto collect = command("collect");
    ASSERT_EQ(collect->WaitExit(60s), 0) << collect->Output();
  }
  auto run = startService(cfg);
  auto& svc = *run;
  ASSERT_TRUE(svc.started());
  ASSERT_TRUE(svc.WaitFor(kPassStart, 1, 60s)) << svc.Output();
  auto analyze = command("analyze");
  EXPECT_EQ(analyze->WaitExit(120s), 0) << analyze->Output();
  ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
  const std::string out = svc.Output() + analyze->Output();
  EXPECT_EQ(out.find("UNIQUE constraint failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("rules match failed"), std::string::npos) << out;
  EXPECT_EQ(query("SELECT COUNT(*) || ' ' || SUM(offense_count) FROM malicious_ip WHERE status = 'blocked'"),
            "2001 2001");
}

// Another process stopped while it holds the pass turn (Ctrl-Z on an
// analyze) stops every detection pass of the service. Once a pass has
// waited a whole period (a minute here) the service says so: a WARNING
// naming the holder's process id and command, the standing warning the
// console shows, and one notice (syslog, a listening socket of the test's
// own in the service's mount namespace). Once the holder goes on and ends,
// the pass runs and the warning is gone.
TEST_F(RunE2E, AStalledPassIsSaidLoudlyAndClearedWhenPassesRunAgain) {
  const std::string db = dir_.File("var/q.db");
  {
    auto created = store::Open(db);
    ASSERT_TRUE(created) << created.error().message();
    (*created)->Close();
  }
  syslogsink::testing::Listener syslog(dir_.File("syslog.sock"));
  ASSERT_TRUE(syslog.ok());
  const std::string cfg = config("[notify]\nchannels = syslog\n");

  testing::Service holder({QV_PASSHOLDER_BIN, db});
  ASSERT_TRUE(holder.WaitFor("holding the pass turn\n", 1, 30s)) << holder.Output();
  ASSERT_EQ(kill(holder.pid(), SIGSTOP), 0);

  // The service finds the test's socket where it looks for the system log.
  testing::Service svc({"unshare", "-m", "/bin/sh", "-c",
                        "sock=$1; shift; mount -t tmpfs -o mode=0755 tmpfs /var/log && "
                        "if [ -e /dev/log ]; then mount --bind \"$sock\" /dev/log; "
                        "else mount -t tmpfs -o mode=0755 tmpfs /run && ln -s \"$sock\" /run/syslog; fi && "
                        "exec \"$@\"",
                        "sh", syslog.path(), kBin, "run", "-config", cfg});
  ASSERT_TRUE(svc.started());
  const std::string who = "pid " + std::to_string(holder.pid()) + ": " + QV_PASSHOLDER_BIN + " " + db;
  ASSERT_TRUE(svc.WaitFor("WARNING: [scheduler] detection is stalled: another pass over this database (" + who +
                              ") has held the turn since ",
                          1, 150s))
      << svc.Output();
  EXPECT_EQ(svc.Output().find(kPassStart), std::string::npos) << "no pass ran meanwhile";

  httplib::Client console("127.0.0.1", 18092);
  auto login = [&] {
    auto r = console.Get("/login");
    for (int i = 0; i < 300 && !r; ++i) {
      std::this_thread::sleep_for(20ms);
      r = console.Get("/login");
    }
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  };
  const std::string shown = "Detection is stalled: another process (" + who + ") has held the detection turn since ";
  EXPECT_NE(login().find(shown), std::string::npos) << "the console shows the standing warning";

  // One notice, whose text names the holder.
  auto notices = [&](std::chrono::seconds wait) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      for (const std::string& rec : syslog.Drain()) {
        if (rec.find("Quorvane detection stalled: another process (" + who + ")") != std::string::npos) ++n;
      }
    } while (n == 0 && std::chrono::steady_clock::now() < until);
    return n;
  };
  EXPECT_EQ(notices(30s), 1);

  ASSERT_EQ(kill(holder.pid(), SIGCONT), 0);
  EXPECT_EQ(holder.WaitExit(30s), 0) << holder.Output();
  ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
  const std::string out = svc.Output();
  EXPECT_NE(out.find("INFO: [scheduler] detection passes run again\n"), std::string::npos) << out;
  EXPECT_EQ(login().find("Detection is stalled"), std::string::npos) << "the standing warning is cleared";
  EXPECT_EQ(notices(2s), 0) << "no second notice";
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
}

// The console of the running service over what its passes blocked from the
// log lines: an operator signed in through the stand-in hub lifts a block
// and blocks an address by hand, and the kernel set follows before each
// redirect arrives.
TEST_F(RunE2E, ConsoleBlocksAndUnblocksWithTheKernelFollowing) {
  hubtest::Hub hub(dir_.File("hub"));
  ASSERT_TRUE(hub.ok()) << "the stand-in hub did not start";
  ASSERT_TRUE(MkdirAll(dir_.File("var")));
  ASSERT_NO_FATAL_FAILURE(testing::BindHostToHub(dir_.File("var/q.db")));
  auto run = startService(config("[fleet]\nhost_url = " + hub.URL() + "\n"));
  auto& svc = *run;
  ASSERT_TRUE(svc.started());
  ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();
  ASSERT_NE(nftSetWith("203.0.113.61").find("203.0.113.61"), std::string::npos);

  // Signed out, the pages send the browser to the sign-in.
  httplib::Client console("127.0.0.1", 18092);
  auto r = console.Get("/blocklist");
  for (int i = 0; i < 300 && !r; ++i) {
    std::this_thread::sleep_for(20ms);
    r = console.Get("/blocklist");
  }
  ASSERT_TRUE(r) << svc.Output();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/login");

  // Through the hub to a session.
  auto start = console.Get("/hub_login");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 302) << start->body;
  const std::string toHub = start->get_header_value("Location");
  ASSERT_EQ(toHub.rfind(hub.URL(), 0), 0u) << toHub;
  httplib::Client hubCli(hub.URL());
  auto back = hubCli.Get(toHub.substr(hub.URL().size()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->status, 302);
  const std::string ret = back->get_header_value("Location");
  const std::string origin = "http://127.0.0.1:18092";
  ASSERT_EQ(ret.rfind(origin, 0), 0u) << ret;
  // The browser that started the sign-in carries its cookie back.
  const std::string started = start->get_header_value("Set-Cookie");
  auto done = console.Get(ret.substr(origin.size()), {{"Cookie", started.substr(0, started.find(';'))}});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 302) << done->body;
  const std::string setCookie = done->get_header_value("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("session_id=", 0), 0u) << setCookie;
  const httplib::Headers cookie = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};

  auto page = [&](const std::string& path) {
    auto p = console.Get(path, cookie);
    EXPECT_TRUE(p);
    if (!p) return std::string();
    EXPECT_EQ(p->status, 200) << path;
    return p->body;
  };
  std::string list = page("/blocklist");
  EXPECT_NE(list.find("data-ip=\"203.0.113.61\""), std::string::npos) << list;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, std::regex("name=\"csrf_token\" value=\"([^\"]+)\"")));
  const std::string token = m[1];

  // A lifted block is out of the kernel set when the redirect arrives.
  auto lifted = console.Post("/unblock", cookie, httplib::Params{{"ip", "203.0.113.61"}, {"csrf_token", token}});
  ASSERT_TRUE(lifted);
  EXPECT_EQ(lifted->status, 302);
  EXPECT_EQ(nftSet().find("203.0.113.61"), std::string::npos) << nftSet();
  EXPECT_EQ(query("SELECT status || ' ' || unblocked_by FROM malicious_ip WHERE client_ip = '203.0.113.61'"),
            "unblocked operator");
  EXPECT_EQ(page("/blocklist").find("data-ip=\"203.0.113.61\""), std::string::npos);

  // A block by hand of an address the logs showed as harmless is in the set
  // when the redirect back to the same view arrives.
  auto blocked = console.Post("/ip_block?sort=ip&dir=asc", cookie,
                               httplib::Params{{"ip", "198.51.100.20"}, {"csrf_token", token}});
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->status, 302);
  EXPECT_EQ(blocked->get_header_value("Location"), "/ips?dir=asc&p=1&sort=ip");
  EXPECT_NE(nftSet().find("198.51.100.20"), std::string::npos) << nftSet();
  const std::string ips = page("/ips?sort=ip&dir=asc");
  EXPECT_NE(ips.find("Blocked 198.51.100.20"), std::string::npos) << ips;
  EXPECT_TRUE(std::regex_search(ips, std::regex("data-ip=\"198\\.51\\.100\\.20\">[^\\n]*\\n[^\\n]*\\n[^\\n]*\\n"
                                                "  <td>[^<]*</td><td>[^<]*</td><td>[^<]*</td><td><span class=\"fm-cut\"[^>]*>[^<]*</span></td>"
                                                "<td class=\"fm-state\">Blocked</td>")))
      << ips;
  EXPECT_EQ(query("SELECT rule_code || ' ' || status FROM malicious_ip WHERE client_ip = '198.51.100.20'"),
            "MANUAL blocked");

  // A GET of an action changes nothing.
  auto get = console.Get("/ip_unblock?ip=198.51.100.20&csrf_token=" + token, cookie);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 302);
  EXPECT_NE(nftSet().find("198.51.100.20"), std::string::npos);

  // The block history holds both, whatever their status.
  const std::string csv = page("/export?type=blocklist");
  EXPECT_NE(csv.find("203.0.113.61,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("198.51.100.20,MANUAL,high,blocked,"), std::string::npos) << csv;
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
}

// libfaketime's library for programs with threads (Debian package
// faketime), or "" when missing.
std::string libfaketime() {
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/usr/lib", ec)) {
    const std::filesystem::path lib = d.path() / "faketime" / "libfaketimeMT.so.1";
    if (std::filesystem::exists(lib, ec)) return lib.string();
  }
  return "";
}

// The time in front of the nth line that holds needle.
std::optional<TimePoint> lineTime(const std::string& out, std::string_view needle, int nth) {
  size_t at = std::string::npos;
  for (int i = 0; i < nth; ++i) {
    at = out.find(needle, at == std::string::npos ? 0 : at + 1);
    if (at == std::string::npos) return std::nullopt;
  }
  const size_t begin = out.rfind('\n', at);
  const std::string line = out.substr(begin == std::string::npos ? 0 : begin + 1, 19);  // YYYY/MM/DD HH:MM:SS
  int y, mo, d, h, mi, se;
  if (std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se) != 6) return std::nullopt;
  auto t = UTCFromFields(y, mo, d, h, mi, se);  // the service runs with TZ=UTC
  if (!t) return std::nullopt;
  return *t;
}

// The wall clock set back by 3 hours after the first pass (by libfaketime,
// which leaves the monotonic clock alone, as an operator or time sync does)
// does not hold up the schedules: the next pass comes one period after the
// first.
TEST_F(RunE2E, TheNextPassComesAPeriodLaterAfterTheClockIsSetBack) {
  // The program is built like this test: its AddressSanitizer runtime must
  // be the first library loaded, ahead of any preloaded one.
  if (kAddressSanitizer) GTEST_SKIP() << "libfaketime cannot be preloaded into a program built with AddressSanitizer";
  const std::string lib = libfaketime();
  if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
  const std::string offset = dir_.File("faketime.rc");
  ASSERT_TRUE(WriteFileAtomic(offset, "+0\n"));
  auto run = testing::RunWithEmptyVarLog(
      kBin, config("[console]\nenabled = false\n"),
      {"LD_PRELOAD=" + lib, "FAKETIME_TIMESTAMP_FILE=" + offset, "FAKETIME_NO_CACHE=1",
       "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  auto& svc = *run;
  ASSERT_TRUE(svc.started());
  // The library leaves the shared memory it makes for the process (whose
  // programs exec one another under the one pid) in /dev/shm.
  struct removeShm {
    pid_t pid;
    ~removeShm() {
      std::error_code ec;
      for (const char* f : {"/dev/shm/faketime_shm_", "/dev/shm/sem.faketime_sem_"}) {
        std::filesystem::remove(f + std::to_string(pid), ec);
      }
    }
  } shm{svc.pid()};
  ASSERT_TRUE(svc.WaitFor(kSynced, 1, 60s)) << svc.Output();

  ASSERT_TRUE(WriteFileAtomic(offset, "-3h\n"));
  ASSERT_TRUE(svc.WaitFor(kPassStart, 2, 90s)) << "no pass after the clock was set back:\n" << svc.Output();
  ASSERT_TRUE(svc.WaitFor(kSynced, 2, 60s)) << svc.Output();
  const auto first = svc.SeenAt(kPassStart, 1), second = svc.SeenAt(kPassStart, 2);
  ASSERT_TRUE(first && second);
  EXPECT_GE(*second - *first, 55s) << "one period after the first pass, not at once:\n" << svc.Output();
  const std::string out = svc.Output();
  const auto firstAt = lineTime(out, kPassStart, 1), secondAt = lineTime(out, kPassStart, 2);
  ASSERT_TRUE(firstAt && secondAt) << out;
  EXPECT_LT(*secondAt - *firstAt, -2h) << "the service saw its clock set back:\n" << out;
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
}

}  // namespace
}  // namespace qv
