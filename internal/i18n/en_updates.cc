// English catalog, area en_updates.
// Automatic updates: the reasons they are held back, the update centre's
// actions and the service's update notices.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Words the reasons why an update is refused or paused, the results of update and threat-list
// actions, and the notices sent around an automatic update. Long keys are written as several
// adjacent literals, which the compiler joins with nothing between them; the comma after the last
// piece ends the key and starts the English text. A space lost at a joint therefore alters the
// string, and in a key it makes the lookup miss. Names in the prose such as [update] auto, true
// and false are what the user must type, so they stay untranslated.
std::span<const Entry> enUpdates() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"自動更新設定的值「%s」無法辨識，自動更新已關閉。請在系統更新頁重新設定，或把設定檔 [update] auto 改成 true 或 false。",
       "The automatic-update setting has an unrecognised value (%s), so automatic updates are OFF. Set it again on "
       "the system update page, or put true or false in [update] auto in the config file."},
      {"這台主機無法自行安裝套件（%s），所以自動更新與「更新程式」按鈕都停用了。這是 Synology DSM 7 "
       "的限制，不是故障：套件以非特權身分執行，而安裝套件需要系統管理權限。請從 Package Center "
       "以「手動安裝」更新，攻擊偵測與封鎖在此期間完全不受影響。",
       "This host cannot install packages by itself (%s), so automatic updates and the Update button are both "
       "switched off. That is a Synology DSM 7 limitation rather than a fault: the package runs unprivileged, and "
       "installing one needs system administration rights. Update it from Package Center using Manual Install; "
       "attack detection and blocking are completely unaffected in the meantime."},
      {"這台主機上一次安裝套件沒有成功（%s），所以自動更新已暫停，以免每天重複同一個失敗。仍可按「更新程式」再試一次，"
       "或從 Package Center 手動安裝；成功一次之後自動更新會恢復。",
       "The last package install on this host did not succeed (%s), so automatic updates are paused rather than "
       "repeating the same failure nightly. You can still press Update, or install from Package Center by hand; one "
       "successful install resumes them."},
      {"尚未設定更新來源（[update] url）", "No update source configured ([update] url)"},
      {"讀取更新資訊失敗：", "Cannot read the update information: "},
      {"已是最新版本（%s）", "Already on the latest version (%s)"},
      {"更新來源提供 %s，不新於目前的 %s，已拒絕更新",
       "The update source offers %s, which is not newer than the running %s — refused"},
      {"無法讀取磁碟上的執行檔（%s），因此無法確認更新會不會生效；請確認服務正常執行後再試",
       "Could not read the executable on disk (%s), so there is no way to tell whether an update would take effect. "
       "Check that the service is running normally, then try again"},
      {"磁碟上的執行檔與執行中的不同（磁碟：%s；執行中：%s），表示服務還沒有以磁碟上那一顆重新啟動；現在更新不會生效，請先重啟服務再試",
       "The executable on disk is not the build this service is running (on disk: %s; running: %s), so the service "
       "has not been restarted since the file changed. Updating now would have no effect — restart the service "
       "first, then try again"},
      {"已觸發更新 %s → %s，服務將自動重啟", "Update %s → %s started; the service will restart itself"},
      {"已有一個套件升級正在進行，請等它結束後再試：%s",
       "A package upgrade is already under way; try again once it has ended: %s"},
      {"已寫入 %d 筆封鎖，但防火牆同步失敗：", "Wrote %d blocks but the firewall sync failed: "},
      {"攻擊庫已更新：新增 %d 筆封鎖並同步防火牆",
       "Threat list updated: %d new blocks written and the firewall synced"},
      {"攻擊庫已同步，沒有新的封鎖項目", "Threat list is up to date; nothing new to block"},
      {"未知的動作：%s", "Unknown action: %s"},
      {"Quorvane 自動更新已略過：無法取得可回滾的前一版（%v）",
       "Quorvane skipped an automatic update: no previous version available to roll back to (%v)"},
      {"目前版本 %v，可用版本 %v。主機維持在目前版本，請手動處理。",
       "Running %v, available %v. The host stays on its current version and needs a person."},
      {"Quorvane 開始自動更新：%v → %v", "Quorvane is updating itself: %v → %v"},
      {"服務會重新啟動；完成或失敗都會再通知一次。", "The service will restart; you will hear again whether it worked."},
      {"Quorvane 自動更新啟動失敗：%v", "Quorvane could not start the automatic update: %v"},
      {"Quorvane 更新完成：目前版本 %v", "Quorvane update finished; now running %v"},
  };
  // Version pairs depend on order. For a refusal the offered version comes first: 1.4.0 and 1.5.0
  // give "offers 1.4.0, which is not newer than the running 1.5.0", whereas the arrow texts take
  // old, then new. If English needs the reverse order, %[2]s followed by %[1]s still compares
  // equal to two plain %s in sameArguments(), because the pairs are sorted first. This area is
  // merged last, and the duplicate message gives the key but not the area, so look for the earlier
  // entry in the other catalogs.
  return entries;
}

}  // namespace qv::i18n
