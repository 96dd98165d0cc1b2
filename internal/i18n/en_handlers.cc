// English catalog, area en_handlers.
// Console action results: scan directories, blocks and unblocks, rules,
// settings, updates, unblock-rate warnings.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Supplies the English for the forms and results of console actions: scanned directories,
// notification settings, the test message and unbinding from the Hub. Many texts state rules that
// other code has to keep, such as 0 for an immediate notice, 1 to 24 for a digest, -1 for no daily
// summary, and an empty password field keeping the saved one. When such a rule changes, the key,
// its English and the caller's string have to change together. A key edited on one side alone is a
// different string, and the lookup no longer finds its text.
std::span<const Entry> enHandlers() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      // Shared by every action.
      {"請求已過期，請重試", "The request has expired, please try again"},
      {"儲存失敗：%v", "Save failed: %v"},
      {"儲存", "Save"},
      // Scan directories.
      {"目錄必須是絕對路徑：%v", "A directory must be an absolute path: %v"},
      {"已儲存，下一輪掃描生效", "Saved; it applies on the next pass"},
      {"每個目錄裡的檔案是「讀過內容才決定怎麼解析」的，不需要指定檔名。", "Files in a scanned directory are identified by reading them; no filenames need to be given."},
      {"不進入子目錄，壓縮過的輪替檔（.gz .xz .bz2 .zst .zip）一律不讀。", "Sub-directories are not descended into, and compressed rotations (.gz .xz .bz2 .zst .zip) are never opened."},
      {"內建目錄（一律掃描）", "Built-in directory (always scanned)"},
      {"SSH 認證日誌就是從這裡認出來的", "This is where the SSH authentication log is recognised"},
      {"自行加入的目錄", "Directories you add"},
      {"格式：一行或以逗號分隔一個目錄；要縮小範圍時寫成「目錄:樣式」。", "Format: one directory per line or separated by commas; to narrow it down, write \"directory:pattern\"."},
      // Settings page, test message and unbinding.
      {"通知與介面的設定存在這台主機的資料庫裡，優先於設定檔。", "These settings are kept in this host's database and take precedence over the configuration file."},
      {"通知識別", "Notification identity"},
      {"通知開頭將顯示", "Notifications will open with"},
      {"集中管理（Hub）", "Central management (Hub)"},
      {"主機識別", "Host ID"},
      {"確定要解除這台主機與帳號的綁定？", "Unbind this host from the account?"},
      {"解除綁定", "Unbind"},
      {"偵測、封鎖與紀錄都留在這台主機上照常運作；解除後這台主機離開機隊。", "Detection, blocking and history stay on this host and keep working; after unbinding the host leaves the fleet."},
      {"已被 Hub 停用", "Disabled by the Hub"},
      {"這台主機已被 Hub 停用。請到 Hub 的主機頁面重新啟用；重新啟用後這裡會自動恢復連線。", "The Hub has disabled this host. Re-enable it on the Hub's host page; the connection then comes back here by itself."},
      {"尚未連線至 Hub", "Not connected to the Hub"},
      {"會帶著這台主機的名稱前往 %s，登入或註冊後按確認即可完成。Hub 的帳號密碼不會經過這台主機。", "Takes this host's name to %s; sign in or register there and confirm. Your Hub password never passes through this host."},
      {"通知行為", "Notification behaviour"},
      {"最低通知等級", "Minimum severity"},
      {"high（只通知高危）", "high (high severity only)"},
      {"medium（中危以上）", "medium (medium and above)"},
      {"low（全部封鎖）", "low (every block)"},
      {"每則通知最多列出", "Blocks listed per notice"},
      {"一則通知列出的封鎖筆數上限，其餘只計數。", "At most this many blocks are listed in one notice; the rest are only counted."},
      {"彙整時數", "Batch hours"},
      {"0 表示每輪偵測後立即通知；1 到 24 表示累積這麼多小時再寄一封彙整。", "0 sends a notice after every detection pass; 1 to 24 collects that many hours into one digest."},
      {"每日摘要時刻", "Daily summary hour"},
      {"0 到 23 點寄出前一天的摘要；-1 表示不寄。", "At this hour (0 to 23) the previous day's summary goes out; -1 sends none."},
      {"已設定的通知管道無法使用：%v。在此情況下訊息不會送達，請先排除後再依賴它。", "A configured notification channel cannot be used: %v. Messages will not arrive until this is fixed, so do not rely on it yet."},
      {"設定中的通知管道「%v」已於本版移除，目前被忽略。請改用 syslog 或 Email，並在下方儲存一次以清除這筆設定。", "The notification channel(s) \"%v\" were removed in this version and are ignored. Use syslog or email instead, and save once below to clear the setting."},
      {"Email（SMTP）", "Email (SMTP)"},
      {"啟用 Email 通知", "Send notifications by email"},
      {"其他管道（%v）維持啟用", "Other channels (%v) stay on"},
      {"SMTP 主機", "SMTP host"},
      {"連接埠", "Port"},
      {"465 = 隱式 TLS；587 = STARTTLS", "465 = implicit TLS; 587 = STARTTLS"},
      {"使用者名稱", "Username"},
      {"密碼", "Password"},
      {"（已設定，留空表示不變更）", "(set; leave empty to keep it)"},
      {"已儲存的密碼不會顯示；留空會保留原本的密碼。", "A saved password is never shown; leaving the field empty keeps it."},
      {"寄件位址", "Sender address"},
      {"收件位址", "Recipient address"},
      {"多個收件人以逗號分隔", "Separate several recipients with commas"},
      {"寄出測試訊息", "Send a test message"},
      {"以目前已儲存的設定寄出；剛改過的欄位請先儲存。", "Sent with the saved settings; save any field you just changed first."},
      {"啟用 Email 通知需填寫 SMTP 主機、寄件位址與收件位址", "Turning on email notifications needs an SMTP host, a sender address and a recipient address"},
      {"設定儲存失敗：%v", "Could not save the settings: %v"},
      {"設定已儲存（下一輪偵測 pass 生效，每日摘要時刻立即生效）", "Settings saved. They take effect on the next detection pass; the daily summary time applies immediately."},
      {"尚未啟用任何通知管道，請先儲存設定", "No notification channel is switched on yet — save the settings first"},
      {"已啟用的通知管道無法使用：%v。請先排除問題再測試。",
       "A notification channel is switched on but cannot be used: %v. Fix that before testing."},
      {"email：缺少 SMTP 主機、寄件位址或收件位址", "email: the SMTP host, sender address or recipient address is missing"},
      {"Quorvane 通知測試訊息 — 設定頁發送測試成功", "Quorvane test message — sent successfully from the settings page"},
      {"測試發送失敗：%v", "The test message could not be sent: %v"},
      {"測試訊息已送出，請檢查收件匣", "Test message sent — check the inbox"},
      {"未知的操作", "Unknown action"},
      {"中斷連線失敗：%v", "Could not disconnect: %v"},
      {"已中斷與 Hub 的連線", "Disconnected from the hub."},
  };
  // The span takes its length from the vector, so a new pair needs no count adjusted anywhere. The
  // views inside the entries point at string literals, which live as long as the program, and the
  // merged map makes its own strings from them. Several keys here differ only slightly: "儲存",
  // "儲存失敗：%v" and "設定儲存失敗：%v" are three entries, and the last two each take one argument. With the
  // argument "disk full", the last one reads "Could not save the settings: disk full".
  return entries;
}

}  // namespace qv::i18n
