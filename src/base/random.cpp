/*
 * Fills a buffer by calling getrandom until the byte count is reached; an empty span succeeds
 * without a system call.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace vesk {

Status SystemRandom(std::span<unsigned char> out) {
  for (size_t got = 0; got < out.size();) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("getrandom", errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace vesk
