// quorvane service end to end, on a private copy of the host
// (tests/hostoverlay.h) with a network namespace of its own: status, the
// missing and unknown actions and the registered command line under systemd
// with the stand-in systemctl; SysV init for real, where the init script
// starts `quorvane run`; and uninstall of that running service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/proc/proc.h"
#include "tests/hostoverlay.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::HostOverlay;
using testing::ProcArgs;

const std::string kBin = QV_QUORVANE_BIN;
const std::string kStandins = QV_SOURCE_DIR "/tests/standins";
const std::string kUnit = "/etc/systemd/system/Quorvane.service";
const std::string kScript = "/etc/init.d/Quorvane";
const std::string kPidFile = "/var/run/Quorvane.pid";

struct Ran {
  int code = -1;
  std::string log;  // standard output and error, the date and time taken off each line
};

// The folder every test works in has an operator's odd name: blanks, quotes
// and "$" in the configuration path.
class ServiceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_.Ready()) GTEST_SKIP() << host_.Reason();
    for (const char* d : {"/run/systemd/system", "/run/openrc", "/etc/init"}) fs::remove_all(d);
    fs::remove(kScript);
    dir_ = host_.Scratch() + "/it's a \"$HOME\" dir";
    ASSERT_TRUE(MkdirAll(dir_ + "/conf"));
    ASSERT_TRUE(MkdirAll(dir_ + "/logs"));
    ASSERT_TRUE(MkdirAll(state()));
    config_ = dir_ + "/conf/quorvane.ini";
    db_ = dir_ + "/db/quorvane.db";
    writeConfig("none");
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
    proc::SetEnv(env_, "QV_STANDIN_LOG", host_.Scratch() + "/calls.txt");
    proc::SetEnv(env_, "QV_STANDIN_STATE", state());
  }

  // The configuration, also in the working directory for commands without
  // -config: the console off, the firewall backend as given.
  void writeConfig(const std::string& backend) {
    ini_ = "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + dir_ + "/logs\n[blocklist]\nbackend = " +
           backend + "\n[console]\nenabled = false\n";
    ASSERT_TRUE(WriteFileAtomic(config_, ini_));
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/quorvane.ini", ini_));
  }

  void TearDown() override {
    // A service still running from a failed test: ended by its own pid.
    if (auto pid = ReadFile(kPidFile)) {
      int n = std::atoi(std::string(TrimSpace(*pid)).c_str());
      if (n > 0 && !ProcArgs(n).empty() && ProcArgs(n)[0] == kBin) ::kill(n, SIGKILL);
    }
  }

  Ran run(std::vector<std::string> args, const std::string& cwd = "") {
    args.insert(args.begin(), kBin);
    return exec(std::move(args), cwd);
  }
  // Runs the program args[0] with the rest.
  Ran exec(std::vector<std::string> args, const std::string& cwd = "") {
    auto r = proc::Run({.args = args, .env = env_, .dir = cwd.empty() ? dir_ : cwd,
                        .timeout = std::chrono::seconds(90), .mergeStderr = true});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_FALSE(r->timedOut);
    return {r->exitCode, testing::Unstamped(r->out)};
  }

  std::string state() const { return host_.Scratch() + "/state"; }
  std::string calls() {
    std::string text = HostOverlay::Read(host_.Scratch() + "/calls.txt");
    fs::remove(host_.Scratch() + "/calls.txt");
    return text;
  }

  HostOverlay host_{true};
  std::string dir_, config_, db_, ini_;
  std::vector<std::string> env_;
};

TEST_F(ServiceCommand, StatusReportsEveryAnswerWithoutADatabase) {
  fs::create_directories("/run/systemd/system");
  host_.Tool("systemctl", kStandins + "/systemctl");
  auto status = [&] { return run({"service", "-config", config_, "status"}); };

  Ran r = status();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.log, "INFO: service is not installed\n");
  EXPECT_FALSE(fs::exists(fs::path(db_).parent_path())) << "status opened or created the database";

  HostOverlay::Write(kUnit, "[Service]\n");
  struct {
    std::string state, line;
  } cases[] = {
      {"inactive", "INFO: service is installed but stopped\n"},
      {"active", "INFO: service is running\n"},
      {"activating", "INFO: service status is unknown\n"},
      {"crash", "INFO: service is not running (systemctl is-active Quorvane.service: signal: Killed)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    HostOverlay::Write(state() + "/Quorvane.service", c.state + "\n");
    r = status();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.log, c.line);
  }
  EXPECT_FALSE(fs::exists(fs::path(db_).parent_path()));

  // No manager at all: set-up fails, even for status.
  fs::remove_all("/run/systemd/system");
  fs::remove_all("/etc/init.d");
  r = status();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log,
            "ERROR: service setup failed: no service manager found on this host (looked for systemd, upstart, OpenRC "
            "and SysV init)\n");
}

