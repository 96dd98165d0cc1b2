#include <algorithm>
#include <dirent.h>
#include <fnmatch.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/collector/collect.h"
#include "internal/collector/pass.h"

namespace qv::collector {

std::vector<std::string> splitGlobs(std::string_view text) { return SplitCommaList(text); }

bool validGlob(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;  // a pattern cannot end in an escape
      continue;
    }
    if (p[i] != '[') continue;
    // A class: an optional negation, then at least one character or range
    // before the closing "]".
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
    size_t first = j;
    auto classChar = [&](size_t& k) {
      if (k >= p.size()) return false;
      if (p[k] == '\\') ++k;
      if (k >= p.size()) return false;
      ++k;
      return true;
    };
    for (;;) {
      if (j >= p.size()) return false;
      if (p[j] == ']' && j > first) break;
      if (!classChar(j)) return false;
      if (j < p.size() && p[j] == '-' && j + 1 < p.size() && p[j + 1] != ']') {
        ++j;
        if (!classChar(j)) return false;
      }
    }
    i = j;
  }
  return true;
}

std::vector<std::string> DiscoverFiles(const std::string& dir, std::span<const std::string> patterns) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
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
    for (const auto& p : patterns) {
      // fnmatch would read a malformed pattern ("*[.log") literally; such a
      // pattern matches nothing.
      if (validGlob(p) && ::fnmatch(p.c_str(), name.c_str(), 0) == 0) {
        out.push_back(CleanPath(JoinPath(dir, name)));
        break;
      }
    }
  }
  // Rotated files first: after a rotation moves the live file to ".1", its
  // last lines are stored before those of the new live file.
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    bool ra = a.ends_with(".1"), rb = b.ends_with(".1");
    if (ra != rb) return ra;
    return a < b;
  });
  return out;
}

// Files under the scan roots are not read yet: only the configured sources.
void runScannedRoots(store::DB&, const config::Config&, PassState&) {}

// The web-log completeness check has nothing to report yet.
void runWebDiscovery(store::DB&, const config::Config&, const PassState&) {}

}  // namespace qv::collector
