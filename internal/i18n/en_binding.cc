// English catalog, area en_binding.
// Hub pairing by device code (prompts and the hub's answers) and the
// automatic-update notices.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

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
      {"此版本尚未提供以裝置代碼與 Hub 配對的功能", "Pairing with the hub by device code is not available in this build yet"},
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
  };
  return entries;
}

}  // namespace qv::i18n
