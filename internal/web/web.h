// The web console.
#pragma once

#include <string>

#include "internal/config/config.h"
#include "internal/store/store.h"

namespace qv::web {

// The console's default language, normalised ("zh-Hant" or "en"): the
// setting "console.lang" when a handle is given and the row holds more than
// white space, else [console] lang of the configuration (default "en"), else
// "en". Commands print their texts for people in it too.
std::string ConsoleLang(store::DB* db, const config::Config* cfg);

}  // namespace qv::web
