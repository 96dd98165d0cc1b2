// The host's side of the hub link: its binding, read from the app_settings
// rows the pairing wrote, and the plain settings access the service, the
// commands and the update operations share.
#pragma once

#include <string>
#include <string_view>

#include "internal/store/store.h"

namespace qv::agent {

// The value of one app_settings row with surrounding white space removed.
// Empty when there is no handle, no row, a NULL value or the read fails.
std::string settingValue(store::DB* db, std::string_view name);

}  // namespace qv::agent
