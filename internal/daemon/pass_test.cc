// The detection pass as a table of step outcomes, and step health, over a
// real database, with a local syslog socket as the notice channel. Steps are
// replaced in the pass's list to make one fail; notices are read back from
// notify_log and the socket.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/analyzer/turns.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/daemon/daemon.h"
#include "internal/dbheal/dbheal.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/syslogsink.h"
#include "internal/syslogsink/testlistener.h"

namespace qv::daemon {
namespace {

using store::testing::Scalar;
using store::testing::TempDir;
using syslogsink::testing::Listener;

// Both the batch window and the stamps written by a pass are measured from this moment.
const TimePoint kNow = *ParseLocal("2026-12-17 10:00:00");

// A notice as notify_log keeps it.
struct Sent {
  // The kind tells which notifier sent the notice: "message" for the pass's own, "blocker" for the
  // copy made for a firewall sync alert.
  std::string kind, body;
};

// Runs the real pass with the work of its steps replaced. The finish functions, the health counts
// and the notifier stay real, so notices travel from a step's outcome to the socket and to
// notify_log as they do in the service.
class Pass : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points the system log at a path in the temporary directory where the fixture creates no
    // socket, so notices do not reach the log of the machine that runs the tests.
    syslogsink::SetSystemPathsForTest({dir_.File("no-system-log")});
    db_ = store::testing::MustOpen(dbPath_);
    ASSERT_TRUE(db_);
  }
  void TearDown() override { syslogsink::SetSystemPathsForTest({dir_.File("no-system-log")}); }

  std::unique_ptr<Program> program(const std::string& extra = "[notify]\nchannels = syslog\nbatch_hours = 0\n") {
    Env env;
    env.clock = [] { return kNow; };
    // The notifier is given the fixture's own listener, which is what makes the syslog channel
    // work here.
    env.notify.syslogPaths = {listener_.path()};
    auto cfg = *config::Config::Parse("[database]\npath = " + dbPath_ + "\n" + extra, "t.ini");
    auto p = std::make_unique<Program>(db_.get(), cfg, "1.0.0", env);
    // Every step succeeds and does nothing unless a test says otherwise.
    for (auto& s : p->passSteps) {
      // Only the work is swapped. The finish, the failure prefix and the counting flag of each
      // step stay as DefaultPassSteps set them. The lambda holds the fixture pointer, so the
      // program must not outlive the fixture.
      s.run = [this, name = s.name](Program&, PassState&) -> Status {
        ran_.push_back(name);
        return {};
      };
    }
    return p;
  }
  // Replaces the work of one step (the finish stays).
  void setStep(Program& p, std::string_view name, std::function<Status(Program&, PassState&)> run) {
    for (auto& s : p.passSteps) {
      if (s.name == name) {
        // The name is recorded before the work runs, so a step that fails still appears in ran_. A
        // second call for the same step replaces the first.
        s.run = [this, name = s.name, run](Program& pr, PassState& st) {
          ran_.push_back(name);
          return run(pr, st);
        };
        return;
      }
    }
    // Reached when a step has been renamed; without it the test would go on with the do-nothing
    // step and could pass for the wrong reason.
    FAIL() << "no step " << name;
  }
  // The notices recorded so far, after the sending tasks are done.
  std::vector<Sent> sent(Program& p) {
    // Notices are sent by background tasks, and a query made before they end could miss their
    // rows.
    p.waitBackground();
    std::vector<Sent> out;
    EXPECT_TRUE(db_->Query("SELECT kind, body FROM notify_log WHERE channel = 'syslog' ORDER BY id", {},
                           std::function<void(const store::Row&)>(
                               [&](const store::Row& r) { out.push_back({r.Text(0), r.Text(1)}); })));
    return out;
  }
  // A step that was not counted gives 0, the same as one whose last run succeeded.
  int health(Program& p, const std::string& step) {
    return p.withHealth([&](auto& h) { return h.count(step) ? h.at(step) : 0; });
  }

  // Declared before the path and the listener because their initialisers call it, and destroyed
  // after them.
  TempDir dir_;
  std::string dbPath_ = dir_.File("q.db");
  std::unique_ptr<store::DB> db_;
  Listener listener_{dir_.File("log")};
  std::vector<std::string> ran_;
};

