/*
 * Locks, opens and examines files through Linux system calls, and cuts paths and text into pieces.
 * Locking goes through one fcntl helper that turns a refused exclusive lock into its own error.
 * Opening without links first checks the path's text, then asks the kernel to walk it, and falls
 * back to a walk by hand when openat2 is refused as unknown. The text helpers hand out views into
 * memory they do not own, so the caller's buffer must outlive the result. No state is kept between
 * calls.
 */
#include "osutil/fileutil.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/strings.h"

namespace vesk::osutil {
namespace {

constexpr int64_t kBackChunk = 64 * 1024;

// F_OFD_SETLK needs l_pid to be 0, which the empty initializer gives. The call returns at once
// when another open file holds the byte.
Status setLock(int fd, short type) {
  // Open-file-description locks: owned by the open file, like a Windows
  // byte-range lock, and released when the last descriptor of it closes.
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return {};
  int err = errno;
  // Contention can be reported as either errno. An unlock cannot be refused that way, so its
  // errors pass through as they are.
  if (type == F_WRLCK && (err == EAGAIN || err == EACCES)) return std::unexpected(ErrFileLocked());
  return std::unexpected(Error::FromErrno("fcntl", err));
}

// One component at a time from the root, each directory opened as a path
// handle without following a link.
UniqueFd openByComponents(const std::string& path, int flags) {
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  size_t pos = 1;
  while (true) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    // Without a further slash, find gives npos and min turns it into the end of the path. For
    // "/a//b/" the names are "a" (next is 4) and "b" (next is 6, the size), so "b" is last and
    // gets the caller's flags.
    const size_t end = std::min(path.find('/', pos), path.size());
    std::string name = path.substr(pos, end - pos);
    size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    const bool last = next >= path.size();
    if (name.empty()) return dir;  // the root itself
    if (last) return UniqueFd(::openat(dir.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd sub(::openat(dir.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      // A link where a folder should be: as the kernel's walk reports it.
      if (errno == ENOTDIR) {
        struct stat st {};
        // With O_DIRECTORY and O_NOFOLLOW a link fails as ENOTDIR, like a plain file would.
        // Looking at the entry itself tells the two apart.
        if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
      }
      return {};
    }
    // The next lookup starts from this open handle, so a folder already passed is not looked up by
    // name again.
    dir = std::move(sub);
    pos = next;
  }
}

}  // namespace

UniqueFd OpenNoLinks(const std::string& path, int flags, LinkWalk walk) {
  // c_str() ends at the first null character, so a path holding one would open a shorter name than
  // was checked.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return {};
  }
  // "." and ".." would make the opened file another than the one written.
  for (size_t pos = 0; pos < path.size();) {
    // Leading and doubled slashes give empty names, which pass. "/a/./b" gives "", "a", "." and
    // stops there with EINVAL.
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view name = std::string_view(path).substr(pos, end - pos);
    if (name == "." || name == "..") {
      errno = EINVAL;
      return {};
    }
    pos = end + 1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (walk == LinkWalk::kKernel) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // O_NOFOLLOW covers just the last component; this flag extends the refusal to the folders
    // before it.
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Other errors, such as ELOOP or ENOENT, are the answer about the path and must not start a
    // second walk.
    if (errno != ENOSYS && errno != EPERM) return {};  // EPERM: a seccomp filter that knows no openat2
  }
  return openByComponents(path, flags);
}

Error ErrFileLocked() { return Error(Code::kExists, "文件已被锁定"); }

// Matches on the text, so it must stay identical to the one in ErrFileLocked.
bool IsFileLocked(const Error& err) { return err.message == "文件已被锁定"; }

Status LockFileNonBlock(int fd) {
  if (fd < 0) return Fail(Code::kInvalid, "文件未打开");
  return setLock(fd, F_WRLCK);
}

Status UnlockFile(int fd) {
  if (fd < 0) return {};
  return setLock(fd, F_UNLCK);
}

uint32_t LinkCount(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_nlink);
}

Result<std::string> RealPath(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Code::kInvalid, "路径里有空字符");
  // Given a null buffer, realpath allocates one that fits, which has to go back through free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(Error::FromErrno("realpath", errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    // A count of npos takes the rest of the text. For "a\r\nb", nl is 2 and the piece "a\r" loses
    // its carriage return; the next piece is "b".
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.push_back(piece);
    if (nl == std::string_view::npos) break;
    // After a final line feed pos equals the size, which substr accepts, and the empty last line
    // comes out.
    pos = nl + 1;
  }
  return lines;
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Without this, the cut after the slash at 0 would return an empty string.
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Views passed to the callback point into buffers that later passes overwrite, so it must copy
// what it keeps.
void ScanBackLines(int fd, int64_t start, int64_t end,
                   const std::function<bool(std::string_view line)>& line) {
  if (fd < 0 || end <= start) return;
  std::string buf;       // this pass's chunk followed by the leftover
  std::string leftover;  // the start of a line whose beginning lies further back
  int64_t pos = end;
  while (pos > start) {
    int64_t want = std::min<int64_t>(kBackChunk, pos - start);
    int64_t from = pos - want;
    buf.resize(static_cast<size_t>(want));
    ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(want), from);
    if (got < 0) return;
    buf.resize(static_cast<size_t>(got));
    pos = from;
    // The leftover follows directly after this chunk in the file, so appending it joins a line
    // split between two reads. It holds no line feed itself.
    buf += leftover;
    std::string_view all(buf);
    size_t stop = all.size();
    while (true) {
      // Searches before the line feed found last. A stop of 0 would wrap around in the
      // subtraction, hence the npos, and the loop then ends.
      size_t nl = all.rfind('\n', stop == 0 ? std::string_view::npos : stop - 1);
      if (stop == 0 || nl == std::string_view::npos) break;
      std::string_view piece = TrimSpace(all.substr(nl + 1, stop - nl - 1));
      if (!piece.empty() && line(piece)) return;
      stop = nl;
    }
    leftover.assign(all.substr(0, stop));
  }
  // Text left at a start other than 0 may be the tail of an earlier line, so it is dropped.
  if (start == 0) {
    std::string_view first = TrimSpace(leftover);
    if (!first.empty()) line(first);
  }
}

}  // namespace vesk::osutil
