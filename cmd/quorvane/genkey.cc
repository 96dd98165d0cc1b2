// genkey: makes the Ed25519 key pair that releases are signed with.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/updater/updater.h"

namespace qv::quorvane {

namespace {

constexpr std::string_view kDefaultKeyFile = "update_signing_key.b64";

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Writes all of data to fd; errno tells why not.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int runGenKey(Invocation& inv) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];  // seed, then public key
  if (::sodium_init() < 0 || ::crypto_sign_keypair(pk, sk) != 0) {
    failPlain("ERROR generating key: the system's random source is not usable");
  }
  const std::string path = inv.arg(0).empty() ? std::string(kDefaultKeyFile) : inv.arg(0);
  // One step, so nothing can appear under the name between a test and the
  // write, and a symbolic link there (dangling or not) is refused rather than
  // followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) failPlain(fmt::format("ERROR {} already exists; move it aside first", path));
    failPlain(fmt::format("ERROR writing private key: open {}: {}", path, std::strerror(errno)));
  }
  const std::string secret = updater::EncodeBase64({reinterpret_cast<const char*>(sk), sizeof sk});
  ::sodium_memzero(sk, sizeof sk);
  // open's mode passes through the umask: make sure it is owner-only.
  bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, secret) && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (!written) failPlain(fmt::format("ERROR writing private key: write {}: {}", path, std::strerror(err)));

  const std::string rule(65, '=');
  say(rule);
  say(" Quorvane update signing key generated");
  say(rule);
  say("Public key: build it into quorvane as the update key (PubKeyB64 of the updater, cmake -DQV_UPDATE_KEY=...):");
  say("  " + updater::EncodeBase64({reinterpret_cast<const char*>(pk), sizeof pk}));
  say("");
  say(fmt::format("Private key written to: {}", path));
  say("  WARNING: keep it safe and out of version control; it signs releases (quorvane sign).");
  say(rule);
  return 0;
}

}  // namespace qv::quorvane
