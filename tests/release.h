// Test helper: releases as the publisher makes them for the update tests —
// builds stripped of their debug sections, entries signed with the tests'
// release key (tests/testdata/update-test.key, which the test builds
// trust) and latest.json in a release folder the stand-in hub serves.
// Include after gtest; the including target defines QV_SOURCE_DIR.
#pragma once

#include <sched.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "internal/updater/updater.h"

namespace qv::testing {

// The entry for url whose file holds content, signed as the publisher signs.
inline updater::Platform SignedRelease(const std::string& url, std::string_view content) {
  EXPECT_GE(sodium_init(), 0);
  std::string sk = updater::DecodeBase64(
                       Trimmed(ReadFile(QV_SOURCE_DIR "/tests/testdata/update-test.key").value_or("")))
                       .value_or("");
  updater::Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(content.data()), content.size());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, d.data(), d.size(), reinterpret_cast<const unsigned char*>(sk.data()));
  return {url, updater::DigestHex(d), updater::EncodeBase64({reinterpret_cast<const char*>(sig), sizeof sig})};
}

// build without its debug sections, as releases ship, made once in dir.
inline std::string StrippedBuild(const std::string& dir, const std::string& build) {
  std::string out = dir + "/" + BaseName(build);
  if (!FileExists(out)) {
    auto r = proc::Run({.args = {"strip", "-o", out, build}, .mergeStderr = true});
    EXPECT_TRUE(r && r->Success()) << (r ? r->out : r.error().message());
  }
  return out;
}

// Publishes latest.json in releases offering file (copied there as
// "quorvane-<version>-<rev>", unless file is "") for this platform, signed
// unless entry is given.
inline void PublishRelease(const std::string& releases, const std::string& version, const std::string& rev,
                           const std::string& file, std::optional<updater::Platform> entry = std::nullopt) {
  const std::string name = "quorvane-" + version + "-" + rev;
  if (!file.empty()) {
    ASSERT_TRUE(updater::copyFile(file, releases + "/" + name));
  }
  updater::Platform p = entry ? *entry : SignedRelease(name, ReadFile(file).value_or(""));
  nlohmann::json m = {{"version", version},
                      {"build_rev", rev},
                      {"notes", "test release"},
                      {"platforms", {{std::string(updater::PlatformKey()), {{"url", p.URL}, {"sha256", p.SHA256}, {"sig", p.Sig}}}}}};
  ASSERT_TRUE(WriteFileAtomic(releases + "/latest.json", m.dump()));
}

// On a private copy of the host (tests/hostoverlay.h): SysV init left as the
// only service manager, no Quorvane service registered, and the process in
// a cgroup namespace of its own, so that an update child leaving its
// service's control groups moves nothing of the host's. The reason when
// that namespace cannot be made, else "".
inline std::string SysVUpdateHost() {
  if (::unshare(CLONE_NEWCGROUP) != 0) return std::string("needs a cgroup namespace: ") + std::strerror(errno);
  for (const char* d : {"/run/systemd/system", "/run/openrc", "/etc/init"}) std::filesystem::remove_all(d);
  std::filesystem::remove("/etc/init.d/Quorvane");
  return "";
}

}  // namespace qv::testing
