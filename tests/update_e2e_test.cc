// quorvane update end to end on a private copy of the host
// (tests/hostoverlay.h: root, its own mount and network namespaces, and here
// a cgroup namespace of its own, so that leaving control groups moves
// nothing): test builds of the program that trust the tests' release key
// update themselves from the stand-in hub's release folder, under SysV init
// for real; notices reach a syslog listener on the private /run.
#include <fcntl.h>
#include <sched.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/httpc/httpc.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"
#include "internal/syslogsink/testlistener.h"
#include "internal/updater/updater.h"
#include "tests/command.h"
#include "tests/hostoverlay.h"
#include "tests/http/server.h"
#include "tests/hub/hub.h"
#include "tests/release.h"
#include "tests/service.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostOverlay;
using testing::ProcArgs;

const std::string kOld = QV_TESTKEY_BIN;         // 0.1.0, no build revision
const std::string kR7725 = QV_TESTKEY_R7725_BIN;  // 1.0.42 (r7725)
const std::string kR7731 = QV_TESTKEY_R7731_BIN;  // 1.0.42 (r7731)
const std::string kPidFile = "/var/run/Quorvane.pid";

using testing::Ran;

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

int freePort() {
  httptest::Server probe("");
  std::string url = httptest::Server::ClosedURL();
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

updater::Platform signedEntry(const std::string& url, std::string_view content) {
  return testing::SignedRelease(url, content);
}

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_.Ready()) GTEST_SKIP() << host_.Reason();
    if (std::string why = testing::SysVUpdateHost(); !why.empty()) GTEST_SKIP() << why;
    app_ = host_.Scratch() + "/app";
    exe_ = app_ + "/quorvane";
    ASSERT_TRUE(MkdirAll(app_));
    ASSERT_TRUE(MkdirAll(host_.Scratch() + "/logs"));
    ASSERT_TRUE(MkdirAll(host_.Scratch() + "/builds"));
    config_ = host_.Scratch() + "/quorvane.ini";
    db_ = host_.Scratch() + "/db/quorvane.db";
    hub_ = std::make_unique<hubtest::Hub>(host_.Scratch() + "/hub");
    ASSERT_TRUE(hub_->ok());
    ASSERT_TRUE(MkdirAll(releases()));
    syslog_ = std::make_unique<syslogsink::testing::Listener>("/run/syslog");
    ASSERT_TRUE(syslog_->ok());
    console_ = "127.0.0.1:" + std::to_string(freePort());
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    proc::SetEnv(env_, "TZ", "UTC");
  }
  void TearDown() override {
    if (!host_.Ready()) return;
    if (int pid = servicePid(); pid > 0 && !ProcArgs(pid).empty() && ProcArgs(pid)[0] == exe_) ::kill(pid, SIGKILL);
  }

  std::string releases() const { return hub_->FilesDir() + "/releases"; }

  std::string stripped(const std::string& build) { return testing::StrippedBuild(host_.Scratch() + "/builds", build); }
  // Puts a build in place as the installed executable, with a database.
  void install(const std::string& build, const std::string& extra = "") {
    ASSERT_TRUE(updater::copyFile(stripped(build), exe_));
    ::chmod(exe_.c_str(), 0755);
    writeConfig(extra);
    ASSERT_EQ(run({"initdb", "-config", config_}).code, 0);
  }
  void writeConfig(const std::string& extra, bool withURL = true) {
    std::string ini = "[database]\npath = " + db_ + "\n[collector]\nlog_dir = " + host_.Scratch() +
                      "/logs\n[blocklist]\nbackend = none\n[web]\nlisten_addr = " + console_ +
                      "\n[notify]\nchannels = syslog\n" + extra;
    if (withURL) ini += "\n[update]\nurl = " + hub_->URL() + "/releases/\n";
    ASSERT_TRUE(WriteFileAtomic(config_, ini, 0600));
  }
  void publish(const std::string& version, const std::string& rev, const std::string& file,
               std::optional<updater::Platform> entry = std::nullopt) {
    testing::PublishRelease(releases(), version, rev, file, entry);
  }

  Ran run(std::vector<std::string> args, std::chrono::seconds limit = 240s) {
    args.insert(args.begin(), exe_);
    return testing::RunLogged(args, env_, app_, limit);
  }
  Ran update(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"update", "-config", config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  // The settings row, "" when absent.
  std::string setting(const std::string& name) {
    auto db = store::OpenReadOnly(db_, 1);
    return config::SettingRow(db.get(), name).value_or("");
  }
  void setSetting(const std::string& name, const std::string& value) {
    auto db = store::OpenWritableNoMigrate(db_);
    ASSERT_TRUE(config::SaveSetting(*db, name, value));
  }
  void markUpdating() { setSetting("update.in_progress", "1.0.43 " + std::to_string(std::time(nullptr))); }

  int servicePid() { return std::atoi(Trimmed(slurp(kPidFile)).c_str()); }
  // Installs and starts the service under SysV and waits for its console.
  void startService() {
    ASSERT_EQ(run({"service", "-config", config_, "install"}).code, 0);
    Ran r = run({"service", "-config", config_, "start"});
    ASSERT_EQ(r.code, 0) << r.log << slurp("/var/log/Quorvane.log");
    ASSERT_TRUE(consoleAnswers(60s)) << slurp("/var/log/Quorvane.log");
  }
  bool consoleAnswers(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      httpc::Options o;
      o.timeout = 2s;
      if (httpc::Get("http://" + console_ + "/login", o)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // The running service's executable and its version line.
  std::pair<std::string, std::string> serviceBuild() {
    int pid = servicePid();
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    return {exe, Trimmed(run({"version"}).log)};
  }
  // The notices sent, one message each: the text after the host line, its
  // lines joined by " | " as the syslog channel writes them.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& rec : syslog_->Drain()) {
      std::string m = syslogsink::testing::MessageOf(rec);
      if (size_t at = m.find("Quorvane"); at != std::string::npos) out.push_back(m.substr(at));
    }
    return out;
  }
  // `update` started detached, its output going to updateOut(); its process
  // id, or 0 when it could not start.
  std::string updateOut() const { return host_.Scratch() + "/update.out"; }
  pid_t startUpdate() {
    int fd = ::open(updateOut().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    auto pid = proc::StartDetached({.args = {exe_, "update", "-config", config_}, .env = env_, .dir = app_,
                                    .outFd = fd, .errFd = fd});
    ::close(fd);
    EXPECT_TRUE(pid) << ErrText(pid);
    return pid.value_or(0);
  }
  // Whether the detached update's output holds text within two minutes.
  bool updateSaid(std::string_view text) {
    for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
      if (slurp(updateOut()).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What lies beside the executable besides it, its backup and its lock.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_)) {
      std::string n = e.path().filename().string();
      if (n != "quorvane" && n != "quorvane.bak" && n != "quorvane.update.lock") out.push_back(n);
    }
    return out;
  }

  HostOverlay host_{true};
  std::unique_ptr<hubtest::Hub> hub_;
  std::unique_ptr<syslogsink::testing::Listener> syslog_;
  std::string app_, exe_, config_, db_, console_;
  std::vector<std::string> env_;
};

