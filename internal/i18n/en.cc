// English catalog, area en.
// Console navigation and page titles, rule and log-source display names, common
// words, sign-in and hub-linking pages, dashboard, blocklist and update-progress
// texts. Every other area is merged into this one.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enBase() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      // Rule display names and block origins.
      {"掃描行為 (404/403)", "Scanning behaviour (404/403)"},
      {"敏感路徑探測", "Sensitive path probing"},
      {"攻擊工具 UA", "Attack tool user agent"},
      {"高頻請求", "High request rate"},
      {"注入特徵", "Injection signature"},
      {"登入暴力破解", "Login brute force"},
      {"持續掃描（日累計）", "Sustained scanning (daily)"},
      {"亂試不存在頁面", "Probing non-existent pages"},
      {"驗證端點暴力破解", "Auth endpoint brute force"},
      {"機密檔掃描", "Secret file scanning"},
      {"多網站虛擬主機掃描", "Multi-vhost scanning"},
      {"探測管理與資料庫網站", "Probing admin/database sites"},
      {"未授權存取管理站台", "Unauthorized admin site access"},
      {"伺服器拒絕存取 (error log)", "Server-side denial (error log)"},
      {"SSH 暴力破解", "SSH brute force"},
      {"手動封鎖", "Manual block"},
      {"匯入既有清單", "Imported list"},
      {"全網情報封鎖 (Fleet)", "Fleet threat intel block"},
      {"共享威脅情報 (威脅位址庫)", "Shared threat intelligence (threat address database)"},
      // Rule names as a new database stores them (detect_rules.rule_name),
      // where they differ from the display names above: each shows as its
      // rule's display name. A name an operator changed has no entry.
      {"掃描行為（404/403 大量嘗試）", "Scanning behaviour (404/403)"},
      {"攻擊工具 User-Agent", "Attack tool user agent"},
      {"注入特徵（SQLi/XSS）", "Injection signature"},
      {"持續掃描（日累計 403/404）", "Sustained scanning (daily)"},
      {"亂試不存在頁面（多路徑掃描）", "Probing non-existent pages"},
      {"驗證端點暴力破解（VPN/後台）", "Auth endpoint brute force"},
      {"機密檔掃描（.env/config/金鑰）", "Secret file scanning"},
      {"未授權存取管理或資料庫站台", "Unauthorized admin site access"},
      {"伺服器拒絕存取（error log denied）", "Server-side denial (error log)"},
      {"SSH 暴力破解（auth log）", "SSH brute force"},
      // Separators of lists joined for display.
      {"、", ", "},
      {"；", "; "},
      // Application-error notice.
      {"Quorvane 應用程式異常：%d 個端點持續回傳 4xx", "Quorvane application errors: %d endpoint(s) keep returning 4xx"},
      {"（請求來自正在正常使用網站的客戶端，判定為程式問題而非攻擊，未封鎖）",
       "(these requests come from clients otherwise using the site successfully, so they are treated as application "
       "bugs, not attacks — nothing was blocked)"},
      {"新發現", "new"},
      {"持續中", "ongoing"},
      {"（該路徑 4xx 共 %d 次）", "(%d 4xx responses on this path in total)"},
      {"- [%s] %s %s — %s，%d 個用戶端", "- [%s] %s %s — %s, %d client(s)"},
      {"（列出 %d／%d）", "(showing %d of %d)"},
      {"（另有 %d 個未列出）", "(%d more not listed)"},
      {"統計區間：最近 %d 分鐘。同一端點每 24 小時最多通知一次。",
       "Window: last %d minute(s). Each endpoint is reported at most once per 24 hours."},
      {"統計區間：最近 %d 天。同一端點每 24 小時最多通知一次。",
       "Window: last %d day(s). Each endpoint is reported at most once per 24 hours."},
      // Paging of the console's lists.
      {"上一頁", "Previous"},
      {"下一頁", "Next"},
      // Log categories and sources.
      {"網站存取（Apache / nginx access log）", "Web access (Apache / nginx access log)"},
      {"網站拒絕（Apache / nginx error log）", "Web denial (Apache / nginx error log)"},
      {"SSH 登入（auth log）", "SSH login (auth log)"},
      {"其他", "Other"},
      {"未知", "Unknown"},
      // Notifications: block notices, digests and the daily summary.
      {"Quorvane 封鎖通知（%s）", "Quorvane block notice (%s)"},
      {"新封鎖 %d 個 IP：", "%d newly blocked IP(s):"},
      {" 重犯第%d次", " repeat offence #%d"},
      {"（另有 %d 筆未顯示）", "(%d more not shown)"},
      {"Quorvane 封鎖彙整通知（近 %d 小時）", "Quorvane block digest (last %d hours)"},
      {"新封鎖/重犯 %d 個 IP：", "%d newly blocked or repeat-offending IP(s):"},
      {"Quorvane 每日安全摘要 — %s", "Quorvane daily security digest — %s"},
      {"總請求數: %d", "Total requests: %d"},
      {"獨立 IP: %d（其中攻擊者 %d）", "Unique IPs: %d (attackers: %d)"},
      {"新增封鎖: %d", "New blocks: %d"},
      {"伺服器拒絕(denied): %d", "Server-denied requests: %d"},
      {"4xx/5xx 錯誤: %d / %d", "4xx/5xx errors: %d / %d"},
      {"規則觸發 Top 5:", "Top 5 triggered rules:"},
      {"封鎖 %d（命中 %d）", "%d blocked (%d hits)"},
      {"（↑%.0f%% vs 前日）", "(up %.0f%% vs previous day)"},
      {"（↓%.0f%% vs 前日）", "(down %.0f%% vs previous day)"},
      {"（持平）", "(unchanged)"},
  };
  return entries;
}

}  // namespace qv::i18n
