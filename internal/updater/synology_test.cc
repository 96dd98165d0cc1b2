// The Synology package side: facts read from real files, the package
// manifest and download against a real HTTP stand-in, packages built with
// tar, the preflight, pruning, and the upgrade script run for real under
// /bin/sh in a private Synology tree (root only).
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"
#include "tests/hub/hub.h"
#include "tests/synology.h"

namespace qv::updater {
namespace {

namespace fs = std::filesystem;

// This folder holds the scripts that play the system's own tools. SynologyTree takes the path, and
// it is built from the source folder so that the tests do not depend on the directory they start
// in.
const std::string kStandins = QV_SOURCE_DIR "/tests/standins";

// A scratch folder for one test, removed with all its contents when the object goes out of scope.
// mkdtemp writes the chosen name over the six X's in place, so it needs the string's own mutable
// buffer. The error_code form of remove_all keeps the destructor from throwing.
struct TempDir {
  std::string path;
  TempDir() {
    path = fs::temp_directory_path().string() + "/qv-spk-XXXXXX";
    if (!::mkdtemp(path.data())) path.clear();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Returns a plain string, not an fs::path, so it can be joined to error texts and shell
  // commands. As / binds tighter than +, "read " + t / "absent" + ": " builds the path first and
  // then the sentence.
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Creates missing parent folders and replaces earlier content. The stream is a temporary that
// closes at the end of its statement, so the bytes are written out before the mode is set and
// before a test runs the file. The explicit chmod gives exactly the asked mode, whatever the
// umask.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}
// An unreadable file gives a visible marker instead of an empty string, so a test that compares
// contents can tell a missing file from an empty one.
std::string slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }
// Sets access and modification time to the same whole second. The tests that compare ages then
// depend on chosen times and not on how fast the files were written.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ::utimes(path.c_str(), tv);
}

// Signs content as the publisher does, with the tests' update key.
struct Signer {
  std::string sk;
  // The key file holds the secret key as base64 text. It is trimmed first, so a final newline does
  // not reach the decoder.
  Signer() {
    EXPECT_GE(sodium_init(), 0);
    sk = DecodeBase64(Trimmed(slurp(QV_SOURCE_DIR "/tests/testdata/update-test.key"))).value_or("");
  }
  // The signature covers the 32 raw bytes of the SHA-256 digest, not the content itself. The pair
  // is the digest in hex and the detached Ed25519 signature in base64, the two forms
  // downloadVerifiedSPK takes.
  std::pair<std::string, std::string> sign(std::string_view content) const {
    Digest d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, d.data(), d.size(), reinterpret_cast<const unsigned char*>(sk.data()));
    return {DigestHex(d), EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig})};
  }
};

// ---- Facts ----

