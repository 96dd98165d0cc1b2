// English catalog, area en_daemon.
// Step-health notices of the service, and the reasons why automatic update is
// held back.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enDaemon() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"Quorvane 健康告警：%s 已連續失敗 %d 次", "Quorvane health alert: %s has failed %d times in a row"},
      {"Quorvane 健康恢復：%s 已恢復正常", "Quorvane health restored: %s is working again"},
  };
  return entries;
}

}  // namespace qv::i18n
