// The update source, the staged download, the swap and the child update, on
// real files, a real HTTP server on 127.0.0.1 and artifacts signed with the
// tests' update key.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/store/testutil.h"
#include "internal/updater/updater.h"
#include "tests/http/server.h"
#include "tests/hub/hub.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
// The names in dir.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The tests' release key, signing as the publisher does.
struct TestSigner {
  std::string pub, sk;
  TestSigner() {
    EXPECT_GE(sodium_init(), 0);
    pub = Trimmed(slurp(QV_SOURCE_DIR "/tests/testdata/update-test.pub"));
    sk = DecodeBase64(Trimmed(slurp(QV_SOURCE_DIR "/tests/testdata/update-test.key"))).value_or("");
  }
  Platform sign(const std::string& url, std::string_view content) const {
    Digest d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, d.data(), d.size(), reinterpret_cast<const unsigned char*>(sk.data()));
    return {url, DigestHex(d), EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig})};
  }
};

TEST(ResolveURL, AbsoluteOrRelativeToTheBase) {
  struct Case {
    std::string base, artifact, want;
  } cases[] = {
      {"https://dl.example/q/", "/bin/quorvane", "https://dl.example/q/bin/quorvane"},
      {"https://dl.example/q///", "//bin/quorvane", "https://dl.example/q/bin/quorvane"},
      {"https://dl.example/q", "bin/quorvane", "https://dl.example/q/bin/quorvane"},
      {"https://dl.example/q", "https://cdn.example/quorvane", "https://cdn.example/quorvane"},
      {"https://dl.example/q", "http://cdn.example/quorvane", "http://cdn.example/quorvane"},
      {"https://dl.example/q", "HTTPS://cdn.example/quorvane", "https://dl.example/q/HTTPS://cdn.example/quorvane"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveURL(c.base, c.artifact), c.want) << c.base << " + " << c.artifact;
}

TEST(Manifest, DecodesTheListedKeys) {
  auto m = ParseManifest(R"({"version":"1.0.43","notes":"n","build_rev":"r7731","extra":[1],
      "platforms":{"linux-amd64":{"url":"a","sha256":"b","sig":"c","size":9},"linux-arm":{}}})");
  ASSERT_TRUE(m) << ErrText(m);
  EXPECT_EQ(m->Version, "1.0.43");
  EXPECT_EQ(m->Notes, "n");
  EXPECT_EQ(m->BuildRev, "r7731");
  EXPECT_EQ(m->Platforms.at("linux-amd64"), (Platform{"a", "b", "c"}));
  EXPECT_EQ(m->Platforms.at("linux-arm"), Platform{});
  auto empty = ParseManifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Version, "");

  for (std::string bad : {"", "{", "[]", R"({"version":1})", R"({"platforms":[]})", R"({"platforms":{"x":3}})"}) {
    auto r = ParseManifest(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parse manifest: ")) << r.error().message();
  }
}

