// The package commands inside a Synology tree made for each test in a
// private mount namespace, with the stand-in package manager of tests/.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/quorvane-fw/helper.h"
#include "cmd/quorvane-fw/pkgcmds.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "tests/synology.h"

namespace qv::fw {
namespace {

namespace fs = std::filesystem;
using qv::testing::SynologyTree;

// The encoded length libsodium gives counts a terminating zero, which is cut off here so the text
// can be compared and passed as an argument.
std::string base64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// The identity of the tests' key, worked out once outside this program.
constexpr const char* kTestKeyID = "7f961bda";

TEST(KeyID, DecodesExactly32Bytes) {
  // 31 bytes encode to 44 characters, as 32 do, so this text looks like a key by its length and
  // differs only once decoded.
  std::string k31 = base64(reinterpret_cast<const unsigned char*>("0123456789012345678901234567890"), 31);
  struct Case {
    std::string text, id;
  } cases[] = {
      {QV_TEST_UPDATE_KEY, kTestKeyID},
      {std::string(" \n") + QV_TEST_UPDATE_KEY + "\n", kTestKeyID},
      {k31, "invalid"},
      {"", "invalid"},
      {"not base64!", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyID(c.text), c.id) << c.text;
}

TEST(VersionLine, FirstVersionLineUnquoted) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"package=\"Quorvane\"\nversion=\"1.2.3-0042\"\n", "1.2.3-0042"},
      {"  version=0.0.1  \nversion=\"9\"", "0.0.1"},
      {"package=x\n", ""},
      {"xversion=1\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLine(c.text), c.want) << c.text;
}

// Each test gets a fresh tree and the secret half of the test key. claim makes a digest and
// signature for some bytes, fw runs one command and catches its streams, and install joins both.
// claim covers the content it is given, not what lies on disk, so a test can alter the file behind
// it.
class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = std::make_unique<SynologyTree>(QV_TESTS_DIR "/standins");
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    auto key = ReadFile(QV_TESTS_DIR "/testdata/update-test.key");
    ASSERT_TRUE(key);
    std::string sk(crypto_sign_SECRETKEYBYTES, '\0');
    size_t len = 0;
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(sk.data()), sk.size(), key->data(),
                                TrimSpace(*key).size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    secret_ = sk;
  }
  void TearDown() override {
    // The limit is a global that one test shortens, so it is set back here even when that test
    // fails half-way.
    synopkgTimeout = std::chrono::minutes(10);
    tree_.reset();
  }

  // A package file in the update folder, owned by the package user.
  std::string put(const std::string& name, const std::string& content) {
    std::string p = std::string(SynologyTree::kUpdate) + "/" + name;
    SynologyTree::Write(p, content);
    chown(p.c_str(), SynologyTree::kPackageUser, SynologyTree::kPackageUser);
    return p;
  }
  // Gives the digest in both forms: hex as the return value, for -sha256, and 32 raw bytes through
  // raw, for signing.
  static std::string digestOf(const std::string& content, unsigned char* raw) {
    crypto_hash_sha256(raw, reinterpret_cast<const unsigned char*>(content.data()), content.size());
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", raw[i]);
    return hex;
  }
  std::string sign(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         reinterpret_cast<const unsigned char*>(secret_.data()));
    return base64(sig, sizeof sig);
  }
  // The digest (hex) and the signature over the raw digest of content.
  std::pair<std::string, std::string> claim(const std::string& content) const {
    unsigned char raw[32];
    std::string hex = digestOf(content, raw);
    return {hex, sign({reinterpret_cast<const char*>(raw), 32})};
  }

  struct Answer {
    int code;
    std::string out, err;
    nlohmann::json json() const { return nlohmann::json::parse(out); }
  };
  // install goes straight to runInstall, since that takes the key as an argument and a case may
  // want a different one; other words pass through Dispatch. args must not be empty, and its first
  // word is dropped before runInstall sees it.
  Answer fw(std::vector<std::string> args, std::string_view key = QV_TEST_UPDATE_KEY) {
    std::ostringstream out, err;
    int code = args[0] == "install" ? runInstall({args.begin() + 1, args.end()}, out, err, key)
                                    : Dispatch(args, out, err);
    return {code, out.str(), err.str()};
  }
  Answer install(const std::string& path, const std::string& content, std::vector<std::string> more = {}) {
    auto [hex, sig] = claim(content);
    std::vector<std::string> args = {"install", "-spk", path, "-sha256", hex, "-sig", sig};
    args.insert(args.end(), more.begin(), more.end());
    return fw(args);
  }

  std::unique_ptr<SynologyTree> tree_;
  std::string secret_;
};