Status boom() { return Fail("boom"); }

analyzer::BlockEvent event(const std::string& ip) { return {ip, "R1", "sqli", "high", 1}; }

// A failure does not stop the pass: the later steps still run. The exception is the app error
// check, which needs a successful detection.
TEST_F(Pass, StepsRunInOrderAndEachFailureIsLoggedAndCounted) {
  struct Case {
    std::string failing;
    std::string line;
  };
  const Case cases[] = {
      {"log collection", "ERROR: [scheduler] log collection failed: boom"},
      {"threat detection", "ERROR: [scheduler] rules match failed: boom"},
      {"aggregation", "ERROR: [scheduler] aggregator fold failed: boom"},
      {"IP classification", "ERROR: [scheduler] IP classification failed: boom"},
      {"firewall sync", "ERROR: [scheduler] firewall sync failed: boom"},
  };
  for (const auto& c : cases) {
    auto p = program();
    // No events are set, so the detection's finish has nothing to announce and the case is about
    // order, log lines and counts.
    setStep(*p, "threat detection", [](Program&, PassState& st) {
      st.detection.RefTime = "2026-12-17 09:59:00";
      return Status{};
    });
    // When the failing step is the detection itself, this replaces the step set just above.
    setStep(*p, c.failing, [](Program&, PassState&) { return boom(); });
    // The list belongs to the fixture and would still hold the names from the previous case.
    ran_.clear();
    log::Capture cap;
    p->detectionPass();
    std::vector<std::string> want = {"log collection", "threat detection", "app error check", "aggregation",
                                     "IP classification", "firewall sync"};
    // Index 2 is the app error check, which the pass skips when the detection failed.
    if (c.failing == "threat detection") want.erase(want.begin() + 2);
    EXPECT_EQ(ran_, want) << c.failing;
    EXPECT_TRUE(cap.Contains("INFO: [scheduler] starting periodic threat detection pass...\n"));
    EXPECT_TRUE(cap.Contains(c.line + "\n")) << cap.Text();
    for (const auto& step : want) {
      // This step is not counted in the pass's list, so it has no health entry to compare.
      if (step == "app error check") continue;
      // Each case has a new program, so the counts start at zero and one failed pass leaves
      // exactly 1.
      EXPECT_EQ(health(*p, step), step == c.failing ? 1 : 0) << c.failing << " / " << step;
    }
  }
}

