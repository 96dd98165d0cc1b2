// The service layer on a private copy of the host (tests/hostoverlay.h):
// SysV init for real with a registered stand-in program, systemd, upstart
// and OpenRC through stand-in control tools (tests/standins) on PATH.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/svcctl/internal.h"
#include "internal/svcctl/svcctl.h"
#include "tests/hostoverlay.h"

namespace qv::svcctl {
namespace {

namespace fs = std::filesystem;
using qv::testing::HostOverlay;
using qv::testing::ProcArgs;

const std::string kStandins = QV_STANDINS;

// Words an operator's configuration path may hold, each to arrive whole.
const std::vector<std::string> kOddWords = {
    "/etc/quorvane/quorvane.ini",
    "/srv/my configs/quorvane.ini",
    "/srv/it's \"quoted\"/q.ini",
    "/srv/$HOME/${PATH}/$(id)/`id`/q.ini",
    "/srv/back\\slash/100%/q*.ini",
    "-config",
    "",
};

// What /bin/sh makes of the words: each printed between brackets.
std::string throughShell(const std::string& words) {
  // The words go into the script text unquoted, so sh itself parses them, while the quoted "$w"
  // prints each result without splitting or globbing it again. A word broken in two would show as
  // two bracket pairs.
  auto out = proc::Run({.args = {"/bin/sh", "-c", "for w in " + words + "; do printf '[%s]' \"$w\"; done"}});
  EXPECT_TRUE(out && out->Success());
  return out ? out->out : "";
}

// Builds the text throughShell prints when no word was split, expanded or lost; an empty word
// still counts, as "[]".
std::string bracketed(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

TEST(Quote, ShellWordsReachTheProgramWhole) {
  std::string words;
  // The empty word matters here: without quotes it would vanish from the for list and the output
  // would be one "[]" short.
  for (const auto& w : kOddWords) words += " " + ShellWord(w);
  EXPECT_EQ(throughShell(words), bracketed(kOddWords));
  EXPECT_EQ(ShellWord("/usr/local/bin/quorvane"), "/usr/local/bin/quorvane");
  EXPECT_EQ(ShellWord("run"), "run");
  // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote is
  // added and the quotes are opened again: 'it' then \' then 's'.
  EXPECT_EQ(ShellWord("it's"), "'it'\\''s'");
}

// Doubling is the escape for "$" and "%", a backslash is the one for '"' and "\". A single quote
// passes unchanged, since the word is in double quotes.
TEST(Quote, UnitWordsEscapeWhatSystemdWouldExpand) {
  struct {
    std::string in, want;
  } cases[] = {
      {"run", R"("run")"},
      {"/srv/my configs/q.ini", R"("/srv/my configs/q.ini")"},
      {R"(/srv/it's "q"/a.ini)", R"("/srv/it's \"q\"/a.ini")"},
      {"/srv/$HOME/${X}/q.ini", R"("/srv/$$HOME/$${X}/q.ini")"},
      {R"(/srv/back\slash/100%/q.ini)", R"("/srv/back\\slash/100%%/q.ini")"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitWord(c.in), c.want) << c.in;
}

// Runs without the host copy, so a bad path or argument has to be reported whatever manager the
// host has. The line break in the last case comes back as the two characters \n, which keeps the
// message on one line.
TEST(Setup, RefusesWordsNoManagerCanCarry) {
  struct {
    Config cfg;
    std::string want;
  } cases[] = {
      {{"quorvane", {"run"}}, "the program's own path is not absolute: \"quorvane\""},
      {{"", {"run"}}, "the program's own path is not absolute: \"\""},
      {{"/usr/bin/quorvane", {"run", "-config", "/etc/a\nb.ini"}},
       "the service argument \"/etc/a\\nb.ini\" holds a control character"},
  };
  for (const auto& c : cases) {
    auto svc = New(nullptr, c.cfg);
    ASSERT_FALSE(svc);
    EXPECT_EQ(svc.error().message(), c.want);
  }
}

// The order of calls a program sees under Run.
struct Recorder : Interface {
  std::vector<std::string> calls;
  Status startResult, stopResult;
  // A jthread joins when the Recorder is destroyed, so no signaller outlives its case.
  std::jthread signaller;
  Status Start() override {
    calls.push_back("start");
    // A failed start must not launch the signaller: Run returns without waiting, and a SIGTERM
    // nobody waits for would end the test process.
    if (!startResult) return startResult;
    // Started after Run blocked the stop signals, as the program's own tasks are.
    signaller = std::jthread([] { ::kill(::getpid(), SIGTERM); });
    return {};
  }
  Status Stop() override {
    calls.push_back("stop");
    return stopResult;
  }
};

// Stop's error becomes Run's result, while a failed Start is returned at once and Stop is not
// called, hence the single "start" in the last case.
TEST(Run, StartsWaitsForTheStopSignalAndStops) {
  struct {
    std::string name;
    Status start, stop;
    std::vector<std::string> calls;
    std::string err;
  } cases[] = {
      {"stopped cleanly", {}, {}, {"start", "stop"}, ""},
      {"stop fails", {}, Fail("tasks did not end"), {"start", "stop"}, "tasks did not end"},
      {"start fails", Fail("port taken"), {}, {"start"}, "port taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The service keeps a bare pointer to prog, so prog is declared first and destroyed last.
    Recorder prog;
    prog.startResult = c.start;
    prog.stopResult = c.stop;
    // Run is the same under every manager, and without one.
    auto svc = Standalone(&prog, {"/usr/bin/quorvane", {"run"}});
    auto s = svc->Run();
    EXPECT_EQ(prog.calls, c.calls);
    EXPECT_EQ(ErrText(s), c.err);
  }
  // The signals are no longer blocked once Run has returned.
  sigset_t now;
  // With a null new set the call changes nothing and only reads the calling thread's mask. A
  // SIGTERM still blocked here would show that Run had not restored it.
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_FALSE(sigismember(&now, SIGTERM));
}

// The host copy, starting as a plain SysV host: no systemd, upstart or
// OpenRC, and the stand-ins' records in the scratch folder.
class ServiceHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip has to come first, because it returns from SetUp before the lines below delete
    // system folders by absolute path.
    if (!host_.Ready()) GTEST_SKIP() << host_.Reason();
    for (const char* d : {"/run/systemd/system", "/run/openrc", "/etc/init"}) fs::remove_all(d);
    // Each name first gets a script that fails with 99, so a call a test did not prepare for shows
    // up as an error. Tests replace the ones they need through host_.Tool.
    for (const char* t : {"initctl", "systemctl", "rc-update", "rc-service"}) {
      // A real tool of that name later on PATH must not be reached.
      host_.Write(host_.Bin() + "/" + t, "#!/bin/sh\necho \"real $0 reached\" >&2\nexit 99\n");
      ::chmod((host_.Bin() + "/" + t).c_str(), 0755);
    }
    // A script left in place would count as a registration, so Install would refuse and the status
    // would not be "not installed".
    fs::remove(kInitScript);
    fs::create_directories(state());
    ::setenv("QV_STANDIN_LOG", calls().c_str(), 1);
    ::setenv("QV_STANDIN_STATE", state().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QV_STANDIN_LOG");
    ::unsetenv("QV_STANDIN_STATE");
  }

  std::string calls() const { return host_.Scratch() + "/calls.txt"; }
  std::string state() const { return host_.Scratch() + "/state"; }
  // Returns the recorded calls, one per line and in order, and deletes the record. Splitting an
  // empty text gives one empty string, which is cleared so that no calls compares equal to an
  // empty list.
  std::vector<std::string> takeCalls() {
    std::string text = HostOverlay::Read(calls());
    fs::remove(calls());
    auto lines = Split(TrimSpace(text), "\n");
    if (lines.size() == 1 && lines[0].empty()) lines.clear();
    return lines;
  }
  // ASSERT macros return without a value and so cannot be used in this function. A failure is
  // recorded here and null returned, which is why callers follow with ASSERT_TRUE(svc).
  std::unique_ptr<Service> mustNew(Interface* prog, Config cfg) {
    auto svc = New(prog, std::move(cfg));
    EXPECT_TRUE(svc) << ErrText(svc);
    return svc ? std::move(*svc) : nullptr;
  }
  static void expectRootFile(const std::string& path, mode_t mode) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    EXPECT_EQ(st.st_gid, 0u) << path;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits. The comparison is
    // exact, so 0664 fails where 0644 is wanted.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  static std::string statusLine(Service& s) {
    log::Capture log;
    ReportStatus(s);
    return log.Text();
  }

  HostOverlay host_;
};

TEST_F(ServiceHost, FindsTheManagerTheHostRuns) {
  // The cases overlap on purpose to fix the order of detection: systemd wins although upstart's
  // folder and tool are there too, and either half of upstart alone falls back to SysV.
  struct {
    std::string name;
    std::vector<std::string> dirs;
    bool upstartTool;
    std::string want;  // the manager, or the set-up error
  } cases[] = {
      {"init.d alone", {}, false, "sysv"},
      {"systemd running", {"/run/systemd/system", "/etc/init"}, true, "systemd"},
      {"upstart's initctl and job folder", {"/etc/init"}, true, "upstart"},
      {"a job folder without upstart", {"/etc/init"}, false, "sysv"},
      {"initctl without a job folder", {}, true, "sysv"},
      {"OpenRC running", {"/run/openrc"}, false, "openrc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Markers of the previous case would win over the next one, so all three are cleared.
    // /etc/init.d stays throughout the table and is what makes "sysv" the fallback.
    for (const char* d : {"/run/systemd/system", "/run/openrc", "/etc/init"}) fs::remove_all(d);
    for (const auto& d : c.dirs) fs::create_directories(d);
    if (c.upstartTool) host_.Tool("initctl", kStandins + "/initctl");
    else host_.NoTool("initctl");
    auto svc = New(nullptr, {"/usr/bin/quorvane", {"run"}});
    ASSERT_TRUE(svc) << ErrText(svc);
    EXPECT_EQ((*svc)->Manager(), c.want);
  }
  // With the last fallback gone as well, New has nothing to find and must return kNoManager.
  fs::remove_all("/etc/init.d");
  for (const char* d : {"/run/systemd/system", "/run/openrc", "/etc/init"}) fs::remove_all(d);
  auto none = New(nullptr, {"/usr/bin/quorvane", {"run"}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kNoManager));
  EXPECT_EQ(none.error().message(),
            "no service manager found on this host (looked for systemd, upstart, OpenRC and SysV init)");
  auto standalone = Standalone(nullptr, {"/usr/bin/quorvane", {"run"}});
  for (const char* action : {"start", "stop", "restart", "install", "uninstall"}) {
    // The error may be read only when there is one, so !s is tested before s.error().
    auto s = Control(*standalone, action);
    EXPECT_TRUE(!s && Is(s.error(), kNoManager)) << action;
  }
  EXPECT_EQ(statusLine(*standalone),
            "INFO: service is not running (no service manager found on this host (looked for systemd, upstart, "
            "OpenRC and SysV init))\n");
}

TEST_F(ServiceHost, ActionWordsAndNotInstalled) {
  auto svc = mustNew(nullptr, {"/usr/bin/quorvane", {"run"}});
  ASSERT_TRUE(svc);
  // Nothing is installed here, yet the answer is about the word: an unknown action is refused
  // before the registration matters.
  EXPECT_EQ(ErrText(Control(*svc, "reload")), "unknown action \"reload\" (use start, stop, restart, install or uninstall)");
  // Install is left out, as it is the one action that does not need a registration.
  for (const char* action : {"start", "stop", "restart", "uninstall"}) {
    auto s = Control(*svc, action);
    ASSERT_FALSE(s) << action;
    EXPECT_TRUE(Is(s.error(), kNotInstalled)) << action;
  }
  EXPECT_EQ(statusLine(*svc), "INFO: service is not installed\n");
}

// SysV for real: the script starts the registered program (qv_svc_waiter,
// copied to a path with a blank and a quote) with an odd configuration path,
// under Service::Run of its own.
TEST_F(ServiceHost, SysVStartsTheRegisteredCommandLine) {
  // The blank and the quote in the folder's name make the program's own path need quoting, not
  // just its arguments.
  std::string dir = host_.Scratch() + "/my bin's";
  fs::create_directories(dir);
  std::string exe = dir + "/waiter";
  fs::copy_file(QV_SVC_WAITER, exe);
  Config cfg{exe, {"run", "-config", "/srv/it's \"$HOME\" `id` \\ 100%/q.ini"}};
  auto svc = mustNew(nullptr, cfg);
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->Manager(), "sysv");

  // The streamed part of an assertion is evaluated only when it fails, so the second Install call
  // does not run after a success. The same holds for the repeated Control calls below.
  ASSERT_TRUE(svc->Install()) << ErrText(svc->Install());
  expectRootFile(std::string(kInitScript), 0755);
  // The S link starts the service on entering runlevel 2, the K link stops it on entering runlevel
  // 0, which is the shutdown.
  EXPECT_TRUE(fs::is_symlink("/etc/rc2.d/S01Quorvane")) << "update-rc.d made no start link";
  EXPECT_TRUE(fs::is_symlink("/etc/rc0.d/K01Quorvane")) << "update-rc.d made no stop link";
  EXPECT_EQ(ErrText(svc->Install()), "the service is already installed: /etc/init.d/Quorvane exists");
  EXPECT_EQ(statusLine(*svc), "INFO: service is installed but stopped\n");

  // Reads the pid file anew on each call; std::stoi throws when there is no number in it, which
  // fails the test.
  auto pidNow = [] { return std::stoi(Trimmed(HostOverlay::Read(std::string(kPidFile)))); };
  auto started = Control(*svc, "start");
  ASSERT_TRUE(started) << ErrText(started) << "\n" << HostOverlay::Read(std::string(kLogFile));
  int first = pidNow();
  std::vector<std::string> want = cfg.Arguments;
  // A process's argument list begins with the program itself, so its path goes in front of the
  // configured arguments.
  want.insert(want.begin(), exe);
  EXPECT_EQ(ProcArgs(first), want);
  EXPECT_EQ(statusLine(*svc), "INFO: service is running\n");
  EXPECT_TRUE(Control(*svc, "start")) << "starting a running service is no error";
  // An unchanged pid shows that the second start left the running program alone instead of
  // launching another.
  EXPECT_EQ(pidNow(), first);

  ASSERT_TRUE(Control(*svc, "restart")) << ErrText(Control(*svc, "restart"));
  int second = pidNow();
  EXPECT_NE(second, first);
  // The kernel may hand the old pid to another process, so its existence alone proves nothing. The
  // check fails only if that pid still has the registered command line.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first) + "/cmdline") &&
               ProcArgs(first) == want) << "the first program still runs";
  EXPECT_EQ(ProcArgs(second), want);

  ASSERT_TRUE(Control(*svc, "stop")) << ErrText(Control(*svc, "stop"));
  EXPECT_FALSE(fs::exists(std::string(kPidFile)));
  EXPECT_EQ(statusLine(*svc), "INFO: service is installed but stopped\n");
  // Each run went through Start and, on the script's SIGTERM, Stop.
  EXPECT_EQ(HostOverlay::Read(std::string(kLogFile)), "started\nstopped\nended: ok\nstarted\nstopped\nended: ok\n");

  // A pid file left behind that names somebody else's process: not ours, so
  // not running, and stop leaves that process alone.
  HostOverlay::Write(std::string(kPidFile), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(statusLine(*svc), "INFO: service is installed but stopped\n");
  // The pid is the test's own, so a stop that trusted the file alone would send SIGTERM to this
  // very process.
  EXPECT_TRUE(Control(*svc, "stop"));

  ASSERT_TRUE(Control(*svc, "uninstall")) << ErrText(Control(*svc, "uninstall"));
  EXPECT_FALSE(fs::exists(kInitScript));
  EXPECT_FALSE(fs::is_symlink("/etc/rc2.d/S01Quorvane"));
  EXPECT_EQ(statusLine(*svc), "INFO: service is not installed\n");
}

// /bin/false exits at once with status 1, so a script that reported success as soon as it had
// launched the program would fail here. The registration stays, and the status is "stopped", not
// "not installed".
TEST_F(ServiceHost, SysVStartThatEndsAtOnceFails) {
  Config cfg{"/bin/false", {"run"}};
  auto svc = mustNew(nullptr, cfg);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Install());
  auto s = Control(*svc, "start");
  EXPECT_EQ(ErrText(s), "/etc/init.d/Quorvane start: exit status 1: Unable to start Quorvane; see /var/log/Quorvane.log");
  EXPECT_EQ(statusLine(*svc), "INFO: service is installed but stopped\n");
  ASSERT_TRUE(Control(*svc, "uninstall"));
}

TEST_F(ServiceHost, SystemdUnitCallsAndStatus) {
  // The marker has to exist before New, or the handle would be for SysV.
  fs::create_directories("/run/systemd/system");
  host_.Tool("systemctl", kStandins + "/systemctl");
  Config cfg{"/opt/quorvane 1/quorvane", {"run", "-config", "/srv/it's \"$HOME\" \\ 100%/q.ini"}};
  auto svc = mustNew(nullptr, cfg);
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->Manager(), "systemd");
  EXPECT_EQ(statusLine(*svc), "INFO: service is not installed\n");

  ASSERT_TRUE(Control(*svc, "install")) << ErrText(Control(*svc, "install"));
  expectRootFile(std::string(kSystemdUnit), 0644);
  EXPECT_EQ(HostOverlay::Read(std::string(kSystemdUnit)),
            "# Quorvane Service\n"
            "[Unit]\n"
            "Description=Quorvane Web Console and Periodic Background Threat Protection Service\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/quorvane 1/quorvane\" \"run\" \"-config\" \"/srv/it's \\\"$$HOME\\\" \\\\ 100%%/q.ini\"\n"
            "Restart=always\n"
            "RestartSec=120\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The status line asked for before the install left no entry, so a missing unit is reported
  // without running systemctl.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable Quorvane.service"}));

  struct {
    std::string action, state;  // the action, or a state the test writes
    std::string line;
  } steps[] = {
      {"", "", "INFO: service is installed but stopped\n"},
      {"start", "", "INFO: service is running\n"},
      {"stop", "", "INFO: service is installed but stopped\n"},
      {"restart", "", "INFO: service is running\n"},
      {"", "failed", "INFO: service is installed but stopped\n"},
      {"", "activating", "INFO: service status is unknown\n"},
      {"", "crash", "INFO: service is not running (systemctl is-active Quorvane.service: signal: Killed)\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action + s.state);
    if (!s.action.empty()) {
      ASSERT_TRUE(Control(*svc, s.action)) << ErrText(Control(*svc, s.action));
    }
    if (!s.state.empty()) HostOverlay::Write(state() + "/Quorvane.service", s.state + "\n");
    EXPECT_EQ(statusLine(*svc), s.line);
  }
  // Seven status lines and three actions make ten calls: each status costs one is-active, each
  // action one call of its own.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "systemctl is-active Quorvane.service", "systemctl start Quorvane.service",
                             "systemctl is-active Quorvane.service", "systemctl stop Quorvane.service",
                             "systemctl is-active Quorvane.service", "systemctl restart Quorvane.service",
                             "systemctl is-active Quorvane.service", "systemctl is-active Quorvane.service",
                             "systemctl is-active Quorvane.service", "systemctl is-active Quorvane.service"}));

