// Texts for people that a command prints, in the console's default language.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/i18n/i18n.h"
#include "internal/store/store.h"
#include "internal/web/web.h"

namespace qv::quorvane {

// The message key translated into the console language (ConsoleLang of the
// console: the "console.lang" row when db is given, else [console] lang of
// cfg, else English). A key without an entry is returned as it is.
inline std::string ct(store::DB* db, const config::Config* cfg, std::string_view key) {
  return i18n::T(web::ConsoleLang(db, cfg), key);
}

// ct, then formatted with the arguments (%s, %d, %v).
template <typename... Args>
std::string ctf(store::DB* db, const config::Config* cfg, std::string_view key, const Args&... args) {
  return Sprintf(ct(db, cfg, key), args...);
}

}  // namespace qv::quorvane
