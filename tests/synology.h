// The Synology package tree the helper works in, made for a test inside a
// private mount namespace of the test process: an empty /var (tmpfs) with
// /var/packages/Quorvane/INFO and an update folder owned by user 65534, and
// /usr overlaid so that the stand-in tests/standins/synology-synopkg can sit at
// /usr/syno/bin/synopkg. The host's folders are never touched. For tests only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/privatemounts.h"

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

  // A control file of the stand-in package manager ("install.code", ...).
  static void Control(const std::string& name, const std::string& text) { Write(std::string(kBin) + "/" + name, text); }
  // A record the stand-in wrote ("calls", "env", ...); empty when absent.
  static std::string Record(const std::string& name) { return Read(std::string(kBin) + "/" + name); }
};

}  // namespace qv::testing
