// English catalog, area en_daemon.
// Step-health notices of the service, the stalled-detection warning and
// notice, and the reasons why automatic update is held back.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enDaemon() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"Quorvane 健康告警：%s 已連續失敗 %d 次", "Quorvane health alert: %s has failed %d times in a row"},
      {"Quorvane 健康恢復：%s 已恢復正常", "Quorvane health restored: %s is working again"},
      {"⛔ 偵測已停擺：另一個程序（%s）自 %s 起佔用偵測的輪次，在它結束前不會偵測或封鎖任何位址",
       "⛔ Detection is stalled: another process (%s) has held the detection turn since %s; nothing is detected or "
       "blocked until it ends"},
      {"Quorvane 偵測停擺：另一個程序（%s）自 %s 起佔用偵測的輪次，在它結束前不會偵測或封鎖任何位址",
       "Quorvane detection stalled: another process (%s) has held the detection turn since %s; nothing is detected "
       "or blocked until it ends"},
  };
  return entries;
}

}  // namespace qv::i18n