TEST(SPKFacts, VersionLines) {
  // The rows fix how a key=value line is read: quotes are optional, blanks around the line are
  // dropped, and the first matching line wins, so version=1.0.43 followed by version=9 gives
  // 1.0.43. A minorversion line does not count as majorversion.
  TempDir t;
  struct Case {
    std::string file, text;
    bool major;
    std::string want;  // value, or "ERR:" + error text
  } cases[] = {
      {"INFO", "package=\"Quorvane\"\n  version=\"1.0.42\"  \n", false, "1.0.42"},
      {"INFO", "version=1.0.43\nversion=9\n", false, "1.0.43"},
      {"INFO", "package=\"Quorvane\"\n", false, "ERR:no version= line in " + t / "INFO"},
      {"VERSION", "majorversion=\"7\"\n", true, "7"},
      {"VERSION", "majorversion=seven\n", true, "ERR:majorversion=\"seven\" in " + t / "VERSION" + " is not a number"},
      {"VERSION", "minorversion=2\n", true, "ERR:no majorversion= line in " + t / "VERSION"},
  };
  // Both readers are brought to one string, the value or "ERR:" plus the message, so a single
  // comparison covers success and failure. The major flag picks the reader, since one returns a
  // number and the other a text.
  for (const auto& c : cases) {
    put(t / c.file, c.text);
    std::string got;
    if (c.major) {
      auto r = DSMMajor(t / c.file);
      got = r ? std::to_string(*r) : "ERR:" + r.error().message();
    } else {
      auto r = DSMInstalledVersion(t / c.file);
      got = r ? *r : "ERR:" + r.error().message();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  // Just the start of the message is compared, because what follows the path is the reason for the
  // failed read and not this package's own wording.
  auto missing = DSMMajor(t / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().message(), "read " + t / "absent" + ": "));
}

// A package version takes the program's r-form only when its middle part is 0 and its last part is
// an eight digit date. 7725.0.20250102 becomes r7725-20250102, while 7725.1.20250102 and the seven
// digit 7725.0.2025010 come back unchanged.
TEST(SPKFacts, PackageAndProgramVersions) {
  struct Case {
    std::string in, svn;
  } cases[] = {
      {"7725.0.20250102", "r7725-20250102"}, {"1.0.42", "1.0.42"},           {"7725.1.20250102", "7725.1.20250102"},
      {"7725.0.2025010", "7725.0.2025010"},  {" 7725.0.20250102 ", "r7725-20250102"},
  };
  for (const auto& c : cases) EXPECT_EQ(currentSvnVersion(c.in), c.svn) << c.in;
  // The way back: r7725-20250102 regains its middle 0, and a leading v is dropped.
  EXPECT_EQ(DSMVersionOf("r7725-20250102"), "7725.0.20250102");
  EXPECT_EQ(DSMVersionOf("v1.0.42"), "1.0.42");
  // Outer blanks go, but quotes and semicolons stay. The result is therefore not ready to be
  // pasted into a script; quoting is the separate step of shellQuote, tested in
  // ValuesReadBackExactly.
  EXPECT_EQ(DSMVersionOf(" 1.0.42'; rm -rf / ; ' "), "1.0.42'; rm -rf / ; '");
}

// The rows also fix which reason wins. Not being a package comes first, then a missing synopkg,
// then a failed probe, then what the last log says. In a log with both "returned 6" and code 4501
// the synopkg code is reported, and code 0 is no failure.
TEST(SPKFacts, SelfInstallDetail) {
  struct Case {
    SelfInstallReport r;
    std::string log;
    std::string want;
  } cases[] = {
      {{}, "", "not a package install"},
      {{.IsPackage = true, .Euid = 1026}, "", "/usr/syno/bin/synopkg is missing"},
      {{.IsPackage = true, .Euid = 1026, .HasSynopkg = true, .Probed = true, .ProbeError = "synopkg error 263"}, "",
       "/usr/syno/bin/synopkg cannot be used by uid 1026: asked for this package's own status while it was running "
       "and got synopkg error 263"},
      {{.IsPackage = true, .Euid = 1026, .HasSynopkg = true}, "install returned 1\n",
       "the last install failed with exit status 1, and this package runs as uid 1026 rather than root"},
      {{.IsPackage = true, .Euid = 0, .HasSynopkg = true}, "rollback install returned 6\n{\"error\":{\"code\": 4501}}",
       "the last install failed with synopkg error 4501"},
      {{.IsPackage = true, .Euid = 0, .HasSynopkg = true}, "{\"code\": 0}", ""},
      {{.IsPackage = true, .Euid = 1026, .HasSynopkg = true}, "", "this package runs as uid 1026 rather than root"},
  };
  // Each row is copied because readInstallFailures writes what it finds in the log into the
  // report, and Detail then works from those fields.
  for (auto c : cases) {
    readInstallFailures(c.log, c.r);
    EXPECT_EQ(c.r.Detail(), c.want) << c.log;
  }
  // A readable status_code decides over the way the command ended: 263 is an error although the
  // run succeeded, and 0 is none although it exited with 1. Without readable JSON the run's own
  // error is used, if there is one.
  EXPECT_EQ(probeErrorOf(R"({"status_code": 263})", std::nullopt), "synopkg error 263");
  EXPECT_EQ(probeErrorOf(R"({"status_code":0})", Error("exit status 1")), "");
  EXPECT_EQ(probeErrorOf("no json", Error("exit status 1")), "exit status 1");
  EXPECT_EQ(probeErrorOf("no json", std::nullopt), "");

  // A report with nothing to complain about still logs one line, with the unknown last results
  // shown as empty quotes, so the log shows that the check took place.
  std::vector<std::string> lines;
  SelfInstallReport{.IsPackage = true, .Euid = 0, .HasSynopkg = true}.LogTo(
      [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INFO [spk] self-install check: euid=0 synopkg=true last_install_rc=\"\" last_synopkg_code=\"\" -- no "
            "reason to doubt it");
}

// The answer is one JSON line that may stand among other output, as the first row's "starting" and
// blank line show. Claiming to be capable is not enough: with euid 1026 the helper is still
// refused. On a failing exit the problem quotes the output, or the exit status if there was none.
TEST(SPKFacts, HelperAnswers) {
  TempDir t;
  struct Case {
    std::string script;
    bool capable;
    std::string problem;
  } cases[] = {
      {"echo starting; echo '{\"capable\":true,\"key_id\":\"0a1b2c3d\",\"euid\":0}'; echo", true, ""},
      {"echo '{\"capable\":true,\"key_id\":\"x\",\"euid\":1026}'", false,
       "quorvane-fw is not running as root (the setuid bit did not take effect)"},
      {"echo '{\"capable\":false,\"error\":\"no\"}'", false, "quorvane-fw says it cannot install here: no"},
      {"echo 'not json'", false, "quorvane-fw gave an answer this agent cannot read"},
      {"echo '{\"error\":\"/usr/syno/bin/synopkg: not owned by root\"}'; exit 6", false,
       "quorvane-fw cannot install here: {\"error\":\"/usr/syno/bin/synopkg: not owned by root\"}"},
      {"exit 4", false, "quorvane-fw cannot install here: exit status 4"},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each row as an executable shell script, so inspectHelperAt
    // starts a real process and reads its real output and exit status.
    put(t / "quorvane-fw", "#!/bin/sh\n" + c.script + "\n", 0755);
    auto r = inspectHelperAt(t / "quorvane-fw");
    EXPECT_EQ(r.Capable, c.capable) << c.script;
    EXPECT_EQ(r.Problem, c.problem) << c.script;
    // The key id is compared just for the capable row, whose script prints 0a1b2c3d.
    if (c.capable) {
      EXPECT_EQ(r.KeyID, "0a1b2c3d");
    }
  }
  EXPECT_EQ(inspectHelperAt(t / "absent").Problem, "no quorvane-fw next to the agent");
}

// upgradeLogPath picks between the kept log and the one in the work folder by modification time,
// but it considers the work log only while its folder is private and the log is a regular file.
TEST(SPKFacts, NewestLogAndPlantedLogs) {
  TempDir t;
  // Made by hand with mode 0700 before put runs. Otherwise put would create it as a parent folder
  // with the default mode, and the work log would be ignored from the start.
  ASSERT_EQ(::mkdir((t / "work").c_str(), 0700), 0);
  const std::string kept = t / "last_upgrade.log", work = t / "work/upgrade.log";
  put(kept, "kept\n");
  put(work, "work\n");
  setMtime(kept, 1000);
  setMtime(work, 1000);
  EXPECT_EQ(upgradeLogPath(kept, work), kept) << "equal times: the kept log";
  setMtime(work, 1001);
  EXPECT_EQ(upgradeLogPath(kept, work), work);
  setMtime(kept, 1002);
  EXPECT_EQ(upgradeLogPath(kept, work), kept);
  fs::remove(kept);
  EXPECT_EQ(upgradeLogPath(kept, work), work);
  // Another user's folder, a shared mode or a link is not this host's log.
  ::chmod((t / "work").c_str(), 0755);
  // The kept log no longer exists here, yet its path is returned. The caller gets a path to try
  // and must cope with a missing file, which lastUpgradeLogAt does by returning an empty text.
  EXPECT_EQ(upgradeLogPath(kept, work), kept);
  ::chmod((t / "work").c_str(), 0700);
  fs::remove(work);
  put(t / "elsewhere.log", "planted: install returned 1\n");
  fs::create_symlink(t / "elsewhere.log", work);
  EXPECT_EQ(upgradeLogPath(kept, work), kept);
  EXPECT_EQ(lastUpgradeLogAt(kept, 10), "");
  put(kept, "0123456789abcdef");
  // The limit counts bytes from the end: of the sixteen written, a limit of 6 leaves abcdef. The
  // end of a log is where the outcome stands.
  EXPECT_EQ(lastUpgradeLogAt(kept, 6), "abcdef");
}

// The folder must have no group access, belong to the caller and be a real folder. Each step
// spoils one of these conditions and the mode is put back in between, so a refusal can have just
// one cause.
TEST(SPKFacts, PrivateWorkFolder) {
  TempDir t;
  const std::string d = t / "w";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  EXPECT_TRUE(checkPrivateDir(d));
  ::chmod(d.c_str(), 0770);
  EXPECT_FALSE(checkPrivateDir(d));
  ::chmod(d.c_str(), 0700);
  // The link points to a folder that would pass by itself, so the refusal shows that the link is
  // examined and not its target.
  fs::create_symlink(d, t / "link");
  auto link = checkPrivateDir(t / "link");
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message().find("symbolic link"), std::string::npos);
  // Giving a folder to another user takes root, so this part is left out in an ordinary run.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(checkPrivateDir(d)) << "a folder of another user";
  }
}

// ---- Manifest, names, download ----