// Written out instead of taken from kStagedPackage, so that a change to the constant shows up as a
// failure.
constexpr const char* kStaged = "/var/lib/quorvane-verified/package.spk";
// The whole line is compared, so the order of the fields and the defaults of the unused ones are
// fixed by the tests as well.
const std::string kInstalled =
    std::string(R"({"action":"install","rule":false,"set":"","via":"/usr/syno/bin/synopkg","removed":0,"added":0,)") +
    R"("skipped":0,"iface":1,"euid":0,"installed":true,"key_id":")" + kTestKeyID + "\"}\n";

std::string refusal(const std::string& error) {
  return R"({"action":"install","rule":false,"set":"","removed":0,"added":0,"skipped":0,"iface":1,"euid":0,"error":)" +
         nlohmann::json(error).dump() + "}\n";
}

// The probe reports the key and the state of synopkg without running it: the last check finds no
// call recorded, even after the refusal.
TEST_F(PackageTest, CapableVetsThePackageManager) {
  Answer a = fw({"install", "-capable"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, std::string(R"({"action":"install","rule":false,"set":"","removed":0,"added":0,"skipped":0,)") +
                       R"("iface":1,"euid":0,"capable":true,"key_id":")" + kTestKeyID + "\"}\n");
  // The other values are not looked at.
  EXPECT_EQ(fw({"install", "-capable", "-spk", "x"}).out, a.out);
  EXPECT_EQ(fw({"install", "-capable"}, "").json()["key_id"], "invalid");

  // 0775 adds write access for the group, which is enough for vetting to refuse the tool.
  ASSERT_EQ(chmod("/usr/syno/bin/synopkg", 0775), 0);
  a = fw({"install", "-capable"});
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.out, std::string(R"({"action":"install","rule":false,"set":"","removed":0,"added":0,"skipped":0,)") +
                       R"("iface":1,"euid":0,"error":"/usr/syno/bin/synopkg: writable by non-root","key_id":")" +
                       kTestKeyID + "\"}\n");
  EXPECT_EQ(SynologyTree::Record("calls"), "");
}

// Usage errors end with status 2 and the usage text on the error stream, and standard output stays
// empty, so a caller finds no half answer there. The cases cover missing flags, a flag without its
// value, an unknown flag, an empty value, and svc with no word, two words or an unknown one.
TEST_F(PackageTest, UsageErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"install"},
           {"install", "-spk", "/x", "-sha256", "ab"},
           {"install", "-spk", "/x", "-sha256", "ab", "-sig"},
           {"install", "-spk", "/x", "-sha256", "ab", "-sig", "c", "-force"},
           {"install", "-spk", "", "-sha256", "ab", "-sig", "c"},
           {"svc"},
           {"svc", "status"},
           {"svc", "-start", "-stop"},
           {"svc", "-restart"},
       }) {
    Answer a = fw(args);
    EXPECT_EQ(a.code, 2) << Join(args, " ");
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(a.err, kUsage);
  }
}

