// English catalog, area en_templates.
// Texts of the page templates: update centre, whitelist baseline,
// unenforced-target list, empty charts.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enTemplates() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
