// The process's memory as the system sees it.
#pragma once

#include <cstddef>

namespace vesk::osutil {

// Blocks of at least `bytes` are mapped from the system for themselves and
// unmapped when freed. The allocator otherwise raises that bound as large
// blocks come and go, and then keeps what a burst of them (a few decoded
// pictures, a long body) took in its per-thread pools for good. Call once,
// early, for a long-running process.
void GiveBackBlocksOf(std::size_t bytes);

// Takes the whole pages within [p, p + bytes) in one call, as a short-lived
// process about to fill a large buffer does: a fault for each page as it is
// first written costs several times more on a virtual machine. Best effort;
// a system without the call leaves the pages to be faulted in.
void Prefault(void* p, std::size_t bytes);

}  // namespace vesk::osutil
