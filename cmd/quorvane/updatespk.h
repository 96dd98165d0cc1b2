// update-spk: upgrades a Synology package install through the detached
// upgrade script (check, prove, preflight, rollback material, hand-over);
// -log prints the newest upgrade log.
#pragma once

#include <string_view>

#include "internal/config/config.h"
#include "internal/httpc/httpc.h"
#include "internal/updater/updater.h"

namespace qv::quorvane {

// What the command reaches outside itself; tests shorten the script's waits.
struct SPKEnv {
  httpc::Options http = updater::HTTPOptions();
  updater::ScriptTimings timings{};
};

// Returns 0 after a hand-over or when already current; every refusal ends
// the process with status 1 after recording it as the last attempt's error.
int RunUpdateSPK(const config::Config& cfg, bool allowDowngrade, const SPKEnv& env = {});
// Logs the last 16,384 bytes of the newest upgrade log, or that none ran.
void PrintSPKUpgradeLog();

}  // namespace qv::quorvane
