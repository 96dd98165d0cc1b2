// The update source of a plain host: its manifest "latest.json", artifact
// URLs, the download beside the executable, and the decision to stage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/updater/json_fields.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

std::string runningRevText() {
  std::string rev = Trimmed(RunningBuildRev());
  return rev.empty() ? "unknown" : rev;
}

}  // namespace

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string_view PlatformKey() {
#if defined(__x86_64__)
  return "linux-amd64";
#elif defined(__aarch64__)
  return "linux-arm64";
#elif defined(__arm__)
  return "linux-arm";
#elif defined(__i386__)
  return "linux-386";
#else
#error "no release artifact is published for this architecture"
#endif
}

httpc::Options HTTPOptions() {
  httpc::Options o;
  o.timeout = kHTTPLimit;
  o.maxBody = kManifestMax;
  return o;
}

Result<Manifest> ParseManifest(std::string_view body) {
  Manifest m;
  std::string err;
  if (!DecodeManifest(body, m, err)) return Fail(std::move(err));
  return m;
}

Status checkUpdateAddress(std::string_view url) {
  if (httpc::SecureOrLocal(url)) return {};
  return Failf("refusing update address {}: it must begin with https:// (plain http:// only to this machine)",
               httpc::WithoutUserInfo(TrimSpace(url)));
}

Result<Manifest> FetchManifest(std::string_view base, const httpc::Options& opt) {
  const std::string url = withoutTrailingSlashes(base) + "/latest.json";
  if (auto st = checkUpdateAddress(url); !st) return FailWrap(st.error(), "fetch manifest");
  auto r = httpc::Get(url, opt);
  if (!r) return FailWrap(r.error(), "fetch manifest");
  if (r->Status != 200) return Failf("fetch manifest: HTTP {}", r->Status);
  if (r->Truncated) return Failf("fetch manifest: answer larger than {} bytes", opt.maxBody);
  return ParseManifest(r->Body);
}

std::string resolveURL(std::string_view base, std::string_view artifact) {
  if (artifact.starts_with("http://") || artifact.starts_with("https://")) return std::string(artifact);
  while (!artifact.empty() && artifact.front() == '/') artifact.remove_prefix(1);
  return withoutTrailingSlashes(base) + "/" + std::string(artifact);
}

Result<std::string> download(std::string_view url, const std::string& dir, const httpc::Options& opt,
                             size_t maxBytes) {
  if (auto st = checkUpdateAddress(url); !st) return FailWrap(st.error(), "download");
  std::string path = JoinPath(dir, "quorvane-update-XXXXXX.tmp");
  int fd = ::mkostemps(path.data(), 4, O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(ErrnoError("create", path, errno));
  auto got = httpc::DownloadTo(url, fd, maxBytes, opt);
  Status closed = {};
  if (::close(fd) != 0) closed = std::unexpected(ErrnoError("close", path, errno));
  auto fail = [&](Error e) -> Result<std::string> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(e));
  };
  if (!got) return fail(Wrap(got.error(), "download"));
  if (got->Status != 200) return fail(Error(fmt::format("download: HTTP {}", got->Status)));
  if (!closed) return fail(closed.error());
  return path;
}

HTTPChannel::HTTPChannel(std::string base, httpc::Options opt) : base_(std::move(base)), opt_(std::move(opt)) {}

Result<Manifest> HTTPChannel::manifest() { return FetchManifest(base_, opt_); }

Result<std::string> HTTPChannel::stage(std::string_view artifactURL, const std::string& dir) {
  return download(resolveURL(base_, artifactURL), dir, opt_);
}

Result<StageResult> checkAndStage(Channel& ch, std::string_view current, const std::string& target,
                                  bool allowDowngrade, std::string_view keyB64) {
  auto m = ch.manifest();
  if (!m) return std::unexpected(m.error());
  StageResult res{.Available = false, .NewVersion = m->Version, .NewBuildRev = m->BuildRev, .StagedPath = {},
                  .TargetPath = target};
  if (Trimmed(m->Version).empty()) return Fail("manifest has empty version");

  // Versions that rank equal are one version however they are written
  // (1.0.42, v1.0.42, 1.0.42.0): only a newer build of it is worth a swap.
  const std::optional<int> order = CompareVersions(m->Version, current);
  if (m->Version == current || order == 0) {
    if (!RevIsNewerAtSameVersion(m->BuildRev, RunningBuildRev())) {
      log::Printf("INFO [updater] already up to date ({}, build {})", current, runningRevText());
      return res;
    }
    log::Printf("INFO [updater] same version {}, newer build ({} -> {}); downloading...", current, RunningBuildRev(),
                m->BuildRev);
  } else if (!order || *order < 0) {
    if (!allowDowngrade) {
      if (order) {
        return Failf(
            "update source offers {} which is OLDER than the installed {}; refusing to downgrade (re-run with "
            "-allow-downgrade to override)",
            m->Version, current);
      }
      return Failf(
          "update source offers {}, which has no comparable ordering with the installed {} (different version "
          "schemes); refusing to swap the binary (re-run with -allow-downgrade to override)",
          Quote(m->Version), Quote(current));
    }
    log::Printf("WARNING [updater] installing {} over {} because -allow-downgrade was given", m->Version, current);
  }

  const std::string key(PlatformKey());
  auto art = m->Platforms.find(key);
  if (art == m->Platforms.end()) return Failf("manifest has no artifact for {}", key);
  log::Printf("INFO [updater] new version {} available (current {}); downloading...", m->Version, current);

  auto staged = ch.stage(art->second.URL, DirName(target));
  if (!staged) return std::unexpected(staged.error());
  if (auto st = verifyWithKey(*staged, art->second, keyB64); !st) {
    ::unlink(staged->c_str());
    return std::unexpected(st.error());
  }
  if (::chmod(staged->c_str(), 0755) != 0) {
    Error e = ErrnoError("chmod", *staged, errno);
    ::unlink(staged->c_str());
    return std::unexpected(e);
  }
  res.Available = true;
  res.StagedPath = *staged;
  log::Printf("INFO [updater] verified new binary (sha256 + {})", "Ed25519");
  return res;
}

}  // namespace qv::updater
