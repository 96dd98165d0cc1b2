// quorvane service end to end, on a private copy of the host
// (tests/hostoverlay.h): status, the missing and unknown actions and the
// registered command line under systemd with the stand-in systemctl, and
// SysV init for real, where the init script starts `quorvane run`.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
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

std::string unstamped(const std::string& out) {
  std::string log;
  for (const auto& line : Split(out, "\n")) {
    std::string_view l = line;
    if (l.size() >= 20 && l[4] == '/' && l[7] == '/' && l[10] == ' ' && l[13] == ':' && l[19] == ' ') {
      l.remove_prefix(20);
    }
    if (!log.empty()) log += "\n";
    log += l;
  }
  return log;
}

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
    const std::string ini = "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + dir_ +
                            "/logs\n[blocklist]\nbackend = none\n[console]\nenabled = false\n";
    // The same file in the working directory, for commands without -config.
    ASSERT_TRUE(WriteFileAtomic(config_, ini));
    ASSERT_TRUE(WriteFileAtomic(dir_ + "/quorvane.ini", ini));
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
    proc::SetEnv(env_, "QV_STANDIN_LOG", host_.Scratch() + "/calls.txt");
    proc::SetEnv(env_, "QV_STANDIN_STATE", state());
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
    auto r = proc::Run({.args = args, .env = env_, .dir = cwd.empty() ? dir_ : cwd,
                        .timeout = std::chrono::seconds(90), .mergeStderr = true});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    EXPECT_FALSE(r->timedOut);
    return {r->exitCode, unstamped(r->out)};
  }

  std::string state() const { return host_.Scratch() + "/state"; }
  std::string calls() {
    std::string text = HostOverlay::Read(host_.Scratch() + "/calls.txt");
    fs::remove(host_.Scratch() + "/calls.txt");
    return text;
  }

  HostOverlay host_;
  std::string dir_, config_, db_;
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

// The registered command line under systemd: "-config" before the action
// word registers the absolute path, after it "run" alone.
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

  // The flag after the word is a positional argument: "run" alone; the
  // configuration is found in the working directory.
  r = run({"service", "install", "-config", "./conf/quorvane.ini"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(execStart(), "\"" + kBin + "\" \"run\"");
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
  if (r.code != 0 && HostOverlay::Read("/var/log/Quorvane.log").find("ERROR run: not available in this build yet") !=
                         std::string::npos) {
    // The script did start `quorvane run` with the registered configuration
    // path: its recovery step ran on that configuration's database.
    EXPECT_TRUE(fs::exists(db_) || fs::exists(fs::path(db_).parent_path()));
    EXPECT_EQ(run({"service", "uninstall"}).code, 0);
    GTEST_SKIP() << "`quorvane run` is not in this build yet; it ended at once";
  }
  ASSERT_EQ(r.code, 0) << r.log << HostOverlay::Read("/var/log/Quorvane.log");
  EXPECT_EQ(r.log, "INFO: service action 'start' completed successfully\n");
  auto pid = [] { return std::atoi(std::string(TrimSpace(HostOverlay::Read(kPidFile))).c_str()); };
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

  ASSERT_EQ(run({"service", "uninstall"}).code, 0);
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_EQ(run({"service", "status"}).log, "INFO: service is not installed\n");
}

}  // namespace
}  // namespace qv
