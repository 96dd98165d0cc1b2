// quorvane update-spk end to end in a private Synology tree (tests/synology.h:
// root, its own mount namespace, here also a cgroup namespace of its own so
// that the helper's cgroup-detach moves nothing of the host): a test build
// that trusts the tests' release key, beside the real quorvane-fw-testkey,
// upgrades the package from the stand-in hub's release folder through the
// stand-in package manager.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/sanitizer.h"
#include "internal/base/strings.h"
#include "internal/blocker/testutil.h"
#include "internal/config/config.h"
#include "internal/proc/proc.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"
#include "tests/command.h"
#include "tests/hostoverlay.h"
#include "tests/hub/hub.h"
#include "tests/service.h"
#include "tests/synology.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

std::pair<std::string, std::string> signContent(std::string_view content) {
  return testing::SignRelease(content, QV_SOURCE_DIR "/tests/testdata/update-test.key");
}

using testing::Ran;

// What the package's user can put under a name that root reads in its update
// folder: a FIFO (opened plainly, it waits for a writer forever), a link to a
// file only root may read, or its own sparse file of 40 GiB.
enum class Plant { kFifo, kLink, kSparse };
constexpr const char* kRootOnly = "/var/packages/Quorvane/root-only";
constexpr const char* kSecret = "root-only secret 5e1f";
// The address space a root run gets: far below what reading a planted file
// whole takes.
constexpr const char* kMemoryLimit = "--as=1536000000";
// No program built with AddressSanitizer starts under an address-space
// limit, and its resident memory says nothing of the program's own: under it
// the runs are only bounded in time.
constexpr bool kMemoryBounded = !kAddressSanitizer;

