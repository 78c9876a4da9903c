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

}  // namespace vesk::osutil
