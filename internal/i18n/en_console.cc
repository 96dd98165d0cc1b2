// English catalog, area en_console.
// Console pages: dashboard cards, analysis, address lists, sign-out.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enConsole() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
