// English catalog, area en_updatepages.
// Console pages: the update centre.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Contains the English wording of the update centre: the three kinds of update, the state of each
// row and the automatic-update switch. Some sentences are stored in pieces, and each piece is a
// key of its own that translate() resolves separately. Read in order, the introduction runs from
// "The three kinds of update are independent: " to the part on signatures. Its connecting pieces
// carry their own outer spaces, so trimming " and " would glue the two names around it together.
std::span<const Entry> enUpdatepages() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"正在更新至 %s，服務將重新啟動…", "Updating to %s. The service will restart."},
      {"目前版本", "Current version"},
      {"三種更新各自獨立：", "The three kinds of update are independent: "},
      {"Quorvane主程式", "Quorvane core program"},
      {"會下載新版並重啟服務（需重新登入）；", " downloads the new build and restarts the service (you will have to sign in again); "},
      {"威脅位址庫", "Threat address database"},
      {"與", " and "},
      {"共享威脅情報", "Shared threat intelligence"},
      {"為線上套用，不重啟。 Quorvane主程式與威脅位址庫都經 Ed25519 簽章驗證，驗不過即拒絕安裝。",
       " are applied in place with no restart. The Quorvane core program and the threat address database are both Ed25519-signed; anything that fails verification is refused."},
      {"尚未設定更新來源，請於", "No update source configured; set it in"},
      {"的", "of"},
      {"填入更新通道網址。", "with the update channel URL."},
      {"項目", "Item"},
      {"最後更新", "Last updated"},
      {"目前", "currently"},
      {"· 更新來源最新", "· latest available"},
      {"無法比較版本", "Versions cannot be compared"},
      {"有新版可更新", "An update is available"},
      {"已最新", "Up to date"},
      {"尚未設定更新來源", "No update source configured"},
      {"這一列無法更新。", "This row cannot be updated."},
      {"無法讀取更新來源", "Cannot read the update source"},
      {"這台主機無法自行安裝套件", "This host cannot install packages by itself"},
      {"請從 Package Center 手動安裝。", "Install it from Package Center by hand."},
      {"尚未更新", "Never"},
      {"確定更新程式？服務將重新啟動，需重新登入。", "Update the program? The service will restart and you will have to sign in again."},
      {"更新程式", "Update the program"},
      {"取得安裝包", "Get the installer"},
      {"本機尚未綁定帳號，請到本機主控台完成綁定，目前無威脅位址庫可套用",
       "This host is not bound to an account yet. Bind it from this host's console; until then there is no threat address database to apply."},
      {"威脅位址庫 v%s", "Threat address database v%s"},
      {"來源有 v%s，將於每日排程套用", "v%s is available and will be applied by the daily schedule"},
      {"讀不到更新來源", "Update source unreachable"},
      {"尚未套用任何威脅位址庫", "No threat address database applied yet"},
      {"目前封鎖 %s 筆", "currently blocking %s"},
      {"每日自動檢查並套用，經 Ed25519 簽章驗證，驗不過即拒絕。", "Checked and applied daily; Ed25519-signed, and anything that fails verification is refused."},
      {"本機尚未綁定帳號，請到本機主控台完成綁定，目前無共享威脅情報可拉取",
       "This host is not bound to an account yet. Bind it from this host's console; until then there is no shared threat intelligence to pull."},
      {"各主機回報的即時彙總，沒有版本；每天自動檢查一次，開啟本頁時也會再問一次。",
       "A live aggregate of what every host reported, with no version. Checked once a day, and again whenever this page is opened."},
      {"更新名單", "Update the list"},
      {"上次更新沒有完成", "The last update did not complete"},
      {"自動更新", "Automatic updates"},
      {"啟動後每 24 小時檢查一次，有新版就自動安裝並重啟服務",
       "Check every 24 hours after start-up, and install a newer version automatically, restarting the service"},
      {"設定值無法辨識", "Unreadable setting"},
      {"自動更新目前為關閉，請重新儲存一次。", "Automatic updates are off; save the setting again."},
      {"尚未設定更新來源，這個設定不會生效。", "No update source is configured, so this setting has no effect."},
      {"自動更新已開啟，但目前沒有在執行：", "Automatic updates are on but not running: "},
      {"自動更新已開啟。更新失敗時，原因會顯示在這一頁。", "Automatic updates are on. If one does not go through, the reason appears on this page."},
      {"自動更新已關閉，需要時請自行按上方的「更新程式」。", "Automatic updates are off; use the Update program button above when you need one."},
      {"目前無法變更自動更新設定", "The automatic-update setting cannot be changed right now"},
      {"已開啟自動更新", "Automatic updates are on"},
      {"已關閉自動更新", "Automatic updates are off"},
      {"已開啟自動更新，但目前尚未生效：%v", "Automatic updates are on but not running yet: %v"},
      {"更新沒有啟動：", "The update did not start: "},
      {"已有一個更新正在進行（%s）", "An update is already under way (%s)"},
  };
  // Very short keys such as 與 and 的 are claimed for the whole program by the shared map: another
  // area cannot give them a different English word, and a second entry stops the merge. Messages
  // about automatic updates come in two shapes. One contains %v and takes the reason as an
  // argument; the other ends in a colon and a space, and the reason has to be added after it.
  // Turning one shape into the other needs a change where the text is used. Other messages here
  // and in enUpdates() refer to the update button in prose, so check them when its label changes.
  return entries;
}

}  // namespace qv::i18n
