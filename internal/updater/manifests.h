// What the update source publishes beside its files: the release manifest
// "latest.json", the package manifest "latest-armv7[-dsmN].json" and the
// signature files (lines "sha256=" and "sig="), and their decoders.
//
// Pure: no network, files or process state. Errors come back as text so the
// fuzz build (which lacks std::expected) can compile this part as it is;
// updater.h wraps the decoders as ParseManifest, parseSPKManifest and
// parseSigFile.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::updater {

// The one package architecture published.
inline constexpr std::string_view kDSMArch = "armv7";

// One release artifact of a manifest.
struct Platform {
  std::string URL;     // "url"
  std::string SHA256;  // "sha256": lower-case hex of the file's SHA-256
  std::string Sig;     // "sig": standard base64 of the Ed25519 signature of the raw digest
  bool operator==(const Platform&) const = default;
};

// The update source's "latest.json". Keys not listed are ignored; a missing
// or null key reads as empty.
struct Manifest {
  std::string Version;                         // "version"
  std::string Notes;                           // "notes"
  std::string BuildRev;                        // "build_rev"
  std::map<std::string, Platform> Platforms;  // "platforms": platform key -> artifact
};

// The package manifest (latest-armv7[-dsmN].json).
struct SPKManifest {
  std::string Version{}, DSMVersion{}, Arch{};
  int DSMMajor = 0;
  std::string URL{}, SHA256{}, Sig{};
  std::string PreviousVersion{}, PreviousURL{}, PreviousSHA256{}, PreviousSig{};
};

// The digest and signature texts of a signature file.
struct SigFile {
  std::string sha256;
  std::string sig;
};

// Decodes a release manifest body (JSON null reads as an empty manifest).
// Error: "parse manifest: <cause>".
bool DecodeManifest(std::string_view body, Manifest& out, std::string& err);

// Decodes and checks a package manifest body against the host's major
// version (none: not known). Errors: "parse DSM manifest: ...", "DSM
// manifest is incomplete", "DSM manifest is for %s, this host is %s", "DSM
// manifest is for DSM %d, this host runs DSM %d".
bool DecodeSPKManifest(std::string_view body, std::optional<int> hostMajor, SPKManifest& out, std::string& err);

// Lines "sha256=..." and "sig=..." (each trimmed; the later of two counts;
// other lines skipped). Error: "sig file missing sha256= or sig= line".
bool DecodeSigFile(std::string_view text, SigFile& out, std::string& err);

}  // namespace qv::updater
