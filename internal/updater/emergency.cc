// The EMERGENCY marker a failed package upgrade leaves behind.
#include <array>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/standing/standing.h"
#include "internal/updater/updater.h"

namespace qv::updater {

namespace {
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxRead = 4 * kMaxLine;
}  // namespace

std::optional<EmergencyState> readEmergencyMarkerAt(const std::string& path) {
  // The marker lies in the package user's folder and the service may read
  // it as root. Only its first lines count.
  auto text = ReadFileInSharedDir(path, kMaxRead, FilePart::Head);
  if (!text) return std::nullopt;
  EmergencyState st;
  bool first = true;
  for (const std::string& raw : Split(*text, "\n")) {
    if (raw.size() > kMaxLine) break;
    std::string line(TrimSpace(raw));
    if (line.empty()) continue;
    if (!first) {
      if (st.Detail.empty()) st.Detail = line;
      continue;
    }
    first = false;
    if (!HasPrefix(line, "STATE=")) {
      st.Restored = st.INFOStale = true;
      st.Detail = line;
      break;
    }
    bool known = false;
    for (std::string_view field : Fields(line)) {
      if (field == "STATE=restored") {
        st.Restored = known = true;
      } else if (field == "STATE=info-stale") {
        st.Restored = st.INFOStale = known = true;
      } else if (HasPrefix(field, "version=")) {
        st.Version = std::string(field.substr(8));
      }
    }
    if (!known) {
      st.Restored = st.INFOStale = true;
      st.Detail = line;
    }
  }
  if (!st.Restored && st.Detail.empty()) st.Restored = st.INFOStale = true;
  return st;
}

void RegisterWarningIDs() {
  static constexpr std::array<std::string_view, 2> kIDs = {kWarnInfoStale, kWarnRestored};
  standing::RegisterIDs(kIDs);
}

}  // namespace qv::updater
