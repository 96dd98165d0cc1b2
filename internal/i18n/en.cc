// English catalog, area en.
// Console navigation and page titles, rule and log-source display names, common
// words, sign-in and hub-linking pages, dashboard, blocklist and update-progress
// texts. Every other area is merged into this one.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enBase() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