// The rows follow the order of the checks in openVerified, and a row gives good values for the
// checks before its own, so that the expected message can come from one place.
TEST_F(PackageTest, EveryRefusalOfTheCheck) {
  const std::string content = "package bytes\n";
  auto [hex, sig] = claim(content);
  const std::string upd = SynologyTree::kUpdate;
  std::string good = put("q.spk", content);
  ASSERT_TRUE(fs::create_directory(upd + "/sub"));
  put("sub/q.spk", content);
  SynologyTree::Write("/var/q.spk", content);
  ASSERT_EQ(symlink(good.c_str(), (upd + "/link.spk").c_str()), 0);
  ASSERT_TRUE(fs::create_directory(upd + "/dir.spk"));
  ASSERT_EQ(mkfifo((upd + "/fifo.spk").c_str(), 0600), 0);  // opening it must not wait for a writer
  unsigned char raw[32];
  // Signed as text further down: a signature over the 64 hex characters must fail, because the raw
  // 32 bytes are what is verified. The row after it offers the digest itself, 32 bytes where a
  // signature has 64.
  std::string hexText = digestOf(content, raw);
  struct Case {
    std::string path, sha, sig, key, error;
  } cases[] = {
      {"/var/q.spk", hex, sig, QV_TEST_UPDATE_KEY, "refusing a package outside /var/packages/Quorvane/var/update"},
      {upd + "/sub/q.spk", hex, sig, QV_TEST_UPDATE_KEY, "refusing a package outside /var/packages/Quorvane/var/update"},
      {"q.spk", hex, sig, QV_TEST_UPDATE_KEY, "refusing a package outside /var/packages/Quorvane/var/update"},
      {upd, hex, sig, QV_TEST_UPDATE_KEY, "refusing a package outside /var/packages/Quorvane/var/update"},
      {upd + "/link.spk", hex, sig, QV_TEST_UPDATE_KEY, "cannot open the package: Too many levels of symbolic links"},
      {upd + "/none.spk", hex, sig, QV_TEST_UPDATE_KEY, "cannot open the package: No such file or directory"},
      {upd + "/dir.spk", hex, sig, QV_TEST_UPDATE_KEY, "not a regular file"},
      {upd + "/fifo.spk", hex, sig, QV_TEST_UPDATE_KEY, "not a regular file"},
      {good, std::string(64, '0'), sig, QV_TEST_UPDATE_KEY, "SHA-256 does not match what the caller claimed"},
      {good, hex, sig, "", "this helper has no usable verification key"},
      {good, hex, "%%%", QV_TEST_UPDATE_KEY, "signature is not valid base64"},
      {good, hex, sign(hexText), QV_TEST_UPDATE_KEY, "Ed25519 signature verification failed"},
      {good, hex, base64(raw, 32), QV_TEST_UPDATE_KEY, "Ed25519 signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.error);
    Answer a = fw({"install", "-spk", c.path, "-sha256", c.sha, "-sig", c.sig}, c.key);
    EXPECT_EQ(a.code, 5);
    EXPECT_EQ(a.out, refusal(c.error));
  }
  // Refused packages leave no staging folder and start no tool, since both come after the last
  // check.
  EXPECT_FALSE(fs::exists(kStagingDir));
  EXPECT_EQ(SynologyTree::Record("calls"), "");

  // Out of the folder and back in, and an upper-case digest with a line feed.
  Answer a = fw({"install", "-spk", upd + "/../update//./q.spk", "-sha256", AsciiLower(hex) + "\n", "-sig", sig});
  EXPECT_EQ(a.code, 0) << a.out;
  std::string upper = hex;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  a = fw({"install", "-spk", good, "-sha256", upper + "\n", "-sig", sig});
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(a.out, kInstalled);
}

TEST_F(PackageTest, StagesARootOnlyCopyOfTheCheckedBytes) {
  // Leftovers of an earlier run cut short: files, a folder, and links that
  // must be removed themselves, never followed.
  SynologyTree::Write("/var/victim", "keep me");
  ASSERT_TRUE(fs::create_directories(std::string(kStagingDir) + "/deeper"));
  SynologyTree::Write(std::string(kStagingDir) + "/old.spk", "old");
  ASSERT_EQ(symlink("/var/victim", (std::string(kStagingDir) + "/deeper/link").c_str()), 0);
  ASSERT_EQ(symlink("/var", (std::string(kStagingDir) + "/dirlink").c_str()), 0);

  // Longer than the 65536-byte copy buffer: three full reads make 196608 bytes, and the last 3392
  // need a further one.
  std::string content(200000, 'p');
  Answer a = install(put("new.spk", content), content);
  EXPECT_EQ(a.code, 0) << a.out;
  EXPECT_EQ(a.out, kInstalled);
  EXPECT_EQ(SynologyTree::Record("calls"), std::string("install ") + kStaged + "\n");
  EXPECT_EQ(SynologyTree::Record("installed.spk"), content);
  // The modes and owners were noted while the tool ran, file first, then folder; afterwards there
  // is nothing left to look at.
  EXPECT_EQ(SynologyTree::Record("staged"), "600 root\n700 root\n");
  EXPECT_EQ(SynologyTree::Read("/var/victim"), "keep me");
  // dirlink pointed at /var. Had the removal followed it, this folder would be gone too.
  EXPECT_TRUE(fs::exists("/var/packages"));
  // The copy is gone once the package manager is done; so is its folder.
  EXPECT_FALSE(fs::exists(kStagingDir));
  EXPECT_TRUE(fs::exists("/var/lib"));

  // The folders on the way must be root's alone; missing ones are made.
  fs::remove_all("/var/lib");
  // With the parent missing, openFolder makes it with 0755, which its own check for root's folders
  // then accepts.
  EXPECT_EQ(install(put("new.spk", content), content).code, 0);
  struct stat st {};
  ASSERT_EQ(stat("/var/lib", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // Each pair breaks one half of the rule: root's folder with group write, then mode 0755 with the
  // package user as owner.
  for (auto [mode, uid] : {std::pair<mode_t, uid_t>{0775, 0}, {0755, SynologyTree::kPackageUser}}) {
    ASSERT_EQ(chmod("/var/lib", mode), 0);
    ASSERT_EQ(chown("/var/lib", uid, 0), 0);
    a = install(put("new.spk", content), content);
    EXPECT_EQ(a.code, 5);
    EXPECT_EQ(a.out, refusal("cannot create /var/lib/quorvane-verified: lib is not a folder of root's alone"));
  }
  // Two calls for four installs: the two refusals ended at staging, before the package manager was
  // reached.
  EXPECT_EQ(SynologyTree::Record("calls"), std::string("install ") + kStaged + "\ninstall " + kStaged + "\n");
}

TEST_F(PackageTest, ACopyIsOnlyEverTheCheckedPackage) {
  const std::string content = "the checked package\n";
  auto [hex, sig] = claim(content);
  std::string path = put("p.spk", content);

  // Replaced by another file after the check: the copy is still the checked one.
  auto pkg = openVerified(path, hex, sig, QV_TEST_UPDATE_KEY);
  ASSERT_TRUE(pkg) << pkg.error().message();
  // Renaming a new file over the path leaves the checked file alive behind the open descriptor, so
  // stageVerified still reads the old bytes and their digest matches.
  SynologyTree::Write(path + ".new", "evil");
  fs::rename(path + ".new", path);
  auto staged = stageVerified(*pkg);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, kStaged);
  EXPECT_EQ(SynologyTree::Read(kStaged), content);
  removeStaged();
  EXPECT_FALSE(fs::exists(kStagingDir));

  const std::string upd = SynologyTree::kUpdate;
  // Rewritten in place (the package user owns the file): nothing staged.
  put("q.spk", content);
  pkg = openVerified(upd + "/q.spk", hex, sig, QV_TEST_UPDATE_KEY);
  ASSERT_TRUE(pkg);
  // Here the same file gets new content, which the open descriptor sees. The copy is hashed as it
  // is written, so the difference is found and package.spk is deleted.
  SynologyTree::Write(upd + "/q.spk", "the checked package, changed");
  staged = stageVerified(*pkg);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "cannot stage the verified package: it changed after it was checked");
  // The folder may remain at this point, as stageVerified deletes the file alone; removeStaged or
  // the next run clears it.
  EXPECT_FALSE(fs::exists(kStaged));

  // The update folder itself replaced by a link: not followed.
  fs::rename(upd, upd + ".real");
  ASSERT_EQ(symlink("update.real", upd.c_str()), 0);
  Answer a = install(upd + "/q.spk", content);
  EXPECT_EQ(a.code, 5);
  // The refusal comes from the walk, before q.spk is hashed; the digest, which no longer fits the
  // file, plays no part.
  EXPECT_EQ(a.out, refusal("cannot open the package: update is a symbolic link in a folder that is not root's alone"));
}

TEST_F(PackageTest, FailingPackageManagerAndTimeLimit) {
  const std::string content = "pkg";
  std::string path = put("p.spk", content);
  SynologyTree::Control("install.out", "package is broken\nsecond line\n");
  SynologyTree::Control("install.code", "1");
  Answer a = install(path, content);
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.out, std::string(R"({"action":"install","rule":false,"set":"","via":"/usr/syno/bin/synopkg",)") +
                       R"("removed":0,"added":0,"skipped":0,"iface":1,"euid":0,)" +
                       R"x("error":"synopkg install failed: exit status 1 (package is broken)"})x" + "\n");

  fs::remove("/usr/syno/bin/install.code");
  // The tool would sleep 30 seconds against a limit of 300 milliseconds. Finishing in under 10
  // seconds shows the run was cut off and not waited for.
  SynologyTree::Control("install.sleep", "30");
  synopkgTimeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  a = install(path, content);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.json()["error"],
            "synopkg install failed: /usr/syno/bin/synopkg install did not finish within 10 minutes ()");

  // No package manager at all.
  fs::remove("/usr/syno/bin/synopkg");
  // The package is still checked and staged first; the missing tool is noticed in runSynopkg,
  // hence 6 and not 5.
  a = install(path, content);
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.json()["error"], "synopkg install failed: /usr/syno/bin/synopkg: No such file or directory ()");
}