TEST(SPKManifestTest, Refusals) {
  // host is the major version of the machine, or nullopt if unknown. A manifest without dsm_major
  // counts as one for DSM 6: a host with 6 or an unknown version takes it, a host with 7 refuses
  // it. An empty arch matches, while x86_64 is refused on this armv7 build.
  struct Case {
    std::string body;
    std::optional<int> host;
    std::string err;  // "" accepted
  } cases[] = {
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab","dsm_major":7,"extra":1})", 7, ""},
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab","arch":""})", 6, ""},
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab"})", std::nullopt, ""},
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab"})", 7, "DSM manifest is for DSM 6, this host runs DSM 7"},
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab","arch":"x86_64","dsm_major":7})", 7,
       "DSM manifest is for x86_64, this host is armv7"},
      {R"({"version":"1.0.43","url":"a.spk"})", 7, "DSM manifest is incomplete"},
      {R"({"version":"1.0.43","url":"a.spk","sha256":5})", 7, "parse DSM manifest: "},
      {"[1]", 7, "parse DSM manifest: the manifest is not a JSON object"},
      // A major version no int holds is refused, not converted.
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab","dsm_major":7.0})", 7, ""},
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab","dsm_major":1e300})", 7,
       "parse DSM manifest: [json.exception.type_error.302] \"dsm_major\" is out of range"},
      {R"({"version":"1.0.43","url":"a.spk","sha256":"ab","dsm_major":4294967303})", 7,
       "parse DSM manifest: [json.exception.type_error.302] \"dsm_major\" is out of range"},
  };
  // The value 4294967303 is 2^32 + 7, so cutting it to 32 bits would give 7 and match the host.
  // The range check must come before any conversion to int. Errors are compared by their start,
  // which leaves the JSON library's own wording open.
  for (const auto& c : cases) {
    auto m = parseSPKManifest(c.body, c.host);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.body << ": " << (m ? "" : m.error().message());
    } else {
      ASSERT_FALSE(m) << c.body;
      EXPECT_TRUE(HasPrefix(m.error().message(), c.err)) << m.error().message();
    }
  }
}

// The last part of the URL becomes a file name in the update folder, next to files such as
// EMERGENCY. Hence a name must end in .spk and not begin with a dot, and a URL with a dot-dot
// segment, query, fragment, percent sign or line break is refused even where the last part alone
// would do.
TEST(SPKManifestTest, PackageNamesFromURLs) {
  struct Case {
    std::string url, name;  // name "" refused
  } cases[] = {
      {"https://dl.example/synology/quorvane-1.0.43.spk", "quorvane-1.0.43.spk"},
      {"http://h/synology/pkg/q.spk", "q.spk"},
      {"https://dl.example/x/../EMERGENCY", ""},
      {"https://dl.example/x/../q.spk", ""},
      {"https://dl.example/q.spk?token=1", ""},
      {"https://dl.example/q.spk#f", ""},
      {"https://dl.example/.q.spk", ""},
      {"https://dl.example/.spk", ""},
      {"https://dl.example/q.spk/", ""},
      {"https://dl.example/q\n.spk", ""},
      {"https://dl.example/q%2F.spk", ""},
      {"https://dl.example/quorvane.tgz", ""},
  };
  for (const auto& c : cases) {
    auto n = spkFileName(c.url);
    EXPECT_EQ(n ? *n : "", c.name) << c.url;
    if (!n) {
      EXPECT_TRUE(HasPrefix(n.error().message(), "refusing package URL ")) << n.error().message();
    }
  }
}

// Runs the download against a local HTTP server and swaps one of digest and signature at a time.
// The last two calls show that the right pair is accepted from the same URL and that a bad URL is
// refused early.
TEST(SPKDownload, BadDigestOrSignatureLeavesNoFile) {
  TempDir t;
  hubtest::Hub hub(t / "hub");
  ASSERT_TRUE(hub.ok());
  const std::string content = "package bytes";
  put(hub.FilesDir() + "/releases/synology/q-1.0.43.spk", content);
  Signer s;
  auto [sha, sig] = s.sign(content);
  // This pair is valid too, but for other bytes. The rows below therefore test whether digest and
  // signature belong to this package, not just whether they are well formed.
  auto [otherSha, otherSig] = s.sign("other");
  const std::string url = hub.URL() + "/releases/synology/q-1.0.43.spk";
  fs::create_directories(t / "update");
  struct Case {
    std::string sha, sig, err;
  } cases[] = {
      {otherSha, sig, "verify q-1.0.43.spk: sha256 mismatch — download corrupt or tampered"},
      {sha, otherSig, "verify q-1.0.43.spk: Ed25519 signature verification failed"},
      {sha, "", "verify q-1.0.43.spk: Ed25519 signature verification failed"},
  };
  // The first row fails on the digest, the next two match the digest and fail on the signature. An
  // empty signature counts as a failed one and does not switch the check off. The folder must be
  // empty after each row, so no unverified package is left under a name that could be installed.
  for (const auto& c : cases) {
    auto r = downloadVerifiedSPK(url, c.sha, c.sig, t / "update");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_TRUE(fs::is_empty(t / "update"));
  }
  auto ok = downloadVerifiedSPK(url, sha, sig, t / "update");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, t / "update/q-1.0.43.spk");
  EXPECT_EQ(slurp(*ok), content);
  auto refused = downloadVerifiedSPK(hub.URL() + "/releases/synology/q.spk?x=1", sha, sig, t / "update");
  ASSERT_FALSE(refused);
  EXPECT_EQ(hub.Requests("/releases/synology/q.spk").size(), 0u) << "refused before any request";
}

// ---- Extraction and version ----

TEST(SPKExtract, ExecutableFromPackage) {
  // BuildSPK takes the package's version and the version its program reports, and returns an empty
  // string on failure. The second package is built with one more option and must give the same
  // result.
  TempDir t;
  ASSERT_FALSE(testing::BuildSPK(t / "plain.spk", "1.0.42", "1.0.42").empty());
  ASSERT_FALSE(testing::BuildSPK(t / "dot.spk", "1.0.42", "1.0.42", true).empty());
  for (std::string name : {"plain.spk", "dot.spk"}) {
    // The target folder does not exist yet, so the extraction has to create it. The executable is
    // run and its version compared with the expected one before the path is returned.
    auto exe = ExtractSPKBinary(t / name, t / ("rb-" + name), "1.0.42", nullptr);
    ASSERT_TRUE(exe) << name << ": " << exe.error().message();
    EXPECT_EQ(*exe, t / ("rb-" + name) + "/quorvane.rollback");
  }
  // The package holds 1.0.42 while 1.0.41 is asked for. The error names both, and the file must be
  // gone, since the upgrade script would otherwise use it as the way back.
  auto wrong = ExtractSPKBinary(t / "plain.spk", t / "rb-wrong", "1.0.41", nullptr);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "the extracted executable reports 1.0.42, expected 1.0.41");
  EXPECT_FALSE(fs::exists(t / "rb-wrong/quorvane.rollback"));

  // Other layouts: the executable under another folder, no package.tgz.
  fs::create_directories(t / "odd/root/usr/bin");
  put(t / "odd/root/usr/bin/quorvane", "#!/bin/sh\necho quorvane 1\n", 0755);
  // Makes two packages. odd.spk has a package.tgz whose program lies at usr/bin/quorvane, and
  // none.spk has just the root folder. The first shows that a path merely ending in bin/quorvane
  // is not accepted.
  ASSERT_EQ(std::system(("tar -czf " + t / "odd/package.tgz" + " -C " + t / "odd/root usr && tar -cf " +
                         t / "odd.spk" + " -C " + t / "odd package.tgz && tar -cf " + t / "none.spk" + " -C " +
                         t / "odd root")
                            .c_str()),
            0);
  auto odd = extractBinary(t / "odd.spk", t / "odd.out");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "no bin/quorvane inside package.tgz");
  auto none = extractBinary(t / "none.spk", t / "none.out");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no package.tgz inside");

  // A failed extraction leaves no fallback executable of an earlier run.
  put(t / "rb-plain.spk/quorvane.rollback", "#!/bin/sh\necho quorvane 0.9\n", 0755);
  // rb-plain.spk is the folder the loop above filled, now holding a program that reports 0.9. If
  // the old file survived a failed extraction, a later rollback could pick up the wrong version.
  auto failed = ExtractSPKBinary(t / "odd.spk", t / "rb-plain.spk", "", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "extract executable from odd.spk: no bin/quorvane inside package.tgz");
  EXPECT_FALSE(fs::exists(t / "rb-plain.spk/quorvane.rollback"));
}

