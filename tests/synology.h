// The Synology package tree the helper works in, made for a test inside a
// private mount namespace of the test process: an empty /var (tmpfs) with
// /var/packages/Quorvane/INFO and an update folder owned by user 65534, and
// /usr overlaid so that the stand-in tests/standins/synology-synopkg can sit at
// /usr/syno/bin/synopkg. The host's folders are never touched. For tests only.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

#include "tests/privatemounts.h"

// The checkout's top folder: a test that takes this tree must say where its
// programs and stand-ins live.
#ifndef QV_SOURCE_DIR
#error "tests/synology.h needs QV_SOURCE_DIR"
#endif

namespace qv::testing {

class SynologyTree : public PrivateMounts {
 public:
  static constexpr const char* kPkg = "/var/packages/Quorvane";
  static constexpr const char* kUpdate = "/var/packages/Quorvane/var/update";
  static constexpr const char* kInfo = "/var/packages/Quorvane/INFO";
  static constexpr const char* kBin = "/usr/syno/bin";
  static constexpr uid_t kPackageUser = 65534;

  // standins: the tests/standins folder of the repository.
  explicit SynologyTree(const std::string& standins)
      : PrivateMounts("needs root for a private mount namespace with a Synology tree", false, "0700") {
    if (!settingUp() || !overlay("/usr") || !emptyDir("/var", "0755")) return;
    std::filesystem::create_directories(kBin);
    std::filesystem::copy_file(standins + "/synology-synopkg", std::string(kBin) + "/synopkg");
    chmod((std::string(kBin) + "/synopkg").c_str(), 0755);
    std::filesystem::create_directories(kUpdate);
    // The package's own folders belong to the package user, as on DSM.
    chown((std::string(kPkg) + "/var").c_str(), kPackageUser, kPackageUser);
    chown(kUpdate, kPackageUser, kPackageUser);
    Write(kInfo, "package=\"Quorvane\"\nversion=\"1.2.3-0042\"\narch=\"x86_64\"\n");
    ready();
  }

  // /etc overlaid with an /etc/VERSION naming DSM major, and an empty tmpfs
  // on /tmp (where the upgrade's work folder lives). Call once, after Ready.
  bool WithDSM(int major) {
    if (!Ready() || !overlay("/etc")) return false;
    // A checkout under /tmp (a clone made for one CI run, say) stays
    // reachable through the empty /tmp: the tests still run its programs and
    // stand-ins. Its top folder is bound back from a handle taken before.
    std::string top;
    int keep = -1;
    if (std::string src = QV_SOURCE_DIR; src.starts_with("/tmp/")) {
      top = src.substr(0, src.find('/', 5));
      keep = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (keep < 0) return false;
    }
    bool ok = emptyDir("/tmp", "1777");
    if (ok && keep >= 0) {
      ok = ::mkdir(top.c_str(), 0755) == 0 &&
           ::mount(("/proc/self/fd/" + std::to_string(keep)).c_str(), top.c_str(), nullptr, MS_BIND | MS_REC,
                   nullptr) == 0;
    }
    if (keep >= 0) ::close(keep);
    if (!ok) return false;
    Write("/etc/VERSION", "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"2\"\n");
    return true;
  }
  // An empty tmpfs of the given size ("224m") over dir.
  bool SizedTmpfs(const char* dir, const std::string& size) {
    std::filesystem::create_directories(dir);
    return emptyDir(dir, ("0755,size=" + size).c_str());
  }

  // The kept upgrade log holding text, as the upgrade script leaves it: the
  // package user's.
  static void KeptLog(const std::string& text) {
    const std::string path(updater::kKeptLog);
    Write(path, text);
    (void)::chown(path.c_str(), kPackageUser, kPackageUser);
  }
  // A control file of the stand-in package manager ("install.code", ...).
  static void Control(const std::string& name, const std::string& text) { Write(std::string(kBin) + "/" + name, text); }
  // A record the stand-in wrote ("calls", "env", ...); empty when absent.
  static std::string Record(const std::string& name) { return Read(std::string(kBin) + "/" + name); }

  // Runs fn in a child process as the package user and returns the text it
  // gave ("cannot drop privileges" when the child could not become that user).
  static std::string AsPackageUser(const std::function<std::string()>& fn) {
    int p[2];
    if (::pipe(p) != 0) return "pipe failed";
    pid_t child = ::fork();
    if (child == 0) {
      ::close(p[0]);
      std::string out = ::setresgid(kPackageUser, kPackageUser, kPackageUser) == 0 &&
                                ::setresuid(kPackageUser, kPackageUser, kPackageUser) == 0
                            ? fn()
                            : "cannot drop privileges";
      (void)!::write(p[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[1024];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    ::waitpid(child, nullptr, 0);
    return got;
  }
};

// A real package as the update source publishes it: a tar holding INFO
// (version= pkgVersion) and package.tgz, whose bin/quorvane (or ./bin/quorvane
// with dotSlash) is a script printing "quorvane <exeVersion> (r1)". Built with
// tar in a scratch folder beside path; the package's bytes are returned.
inline std::string BuildSPK(const std::string& path, const std::string& pkgVersion, const std::string& exeVersion,
                            bool dotSlash = false) {
  namespace fs = std::filesystem;
  const std::string work = path + ".build";
  fs::remove_all(work);
  fs::create_directories(work + "/root/bin");
  PrivateMounts::Write(work + "/root/bin/quorvane", "#!/bin/sh\necho \"quorvane " + exeVersion + " (r1)\"\n");
  ::chmod((work + "/root/bin/quorvane").c_str(), 0755);
  PrivateMounts::Write(work + "/INFO", "package=\"Quorvane\"\nversion=\"" + pkgVersion + "\"\narch=\"armv7\"\n");
  auto tar = [](std::vector<std::string> args) {
    args.insert(args.begin(), "tar");
    auto r = proc::Run({.args = args, .mergeStderr = true});
    return r && r->Success();
  };
  bool ok = tar({"-czf", work + "/package.tgz", "-C", work + "/root", dotSlash ? "./bin" : "bin"}) &&
            tar({"-cf", path, "-C", work, "INFO", "package.tgz"});
  fs::remove_all(work);
  return ok ? PrivateMounts::Read(path) : std::string();
}

// The digest (hex) and signature (base64) of a release file, signed with the
// secret key in keyFile (standard base64 of the 64-byte Ed25519 key), as the
// publisher signs releases. Empty texts when the key cannot be read.
inline std::pair<std::string, std::string> SignRelease(std::string_view content, const std::string& keyFile) {
  if (::sodium_init() < 0) return {};
  std::string sk = updater::DecodeBase64(Trimmed(ReadFile(keyFile).value_or(""))).value_or("");
  if (sk.size() != crypto_sign_SECRETKEYBYTES) return {};
  const updater::Digest d = updater::HashBytes(content);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, d.data(), d.size(), reinterpret_cast<const unsigned char*>(sk.data()));
  return {updater::DigestHex(d), updater::EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig})};
}

}  // namespace qv::testing
