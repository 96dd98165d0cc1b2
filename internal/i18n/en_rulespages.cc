// English catalog, area en_rulespages.
// Console pages: resource monitoring, detection rules and rule health.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Covers the English side of resource charts and alert thresholds, rule tuning, rule effectiveness
// and the threshold and path suggestions. The pairs join one map with the other areas, so a word
// has a single English meaning across the program. 記憶體 and 磁碟 belong to enResource(), though this
// page speaks of memory and disk too: repeating 記憶體 here would stop the merge with "i18n:
// duplicate English entry for 記憶體". Near-identical keys stay apart because the whole string is
// compared, so 24 小時 gives "24h" and 最近 24 小時 gives "Last 24 hours".
std::span<const Entry> enRulespages() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"最近 6 小時", "Last 6 hours"},
      {"最近 24 小時", "Last 24 hours"},
      {"最近 48 小時", "Last 48 hours"},
      {"最近 7 天", "Last 7 days"},
      {"24 小時", "24h"},
      {"7 天", "7d"},
      {"資源使用率", "Resource usage"},
      {"虛線為告警門檻；線段中斷處代表該時段沒有量測（未量測不等於 0%）", "The dashed line is the alert threshold. A break in the line means nothing could be measured then — unmeasured is not 0%."},
      {"這台主機自己量測、自己保存的 CPU、記憶體與磁碟使用率。資料不會上傳到 Hub。", "CPU, memory and disk usage measured and kept by this host itself. The data is not uploaded to the Hub."},
      {"磁碟滿了，日誌就寫不進去，偵測會跟著停擺——這是最值得設門檻的一項。", "When the disk fills up, logs cannot be written and detection stalls with them — this is the one most worth a threshold."},
      {"設定已儲存。", "Settings saved."},
      {"這個區間共有 %v 筆量測。", "%v readings in this window."},
      {"告警門檻", "Alert thresholds"},
      {"連續 %v 次量測超過門檻才寄信，回到門檻以下會再寄一封。門檻填 0 表示這一項不告警。", "A mail is sent only after %v readings in a row over the threshold, and another when it falls back below. A threshold of 0 turns that alert off."},
      {"取樣間隔（分鐘）", "Sampling interval (minutes)"},
      {"保留天數", "Retention (days)"},
      {"更新失敗：%v", "Update failed: %v"},
      {"閾值與時間窗必須是 ≥1 的整數", "The threshold and the time window must both be integers of 1 or more"},
      {"規則更新失敗：%v", "Could not update the rule: %v"},
      {"規則 %v 已更新（下一輪偵測 pass 生效）", "Rule %v updated — it takes effect on the next detection pass"},
      {"全部規則已回復預設值", "Every rule is back to its default"},
      {"規則 %v 已回復預設值", "Rule %v is back to its default"},
      {"未知的規則代碼", "Unknown rule code"},
      {"無效的規則代碼或路徑（過短/過於泛用的路徑會誤傷正常流量，不可加入）", "Invalid rule code or path — a path that is too short or too general would catch ordinary traffic, so it cannot be added"},
      {"該路徑已在 %v 清單中", "That path is already in the %v list"},
      {"參數序列化失敗：%v", "Could not serialise the settings: %v"},
      {"已將路徑加入 %v（下一輪偵測 pass 生效）", "Path added to %v — it takes effect on the next detection pass"},
      {"確定將全部規則回復為出廠預設值？（本機調整與參數覆寫將被清除）", "Reset every rule to its factory default? Local changes and parameter overrides will be lost."},
      {"全部回預設", "Reset all"},
      {"調整各規則的觸發閾值與滑動時間窗（分鐘）。變更於下一輪偵測 pass 生效；「回預設」會清除該規則的本機調整與進階參數覆寫。時間窗小於排程間隔（5 分鐘）會產生取樣空窗，不建議低於 10。", "Adjust each rule's trigger threshold and sliding window (minutes). Changes take effect on the next detection pass; “Reset” clears this rule's local changes and any advanced parameter overrides. A window shorter than the schedule interval (5 minutes) leaves sampling gaps, so 10 is the practical minimum."},
      {"沒有規則資料", "No rules"},
      {"代碼", "Code"},
      {"啟用", "Enabled"},
      {"閾值 (≥N 次)", "Threshold (≥N)"},
      {"時間窗 (分)", "Window (min)"},
      {"此規則另有進階參數（路徑/UA/主機清單）覆寫", "This rule has advanced parameter overrides (paths / UA / host list)"},
      {"預設", "Default"},
      {"已調整", "Modified"},
      {"回預設", "Reset"},
      {"規則效能總覽（過去 30 天）", "Rule effectiveness (last 30 days)"},
      {"「解封率」為假陽性指標——手動解封通常代表誤封；「重犯率」為有效性指標——封鎖到期後再犯代表確實是攻擊者。樣本（30 天內歸因到該規則的 IP 數）不足 5 時比率僅供參考。命中/封鎖數自 rule_hit_log 累積（2026-07-19 起）。", "The manual-unblock rate is a false-positive signal — an operator lifting a block usually means it was wrong. The repeat-offence rate is an effectiveness signal — an address that comes back after its block expires really was an attacker. With a sample (IPs attributed to the rule in 30 days) below 5, read the rates as indicative only. Hit and block counts accumulate in rule_hit_log from 2026-07-19."},
      {"命中 IP", "Matched IPs"},
      {"樣本", "Sample"},
      {"手動解封", "Manually unblocked"},
      {"解封率", "Manual-unblock rate"},
      {"重犯", "Repeat offences"},
      {"重犯率", "Repeat-offence rate"},
      {"尚無效能資料", "No performance data yet"},
      {"樣本不足", "Not enough samples"},
      {"🔴 解封率偏高", "🔴 High unblock rate"},
      {"✅ 正常", "✅ Healthy"},
      {"⚠️ 需關注", "⚠️ Worth watching"},
      {"閾值自動建議（L1，建議模式）", "Automatic threshold suggestions (L1, advisory)"},
      {"依近 30 天「正常訪客」（固定用戶 / App / 善意爬蟲）的行為基線計算：建議值 = P95 × 2 安全係數。僅涵蓋與日統計窗口相符的規則（R7/R8）；系統只提出建議，按「套用」才會生效。樣本為 30 天內有活動的正常 IP-日數，不足 30 時不給建議。", "Computed from the last 30 days of ordinary visitors (regular users, apps, well-behaved crawlers): suggestion = P95 × 2 as a safety margin. Only rules whose window matches the daily statistics (R7/R8) are covered. Nothing changes until you press Apply. The sample is the number of normal IP-days in the period; below 30 no suggestion is offered."},
      {"目前閾值", "Current threshold"},
      {"正常行為 P95", "Normal P95"},
      {"建議閾值", "Suggested threshold"},
      {"（不足）", "(insufficient)"},
      {"套用", "Apply"},
      {"已符合", "already matches"},
      {"攻擊路徑特徵建議（L2）", "Attack-path pattern suggestions (L2)"},
      {"已知威脅位址頻繁探測、但現有 R2（敏感路徑）/ R10（機密檔）樣式尚未涵蓋的路徑（≥3 個不同攻擊者探測過才列出）。按「加入」會將路徑追加至該規則的樣式清單，下一輪 pass 生效。", "Paths that known threat addresses probe often but the current R2 (sensitive paths) and R10 (secret files) patterns do not cover. A path is listed once at least 3 distinct attackers have probed it. “Add” appends it to that rule's pattern list, effective on the next pass."},
      {"路徑", "Path"},
      {"攻擊 IP 數", "Attacker IPs"},
      {"加入 R2 敏感路徑", "Add to R2 (sensitive paths)"},
      {"加入 R10 機密檔", "Add to R10 (secret files)"},
      {"目前沒有未涵蓋的攻擊路徑（資料自攻擊者 403/404 行為累積）", "No uncovered attack paths right now (built up from attackers' 403/404 behaviour)"},
  };
  // Limits quoted in these texts are plain words; nothing here computes them. If the 5-minute
  // schedule, the minimum samples of 5 and 30, the 3 distinct attackers or the factor 2 change,
  // the prose has to follow, and a changed key must match its caller again. By the stated formula
  // a P95 of 40 is described as a suggestion of 80. Help texts also quote button labels, such as
  // “Reset” and Apply, so rename both together. The status marks are part of the key: ✅ 正常 is
  // found, 正常 alone does not match that entry.
  return entries;
}

}  // namespace qv::i18n
