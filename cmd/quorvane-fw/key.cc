// The release-signing public key this build trusts, set by the build.
#include "cmd/quorvane-fw/pkgcmds.h"

namespace qv::fw {

const char* const kVerifyKey = QV_FW_VERIFY_KEY;

}  // namespace qv::fw