  HostOverlay::Write(state() + "/fail", "start\n");
  EXPECT_EQ(ErrText(Control(*svc, "start")),
            "systemctl start Quorvane.service: exit status 1: Job for Quorvane.service failed because the control "
            "process exited with error code.");
  fs::remove(state() + "/fail");
  // Drops the refused start from the record, so the next comparison sees the uninstall alone.
  takeCalls();

  ASSERT_TRUE(Control(*svc, "uninstall"));
  EXPECT_FALSE(fs::exists(kSystemdUnit));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"systemctl disable Quorvane.service", "systemctl daemon-reload"}));

  // A refused enable leaves no unit behind, so installing again works.
  HostOverlay::Write(state() + "/fail", "enable\n");
  EXPECT_FALSE(Control(*svc, "install"));
  EXPECT_FALSE(fs::exists(kSystemdUnit));
  fs::remove(state() + "/fail");
  // Install refuses when a unit file exists, so this success also proves that the failed attempt
  // cleaned up.
  ASSERT_TRUE(Control(*svc, "install")) << ErrText(Control(*svc, "install"));
  ASSERT_TRUE(Control(*svc, "uninstall"));
  takeCalls();

  // systemd expands "$" in the arguments but not in the program's path.
  auto dollar = mustNew(nullptr, {"/opt/$q/quorvane", {"run"}});
  ASSERT_TRUE(dollar);
  // New accepts such a path, since other managers can carry it; only the building of the unit
  // refuses, before a file is written.
  EXPECT_EQ(ErrText(dollar->Install()),
            "a systemd unit cannot start a program whose path holds a \"$\": /opt/$q/quorvane");
  EXPECT_FALSE(fs::exists(kSystemdUnit));
}

