// The host's side of the hub link: its binding, read from the app_settings
// rows the pairing wrote, and the plain settings access the service, the
// commands and the update operations share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"

namespace qv::agent {

// The value of one app_settings row with surrounding white space removed.
// Empty when there is no handle, no row, a NULL value or the read fails.
std::string settingValue(store::DB* db, std::string_view name);

// Why automatic update is held back: a message key (its own catalog key, may
// hold "%s") and the values for its placeholders. An empty ID: nothing holds
// it back.
struct BlockedReason {
  std::string ID;
  std::vector<std::string> Args;
  bool operator==(const BlockedReason&) const = default;
};

// "" for an empty ID; else {"id": ..., "args": [...]}, "args" left out when
// there are none.
std::string Encode(const BlockedReason& r);

// Stores the encoded reason in "update.auto_blocked_reason"; an empty key
// stores "", which clears it. Nothing without a handle; a failed write is
// logged.
void RecordAutoUpdateBlocked(store::DB* db, const BlockedReason& reason);

}  // namespace qv::agent
