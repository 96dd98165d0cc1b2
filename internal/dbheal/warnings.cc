// The damage warnings of the standing-warning slot "database_damaged".
#include <array>

#include "internal/dbheal/dbheal.h"
#include "internal/standing/standing.h"

namespace qv::dbheal {

std::span<const std::string_view> WarningIDs() {
  // The array is static so that the returned span outlives the call. Its size is spelled out:
  // dropping a name without lowering it would leave an empty ID.
  static constexpr std::array<std::string_view, 9> kIDs = {
      kWarnDamaged, kWarnRepairFailed, kWarnRestartByHand, kWarnRefused,  kWarnRestored,
      kWarnRebuilt, kWarnFresh,        kWarnRepaired,      kWarnRecovered,
  };
  return kIDs;
}

void RegisterWarningIDs() { standing::RegisterIDs(WarningIDs()); }

}  // namespace qv::dbheal
