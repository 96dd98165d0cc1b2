// The verification keys of one build, set by the build (cmake/keys.cmake).
#include "internal/updater/updater.h"

namespace qv::updater {

const std::string_view PubKeyB64 = QV_UPDATE_KEY_B64;
const std::string_view GrimlistPubKeyB64 = QV_GRIMLIST_KEY_B64;

}  // namespace qv::updater