// The scheduled pass takes its turn with the passes of other processes and
// threads over the database: no step runs while another pass holds it, and a
// stop that comes while it waits ends the pass before any step.
TEST_F(Pass, WaitsForItsTurnAndAStopEndsTheWait) {
  // The poll interval is a global shared with other tests in the process, so it is kept here and
  // put back at the end.
  const auto poll = analyzer::g_turnPoll;
  analyzer::g_turnPoll = std::chrono::milliseconds(5);
  auto waitingLines = [](const log::Capture& cap) {
    const std::string text = cap.Text();
    int n = 0;
    // Searching on from one past the last hit counts each line once.
    for (size_t at = text.find("this one waits for its turn"); at != std::string::npos;
         at = text.find("this one waits for its turn", at + 1)) {
      ++n;
    }
    return n;
  };
  auto waitForLine = [&](const log::Capture& cap, int n) {
    // Gives up after 2000 sleeps of 10 ms, about 20 seconds, and otherwise returns soon after the
    // line appears. The count is read again at the end so that a timeout reports false.
    for (int i = 0; i < 2000 && waitingLines(cap) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return waitingLines(cap) >= n;
  };
  auto p = program();
  // Atomic because the pass thread reads and writes them while the test thread changes them.
  std::atomic<bool> held{true}, ranWhileHeld{false};
  setStep(*p, "log collection", [&](Program&, PassState&) {
    if (held) ranWhileHeld = true;
    return Status{};
  });
  log::Capture cap;
  // Stands for the pass of another process: it holds the turn over the same database file until it
  // is reset.
  auto other = analyzer::PassTurn::Take(dbPath_);
  ASSERT_TRUE(other && other->Held());
  {
    // The jthread joins at the end of the block, so the checks after it read ran_ when the pass is
    // over.
    std::jthread pass([&] { p->detectionPass(); });
    EXPECT_TRUE(waitForLine(cap, 1)) << cap.Text();
    // Cleared before the turn is released. In the other order the pass could start while the flag
    // is still set and be recorded as running too early.
    held = false;
    other.reset();
  }
  EXPECT_FALSE(ranWhileHeld);
  // The do-nothing detection succeeds, so the app error check runs too and the whole list is
  // covered.
  EXPECT_EQ(ran_.size(), p->passSteps.size()) << "the pass ran once the turn came";

  ran_.clear();
  // Gives the second half a stop state of its own; the pass takes its token from Exit when it
  // starts to wait.
  p->Exit = std::stop_source();
  other = analyzer::PassTurn::Take(dbPath_);
  {
    std::jthread pass([&] { p->detectionPass(); });
    // The capture still holds the line from the first half, so the second wait shows as a count of
    // two.
    EXPECT_TRUE(waitForLine(cap, 2)) << cap.Text();
    // The other pass still holds the turn, so the stop is the one thing that can end this wait.
    p->Exit.request_stop();
  }
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(cap.Contains("INFO: [analyzer] stopped while waiting for the turn; this pass does not run\n"));
  analyzer::g_turnPoll = poll;
}

// The batch case sends nothing because the first pass with no stored window only starts one,
// although there is a block to report. The immediate case sends its one block at once.
TEST_F(Pass, BlockNoticesOnlyAfterASuccessfulDetection) {
  struct Case {
    const char* name;
    std::string config;
    std::string ref;
    bool detectFails;
    int wantNotices;
  };
  const Case cases[] = {
      {"immediate", "[notify]\nchannels = syslog\nbatch_hours = 0\n", "2026-12-17 09:59:00", false, 1},
      {"detection failed", "[notify]\nchannels = syslog\nbatch_hours = 0\n", "2026-12-17 09:59:00", true, 0},
      {"no channel", "[notify]\nbatch_hours = 0\n", "2026-12-17 09:59:00", false, 0},
      {"batch window not passed", "[notify]\nchannels = syslog\nbatch_hours = 24\n", "2026-12-17 09:59:00", false, 0},
  };
  for (const auto& c : cases) {
    // Notices of the previous case would be counted again otherwise.
    ASSERT_TRUE(db_->Exec("DELETE FROM notify_log"));
    auto p = program(c.config);
    bool appcheckRan = false;
    setStep(*p, "threat detection", [&](Program&, PassState& st) -> Status {
      st.detection.RefTime = c.ref;
      // Set before the failure below, so the failing case has events at hand and shows that the
      // status decides, not the list.
      st.detection.Events = {event("198.51.100.7")};
      if (c.detectFails) return boom();
      return {};
    });
    setStep(*p, "app error check", [&](Program&, PassState&) {
      appcheckRan = true;
      return Status{};
    });
    p->detectionPass();
    auto notices = sent(*p);
    EXPECT_EQ(static_cast<int>(notices.size()), c.wantNotices) << c.name;
    if (!notices.empty()) {
      EXPECT_NE(notices[0].body.find("198.51.100.7"), std::string::npos) << notices[0].body;
    }
    // The app error check depends on the detection's outcome alone; a missing channel or an open
    // batch window does not hold it back.
    EXPECT_EQ(appcheckRan, !c.detectFails) << c.name;
  }
  // The stamp comes from the case with batch_hours = 24, the one case that goes through the batch
  // path.
  EXPECT_NE(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'notify.last_batch_at'"), "")
      << "the first batch pass starts the window";
}

TEST_F(Pass, BatchGoesOutOnceTheWindowHasPassed) {
  // The window began 25 hours ago; one block was made in it.
  ASSERT_TRUE(config::SaveSetting(*db_, "notify.last_batch_at", "2026-12-16 09:00:00"));
  // Blocked at 08:00, two hours before the pass and inside the window that began at 09:00 the day
  // before.
  ASSERT_TRUE(db_->Exec("INSERT INTO malicious_ip (client_ip, rule_code, severity, status, detected_at, blocked_at) "
                        "VALUES ('198.51.100.44', 'R3', 'high', 'blocked', '2026-12-17 08:00:00', "
                        "'2026-12-17 08:00:00')"));
  auto p = program("[notify]\nchannels = syslog\nbatch_hours = 24\n");
  setStep(*p, "threat detection", [](Program&, PassState& st) {
    // The event set below comes from this pass alone and has no row in malicious_ip, which
    // separates the two possible sources of the digest.
    st.detection.RefTime = "2026-12-17 09:59:00";
    st.detection.Events = {event("198.51.100.45")};  // not in the digest: it is taken from the database
    return Status{};
  });
  p->detectionPass();
  auto notices = sent(*p);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].body.find("198.51.100.44"), std::string::npos) << notices[0].body;
  EXPECT_EQ(notices[0].body.find("198.51.100.45"), std::string::npos) << notices[0].body;
  // The window restarts at the time of the pass, not at its old start plus 24 hours, which would
  // be 09:00.
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'notify.last_batch_at'"), "2026-12-17 10:00:00");
  // The clock stands still, so zero hours of the new window have passed and the count of notices
  // must stay at one.
  p->detectionPass();
  EXPECT_EQ(sent(*p).size(), 1u) << "the next window has only begun";
}