TEST_F(UpdateE2E, ANewerBuildOfTheSameVersionReplacesTheRunningService) {
  install(kR7725);
  startService();
  const int before = servicePid();
  publish("1.0.42", "r7731", stripped(kR7731));
  markUpdating();

  Ran r = update();
  ASSERT_EQ(r.code, 0) << r.log << slurp("/var/log/Quorvane.log");
  for (const char* line : {
           "INFO [updater] same version 1.0.42, newer build (r7725 -> r7731); downloading...\n"
           "INFO [updater] new version 1.0.42 available (current 1.0.42); downloading...\n"
           "INFO [updater] verified new binary (sha256 + Ed25519)\n",
           "INFO update: the installed binary reports 1.0.42 (r7731); restarting the service and running the health "
           "check...\n",
           "INFO update: updated and health check passed -> 1.0.42 (r7731)\n",
       }) {
    EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
  }
  EXPECT_EQ(slurp(exe_), slurp(stripped(kR7731)));
  EXPECT_EQ(slurp(exe_ + ".bak"), slurp(stripped(kR7725)));
  EXPECT_NE(servicePid(), before);
  EXPECT_EQ(serviceBuild(), std::make_pair(exe_, std::string("quorvane 1.0.42 (r7731)")));
  EXPECT_TRUE(consoleAnswers(10s));
  EXPECT_EQ(notices(), std::vector<std::string>{"Quorvane updated itself: 1.0.42 (r7725) → 1.0.42 (r7731). The "
                                                "service restarted and passed its checks."});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The restarted service's console retires the cover when it is built.
  EXPECT_EQ(setting("update.in_progress"), "");
}

