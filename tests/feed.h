// Test helper: threat-address feed snapshots made and signed at test time,
// the way the publisher makes them.
//
//   auto key = feedtest::ReadKey(QV_TEST_KEYS "/grimlist-test.key");
//   feedtest::Snapshot s = feedtest::Make("2.0", {line1, line2}, key);
//   // s.files["grimlist.json"], ["grimlist.jsonl.gz"], ["grimlist.sig"]
//
// Needs libsodium, zlib and the updater package (digest and base64).
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/store/store.h"
#include "internal/updater/updater.h"
#include "tests/gzip.h"

namespace qv::feedtest {

// A secret key file: standard base64 of the 64-byte Ed25519 secret key.
inline std::string ReadKey(const std::string& path) {
  auto t = ReadFile(path);
  if (!t) std::abort();
  return Trimmed(*t);
}

// A fresh secret key (base64), for refusals.
inline std::string NewKey() {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return updater::EncodeBase64({reinterpret_cast<const char*>(sk), sizeof sk});
}

// The signature file of data: its digest and the Ed25519 signature of the
// raw digest by the secret key.
inline std::string SigFile(std::string_view data, const std::string& secretB64) {
  if (sodium_init() < 0) std::abort();
  auto sk = updater::DecodeBase64(secretB64);
  if (!sk || sk->size() != crypto_sign_SECRETKEYBYTES) std::abort();
  const updater::Digest d = updater::HashBytes(data);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, d.data(), d.size(), reinterpret_cast<const unsigned char*>(sk->data()));
  return "sha256=" + updater::DigestHex(d) + "\nsig=" +
         updater::EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig}) + "\n";
}

inline std::string Manifest(std::string_view version, std::string_view data, std::string_view generatedAt,
                            size_t count) {
  nlohmann::json m = {{"version", version},
                      {"file", "grimlist.jsonl.gz"},
                      {"sig_file", "grimlist.sig"},
                      {"sha256", updater::DigestHex(updater::HashBytes(data))},
                      {"count", count},
                      {"generated_at", generatedAt}};
  return m.dump();
}

// The three files of one snapshot, by the names the hub serves.
struct Snapshot {
  std::map<std::string, std::string> files;
  std::string& manifest() { return files["grimlist.json"]; }
  std::string& data() { return files["grimlist.jsonl.gz"]; }
  std::string& sig() { return files["grimlist.sig"]; }
};

// A snapshot of the data text (already compressed when gzipped is true).
inline Snapshot MakeRaw(std::string_view version, const std::string& data, const std::string& secretB64,
                        std::string_view generatedAt = "2026-12-17T12:00:00Z", size_t count = 0) {
  Snapshot s;
  s.data() = data;
  s.sig() = SigFile(data, secretB64);
  s.manifest() = Manifest(version, data, generatedAt, count);
  return s;
}

// A snapshot of the given lines (one record each, joined by line ends).
inline Snapshot Make(std::string_view version, const std::vector<std::string>& lines, const std::string& secretB64,
                     std::string_view generatedAt = "2026-12-17T12:00:00Z") {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return MakeRaw(version, testing::Gzip(text), secretB64, generatedAt, lines.size());
}

// One record line.
inline std::string Line(std::string_view ip, std::string_view expiresAt = "2030-01-01T00:00:00Z",
                        std::string_view confidence = "high", std::string_view severity = "high",
                        std::string_view category = "scanner") {
  return nlohmann::json({{"ip", ip},
                         {"first_seen", "2026-12-01T00:00:00Z"},
                         {"last_seen", "2026-12-16T00:00:00Z"},
                         {"hit_count", 12},
                         {"agent_count", 3},
                         {"category", category},
                         {"confidence", confidence},
                         {"severity", severity},
                         {"expires_at", expiresAt}})
      .dump();
}

// A fetch function over the files, recording every name asked for.
inline updater::FetchFunc Fetcher(const std::map<std::string, std::string>& files, std::vector<std::string>* asked) {
  return [&files, asked](std::string_view name) -> Result<std::string> {
    if (asked) asked->emplace_back(name);
    auto it = files.find(std::string(name));
    if (it == files.end()) return Failf("the hub does not serve {}", Quote(name));
    return it->second;
  };
}

// Puts the snapshot where the stand-in hub serves it (files folder of
// tests/hub/hub.h): supply/grimlist/manifest, data and sig. False on a
// write failure.
inline bool Publish(const std::string& filesDir, const Snapshot& s) {
  const std::string dir = filesDir + "/supply/grimlist/";
  if (!MkdirAll(dir)) return false;
  return WriteFileAtomic(dir + "manifest", s.files.at("grimlist.json")).has_value() &&
         WriteFileAtomic(dir + "data", s.files.at("grimlist.jsonl.gz")).has_value() &&
         WriteFileAtomic(dir + "sig", s.files.at("grimlist.sig")).has_value();
}

// The four tables an application writes, as text: the grimlist rows, the
// malicious_ip rows, the applied version and the generated-at setting.
inline std::string Tables(store::DB& db) {
  std::string out;
  auto dump = [&](std::string_view sql) {
    auto s = db.Query(sql, {}, [&](const store::Row& r) {
      for (int i = 0; i < r.Columns(); ++i) out += (r.IsNull(i) ? std::string("NULL") : r.Text(i)) + "|";
      out += "\n";
    });
    if (!s) out += "ERROR " + s.error().message() + "\n";
  };
  dump("SELECT * FROM grimlist ORDER BY ip");
  dump("SELECT * FROM malicious_ip ORDER BY client_ip");
  dump("SELECT name, text_value, updated_at FROM agg_state WHERE name = 'grimlist_version'");
  dump("SELECT name, value, updated_at FROM app_settings WHERE name = 'grimlist.generated_at'");
  return out;
}

}  // namespace qv::feedtest
