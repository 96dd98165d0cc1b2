// English catalog, area en_seedpages.
// Console pages: the historical scan.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Provides the English texts for the historical scan, following it from explanation and preview
// through progress and results to applying or reverting the blocks. Age limits appear as prose and
// again as outcomes: by that wording, high-severity evidence 12 days old gets the short lease,
// while evidence 45 days old is just counted. The installer's question also mentions the 30 days
// and the unsaved raw lines, so a change to either rule touches both catalogs.
std::span<const Entry> enSeedpages() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"新安裝只看得到啟動之後發生的事，但主機上通常已經躺著數個月的攻擊紀錄。這個掃描會讀取現有的日誌（含 .gz / .xz / .bz2 壓縮輪替檔），依你目前的規則判定，建立一份初始封鎖清單。",
       "A new installation only sees what happens after it starts, but the host usually holds months of attack records already. This scan reads the existing logs (compressed rotations .gz / .xz / .bz2 included), judges them by your current rules and builds an initial block list."},
      {"原始日誌不會寫入資料庫，只保留判定結果。", "Raw log lines are not written to the database; only the verdicts are kept."},
      {"證據會依時間衰減：7 天內照常封鎖；8～30 天只收高危害且租約較短；超過 30 天僅列入統計，不封鎖。",
       "Evidence fades with age: up to 7 days it blocks as usual; 8 to 30 days only high severity, with a shorter lease; older than 30 days is only counted, never blocked."},
      {"掃描建立的封鎖都會被標記，可以一次全部還原。", "Blocks made by the scan are marked and can all be reverted at once."},
      {"現場偵測到的封鎖不會被覆蓋。", "Blocks from live detection are never overwritten."},
      {"先預覽（不寫入）", "Preview only"},
      {"開始掃描並建立保護", "Scan and protect"},
      {"正在掃描…", "Scanning…"},
      {"已讀檔案", "Files read"},
      {"已解析行數", "Lines parsed"},
      {"納入分析", "Rows analysed"},
      {"已耗時", "Elapsed"},
      {"取消掃描", "Cancel the scan"},
      {"掃描在背景執行，離開此頁不會中斷。取消是安全的：結果要到最後才寫入，中途停止不會留下任何封鎖。",
       "The scan runs in the background; leaving this page does not stop it. Cancelling is safe: results are written only at the very end, so stopping half-way leaves no blocks."},
      {"正在讀取日誌…", "Reading logs…"},
      {"正在回放偵測規則…", "Replaying detection rules…"},
      {"正在建立封鎖…", "Creating blocks…"},
      {"掃描完成", "Scan complete"},
      {"掃描失敗", "Scan failed"},
      {"掃描失敗：%v", "Scan failed: %v"},
      {"掃描已取消，沒有寫入任何封鎖。", "The scan was cancelled; no blocks were written."},
      {"預覽結果（未寫入）", "Preview (nothing written)"},
      {"將封鎖 IP", "IPs to block"},
      {"已封鎖 IP", "IPs blocked"},
      {"證據過舊，僅列統計", "Evidence too old, counted only"},
      {"這是預覽結果，尚未生效。", "This is a preview; it is not in effect yet."},
      {"直接套用這些封鎖（%v）", "Apply these blocks (%v)"},
      {"顯示第 %d–%d 筆，共 %d 筆", "Showing %d–%d of %d"},
      {"證據時間", "Evidence age"},
      {"天前", "days ago"},
      {"處置", "Action"},
      {"封鎖（短租約，證據較舊）", "Block (short lease, older evidence)"},
      {"不封鎖（證據過舊）", "No block (evidence too old)"},
      {"重新掃描", "Scan again"},
      {"確定還原掃描建立的所有封鎖？", "Revert every block the scan created?"},
      {"還原此次掃描的封鎖（%v）", "Revert the scan's blocks (%v)"},
      {"前往儀表板", "Go to the dashboard"},
      {"已有一個掃描正在執行", "A scan is already running"},
      {"已要求停止掃描", "Stop requested"},
      {"沒有可套用的預覽結果，請先執行預覽", "No preview to apply; run a preview first"},
      {"套用失敗：%v", "Could not apply it: %v"},
      {"已套用 %d 個封鎖", "Applied %d block(s)"},
      {"還原失敗：%v", "Could not undo it: %v"},
      {"已還原掃描建立的封鎖", "Scan blocks reverted"},
      {"已還原掃描建立的封鎖，保留 %d 個之後經人工變更或再次封鎖的位址",
       "Scan blocks reverted; kept %d changed by hand or blocked again since"},
  };
  // 掃描失敗 and 掃描失敗：%v are two keys, one a bare heading and one taking a reason; using the first
  // with an argument would lose the reason. The range line reads first, last, total, so 1, 50 and
  // 120 give "Showing 1–50 of 120". translate() picks no plural forms, which is why one text has
  // to serve every count, as "block(s)" does. 天前 carries no number; that has to come from outside
  // the entry.
  return entries;
}

}  // namespace qv::i18n
