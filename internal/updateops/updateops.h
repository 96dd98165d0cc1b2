// Update markers kept in the settings table. In this build: whether an update
// is running.
#pragma once

#include <string>

#include "internal/base/timetext.h"
#include "internal/store/store.h"

namespace qv::updateops {

// The target version of the update recorded in "update.in_progress" (target,
// one blank, start time in seconds since 1970 UTC) when it started at most 15
// minutes ago (a start time in the future counts); otherwise, without a
// handle, or when the row cannot be read or understood, "".
std::string UpdateRunning(store::DB* db, const Clock& clock = SystemClock());

}  // namespace qv::updateops
