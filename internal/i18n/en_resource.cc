// English catalog, area en_resource.
// The resource monitoring page.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enResource() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"記憶體", "Memory"},
      {"磁碟", "Disk"},
  };
  return entries;
}

}  // namespace qv::i18n
