// Whether this build is instrumented by AddressSanitizer (make sanitize).
// Its runtime reserves terabytes of shadow address space, keeps freed memory
// in quarantine and gives every thread shadow stacks of its own, so a limit
// or a measure of a process's memory means something else under it, and it
// must be the first library a program loads.
#pragma once

namespace qv {

#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace qv
