// Before a package upgrade: can it be survived (the installed executable
// runs, the database is sound, the volume has room), and what to fall back
// on. After it: old downloads pruned at start, and a finished upgrade's log
// reported once.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {

constexpr int64_t kMiB = 1048576;

int64_t sizeOf(const std::string& path) {
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

}  // namespace

Status Preflight::checkSpace() const {
  const int64_t headroom = HeadroomMB > 0 ? HeadroomMB : 64;
  const int64_t need = sizeOf(DB) + 3 * sizeOf(SPK) + headroom * kMiB;
  auto free = freeBytes(Root);
  if (!free) {
    logf(Logger, fmt::format("WARN [spk] preflight: cannot measure free space: {}", free.error()));
    return {};
  }
  if (*free < need) {
    return Failf("not enough free space on the package volume: {} MB free, needs about {} MB", *free / kMiB,
                 need / kMiB);
  }
  logf(Logger, fmt::format("INFO [spk] preflight: {} MB free, upgrade needs about {} MB", *free / kMiB, need / kMiB));
  return {};
}

Status RunPreflight(const Preflight& p) {
  if (!p.Executable.empty()) {
    auto v = binaryVersion(p.Executable);
    if (!v) return FailWrap(v.error(), fmt::format("the installed executable does not run ({})", p.Executable));
    logf(p.Logger, fmt::format("INFO [spk] preflight: executable runs, reports {}", *v));
  }
  if (!p.DB.empty() && p.QuickCheck) {
    if (auto st = p.QuickCheck(p.DB); !st) {
      return FailWrap(st.error(), fmt::format("the database is not in a state to upgrade over ({})", p.DB));
    }
    logf(p.Logger, "INFO [spk] preflight: database passes quick_check");
  }
  return p.checkSpace();
}

RollbackNote RollbackNoteFor(std::string_view installed, std::string_view previous) {
  if (!installed.empty() && !previous.empty()) {
    if (installed == previous) return {"rolling back to " + std::string(previous), true};
    auto order = CompareVersions(previous, installed);
    std::string lead = order && *order > 0 ? "recovering forward to " : "recovering to ";
    return {fmt::format("{}{} (this host was running {}, which the update source no longer publishes; this is not a "
                        "return to {})",
                        lead, previous, installed, installed),
            false};
  }
  return {fmt::format("recovering to {} (this host's own version could not be determined, so it is not known whether "
                      "this is the version it was running)",
                      previous.empty() ? std::string_view("the published previous release") : previous),
          false};
}

Result<RollbackMaterial> PrepareRollback(std::string_view base, std::string_view installed, const SPKManifest& m,
                                         const Logf& log, const std::string& dir, const httpc::Options& opt) {
  auto pkg = EnsureRollbackMaterial(base, m, log, dir, opt);
  if (!pkg) return std::unexpected(pkg.error());
  RollbackMaterial r{.Package = *pkg, .PrevBin = {}, .PrevVersion = m.PreviousVersion, .Note = {}};
  if (auto bin = ExtractSPKBinary(*pkg, dir, m.PreviousVersion, log)) {
    r.PrevBin = *bin;
  } else {
    logf(log, fmt::format("WARN [spk] no fallback executable (DSM rollback is still available): {}", bin.error()));
  }
  RollbackNote note = RollbackNoteFor(installed, m.PreviousVersion);
  if (!note.plain) logf(log, "WARN [spk] " + note.text);
  r.Note = note.text;
  return r;
}

Pruned pruneUpdateDir(const std::string& dir) {
  namespace fs = std::filesystem;
  Pruned res;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    res.err = Error(fmt::format("open {}: {}", dir, ec.message()));
    return res;
  }
  struct Pkg {
    std::string path;
    struct timespec mtime;
    int64_t size;
  };
  std::map<std::string, std::vector<Pkg>, std::greater<>> byDay;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".spk")) continue;
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    struct tm local{};
    ::localtime_r(&st.st_mtim.tv_sec, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    byDay[day].push_back({entry.path().string(), st.st_mtim, st.st_size});
  }
  int rank = 0;
  for (auto& [day, pkgs] : byDay) {
    std::sort(pkgs.begin(), pkgs.end(), [](const Pkg& a, const Pkg& b) {
      return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec > b.mtime.tv_sec : a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    for (size_t i = rank < 3 ? 1 : 0; i < pkgs.size(); ++i) {
      if (::unlink(pkgs[i].path.c_str()) != 0) {
        res.err = ErrnoError("remove", pkgs[i].path, errno);
        continue;
      }
      res.freed += pkgs[i].size;
    }
    ++rank;
  }
  return res;
}

void PruneUpdateDirAtStartup(const Logf& log) {
  if (!FileExists(std::string(kPackageInfo))) return;
  const std::string dir(kUpdateDir);
  Pruned p = pruneUpdateDir(dir);
  if (p.freed > 0) logf(log, fmt::format("INFO: [updater] pruned {} MB of old downloads from {}", p.freed / kMiB, dir));
  if (p.err) logf(log, fmt::format("WARNING: [updater] pruning {}: {}", dir, *p.err));
}

bool takeUpgradeReport(const std::string& dir, std::string_view mustContain, std::string_view logText) {
  if (logText.empty() || mustContain.empty() || logText.find(mustContain) == std::string_view::npos) return false;
  Digest d{};
  ::crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(logText.data()), logText.size());
  const std::string digest = DigestHex(d);
  const std::string marker = JoinPath(dir, kReportMarker);
  if (auto old = ReadFile(marker); old && TrimSpace(*old) == digest) return false;
  (void)WriteFileAtomic(marker, digest + "\n", 0600);
  return true;
}

}  // namespace qv::updater
