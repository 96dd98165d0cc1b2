// Passes taking turns over one database file: two handles of one process,
// a wait that ends on stop, and lock files that cannot be used.
#include "internal/analyzer/turns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/analyzer/analyzer.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/store/testutil.h"

namespace qv::analyzer {
namespace {

using namespace std::chrono_literals;
using store::testing::MustOpen;
using store::testing::Scalar;
using store::testing::TempDir;

// Shorter waits between looks at the lock, restored afterwards.
class TurnsTest : public ::testing::Test {
 protected:
  void SetUp() override { g_turnPoll = 5ms; }
  void TearDown() override {
    g_turnPoll = savedPoll_;
    g_turnReminder = savedReminder_;
  }

  // How often the log holds text.
  int count(std::string_view text) const {
    const std::string log = log_.Text();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits (at most 20 s) until the log holds text `times` times.
  bool logged(std::string_view text, int times = 1) {
    for (int i = 0; i < 2000 && count(text) < times; ++i) std::this_thread::sleep_for(10ms);
    return count(text) >= times;
  }

  // The turn over an empty database file at path, taken by this thread.
  static std::optional<PassTurn> heldTurn(const std::string& path) {
    EXPECT_TRUE(WriteFileAtomic(path, ""));
    auto t = PassTurn::Take(path);
    EXPECT_TRUE(t && t->Held());
    return t;
  }

  const std::chrono::milliseconds savedPoll_ = g_turnPoll, savedReminder_ = g_turnReminder;
  TempDir dir_;
  log::Capture log_;
};

// Two passes over two writable handles of one file, on two threads: they
// take turns (the first inserts every block, the second finds them stored)
// instead of both inserting the same addresses.
TEST_F(TurnsTest, TwoPassesOnTwoHandlesOfOneFileTakeTurns) {
  const std::string path = dir_.File("q.db");
  auto one = MustOpen(path);
  auto two = MustOpen(path);
  ASSERT_TRUE(one && two);
  constexpr int kProbes = 300;
  for (int i = 0; i < kProbes; ++i) {
    ASSERT_TRUE(one->Exec(
        "INSERT INTO access_log (vhost, client_ip, req_time, method, path, query_string, status, user_agent, source) "
        "VALUES ('shop', ?, '2024-03-03 10:00:00', 'GET', '/.env', '', 404, 'Mozilla/5.0', 'nginx')",
        {fmt::format("203.0.{}.{}", 100 + i / 250, i % 250)}));
  }

  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  RunResult results[2];
  Status statuses[2];
  auto pass = [&](store::DB& db, int i) {
    auto turn = PassTurn::Take(db.Path());
    ASSERT_TRUE(turn && turn->Held());
    if (inside.fetch_add(1) != 0) overlapped = true;
    statuses[i] = analyzer::Run(db, config::Config{}, results[i]);
    inside.fetch_sub(1);
  };
  {
    std::jthread a([&] { pass(*one, 0); });
    std::jthread b([&] { pass(*two, 1); });
  }
  EXPECT_FALSE(overlapped);
  for (const Status& s : statuses) EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(results[0].New + results[1].New, kProbes);
  EXPECT_EQ(results[0].Updated + results[1].Updated, kProbes);
  EXPECT_TRUE(results[0].New == 0 || results[1].New == 0) << "one pass blocked them all, the other refreshed them";
  EXPECT_EQ(Scalar(*one, "SELECT COUNT(*) || ' ' || SUM(offense_count) FROM malicious_ip"),
            fmt::format("{} {}", kProbes, kProbes));
  // The second pass, at the same reference time with nothing new, repeats
  // the first one's hits: they are logged once.
  EXPECT_EQ(Scalar(*one, "SELECT group_concat(blocked || '/' || updated, ' ') FROM "
                         "(SELECT * FROM rule_hit_log WHERE rule_code = 'R10' ORDER BY updated)"),
            fmt::format("{}/0", kProbes));

  // The lock is a file of its own beside the database, for its owner only.
  struct stat st {};
  ASSERT_EQ(::stat(PassLockPath(path).c_str(), &st), 0);
  EXPECT_EQ(PassLockPath(path), path + ".passlock");
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A pass that waits says so, naming the holder, and again while it waits; a
// stop ends the wait with no turn; once the holder is done the turn is taken.
TEST_F(TurnsTest, AWaitIsLoggedAndEndsOnStopOrWhenTheTurnComes) {
  g_turnReminder = 20ms;
  const std::string path = dir_.File("q.db");
  auto held = heldTurn(path);
  ASSERT_TRUE(held);
  const std::string holder = fmt::format("(process {})", ::getpid());

  std::stop_source stop;
  std::optional<PassTurn> stopped;
  std::jthread waiter([&] { stopped = PassTurn::Take(path, stop.get_token()); });
  ASSERT_TRUE(logged("INFO: [analyzer] another pass over this database is under way " + holder +
                     "; this one waits for its turn\n"));
  ASSERT_TRUE(logged("INFO: [analyzer] still waiting for the pass " + holder + " to end (0 s so far)\n"));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(stopped.has_value());
  EXPECT_TRUE(log_.Contains("INFO: [analyzer] stopped while waiting for the turn; this pass does not run\n"));

  std::atomic<bool> released{false}, tookEarly{false};
  std::jthread next([&] {
    auto t = PassTurn::Take(path);
    if (!released) tookEarly = true;
    EXPECT_TRUE(t && t->Held());
  });
  ASSERT_TRUE(logged("this one waits for its turn", 2));
  released = true;
  held.reset();
  next.join();
  EXPECT_FALSE(tookEarly);
  EXPECT_TRUE(log_.Contains("INFO: [analyzer] the other pass ended after 0 s; this one goes on\n")) << log_.Text();
}

// A wait that grows long is reported once, naming the holder: its process
// id and its command line (this test program here).
TEST_F(TurnsTest, ALongWaitNamesTheHolderOnce) {
  g_turnReminder = 5ms;
  const std::string path = dir_.File("q.db");
  auto held = heldTurn(path);
  ASSERT_TRUE(held);

  std::atomic<int> calls{0};
  TurnHolder seen;  // written by the waiter, read once it has ended
  std::jthread waiter([&] {
    auto t = PassTurn::Take(path, {}, {20ms, [&](const TurnHolder& h) {
                                         if (calls++ == 0) seen = h;
                                       }});
    EXPECT_TRUE(t && t->Held());
  });
  for (int i = 0; i < 2000 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls, 1);
  // The wait goes on a while longer: still once.
  const int reminders = count("still waiting for the pass");
  ASSERT_TRUE(logged("still waiting for the pass", reminders + 5));
  held.reset();
  waiter.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.pid, ::getpid());
  EXPECT_NE(seen.command.find("analyzer_test"), std::string::npos) << seen.command;
}

// A lock file that cannot be used lets the pass run without a turn, with one
// warning per lock file, and never follows a link planted in its place.
TEST_F(TurnsTest, ALockFileThatCannotBeUsedLetsThePassRunAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> plant;
  };
  const std::string elsewhere = dir_.File("elsewhere");
  const Case cases[] = {
      {"a link", [&](const std::string& lock) { ASSERT_EQ(::symlink(elsewhere.c_str(), lock.c_str()), 0); }},
      {"a folder", [](const std::string& lock) { ASSERT_TRUE(MkdirAll(lock)); }},
      {"a FIFO", [](const std::string& lock) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(std::string(c.name).substr(2) + ".db");
    ASSERT_TRUE(WriteFileAtomic(path, ""));
    c.plant(PassLockPath(path));
    for (int i = 0; i < 2; ++i) {
      auto turn = PassTurn::Take(path);
      ASSERT_TRUE(turn.has_value());
      EXPECT_FALSE(turn->Held());
    }
    EXPECT_EQ(count("the pass lock " + PassLockPath(path) + ": "), 1) << log_.Text();
  }
  EXPECT_FALSE(std::filesystem::exists(elsewhere)) << "the link was followed";
}

}  // namespace
}  // namespace qv::analyzer