TEST_F(PackageTest, DowngradeLowersInfoForTheInstallOnly) {
  const std::string content = "older package";
  std::string path = put("old.spk", content);
  const std::string info = SynologyTree::Read(SynologyTree::kInfo);
  // This mode is compared again after the install, to show that lowering and restoring INFO leave
  // it as it was.
  ASSERT_EQ(chmod(SynologyTree::kInfo, 0640), 0);

  // A failing install leaves the lowered INFO in place, so the version still reads 0.0.1 and
  // infoRestore::run puts the saved text back.
  SynologyTree::Control("install.code", "1");
  Answer a = install(path, content, {"-downgrade"});
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(SynologyTree::Record("info-during"), "package=\"Quorvane\"\nversion=\"0.0.1\"\narch=\"x86_64\"\n");
  EXPECT_EQ(SynologyTree::Read(SynologyTree::kInfo), info);
  struct stat st {};
  ASSERT_EQ(stat(SynologyTree::kInfo, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A successful install brings the package's own INFO, which stays.
  fs::remove("/usr/syno/bin/install.code");
  // The new INFO says 1.1.0-0007 and not 0.0.1, so infoRestore::run takes it for the package's own
  // and returns without writing.
  SynologyTree::Control("install.info", "package=\"Quorvane\"\nversion=\"1.1.0-0007\"\n");
  a = install(path, content, {"-downgrade"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, kInstalled);
  EXPECT_EQ(SynologyTree::Read(SynologyTree::kInfo), "package=\"Quorvane\"\nversion=\"1.1.0-0007\"\n");

  // Without -downgrade INFO is left alone.
  fs::remove("/usr/syno/bin/install.info");
  SynologyTree::Write(SynologyTree::kInfo, info);
  EXPECT_EQ(install(path, content).code, 0);
  EXPECT_EQ(SynologyTree::Record("info-during"), info);

  // INFO as a link is neither followed nor written.
  SynologyTree::Write("/var/other-info", "version=\"5\"\n");
  fs::remove(SynologyTree::kInfo);
  // Staging has passed by the time INFO is opened, so the answer is kExitInstall; the open refuses
  // the link before anything is written, and synopkg is not run.
  ASSERT_EQ(symlink("/var/other-info", SynologyTree::kInfo), 0);
  a = install(path, content, {"-downgrade"});
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.out, refusal("cannot prepare INFO for downgrade: Too many levels of symbolic links"));
  EXPECT_EQ(SynologyTree::Read("/var/other-info"), "version=\"5\"\n");
}

TEST_F(PackageTest, ServiceVerbs) {
  ::setenv("QV_SHOULD_NOT_LEAK", "1", 1);
  SynologyTree::Control("start.out", "  package Quorvane started\n");
  Answer a = fw({"svc", "-start"});
  ::unsetenv("QV_SHOULD_NOT_LEAK");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, R"({"action":"svc start","rule":false,"set":"","via":"/usr/syno/bin/synopkg","removed":0,)"
                   R"("added":0,"skipped":0,"iface":1,"euid":0,"output":"package Quorvane started"})"
                   "\n");
  EXPECT_EQ(SynologyTree::Record("env").find("QV_SHOULD_NOT_LEAK"), std::string::npos);
  // PATH is missing too: the tool gets an empty environment, not a filtered one.
  EXPECT_EQ(SynologyTree::Record("env").find("PATH"), std::string::npos);

  SynologyTree::Control("status.out", "package Quorvane is stopped <not running>\n");
  SynologyTree::Control("status.code", "3");
  a = fw({"svc", "-status"});
  EXPECT_EQ(a.code, 6);
  EXPECT_EQ(a.out, R"({"action":"svc status","rule":false,"set":"","via":"/usr/syno/bin/synopkg","removed":0,)"
                   R"("added":0,"skipped":0,"iface":1,"euid":0,"error":"exit status 3",)"
                   R"("output":"package Quorvane is stopped \u003cnot running\u003e"})"
                   "\n");
  EXPECT_EQ(fw({"svc", "-stop"}).code, 0);
  // An empty arg made runSynopkg fill in the package name; each verb reached the tool once,
  // without its dash.
  EXPECT_EQ(SynologyTree::Record("calls"), "start Quorvane\nstatus Quorvane\nstop Quorvane\n");
}

}  // namespace
}  // namespace qv::fw
