// SHA-256 of a stream, hex and base64: what signing and verifying share.
#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/updater/updater.h"

namespace qv::updater {

Result<Digest> HashStream(int fd, std::string_view path) {
  crypto_hash_sha256_state state;
  ::crypto_hash_sha256_init(&state);
  unsigned char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    ::crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  Digest d{};
  ::crypto_hash_sha256_final(&state, d.data());
  return d;
}

Digest HashBytes(std::string_view data) {
  Digest d{};
  ::crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return d;
}

std::string DigestHex(const Digest& d) {
  std::string hex(2 * d.size() + 1, '\0');
  ::sodium_bin2hex(hex.data(), hex.size(), d.data(), d.size());
  hex.pop_back();
  return hex;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace qv::updater
