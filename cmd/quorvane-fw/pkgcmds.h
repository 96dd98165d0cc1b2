// The Synology package commands: install -capable, the verified install
// (digest and Ed25519 signature checked here, a copy staged from the very
// descriptor that was checked into a folder only root can write along its
// whole path, -downgrade), and svc. Root reads the package inside a folder
// the package user owns, so every step there goes through descriptors and
// never follows a link that user could have planted.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace qv::fw {

inline constexpr int kExitPackage = 5;

inline constexpr std::string_view kPackageDir = "/var/packages/Quorvane";
inline constexpr std::string_view kInfoPath = "/var/packages/Quorvane/INFO";
inline constexpr std::string_view kUpdateDir = "/var/packages/Quorvane/var/update";
// Where the verified copy is staged for the package manager: outside the
// package user's tree, below folders only root may write.
inline constexpr std::string_view kStagingParent = "/var/lib";
inline constexpr std::string_view kStagingDir = "/var/lib/quorvane-verified";
inline constexpr std::string_view kStagedPackage = "/var/lib/quorvane-verified/package.spk";
inline constexpr std::string_view kSynopkg = "/usr/syno/bin/synopkg";

// The release-signing public key (standard base64 of 32 bytes), set when the
// program is built; empty in a build without one.
extern const char* const kVerifyKey;

// The first 4 bytes of the key's SHA-256 as 8 lowercase hex digits, or
// "invalid" when the text does not decode to 32 bytes.
std::string keyID(std::string_view keyText);

// An open descriptor, closed when it goes.
class ownedFd {
 public:
  ownedFd() = default;
  explicit ownedFd(int fd) : fd_(fd) {}
  ownedFd(ownedFd&& o) noexcept : fd_(o.release()) {}
  ownedFd& operator=(ownedFd&& o) noexcept;
  ownedFd(const ownedFd&) = delete;
  ownedFd& operator=(const ownedFd&) = delete;
  ~ownedFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// How openFolder walks.
struct folderWalk {
  // Every folder on the way, the one reached included, must be root's and
  // writable by nobody else: "<name> is not a folder of root's alone".
  bool rootOnly = false;
  // Missing folders are made (0755 under the umask).
  bool create = false;
};
// The folder at an absolute path, walked from "/" one component at a time.
// A symbolic link is followed only where the folder holding it is root's and
// writable by nobody else (so root put it there); anywhere else it is refused.
Result<ownedFd> openFolder(std::string_view path, folderWalk how = {});

// A package that passed the checks: the open file and its SHA-256.
struct verifiedPackage {
  ownedFd file;
  std::array<unsigned char, 32> digest{};
};
// The package P, checked against the digest H and the signature B (over the
// raw digest) with keyText.
Result<verifiedPackage> openVerified(std::string_view p, std::string_view h, std::string_view b,
                                     std::string_view keyText);

// Rebuilds the staging folder (0700) and copies the open package into it
// (0600), from the start of the descriptor; the staged path. The package user
// owns the file and could rewrite it in place after the check, so the copy is
// hashed as it is written and thrown away unless it is the package that was
// checked.
Result<std::string> stageVerified(const verifiedPackage& pkg);
// Removes the staging folder with everything in it.
void removeStaged();

// INFO as it was before a downgrade lowered its version line.
struct infoRestore {
  std::string text;
  mode_t mode = 0644;
  // Puts the saved text back unless the install replaced INFO.
  void run() const;
};
Result<infoRestore> lowerInfoVersion();

// The value of the first "version=" line, quotes at both ends removed.
std::string versionLine(std::string_view text);

// One run of the package manager.
struct synopkgRun {
  bool ok = false;
  std::string output;
  std::string error;  // when not ok
};
// Runs the package manager with verb and arg (arg empty: the package name),
// vetted first, with an empty environment, for at most synopkgTimeout.
synopkgRun runSynopkg(std::string_view verb, std::string_view arg);

// How long the package manager may take: 10 minutes. Tests shorten it.
extern std::chrono::milliseconds synopkgTimeout;

// The commands, after the word; write their answer and return the status.
int runInstall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               std::string_view keyText = kVerifyKey);
int runSvc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qv::fw
