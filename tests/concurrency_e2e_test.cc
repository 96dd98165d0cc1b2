// The database shared by processes, end to end: the built service works on a
// database of a few hundred thousand rows while other processes run the
// commands an operator or a cron job runs, and the console's pages are
// fetched, for several of the service's passes. Every process must end the
// way its command documents, nothing the logs held may be lost or stored
// twice, the file must stay intact and the kernel set must end in line with
// the database.
//
// The test process moves into mount and network namespaces of its own (root
// only): /var/log is an empty tmpfs, so no program reads the host's logs, and
// the nftables set every program writes is the namespace's own. Each test
// runs for three to four minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "bench/genlog.h"
#include "internal/base/files.h"
#include "internal/base/timetext.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "tests/hub/hub.h"
#include "tests/hubsignin.h"
#include "tests/logline.h"
#include "tests/privatemounts.h"
#include "tests/service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using store::testing::TempDir;

const std::string kBin = QV_QUORVANE_BIN;

constexpr const char* kPassStart = "INFO: [scheduler] starting periodic threat detection pass...";
constexpr const char* kSynced = "INFO [blocker] syncing ";
// Lines of the generated log, stamped over the six hours before the test, so
// the passes have real work in their windows.
constexpr int64_t kFixtureLines = 300'000;
// What the operator must never be shown, whatever the exit status.
constexpr const char* kNeverShown[] = {"database is locked", "database disk image is malformed", "disk I/O error",
                                       "Bus error", "Segmentation fault"};

// Mount and network namespaces of the test's own with /var/log empty; every
// program the test starts inherits them.
class Namespaces : public testing::PrivateMounts {
 public:
  Namespaces()
      : PrivateMounts("needs root for private mount and network namespaces with an empty /var/log", true, "0755") {
    if (settingUp() && emptyDir("/var/log", "0755")) ready();
  }
};

// How one run of a command (or one page fetch) ended.
struct Outcome {
  std::string what;
  int code = -1;  // the exit status, or the HTTP status of a page
  int signal = 0;
  bool timedOut = false;
  std::string out;
  double seconds = 0;  // how long it took
};

// Every outcome of the loops, from all their threads.
class Outcomes {
 public:
  void Add(Outcome o) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(o));
  }
  std::vector<Outcome> All() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<Outcome> all_;
};

// The last lines of a command's output, for a failure message.
std::string tail(const std::string& out, size_t n = 1500) {
  return out.size() <= n ? out : "..." + out.substr(out.size() - n);
}

// A port on 127.0.0.1 that nothing listens on now.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

class ConcurrencyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<Namespaces>();
    if (!ns_->Ready()) GTEST_SKIP() << ns_->Reason();
    if (!proc::LookPath("nft")) GTEST_SKIP() << "nft is not installed (Debian package nftables)";
    for (const char* d : {"logs", "var", "tmp", "backups"}) ASSERT_TRUE(MkdirAll(dir_.File(d)));
    log_ = dir_.File("logs/access.log");
    db_ = dir_.File("var/q.db");
    port_ = freePort();
    ASSERT_GT(port_, 0);
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
    proc::SetEnv(env_, "TMPDIR", dir_.File("tmp"));
  }
  void TearDown() override { ns_.reset(); }

  std::string config(const std::string& extra = "") {
    std::string path = dir_.File("quorvane.ini");
    EXPECT_TRUE(WriteFileAtomic(path, "[database]\npath = " + db_ +
                                          "\n[blocklist]\nbackend = nftables\n[scheduler]\ninterval_minutes = 1\n"
                                          "[collector]\nlog_dir = " + dir_.File("logs") +
                                          "\n[web]\nlisten_addr = 127.0.0.1:" + std::to_string(port_) + "\n" + extra));
    return path;
  }

  // The generated log, stamped over the six hours before now, collected by
  // the built program.
  void collectedFixture(const std::string& cfg) {
    FILE* f = std::fopen(log_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::mt19937 rng(52);
    const std::time_t now = std::time(nullptr);
    bench::writeCombinedLinesBetween(f, rng, kFixtureLines, now - 6 * 3600, now - 60, 3300);
    std::fclose(f);
    Outcome o = run({"collect"}, cfg, 300s);
    ASSERT_EQ(o.code, 0) << o.out;
    ASSERT_EQ(scalar("SELECT COUNT(*) FROM access_log"), std::to_string(kFixtureLines));
  }

  // Runs `quorvane <command> -config cfg <args...>` as the operator would.
  Outcome run(std::vector<std::string> args, const std::string& cfg, std::chrono::seconds limit = 120s) {
    std::vector<std::string> argv = {kBin, args.front(), "-config", cfg};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    Outcome o;
    o.what = args.front();
    for (size_t i = 1; i < args.size(); ++i) o.what += " " + args[i];
    const auto began = Clock::now();
    auto r = proc::Run({.args = argv, .env = env_, .dir = dir_.path(), .timeout = limit, .mergeStderr = true});
    o.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    if (!r) {
      o.out = r.error().message();
      return o;
    }
    o.code = r->exitCode;
    o.signal = r->signal;
    o.timedOut = r->timedOut;
    o.out = std::move(r->out);
    return o;
  }

  std::string scalar(const std::string& sql) {
    auto db = store::OpenReadOnly(db_, 1);
    std::string v = store::testing::Scalar(*db, sql);
    db->Close();
    return v;
  }

  // Calls fn over and over with a pause between calls until the deadline;
  // each call gives the outcome to keep.
  void loop(Clock::time_point until, std::chrono::milliseconds pause, std::function<Outcome(int)> fn) {
    threads_.emplace_back([this, until, pause, fn = std::move(fn)] {
      for (int i = 0; Clock::now() < until; ++i) {
        outcomes_.Add(fn(i));
        std::this_thread::sleep_for(pause);
      }
    });
  }
  void joinLoops() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Every outcome ended as documented: status 0 (every command here ends
  // with 1 only on an error it reports) or HTTP 200, no command logged an
  // error, and none showed what the operator must never see. One failure
  // per kind of run, with its first few faulty runs. Returns how many runs
  // there were of each kind.
  std::map<std::string, int> expectAllClean() {
    std::map<std::string, int> runs;
    std::map<std::string, std::pair<int, std::string>> faults;  // kind -> how many, the first few
    for (const Outcome& o : outcomes_.All()) {
      const std::string kind = o.what.substr(0, o.what.find(' '));
      const bool page = kind == "GET";
      ++runs[kind];
      std::string fault;
      if (o.code != (page ? 200 : 0)) {
        fault = o.signal ? "ended by signal " + std::to_string(o.signal)
                : o.timedOut ? "timed out"
                             : "ended with " + std::to_string(o.code);
      } else if (!page && !errorLines(o.out).empty()) {
        fault = "logged an error";
      }
      for (const char* bad : kNeverShown) {
        if (o.out.find(bad) != std::string::npos) fault += (fault.empty() ? "" : ", ") + fmt::format("showed \"{}\"", bad);
      }
      if (fault.empty()) continue;
      auto& [n, first] = faults[kind];
      if (++n <= 3) first += fmt::format("--- {} ({:.1f} s): {}\n{}\n", o.what, o.seconds, fault, tail(o.out));
    }
    for (const auto& [kind, f] : faults) {
      ADD_FAILURE() << f.first << " of " << runs[kind] << " runs of " << kind << " were faulty; the first:\n" << f.second;
    }
    std::string counts;
    for (const auto& [kind, n] : runs) counts += " " + kind + "=" + std::to_string(n);
    std::printf("runs:%s\n", counts.c_str());
    return runs;
  }
  // The service logged no error (every error line is a failed step) and
  // nothing the operator must never see.
  void expectServiceClean(const std::string& out) {
    const std::string errors = errorLines(out);
    EXPECT_EQ(errors, "") << "the service logged errors:\n" << tail(errors, 3000);
    for (const char* bad : kNeverShown) {
      EXPECT_EQ(out.find(bad), std::string::npos) << "the service logged \"" << bad << "\"";
    }
  }
  // The logger's lines whose text begins with ERROR.
  static std::string errorLines(const std::string& out) {
    std::string found;
    size_t start = 0;
    while (start < out.size()) {
      size_t end = out.find('\n', start);
      if (end == std::string::npos) end = out.size();
      const std::string_view line(out.data() + start, end - start);
      if (line.size() > 20 && line.substr(20).starts_with("ERROR")) found.append(line) += "\n";
      start = end + 1;
    }
    return found;
  }

  std::unique_ptr<Namespaces> ns_;
  TempDir dir_;
  std::string log_, db_;
  int port_ = 0;
  std::vector<std::string> env_;
  Outcomes outcomes_;
  std::vector<std::thread> threads_;
};

// Queries from other processes, several a second, while the service runs
// its passes over a large database: the service ends only on the signal.
TEST_F(ConcurrencyE2E, ServiceOutlivesQueriesThroughSeveralPasses) {
  const std::string cfg = config("[console]\nenabled = false\n");
  ASSERT_NO_FATAL_FAILURE(collectedFixture(cfg));

  testing::Service svc({kBin, "run", "-config", cfg});
  ASSERT_TRUE(svc.started());
  ASSERT_TRUE(svc.WaitFor(kPassStart, 1, 120s)) << svc.Output();

  // The first pass and three scheduled ones, with the queries running
  // until the last of them has synced.
  const auto until = Clock::now() + 260s;
  std::atomic<bool> done = false;
  for (int q = 0; q < 2; ++q) {
    threads_.emplace_back([&] {
      while (!done && Clock::now() < until) {
        outcomes_.Add(run({"query", "SELECT COUNT(*) FROM access_log"}, cfg, 60s));
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  const bool passes = svc.WaitFor(kSynced, 4, 250s);
  std::this_thread::sleep_for(5s);
  done = true;
  joinLoops();
  EXPECT_TRUE(passes) << "four passes did not run:\n" << tail(svc.Output(), 4000);
  EXPECT_EQ(svc.WaitExit(0s), std::nullopt) << "the service ended by itself:\n" << tail(svc.Output(), 4000);
  EXPECT_EQ(svc.Terminate(120s), 0) << tail(svc.Output(), 4000);
  expectServiceClean(svc.Output());

  const auto runs = expectAllClean();
  EXPECT_GE(runs.count("query") ? runs.at("query") : 0, 100) << "several queries a second over the passes";
  for (const Outcome& o : outcomes_.All()) {
    if (o.code != 0) continue;
    EXPECT_EQ(o.out.rfind("COUNT(*)\n", 0), 0u) << o.out;
  }
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
}

// The service with its console, beside loops of every command an operator
// or a cron job runs against the same database and pages fetched signed out
// and signed in, while lines with unique markers are appended to the log.
TEST_F(ConcurrencyE2E, CommandsAndConsoleBesideTheServiceLoseNothing) {
  hubtest::Hub hub(dir_.File("hub"));
  ASSERT_TRUE(hub.ok()) << "the stand-in hub did not start";
  const std::string cfg = config("[fleet]\nhost_url = " + hub.URL() + "\n");
  ASSERT_NO_FATAL_FAILURE(collectedFixture(cfg));
  ASSERT_NO_FATAL_FAILURE(testing::BindHostToHub(db_));

  testing::Service svc({kBin, "run", "-config", cfg});
  ASSERT_TRUE(svc.started());
  ASSERT_TRUE(svc.WaitFor(kSynced, 1, 120s)) << svc.Output();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const std::string cookie = testing::HubSignIn(origin, hub.URL());
  ASSERT_FALSE(cookie.empty()) << svc.Output();

  const auto until = Clock::now() + 180s;

  // The log the configuration names grows by lines that each carry a
  // marker of their own.
  std::atomic<int> appended = 0;
  threads_.emplace_back([&] {
    while (Clock::now() < until) {
      const int n = appended;
      std::ofstream(log_, std::ios::app)
          << testing::CombinedLine("198.18." + std::to_string(n % 7) + "." + std::to_string(1 + n % 200),
                                   "/qv-marker/" + std::to_string(n), 200, "Mozilla/5.0");
      appended = n + 1;
      std::this_thread::sleep_for(20ms);
    }
  });

  auto command = [&](std::vector<std::string> args, std::chrono::milliseconds pause) {
    loop(until, pause, [this, args, &cfg](int) { return run(args, cfg); });
  };
  command({"query", "SELECT COUNT(*) FROM access_log"}, 300ms);
  command({"query", "SELECT client_ip, status FROM malicious_ip ORDER BY client_ip LIMIT 20"}, 300ms);
  command({"analyze"}, 3s);
  command({"collect"}, 2s);
  command({"blockcheck"}, 3s);
  command({"db-check"}, 2s);
  command({"maintenance"}, 10s);
  command({"seed", "-dry-run"}, 10s);
  loop(until, 5s, [&](int i) {
    const std::string out = dir_.File("backups/b" + std::to_string(i) + ".db");
    Outcome o = run({"db-backup", "-out", out}, cfg);
    std::filesystem::remove(out);
    return o;
  });
  loop(until, 1s, [&](int i) { return run({i % 2 ? "unblock" : "block", "192.0.2.77"}, cfg); });
  auto pages = [&](bool signedIn, std::vector<std::string> paths) {
    loop(until, 200ms, [&, signedIn, paths](int i) {
      const std::string& path = paths[static_cast<size_t>(i) % paths.size()];
      httplib::Client console(origin);
      console.set_read_timeout(60, 0);
      httplib::Headers h;
      if (signedIn) h = {{"Cookie", cookie}};
      const auto began = Clock::now();
      auto r = console.Get(path, h);
      Outcome o;
      o.seconds = std::chrono::duration<double>(Clock::now() - began).count();
      o.what = "GET " + path;
      if (r) {
        o.code = r->status;
        o.out = r->body;
      } else {
        o.out = "no answer: " + httplib::to_string(r.error());
      }
      return o;
    });
  };
  pages(false, {"/login"});
  pages(true, {"/dashboard", "/blocklist", "/ips", "/analysis", "/weblog", "/rules", "/whitelist", "/resource",
               "/notifylog", "/settings", "/export?type=blocklist"});
  joinLoops();

  EXPECT_EQ(svc.WaitExit(0s), std::nullopt) << "the service ended by itself:\n" << tail(svc.Output(), 4000);
  EXPECT_EQ(svc.Terminate(120s), 0) << tail(svc.Output(), 4000);
  expectServiceClean(svc.Output());
  const auto runs = expectAllClean();
  for (const char* kind : {"query", "analyze", "collect", "blockcheck", "db-check", "maintenance", "seed",
                           "db-backup", "block", "unblock", "GET"}) {
    EXPECT_GT(runs.count(kind) ? runs.at(kind) : 0, 0) << kind << " never ran";
  }

  // The lines appended last are read by one more collection.
  Outcome last = run({"collect"}, cfg);
  ASSERT_EQ(last.code, 0) << last.out;
  ASSERT_GT(appended.load(), 1000);
  EXPECT_EQ(scalar("SELECT COUNT(*) || ' ' || COUNT(DISTINCT path) FROM access_log WHERE path LIKE '/qv-marker/%'"),
            std::to_string(appended.load()) + " " + std::to_string(appended.load()))
      << "every marker stored once; twice: "
      << scalar("SELECT group_concat(path) FROM (SELECT path FROM access_log WHERE path LIKE '/qv-marker/%' "
                "GROUP BY path HAVING COUNT(*) > 1 LIMIT 10)");
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");

  Outcome check = run({"blockcheck"}, cfg);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("In sync: every active block is enforced by the firewall.\n"), std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace qv
