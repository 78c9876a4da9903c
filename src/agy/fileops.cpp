/*
 * Copies one file through a 64 KiB buffer, carrying the first failure in a Status that stops both
 * loops; a failed copy can leave a partly written target.
 */
#include "agy/fileops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::agy {

Status copyFileBytes(const std::string& from, const std::string& to, mode_t mode) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Fail(Error::FromErrno("open " + from, errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // close may change errno, so the cause is saved first.
    const int e = errno;
    ::close(in);
    return Fail(Error::FromErrno("open " + to, e));
  }
  char buf[65536];
  Status st;
  while (st) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Fail(Error::FromErrno("read " + from, errno));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked; the rest is sent from `off`.
    for (ssize_t off = 0; off < n && st;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) st = Fail(Error::FromErrno("write " + to, errno));
      else off += w;
    }
  }
  ::close(in);
  // The umask may have narrowed the mode the file was created with.
  if (st && ::fchmod(out, mode) != 0) st = Fail(Error::FromErrno("chmod " + to, errno));
  // Closes even after a failure, but keeps the first error.
  if (::close(out) != 0 && st) st = Fail(Error::FromErrno("close " + to, errno));
  return st;
}

}  // namespace vesk::agy