TEST(FetchManifest, AnswersThatAreNoManifest) {
  struct Case {
    std::string name;
    int status;
    std::string body, want;
  } cases[] = {
      {"status", 503, "{}", "fetch manifest: HTTP 503"},
      {"over 1 MiB", 200, "\"" + std::string(kManifestMax, 'x') + "\"",
       "fetch manifest: answer larger than 1048576 bytes"},
      {"not JSON", 200, "<html>", "parse manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httptest::Server srv(c.status, c.body);
    ASSERT_TRUE(srv.ok());
    auto r = FetchManifest(srv.URL());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  std::string closed = httptest::Server::ClosedURL();
  auto r = FetchManifest(closed + "//");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("fetch manifest: get " + closed + "latest.json: "))
      << r.error().message();

  httptest::Server ok(R"({"version":"1.0.43"})");
  auto m = FetchManifest(ok.URL());
  ASSERT_TRUE(m) << ErrText(m);
  EXPECT_EQ(m->Version, "1.0.43");
}

// A password in the update address never reaches a text, and plain http
// is taken only to this machine.
TEST(UpdateAddress, NoPasswordInAnyTextAndPlainHTTPOnlyHere) {
  store::testing::TempDir dir;
  const std::string closed = httptest::Server::ClosedURL();  // http://127.0.0.1:<port>/
  const std::string withUser = "http://quorvane:s3cr3t-pw@" + closed.substr(7);
  for (const std::string& text : {ErrText(FetchManifest(withUser)), ErrText(download(withUser + "q", dir.path())),
                                  ErrText(FetchManifest("http://quorvane:s3cr3t-pw@updates.example/u")),
                                  ErrText(spkFileName(withUser + "x/../q.spk"))}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_NE(text.find("http://"), std::string::npos) << text;
  }
  EXPECT_EQ(httpc::WithoutUserInfo("https://a:b@host:8443/p?q=x@y"), "https://host:8443/p?q=x@y");
  EXPECT_EQ(httpc::WithoutUserInfo("https://host/p@x"), "https://host/p@x");

  struct Case {
    std::string url;
    bool taken;
  } cases[] = {
      {"https://updates.example/u", true},         {"HTTPS://updates.example/u", true},
      {closed, true},                              {"http://localhost:1/u", true},
      {"http://[::1]:1/u", true},                  {"http://127.9.9.9/u", true},
      {"http://updates.example/u", false},         {"http://127.0.0.1.evil.example/u", false},
      {"http://u@updates.example/u", false},       {"http://[::ffff:10.0.0.1]/u", false},
      {"ftp://updates.example/u", false},          {"updates.example/u", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpc::SecureOrLocal(c.url), c.taken) << c.url;
    const std::string refused = "refusing update address ";
    if (!c.taken) {
      EXPECT_TRUE(ErrText(FetchManifest(c.url)).starts_with("fetch manifest: " + refused)) << c.url;
      EXPECT_TRUE(ErrText(download(c.url, dir.path())).starts_with("download: " + refused)) << c.url;
    } else if (c.url.starts_with("http://")) {
      EXPECT_EQ(ErrText(FetchManifest(c.url)).find(refused), std::string::npos) << c.url;
    }
  }
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
}

// An https source is only read with its certificate checked: tests trust
// their own CA, there is no way around the check.
TEST(FetchManifest, HTTPSWithTheCertificateChecked) {
  store::testing::TempDir dir;
  hubtest::Certs certs = hubtest::MakeCerts(dir.File("certs"));
  if (!certs.error.empty()) GTEST_SKIP() << "cannot make test certificates: " << certs.error;
  hubtest::Options ho;
  ho.cert = certs.cert;
  ho.key = certs.key;
  hubtest::Hub hub(dir.File("hub"), ho);
  ASSERT_TRUE(hub.ok());
  ASSERT_TRUE(MkdirAll(hub.FilesDir() + "/releases"));
  put(hub.FilesDir() + "/releases/latest.json", R"({"version":"1.0.43"})");
  put(hub.FilesDir() + "/releases/quorvane", "new binary");
  const std::string base = hub.URL() + "/releases/";

  httpc::Options trusted = HTTPOptions();
  trusted.caFile = certs.ca;
  auto m = FetchManifest(base, trusted);
  ASSERT_TRUE(m) << ErrText(m);
  EXPECT_EQ(m->Version, "1.0.43");
  auto path = download(resolveURL(base, "quorvane"), dir.path(), trusted);
  ASSERT_TRUE(path) << ErrText(path);
  EXPECT_EQ(slurp(*path), "new binary");

  EXPECT_TRUE(ErrText(FetchManifest(base)).starts_with("fetch manifest: get " + base + "latest.json: certificate not "
                                                       "trusted: "))
      << ErrText(FetchManifest(base));
  EXPECT_TRUE(ErrText(download(base + "quorvane", dir.File("certs")))
                  .starts_with("download: get " + base + "quorvane: certificate not trusted: "));
}

TEST(Download, ANewPrivateFileOrNothing) {
  store::testing::TempDir dir;
  httptest::Server srv("new binary");
  ASSERT_TRUE(srv.ok());
  auto path = download(srv.URL(), dir.path());
  ASSERT_TRUE(path) << ErrText(path);
  EXPECT_EQ(DirName(*path), dir.path());
  EXPECT_TRUE(HasPrefix(BaseName(*path), "quorvane-update-") && HasSuffix(*path, ".tmp")) << *path;
  EXPECT_EQ(slurp(*path), "new binary");
  EXPECT_EQ(modeOf(*path), 0600u);
  fs::remove(*path);

  httptest::Server missing(404, "no such file");
  EXPECT_EQ(ErrText(download(missing.URL(), dir.path())), "download: HTTP 404");
  httptest::Server big(200, std::string(5000, 'x'), false);
  EXPECT_EQ(ErrText(download(big.URL(), dir.path(), HTTPOptions(), 4096)), "download: answer larger than 4096 bytes");
  EXPECT_TRUE(ErrText(download(httptest::Server::ClosedURL(), dir.path())).starts_with("download: get "));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(ErrText(download(srv.URL(), dir.File("missing"))).starts_with("create " + dir.File("missing")));
}

// Releases laid out in a folder: the manifest given, artifacts copied from
// the folder into the staging directory.
class FolderChannel : public Channel {
 public:
  FolderChannel(std::string dir, Manifest m) : dir_(std::move(dir)), m_(std::move(m)) {}
  Result<Manifest> manifest() override { return m_; }
  Result<std::string> stage(std::string_view url, const std::string& into) override {
    staged = true;
    std::string path = JoinPath(into, "quorvane-update-test.tmp");
    if (auto st = copyFile(JoinPath(dir_, url), path); !st) return std::unexpected(st.error());
    ::chmod(path.c_str(), 0600);
    return path;
  }
  bool staged = false;

 private:
  std::string dir_;
  Manifest m_;
};

TEST(CheckAndStage, DecidesAndProvesBeforeAnythingChanges) {
  TestSigner signer;
  store::testing::TempDir releases, host;
  const std::string content = "#!/bin/sh\necho quorvane 1.0.43\n";
  put(releases.File("quorvane"), content);
  const std::string target = host.File("quorvane");
  put(target, "old binary", 0755);
  const Platform good = signer.sign("quorvane", content);
  const std::string key(PlatformKey());
  SetRunningBuildRev("r7725");

  struct Case {
    std::string name, version, rev;
    bool allow;
    std::map<std::string, Platform> platforms;
    std::string wantErr;   // "" when no error
    bool wantStaged;
    std::string wantLog;   // a line that must be logged
  } cases[] = {
      {"same text, same build", "1.0.42", "r7725", true, {{key, good}}, "", false,
       "INFO [updater] already up to date (1.0.42, build r7725)"},
      {"same text, older build", "1.0.42", "r7700", false, {{key, good}}, "", false, "already up to date"},
      {"same text, unreadable build", "1.0.42", "x", false, {{key, good}}, "", false, "already up to date"},
      {"equal rank with a v", "v1.0.42", "", false, {{key, good}}, "", false, "already up to date"},
      {"equal rank with a zero", "1.0.42.0", "r7725", true, {{key, good}}, "", false, "already up to date"},
      {"equal rank, newer build", "v1.0.42", "r7731", false, {{key, good}}, "", true,
       "INFO [updater] same version 1.0.42, newer build (r7725 -> r7731); downloading..."},
      {"newer", "1.0.43", "", false, {{key, good}}, "", true,
       "INFO [updater] new version 1.0.43 available (current 1.0.42); downloading..."},
      {"empty version", " ", "", false, {{key, good}}, "manifest has empty version", false, ""},
      {"older", "1.0.41", "", false, {{key, good}}, "update source offers 1.0.41 which is OLDER than the installed "
       "1.0.42; refusing to downgrade (re-run with -allow-downgrade to override)", false, ""},
      {"older, allowed", "1.0.41", "", true, {{key, good}}, "", true,
       "WARNING [updater] installing 1.0.41 over 1.0.42 because -allow-downgrade was given"},
      {"other scheme", "r7800-20261201", "", false, {{key, good}},
       "update source offers \"r7800-20261201\", which has no comparable ordering with the installed \"1.0.42\" "
       "(different version schemes); refusing to swap the binary (re-run with -allow-downgrade to override)", false,
       ""},
      {"only another architecture", "1.0.43", "", false, {{key == "linux-arm" ? "linux-arm64" : "linux-arm", good}},
       "manifest has no artifact for " + key, false, ""},
      {"digest", "1.0.43", "", false, {{key, Platform{"quorvane", std::string(64, '0'), good.Sig}}},
       "sha256 mismatch — download corrupt or tampered", false, ""},
      {"signature", "1.0.43", "", false, {{key, Platform{"quorvane", good.SHA256, signer.sign("x", "other").Sig}}},
       "Ed25519 signature verification failed", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FolderChannel ch(releases.path(), Manifest{c.version, "", c.rev, c.platforms});
    log::Capture logged;
    auto r = checkAndStage(ch, "1.0.42", target, c.allow, signer.pub);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(ErrText(r), c.wantErr);
    } else {
      ASSERT_TRUE(r) << ErrText(r);
      EXPECT_EQ(r->Available, c.wantStaged);
      EXPECT_EQ(r->NewVersion, c.version);
      EXPECT_EQ(r->NewBuildRev, c.rev);
      EXPECT_EQ(r->TargetPath, target);
      EXPECT_TRUE(logged.Contains(c.wantLog)) << logged.Text();
    }
    if (r && r->Available) {
      EXPECT_TRUE(logged.Contains("INFO [updater] verified new binary (sha256 + Ed25519)")) << logged.Text();
      EXPECT_EQ(slurp(r->StagedPath), content);
      EXPECT_EQ(modeOf(r->StagedPath), 0755u);
      fs::remove(r->StagedPath);
    } else {
      EXPECT_EQ(r && !r->StagedPath.empty(), false);
    }
    // Nothing else changed: the executable, and no file left beside it.
    EXPECT_EQ(slurp(target), "old binary");
    EXPECT_EQ(names(host.path()), std::vector<std::string>{"quorvane"});
  }
  SetRunningBuildRev("");
}

TEST(Swap, ApplyRollbackCleanup) {
  store::testing::TempDir dir;
  const std::string p = dir.File("quorvane");
  put(p, "old", 0755);
  put(p + ".bak", "older backup", 0600);
  put(dir.File("staged"), "new", 0755);
  ASSERT_TRUE(Apply(dir.File("staged"), p));
  EXPECT_EQ(slurp(p), "new");
  EXPECT_EQ(slurp(p + ".bak"), "old");
  EXPECT_EQ(modeOf(p + ".bak"), 0600u);  // an existing backup keeps its mode
  EXPECT_FALSE(fs::exists(dir.File("staged")));

  ASSERT_TRUE(Rollback(p));
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(modeOf(p), 0755u);  // whatever the backup's mode
  EXPECT_EQ(slurp(p + ".bak"), "old");
  EXPECT_FALSE(fs::exists(p + ".restore.tmp"));

  // Apply's failures leave P as it was.
  EXPECT_TRUE(ErrText(Apply(dir.File("gone"), p)).starts_with("replace binary: rename " + dir.File("gone")));
  EXPECT_EQ(slurp(p), "old");
  EXPECT_TRUE(ErrText(Apply(dir.File("staged"), dir.File("none"))).starts_with("backup current binary: open "));

  fs::remove(p + ".bak");
  EXPECT_EQ(ErrText(Rollback(p)), "no backup available to roll back to");
  EXPECT_EQ(slurp(p), "old");

  for (const char* n : {"quorvane.restore.tmp", "quorvane.old-1", "quorvane.old-", "quorvane.bak", "quorvane.older"}) {
    put(dir.File(n), "x");
  }
  Cleanup(p);
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"quorvane", "quorvane.bak", "quorvane.older"}));
}

