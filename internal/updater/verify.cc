// Proving a download: SHA-256 of the whole content, Ed25519 over the raw
// 32-byte digest, a key fixed at build time.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// sodium_init returns 0 on the first call, 1 if already initialised and -1 on failure. The static
// runs it once, even with several threads, and keeps a failure for the life of the process.
bool sodiumReady() {
  static const bool ready = ::sodium_init() >= 0;
  return ready;
}

// Whether sig is a valid Ed25519 signature of digest by the 32-byte key.
bool signatureHolds(std::string_view sig, const Digest& digest, std::string_view key) {
  // The lengths are tested first because the libsodium call takes bare pointers and reads 64
  // signature bytes and 32 key bytes whatever the buffers hold. A wrong length gives the same
  // false as a bad signature.
  return sodiumReady() && sig.size() == crypto_sign_BYTES && key.size() == crypto_sign_PUBLICKEYBYTES &&
         ::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()), digest.data(),
                                       digest.size(), reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// A digest as written in a manifest or signature file, compared as text.
std::string claimedHex(std::string_view text) { return AsciiLower(TrimSpace(text)); }

}  // namespace

Status verify(const std::string& path, const Platform& p) { return verifyWithKey(path, p, PubKeyB64); }

// Checks run in a fixed order, digest, key, signature encoding, signature, and the first failure
// decides the error text, which the tests compare word for word.
Status verifyWithKey(const std::string& path, const Platform& p, std::string_view keyB64) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  auto digest = HashStream(fd, path);
  ::close(fd);
  // Looked at only after the close, so a failed read does not leak the descriptor.
  if (!digest) return std::unexpected(digest.error());
  if (DigestHex(*digest) != claimedHex(p.SHA256)) return Fail("sha256 mismatch — download corrupt or tampered");
  auto key = DecodeBase64(keyB64);
  // An empty key ends here too, so a build without one accepts no download.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return Fail("embedded public key invalid");
  // Decoded untrimmed, unlike the feed's signature below: a trailing blank is an encoding error.
  auto sig = DecodeBase64(p.Sig);
  if (!sig) return Fail("signature not valid base64");
  if (!signatureHolds(*sig, *digest, *key)) return Fail("Ed25519 signature verification failed");
  return {};
}

Result<SigFile> parseSigFile(std::string_view text) {
  SigFile f;
  std::string err;
  if (!DecodeSigFile(text, f, err)) return Fail(std::move(err));
  return f;
}

Status verifyGrimlistSig(std::string_view data, std::string_view sigText) {
  return verifyGrimlistSigWithKey(data, sigText, GrimlistPubKeyB64);
}

Status verifyGrimlistSigWithKey(std::string_view data, std::string_view sigText, std::string_view keyB64) {
  // Comes before the parsing, so a build without a key reports that even for a garbled signature
  // file.
  if (keyB64.empty()) return Fail("no intel public key embedded in this build; refusing the feed");
  auto file = parseSigFile(sigText);
  if (!file) return std::unexpected(file.error());
  const Digest digest = HashBytes(data);
  // The claimed digest only ties the signature file to this data; the signature itself is checked
  // against the digest computed here.
  if (DigestHex(digest) != claimedHex(file->sha256)) return Fail("signature covers a different file");
  // Trimming lets a key that ends in a newline be passed as read from its file.
  auto key = DecodeBase64(TrimSpace(keyB64));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return Fail("invalid embedded intel public key");
  auto sig = DecodeBase64(TrimSpace(file->sig));
  if (!sig) return Fail("invalid signature encoding");
  if (!signatureHolds(*sig, digest, *key)) return Fail("signature verification failed");
  return {};
}

}  // namespace qv::updater
