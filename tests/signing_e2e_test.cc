// The release-signing commands as built: genkey and sign run by the test
// build of quorvane, their output checked by the verification it trusts.
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"

namespace qv {
namespace {

using store::testing::TempDir;

struct Res {
  int code = -1;
  std::string out, err;
};

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A configuration that cannot be read: a command that loaded one would fail.
    ASSERT_TRUE(MkdirAll(dir_.File("quorvane.ini")));
    env_ = proc::Environ();
    proc::SetEnv(env_, "QUORVANE_CONFIG", dir_.File("quorvane.ini"));
  }

  // Runs the test build with args under umask 000 in the temporary folder.
  Res run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "umask 000; exec \"$0\" \"$@\"", QV_QUORVANE_TESTKEY_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::Run({.args = argv, .env = env_, .dir = dir_.path(), .timeout = std::chrono::seconds(60)});
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return {r->exitCode, r->out, r->err};
  }

  std::string read(const std::string& path) {
    auto t = ReadFile(path);
    return t ? *t : "<unreadable>";
  }

  TempDir dir_;
  std::vector<std::string> env_;
};

// Lines of text without their line feeds.
std::vector<std::string> lines(const std::string& text) {
  auto l = Split(text, "\n");
  if (!l.empty() && l.back().empty()) l.pop_back();
  return l;
}

TEST_F(SigningTest, ConfigurationIsNotRead) {
  EXPECT_EQ(run({"initdb"}).code, 1) << "the folder in place of the configuration is refused";
}

TEST_F(SigningTest, GenKeyWritesAnOwnerOnlyKeyOnce) {
  Res r = run({"genkey"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string keyFile = dir_.File("update_signing_key.b64");
  const std::string key = read(keyFile);
  auto secret = updater::DecodeBase64(key);
  ASSERT_TRUE(secret) << key;
  ASSERT_EQ(secret->size(), 64u);
  EXPECT_EQ(key.size(), 88u) << "one line without a line feed";
  struct stat st{};
  ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string rule(65, '=');
  const std::string pub = updater::EncodeBase64(secret->substr(32));
  std::vector<std::string> want = {
      rule,
      " Quorvane update signing key generated",
      rule,
      "Public key: build it into quorvane as the update key (PubKeyB64 of the updater, cmake -DQV_UPDATE_KEY=...):",
      "  " + pub,
      "",
      "Private key written to: update_signing_key.b64",
      "  WARNING: keep it safe and out of version control; it signs releases (quorvane sign).",
      rule,
  };
  EXPECT_EQ(lines(r.out), want);

  // Run again: refused, the first key unchanged.
  r = run({"genkey"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERROR update_signing_key.b64 already exists; move it aside first\n");
  EXPECT_EQ(read(keyFile), key);

  // A dangling link is a name that exists: nothing is written where it points.
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), dir_.File("link.b64").c_str()), 0);
  r = run({"genkey", "link.b64"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERROR link.b64 already exists; move it aside first\n");
  EXPECT_FALSE(FileExists(dir_.File("elsewhere")));

  r = run({"genkey", dir_.File("missing/k.b64")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERROR writing private key: open " + dir_.File("missing/k.b64") + ": No such file or directory\n");

  r = run({"genkey", "other.b64"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(read(dir_.File("other.b64")), key);
}

TEST_F(SigningTest, SignIsAcceptedByTheVerificationOfTheTestBuild) {
  const std::string file = dir_.File("quorvane.bin");
  ASSERT_TRUE(WriteFileAtomic(file, std::string(200000, 'q') + "release\n"));
  const std::regex form("sha256=[0-9a-f]{64}\nsig=[A-Za-z0-9+/]{86}==\n");

  // The update key: the two values as a manifest entry carries them.
  Res r = run({"sign", file, QV_TESTDATA "/update-test.key"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;
  EXPECT_EQ(run({"sign", file, QV_TESTDATA "/update-test.key"}).out, r.out) << "deterministic";
  auto sig = updater::parseSigFile(r.out);
  ASSERT_TRUE(sig);
  EXPECT_EQ(ErrText(updater::verify(file, {"", sig->sha256, sig->sig})), "");
  EXPECT_EQ(ErrText(updater::verifyGrimlistSig(read(file), r.out)), "signature verification failed")
      << "the update key's signature is no feed signature";

  // The feed key: the saved output is the feed's signature file.
  r = run({"sign", file, QV_TESTDATA "/grimlist-test.key"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_TRUE(WriteFileAtomic(dir_.File("grimlist.sig"), r.out));
  EXPECT_EQ(ErrText(updater::verifyGrimlistSig(read(file), read(dir_.File("grimlist.sig")))), "");
  sig = updater::parseSigFile(r.out);
  ASSERT_TRUE(sig);
  EXPECT_EQ(ErrText(updater::verify(file, {"", sig->sha256, sig->sig})), "Ed25519 signature verification failed");

  // The same key and file as openssl signed: the same two lines.
  r = run({"sign", QV_SOURCE_DIR "/internal/updater/testdata/openssl/feed.json",
           QV_SOURCE_DIR "/internal/updater/testdata/openssl/key.b64"});
  EXPECT_EQ(r.out, read(QV_SOURCE_DIR "/internal/updater/testdata/openssl/feed.sig"));

  // A key made by genkey (no line feed) signs too.
  ASSERT_EQ(run({"genkey", "k.b64"}).code, 0);
  r = run({"sign", file, "k.b64"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::regex_match(r.out, form)) << r.out;
}

TEST_F(SigningTest, SignErrors) {
  const std::string file = dir_.File("f");
  ASSERT_TRUE(WriteFileAtomic(file, "x"));
  const std::string key = QV_TESTDATA "/update-test.key";
  auto keyFile = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(WriteFileAtomic(dir_.File(name), text));
    return dir_.File(name);
  };
  const std::string secret = read(key);
  const std::string pub = read(QV_TESTDATA "/update-test.pub");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"sign", file, dir_.File("none")}, "ERROR reading private key: open " + dir_.File("none") + ": No such file or directory"},
      {{"sign", file, keyFile("pub", pub)}, "ERROR: invalid private key file"},
      {{"sign", file, keyFile("seed", updater::EncodeBase64(std::string(32, 's')))}, "ERROR: invalid private key file"},
      {{"sign", file, keyFile("urlsafe", std::regex_replace(secret, std::regex("[+]"), "-"))},
       secret.find('+') == std::string::npos ? "" : "ERROR: invalid private key file"},
      {{"sign", file, keyFile("empty", "")}, "ERROR: invalid private key file"},
      {{"sign", dir_.File("absent"), key}, "ERROR opening file: open " + dir_.File("absent") + ": No such file or directory"},
      {{"sign", dir_.path(), key}, "ERROR hashing file: read " + dir_.path() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    if (c.out.empty()) continue;  // the key holds no character to spoil
    SCOPED_TRACE(Join(c.args, " "));
    Res r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, c.out + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace qv
