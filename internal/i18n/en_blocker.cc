// English catalog, area en_blocker.
// The firewall's standing warnings: backend off, missing tools, sync failures,
// degraded mode, public address not found, fragmented whitelist.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enBlocker() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"尚未得知本機的公網位址（NAT 後的主機在網卡上看不到它），因此無法保證不會把自己封鎖掉。Hub 回報的是私有位址（agent 與 Hub 在同一台或同一內網時會如此），外部查詢也沒有結果；可以在 [blocklist] public_ip 直接指定。",
       "This host's public address is not known yet — a host behind NAT cannot see it on any interface — so it cannot be guaranteed that the host will not block itself. The Hub reported a private address (which is what happens when the agent and the Hub share a machine or a LAN) and the outside lookup returned nothing either; it can be set directly in [blocklist] public_ip."},
      {"白名單把封鎖範圍 %s 切成 %d 段（上限 %d），該範圍整段未封鎖。請檢查白名單是否過於零碎。",
       "The whitelist split the blocked range %s into %d fragments (limit %d), so none of that range is blocked. Check whether the whitelist has become too fragmented."},
      {"防火牆同步失敗：%d 個目標未生效。最後一次成功同步：%s。",
       "Firewall sync failed: %d targets are NOT enforced. Last successful sync: %s."},
      {"防火牆同步失敗：%d 個目標未生效。從未成功同步過。",
       "Firewall sync failed: %d targets are NOT enforced. There has never been a successful sync."},
      {"防火牆以降級模式運作（逐筆寫入），目前封鎖有生效，但環境不正常，請檢查系統日誌。",
       "The firewall is running in degraded mode (one entry at a time). Blocking is in effect, but this host is not healthy — check the system log."},
  };
  return entries;
}

}  // namespace qv::i18n
