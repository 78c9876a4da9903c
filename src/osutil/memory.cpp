#include "osutil/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace vesk::osutil {

void GiveBackBlocksOf(std::size_t bytes) {
  // A fixed threshold also ends its sliding; the trim threshold follows it,
  // so a freed top of the main heap goes back as well.
  const int n = bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
  ::mallopt(M_MMAP_THRESHOLD, n);
  ::mallopt(M_TRIM_THRESHOLD, n);
}

void Prefault(void* p, std::size_t bytes) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (at + page - 1) & ~(page - 1);
  const std::uintptr_t to = (at + bytes) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace vesk::osutil
