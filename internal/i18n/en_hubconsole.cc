// English catalog, area en_hubconsole.
// Words shared with the hub's console: table headings, resource names,
// update-centre rows and states.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enHubconsole() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
