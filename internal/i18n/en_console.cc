// English catalog, area en_console.
// Console pages: navigation, layout, charts, sign-in and sign-out.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Supplies the English for the console's frame: the menu, the account block, update progress,
// chart labels, sign-in and host linking. Common words such as "登入" are entries of their own, and
// the merge accepts a key once across the whole catalog. A page elsewhere that needs the same word
// therefore uses this pair, and adding it again in another area would stop the process at start-up
// when the catalog is merged with mergeOrExit. Different keys may share an English text, as only
// keys have to be unique.
std::span<const Entry> enConsole() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      // Navigation.
      {"儀表板", "Dashboard"},
      {"封鎖清單", "Blocklist"},
      {"IP 管理", "IP Management"},
      {"網站分析", "Site Analytics"},
      {"偵測規則", "Detection Rules"},
      {"白名單", "Whitelist"},
      {"掃描目錄", "Scanned directories"},
      {"掃描歷史日誌", "Scan historical logs"},
      {"資源監控", "Resource monitoring"},
      {"日誌來源", "Log sources"},
      {"系統設定", "System settings"},
      {"通知紀錄", "Notification log"},
      {"系統更新", "System Update"},
      {"前往 Hub 主控台", "Go to the Hub console"},
      // Layout: account block, busy guard, update cover and notices.
      {"介面語言", "Interface Language"},
      {"切換", "Switch"},
      {"登出", "Sign Out"},
      {"處理中…", "Working…"},
      {"正在更新程式，服務將重新啟動…", "Updating the program. The service will restart."},
      {"已等待 10 分鐘仍未確認結果，請確認目前版本", "Stopped waiting after 10 minutes without a result. Please check the current version."},
      {"更新完成", "Update complete"},
      {"更新未完成，版本沒有改變", "Update did not take: the version is unchanged"},
      {"等待服務重新上線…", "Waiting for the service to come back…"},
      {"重新登入", "Sign in again"},
      {"自動更新目前沒有在執行，原因如下。", "Unattended updating is not running, for the reason below."},
      // Charts.
      {"此區間沒有可繪製的資料（%s）。", "Nothing to plot for this period (%s)."},
      {"此區間沒有可繪製的資料。", "Nothing to plot for this period."},
      {"門檻", "Threshold"},
      // Sign-in page.
      {"登入", "Sign In"},
      {"伺服器監控與防護管理", "Server monitoring and protection"},
      {"無法完成綁定", "Binding did not complete"},
      {"知道了", "OK"},
      {"已登出這台主機的主控台，Hub 帳號也一併登出了。", "You have signed out of this host's console, and out of your Hub account too."},
      {"再次開啟這台主機時，會要求在 Hub 輸入密碼。", "Opening this host again will ask for your password on the Hub."},
      {"開啟這台主機", "Open this host"},
      {"會先到 Hub 登入，完成後回到這台主機的主控台。密碼不會經過這台主機。", "You sign in on the Hub first and then come back to this host's console. Your password never passes through this host."},
      {"進入 Hub", "Open the Hub"},
      {"在 Hub 登入並管理你的所有主機。", "Sign in on the Hub and manage all your hosts."},
      {"綁定個人帳號", "Bind to my account"},
      {"上次的綁定請求還有效，剩下約 %d 分鐘。", "The last binding request is still valid for about %d more minutes."},
      {"會帶著這台主機的名稱前往 %s，在 Hub 登入並確認後自動回到這台主機。", "Takes this host's name to %s; sign in on the Hub, confirm, and you come back here automatically."},
      {"要登出這台主機的主控台嗎？", "Sign out of this host's console?"},
      {"這台主機尚未綁定帳號，請先完成綁定", "This host is not bound to an account yet — bind it first"},
      {"Hub 沒有回傳授權碼，請重試", "The Hub did not return an authorisation code — please try again"},
      {"已加入機隊，但這次登入沒有完成", "Joined the fleet, but this sign-in did not complete"},
      {"這台主機已經綁定完成，只是這次登入沒有通過，請直接登入", "This host is bound. Only the sign-in that followed did not go through — please sign in."},
      {"無法向 Hub 驗證這次登入，請重試", "This sign-in could not be verified with the Hub — please try again"},
      {"這個瀏覽器沒有開始這次登入，請從這台主機的登入頁重新登入", "This sign-in was not started in this browser — sign in again from this host's sign-in page"},
      {"主控台正在等候 Hub 回應其他請求，請稍後再試", "The console is waiting on the Hub for other requests — try again in a moment"},
      // Host linking.
      {"請從本機主控台的頁面操作", "Start this from the console's own page"},
      {"無法向 Hub 註冊這台主機，請確認 Hub 位址是否正確", "Could not register this host with the Hub — check the address"},
      {"綁定失敗，請回到主控台再試一次", "Binding failed — go back to the console and try again"},
      {"這台主機已綁定帳號；要改綁請先在系統設定解除綁定", "This host is already bound to an account; unbind it in System settings first"},
      {"這個瀏覽器沒有開始這次綁定，請回到主控台重新綁定", "This binding was not started in this browser — go back to the console and bind again"},
  };
  // Building the table inside the function means it exists as soon as someone asks for it, even if
  // that happens while other static objects are still being set up. A table at namespace scope
  // would depend on the initialisation order between source files, which the language leaves open.
  // The two messages for an empty chart show how exact a key is: the one with "（%s）" takes an
  // argument and the one without takes none, so a caller has to choose the key that fits what it
  // passes.
  return entries;
}

}  // namespace qv::i18n