TEST_F(ServiceHost, UpstartJobAndCalls) {
  fs::create_directories("/etc/init");
  host_.Tool("initctl", kStandins + "/initctl");
  Config cfg{"/opt/quorvane 1/quorvane", {"run", "-config", "/srv/it's \"$HOME\" `id`/q.ini"}};
  auto svc = mustNew(nullptr, cfg);
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->Manager(), "upstart");
  EXPECT_EQ(statusLine(*svc), "INFO: service is not installed\n");

  ASSERT_TRUE(Control(*svc, "install")) << ErrText(Control(*svc, "install"));
  expectRootFile(std::string(kUpstartJob), 0644);
  std::string job = HostOverlay::Read(std::string(kUpstartJob));
  EXPECT_EQ(job,
            "# Quorvane Service\n"
            "description \"Quorvane Web Console and Periodic Background Threat Protection Service\"\n"
            "\n"
            "start on filesystem or runlevel [2345]\n"
            "stop on runlevel [!2345]\n"
            "\n"
            "respawn\n"
            "respawn limit 10 120\n"
            "\n"
            "exec '/opt/quorvane 1/quorvane' run -config '/srv/it'\\''s \"$HOME\" `id`/q.ini'\n");
  // upstart runs that line through /bin/sh: each word arrives whole.
  std::string line = job.substr(job.find("\nexec ") + 6);
  // The final line break would stand before the "; do" in throughShell's loop and make it a syntax
  // error.
  line.pop_back();
  std::vector<std::string> want = cfg.Arguments;
  want.insert(want.begin(), cfg.Executable);
  EXPECT_EQ(throughShell(line), bracketed(want));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"initctl reload-configuration"}));

  EXPECT_EQ(statusLine(*svc), "INFO: service is installed but stopped\n");
  // Restart asks for the status first and uses "start" for a stopped job, "restart" for a running
  // one. The recorded calls below show both pairs.
  ASSERT_TRUE(Control(*svc, "restart")) << "a stopped job is started";
  EXPECT_EQ(statusLine(*svc), "INFO: service is running\n");
  ASSERT_TRUE(Control(*svc, "restart"));
  ASSERT_TRUE(Control(*svc, "stop"));
  EXPECT_EQ(statusLine(*svc), "INFO: service is installed but stopped\n");
  // Unlike the SysV script, upstart reports an error when a stopped job is stopped, and that error
  // is passed on.
  EXPECT_EQ(ErrText(Control(*svc, "stop")), "initctl stop Quorvane: exit status 1: initctl: Unknown instance:");
  ASSERT_TRUE(Control(*svc, "uninstall"));
  EXPECT_FALSE(fs::exists(kUpstartJob));
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "initctl status Quorvane", "initctl status Quorvane", "initctl start Quorvane",
                             "initctl status Quorvane", "initctl status Quorvane", "initctl restart Quorvane",
                             "initctl stop Quorvane", "initctl status Quorvane", "initctl stop Quorvane",
                             "initctl reload-configuration"}));
}

