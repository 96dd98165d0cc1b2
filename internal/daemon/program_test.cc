// The service's lifecycle in process: Start runs the start-up steps and the
// first pass at once; Stop lets the pass in progress finish, joins every task
// and only then returns. Run in a fresh network namespace (root), so the
// refresh and lookups that also run at once fail at once instead of waiting on
// the network; time never reaches a timer's moment here.
#include <future>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/blocker/testutil.h"
#include "internal/daemon/daemon.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/syslogsink.h"
#include "internal/syslogsink/testlistener.h"

namespace qv::daemon {
namespace {

using store::testing::Scalar;
using store::testing::TempDir;

// The clocks of the system, whose timers never fire: waits end only on stop.
class stillTimebase : public Timebase {
 public:
  TimePoint Now() override { return qv::Now(); }
  MonoPoint Mono() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::stop_token st, MonoPoint) override {
    std::mutex mu;
    std::unique_lock lock(mu);
    std::condition_variable_any cv;
    cv.wait(lock, st, [] { return false; });
    return false;
  }
};

TEST(Lifecycle, StopLetsThePassInProgressFinishAndJoinsEverything) {
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns.Reason();
  TempDir dir;
  syslogsink::SetSystemPathsForTest({dir.File("no-system-log")});
  syslogsink::testing::Listener listener(dir.File("log"));
  auto db = store::testing::MustOpen(dir.File("q.db"));
  ASSERT_TRUE(db);

  Env env;
  env.time = std::make_shared<stillTimebase>();
  env.echoURL = "http://127.0.0.1:9/";
  env.notify.syslogPaths = {listener.path()};
  auto cfg = *config::Config::Parse("[database]\npath = " + dir.File("q.db") +
                                        "\n[console]\nenabled = false\n[notify]\nchannels = syslog\n",
                                    "t.ini");
  Program p(db.get(), cfg, "1.0.0", env);
  std::mutex mu;
  std::vector<std::string> ran;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  for (auto& s : p.passSteps) {
    s.run = [&, name = s.name](Program&, PassState&) -> Status {
      {
        std::lock_guard lock(mu);
        ran.push_back(name);
      }
      if (name == "log collection") {
        entered.set_value();
        released.wait();
      }
      return {};
    };
  }

  log::Capture cap;
  ASSERT_TRUE(p.Start());
  entered.get_future().wait();  // the first pass runs at once
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    p.Stop();
    stopped = true;
  });
  // Stop waits for the pass in progress.
  EXPECT_FALSE(stopped.load());
  release.set_value();
  stopper.join();

  EXPECT_EQ(ran, (std::vector<std::string>{"log collection", "threat detection", "app error check", "aggregation",
                                           "IP classification", "firewall sync"}))
      << "one whole pass, and no run after the stop";
  const std::string out = cap.Text();
  EXPECT_NE(out.find("INFO: notification dispatcher enabled\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO: local web console disabled ([console] enabled=false); running headless\n"),
            std::string::npos);
  EXPECT_NE(out.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos);
  EXPECT_EQ(Scalar(*db, "SELECT value FROM app_settings WHERE name = 'install.binary_version'"), "1.0.0");
}

}  // namespace
}  // namespace qv::daemon
