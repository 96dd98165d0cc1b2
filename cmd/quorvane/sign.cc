// sign: the digest and signature of one file, in the form releases and the
// threat-address feed are verified by.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "cmd/quorvane/commands.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/updater/updater.h"

namespace qv::quorvane {

// Signs the SHA-256 digest of the file, not its contents, so a verifier must hash the file first
// and check the signature against the raw digest bytes.
int runSign(Invocation& inv) {
  if (inv.args.size() < 2) fatal("usage: quorvane sign <file> <private_key_file>");
  const std::string& file = inv.args[0];
  const std::string& keyFile = inv.args[1];

  auto keyText = ReadFile(keyFile);
  if (!keyText) failPlain(fmt::format("ERROR reading private key: {}", keyText.error()));
  auto secret = updater::DecodeBase64(TrimSpace(*keyText));
  // The length must be checked here: crypto_sign_detached takes a bare pointer and reads the full
  // key size, so a shorter key would be read past its end.
  if (!secret || secret->size() != crypto_sign_SECRETKEYBYTES) failPlain("ERROR: invalid private key file");

  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) failPlain(fmt::format("ERROR opening file: {}", ErrnoError("open", file, errno)));
  // The result is examined only after the descriptor is closed, which covers success and failure
  // alike.
  auto digest = updater::HashStream(fd, file);
  ::close(fd);
  if (!digest) failPlain(fmt::format("ERROR hashing file: {}", digest.error()));

  unsigned char sig[crypto_sign_BYTES];
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (::sodium_init() < 0 ||
      ::crypto_sign_detached(sig, nullptr, digest->data(), digest->size(),
                             reinterpret_cast<const unsigned char*>(secret->data())) != 0) {
    failPlain("ERROR: invalid private key file");
  }
  ::sodium_memzero(secret->data(), secret->size());
  std::string out = fmt::format("sha256={}\nsig={}\n", updater::DigestHex(*digest),
                                updater::EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig}));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace qv::quorvane