// The version is the second word of the output, so "quorvane 1.0.42 (r7)" gives 1.0.42. A failing
// exit is reported together with what was printed, and a file without execute permission has its
// own message.
TEST(SPKExtract, VersionCommand) {
  TempDir t;
  struct Case {
    std::string script;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"echo 'quorvane 1.0.42 (r7)'", 0755, "1.0.42"},
      {"echo quorvane", 0755, "ERR:unreadable version output: \"quorvane\""},
      {"echo broken; exit 3", 0755, "ERR:exit status 3 (output: broken)"},
      {"echo 'quorvane 1.0.42'", 0644, "ERR:not an executable file"},
  };
  for (const auto& c : cases) {
    put(t / "exe", "#!/bin/sh\n" + c.script + "\n", c.mode);
    auto v = binaryVersion(t / "exe");
    EXPECT_EQ(v ? *v : "ERR:" + v.error().message(), c.want);
  }
}

// ---- Preflight, rollback note, pruning, reports ----

TEST(SPKPreflight, OrderAndTexts) {
  // The checks run in a fixed order: the executable, the database, then free space. The first two
  // can stop an upgrade by failing; a space measurement that fails merely warns.
  TempDir t;
  put(t / "exe", "#!/bin/sh\necho 'quorvane 1.0.42 (r7)'\n", 0755);
  put(t / "bad", "#!/bin/sh\nexit 2\n", 0755);
  put(t / "db", "x");
  std::vector<std::string> lines;
  Logf log = [&](std::string_view l) { lines.emplace_back(l); };
  bool checked = false;
  // Both replacements for the database check set the flag, so the test can tell whether the
  // preflight got that far.
  auto sound = [&](const std::string&) -> Status { checked = true; return {}; };
  auto broken = [&](const std::string&) -> Status { checked = true; return Fail("database disk image is malformed"); };

  auto r = RunPreflight({.Executable = t / "bad", .DB = t / "db", .QuickCheck = sound, .Logger = log, .Root = t.path});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the installed executable does not run (" + t / "bad" + "): exit status 2 (output: )");
  EXPECT_FALSE(checked) << "the first failure stops the check";

  r = RunPreflight({.Executable = t / "exe", .DB = t / "db", .QuickCheck = broken, .Logger = log, .Root = t.path});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the database is not in a state to upgrade over (" + t / "db" + "): database disk image is malformed");

  // The earlier runs logged too, so the list is emptied before lines are counted. The third line
  // is compared by its start because its figures depend on the machine.
  lines.clear();
  r = RunPreflight({.Executable = t / "exe", .DB = t / "db", .QuickCheck = sound, .Logger = log, .Root = t.path});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO [spk] preflight: executable runs, reports 1.0.42");
  EXPECT_EQ(lines[1], "INFO [spk] preflight: database passes quick_check");
  EXPECT_TRUE(HasPrefix(lines[2], "INFO [spk] preflight: ")) << lines[2];

  lines.clear();
  // With neither executable nor database given, those checks are skipped without a line, and the
  // one line left is the warning about the folder that cannot be measured.
  r = RunPreflight({.Logger = log, .Root = t / "absent"});
  EXPECT_TRUE(r) << "a failed measurement never blocks";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(HasPrefix(lines[0], "WARN [spk] preflight: cannot measure free space: ")) << lines[0];
}

// Checks the space rule to the megabyte on a small tmpfs, where the test controls how much is
// free. It needs the private tree and is skipped where that cannot be set up.
TEST(SPKPreflight, SpaceOnAVolumeOfKnownSize) {
  testing::SynologyTree tree(kStandins);
  if (!tree.Ready()) GTEST_SKIP() << tree.Reason();
  const std::string vol = "/var/packages/Quorvane/vol";
  ASSERT_TRUE(tree.SizedTmpfs(vol.c_str(), "300m"));
  // A 100 MiB database and a 20 MiB package need 100 + 3 x 20 + 64 MiB.
  const std::string db = "/var/packages/Quorvane/var/db", spk = "/var/packages/Quorvane/var/p.spk";
  // truncate makes sparse files: they have the size the check reads but take almost no storage.
  // The comma expression creates the file first and then hands its path on.
  ASSERT_EQ(::truncate((put(db, ""), db).c_str(), 100 << 20), 0);
  ASSERT_EQ(::truncate((put(spk, ""), spk).c_str(), 20 << 20), 0);
  auto free = freeBytes(vol);
  ASSERT_TRUE(free);
  // Fill the volume down to 223 MiB available.
  const int64_t fill = *free - (int64_t{223} << 20);
  ASSERT_GT(fill, 0);
  put(vol + "/fill", "");
  ASSERT_EQ(::truncate((vol + "/fill").c_str(), 0), 0);
  {
    std::ofstream f(vol + "/fill", std::ios::binary);
    std::string block(1 << 20, 'x');
    // Real bytes are written here, since a sparse file would take no room on the tmpfs. The last
    // block is cut to what is left, and closing the stream at the end of this scope flushes it
    // before space is measured.
    for (int64_t left = fill; left > 0; left -= block.size()) f.write(block.data(), std::min<int64_t>(left, block.size()));
  }
  Preflight p{.DB = db, .SPK = spk, .Root = vol};
  auto r = p.checkSpace();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not enough free space on the package volume: 223 MB free, needs about 224 MB");
  // Shortening the file by 2 MiB raises the free space to about 225 MiB, just above the 224
  // needed, so the same check now passes.
  ASSERT_EQ(::truncate((vol + "/fill").c_str(), fill - (int64_t{2} << 20)), 0);
  EXPECT_TRUE(p.checkSpace());
}

