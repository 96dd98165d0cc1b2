// English catalog, area en_installer.
// The installer's questions, progress lines and closing summary (quorvane init).
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Supplies the English wording of the setup dialogue, from the warning about an existing
// configuration to the closing start and removal hints. englishAreas() lists this table beside the
// other areas, and mergeAreas() copies its pairs into one shared map. translate() looks up the
// whole Chinese string and hands back that string when it finds no English text, so a key that no
// longer matches shows up as Chinese output, not as an error. Punctuation counts: the firewall
// tooling warning has a full-width colon after 警告, while the firewall sync warning has an ASCII
// colon and a space.
std::span<const Entry> enInstaller() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"Quorvane 伺服器監控與防護系統 - 初始化精靈", "Quorvane server monitoring and protection — setup wizard"},
      {"警告: 偵測到已存在的設定檔 %s。", "Warning: a configuration file already exists at %s."},
      {"是否要重新執行初始化設定？這將會覆寫現有設定！[y/N]: ",
       "Run setup again? This overwrites the current configuration. [y/N]: "},
      {"已取消初始化。", "Setup cancelled."},
      {"已存在設定檔 %s：保留目前的資料庫，略過非互動式初始化。",
       "A configuration file already exists at %s: the current database is kept and the non-interactive setup is "
       "skipped."},
      {"部署模式：", "Deployment mode:"},
      {"[1] 單機模式：本機 Web console 管理（預設）", "[1] Standalone: managed from this host's own web console (default)"},
      {"[2] 集中模式：綁定到中央 Hub 管理", "[2] Centralized: managed from a hub"},
      {"請選擇 [1]: ", "Select [1]: "},
      {"Hub 位址（例 %s）: ", "Hub address (e.g. %s): "},
      {"專屬碼（無人值守安裝才需要，向供應商索取；直接按 Enter 略過，之後在本機主控台一鍵綁定）: ",
       "Per-host code (only for an unattended install -- ask your supplier; press Enter to skip and bind from this "
       "host's console with one click): "},
      {"此主機的識別名稱 [%s]: ", "A name for this host [%s]: "},
      {"請輸入網站存取日誌目錄 [%s]: ", "Web access log directory [%s]: "},
      {"請輸入 SQLite 資料庫路徑（務必使用本地磁碟，勿放網路共享）[%s]: ",
       "SQLite database path — local disk only, never a network share [%s]: "},
      {"正在寫入設定檔 %s ...", "Writing the configuration file %s ..."},
      {"設定檔寫入成功。", "Configuration file written."},
      {"錯誤: 無法建立設定檔目錄: %v", "Error: cannot create the configuration directory: %v"},
      {"錯誤: 無法寫入設定檔 %s: %v", "Error: cannot write the configuration file %s: %v"},
      {"正在初始化資料庫與建表...", "Initialising the database and creating tables..."},
      {"錯誤: 無法建立資料庫目錄: %v", "Error: cannot create the database directory: %v"},
      {"錯誤: 無法開啟/初始化資料庫: %v", "Error: cannot open or initialise the database: %v"},
      {"資料庫初始化完成（登入一律在 Hub，本機不建立帳號）。",
       "Database initialised (sign-in happens on the hub; no local account is created)."},
      {"警告：防火牆工具不完整", "Warning: the firewall tooling is incomplete"},
      {"偵測、通知與紀錄仍會運作，但封鎖不會生效。",
       "Detection, notification and logging still work, but nothing will actually be blocked."},
      {"安裝完成後，主控台每一頁也會顯示這則警告，直到問題排除。",
       "This warning also appears on every console page until it is resolved."},
      {"是否掃描既有的歷史日誌，建立初始保護？（建議）", "Scan the existing logs to build initial protection? (recommended)"},
      {"會讀取現有的 log（含壓縮輪替檔），依規則判定並封鎖過去 30 天內的攻擊來源。",
       "It reads the logs on this host, including compressed rotations, and blocks attack sources found in the last 30 "
       "days."},
      {"原始日誌不會寫入資料庫；判定結果可用 `quorvane seed -clear` 一次全部還原。",
       "Raw log lines are not stored; everything it decides can be undone with `quorvane seed -clear`."},
      {"掃描？[Y/n]: ", "Scan? [Y/n]: "},
      {"已略過。之後可執行：", "Skipped. You can run it later: "},
      {"警告: 無法載入設定，略過歷史掃描: %v", "Warning: cannot load the configuration, skipping the historical scan: %v"},
      {"警告: 歷史掃描失敗（不影響安裝）: %v", "Warning: the historical scan failed (the install is unaffected): %v"},
      {"歷史掃描完成：封鎖 %d 個 IP，另有 %d 個因證據過舊僅列入統計。",
       "Historical scan complete: %d addresses blocked, %d counted for statistics only because the evidence was too "
       "old."},
      {"如需還原：", "To undo: "},
      {"警告: 防火牆同步失敗: %v", "Warning: the firewall sync failed: %v"},
      {"Quorvane 初始化成功！", "Quorvane setup complete."},
      {"模式: 集中管理（無人值守，本機不開 console）", "Mode: centralized (unattended; no local console)"},
      {"Hub : %s（首次啟動時自動用專屬碼綁定）", "Hub : %s (binds with the bound code at first start)"},
      {"模式: 集中管理（本機主控台保持開啟）", "Mode: centralized (local console stays up)"},
      {"綁定：請開啟 http://%s ，按「綁定個人帳號」完成綁定。", "Bind: open http://%s and press \"Bind to my account\"."},
      {"登入：這台主機沒有本機密碼。請開啟主控台，用 Quorvane Hub 帳號綁定它。",
       "Sign-in: this host has no local password. Open the console and bind it with your Quorvane Hub account."},
      {"您可以透過以下指令啟動或註冊為服務：", "Start it, or install it as a service:"},
      {"前台測試執行", "Run in the foreground"},
      {"安裝常駐服務", "Install as a service"},
      {"啟動背景服務", "Start the service"},
      {"完整移除", "Remove completely"},
      {"（清除服務與防火牆規則，保留資料庫）", " (removes the service and firewall rules, keeps the database)"},
  };
  // The span points into the static vector, so it stays valid after the return; a plain local
  // vector would leave it dangling. Arguments are taken by position, so a text must keep the order
  // of its key: the scan summary with 12 and 3 reads "12 addresses blocked, 3 counted for
  // statistics only". Swapping the halves of that sentence would still pass sameArguments(), as
  // both versions give (0, d) and (1, d), yet report the wrong numbers. Texts that lead into a
  // command end in a colon and a space, because the full-width colon of the key brings its own
  // gap.
  return entries;
}

}  // namespace qv::i18n