// The program's command line, under kMemoryLimit where the build allows one.
std::vector<std::string> boundedRun(const std::string& exe, std::vector<std::string> args) {
  std::vector<std::string> argv = kMemoryBounded ? std::vector<std::string>{"prlimit", kMemoryLimit, "--", exe}
                                                 : std::vector<std::string>{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string plantName(Plant kind) {
  return kind == Plant::kFifo ? "a FIFO" : kind == Plant::kLink ? "a link to a root-only file" : "a sparse 40 GiB file";
}

// Makes kind under a fresh name beside path and renames it over path (run
// as the package's user); "" or what failed.
std::string plant(Plant kind, const std::string& path) {
  const std::string tmp = path + ".planting";
  ::unlink(tmp.c_str());
  bool made = false;
  switch (kind) {
    case Plant::kFifo: made = ::mkfifo(tmp.c_str(), 0644) == 0; break;
    case Plant::kLink: made = ::symlink(kRootOnly, tmp.c_str()) == 0; break;
    case Plant::kSparse: {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      made = fd >= 0 && ::ftruncate(fd, off_t{40} << 30) == 0;
      if (fd >= 0) ::close(fd);
      break;
    }
  }
  if (!made || ::rename(tmp.c_str(), path.c_str()) != 0) return "cannot plant " + path + ": " + std::strerror(errno);
  return "";
}

// A process of the package's user that waits for root to make the regular
// file path and then plants kind over it, once. Killed when it goes.
class Swapper {
 public:
  Swapper(Plant kind, const std::string& path) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    const uid_t user = testing::SynologyTree::kPackageUser;
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(1);
    for (;;) {
      struct stat st{};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4096) ::_exit(plant(kind, path).empty() ? 0 : 1);
      ::usleep(1000);
    }
  }
  ~Swapper() {
    if (pid_ <= 0) return;  // reaped already (kill(-1) would reach every process)
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Whether it planted (waits up to limit for it to end).
  bool Planted(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
};

class UpdateSPKE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tree_.Ready()) GTEST_SKIP() << tree_.Reason();
    if (::unshare(CLONE_NEWCGROUP) != 0) GTEST_SKIP() << "needs a cgroup namespace: " << std::strerror(errno);
    const std::string scratch = tree_.Scratch();
    // The hub and the program live in the scratch folder, which the tmpfs
    // on /tmp below hides from paths but not from what is already open.
    app_ = "/var/packages/Quorvane/app";
    ASSERT_TRUE(MkdirAll(app_));
    exe_ = app_ + "/quorvane";
    ASSERT_TRUE(updater::copyFile(QV_TESTKEY_BIN, exe_));
    ::chmod(exe_.c_str(), 0755);
    ASSERT_TRUE(tree_.WithDSM(7));
    hub_ = std::make_unique<hubtest::Hub>("/var/packages/Quorvane/hub");
    ASSERT_TRUE(hub_->ok());
    ASSERT_TRUE(MkdirAll(synology()));
    testing::PrivateMounts::Write(testing::SynologyTree::kInfo,
                                  "package=\"Quorvane\"\nversion=\"1.0.42\"\narch=\"armv7\"\n");
    fs::create_directories("/var/packages/Quorvane/target/bin");
    testing::PrivateMounts::Write(kTarget, "#!/bin/sh\necho 'quorvane 1.0.42 (r1)'\n");
    ::chmod(kTarget, 0755);
    config_ = "/var/packages/Quorvane/quorvane.ini";
    db_ = "/var/packages/Quorvane/db/quorvane.db";
    ASSERT_TRUE(WriteFileAtomic(config_,
                                "[database]\npath = " + db_ + "\n[blocklist]\nbackend = none\n[update]\nurl = " +
                                    hub_->URL() + "/releases\n",
                                0600));
    env_ = proc::Environ();
    proc::UnsetEnv(env_, "QUORVANE_CONFIG");
    ASSERT_EQ(run({"initdb", "-config", config_}).code, 0);
  }

  std::string synology() const { return hub_->FilesDir() + "/releases/synology"; }

  // Publishes the new package (1.0.43) and, unless told otherwise, the
  // previous one (1.0.42), both signed.
  void publish(bool previous = true, const std::string& newExeVersion = "1.0.43") {
    std::string pkg = testing::BuildSPK(synology() + "/q-1.0.43.spk", "1.0.43", newExeVersion);
    std::string prev = testing::BuildSPK(synology() + "/q-1.0.42.spk", "1.0.42", "1.0.42");
    ASSERT_FALSE(pkg.empty());
    auto [sha, sig] = signContent(pkg);
    nlohmann::json m = {{"version", "1.0.43"}, {"dsm_major", 7}, {"url", "q-1.0.43.spk"}, {"sha256", sha}, {"sig", sig}};
    if (previous) {
      auto [psha, psig] = signContent(prev);
      m["previous_version"] = "1.0.42";
      m["previous_url"] = "/q-1.0.42.spk";
      m["previous_sha256"] = psha;
      m["previous_sig"] = psig;
    }
    manifest(m.dump());
  }
  void manifest(const std::string& text) {
    ASSERT_TRUE(WriteFileAtomic(synology() + "/latest-armv7-dsm7.json", text));
  }

  Ran run(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), exe_);
    return testing::RunLogged(args, env_, app_, limit);
  }
  // A run under kMemoryLimit.
  Ran limited(std::vector<std::string> args) {
    return testing::RunLogged(boundedRun(exe_, std::move(args)), env_, app_, 60s);
  }
  // kind planted as the package's user under each name of the update folder.
  void plantAll(Plant kind, const std::vector<std::string>& names) {
    std::string failed = testing::SynologyTree::AsPackageUser([&] {
      std::string out;
      for (const auto& n : names) out += plant(kind, std::string(updater::kUpdateDir) + "/" + n);
      return out;
    });
    ASSERT_EQ(failed, "");
  }
  // A file only root may read, whose text must never come out.
  void rootOnlyFile() {
    testing::PrivateMounts::Write(kRootOnly, std::string(kSecret) + "\n");
    ASSERT_EQ(::chmod(kRootOnly, 0600), 0);
  }
  Ran updateSPK(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"update-spk", "-config", config_};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  std::string setting(const std::string& name) {
    auto db = store::OpenReadOnly(db_, 1);
    return config::SettingRow(db.get(), name).value_or("");
  }
  void markUpdating() {
    auto db = store::OpenWritableNoMigrate(db_);
    ASSERT_TRUE(config::SaveSetting(*db, "update.in_progress", "1.0.43 " + std::to_string(std::time(nullptr))));
  }
  // Waits until the kept upgrade log holds text (the script's end).
  std::string waitForKeptLog(const std::string& text, std::chrono::seconds limit = 120s) {
    std::string log;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      log = slurp(std::string(updater::kKeptLog));
      if (log.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    }
    return log;
  }

  // Waits until no upgrade script of an earlier launch runs any more.
  void waitForScriptEnd(std::chrono::seconds limit = 60s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (updater::checkNoUpgradeRunning()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the upgrade script still runs";
  }

  static constexpr const char* kTarget = "/var/packages/Quorvane/target/bin/quorvane";
  testing::SynologyTree tree_{QV_SOURCE_DIR "/tests/standins"};
  std::unique_ptr<hubtest::Hub> hub_;
  std::string app_, exe_, config_, db_;
  std::vector<std::string> env_;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }


