// English catalog, area en_updatepages.
// Console pages: the update centre.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enUpdatepages() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"正在更新至 %s，服務將重新啟動…", "Updating to %s. The service will restart."},
  };
  return entries;
}

}  // namespace qv::i18n
