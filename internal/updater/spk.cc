// The package manifest of the update source, the newer-package check and the
// verified download into the update folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/updater/json_fields.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

// The package base: the configured base as given, then "/synology".
std::string packageBase(std::string_view base) { return withoutTrailingSlashes(base) + "/synology"; }

}  // namespace

// DSM generations up to 6 share one manifest name and each later one has its own, so major 7 gives
// a name ending in -dsm7.json. When the major version cannot be read, the error goes up and no
// name is guessed.
Result<std::string> SPKManifestName() {
  auto n = DSMMajor();
  if (!n) return std::unexpected(n.error());
  if (*n <= 6) return fmt::format("latest-{}.json", kDSMArch);
  return fmt::format("latest-{}-dsm{}.json", kDSMArch, *n);
}

Result<SPKManifest> parseSPKManifest(std::string_view body, std::optional<int> hostMajor) {
  SPKManifest m;
  std::string err;
  if (!DecodeSPKManifest(body, hostMajor, m, err)) return Fail(std::move(err));
  return m;
}

Result<SPKManifest> FetchSPKManifest(std::string_view base, const httpc::Options& opt) {
  auto name = SPKManifestName();
  if (!name) return FailWrap(name.error(), "DSM manifest name");
  // A copy, so that the size limit holds for this request alone and the caller's options stay as
  // they were.
  httpc::Options o = opt;
  o.maxBody = kManifestMax;
  const std::string url = packageBase(base) + "/" + *name;
  if (auto st = checkUpdateAddress(url); !st) return FailWrap(st.error(), "fetch DSM manifest");
  auto r = httpc::Get(url, o);
  if (!r) return FailWrap(r.error(), "fetch DSM manifest");
  if (r->Status != 200) return Failf("fetch DSM manifest: HTTP {}", r->Status);
  // A cut answer still has status 200, so it needs its own test; otherwise half a JSON text would
  // reach the parser.
  if (r->Truncated) return Failf("fetch DSM manifest: answer larger than {} bytes", kManifestMax);
  std::optional<int> host;
  // SPKManifestName has already read the major version once. Should this second read fail, host
  // stays empty and the decoder is told of no major version.
  if (auto n = DSMMajor()) host = *n;
  return parseSPKManifest(r->Body, host);
}

Result<std::string> spkFileName(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return Failf("refusing package URL {}: {}", Quote(httpc::WithoutUserInfo(url)), why);
  };
  // unsigned char matters: as signed values, bytes from 0x80 up would be negative and count as
  // below 0x20.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return refuse("it holds a control character");
  }
  if (url.find_first_of("?#") != std::string_view::npos) return refuse("it carries a query or fragment");
  std::string_view name = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  // A percent sign could begin an encoded slash, and a backslash separates folders for some
  // programs, so neither may be in a name used as a path.
  if (name.find('\\') != std::string_view::npos || name.find('%') != std::string_view::npos) {
    return refuse("its file name is not plain");
  }
  if (name.empty() || name.front() == '.' || !name.ends_with(".spk") || name.size() == 4) {
    return refuse("it does not end in a plain .spk file name");
  }
  // Only a whole part equal to .. is refused; a name such as a..b.spk passes.
  for (std::string_view part : Split(url, "/")) {
    if (part == "..") return refuse("it climbs out of its folder");
  }
  return std::string(name);
}

// The bytes are fetched under a temporary name, verified, and only then renamed, so this function
// gives a file the package's name only after verify accepted it. A failure in verify or rename
// removes the temporary file.
Result<std::string> downloadVerifiedSPK(std::string_view url, std::string_view sha256, std::string_view sig,
                                        const std::string& dir, const httpc::Options& opt) {
  auto name = spkFileName(url);
  if (!name) return std::unexpected(name.error());
  auto tmp = download(url, dir, opt);
  if (!tmp) return std::unexpected(tmp.error());
  if (auto st = verify(*tmp, Platform{std::string(url), std::string(sha256), std::string(sig)}); !st) {
    ::unlink(tmp->c_str());
    return FailWrap(st.error(), "verify " + *name);
  }
  const std::string final = JoinPath(dir, *name);
  if (::rename(tmp->c_str(), final.c_str()) != 0) {
    Error e = ErrnoError("rename", *tmp, errno);
    ::unlink(tmp->c_str());
    return std::unexpected(e);
  }
  return final;
}

Result<SPKUpdateResult> CheckSPKUpdate(std::string_view base, const Logf& log, const httpc::Options& opt) {
  if (!FileExists(std::string(kPackageInfo))) return Fail("not a DSM package install");
  auto installed = DSMInstalledVersion();
  if (!installed) return std::unexpected(installed.error());
  auto m = FetchSPKManifest(base, opt);
  if (!m) return std::unexpected(m.error());
  SPKUpdateResult res{.Available = false, .Current = *installed, .NewVersion = m->Version, .StagedPath = {}};
  // The installed version is first turned into the r form where it fits: 1234.0.20240102 is
  // compared as r1234-20240102.
  auto order = CompareVersions(m->Version, currentSvnVersion(*installed));
  if (!order) return Failf("cannot compare {} with installed {} — refusing", m->Version, *installed);
  // An equal or older version ends here with Available false and both versions filled in, before
  // any folder is made or package fetched.
  if (*order <= 0) return res;
  const std::string url = resolveURL(packageBase(base), m->URL);
  // A name that is not a plain package is refused before anything is fetched.
  if (auto name = spkFileName(url); !name) return std::unexpected(name.error());
  const std::string dir = packageDownloadDir();
  if (auto st = ensureOwnDir(dir); !st) return FailWrap(st.error(), "create " + dir);
  // Pruning comes before the download, so the new package cannot be among what goes. Its failure
  // does not stop the update.
  if (dir != kUpdateDir) (void)pruneUpdateDir(dir);
  auto path = downloadVerifiedSPK(url, m->SHA256, m->Sig, dir, opt);
  if (!path) return std::unexpected(path.error());
  res.Available = true;
  res.StagedPath = *path;
  res.SHA256 = m->SHA256;
  logf(log, fmt::format("INFO [spk] verified {} (installed: {})", m->Version, *installed));
  return res;
}

// The previous release goes through the same download and verification as a new one. A manifest
// without its URL or digest ends in an error before any folder or file is made.
Result<std::string> EnsureRollbackMaterial(std::string_view base, const SPKManifest& m, const Logf& log,
                                           const std::string& dir, const httpc::Options& opt) {
  if (m.PreviousURL.empty() || m.PreviousSHA256.empty()) {
    return Fail("the update source publishes no previous version to roll back to");
  }
  const std::string url = resolveURL(packageBase(base), m.PreviousURL);
  if (auto name = spkFileName(url); !name) return FailWrap(name.error(), "rollback material");
  if (auto st = ensureOwnDir(dir); !st) return std::unexpected(st.error());
  auto path = downloadVerifiedSPK(url, m.PreviousSHA256, m.PreviousSig, dir, opt);
  if (!path) return FailWrap(path.error(), "rollback material");
  logf(log, fmt::format("INFO [spk] rollback material ready: {}", BaseName(*path)));
  return *path;
}

}  // namespace qv::updater
