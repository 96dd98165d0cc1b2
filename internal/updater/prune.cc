// After a package upgrade: old downloads pruned at start, and a finished
// upgrade's log reported once.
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
// Thins out old .spk files in the update folder and decides whether a finished upgrade's log still
// has to be reported. Pruning at startup runs only where the package info file exists, and only
// after the upgrade lock is taken and no upgrade is found running. The report side stores a digest
// of the log in a marker file, so the same text is not reported again once the marker is written.
constexpr int64_t kMiB = 1048576;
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
  // Days are kept as year-month-day text, which sorts like dates, so std::greater puts the newest
  // day first.
  std::map<std::string, std::vector<Pkg>, std::greater<>> byDay;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".spk")) continue;
    struct stat st{};
    // lstat looks at a link itself, not its target, which matches unlink below: the link is what
    // gets dated, counted and removed.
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
    // Each of the three newest days that have packages keeps its newest file, and older days lose
    // all of theirs. With files on the 1st, 2nd, 5th and 9th, the 1st is emptied, since days
    // without packages take no rank.
    for (size_t i = rank < 3 ? 1 : 0; i < pkgs.size(); ++i) {
      if (::unlink(pkgs[i].path.c_str()) != 0) {
        // A failed removal does not stop the rest. Only the last such error is kept, and the
        // file's size is not added to freed.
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
  // Never under an upgrade at work: its packages lie in this folder.
  auto lock = UpgradeLock::Take();
  if (!lock) {
    logf(log, fmt::format("INFO: [updater] old downloads not pruned: {}", lock.error()));
    return;
  }
  if (auto running = checkNoUpgradeRunning(); !running) {
    logf(log, fmt::format("INFO: [updater] old downloads not pruned: {}", running.error()));
    return;
  }
  Pruned p = pruneUpdateDir(dir);
  if (p.freed > 0) logf(log, fmt::format("INFO: [updater] pruned {} MB of old downloads from {}", p.freed / kMiB, dir));
  if (p.err) logf(log, fmt::format("WARNING: [updater] pruning {}: {}", dir, *p.err));
}

bool takeUpgradeReport(const std::string& dir, std::string_view mustContain, std::string_view logText) {
  // An empty mustContain has to be refused by itself, because find() would report it as present in
  // any text.
  if (logText.empty() || mustContain.empty() || logText.find(mustContain) == std::string_view::npos) return false;
  const std::string digest = DigestHex(HashBytes(logText));
  // The folder is the package user's: the marker is read like any file
  // there, and written so that it stays that user's.
  if (auto old = ReadFileInSharedDir(JoinPath(dir, kReportMarker), 256, FilePart::Head);
      old && TrimSpace(*old) == digest) {
    return false;
  }
  // A failed write is ignored and the report still goes out, so the same log may be reported again
  // next time rather than be lost.
  if (auto d = PkgDir::Open(dir)) (void)d->Write(kReportMarker, digest + "\n", 0600);
  return true;
}

}  // namespace qv::updater
