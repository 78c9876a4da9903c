#include "osutil/memory.h"

#include <malloc.h>

#include <climits>

namespace vesk::osutil {

void GiveBackBlocksOf(std::size_t bytes) {
  // A fixed threshold also ends its sliding; the trim threshold follows it,
  // so a freed top of the main heap goes back as well.
  const int n = bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
  ::mallopt(M_MMAP_THRESHOLD, n);
  ::mallopt(M_TRIM_THRESHOLD, n);
}

}  // namespace vesk::osutil