TEST_F(UpdateSPKE2E, RefusalsAreRecordedAndClearTheCover) {
  struct Case {
    std::string name, manifest, want;
    std::vector<std::string> flags{};
  } cases[] = {
      {"no package manifest", "", "ERROR update-spk: fetch DSM manifest: HTTP 404"},
      {"manifest for DSM 6", R"({"version":"1.0.43","url":"q.spk","sha256":"ab"})",
       "ERROR update-spk: DSM manifest is for DSM 6, this host runs DSM 7"},
      {"name that climbs", R"({"version":"1.0.43","dsm_major":7,"url":"x/../EMERGENCY","sha256":"ab"})",
       "ERROR update-spk: refusing package URL"},
      {"bad digest", R"({"version":"1.0.43","dsm_major":7,"url":"q-1.0.43.spk","sha256":"ab","sig":"cd"})",
       "ERROR update-spk: verify q-1.0.43.spk: sha256 mismatch"},
      {"incomparable", R"({"version":"tip","dsm_major":7,"url":"q.spk","sha256":"ab"})",
       "ERROR update-spk: cannot compare tip with installed 1.0.42 — refusing"},
      {"oversized", std::string(1048577, ' '),
       "ERROR update-spk: fetch DSM manifest: answer larger than 1048576 bytes"},
  };
  testing::BuildSPK(synology() + "/q-1.0.43.spk", "1.0.43", "1.0.43");
  for (const auto& c : cases) {
    if (c.manifest.empty()) fs::remove(synology() + "/latest-armv7-dsm7.json");
    else manifest(c.manifest);
    markUpdating();
    Ran r = updateSPK(c.flags);
    EXPECT_EQ(r.code, 1) << c.name << "\n" << r.log;
    EXPECT_TRUE(has(r.log, c.want)) << c.name << "\n" << r.log;
    EXPECT_TRUE(has(setting("update.last_attempt_error"), c.want)) << c.name;
    EXPECT_EQ(setting("update.in_progress"), "") << c.name;
    EXPECT_FALSE(fs::exists(std::string(updater::kUpdateDir) + "/EMERGENCY"));
  }
  // Without rollback material: refused, or a warning with -allow-downgrade
  // (that case goes on to the hand-over, checked below).
  publish(false);
  Ran r = updateSPK();
  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_TRUE(has(r.log, "ERROR update-spk: the update source publishes no previous version to roll back to. Re-run "
                         "with -allow-downgrade"))
      << r.log;

  // No [update] url: refused before any request.
  ASSERT_TRUE(WriteFileAtomic(config_, "[database]\npath = " + db_ + "\n", 0600));
  size_t before = hub_->Requests().size();
  r = updateSPK();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.log, "ERROR update-spk: [update] url is not set")) << r.log;
  EXPECT_EQ(hub_->Requests().size(), before);

  // Not a package install.
  fs::remove(testing::SynologyTree::kInfo);
  r = updateSPK();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(has(r.log, "ERROR update-spk: this host is not a Synology package install; use: quorvane update"));
}

TEST_F(UpdateSPKE2E, ASecondManifestReadThatFailsOrDiffersIsNoSilentFallback) {
  publish();
  const std::string route = "GET /releases/synology/latest-armv7-dsm7.json";
  struct Case {
    std::string second, want;
  } cases[] = {
      {R"({"status": 500})",
       "ERROR update-spk: reading the package manifest again: fetch DSM manifest: HTTP 500. Re-run with "
       "-allow-downgrade to upgrade anyway"},
      {R"({"json": {"version": "1.0.44", "dsm_major": 7, "url": "q-1.0.44.spk", "sha256": "ab"}})",
       "ERROR update-spk: the package manifest changed while this upgrade ran (it now names 1.0.44). Re-run with "
       "-allow-downgrade"},
  };
  for (const auto& c : cases) {
    hub_->Script(R"({"routes": {")" + route + R"(": [{"status": 200}, )" + c.second + "]}}");
    Ran r = updateSPK();
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_TRUE(has(r.log, c.want)) << r.log;
    EXPECT_TRUE(has(setting("update.last_attempt_error"), c.want));
  }
  hub_->Script(R"({"routes": {")" + route + R"(": [{"status": 200}, {"status": 500}]}})");
  Ran r = updateSPK({"-allow-downgrade"});
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(has(r.log, "WARN update-spk: proceeding without rollback material: reading the package manifest again: "
                         "fetch DSM manifest: HTTP 500"))
      << r.log;
  EXPECT_TRUE(has(waitForKeptLog("OK: running"), "OK: running 1.0.43"));
}

TEST_F(UpdateSPKE2E, AlreadyCurrentClearsTheCover) {
  publish();
  testing::PrivateMounts::Write(testing::SynologyTree::kInfo, "package=\"Quorvane\"\nversion=\"1.0.43\"\n");
  markUpdating();
  Ran r = updateSPK();
  EXPECT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(has(r.log, "INFO update-spk: already on the latest version (1.0.43)")) << r.log;
  EXPECT_EQ(setting("update.in_progress"), "");
}

