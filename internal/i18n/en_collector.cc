// English catalog, area en_collector.
// Collection warnings and the proxy advice.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Supplies the English for warnings that log collection is off, that log files cannot be opened,
// or that a proxy hides the visitors' addresses. The proxy warning is separate from the advice for
// nginx, Apache or another web server, so the two are looked up as different keys. Configuration
// names such as scanning and auth_log_paths stay untranslated, because an operator has to type
// them as they are.
std::span<const Entry> enCollector() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"日誌採集已關閉（[collector] scanning = off），這台主機不會偵測任何新的攻擊。既有的封鎖仍然生效。要恢復請把該項改為 on。",
       "Log collection is switched off ([collector] scanning = off), so this host is not detecting any new attacks. Blocks already in place remain enforced. Set it back to on to resume."},
      {"日誌採集已關閉（[collector] auth_log_paths = %s），這台主機不會偵測任何新的攻擊。既有的封鎖仍然生效。⚠️ auth_log_paths 這個鍵已經停用，而它現在關掉的是「全部」日誌採集，包含 Apache／nginx 的存取與錯誤日誌——舊版只關認證日誌那一半。請改用 [collector] scanning = off（如果這正是你要的），或移除 auth_log_paths 以恢復採集。",
       "Log collection is switched off ([collector] auth_log_paths = %s), so this host is not detecting any new attacks. Blocks already in place remain enforced. ⚠️ auth_log_paths is a retired key, and it now switches off ALL log collection, including Apache/nginx access and error logs — earlier versions stopped only the authentication half. Use [collector] scanning = off if that is what you want, or remove auth_log_paths to resume collecting."},
      {"[collector] scanning 的值「%s」無法辨識，採集維持開啟。可用的值是 on 或 off。",
       "[collector] scanning has an unrecognised value (%s); collection stays ON. The accepted values are on and off."},
      {"有 %d 個日誌檔看得到卻讀不開（例如 %s），這些檔案的內容完全沒有被偵測。最常見的原因是檔案屬於 root 而本程式以非特權身分執行（Synology DSM 7 預設如此）。請讓本程式能讀到它，或把它移出被掃描的目錄。",
       "%d log file(s) can be seen but not opened (for example %s), so nothing in them is being detected at all. The usual cause is a file owned by root while this program runs unprivileged, which is the default on Synology DSM 7. Give this program read access to it, or move it out of the scanned directory."},
      {"網站 %s 的存取紀錄裡，%d 筆中有 %d 筆（%d%%）來自不可封鎖的位址（其中最多的是 %s，%d 筆）——這台主機前面有一層代理，紀錄下來的是代理的位址而不是訪客的。這些請求不可能觸發任何偵測。",
       "In the access log for %[1]s, %[3]d of %[2]d rows (%[4]d%%) come from addresses that are never blocked (most often %[5]s, with %[6]d rows) -- this host sits behind a proxy, so the log records the proxy's address rather than the visitor's. Those requests cannot trigger any detection."},
      {"請在 nginx 設定 real_ip_module（set_real_ip_from 指向那層代理，real_ip_header 指定標頭），讓紀錄寫入訪客的位址。",
       "Configure nginx's real_ip_module (set_real_ip_from pointing at that proxy, real_ip_header naming the header) so the log records the visitor's address."},
      {"請在 Apache 啟用 mod_remoteip（RemoteIPHeader 與 RemoteIPTrustedProxy），讓紀錄寫入訪客的位址。",
       "Enable Apache's mod_remoteip (RemoteIPHeader and RemoteIPTrustedProxy) so the log records the visitor's address."},
      {"請設定這個網頁伺服器改記錄訪客的真實位址，而不是前一層代理的位址。",
       "Configure this web server to record the visitor's real address rather than the address of the proxy in front of it."},
  };
  // The proxy warning uses explicit indexes because English names the smaller count first, while
  // the key gives the total first. With the arguments "shop", 200, 150, 75, an address and 90,
  // %[3]d and %[2]d print "150 of 200 rows", and %[4]d%% prints "75%", the doubled sign standing
  // for one literal percent. Removing the indexes would print "200 of 150 rows" without any
  // mismatch of verbs.
  return entries;
}

}  // namespace qv::i18n
