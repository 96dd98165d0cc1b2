// What the historical scan reads: the configured web log sources, every
// rotation of a log oldest first, and the authentication logs found by their
// content under the scan roots together with their rotations.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/discover.h"
#include "internal/collector/parsers.h"

namespace qv::collector {

namespace {

namespace fs = std::filesystem;

// The compression suffixes a rotated log may carry, tested in this order.
constexpr std::array<std::string_view, 3> kRotationSuffixes = {".gz", ".xz", ".bz2"};

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view stripRotationSuffixes(std::string_view name) {
  for (auto suffix : kRotationSuffixes) {
    if (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  }
  return name;
}

// The name with its compression suffixes and rotation index taken off.
std::string stemOf(std::string_view name) { return trimRotationIndex(stripRotationSuffixes(name)); }

// A file name as a pattern that matches exactly that name.
std::string literalPattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct dirEntry {
  std::string name;
  std::string path;
};

// The entries of dir that are not directories (links followed), by name.
std::vector<dirEntry> nonDirectories(const std::string& dir) {
  std::vector<dirEntry> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_directory(it->status(sec))) continue;
    std::string name = it->path().filename().string();
    out.push_back({name, JoinPath(dir, name)});
  }
  std::sort(out.begin(), out.end(), [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

std::string trimRotationIndex(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::string(name);
  if (!allDigits(name.substr(dot + 1))) return std::string(name);
  return std::string(name.substr(0, dot));
}

int64_t rotationRank(std::string_view path) {
  const std::string base = BaseName(path);
  std::string_view name = stripRotationSuffixes(base);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view tail = name.substr(dot + 1);
  if (!allDigits(tail)) return 0;
  int64_t n = 0;
  for (char c : tail) {
    if (n > (INT64_MAX - 9) / 10) return INT64_MAX;  // absurd index: oldest of all
    n = n * 10 + (c - '0');
  }
  return n;
}

std::vector<SourceSpec> LogSources(const config::Config& cfg) {
  auto get = [&](const char* key, const char* def) { return cfg.Get("collector", key, def); };
  std::vector<SourceSpec> out;
  out.push_back({"apache", get("log_dir", "/var/log/apache2"), splitGlobs(get("log_globs", "*access.log,*access.log.1")),
                 splitGlobs(get("error_log_globs", "*error.log,*error.log.1")),
                 splitGlobs(get("error_capture_codes", "AH01630")), ParseLine, ParseErrorLine});
  std::string nginxDir = Trimmed(get("nginx_log_dir", ""));
  if (!nginxDir.empty()) {
    out.push_back({"nginx", nginxDir, splitGlobs(get("nginx_log_globs", "*access.log,*access.log.1")),
                   splitGlobs(get("nginx_error_globs", "*error.log,*error.log.1")),
                   splitGlobs(get("nginx_error_capture_codes", "NGX_FORBIDDEN,NGX_AUTH_FAIL")), ParseNginxLine,
                   ParseNginxErrorLine});
  }
  return out;
}

std::vector<std::string> DiscoverRotations(const std::string& dir, std::span<const std::string> patterns) {
  std::vector<std::string> stems;  // each pattern as it applies to stems
  for (std::string_view p : patterns) {
    if (p.size() > 1 && p.ends_with(".1")) p.remove_suffix(2);
    stems.push_back(trimRotationIndex(p));
  }
  std::vector<std::string> out;
  for (const auto& e : nonDirectories(dir)) {
    std::string stem = stemOf(e.name);
    for (const auto& p : stems) {
      if (matchName(p, stem)) {
        out.push_back(e.path);
        break;
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return rotationRank(a) > rotationRank(b); });
  return out;
}

std::vector<std::string> AuthSeedFiles(store::DB& db, const config::Config& cfg) {
  std::vector<std::string> out;
  std::set<std::string> bases;  // directory and stem of every log already listed

  // Step 1: live (uncompressed) authentication logs.
  std::vector<scanRoot> roots = scanRootsFor(&db, cfg);
  std::set<std::pair<uint64_t, uint64_t>> met;
  std::vector<sniffResult> found;
  for (const auto& root : roots) {
    for (const auto& e : nonDirectories(root.dir)) {
      if (isCompressed(e.name) || !matchName(root.glob, e.name)) continue;
      struct stat st{};
      if (::stat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!met.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}).second) continue;
      sniffResult v = sniffFile(e.path, st);
      if (v.kind == sniffAuth) found.push_back(std::move(v));
    }
  }
  auto [keep, copies] = dropDuplicates(found);
  auto keyOf = [](const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return std::pair{dir, base};
  };
  for (const auto& v : keep) {
    auto [dir, base] = keyOf(v.path);
    if (!bases.insert(dir + trimRotationIndex(base)).second) continue;
    const std::string pattern = literalPattern(base);
    for (auto& p : DiscoverRotations(dir, std::span(&pattern, 1))) out.push_back(std::move(p));
  }
  // A copy of another log (the system log that repeats the sshd lines of
  // auth.log) stays out with its compressed rotations, which step 2 would
  // otherwise find and read a second time.
  for (const auto& v : copies) {
    auto [dir, base] = keyOf(v.path);
    bases.insert(dir + trimRotationIndex(base));
  }

  // Step 2: logs that survive only as compressed rotations.
  roots = scanRootsFor(&db, cfg);
  for (const auto& root : roots) {
    for (const auto& e : nonDirectories(root.dir)) {
      if (!isCompressed(e.name)) continue;
      std::string stem = stemOf(e.name);
      if (bases.contains(root.dir + "/" + stem) || bases.contains(root.dir + stem)) continue;
      auto s = OpenLogFile(e.path);
      if (!s) continue;
      sniffResult v = sniffReader(**s, e.path);
      (void)(*s)->Close();
      if (v.kind != sniffAuth) continue;
      bases.insert(root.dir + "/" + stem);
      const std::string pattern = literalPattern(stem);
      for (auto& p : DiscoverRotations(root.dir, std::span(&pattern, 1))) out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace qv::collector