TEST_F(ServiceCommand, MissingAndUnknownActions) {
  fs::create_directories("/run/systemd/system");
  host_.Tool("systemctl", kStandins + "/systemctl");

  // The database is opened, created on the way, before the action is missed.
  Ran r = run({"service", "-config", config_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, "ERROR: service command missing action (install/uninstall/start/stop/status)\n");
  EXPECT_TRUE(fs::exists(db_));

  r = run({"service", "-config", config_, "reload"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log,
            "ERROR: service control action 'reload' failed: unknown action \"reload\" (use start, stop, restart, "
            "install or uninstall)\n");
  EXPECT_EQ(calls(), "");
}

// The registered command line under systemd: the configuration file the
// command resolved, as an absolute path.
TEST_F(ServiceCommand, RegistersTheCommandLineWithSystemd) {
  fs::create_directories("/run/systemd/system");
  host_.Tool("systemctl", kStandins + "/systemctl");
  auto execStart = [] {
    for (const auto& line : Split(HostOverlay::Read(kUnit), "\n")) {
      if (HasPrefix(line, "ExecStart=")) return line.substr(10);
    }
    return std::string("<none>");
  };
  // dir_ holds "it's a \"$HOME\" dir": as a systemd word, '"' escaped and "$" doubled.
  const std::string unitDir = "it's a \\\"$$HOME\\\" dir";

  Ran r = run({"service", "-config", "./conf/quorvane.ini", "install"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.log, "INFO: service action 'install' completed successfully\n");
  EXPECT_TRUE(fs::exists(db_)) << "install opens, and so creates, the database first";
  EXPECT_EQ(execStart(), "\"" + kBin + "\" \"run\" \"-config\" \"" + host_.Scratch() + "/" + unitDir +
                             "/conf/quorvane.ini\"");
  EXPECT_EQ(calls(), "systemctl daemon-reload\nsystemctl enable Quorvane.service\n");

  for (const char* action : {"start", "restart", "stop"}) {
    r = run({"service", "-config", config_, action});
    EXPECT_EQ(r.code, 0) << r.log;
    EXPECT_EQ(r.log, std::string("INFO: service action '") + action + "' completed successfully\n");
  }
  EXPECT_EQ(calls(), "systemctl start Quorvane.service\nsystemctl restart Quorvane.service\n"
                     "systemctl stop Quorvane.service\n");

  r = run({"service", "-config", config_, "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log,
            "ERROR: service control action 'install' failed: the service is already installed: "
            "/etc/systemd/system/Quorvane.service exists\n");

  HostOverlay::Write(state() + "/fail", "start\n");
  r = run({"service", "-config", config_, "start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log,
            "ERROR: service control action 'start' failed: systemctl start Quorvane.service: exit status 1: Job for "
            "Quorvane.service failed because the control process exited with error code.\n");
  fs::remove(state() + "/fail");

  ASSERT_EQ(run({"service", "-config", config_, "uninstall"}).code, 0);
  EXPECT_FALSE(fs::exists(kUnit));

  // Without -config before the word the command still resolves a file, and
  // that file is registered: the service manager has neither the operator's
  // environment nor the working folder. The flag after the word is only a
  // positional argument.
  const std::string registered = "\"" + kBin + "\" \"run\" \"-config\" \"" + host_.Scratch() + "/" + unitDir;
  r = run({"service", "install", "-config", "./conf/quorvane.ini"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(execStart(), registered + "/quorvane.ini\"");
  ASSERT_EQ(run({"service", "uninstall"}).code, 0);

  proc::SetEnv(env_, "QUORVANE_CONFIG", "conf/./quorvane.ini");
  r = run({"service", "install"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(execStart(), registered + "/conf/quorvane.ini\"");
}

// SysV for real: the init script starts `quorvane run` with the registered
// arguments, and stop, restart and uninstall work on that process.
TEST_F(ServiceCommand, SysVStartsQuorvaneRun) {
  auto r = run({"service", "-config", config_, "install"});
  ASSERT_EQ(r.code, 0) << r.log;
  struct stat st{};
  ASSERT_EQ(::stat(kScript.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(run({"service", "status"}).log, "INFO: service is installed but stopped\n");

  r = run({"service", "-config", config_, "start"});
  ASSERT_EQ(r.code, 0) << r.log << HostOverlay::Read("/var/log/Quorvane.log");
  EXPECT_EQ(r.log, "INFO: service action 'start' completed successfully\n");
  auto pid = [] { return std::atoi(Trimmed(HostOverlay::Read(kPidFile)).c_str()); };
  int first = pid();
  std::vector<std::string> want = {kBin, "run", "-config", config_};
  EXPECT_EQ(ProcArgs(first), want);
  EXPECT_EQ(run({"service", "status"}).log, "INFO: service is running\n");

  ASSERT_EQ(run({"service", "restart"}).code, 0);
  int second = pid();
  EXPECT_NE(second, first);
  EXPECT_EQ(ProcArgs(second), want);
  EXPECT_EQ(run({"service", "status"}).log, "INFO: service is running\n");

  r = run({"service", "stop"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(ProcArgs(second).empty() || ProcArgs(second) != want) << "the service still runs";
  EXPECT_EQ(run({"service", "status"}).log, "INFO: service is installed but stopped\n");
  // Both ends came through the service layer's stop: the run loop's
  // shutdown, not a kill.
  std::string out = HostOverlay::Read("/var/log/Quorvane.log");
  size_t first_ = out.find("INFO: shutting down Quorvane daemon service...");
  EXPECT_NE(first_, std::string::npos) << out;
  EXPECT_NE(out.find("INFO: shutting down Quorvane daemon service...", first_ + 1), std::string::npos) << out;

  ASSERT_EQ(run({"service", "uninstall"}).code, 0);
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_EQ(run({"service", "status"}).log, "INFO: service is not installed\n");
}

// uninstall in a network namespace of its own, after the service was
// installed and started under SysV and a sync made the nftables table: the
// service is stopped and unregistered, the firewall objects are gone, the
// database and the configuration stay. Run again, it finds nothing to stop
// or unregister and still ends with its closing line and status 0.
TEST_F(ServiceCommand, UninstallRemovesTheServiceAndTheFirewallAndKeepsTheRest) {
  blocker::testing::FreshNetns ns;
  if (!ns.Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns.Reason();
  blocker::testing::IP("link set lo up");
  const std::string ini = "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + dir_ +
                          "/logs\n[blocklist]\nbackend = auto\npublic_ip = 203.0.113.250\n[console]\nenabled = false\n";
  ASSERT_TRUE(WriteFileAtomic(config_, ini));
  auto nftTable = [] {
    auto r = proc::Run({.args = {"nft", "list", "table", "ip", "quorvane"}, .mergeStderr = true});
    return r && r->Success();
  };

  Ran r = run({"block", "-config", config_, "198.51.100.7"});
  ASSERT_EQ(r.code, 0) << r.log;
  ASSERT_TRUE(nftTable());
  ASSERT_EQ(run({"service", "-config", config_, "install"}).code, 0);
  r = run({"service", "-config", config_, "start"});
  ASSERT_EQ(r.code, 0) << r.log << HostOverlay::Read("/var/log/Quorvane.log");
  const int pid = std::atoi(Trimmed(HostOverlay::Read(kPidFile)).c_str());
  const std::vector<std::string> service = {kBin, "run", "-config", config_};
  ASSERT_EQ(ProcArgs(pid), service);

  r = run({"uninstall", "-config", config_});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(HasPrefix(r.log, "INFO unpair: this host is not bound to a hub; nothing to release\n"
                               "INFO service registration removed\n"))
      << r.log;
  EXPECT_NE(r.log.find("INFO [blocker] clearing all firewall rules (backend: nftables)\n"), std::string::npos) << r.log;
  EXPECT_TRUE(HasSuffix(r.log, "\nINFO uninstall complete: service and firewall rules removed; database and config "
                               "kept\n"))
      << r.log;
  EXPECT_NE(ProcArgs(pid), service) << "the service still runs";
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_FALSE(fs::exists(kPidFile));
  EXPECT_FALSE(nftTable());
  EXPECT_EQ(HostOverlay::Read(config_), ini);
  EXPECT_TRUE(fs::exists(db_));
  EXPECT_EQ(run({"query", "-config", config_, "SELECT client_ip FROM malicious_ip"}).code, 0);

  r = run({"uninstall", "-config", config_});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.log.find("INFO service stop: the service is not installed (continuing)\n"
                       "INFO service uninstall: the service is not installed (continuing)\n"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("INFO [blocker] clearing all firewall rules (backend: nftables)\n"), std::string::npos) << r.log;
  EXPECT_TRUE(HasSuffix(r.log, "\nINFO uninstall complete: service and firewall rules removed; database and config "
                               "kept\n"))
      << r.log;
}

// `run` on a host without any service manager (a container whose main
// process it is) still serves, and stops cleanly on SIGTERM; only the
// service actions need a manager.
TEST_F(ServiceCommand, RunNeedsNoServiceManager) {
  fs::remove_all("/etc/init.d");
  Ran r = run({"service", "-config", config_, "install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(HasPrefix(r.log, "ERROR: service setup failed: no service manager found on this host")) << r.log;
  r = exec({"timeout", "--preserve-status", "-s", "TERM", "3", kBin, "run", "-config", config_});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO: shutting down Quorvane daemon service...\n"), std::string::npos) << r.log;
}

}  // namespace
}  // namespace qv