TEST_F(ServiceHost, OpenRCScriptAndCalls) {
  fs::create_directories("/run/openrc");
  host_.Tool("rc-update", kStandins + "/rc-update");
  host_.Tool("rc-service", kStandins + "/rc-service");
  Config cfg{"/opt/quorvane 1/quorvane", {"run", "-config", "/srv/it's \"$HOME\" `id`/q.ini"}};
  auto svc = mustNew(nullptr, cfg);
  ASSERT_TRUE(svc);
  ASSERT_EQ(svc->Manager(), "openrc");

  ASSERT_TRUE(Control(*svc, "install")) << ErrText(Control(*svc, "install"));
  expectRootFile(std::string(kInitScript), 0755);
  std::string script = HostOverlay::Read(std::string(kInitScript));
  // OpenRC and SysV share the path of the script, so its interpreter line is what tells the two
  // apart.
  EXPECT_TRUE(HasPrefix(script, "#!/sbin/openrc-run\n")) << script;
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"rc-update add Quorvane default"}));

  // openrc-run's start: with its helpers stubbed, the words the script hands
  // to start-stop-daemon.
  host_.Write(host_.Bin() + "/start-stop-daemon", "#!/bin/sh\nfor w in \"$@\"; do printf '[%s]' \"$w\"; done\n");
  ::chmod((host_.Bin() + "/start-stop-daemon").c_str(), 0755);
  // The script is sourced, which defines its functions without needing openrc-run. The bare echo
  // puts a line break between the output of start and that of stop.
  auto out = proc::Run(
      {.args = {"/bin/sh", "-c", "ebegin() { :; }; eend() { :; }; . /etc/init.d/Quorvane; start; echo; stop"}});
  ASSERT_TRUE(out && out->Success());
  // The "--" ends start-stop-daemon's own options, so "-config" reaches the program. TERM/30 sends
  // SIGTERM and waits up to 30 seconds for the end.
  EXPECT_EQ(out->out,
            "[--start][--background][--make-pidfile][--pidfile][/var/run/Quorvane.pid][--stdout][/var/log/Quorvane.log]"
            "[--stderr][/var/log/Quorvane.log][--exec][/opt/quorvane 1/quorvane][--]" +
                bracketed(cfg.Arguments) + "\n[--stop][--pidfile][/var/run/Quorvane.pid][--retry][TERM/30]");

  struct {
    std::string action, state, line;
  } steps[] = {
      {"", "", "INFO: service is installed but stopped\n"},
      {"start", "", "INFO: service is running\n"},
      {"stop", "", "INFO: service is installed but stopped\n"},
      {"restart", "", "INFO: service is running\n"},
      {"", "crashed", "INFO: service status is unknown\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.action + s.state);
    if (!s.action.empty()) {
      ASSERT_TRUE(Control(*svc, s.action));
    }
    if (!s.state.empty()) HostOverlay::Write(state() + "/Quorvane", s.state + "\n");
    EXPECT_EQ(statusLine(*svc), s.line);
  }
  ASSERT_TRUE(Control(*svc, "uninstall"));
  EXPECT_FALSE(fs::exists(kInitScript));
  // The start and stop functions run by hand above do not appear, as they went past rc-service.
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{
                             "rc-service Quorvane status", "rc-service Quorvane start", "rc-service Quorvane status",
                             "rc-service Quorvane stop", "rc-service Quorvane status", "rc-service Quorvane restart",
                             "rc-service Quorvane status", "rc-service Quorvane status",
                             "rc-update del Quorvane default"}));
}

}  // namespace
}  // namespace qv::svcctl