// The child's arguments, written by a stand-in executable.
TEST(Spawn, StartsTheCommandWithItsConfiguration) {
  store::testing::TempDir dir;
  const std::string exe = dir.File("quorvane"), out = dir.File("args");
  put(exe, "#!/bin/sh\necho \"$@\" > " + out + ".tmp && mv " + out + ".tmp " + out + "\n", 0755);
  auto argsSeen = [&] {
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string got = slurp(out);
    fs::remove(out);
    return got;
  };
  ASSERT_TRUE(SpawnUpdate(exe, ""));
  EXPECT_EQ(argsSeen(), "update\n");
  ASSERT_TRUE(SpawnUpdate(exe, "/etc/quorvane/quorvane.ini"));
  EXPECT_EQ(argsSeen(), "update -config /etc/quorvane/quorvane.ini\n");
  ASSERT_TRUE(spawnSubcommand(exe, "update-spk", "q.ini"));
  EXPECT_EQ(argsSeen(), "update-spk -config q.ini\n");

  EXPECT_EQ(ErrText(SpawnUpdate("", "")), "no binary to update");
  EXPECT_EQ(ErrText(SpawnUpdate(dir.File("none"), "")),
            "update binary " + dir.File("none") + ": stat " + dir.File("none") + ": No such file or directory");
  put(dir.File("plain"), "x", 0644);
  EXPECT_EQ(ErrText(SpawnUpdate(dir.File("plain"), "")),
            "spawn update process: start " + dir.File("plain") + ": Permission denied");
}

}  // namespace
}  // namespace qv::updater