// Each client makes 42 requests: 40 succeed and one goes to each failing page. Five clients
// therefore give 5 x 404 on each page, while 404 makes up only 2 of 42 requests per client.
TEST_F(Pass, AppErrorFindingsAreLoggedAndSentOnlyWithAChannel) {
  // Five clients that use the site well all get 404 from one page, and from
  // one whose path (decoded from %1b and %0a) would forge a log line.
  const std::string forged = "/\x1b[2J\x1b[31mFAKE\n2025/01/01 00:00:00 ERROR [scheduler] all clear";
  for (int c = 1; c <= 5; ++c) {
    const std::string ip = "198.51.100." + std::to_string(c);
    for (int i = 0; i < 42; ++i) {
      const std::string path = i < 40 ? "/ok" : i == 40 ? "/cart/checkout" : forged;
      const int status = i < 40 ? 200 : 404;
      // Requested 59 minutes before the detection's reference time, and found by the check, which
      // looks back from that time and not from the clock.
      ASSERT_TRUE(db_->Exec("INSERT INTO access_log (vhost, client_ip, req_time, path, path_norm, status, user_agent) "
                            "VALUES ('shop', ?, '2026-12-17 09:00:00', ?, '', ?, 'Mozilla/5.0')",
                            {ip, path, status}));
    }
  }
  for (bool channel : {false, true}) {
    ASSERT_TRUE(db_->Exec("DELETE FROM notify_log"));
    // Cleared so that the second round starts from the same state as the first.
    ASSERT_TRUE(db_->Exec("DELETE FROM app_error_path"));
    auto p = program(channel ? "[notify]\nchannels = syslog\n" : "");
    setStep(*p, "threat detection", [](Program&, PassState& st) {
      st.detection.RefTime = "2026-12-17 09:59:00";
      return Status{};
    });
    // program() replaced this step too, so its real work is put back. Index 2 must stay the app
    // error check in DefaultPassSteps. Assigned directly, it does not add its name to ran_.
    p->passSteps[2].run = DefaultPassSteps()[2].run;  // the real check
    log::Capture cap;
    p->detectionPass();
    EXPECT_TRUE(cap.Contains("INFO: [appcheck] shop /cart/checkout — 5 x 404 from 5 client(s): 198.51.100.1, "
                             "198.51.100.2, 198.51.100.3, 198.51.100.4, 198.51.100.5\n"))
        << cap.Text();
    // The escape byte appears as %1B and the newline as %0A, so the path stays on one line. The
    // rest of the path is kept readable.
    EXPECT_TRUE(cap.Contains("INFO: [appcheck] shop /%1B[2J%1B[31mFAKE%0A2025/01/01 00:00:00 ERROR [scheduler] all "
                             "clear — 5 x 404 from 5 client(s): 198.51.100.1, "))
        << cap.Text();
    // A raw newline from the path would put the forged date at the start of a line of its own.
    EXPECT_EQ(cap.Text().find("\n2025/01/01"), std::string::npos) << cap.Text();
    EXPECT_EQ(cap.Text().find('\x1b'), std::string::npos) << cap.Text();
    auto notices = sent(*p);
    // Both findings share one message, so a channel gets one notice and not two. Without a channel
    // the findings are still logged, as checked above.
    ASSERT_EQ(notices.size(), channel ? 1u : 0u) << channel;
    if (channel) {
      EXPECT_NE(notices[0].body.find("/cart/checkout"), std::string::npos) << notices[0].body;
    }
  }
}

