// English catalog, area en_dbheal.
// Database damage and recovery notices.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Supplies the English for a damaged database, from detection stopping, through restore or
// rebuild, to the notice left after a repair. Except for the latest-error line, the keys open with
// a warning sign that the English drops. The sign is part of the key, so a caller that leaves it
// out finds no entry.
std::span<const Entry> enDbheal() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"⛔ 這台主機的資料庫已損毀，偵測已停止；服務將自動重新啟動並嘗試修復",
       "This host's database is damaged and detection has stopped. The service will restart itself and try to "
       "repair it."},
      {"⛔ 這台主機的資料庫已損毀且自動修復未成功，偵測已停止，需要人工處理",
       "This host's database is damaged and the automatic repair did not succeed. Detection has stopped and "
       "someone needs to look at it."},
      {"⛔ 這台主機的資料庫已損毀，偵測已停止；請手動重新啟動 Quorvane 服務以進行修復",
       "This host's database is damaged and detection has stopped. Restart the Quorvane service by hand so it "
       "can repair itself."},
      {"⛔ 資料庫損毀且無法自動修復，服務已停止，需要人工處理",
       "The database is damaged and could not be repaired automatically. The service has stopped and someone "
       "needs to look at it."},
      {"⚠️ 資料庫損毀，已從備份還原（%s）；備份之後的歷史資料已遺失",
       "The database was damaged and has been restored from the backup (%s). History recorded after that backup "
       "is gone."},
      {"⚠️ 資料庫損毀，已逐表重建（%s）；讀不出來的資料已遺失",
       "The database was damaged and has been rebuilt table by table (%s). Whatever could not be read is gone."},
      {"⛔ 資料庫損毀且無法重建，已建立新的資料庫；主機身分保留，歷史資料全部遺失",
       "The database was damaged beyond rebuilding and a new one was started. This host keeps its identity; all "
       "history is gone."},
      {"⚠️ 這台主機的資料庫曾經損毀（%s），已自動修復；部分歷史資料可能已遺失",
       "This host's database was damaged (%s) and has been repaired automatically. Some history may be missing."},
      {"⚠️ 這台主機的資料庫曾於 %s 損毀並自動修復（%s），部分歷史資料可能已遺失",
       "This host's database was damaged on %s and repaired automatically (%s). Some history may be missing."},
      {"最新錯誤：%v", "Latest error: %v"},
  };
  // The notice with two %s takes the time first and the detail second, in both languages. Since
  // the verbs are equal, reversing them in the English alone would go unnoticed by a check of
  // verbs and would print the detail as the date.
  return entries;
}

}  // namespace qv::i18n