// The note is plain only if the previous version equals the installed one. A higher version is
// called recovering forward, a lower one recovering, and if either version is unknown the text
// says that it cannot tell, so nobody takes another version for the one that was running.
TEST(SPKRollback, Notes) {
  struct Case {
    std::string installed, previous, text;
    bool plain;
  } cases[] = {
      {"1.0.42", "1.0.42", "rolling back to 1.0.42", true},
      {"1.0.42", "1.0.43",
       "recovering forward to 1.0.43 (this host was running 1.0.42, which the update source no longer publishes; this "
       "is not a return to 1.0.42)",
       false},
      {"1.0.42", "1.0.40",
       "recovering to 1.0.40 (this host was running 1.0.42, which the update source no longer publishes; this is not "
       "a return to 1.0.42)",
       false},
      {"", "1.0.40",
       "recovering to 1.0.40 (this host's own version could not be determined, so it is not known whether this is the "
       "version it was running)",
       false},
      {"1.0.42", "",
       "recovering to the published previous release (this host's own version could not be determined, so it is not "
       "known whether this is the version it was running)",
       false},
  };
  for (const auto& c : cases) {
    auto n = RollbackNoteFor(c.installed, c.previous);
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.plain, c.plain);
  }
  TempDir t;
  // The manifest has a previous URL but no previous version. The error is about the missing
  // version and not about the address, where no server is expected, so the manifest is checked
  // before any download.
  auto none = EnsureRollbackMaterial("http://127.0.0.1:1", {.PreviousURL = "p.spk"}, nullptr, t / "rb");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the update source publishes no previous version to roll back to");
}

// The rule under test keeps the newest package of each of the three newest days and deletes the
// other .spk files directly in the folder.
TEST(SPKPrune, NewestOfThreeNewestDays) {
  TempDir t;
  // Rounds down to midnight UTC and adds twelve hours: 1700000000 becomes 1699920000, then
  // 1699963200. Starting at noon keeps files one minute apart within the same day.
  const time_t day = 86400, base = 1700000000 - 1700000000 % day + 12 * 3600;
  std::vector<std::string> kept;
  for (int d = 0; d < 4; ++d) {
    for (int i = 0; i < 3; ++i) {
      std::string name = fmt::format("q-{}-{}.spk", d, i);
      put(t / name, std::string(1000, 'x'));
      setMtime(t / name, base - d * day + i * 60);
      // For each of the first three days the file with i = 2 has the latest time and must stay.
      // The fourth day loses all its files.
      if (d < 3 && i == 2) kept.push_back(name);
    }
  }
  // These must survive: an old package inside a subfolder, a name that contains .spk without
  // ending in it, and the marker file.
  fs::create_directories(t / "rollback");
  put(t / "rollback/old.spk", "x");
  setMtime(t / "rollback/old.spk", base - 30 * day);
  put(t / "verified.spk.d", "x");
  put(t / "EMERGENCY", "x");
  auto p = pruneUpdateDir(t.path);
  EXPECT_FALSE(p.err);
  // Twelve packages of 1000 bytes less the three kept ones makes nine deleted, or 9000 bytes.
  EXPECT_EQ(p.freed, 9000);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.path)) left.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so both lists are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = kept;
  want.insert(want.end(), {"EMERGENCY", "rollback", "verified.spk.d"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(t / "rollback/old.spk"));
  EXPECT_TRUE(pruneUpdateDir(t / "absent").err);
}

