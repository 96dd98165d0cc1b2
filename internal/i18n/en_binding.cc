// English catalog, area en_binding.
// Hub pairing by device code (prompts and the hub's answers) and the
// automatic-update notices.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

// Supplies the English texts for pairing a host with a hub and for reporting how an automatic
// update ended. The function builds one static table on its first call and returns a view of it,
// which mergeAreas then copies into the shared map. Lookup there is by the whole key, so the short
// label "Hub 位址" and the longer sentences that begin with the same words are separate entries. The
// reasons for a failed hub call need extra care: their group is described as stored in
// fleet.last_error, so a row saved under an old wording would no longer match a reworded key.
std::span<const Entry> enBinding() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      // The hub's answers to a device-code pairing.
      {"請填寫 Hub 位址", "Enter the hub address"},
      {"Hub 位址必須以 http:// 或 https:// 開頭", "The hub address must start with http:// or https://"},
      {"Hub 位址必須以 https:// 開頭（http:// 只能用於本機上的 Hub）",
       "The hub address must start with https:// (plain http:// is only for a hub on this machine)"},
      // Why a hub call failed, as stored in fleet.last_error.
      {"Hub 不接受這台主機的憑證（可能已被停用或撤銷），請重新綁定",
       "The hub refused this host's credentials — it may have been disabled or revoked. Bind it again."},
      {"嘗試次數過多，請稍候再試", "Too many attempts, try again shortly"},
      {"找不到該 Hub 位址，請確認網址是否正確", "That hub address could not be resolved; check the URL"},
      {"無法連線到 Hub，請確認網路與位址（本機防護不受影響）",
       "Cannot reach the hub; check the network and address (local protection is unaffected)"},
      {"Hub 回應無法解析", "The hub's reply could not be read"},
      {"代碼已逾時或已使用，請重新產生一組。若這台主機其實已經綁上了，重新核准會接回同一台。",
       "The code has expired or was already used. Generate a new one — if this host is in fact already bound, "
       "approving again reconnects the same host."},
      {"Hub 已核准但未提供金鑰，請重試", "The hub approved it but sent no key; try again"},
      // quorvane pair and unpair.
      {"Hub 拒絕了這個要求（HTTP %d）", "The hub refused the request (HTTP %d)"},
      {"儲存設定失敗：%s", "Could not save settings: %s"},
      {"請在瀏覽器開啟並登入：", "Open this in your browser and sign in:"},
      {"然後輸入這組代碼：", "Then enter this code:"},
      {"等待核准中（%d 分鐘內有效，按 Ctrl-C 取消）...", "Waiting for approval (valid for %d minutes; Ctrl-C to cancel)..."},
      {"已連線至 Hub", "Connected to hub"},
      {"已清除本機的 Hub 連線設定。", "The hub connection settings on this host have been cleared."},
      {"Hub 連線：尚未設定", "Hub connection: not configured"},
      {"Hub 位址", "Hub address"},
      {"本機名稱", "This host's name"},
      {"狀態", "Status"},
      {"已綁定（%s）", "bound (%s)"},
      {"未綁定", "not bound"},
      {"最後上傳", "Last upload"},
      {"最後錯誤", "Last error"},
      {"用法：quorvane unpair -uninstall", "Usage: quorvane unpair -uninstall"},
      // The update command's notices and the reasons of a rollback.
      {"Quorvane 已完成自動更新：%v → %v。服務已重新啟動並通過檢查。",
       "Quorvane updated itself: %v → %v. The service restarted and passed its checks."},
      {"Quorvane 已換上新版程式：%v → %v，但沒有服務管理員重新啟動服務；仍在執行的服務會停留在 %v，直到有人手動重新啟動。",
       "Quorvane replaced its executable: %v → %v, but no service manager restarted the service; a service still "
       "running stays on %v until someone restarts it by hand."},
      {"Quorvane 更新到 %v 失敗，無法換上新版程式：%v",
       "Quorvane could not install %v: the new binary was not put in place (%v)"},
      {"這台主機仍在執行 %v，保護沒有中斷。", "This host is still running %v, and protection was not interrupted."},
      {"Quorvane 更新到 %v 沒有成功，已經自動退回 %v。這台主機仍受保護，但停留在舊版。",
       "Quorvane's update to %v did not succeed and was rolled back to %v. This host is still protected, but stays on "
       "the older version."},
      {"Quorvane 更新到 %v 失敗，而且退回舊版也失敗了：%v", "Quorvane failed to install %v, and rolling back also failed (%v)"},
      {"這台主機的防護可能已經停止，需要有人處理：請以手動方式還原 %v.bak，或從官網重新安裝。",
       "Protection on this host may have stopped and needs a person: restore %v.bak by hand, or reinstall from the "
       "website."},
      {"原因：換上去的程式無法回報自己的版本。", "Reason: the binary that was installed could not report its own version."},
      {"原因：換上去的程式回報的版本不是預期的那一版。",
       "Reason: the binary that was installed reports a different version from the one requested."},
      {"原因：新版啟動後沒有通過健康檢查。", "Reason: the new version started but did not pass the health check."},
  };
  // The table is static, so the view stays valid after the call; a plain local vector would leave
  // the caller reading freed memory. In the pairs above, the English keeps the placeholders in the
  // order of the key, so no explicit indexes are needed. For the notice about a replaced
  // executable, the arguments 1.0, 1.1, 1.0 give "1.0 → 1.1" and then "stays on 1.0". Swapping two
  // placeholders in such a text would still pass a comparison of verbs, since both are %v, yet it
  // would print the wrong version.
  return entries;
}

}  // namespace qv::i18n
