// Package-private: the spawn attributes every child of this package starts
// with.
#pragma once

#include <spawn.h>

namespace qv::proc {

// Initialises attr: no signal blocked, the usual ending and job-control
// signals back at their defaults, plus the given POSIX_SPAWN_* flags.
void initChildAttr(posix_spawnattr_t& attr, short flags);

}  // namespace qv::proc
