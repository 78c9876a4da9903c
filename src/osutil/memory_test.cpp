#include "osutil/memory.h"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::osutil {
namespace {

// The buffers it is given hold data at both ends (a vector's first rows, a
// body's first bytes): taking the pages must leave every byte as it was.
TEST(Prefault, LeavesTheBytesAsTheyWere) {
  struct Case {
    size_t from, bytes;
  } cases[] = {{0, 0}, {1, 10}, {100, 4096}, {4095, 2}, {3, 5 * 4096 + 7}, {0, 8 * 4096}};
  std::vector<unsigned char> buf(9 * 4096);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 7 + 1);
  const std::vector<unsigned char> before = buf;
  for (const Case& c : cases) {
    Prefault(buf.data() + c.from, c.bytes);
    ASSERT_EQ(buf, before) << "from " << c.from << ", " << c.bytes << " bytes";
  }
}

}  // namespace
}  // namespace vesk::osutil
