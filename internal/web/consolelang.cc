/*
 * Picks the console language from the stored setting, then the config, then i18n::kEn, and builds
 * the page template tree from a generated table on first use, after which all callers share that
 * one tree.
 */
#include "internal/base/strings.h"
#include "internal/i18n/i18n.h"
#include "internal/web/handlers.h"

namespace qv::web {

// A row holding only spaces counts as unset and falls through to the config. A null cfg is
// allowed.
std::string ConsoleLang(store::DB* db, const config::Config* cfg) {
  if (auto row = config::SettingRow(db, "console.lang"); row && !TrimSpace(*row).empty()) return i18n::Normalize(*row);
  if (cfg) return i18n::Normalize(cfg->Get("console", "lang", i18n::kEn));
  return std::string(i18n::kEn);
}

}  // namespace qv::web

namespace qv::web {

const std::map<std::string_view, std::string_view>& pageFiles();  // generated

const webui::FileTree& PageTemplates() {
  static const webui::FileTree tree = [] {
    webui::FileTree t;
    for (const auto& [k, v] : pageFiles()) t.emplace(std::string(k), v);
    return t;
  }();
  return tree;
}

}  // namespace qv::web
