// English catalog, area en_notifylog.
// The notification history page.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enNotifylog() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
  };
  return entries;
}

}  // namespace qv::i18n
