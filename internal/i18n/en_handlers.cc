// English catalog, area en_handlers.
// Console action results: scan directories, blocks and unblocks, rules,
// settings, updates, unblock-rate warnings.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enHandlers() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
