// What the update source publishes: the release manifest, the package
// manifest (for a host of unknown, 6 and 7 major version) and a signature
// file, decoded from any input; what each accepts holds what its users read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/base/strings.h"
#include "internal/updater/manifests.h"

using namespace qv::updater;
using qv::fuzz::check;

namespace {

void releaseManifest(std::string_view in) {
  Manifest m;
  std::string err;
  const bool ok = DecodeManifest(in, m, err);
  check(ok == err.empty(), "an error exactly when refused", err);
  check(ok || err.starts_with("parse manifest: "), "a manifest error says so", err);
}

void packageManifest(std::string_view in, std::optional<int> host) {
  SPKManifest m;
  std::string err;
  const bool ok = DecodeSPKManifest(in, host, m, err);
  check(ok == err.empty(), "an error exactly when refused", err);
  if (!ok) return;
  check(!m.Version.empty() && !m.URL.empty() && !m.SHA256.empty(), "an accepted package manifest is complete");
  check(m.Arch.empty() || m.Arch == kDSMArch, "an accepted package is for this architecture", m.Arch);
  if (host) check((m.DSMMajor == 0 ? 6 : m.DSMMajor) == *host, "an accepted package is for this DSM");
}

void sigFile(std::string_view in) {
  SigFile f;
  std::string err;
  const bool ok = DecodeSigFile(in, f, err);
  check(ok == err.empty(), "an error exactly when refused", err);
  if (!ok) return;
  // Each value is what follows "sha256=" or "sig=" on one trimmed line: its
  // users trim what may stand between the "=" and the text.
  for (const std::string* v : {&f.sha256, &f.sig}) {
    const std::string_view t = qv::TrimSpace(*v);
    check(!t.empty() && t.data() + t.size() == v->data() + v->size() && v->find('\n') == std::string::npos,
          "a signature file's value is the rest of one trimmed line", *v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  releaseManifest(in);
  for (std::optional<int> host : {std::optional<int>(), std::optional<int>(6), std::optional<int>(7)}) {
    packageManifest(in, host);
  }
  sigFile(in);
  return 0;
}
