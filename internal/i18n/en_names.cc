// English catalog, area en_names.
// Address categories, list column names, country names.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enNames() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