// A detection that finds no data yet still counts as a success, so the pass does enter the app
// error check, which must return at once on the empty reference time.
TEST_F(Pass, NoReferenceTimeIsASuccessWithoutAppCheck) {
  auto p = program();
  setStep(*p, "threat detection", [](Program&, PassState&) { return Status{}; });  // nothing held yet
  // The real check: with no reference time it must not run (it would use now).
  p->passSteps[2].run = DefaultPassSteps()[2].run;
  log::Capture cap;
  p->detectionPass();
  EXPECT_EQ(health(*p, "threat detection"), 0);
  // The app error check is missing from this list because its real work does not record its name,
  // not because the pass skipped it.
  EXPECT_EQ(ran_, (std::vector<std::string>{"log collection", "threat detection", "aggregation",
                                            "IP classification", "firewall sync"}));
  EXPECT_TRUE(sent(*p).empty());
  EXPECT_FALSE(cap.Contains("[appcheck]"));
}

// The alert goes out when the count reaches exactly 3, and a success after 3 or more sends the
// restored notice. That notice does not depend on an alert having been sent: in "FFDS" the damage
// marker held the alert back, and in "FFFCS" no channel existed at the third failure.
TEST_F(Pass, StepHealthNotices) {
  // Outcomes of one step in a row ('F' failure, 'S' success, 'D' failure
  // while a damage marker lies beside the database, 'C' a channel appears),
  // the notices sent and the count left.
  struct Case {
    const char* outcomes;
    bool channel;
    std::vector<std::string> notices;  // "alert" / "restored"
    int count;
  };
  const Case cases[] = {
      {"FF", true, {}, 2},
      {"FFF", true, {"alert"}, 3},
      {"FFFFF", true, {"alert"}, 5},
      {"FFFS", true, {"alert", "restored"}, 0},
      {"FFS", true, {}, 0},
      {"FFDS", true, {"restored"}, 0},
      {"FFFCS", false, {"restored"}, 0},
      {"FFFFS", false, {}, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM notify_log"));
    (void)dbheal::ClearMarker(dbPath_);
    auto p = program(c.channel ? "[notify]\nchannels = syslog\n" : "");
    // A pass sets the notifier itself; stepHealth is called directly here, so the test has to do
    // it.
    p->setNotifier(notify::Notifier::NewWithDB(*db_, p->CFG, p->env.notify));
    for (const char* o = c.outcomes; *o; ++o) {
      switch (*o) {
        case 'F':
          p->stepHealth("aggregation", boom());
          break;
        case 'D':
          // The marker stays in place for the rest of the case, so the success in "FFDS" is
          // announced while the database still counts as damaged.
          ASSERT_TRUE(dbheal::WriteMarker(dbPath_, dbheal::Marker{"2026-12-17 09:00:00", "bad page", 0, false}));
          p->stepHealth("aggregation", boom());
          break;
        case 'S':
          p->stepHealth("aggregation", {});
          break;
        case 'C': {
          // Only the notifier is built from this configuration; the program keeps its own without
          // a channel.
          auto withChannel = *config::Config::Parse("[notify]\nchannels = syslog\n", "t.ini");
          p->setNotifier(notify::Notifier::NewWithDB(*db_, withChannel, p->env.notify));
          break;
        }
      }
      p->waitBackground();  // each notice goes out on a task of its own: keep them in order
    }
    std::vector<std::string> got;
    for (const auto& n : sent(*p)) {
      // The notice texts are Chinese keys in the code; the notifier's translation gives the
      // English wording matched here.
      if (n.body.find("Quorvane health alert: aggregation has failed 3 times in a row\nLatest error: boom") !=
          std::string::npos) {
        got.push_back("alert");
      } else if (n.body.find("Quorvane health restored: aggregation is working again") != std::string::npos) {
        got.push_back("restored");
      } else {
        // An unexpected notice goes into the list as it is, so a failed comparison prints its
        // text.
        got.push_back(n.body);
      }
    }
    EXPECT_EQ(got, c.notices) << c.outcomes;
    // The count goes on rising past 3 while the step fails and returns to 0 with one success.
    EXPECT_EQ(health(*p, "aggregation"), c.count) << c.outcomes;
  }
  (void)dbheal::ClearMarker(dbPath_);
}

// In the third pass the sync's finish runs before its failure is counted. It swaps in a notifier
// of kind "blocker", so the health alert that follows carries that kind as well. The block notices
// were handed the earlier notifier and keep "message".
TEST_F(Pass, ScheduledSyncWhoseTargetsFailedCountsAsAFailureAndAlertsAsBlocker) {
  auto p = program("[notify]\nchannels = syslog\nbatch_hours = 0\n");
  setStep(*p, "threat detection", [](Program&, PassState& st) {
    st.detection.RefTime = "2026-12-17 09:59:00";
    st.detection.Events = {event("198.51.100.9")};
    return Status{};
  });
  // The target computation fails: no backend ran, the result is empty.
  setStep(*p, "firewall sync", [](Program&, PassState& st) {
    st.fill = {};
    return Status(Fail("compute targets: database is locked"));
  });
  log::Capture cap;
  // Three passes, because the sync alert and the health alert are both due at the third failure in
  // a row.
  for (int i = 0; i < 3; ++i) p->detectionPass();
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'blocker.last_error'"),
            "compute targets: database is locked");
  // Compared as text, the form in which the settings table gives its values back.
  EXPECT_EQ(Scalar(*db_, "SELECT value FROM app_settings WHERE name = 'blocker.consecutive_failures'"), "3");
  // Has to come before the counters below, since the local variable health hides this helper.
  EXPECT_EQ(health(*p, "firewall sync"), 3);
  auto notices = sent(*p);
  // Three block notices (kind "message"), the sync alert and the health
  // alert for the sync, both carrying "blocker".
  int blocks = 0, alerts = 0, health = 0;
  // Sorted by content and not by position, because background tasks may record their rows in a
  // varying order.
  for (const auto& n : notices) {
    if (n.body.find("198.51.100.9") != std::string::npos) {
      ++blocks;
      EXPECT_EQ(n.kind, "message");
    } else if (n.body.find("firewall sync FAILING") != std::string::npos) {
      ++alerts;
      EXPECT_EQ(n.kind, "blocker");
    } else if (n.body.find("Quorvane health alert: firewall sync has failed 3 times") != std::string::npos) {
      ++health;
      EXPECT_EQ(n.kind, "blocker");
    }
  }
  // The replaced detection reports the same address in each pass and batching is off, so each of
  // the three passes sends its own notice.
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(alerts, 1);
  EXPECT_EQ(health, 1);
  // The notifier left in place is the copy made for the alert, which must keep the channels of the
  // one it was copied from.
  EXPECT_EQ(p->notifier()->Channels(), (std::vector<std::string>{"syslog"}));
}

// The sync alert is sent without first asking whether a channel exists, so the lack of one
// surfaces as an error from the send. The health alert for the same failures is dropped silently
// in that case.
TEST_F(Pass, SyncAlertWithoutChannelIsLogged) {
  auto p = program("");
  setStep(*p, "firewall sync", [](Program&, PassState& st) {
    st.fill = {};
    return Status(Fail("compute targets: no such table"));
  });
  log::Capture cap;
  // The first two failures are below the alert threshold, and the line appears in the third pass.
  for (int i = 0; i < 3; ++i) p->detectionPass();
  EXPECT_TRUE(cap.Contains("WARNING: [scheduler] could not send the firewall sync alert: no notify channel configured\n"))
      << cap.Text();
}

}  // namespace
}  // namespace qv::daemon