TEST_F(UpdateSPKE2E, HandsOverToTheScriptThroughTheHelper) {
  ASSERT_TRUE(updater::copyFile(QV_FW_TESTKEY_BIN, app_ + "/quorvane-fw"));
  ::chmod((app_ + "/quorvane-fw").c_str(), 0755);
  publish();
  Ran r = updateSPK();
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(has(r.log, "INFO [spk] self-install check: euid=0 synopkg=true")) << r.log;
  EXPECT_TRUE(has(r.log, "INFO [spk] preflight: executable runs, reports 1.0.42")) << r.log;
  EXPECT_TRUE(has(r.log, "INFO [spk] rollback material ready: q-1.0.42.spk")) << r.log;
  EXPECT_TRUE(has(r.log, "INFO [spk] the upgrade will be installed by " + app_ + "/quorvane-fw (key ")) << r.log;
  EXPECT_TRUE(has(r.log, "INFO update-spk: upgrading 1.0.42 -> 1.0.43; the service will restart")) << r.log;
  EXPECT_TRUE(has(r.log, "INFO update-spk: handed over to the upgrade helper")) << r.log;

  // A second run while the script still works is refused.
  Ran again = updateSPK();
  EXPECT_EQ(again.code, 1) << again.log;
  EXPECT_TRUE(has(again.log, "ERROR update-spk: an earlier upgrade is still running (pid ")) << again.log;

  std::string log = waitForKeptLog("OK: running");
  EXPECT_TRUE(has(log, "OK: running 1.0.43")) << log;
  EXPECT_TRUE(has(log, "detach: ")) << log;
  EXPECT_TRUE(has(slurp(testing::SynologyTree::kInfo), "version=\"1.0.43\""));
  Ran shown = run({"update-spk", "-config", config_, "-log"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_TRUE(has(shown.log, "last upgrade log:\n=== ")) << shown.log;
  EXPECT_TRUE(has(shown.log, "\nOK: running 1.0.43\n")) << shown.log;
}

// Links the package's user plants in its update folder before a run as
// root: every name root writes there is replaced, never written through,
// and what root leaves there belongs to that user.
TEST_F(UpdateSPKE2E, RootFollowsNoLinkOfThePackageUser) {
  ASSERT_TRUE(updater::copyFile(QV_FW_TESTKEY_BIN, app_ + "/quorvane-fw"));
  ::chmod((app_ + "/quorvane-fw").c_str(), 0755);
  publish();
  const std::string update(updater::kUpdateDir);
  const std::vector<std::string> names = {"previous-q-1.0.42.spk", "last_upgrade.log", "upgrade-launch.err",
                                          "upgrade.lock", "upgrade-script.pid"};
  std::vector<std::string> victims;
  for (size_t i = 0; i < names.size(); ++i) {
    victims.push_back("/var/packages/Quorvane/root-file-" + std::to_string(i));
    testing::PrivateMounts::Write(victims.back(), "root's own\n");
    ::chmod(victims.back().c_str(), 0644);
  }
  std::string planted = testing::SynologyTree::AsPackageUser([&] {
    std::string failed;
    for (size_t i = 0; i < names.size(); ++i) {
      if (::symlink(victims[i].c_str(), (update + "/" + names[i]).c_str()) != 0) failed += names[i] + " ";
    }
    return failed;
  });
  ASSERT_EQ(planted, "");
  Ran r = updateSPK();
  ASSERT_EQ(r.code, 0) << r.log;
  std::string log = waitForKeptLog("OK: running");
  EXPECT_TRUE(has(log, "OK: running 1.0.43")) << log;
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(slurp(victims[i]), "root's own\n") << names[i];
    struct stat st{};
    if (::lstat((update + "/" + names[i]).c_str(), &st) != 0) continue;  // removed: fine
    EXPECT_TRUE(S_ISREG(st.st_mode)) << names[i] << " is still the planted link";
    EXPECT_EQ(st.st_uid, testing::SynologyTree::kPackageUser) << names[i];
  }
}

// What the package's user plants under every name that root reads in its
// update folder neither holds root's update-spk nor floods it, and nothing
// of a file it links to is printed or stored; the launch's error file is
// swapped after root made it.
TEST_F(UpdateSPKE2E, NothingPlantedInTheUpdateFolderHoldsFloodsOrLeaksToRoot) {
  publish();
  rootOnlyFile();
  // The launch fails: the script's log cannot be opened.
  ASSERT_TRUE(updater::ensureWorkDir());
  fs::create_directories(updater::dsmHelperLogPath() + "/blocked");
  const std::string update(updater::kUpdateDir);
  for (Plant kind : {Plant::kFifo, Plant::kLink, Plant::kSparse}) {
    SCOPED_TRACE(plantName(kind));
    plantAll(kind, {"last_upgrade.log", "upgrade-script.pid", "upgrade.lock"});
    Ran shown = limited({"update-spk", "-config", config_, "-log"});
    EXPECT_EQ(shown.code, 0) << shown.log;
    EXPECT_FALSE(has(shown.log, kSecret)) << shown.log;

    Swapper swapper(kind, update + "/upgrade-launch.err");
    Ran r = limited({"update-spk", "-config", config_});
    EXPECT_TRUE(swapper.Planted(5s));
    EXPECT_EQ(r.code, 1) << r.log;
    EXPECT_TRUE(has(r.log, "ERROR update-spk: the upgrade helper was started but wrote nothing to")) << r.log;
    EXPECT_FALSE(has(r.log, kSecret)) << r.log;
    EXPECT_FALSE(has(setting("update.last_attempt_error"), kSecret));
    EXPECT_FALSE(has(r.log, "bad_alloc")) << r.log;
    for (const auto& e : fs::directory_iterator(update)) {
      if (e.is_symlink() || !e.is_directory()) fs::remove(e.path());
    }
  }
  // Every run has ended and been waited for: the largest of them stayed small.
  struct rusage children{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  if (kMemoryBounded) {
    EXPECT_LT(children.ru_maxrss, 64 * 1024) << "peak resident KiB of the largest finished child";
  }
}

// Root drives the package manager itself (no helper beside the program)
// while the package's user keeps renaming other bytes over every package
// name of its update folder, a rollback folder made beforehand included:
// what is installed is always the package that was verified.
TEST_F(UpdateSPKE2E, RootInstallsOnlyTheVerifiedBytes) {
  publish();
  const std::string pkg = slurp(synology() + "/q-1.0.43.spk");
  const std::string update(updater::kUpdateDir);
  std::string made = testing::SynologyTree::AsPackageUser([&] {
    return ::mkdir((update + "/rollback").c_str(), 0755) == 0 ? "" : "cannot make the rollback folder";
  });
  ASSERT_EQ(made, "");
  // The evil package is a real one that the stand-in would install.
  const std::string evil = testing::BuildSPK(update + "/evil.spk.src", "1.0.43", "EVIL-1.0.43");
  ASSERT_FALSE(evil.empty());
  ::chown((update + "/evil.spk.src").c_str(), testing::SynologyTree::kPackageUser, testing::SynologyTree::kPackageUser);
  pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    const std::vector<std::string> targets = {update + "/q-1.0.43.spk", update + "/rollback/q-1.0.42.spk",
                                              update + "/rollback/quorvane.rollback"};
    for (unsigned i = 0;; ++i) {
      const std::string tmp = update + "/.evil-" + std::to_string(i % 4);
      if (::link((update + "/evil.spk.src").c_str(), tmp.c_str()) == 0 ||
          updater::copyFile(update + "/evil.spk.src", tmp)) {
        (void)::rename(tmp.c_str(), targets[i % targets.size()].c_str());
      }
    }
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{swapper};
  for (int attempt = 0; attempt < 3; ++attempt) {
    testing::PrivateMounts::Write(testing::SynologyTree::kInfo,
                                  "package=\"Quorvane\"\nversion=\"1.0.42\"\narch=\"armv7\"\n");
    fs::remove(std::string(updater::kKeptLog));
    Ran r = updateSPK();
    ASSERT_EQ(r.code, 0) << r.log;
    EXPECT_TRUE(has(r.log, "INFO [spk] the package manager will be driven directly")) << r.log;
    std::string log = waitForKeptLog("OK: running");
    EXPECT_TRUE(has(log, "OK: running 1.0.43")) << "attempt " << attempt << "\n" << log;
    EXPECT_FALSE(has(log, "EVIL")) << log;
    EXPECT_TRUE(slurp(testing::SynologyTree::kBin + std::string("/installed.spk")) == pkg)
        << "attempt " << attempt << ": other bytes were installed";
    waitForScriptEnd();
  }
  std::string calls = testing::SynologyTree::Record("calls");
  EXPECT_TRUE(has(calls, "install " + std::string(updater::kRootUpgradeDir) + "/packages/q-1.0.43.spk")) << calls;
}

// A run as root, then one as the package's user: what root left in the
// package's folders belongs to that user, and work folders that another
// local user made first in /tmp stand in nobody's way.
TEST_F(UpdateSPKE2E, ARootRunLeavesThePackageUserAbleToUpgrade) {
  ASSERT_TRUE(updater::copyFile(QV_FW_TESTKEY_BIN, app_ + "/quorvane-fw"));
  ::chmod((app_ + "/quorvane-fw").c_str(), 0755);
  publish();
  constexpr uid_t kOther = 4321;
  for (uid_t uid : {uid_t{0}, testing::SynologyTree::kPackageUser}) {
    const std::string planted = "/tmp/quorvane-upgrade-" + std::to_string(uid);
    ASSERT_EQ(::mkdir(planted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
  }
  Ran r = updateSPK();
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(has(waitForKeptLog("OK: running"), "OK: running 1.0.43"));
  for (const auto& e : fs::recursive_directory_iterator(std::string(updater::kUpdateDir))) {
    struct stat st{};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, testing::SynologyTree::kPackageUser) << e.path() << " was left to root";
  }

  waitForScriptEnd();
  // The package's user upgrades the same host again.
  const uid_t user = testing::SynologyTree::kPackageUser;
  testing::PrivateMounts::Write(testing::SynologyTree::kInfo,
                                "package=\"Quorvane\"\nversion=\"1.0.42\"\narch=\"armv7\"\n");
  testing::PrivateMounts::Write(kTarget, "#!/bin/sh\necho 'quorvane 1.0.42 (r1)'\n");
  for (const std::string& path : {fs::path(db_).parent_path().string(), db_, config_,
                                  std::string(testing::SynologyTree::kInfo), std::string("/var/packages/Quorvane/target"),
                                  std::string("/var/packages/Quorvane/target/bin"), std::string(kTarget)}) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
  }
  // The database's side files and the stand-in's records root left behind.
  for (const std::string& dir : {fs::path(db_).parent_path().string(), std::string(testing::SynologyTree::kBin)}) {
    for (const auto& e : fs::directory_iterator(dir)) ASSERT_EQ(::chown(e.path().c_str(), user, user), 0) << e.path();
  }
  ::chmod(testing::SynologyTree::kBin, 0777);
  fs::remove(std::string(updater::kKeptLog));
  const std::string uid = std::to_string(user);
  Ran u = testing::RunLogged({"setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", exe_, "update-spk",
                              "-config", config_},
                             env_, app_, 120s);
  ASSERT_EQ(u.code, 0) << u.log;
  EXPECT_FALSE(has(u.log, "Permission denied")) << u.log;
  EXPECT_FALSE(has(u.log, "unsafe upgrade folder")) << u.log;
  EXPECT_TRUE(has(u.log, "INFO update-spk: handed over to the upgrade helper")) << u.log;
  EXPECT_TRUE(has(waitForKeptLog("OK: running"), "OK: running 1.0.43"));
}

TEST_F(UpdateSPKE2E, AFailedHealthCheckRollsBackThroughTheHelper) {
  ASSERT_TRUE(updater::copyFile(QV_FW_TESTKEY_BIN, app_ + "/quorvane-fw"));
  ::chmod((app_ + "/quorvane-fw").c_str(), 0755);
  publish(true, "1.0.99");
  Ran r = updateSPK();
  ASSERT_EQ(r.code, 0) << r.log;
  std::string log = waitForKeptLog("after rollback: ", 180s);
  EXPECT_TRUE(has(log, "version is 1.0.99, wanted 1.0.43")) << log;
  EXPECT_FALSE(has(log, "rollback install returned")) << log;
  EXPECT_TRUE(has(log, "after rollback: quorvane 1.0.42 (r1)")) << log;
  // The helper installs only from the update folder: it was handed a copy.
  EXPECT_TRUE(has(testing::SynologyTree::Record("calls"), "install ")) << testing::SynologyTree::Record("calls");
  EXPECT_FALSE(fs::exists(std::string(updater::kUpdateDir) + "/EMERGENCY"));
}

TEST_F(UpdateSPKE2E, AllowDowngradeProceedsWithoutRollbackMaterial) {
  publish(false);
  Ran r = updateSPK({"-allow-downgrade"});
  ASSERT_EQ(r.code, 0) << r.log;
  EXPECT_TRUE(has(r.log, "WARN update-spk: proceeding without rollback material: the update source publishes no "
                         "previous version to roll back to"))
      << r.log;
  EXPECT_TRUE(has(r.log, "INFO [spk] the package manager will be driven directly: no quorvane-fw next to the agent"))
      << r.log;
  EXPECT_TRUE(has(waitForKeptLog("OK: running"), "OK: running 1.0.43"));
}

TEST_F(UpdateSPKE2E, ALaunchThatNeverWritesItsLogFails) {
  publish();
  // The script's log cannot be opened: the shell stops at once and says why.
  ASSERT_TRUE(updater::ensureWorkDir());
  fs::create_directories(updater::dsmHelperLogPath() + "/blocked");
  Ran r = updateSPK();
  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_TRUE(has(r.log, "ERROR update-spk: the upgrade helper was started but wrote nothing to " +
                             updater::dsmHelperLogPath() + " within 5s, so the upgrade is not running: "))
      << r.log;
  EXPECT_TRUE(has(r.log, "Is a directory")) << r.log;
}

// The service on the package host: in a fresh network namespace entered
// before the hub starts, so that the two meet on its loopback and nothing
// else is reached.
class ServiceUpdateSPKE2E : public UpdateSPKE2E {
 protected:
  void SetUp() override {
    ns_ = std::make_unique<blocker::testing::FreshNetns>();
    if (!ns_->Entered()) GTEST_SKIP() << "needs a fresh network namespace: " << ns_->Reason();
    blocker::testing::IP("link set lo up");
    UpdateSPKE2E::SetUp();
    if (IsSkipped()) return;
    std::ofstream(config_, std::ios::app) << "[console]\nenabled = false\n";
  }
  std::unique_ptr<testing::Service> service() {
    return std::make_unique<testing::Service>(std::vector<std::string>{exe_, "run", "-config", config_});
  }
  void helperBesideTheProgram() {
    ASSERT_TRUE(updater::copyFile(QV_FW_TESTKEY_BIN, app_ + "/quorvane-fw"));
    ::chmod((app_ + "/quorvane-fw").c_str(), 0755);
  }
  static constexpr const char* kPassStart = "INFO: [scheduler] starting periodic threat detection pass...";
  std::unique_ptr<blocker::testing::FreshNetns> ns_;
};

TEST_F(ServiceUpdateSPKE2E, StartUpEvaluationOfTheSelfInstallPrecondition) {
  testing::SynologyTree::KeptLog("install returned 1\n");
  {
    auto svc = service();
    ASSERT_TRUE(svc->WaitFor(kPassStart, 1, 60s)) << svc->Output();
    EXPECT_EQ(svc->Terminate(60s), 0) << svc->Output();
    EXPECT_TRUE(has(svc->Output(), "ERROR: [scheduler] automatic updates are NOT enabled: The last package install on "
                                   "this host did not succeed (the last install failed with exit status 1), so "
                                   "automatic updates are paused"))
        << svc->Output();
    EXPECT_TRUE(has(setting("update.auto_blocked_reason"), "上一次安裝套件沒有成功"));
  }
  // The helper program beside the program can install: nothing holds back.
  helperBesideTheProgram();
  auto svc = service();
  ASSERT_TRUE(svc->WaitFor(kPassStart, 1, 60s)) << svc->Output();
  EXPECT_EQ(svc->Terminate(60s), 0) << svc->Output();
  EXPECT_FALSE(has(svc->Output(), "automatic updates are NOT enabled")) << svc->Output();
  EXPECT_EQ(setting("update.auto_blocked_reason"), "");
}

TEST_F(ServiceUpdateSPKE2E, StartUpEvaluationAsThePackageUser) {
  // The package user, whom the package manager refuses its own status,
  // with no helper program beside the program: updates are off.
  testing::SynologyTree::Control("status.out", "{\"status_code\": 263}\n");
  ::chmod(testing::SynologyTree::kBin, 0777);
  const std::string user = std::to_string(testing::SynologyTree::kPackageUser);
  for (const std::string& path : {fs::path(db_).parent_path().string(), db_, config_}) {
    ASSERT_EQ(::chown(path.c_str(), testing::SynologyTree::kPackageUser, testing::SynologyTree::kPackageUser), 0)
        << path;
  }
  testing::Service svc({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", exe_, "run", "-config",
                        config_});
  ASSERT_TRUE(svc.WaitFor(kPassStart, 1, 60s)) << svc.Output();
  EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
  EXPECT_TRUE(has(svc.Output(), "ERROR: [scheduler] automatic updates are NOT enabled: This host cannot install "
                                "packages by itself (/usr/syno/bin/synopkg cannot be used by uid 65534: asked for "
                                "this package's own status while it was running and got synopkg error 263)"))
      << svc.Output();
  EXPECT_TRUE(has(setting("update.auto_blocked_reason"), "這台主機無法自行安裝套件"));
}

// The root service's start reads the kept log, the EMERGENCY marker, the
// launch record, the lock and the report marker in the package user's
// folder: whatever that user plants there, the start goes on in a few MB
// and shows nothing of a file only root may read.
TEST_F(ServiceUpdateSPKE2E, NothingPlantedInTheUpdateFolderHoldsFloodsOrLeaksToTheService) {
  rootOnlyFile();
  const std::string update(updater::kUpdateDir);
  const std::string versionLine = run({"version"}).log;
  const std::string version(Fields(versionLine).at(1));
  // The report marker is read only after a kept log that names the running
  // version: one round with such a log, one with the log planted too.
  const std::vector<std::string> always = {"EMERGENCY", "upgrade-script.pid", "upgrade.lock", "last_upgrade.reported"};
  for (Plant kind : {Plant::kFifo, Plant::kLink, Plant::kSparse}) {
    for (bool ownLog : {true, false}) {
      SCOPED_TRACE(plantName(kind) + (ownLog ? ", a kept log" : ", the kept log planted too"));
      if (ownLog) {
        testing::SynologyTree::KeptLog("=== upgrade run=x ===\nOK: running " + version + "\n");
        plantAll(kind, always);
      } else {
        std::vector<std::string> names = always;
        names.push_back("last_upgrade.log");
        plantAll(kind, names);
      }
      testing::Service svc(boundedRun(exe_, {"run", "-config", config_}));
      ASSERT_TRUE(svc.WaitFor(kPassStart, 1, 60s)) << svc.Output();
      const std::string status = slurp("/proc/" + std::to_string(svc.pid()) + "/status");
      EXPECT_EQ(svc.Terminate(60s), 0) << svc.Output();
      EXPECT_FALSE(has(svc.Output(), kSecret)) << svc.Output();
      long hwmKiB = -1;
      for (const auto& line : Split(status, "\n")) {
        if (line.starts_with("VmHWM:")) hwmKiB = std::atol(line.c_str() + 6);
      }
      EXPECT_GT(hwmKiB, 0) << status;
      if (kMemoryBounded) {
        EXPECT_LT(hwmKiB, 64 * 1024) << "peak resident memory in KiB";
      }
      for (const auto& e : fs::directory_iterator(update)) {
        if (e.is_symlink() || !e.is_directory()) fs::remove(e.path());
      }
    }
  }
}

TEST_F(ServiceUpdateSPKE2E, CatchUpHandsOverToTheScriptAndEnds) {
  helperBesideTheProgram();
  publish();
  auto svc = service();
  ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] automatic update check (catching up, last check never)", 1, 240s))
      << svc->Output();
  ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] automatic package update 1.0.42 -> 1.0.43", 1, 120s)) << svc->Output();
  ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] stopping so the upgrade helper can take over", 1, 60s)) << svc->Output();
  EXPECT_EQ(svc->WaitExit(30s), std::optional<int>(0)) << "the service ends itself at once\n" << svc->Output();
  EXPECT_FALSE(has(svc->Output(), "shutting down Quorvane daemon service")) << "no graceful shutdown";
  std::string log = waitForKeptLog("OK: running");
  EXPECT_TRUE(has(log, "OK: running 1.0.43")) << log;
  EXPECT_TRUE(has(slurp(testing::SynologyTree::kInfo), "version=\"1.0.43\""));
}

