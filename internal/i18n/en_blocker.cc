// English catalog, area en_blocker.
// The firewall's standing warnings: backend off, missing tools, sync failures,
// degraded mode, public address not found, fragmented whitelist.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enBlocker() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
