/*
 * Finds log files by listing directories and matching names, and runs the part of a collection
 * pass that covers the scan roots. That step gathers the roots, lists candidates, judges each by
 * its content through a cache and a per-pass budget, sets copies aside, and hands the rest to the
 * authentication or access reader. Results collect in the caller's PassState, where the present
 * list matters most: an inode missing from it is later treated as away. The budget is process-wide
 * and read once as a pass starts, so it must be set before that.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fnmatch.h>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "internal/base/log.h"
#include "internal/base/timetext.h"
#include "internal/collector/discover.h"
#include "internal/config/config.h"

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/pass.h"

namespace qv::collector {

std::vector<std::string> splitGlobs(std::string_view text) { return SplitCommaList(text); }

std::vector<std::string> DiscoverFiles(const std::string& dir, std::span<const std::string> patterns) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A directory that cannot be opened looks the same to the caller as one with no matching files.
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  std::vector<std::string> out;
  for (const auto& name : names) {
    if (name.ends_with(".gz")) continue;
    // The break keeps a name that matches several patterns from being listed, and so read, twice.
    for (const auto& p : patterns) {
      if (matchName(p, name)) {
        out.push_back(CleanPath(JoinPath(dir, name)));
        break;
      }
    }
  }
  // Rotated files first: after a rotation moves the live file to ".1", its
  // last lines are stored before those of the new live file.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    // For example access.log, access.log.1 and error.log.1 come out as access.log.1, error.log.1,
    // access.log.
    bool ra = a.ends_with(".1"), rb = b.ends_with(".1");
    if (ra != rb) return ra;
    return a < b;
  });
  return out;
}

// ---- scan roots ----

namespace {

std::atomic<int> g_sniffBudget{kServiceSniffBudget};
std::once_flag g_retiredWarned;

// Some file systems leave d_type unknown, hence the lstat. Links are not followed: a link to a
// directory counts as a file here and is dropped by the regular-file test in runScannedRoots.
bool isDir(const std::string& dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::lstat(JoinPath(dir, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of dir split into directories and everything else, each sorted
// by name. False when dir cannot be listed.
bool listSplit(const std::string& dir, std::vector<std::string>& dirs, std::vector<std::string>& files, int& err) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // Saved at once, since later calls may overwrite errno.
    err = errno;
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    (isDir(dir, e) ? dirs : files).emplace_back(n);
  }
  ::closedir(d);
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  return true;
}

// Whether every "[" opens a class that closes and no backslash ends the
// pattern; such patterns are refused rather than matched literally.
bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // The escaped character is stepped over, so "\[" opens no class.
      if (++i == p.size()) return false;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
      while (j < p.size() && p[j] != ']') j += (p[j] == '\\') ? 2 : 1;
      // An escape can move j past the end, hence >=. In "log[0-9" j runs to 7, the size, and the
      // pattern is refused; in "[]a]" the first "]" is a member and the last one closes the class.
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

void SetSniffBudget(int perPass) { g_sniffBudget = perPass < 0 ? 0 : perPass; }

bool matchName(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return false;
  // With no flags set, "*" also matches names that begin with a dot.
  return ::fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

std::string settingOrConfig(store::DB* db, const config::Config& cfg, std::string_view name, std::string_view section,
                            std::string_view key) {
  if (auto row = config::SettingRow(db, name)) return *row;
  return cfg.Get(section, key, "");
}

std::vector<scanRoot> parseScanDirs(std::string_view text) {
  std::vector<scanRoot> out;
  for (const std::string& piece : Split(text, ",")) {
    std::string_view p = TrimSpace(piece);
    if (p.empty()) continue;
    // The last colon splits directory from pattern: "/srv/logs:*.log" gives "/srv/logs" and
    // "*.log", and "/srv/logs:" gives "*". A directory with a colon in its own name needs a
    // closing one, as in "/srv/a:b:". A colon among the first two characters does not split.
    size_t colon = p.rfind(':');
    if (colon != std::string_view::npos && colon > 1) {
      std::string glob(TrimSpace(p.substr(colon + 1)));
      out.push_back({std::string(TrimSpace(p.substr(0, colon))), glob.empty() ? "*" : glob});
    } else {
      out.push_back({std::string(p), "*"});
    }
  }
  return out;
}

std::vector<scanRoot> scanRootsFor(store::DB* db, const config::Config& cfg) {
  if (ScanningState(cfg).off) return {};
  // Order counts: a file reachable through several roots is taken under the first that lists it,
  // so the built-in roots come before the configured ones.
  std::vector<scanRoot> roots = g_builtinRoots;
  for (auto& r : parseScanDirs(settingOrConfig(db, cfg, "collector.scan_dirs", "collector", "scan_dirs"))) {
    roots.push_back(std::move(r));
  }
  std::string retired = Trimmed(cfg.Get("collector", "auth_log_paths", ""));
  if (!retired.empty()) {
    std::call_once(g_retiredWarned, [] {
      std::vector<std::string> dirs;
      for (const auto& r : g_builtinRoots) dirs.push_back(r.dir);
      log::Printf(
          "WARN [collector] auth_log_paths is no longer used: /var/log is scanned and authentication logs are "
          "identified by their contents. Remove the key; use scan_dirs for directories outside {}",
          ListText(dirs));
    });
    // An off word switches collection off unless [collector] scanning says
    // on; it names no directory either way.
    if (!isOffWord(ToLower(retired))) {
      // Only the directory of each old path is used, and all of it is scanned: "/srv/a/auth.log"
      // becomes "/srv/a" with "*".
      for (const auto& piece : splitGlobs(retired)) {
        std::string dir = DirName(piece);
        roots.push_back({CleanPath(dir.empty() ? "." : dir), "*"});
      }
    }
  }
  return roots;
}

// Goes one level deep, with the files of dir itself first and then those of each subdirectory in
// name order. Only a failure to list dir is an error; a subdirectory that cannot be listed is
// skipped.
Result<std::vector<std::string>> candidatesIn(const std::string& dir, const std::string& glob) {
  std::vector<std::string> dirs, files, out;
  int err = 0;
  if (!listSplit(dir, dirs, files, err)) return std::unexpected(ErrnoError("open", dir, err));
  auto take = [&](const std::string& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (isCompressed(name) || !matchName(glob, name)) continue;
      out.push_back(JoinPath(folder, name));
    }
  };
  take(dir, files);
  for (const auto& sub : dirs) {
    std::string path = JoinPath(dir, sub);
    std::vector<std::string> subDirs, subFiles;
    if (!listSplit(path, subDirs, subFiles, err)) continue;
    take(path, subFiles);
  }
  return out;
}

// Decides only how a failed open is reported, never whether a file is read. It is a plain
// substring test that ignores case, so "author.txt" passes too.
bool nameLooksParsable(std::string_view name) {
  std::string lower = ToLower(name);
  for (std::string_view part : {"access", "error", "auth", "secure"}) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Logs a failed scan-root file the way the configured sources do, keeping its
// offset when its identity was established.
void noteRootFailure(const std::string& path, const Error& err, int64_t inode, PassState& pass) {
  log::Printf("ERROR cannot process {}: {}", path, err.message());
  // A file that vanished during the pass is not a failure the caller needs to hear about.
  if (!Is(err, kFileGone)) pass.failed.push_back(path);
  if (Is(err, kPermissionDenied)) pass.unreadable.push_back(path);
  // Zero means the file's identity was never established, so there is no offset to hold on to.
  if (inode != 0) pass.present.push_back(inode);
}

}  // namespace

void runScannedRoots(store::DB& db, const config::Config& cfg, PassState& pass) {
  auto start = std::chrono::steady_clock::now();
  std::vector<scanRoot> roots = scanRootsFor(&db, cfg);
  if (roots.empty()) return;
  const int budget = g_sniffBudget;
  sniffCache& cache = theSniffCache();

  // Device and inode together identify a file, so overlapping roots, hard links and symbolic links
  // (stat follows them) yield it once.
  std::set<std::pair<uint64_t, uint64_t>> met;
  std::vector<sniffResult> kept;
  int sniffed = 0, deferred = 0;
  for (const auto& root : roots) {
    auto cands = candidatesIn(root.dir, root.glob);
    if (!cands) continue;
    for (const auto& path : *cands) {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto id = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
      if (!met.insert(id).second) continue;

      std::optional<sniffResult> v = cache.get(id.first, id.second, st.st_size);
      if (!v) {
        // Cached verdicts never reach this test and so cost no budget. With a budget of 40 and 100
        // unknown readable files, 40 are judged and 60 deferred.
        if (budget > 0 && sniffed >= budget) {
          // Not looked at this pass; its offset, if it has one, is kept.
          ++deferred;
          pass.present.push_back(static_cast<int64_t>(st.st_ino));
          continue;
        }
        v = sniffFile(path, st);
        if (!v->openErr) {
          ++sniffed;  // a refused open reads nothing and costs no budget
          // A verdict without a sample is not kept, so that file is judged again on the next pass.
          if (v->sampled) cache.put(*v);
        }
      }
      if (v->openErr) {
        if (nameLooksParsable(BaseName(path))) {
          pass.unreadable.push_back(path);
          if (!Is(*v->openErr, kFileGone)) pass.failed.push_back(path);
          log::Printf("ERROR [collector] cannot read {}: {}", path, v->openErr->message());
        } else {
          log::Printf(
              "INFO [collector] cannot read {} ({}) -- not a log family this program parses, so it is not "
              "reported as missing input",
              path, v->openErr->message());
        }
        // The file exists even though it cannot be opened, so its offset must survive until it
        // becomes readable again.
        pass.present.push_back(static_cast<int64_t>(st.st_ino));
        continue;
      }
      if (v->kind == sniffNone) continue;
      // A cached verdict belongs to the inode and may carry the name from before a rotation, so
      // the current path replaces it.
      v->path = path;
      kept.push_back(std::move(*v));
    }
  }
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Printf("INFO [collector] scan roots={} files={} sniffed={} deferred={} elapsed={}", roots.size(), met.size(),
              sniffed, deferred, DurationText(elapsed));
  if (deferred > 0) {
    log::Printf("INFO [collector] {} new file(s) not looked at this pass (budget {}); they are examined on later passes",
                deferred, budget);
  }

  // Looked up before dropDuplicates, which is given only this list and has no database to ask.
  for (auto& v : kept) {
    if (v.kind == sniffAuth) v.followed = hasOffset(db, static_cast<int64_t>(v.ino));
  }
  auto [toRead, copies] = dropDuplicates(kept);
  // A copy's content is marked as read without being stored. Should the copy later be the one
  // chosen for reading, its old lines are not stored a second time.
  for (const auto& c : copies) {
    if (auto id = advanceOffset(db, c.path)) pass.present.push_back(*id);
  }
  for (const auto& v : toRead) {
    FileResult r;
    if (v.kind == sniffAuth) {
      auto s = processAuthFile(db, v.path, r);
      pass.authRows += r.rows;  // also what a file that failed part-way stored
      if (!s) {
        noteRootFailure(v.path, s.error(), r.inode, pass);
        continue;
      }
      pass.present.push_back(r.inode);
      if (r.rows > 0) log::Printf("INFO {}: +{} ssh auth failures", v.path, r.rows);
      continue;
    }
    // sniffNone and sniffAuth have been dealt with above, so any kind other than nginx is read as
    // apache.
    auto s = processFile(db, v.path, v.kind == sniffNginx ? nginxFlavor() : apacheFlavor(), r);
    if (!s) {
      noteRootFailure(v.path, s.error(), r.inode, pass);
      continue;
    }
    pass.present.push_back(r.inode);
    // Only access logs are listed as ingested; authentication logs are counted through authRows
    // instead.
    pass.ingested.push_back(r.inode);
    if (r.rows > 0 || r.unparsable > 0) log::Printf("INFO {}: +{} rows ({} unparsable)", v.path, r.rows, r.unparsable);
  }
}

}  // namespace qv::collector
