// English catalog, area en_package.
// The package emergency notices.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enPackage() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"⛔ 上次更新失敗後已換上另一個版本，但套件資訊仍記著失敗的那一版，這台主機會誤以為自己是最新版而停止更新；請在套件中心重新安裝 Quorvane",
       "The last update failed and another version was put in place, but the package information still names the "
       "version that failed. This host will report itself up to date and stop updating. Please reinstall Quorvane "
       "from Package Center."},
      {"⚠️ 上次更新失敗，這台主機目前執行的是 %s；套件控制腳本仍來自失敗的那一版，請在套件中心重新安裝 Quorvane 以回到一致的狀態",
       "The last update failed; this host is now running %s. The package control scripts still come from the "
       "release that failed; reinstall Quorvane from Package Center to return to a consistent state."},
  };
  return entries;
}

}  // namespace qv::i18n
