// English catalog, area en_cli.
// The installer's prompts and reports and other command-line messages.
#include <vector>

#include "internal/i18n/areas.h"

namespace qv::i18n {

std::span<const Entry> enCli() {
  // {"Traditional Chinese key", "English text"}, one pair a line.
  static const std::vector<Entry> entries = {
      {"Quorvane 測試通知 — 通知設定正常 (%s)", "Quorvane test notification — notification settings are working (%s)"},
  };
  return entries;
}

}  // namespace qv::i18n
