// English catalog, area en_notifylog.
// The notification history page.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Holds the English texts of the notification history: filters, table headings, paging and the
// clearing of records. Keys are matched whole, so the two "From" hints, one with a date format and
// one for an empty field, are separate entries although they begin alike.
std::span<const Entry> enNotifylog() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"每一次送出都留一筆，成功與失敗都留；保留並顯示最近 %v 天。", "Every send leaves a record, successful or not; the last %v days are kept and shown."},
      {"失敗的那幾筆才是這頁存在的理由——管道悄悄停掉，看起來和沒事發生一模一樣。", "The failed ones are why this page exists: a channel that quietly stops delivering looks exactly like a quiet week."},
      {"所有管道", "All channels"},
      {"沒有可用管道", "No usable channel"},
      {"起（YYYY-MM-DD）", "From (YYYY-MM-DD)"},
      {"迄（YYYY-MM-DD）", "To (YYYY-MM-DD)"},
      {"只看失敗", "Failed only"},
      {"篩選", "Filter"},
      {"時間", "Time"},
      {"類型", "Type"},
      {"管道", "Channel"},
      {"送達目標", "Recipient"},
      {"主旨", "Subject"},
      {"結果", "Result"},
      {"已送出", "Sent"},
      {"未送出", "Not sent"},
      {"沒有通知紀錄", "No notifications recorded"},
      {"日期格式錯誤（%v），請用 YYYY-MM-DD；沒有清除任何紀錄", "Invalid date (%v): use YYYY-MM-DD; nothing was cleared"},
      {"第 %v／%v 頁，共 %v 筆", "Page %v of %v, %v in all"},
      {"清除紀錄", "Clear records"},
      {"清除無法復原，建議先匯出。清除這個動作本身會記進稽核日誌與系統日誌，但不會留在本頁。", "Clearing cannot be undone, so export first. The clear itself is recorded in the audit log and the system log, not on this page."},
      {"起（留空＝從最早）", "From (empty = the oldest)"},
      {"迄（留空＝到現在）", "To (empty = now)"},
      {"確定清除？此動作無法復原。", "Clear them? This cannot be undone."},
      {"清除失敗：%v", "Could not clear it: %v"},
      {"已清除 %d 筆通知紀錄", "Cleared %d notification records"},
  };
  // Several keys may share a text, but no key may occur twice in the merged areas. The paging line
  // takes page, page count and total in that order: 2, 5 and 93 give "Page 2 of 5, 93 in all".
  return entries;
}

}  // namespace qv::i18n