// A manual update-spk whose script is still installing when the service
// catches up on its automatic update: the service leaves it alone, and
// one install runs.
TEST_F(ServiceUpdateSPKE2E, CatchUpLeavesARunningUpgradeAlone) {
  helperBesideTheProgram();
  publish();
  testing::SynologyTree::Control("install.gate", "");
  Ran r = updateSPK();
  ASSERT_EQ(r.code, 0) << r.log;
  {
    auto svc = service();
    ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] automatic update check (catching up, last check never)", 1, 240s))
        << svc->Output();
    ASSERT_TRUE(svc->WaitFor("INFO: [scheduler] automatic package update skipped: an earlier upgrade is still running "
                             "(pid ",
                             1, 120s))
        << svc->Output();
    EXPECT_EQ(svc->Terminate(60s), 0) << svc->Output();
    EXPECT_FALSE(has(svc->Output(), "automatic package update 1.0.42 -> 1.0.43")) << svc->Output();
  }
  fs::remove(std::string(testing::SynologyTree::kBin) + "/install.gate");
  std::string log = waitForKeptLog("OK: running");
  EXPECT_TRUE(has(log, "OK: running 1.0.43")) << log;
  std::string calls = testing::SynologyTree::Record("calls");
  size_t installs = 0;
  for (size_t at = calls.find("install "); at != std::string::npos; at = calls.find("install ", at + 1)) ++installs;
  EXPECT_EQ(installs, 1u) << calls;

}

TEST_F(UpdateSPKE2E, LogShowsTheEndOfTheNewestLog) {
  Ran r = run({"update-spk", "-config", config_, "-log"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.log, "INFO update-spk: no upgrade has run on this host yet")) << r.log;
  std::string big(100 * 1024 - 4, 'a');
  big += "END\n";
  testing::SynologyTree::KeptLog(big);
  r = run({"update-spk", "-config", config_, "-log"});
  EXPECT_EQ(r.code, 0);
  size_t at = r.log.find("last upgrade log:\n");
  ASSERT_NE(at, std::string::npos) << r.log.substr(0, 200);
  EXPECT_EQ(Trimmed(r.log.substr(at + 18)), Trimmed(big.substr(big.size() - 16384)));
}

}  // namespace
}  // namespace qv