// A log is reported once, by the version it says is now running. Calls with another or an empty
// version return false and do not use the report up. One more line in the log makes it a new one,
// so the content decides and not the version alone.
TEST(SPKReport, OncePerLog) {
  TempDir t;
  const std::string log = "=== upgrade to 1.0.43 run=x ===\nOK: running 1.0.43\n";
  EXPECT_FALSE(takeUpgradeReport(t.path, "1.0.44", log));
  EXPECT_FALSE(takeUpgradeReport(t.path, "", log));
  EXPECT_TRUE(takeUpgradeReport(t.path, "1.0.43", log));
  EXPECT_FALSE(takeUpgradeReport(t.path, "1.0.43", log));
  EXPECT_TRUE(takeUpgradeReport(t.path, "1.0.43", log + "one more line\n"));
  struct stat st{};
  // The note of what was reported is kept in this file in the folder, readable and writable by its
  // owner alone.
  ASSERT_EQ(::stat((t / "last_upgrade.reported").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---- The script ----

TEST(SPKScript, ValuesReadBackExactly) {
  TempDir t;
  // Holds the characters that trip up shell quoting: both kinds of quotes, command substitution in
  // both forms, backslashes and a star. If any part were run, the file pwned would appear.
  const std::string tricky = "rolling back to 1.0.42 (it's \"odd\"; $(touch " + t / "pwned" + ") `id` \\n \\\\ *";
  // printf '%s' prints the variable without interpreting backslashes and adds no newline, so the
  // output can be compared byte for byte.
  const std::string check = "#!/bin/sh\n" + std::string("X=") + shellQuote(tricky) + "\nprintf '%s' \"$X\"\n";
  put(t / "q.sh", check, 0755);
  auto out = proc::Run({.args = {"/bin/sh", t / "q.sh"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, tricky);
  EXPECT_FALSE(fs::exists(t / "pwned"));
  // Run ids are drawn repeatedly because each one differs. With just digits and lower case letters
  // they hold nothing that the shell or a search pattern treats specially.
  for (int i = 0; i < 20; ++i) {
    std::string id = NewRunID();
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos) << id;
  }
  put(t / "err", std::string(500, 'e') + "\n");
  // The result begins with a colon and a blank so that it can be appended to a message as it is.
  // Of 500 characters 400 remain, followed by an ellipsis, and a missing file adds nothing at all.
  EXPECT_EQ(readLaunchStderr(t / "err"), ": " + std::string(400, 'e') + "…");
  put(t / "err", "  sh: cannot open\n");
  EXPECT_EQ(readLaunchStderr(t / "err"), ": sh: cannot open");
  EXPECT_EQ(readLaunchStderr(t / "absent"), "");
}

// A package host in a private tree where the script runs for real: the
// stand-in package manager at /usr/syno/bin/synopkg, /etc/VERSION, an empty
// /tmp, and two real packages (1.0.43 new, 1.0.42 previous) in the update
// folder.
class ScriptHost : public ::testing::Test {
 protected:
  // Builds the state just before an upgrade: 1.0.42 is installed, 1.0.43 lies ready, and the
  // rollback folder holds both the old package and its extracted program. A skip or a failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    tree_ = std::make_unique<testing::SynologyTree>(kStandins);
    if (!tree_->Ready()) GTEST_SKIP() << tree_->Reason();
    ASSERT_TRUE(tree_->WithDSM(7));
    put(kInfo, "package=\"Quorvane\"\nversion=\"1.0.42\"\narch=\"armv7\"\n");
    fs::create_directories("/var/packages/Quorvane/target/bin");
    put("/var/packages/Quorvane/target/bin/quorvane", "#!/bin/sh\necho 'quorvane 1.0.42 (r1)'\n", 0755);
    fs::create_directories(std::string(kRollbackDir));
    newPkg_ = testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.43");
    oldPkg_ = testing::BuildSPK(std::string(kRollbackDir) + "/q-1.0.42.spk", "1.0.42", "1.0.42");
    ASSERT_FALSE(newPkg_.empty());
    ASSERT_FALSE(oldPkg_.empty());
    ASSERT_TRUE(ExtractSPKBinary(std::string(kRollbackDir) + "/q-1.0.42.spk", std::string(kRollbackDir), "1.0.42",
                                 nullptr));
    ASSERT_TRUE(ensureWorkDir());
  }

  // Runs the script to its end with the launcher already gone; returns
  // its exit status.
  int Run(ScriptValues v, const ScriptTimings& timings = kFast) {
    // Gives the script the pid of a process that has already ended. The child leaves through _exit
    // so that it does not run the test program's exit handlers, and waitpid is needed because an
    // unreaped child would still answer to its pid.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    v.parent = gone;
    v.log = dsmHelperLogPath();
    v.detach = dsmDetachOutPath();
    // A test may set its own place for the kept log, as NothingLandsThroughALinkedFolder does; the
    // default is filled in only when that is empty.
    if (v.keep.empty()) v.keep = std::string(kKeptLog);
    v.runid = NewRunID();
    put(dsmHelperScriptPath(), RenderHelperScript(v, timings), 0700);
    // The time limit keeps a hanging script from blocking the whole test run. If it cannot be run
    // to its end, the result is -1, which no expected exit status equals.
    auto out = proc::Run({.args = {"/bin/sh", dsmHelperScriptPath()}, .dir = "/tmp", .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(out);
    return out ? out->exitCode : -1;
  }
  // Without rollback the four fields stay empty, which the script takes as having no way back. The
  // helper is left empty too, so the script calls synopkg itself. The quotes in the description
  // check that it survives being written into the script.
  ScriptValues Values(bool withRollback = true) const {
    ScriptValues v{.spk = std::string(kUpdateDir) + "/q-1.0.43.spk", .want = "1.0.43"};
    if (withRollback) {
      v.rollback = std::string(kRollbackDir) + "/q-1.0.42.spk";
      v.prevbin = std::string(kRollbackDir) + "/quorvane.rollback";
      v.prevdsmver = "1.0.42";
      v.rbdesc = "rolling back to 1.0.42 (it's \"quoted\")";
    }
    return v;
  }
  static std::string Log() { return slurp(std::string(kKeptLog)); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // All waits and retries are zero so that the script runs through at once. The watchdog's 600
  // seconds lie well beyond the 60 that Run allows, so it does not fire during a test.
  static constexpr ScriptTimings kFast{.parentTries = 0, .settle = 0, .startWait = 0, .retryWait = 0,
                                       .healthWait = 0, .restoreWait = 0, .watchdog = 600};
  static constexpr const char* kInfo = testing::SynologyTree::kInfo;
  std::unique_ptr<testing::SynologyTree> tree_;
  std::string newPkg_, oldPkg_;
};

// Root and the package's user look at the same host. The prepared status answer is an error, and
// root's report must not mention it because root does not ask.
TEST_F(ScriptHost, SelfInstallAsRootAndUnprivileged) {
  testing::SynologyTree::Control("status.out", "{\"status_code\": 263}\n");
  testing::SynologyTree::KeptLog("install returned 1\n");
  SelfInstallReport root = InspectSelfInstall();
  EXPECT_TRUE(root.IsPackage);
  EXPECT_FALSE(root.Probed) << "root is never asked";
  EXPECT_EQ(root.LastInstallRC, "1");
  EXPECT_EQ(root.Detail(), "the last install failed with exit status 1");

  // The same host seen by the package user, whom the stand-in lets keep
  // its records.
  fs::remove(std::string(kKeptLog));
  ::chmod(testing::SynologyTree::kBin, 0777);
  // With the log gone, the probe is the one thing left that can supply a reason, so the text
  // proves that the status call was made as uid 65534.
  const std::string got = testing::SynologyTree::AsPackageUser([] { return InspectSelfInstall().Detail(); });
  EXPECT_EQ(got,
            "/usr/syno/bin/synopkg cannot be used by uid 65534: asked for this package's own status while it was "
            "running and got synopkg error 263");
  EXPECT_TRUE(Has(testing::SynologyTree::Record("calls"), "status Quorvane"));
}

// Majors below 7 share the plain manifest name and 7 has its own. Without a readable major there
// is no default name, since a guess could lead to a package for the wrong system.
TEST_F(ScriptHost, ManifestNameByDSMMajor) {
  struct Case {
    std::string version, want;
  } cases[] = {
      {"majorversion=\"6\"\n", "latest-armv7.json"},
      {"majorversion=\"5\"\n", "latest-armv7.json"},
      {"majorversion=\"7\"\n", "latest-armv7-dsm7.json"},
      {"minorversion=\"2\"\n", "ERR:no majorversion= line in /etc/VERSION"},
  };
  for (const auto& c : cases) {
    put("/etc/VERSION", c.version);
    auto n = SPKManifestName();
    EXPECT_EQ(n ? *n : "ERR:" + n.error().message(), c.want);
  }
  // Without a major version nothing is asked of the update source.
  auto m = FetchSPKManifest("http://127.0.0.1:1/update");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "DSM manifest name: no majorversion= line in /etc/VERSION");
}

TEST_F(ScriptHost, ALaunchWithoutRunMarkerEndsTheScript) {
  // A date tool that hangs keeps the script from writing its run marker.
  const std::string bin = "/tmp/slowbin", nap = std::to_string(200000 + ::getpid());
  put(bin + "/date", "#!/bin/sh\nexec sleep " + nap + "\n", 0755);
  const char* old = ::getenv("PATH");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string saved = old ? old : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);
  std::vector<std::string> lines;
  auto st = LaunchSPKUpgrade({.SPK = std::string(kUpdateDir) + "/q-1.0.43.spk", .Want = "1.0.43",
                              .Logger = [&](std::string_view l) { lines.emplace_back(l); }},
                             kFast, std::chrono::seconds(1));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the upgrade helper was started but wrote nothing to " + dsmHelperLogPath() +
                                      " within 1s, so the upgrade is not running");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(HasPrefix(lines.back(), "INFO [spk] upgrade helper started (pid ")) << lines.back();
  // The script and what it started are gone with its session.
  bool gone = false;
  // Processes take a moment to end, so the search is repeated for up to 50 x 100 ms, about five
  // seconds. If pgrep itself cannot be run, that does not count as gone.
  for (int i = 0; i < 50 && !gone; ++i) {
    auto ps = proc::Run({.args = {"pgrep", "-f", "^sleep " + nap + "$"}});
    gone = ps && Trimmed(ps->out).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the script's session outlived the failed launch";
  EXPECT_TRUE(checkNoUpgradeRunning());
}

// The lock must work in both directions between root and the package's user, as either may prepare
// an upgrade. The user's attempt hands its outcome back as text.
TEST_F(ScriptHost, OneUpgradeLockWhoeverTakesIt) {
  auto asUser = [] {
    return testing::SynologyTree::AsPackageUser([] {
      auto l = UpgradeLock::Take();
      return l ? std::string("taken") : l.error().message();
    });
  };
  {
    auto first = UpgradeLock::Take();
    ASSERT_TRUE(first) << first.error().message();
    // Refused even within the process that holds the lock, so two threads or two calls in one
    // program exclude each other as well. Leaving this block releases it.
    auto second = UpgradeLock::Take();
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), kUpgradeLocked));
    EXPECT_EQ(asUser(), "another package upgrade is being prepared on this host");
  }
  // Root took it first: the package's user owns the file and takes it now.
  struct stat st{};
  // The file stays after the lock is released. If it still belonged to root, the package's user
  // might be unable to open it for later upgrades.
  ASSERT_EQ(::lstat((std::string(kUpdateDir) + "/upgrade.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::SynologyTree::kPackageUser);
  EXPECT_EQ(asUser(), "taken");
}

// The plain path: the new package installs, the service answers at the first attempt, the program
// reports the wanted version, and the script ends with 0. The kept log is a full copy of the log
// in the work folder.
TEST_F(ScriptHost, Healthy) {
  EXPECT_EQ(Run(Values()), 0);
  std::string log = Log();
  EXPECT_TRUE(Has(log, "upgrade to 1.0.43 run=")) << log;
  EXPECT_TRUE(Has(log, "service is running (attempt 1)")) << log;
  EXPECT_TRUE(Has(log, "OK: running 1.0.43")) << log;
  EXPECT_FALSE(fs::exists(std::string(kUpdateDir) + "/q-1.0.43.spk")) << "the installed package is deleted";
  EXPECT_TRUE(Has(slurp(kInfo), "version=\"1.0.43\""));
  EXPECT_EQ(slurp(dsmHelperLogPath()), log);
}

// The package's user put a link to a folder of root's where the kept log's
// folder should be: the script writes nothing there.
TEST_F(ScriptHost, NothingLandsThroughALinkedFolder) {
  const std::string rootOnly = "/var/packages/Quorvane/root-only";
  fs::create_directories(rootOnly);
  const std::string linked = std::string(kUpdateDir) + "/linked";
  // The link is made as the package's user, so it has the ownership a real one would have. The
  // lambda returns an empty text on success.
  ASSERT_EQ(testing::SynologyTree::AsPackageUser([&] {
              return ::symlink(rootOnly.c_str(), linked.c_str()) == 0 ? "" : "cannot plant the link";
            }),
            "");
  ScriptValues v = Values();
  v.keep = linked + "/last_upgrade.log";
  // The upgrade still succeeds: losing the kept copy of the log is no reason to fail. The outcome
  // is then read from the script's own log, because Log would look in the default place.
  EXPECT_EQ(Run(v), 0);
  EXPECT_TRUE(Has(slurp(dsmHelperLogPath()), "OK: running 1.0.43"));
  EXPECT_TRUE(fs::is_empty(rootOnly)) << "the script wrote through the link";
}

TEST_F(ScriptHost, FailedHealthRollsBackWithoutHelper) {
  // The new package's executable reports another version.
  testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.99");
  EXPECT_EQ(Run(Values()), 1);
  std::string log = Log();
  EXPECT_TRUE(Has(log, "version is 1.0.99, wanted 1.0.43")) << log;
  EXPECT_TRUE(Has(log, "FAILED health check after upgrade")) << log;
  EXPECT_TRUE(Has(log, "rolling back to 1.0.42 (it's \"quoted\")")) << log;
  // This line belongs to a rollback install that failed, as RefusedRollbackRestoresByHand shows,
  // so its absence means the old package went in normally.
  EXPECT_FALSE(Has(log, "rollback install returned")) << log;
  // INFO was lowered for the install, which then named the previous package.
  EXPECT_TRUE(Has(testing::SynologyTree::Record("info-during"), "version=\"0.0.1\""));
  EXPECT_TRUE(Has(slurp(kInfo), "version=\"1.0.42\""));
  // The copy of INFO made for the time of the lowered version must be gone afterwards, and since
  // the rollback worked there is no emergency marker either.
  EXPECT_FALSE(fs::exists(std::string(kInfo) + ".rollback.bak"));
  EXPECT_TRUE(Has(log, "after rollback: quorvane 1.0.42 (r1), status Quorvane is started")) << log;
  EXPECT_FALSE(fs::exists(std::string(kUpdateDir) + "/EMERGENCY"));
}

// The last resort: the rollback install is refused too, so the script copies the previous program
// back by itself, corrects INFO and leaves a marker.
TEST_F(ScriptHost, RefusedRollbackRestoresByHand) {
  testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.99");
  // The new package installs; every later install (the rollback) fails.
  ScriptValues v = Values();
  // The original tool moves aside and a wrapper takes its place. The wrapper passes the call on
  // and, after an install, writes 6 to install.code, which makes the next install fail. The first
  // install thus succeeds, and the one meant as rollback returns 6.
  put("/usr/syno/bin/synopkg-real", slurp("/usr/syno/bin/synopkg"), 0755);
  put("/usr/syno/bin/synopkg",
      "#!/bin/sh\n/usr/syno/bin/synopkg-real \"$@\"; rc=$?\n"
      "if [ \"$1\" = install ]; then echo 6 > /usr/syno/bin/install.code; fi\nexit $rc\n",
      0755);
  // The package's user planted links under the names the script writes as
  // root: they are replaced, never written through.
  const std::vector<std::string> names = {"EMERGENCY", "last_upgrade.log"};
  for (const auto& n : names) put("/var/packages/Quorvane/root-" + n, "root's own\n");
  // Collects the names of links that could not be made, so an empty string means both are in place
  // before the script starts.
  ASSERT_EQ(testing::SynologyTree::AsPackageUser([&] {
              std::string failed;
              for (const auto& n : names) {
                if (::symlink(("/var/packages/Quorvane/root-" + n).c_str(), (std::string(kUpdateDir) + "/" + n).c_str()) != 0) failed += n;
              }
              return failed;
            }),
            "");
  EXPECT_EQ(Run(v), 1);
  for (const auto& n : names) {
    EXPECT_EQ(slurp("/var/packages/Quorvane/root-" + n), "root's own\n") << n;
    struct stat lst{};
    // lstat looks at the entry itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat((std::string(kUpdateDir) + "/" + n).c_str(), &lst), 0) << n;
    EXPECT_TRUE(S_ISREG(lst.st_mode)) << n;
    EXPECT_EQ(lst.st_uid, testing::SynologyTree::kPackageUser) << n;
  }
  std::string log = Log();
  EXPECT_TRUE(Has(log, "rollback install returned 6")) << log;
  EXPECT_TRUE(Has(log, "EMERGENCY: restoring the previous executable directly")) << log;
  EXPECT_TRUE(Has(log, "EMERGENCY: executable restored (corrected); marker written to")) << log;
  EXPECT_TRUE(Has(slurp(kInfo), "version=\"1.0.42\""));
  // The marker is read back with the program's own parser, so this also checks that the script
  // writes a form the agent understands.
  auto st = readEmergencyMarkerAt(std::string(kUpdateDir) + "/EMERGENCY");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Restored);
  EXPECT_FALSE(st->INFOStale);
  EXPECT_EQ(st->Version, "1.0.42");
  EXPECT_TRUE(Has(slurp(std::string(kUpdateDir) + "/EMERGENCY"), ": rolling back to 1.0.42 (it's \"quoted\")\n"));
  // Runs the restored file, which shows that it is both the old program and executable.
  EXPECT_EQ(Trimmed(proc::Run({.args = {"/var/packages/Quorvane/target/bin/quorvane", "version"}})->out),
            "quorvane 1.0.42 (r1)");
}

// As in the test before, but INFO cannot be corrected after the restore. The marker must then say
// that INFO is stale, while its version still names the program that was put back.
TEST_F(ScriptHost, InfoStaleWhenInfoCannotBeWritten) {
  testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.99");
  put("/usr/syno/bin/synopkg-real", slurp("/usr/syno/bin/synopkg"), 0755);
  // After the first install INFO becomes read-only (a read-only bind mount)
  // and every further install fails.
  put("/usr/syno/bin/synopkg",
      "#!/bin/sh\n/usr/syno/bin/synopkg-real \"$@\"; rc=$?\n"
      "if [ \"$1\" = install ] && [ ! -f /usr/syno/bin/install.code ]; then echo 6 > /usr/syno/bin/install.code;\n"
      "  mount --bind " + std::string(kInfo) + " " + kInfo + " && mount -o remount,bind,ro " + kInfo + "; fi\nexit $rc\n",
      0755);
  // File permissions would not stop root from writing INFO, hence the read-only mount. The wrapper
  // mounts it after the first install, using install.code as the sign that this has happened, and
  // the mount is taken off before the tree is cleaned up.
  EXPECT_EQ(Run(Values()), 1);
  ::umount2(kInfo, MNT_DETACH);
  std::string log = Log();
  EXPECT_TRUE(Has(log, "EMERGENCY: WARNING could not correct /var/packages/Quorvane/INFO")) << log;
  EXPECT_TRUE(Has(log, "EMERGENCY: executable restored (stale)")) << log;
  auto st = readEmergencyMarkerAt(std::string(kUpdateDir) + "/EMERGENCY");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->INFOStale);
  EXPECT_EQ(st->Version, "1.0.42");
}

// With no way back the script does not attempt a rollback. It says so in the log and ends with 1.
TEST_F(ScriptHost, NoRollbackMaterial) {
  testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.99");
  EXPECT_EQ(Run(Values(false)), 1);
  EXPECT_TRUE(Has(Log(), "no rollback material — the host stays on the failed version and needs a person")) << Log();
}

// When a helper is set, the script must first leave the package's own process group through it. If
// that fails, nothing has been changed yet and stopping leaves the old version in place.
TEST_F(ScriptHost, HelperDetachFailureRefusesToInstall) {
  const std::string helper = "/var/packages/Quorvane/target/bin/fw";
  put(helper, "#!/bin/sh\necho \"$*\" >> /usr/syno/bin/fw-calls\n[ \"$1\" = cgroup-detach ] && { echo nope; exit 7; }\nexit 0\n", 0755);
  ScriptValues v = Values();
  v.fwhelper = helper;
  EXPECT_EQ(Run(v), 1);
  std::string log = Log();
  EXPECT_TRUE(Has(log, "detach FAILED (rc=7): nope")) << log;
  EXPECT_TRUE(Has(log, "refusing to install: this process would be killed by the install itself")) << log;
  // The helper notes each call it gets, so this single line proves that no install and no service
  // command followed the failed detach.
  EXPECT_EQ(Trimmed(slurp("/usr/syno/bin/fw-calls")), "cgroup-detach");
}

// With a helper, installs and service commands go through it in place of synopkg. The helper
// itself lowers INFO for a downgrade, so here the script has to ask for that with a flag.
TEST_F(ScriptHost, RollbackThroughTheHelper) {
  testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.99");
  // A helper that detaches by answering and installs with its own rules:
  // -downgrade lowers INFO for the install and puts it back.
  const std::string helper = "/var/packages/Quorvane/target/fw";
  // The script reads arguments by position. In "install -spk P -sha256 H -sig S -downgrade" the
  // package is $3 and the flag is $8, so a change in the order of the options breaks this helper.
  // INFO is put back if the install fails; otherwise the install has written its own.
  put(helper,
      "#!/bin/sh\necho \"$*\" >> /usr/syno/bin/fw-calls\ncase $1 in\n"
      "  cgroup-detach) echo '{\"left\":[]}' ;;\n"
      "  svc) case $2 in -start) /usr/syno/bin/synopkg start Quorvane ;; -stop) /usr/syno/bin/synopkg stop Quorvane ;;"
      " *) echo \"{\\\"output\\\":\\\"$(/usr/syno/bin/synopkg status Quorvane)\\\"}\" ;; esac ;;\n"
      "  install) cp /var/packages/Quorvane/INFO /tmp/info.keep; [ \"$8\" = -downgrade ] && "
      "sed -i 's/^version=.*/version=\"0.0.1\"/' /var/packages/Quorvane/INFO;\n"
      "    /usr/syno/bin/synopkg install \"$3\"; rc=$?; [ $rc -ne 0 ] && cp /tmp/info.keep /var/packages/Quorvane/INFO; exit $rc ;;\n"
      "esac\n",
      0755);
  ScriptValues v = Values();
  v.fwhelper = helper;
  // Four different strings, so the recorded calls show that each package goes with its own digest
  // and signature.
  v.spksha = "aa";
  v.spksig = "bb";
  v.rbsha = "cc";
  v.rbsig = "dd";
  EXPECT_EQ(Run(v), 1);
  std::string log = Log();
  EXPECT_TRUE(Has(log, "detach: {\"left\":[]}")) << log;
  EXPECT_TRUE(Has(log, "after rollback: quorvane 1.0.42 (r1)")) << log;
  std::string calls = slurp("/usr/syno/bin/fw-calls");
  // The line break right after the signature matters: it shows that the normal upgrade is called
  // without -downgrade, which the rollback call below must have.
  EXPECT_TRUE(Has(calls, "install -spk /var/packages/Quorvane/var/update/q-1.0.43.spk -sha256 aa -sig bb\n")) << calls;
  EXPECT_TRUE(Has(calls, "install -spk " + v.rollback + " -sha256 cc -sig dd -downgrade\n")) << calls;
  EXPECT_TRUE(Has(slurp(kInfo), "version=\"1.0.42\""));
}

// The watchdog is a background sleep started by the script. It must be stopped both when the
// upgrade succeeds and when the script ends through the rollback, or it would linger for the whole
// watchdog time.
TEST_F(ScriptHost, WatchdogEndsOnEveryExitPath) {
  for (bool healthy : {true, false}) {
    // The package is built anew in both rounds, because a successful upgrade deletes it from the
    // update folder.
    if (!healthy) testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.99");
    else testing::BuildSPK(std::string(kUpdateDir) + "/q-1.0.43.spk", "1.0.43", "1.0.43");
    // A watchdog time no other test's script uses: this process's id.
    ScriptTimings t = kFast;
    // With pid 4321 the script starts "sleep 104321", and the anchored pattern below matches just
    // that command line. The usual 600 seconds could also belong to another test.
    t.watchdog = 100000 + ::getpid();
    EXPECT_EQ(Run(Values(), t), healthy ? 0 : 1);
    auto ps = proc::Run({.args = {"pgrep", "-f", fmt::format("^sleep {}$", t.watchdog)}});
    // An empty list counts as proof only if pgrep could be run at all, so that is asserted first.
    ASSERT_TRUE(ps);
    EXPECT_EQ(Trimmed(ps->out), "") << "a watchdog outlived the script";
  }
}

}  // namespace
}  // namespace qv::updater