TEST_F(UpdateE2E, ABuildReportingAnotherVersionGoesBackBeforeTheStart) {
  install(kR7725, "[console]\nlang = zh-TW\n");
  startService();
  publish("1.0.43", "r7740", stripped(kR7731));

  Ran r = update();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.log.find("ERROR update: the installed binary reports \"quorvane 1.0.42 (r7731)\", not 1.0.43 (r7740)\n"
                       "ERROR update: rolled back to 1.0.42; the new build did not pass its checks\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("restarting the service"), std::string::npos) << r.log;
  EXPECT_EQ(slurp(exe_), slurp(stripped(kR7725)));
  EXPECT_TRUE(consoleAnswers(30s));
  EXPECT_EQ(serviceBuild(), std::make_pair(exe_, std::string("quorvane 1.0.42 (r7725)")));
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "Quorvane 更新到 1.0.43 沒有成功，已經自動退回 1.0.42。這台主機仍受保護，但停留在舊版。 | "
                           "原因：換上去的程式回報的版本不是預期的那一版。"});
}

TEST_F(UpdateE2E, AConsoleThatNeverAnswersGoesBackAfterTenTries) {
  install(kR7725);
  startService();
  // Reports the wanted version, then never serves.
  const std::string script = host_.Scratch() + "/silent";
  ASSERT_TRUE(WriteFileAtomic(script,
                              "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'quorvane 1.0.43 (r7740)'; exit 0; fi\n"
                              "exec sleep 600\n",
                              0755));
  publish("1.0.43", "r7740", script);

  Ran r = update();
  EXPECT_EQ(r.code, 1);
  for (const char* line : {"INFO update: the installed binary reports 1.0.43; restarting the service and running the "
                           "health check...\n",
                           "ERROR update: health check failed; rolling back to the previous version...\n"}) {
    EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
  }
  EXPECT_NE(r.log.find("ERROR update: rolled back to 1.0.42; the new build did not pass its checks\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(slurp(exe_), slurp(stripped(kR7725)));
  EXPECT_TRUE(consoleAnswers(30s));
  EXPECT_EQ(serviceBuild(), std::make_pair(exe_, std::string("quorvane 1.0.42 (r7725)")));
  EXPECT_EQ(notices(), std::vector<std::string>{
                           "Quorvane's update to 1.0.43 did not succeed and was rolled back to 1.0.42. This host is "
                           "still protected, but stays on the older version. | "
                           "Reason: the new version started but did not pass the health check."});
}

// Failures before anything changed: status 1, the reason recorded, the
// cover cleared, the executable untouched, nothing left beside it and no
// service touched.
TEST_F(UpdateE2E, NothingChangesWhenTheReleaseCannotBeStaged) {
  install(kOld);
  const std::string good = stripped(kR7731);
  const std::string bad = host_.Scratch() + "/tampered";
  ASSERT_TRUE(WriteFileAtomic(bad, slurp(good) + "x", 0755));
  const std::string key(updater::PlatformKey());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;  // the line, after "ERROR update: "
  } cases[] = {
      {"package host", [&] { ASSERT_TRUE(MkdirAll("/var/packages/Quorvane")); ASSERT_TRUE(WriteFileAtomic("/var/packages/Quorvane/INFO", "package=\"Quorvane\"\n")); },
       "this host runs the Synology package, where the binary must not be replaced on its own (the Package Center "
       "version would no longer match, and the next package operation would undo it). Use: quorvane update-spk"},
      {"no URL", [&] { writeConfig("", false); }, "[update] url is not set — put the update source URL in quorvane.ini"},
      {"manifest status", [&] { hub_->Script(R"({"routes": {"GET /releases/latest.json": {"status": 500}}})"); },
       "fetch manifest: HTTP 500"},
      {"manifest JSON", [&] { ASSERT_TRUE(WriteFileAtomic(releases() + "/latest.json", "{\"version\": ")); },
       "parse manifest: "},
      {"empty version", [&] { publish("", "", good); }, "manifest has empty version"},
      {"older", [&] { publish("0.0.9", "", good); },
       "update source offers 0.0.9 which is OLDER than the installed 0.1.0; refusing to downgrade (re-run with "
       "-allow-downgrade to override)"},
      {"other scheme", [&] { publish("r7800-20261201", "", good); },
       "update source offers \"r7800-20261201\", which has no comparable ordering with the installed \"0.1.0\" "
       "(different version schemes); refusing to swap the binary (re-run with -allow-downgrade to override)"},
      {"no artifact", [&] { ASSERT_TRUE(WriteFileAtomic(releases() + "/latest.json", R"({"version": "1.0.42", "platforms": {"linux-mips": {}}})")); },
       "manifest has no artifact for " + key},
      {"download status", [&] { publish("1.0.42", "", "", updater::Platform{"missing", "00", "00"}); },
       "download: HTTP 404"},
      {"digest", [&] { publish("1.0.42", "", bad, signedEntry("quorvane-1.0.42-", slurp(good))); },
       "sha256 mismatch — download corrupt or tampered"},
      {"signature", [&] {
         auto e = signedEntry("quorvane-1.0.42-", slurp(good));
         e.Sig = signedEntry("x", "other").Sig;
         publish("1.0.42", "", good, e);
       },
       "Ed25519 signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig("");
    hub_->Script("");
    fs::remove_all("/var/packages");
    c.arrange();
    markUpdating();
    Ran r = update();
    EXPECT_EQ(r.code, 1);
    const std::string line = "ERROR update: " + c.want;
    EXPECT_NE(r.log.find(line), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("service"), std::string::npos) << r.log;
    EXPECT_NE(setting("update.last_attempt_error").find(" " + line), std::string::npos)
        << setting("update.last_attempt_error");
    EXPECT_EQ(setting("update.in_progress"), "");
    EXPECT_EQ(slurp(exe_), slurp(stripped(kOld)));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(FileExists(exe_ + ".bak"));
  }
  fs::remove_all("/var/packages");
}

TEST_F(UpdateE2E, UpToDateTouchesNothing) {
  install(kR7725);
  ASSERT_EQ(run({"service", "-config", config_, "install"}).code, 0);
  publish("v1.0.42.0", "r7725", stripped(kR7725));
  markUpdating();
  Ran r = update();
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_EQ(r.log,
            "INFO [updater] already up to date (1.0.42, build r7725)\n"
            "INFO update: already on the latest version (1.0.42, build r7725)\n");
  EXPECT_EQ(setting("update.in_progress"), "");
  EXPECT_EQ(setting("update.last_attempt_error"), "");
  EXPECT_EQ(hub_->Requests("/releases/quorvane-v1.0.42.0-r7725").size(), 0u);
  EXPECT_EQ(slurp(kPidFile), "<missing>");  // never started
}

// Without a service manager and with the console off, the downgrade asked
// for is installed after its warning; nothing restarted the service, and
// the command and its notice say so rather than claim a passed check.
TEST_F(UpdateE2E, AllowDowngradeWarnsAndInstalls) {
  fs::remove_all("/etc/init.d");
  install(kR7731, "[console]\nenabled = false\n");
  publish("0.1.0", "", stripped(kOld));
  Ran r = update({"-allow-downgrade"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("WARNING [updater] installing 0.1.0 over 1.0.42 because -allow-downgrade was given\n"
                       "INFO [updater] new version 0.1.0 available (current 1.0.42); downloading...\n"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("WARNING update: the executable was replaced (1.0.42 -> 0.1.0), but no service manager "
                       "restarted the service: a service still running keeps 1.0.42 until it is restarted by hand\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(r.log.find("health check passed"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("restarting the service"), std::string::npos) << r.log;
  EXPECT_EQ(notices(), std::vector<std::string>{"Quorvane replaced its executable: 1.0.42 → 0.1.0, but no service "
                                                "manager restarted the service; a service still running stays on "
                                                "1.0.42 until someone restarts it by hand."});
  EXPECT_EQ(slurp(exe_), slurp(stripped(kOld)));
  EXPECT_EQ(slurp(exe_ + ".bak"), slurp(stripped(kR7731)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// SysV init is there but no service is registered: that is no service
// manager either. The build is replaced with the warning that nothing
// restarted it, no health check blames the new build, and the update's
// marker never says that it stopped a service.
TEST_F(UpdateE2E, AServiceManagerWithoutTheServiceIsNoServiceManager) {
  ASSERT_TRUE(fs::is_directory("/etc/init.d"));
  ASSERT_FALSE(fs::exists("/etc/init.d/Quorvane"));
  install(kOld);
  publish("1.0.42", "r7731", stripped(kR7731));
  Ran r = update();
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_NE(r.log.find("INFO update: service stop: the service is not installed (continuing)\n"), std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("WARNING update: the executable was replaced (0.1.0 -> 1.0.42), but no service manager "
                       "restarted the service: a service still running keeps 0.1.0 until it is restarted by hand\n"),
            std::string::npos)
      << r.log;
  for (const char* absent : {"health check", "rolled back", "ERROR"}) {
    EXPECT_EQ(r.log.find(absent), std::string::npos) << absent << "\n" << r.log;
  }
  EXPECT_EQ(slurp(exe_), slurp(stripped(kR7731)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // The marker, looked at while the update waits after the stop it could
  // not make (the process is held still for the look).
  install(kOld);
  const pid_t pid = startUpdate();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(updateSaid("INFO update: service stop: the service is not installed (continuing)"))
      << slurp(updateOut());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string marker = slurp(exe_ + ".updating");
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_EQ(marker, "service=untouched\n");
  ASSERT_TRUE(updateSaid("WARNING update: the executable was replaced")) << slurp(updateOut());
  for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(pid, 0), 0) << "the update still runs\n" << slurp(updateOut());
}

// An update killed at one of its steps: the next start of the program
// finds it by its marker, starts the service again when the update had
// stopped it, and removes what the update left beside the executable.
class KilledUpdateE2E : public UpdateE2E, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(KilledUpdateE2E, TheNextStartPutsThingsInOrder) {
  const auto [line, afterMs] = GetParam();
  install(kR7725);
  startService();
  // A slow download keeps the staged file there long enough to be killed on.
  publish("1.0.42", "r7731", stripped(kR7731));
  hub_->Script(R"({"routes": {"GET /releases/quorvane-1.0.42-r7731": {"delay": 2}}})");
  const std::string out = updateOut();
  const pid_t pid = startUpdate();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(updateSaid(line)) << slurp(out);
  std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);

  // Any start of the program puts things in order: here the version
  // command, or the service when the killed update had already asked the
  // service manager to start it (its start can come first).
  Ran r = run({"version"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(consoleAnswers(60s)) << "the service is down after the start\n" << slurp(out) << r.log;
  // Read once the console answers: a service that took the lock first (the
  // version command then says nothing) has written its line before it
  // listens.
  const std::string serviceLog = slurp("/var/log/Quorvane.log");
  EXPECT_NE((r.log + serviceLog).find("WARNING update: an update of " + exe_ + " was interrupted; putting things in order\n"),
            std::string::npos)
      << slurp(out) << "\n---\n" << r.log << "\n--- service\n" << serviceLog;
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << slurp(out);
  std::string now = Trimmed(run({"version"}).log);
  EXPECT_TRUE(now == "quorvane 1.0.42 (r7725)" || now == "quorvane 1.0.42 (r7731)") << now;
}

INSTANTIATE_TEST_SUITE_P(Steps, KilledUpdateE2E,
                         ::testing::Values(std::make_pair("INFO [updater] new version 1.0.42 available", 500),
                                           std::make_pair("INFO [updater] verified new binary", 600),
                                           std::make_pair("INFO [updater] verified new binary", 1800),
                                           std::make_pair("INFO update: the installed binary reports", 0)));

// A password in [update] url stays out of the log, the recorded reason
// (shown on the update centre) and every error; plain http to another host
// is refused before anything is asked.
TEST_F(UpdateE2E, APasswordInTheUpdateAddressIsNeverWritten) {
  install(kR7725);
  const std::string closed = httptest::Server::ClosedURL();
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://quorvane:s3cr3t-pw@" + closed.substr(7) + "releases",
       "ERROR update: fetch manifest: get " + closed + "releases/latest.json: connection refused"},
      {"http://quorvane:s3cr3t-pw@updates.example/releases",
       "ERROR update: fetch manifest: refusing update address http://updates.example/releases/latest.json: it must "
       "begin with https:// (plain http:// only to this machine)"},
  };
  for (const auto& c : cases) {
    writeConfig("[update]\nurl = " + c.url + "\n", false);
    Ran r = update();
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_NE(r.log.find(c.want), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("s3cr3t"), std::string::npos) << r.log;
    const std::string recorded = setting("update.last_attempt_error");
    EXPECT_NE(recorded.find(c.want), std::string::npos) << recorded;
    EXPECT_EQ(recorded.find("s3cr3t"), std::string::npos) << recorded;
  }
  EXPECT_EQ(slurp(exe_), slurp(stripped(kR7725)));
}

// A second update while one runs ends at once and leaves the markers alone.
TEST_F(UpdateE2E, OneUpdateAtATime) {
  install(kOld);
  publish("1.0.42", "r7731", stripped(kR7731));
  markUpdating();
  const std::string marker = setting("update.in_progress");
  int fd = ::open((exe_ + ".update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Ran r = update();
  ::close(fd);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.log, "ERROR update: another update of " + exe_ + " is running\n");
  EXPECT_EQ(setting("update.in_progress"), marker);
  EXPECT_EQ(setting("update.last_attempt_error"), "");
  EXPECT_EQ(slurp(exe_), slurp(stripped(kOld)));
  EXPECT_EQ(hub_->Requests().size(), 0u);
}

// Without a service manager nothing stops the old console: the update
// refuses to swap rather than pass a health check on the old build.
TEST_F(UpdateE2E, AConsoleStillAnsweringAfterTheStopBlocksTheSwap) {
  fs::remove_all("/etc/init.d");
  install(kOld);
  testing::Service old({exe_, "run", "-config", config_});
  ASSERT_TRUE(consoleAnswers(60s)) << old.Output();
  publish("1.0.42", "r7731", stripped(kR7731));
  markUpdating();
  Ran r = update();
  EXPECT_EQ(r.code, 1);
  const std::string line = "ERROR update: the console on " + console_ +
                           " still answers after the service stop, so the running build cannot be replaced safely; "
                           "nothing was changed";
  EXPECT_NE(r.log.find(line + "\n"), std::string::npos) << r.log;
  EXPECT_NE(setting("update.last_attempt_error").find(line), std::string::npos);
  EXPECT_EQ(setting("update.in_progress"), "");
  EXPECT_EQ(slurp(exe_), slurp(stripped(kOld)));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Another process holds the console's port (any local user may listen
// there): it keeps no update from its swap, and its answers do not pass
// the health check of a new build whose console never came up.
TEST_F(UpdateE2E, APortSquatterNeitherBlocksNorPassesTheHealthCheck) {
  httptest::Server squatter(404, "not the console");
  ASSERT_TRUE(squatter.ok());
  console_ = squatter.URL().substr(7, squatter.URL().size() - 8);
  install(kR7725);
  ASSERT_EQ(run({"service", "-config", config_, "install"}).code, 0);
  publish("1.0.42", "r7731", stripped(kR7731));
  Ran r = update();
  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_EQ(r.log.find("still answers after the service stop"), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("INFO update: the installed binary reports 1.0.42 (r7731); restarting the service"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("ERROR update: health check failed; rolling back to the previous version...\n"),
            std::string::npos)
      << r.log;
  EXPECT_EQ(slurp(exe_), slurp(stripped(kR7725)));
  EXPECT_GT(squatter.Requests(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// One control-group hierarchy this test process is in: where its group
// lies, and the test's own group made inside it.
struct Hierarchy {
  std::string mount, group;
};

// The first controller hierarchy, the first named one and the unified one
// that this process is in, each with a fresh group of the test's own made
// below the process's current group (so nothing ever leaves it).
std::vector<Hierarchy> makeTestGroups(const std::string& name) {
  std::vector<Hierarchy> out;
  bool ctl = false, named = false;
  for (const auto& line : Split(slurp("/proc/self/cgroup"), "\n")) {
    auto parts = Split(line, ":");
    if (parts.size() < 3) continue;
    std::string mount;
    if (parts[1].empty()) {
      for (std::string m : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) {
        if (FileExists(m + "/cgroup.procs")) {
          mount = m;
          break;
        }
      }
    } else if (parts[1].starts_with("name=") ? !named : !ctl) {
      mount = "/sys/fs/cgroup/" + (parts[1].starts_with("name=") ? parts[1].substr(5)
                                                                  : parts[1].substr(0, parts[1].find(',')));
    }
    if (mount.empty() || !FileExists(mount + "/cgroup.procs")) continue;
    std::string rel = parts[2] == "/" ? "" : parts[2];
    Hierarchy h{mount, mount + rel + "/" + name};
    if (!MkdirAll(h.group + "/child")) continue;
    (parts[1].starts_with("name=") ? named : ctl) = true;
    out.push_back(h);
  }
  return out;
}

// Another build renamed over a running program's executable: the disk
// check names the build now on disk (so the update action can say to
// restart the service), and an update is still handed to the file at the
// path the program was installed at.
TEST(RunningProgram, KeepsItsPathWhenAnotherBuildIsRenamedOverIt) {
  store::testing::TempDir dir;
  const std::string exe = dir.File("quorvane"), gate = dir.File("gate");
  ASSERT_TRUE(updater::copyFile(QV_SPAWNPARENT_BIN, exe));
  ::chmod(exe.c_str(), 0755);
  testing::Service running({exe, "-swapped", "1.0.42", "r7725", gate, dir.File("missing.ini")});
  ASSERT_TRUE(running.started());
  // The program runs, its path read, before the other build comes.
  ASSERT_TRUE(running.WaitFor("waiting\n", 1, 60s)) << running.Output();
  ASSERT_TRUE(updater::copyFile(kR7731, dir.File("next")));
  ::chmod(dir.File("next").c_str(), 0755);
  ASSERT_EQ(::rename(dir.File("next").c_str(), exe.c_str()), 0);
  testing::PrivateMounts::Write(gate, "");
  ASSERT_TRUE(running.WaitFor("spawn: ", 1, 60s)) << running.Output();
  const auto code = running.WaitExit(60s);
  const std::string out = running.Output();
  ASSERT_TRUE(code) << out;
  EXPECT_EQ(*code, 0) << out;
  EXPECT_NE(out.find("disk: matches=0 line=quorvane 1.0.42 (r7731) err=\n"), std::string::npos) << out;
  EXPECT_NE(out.find("spawn: ok\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("deleted"), std::string::npos) << out;
}

// The child that runs an update outlives the service that started it: the
// stand-in service sits in control groups and a process group of the test's
// own, both killed (as a service manager stops a service) while the child
// waits for the manifest; the child still finishes its run.
TEST(UpdateChild, OutlivesTheServiceThatStartedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for control groups and a cgroup namespace";
  store::testing::TempDir dir;
  const std::string name = "qv-update-e2e-" + std::to_string(getpid());
  std::vector<Hierarchy> groups = makeTestGroups(name);
  struct Cleanup {
    std::vector<Hierarchy>& g;
    ~Cleanup() {
      for (const auto& h : g) {
        for (int i = 0; i < 50 && (::rmdir((h.group + "/child").c_str()) != 0 && errno == EBUSY); ++i) {
          std::this_thread::sleep_for(100ms);
        }
        for (int i = 0; i < 50 && (::rmdir(h.group.c_str()) != 0 && errno == EBUSY); ++i) {
          std::this_thread::sleep_for(100ms);
        }
      }
    }
  } cleanup{groups};
  if (groups.empty()) GTEST_SKIP() << "no control-group hierarchy to make groups in";

  hubtest::Hub hub(dir.File("hub"));
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(MkdirAll(hub.FilesDir() + "/releases"));
  ASSERT_TRUE(WriteFileAtomic(hub.FilesDir() + "/releases/latest.json", R"({"version": "0.1.0"})"));
  hub.Script(R"({"routes": {"GET /releases/latest.json": {"delay": 3}}})");
  const std::string exe = dir.File("quorvane"), config = dir.File("quorvane.ini"), out = dir.File("out");
  ASSERT_TRUE(updater::copyFile(kOld, exe));
  ASSERT_TRUE(WriteFileAtomic(config, "[database]\npath = " + dir.File("q.db") + "\n[update]\nurl = " + hub.URL() +
                                          "/releases\n", 0600));

  // In a cgroup namespace rooted at the test's groups, with those groups
  // mounted where the hierarchies are, the stand-in service joins the child
  // groups and starts the update.
  std::string inner, outer;
  for (const auto& h : groups) {
    outer += "echo $$ > '" + h.group + "/cgroup.procs' || exit 90\n";
    inner += "mount --bind '" + h.group + "' '" + h.mount + "' || exit 91\n";
  }
  for (const auto& h : groups) inner += "echo $$ > '" + h.mount + "/child/cgroup.procs' || exit 92\n";
  inner += "exec '" + std::string(QV_SPAWNPARENT_BIN) + "' '" + exe + "' '" + config + "' > '" + out + "' 2>&1\n";
  ASSERT_TRUE(WriteFileAtomic(dir.File("inner.sh"), inner));
  outer += "exec unshare -C -m /bin/sh '" + dir.File("inner.sh") + "'\n";
  auto parent = proc::StartDetached({.args = {"/bin/sh", "-c", outer}});
  ASSERT_TRUE(parent) << ErrText(parent);

  // The child is waiting for the manifest: stop the service as a manager
  // does, everything in its groups and its process group.
  bool asked = false;
  for (int i = 0; i < 200 && !asked; ++i) {
    asked = !hub.Requests("/releases/latest.json").empty();
    if (!asked) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(asked) << slurp(out);
  ASSERT_NE(slurp(out).find("spawned"), std::string::npos) << slurp(out);
  int killed = 0;
  for (const auto& h : groups) {
    for (const auto& pid : Split(slurp(h.group + "/child/cgroup.procs"), "\n")) {
      if (!Trimmed(pid).empty() && ::kill(std::atoi(pid.c_str()), SIGKILL) == 0) ++killed;
    }
  }
  EXPECT_GT(killed, 0);
  // The kills above may already have emptied its process group.
  EXPECT_TRUE(::kill(-*parent, SIGKILL) == 0 || errno == ESRCH) << std::strerror(errno);

  bool finished = false;
  for (int i = 0; i < 200 && !finished; ++i) {
    finished = slurp(out).find("INFO update: already on the latest version (0.1.0, build unknown)\n") !=
               std::string::npos;
    if (!finished) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(finished) << slurp(out);
}

}  // namespace
}  // namespace qv
