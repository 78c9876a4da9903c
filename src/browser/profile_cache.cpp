/*
 * Deletes cache contents and whole trees through open directory handles, naming one entry below a
 * handle at each step. openProfileRoot walks down from "/" by means of openCacheDir, and its
 * handle is what the port probe and pruneCacheDir work below. pruneProfileCacheDirs asks three
 * liveness checks before it prunes the listed folders in turn. pruneCacheDir takes two passes,
 * files first and folders after, while removeTreeNoFollow deletes in a single descent and takes
 * links as well.
 */
#include "browser/profile_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "base/strings.h"
#include "browser/manager_impl.h"  // listProfileProcesses
#include "config/files.h"

namespace vesk::browser {
namespace {

constexpr size_t kPortFileMax = 4096;
constexpr int kPortProbeMs = 400;

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The views point
// into the text of `s`, which must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t i = s.find(sep);
    std::string_view part = s.substr(0, i);
    if (!part.empty()) out.push_back(part);
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

Error notDir(std::string_view name) { return Error(Code::kInvalid, fmt::format("不是普通目录：{}", name)); }

// The names in an open folder, sorted; the handle itself stays open.
Result<std::vector<std::pair<std::string, unsigned char>>> listDir(int fd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate. Both share one
  // read offset, hence the rewind below: after an earlier listing the stream would start at the
  // end.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::FromErrno("fcntl", errno));
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int err = errno;
    ::close(dup);
    return Fail(Error::FromErrno("fdopendir", err));
  }
  ::rewinddir(d);
  std::vector<std::pair<std::string, unsigned char>> out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(std::string(n), e->d_type);
  }
  ::closedir(d);
  // The listing is complete before the callers remove anything, so no removal disturbs readdir.
  // Names are unique within a folder, so the type never decides the order.
  std::sort(out.begin(), out.end());
  return out;
}

// Depth first, lexical order: files go at once, folders are noted (with the
// handle of their parent) for removal afterwards, deepest first.
struct Walk {
  // The shared handle keeps the parent open after `run` has left that folder, because the removal
  // through it comes later.
  struct Noted {
    std::shared_ptr<osutil::UniqueFd> parent;
    std::string name;
  };
  std::vector<Noted> dirs;

  Status run(const std::shared_ptr<osutil::UniqueFd>& dir) {
    auto names = TRY(listDir(dir->Get()));
    for (const auto& [name, type] : names) {
      struct stat st {};
      if (::fstatat(dir->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // An entry that vanished since the listing needs no removal.
        if (errno == ENOENT) continue;
        return Fail(Error::FromErrno("fstatat", errno));
      }
      if (S_ISDIR(st.st_mode)) {
        // Noted before the descent, so a parent stands ahead of its children: for a/b the list
        // holds a, then b, and the reverse pass removes b first.
        dirs.push_back({dir, name});
        auto child = openCacheDir(dir->Get(), name);
        if (!child) return Fail(child.error());
        TRY(run(std::make_shared<osutil::UniqueFd>(std::move(*child))));
      } else if (S_ISREG(st.st_mode)) {
        if (::unlinkat(dir->Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return Fail(Error::FromErrno("unlinkat", errno));
        }
      }
      // Links, devices, pipes and sockets stay where they are.
    }
    return {};
  }
};

// Removes everything below the open folder `dir`, links as links.
Status emptyTree(int dir) {
  // Here a folder goes as soon as its own contents are gone, so the open handles are those from
  // the top down to the current depth.
  auto names = TRY(listDir(dir));
  for (const auto& [name, type] : names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno("fstatat", errno));
    }
    if (S_ISDIR(st.st_mode)) {
      auto child = TRY(openCacheDir(dir, name));
      TRY(emptyTree(child.Get()));
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno("unlinkat", errno));
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("unlinkat", errno));
    }
  }
  return {};
}

}  // namespace

Status removeTreeNoFollow(std::string_view base, std::string_view name) {
  auto parent = TRY(openProfileRoot(base));
  const std::string n(name);
  struct stat st {};
  // A missing entry is kNotFound, but one that vanishes between this look-up and its removal
  // counts as removed.
  if (::fstatat(parent.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return Fail(Error(err == ENOENT ? Code::kNotFound : Code::kIO, Error::FromErrno("fstatat", err).message));
  }
  if (S_ISDIR(st.st_mode)) {
    auto dir = TRY(openCacheDir(parent.Get(), n));
    TRY(emptyTree(dir.Get()));
    if (::unlinkat(parent.Get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("unlinkat", errno));
    }
    return {};
  }
  if (::unlinkat(parent.Get(), n.c_str(), 0) != 0 && errno != ENOENT) return Fail(Error::FromErrno("unlinkat", errno));
  return {};
}

Result<osutil::UniqueFd> openCacheDir(int parent, std::string_view name) {
  const std::string n(name);
  struct stat entry {};
  if (::fstatat(parent, n.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return Fail(Error(err == ENOENT ? Code::kNotFound : Code::kIO, Error::FromErrno("fstatat", err).message));
  }
  if (!S_ISDIR(entry.st_mode)) return Fail(notDir(name));
  if (openCacheDirTestHook) openCacheDirTestHook(parent, name);
  // O_NOFOLLOW and O_DIRECTORY make the open itself fail if the entry has become a link or a file
  // since fstatat.
  const int fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // ELOOP and ENOTDIR: the entry became a link or a file after the look-up.
    if (err == ELOOP || err == ENOTDIR) return Fail(notDir(name));
    return Fail(Error(err == ENOENT ? Code::kNotFound : Code::kIO, Error::FromErrno("openat", err).message));
  }
  osutil::UniqueFd out(fd);
  struct stat self {};
  if (::fstat(fd, &self) != 0) return Fail(Error::FromErrno("fstat", errno));
  // Device and inode number together identify a folder. Another real folder moved into place
  // passes the flags of openat and is caught by this comparison.
  if (self.st_dev != entry.st_dev || self.st_ino != entry.st_ino) {
    return Fail(Code::kInvalid, fmt::format("目录在打开时被替换：{}", name));
  }
  return out;
}

Result<osutil::UniqueFd> openProfileRoot(std::string_view dir) {
  if (!dir.starts_with('/')) return Fail(Code::kInvalid, "profile 目录必须是绝对路径");
  const std::string clean = config::CleanPath(dir);
  const auto parts = splitOn(clean, '/');
  if (parts.empty()) return Fail(Code::kInvalid, "profile 目录不能是根目录");
  const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail(Error::FromErrno("open", errno));
  osutil::UniqueFd cur(root);
  // For "/a/b", "a" is opened below "/" and "b" below the handle of "a". The parts are views into
  // `clean`, which therefore has to live through the loop.
  for (std::string_view part : parts) {
    auto next = openCacheDir(cur.Get(), part);
    if (!next) return Fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

Status pruneCacheDir(int profile, std::string_view rel) {
  // Every handle on the way stays open until the end: the walk removes
  // through them.
  std::shared_ptr<osutil::UniqueFd> cur;
  int parent = profile;
  for (std::string_view part : splitOn(rel, '/')) {
    auto next = openCacheDir(parent, part);
    if (!next) return Fail(next.error());
    cur = std::make_shared<osutil::UniqueFd>(std::move(*next));
    parent = cur->Get();
  }
  // A `rel` without components would otherwise mean emptying the profile folder itself.
  if (!cur) return Fail(Code::kInvalid, "缓存目录为空");
  Walk walk;
  Status st = walk.run(cur);
  if (!st) return st;
  // One failure does not stop the rest, and the first is kept. A folder that still holds a link is
  // not empty, so its removal fails, and so does that of the noted folders above it.
  for (auto it = walk.dirs.rbegin(); it != walk.dirs.rend(); ++it) {
    if (::unlinkat(it->parent->Get(), it->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      if (st) st = Fail(Error::FromErrno("unlinkat", errno));
    }
  }
  return st;
}

bool profilePortAlive(int profile) {
  struct stat st {};
  if (::fstatat(profile, "DevToolsActivePort", &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kPortFileMax)) return true;
  // O_NONBLOCK keeps the open from hanging should the entry have become a pipe after the look-up.
  const int fd = ::openat(profile, "DevToolsActivePort", O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
  osutil::UniqueFd file(fd);
  // The extra byte shows a file that grew past the limit after fstatat: 4,096 bytes are still
  // parsed, 4,097 count as alive.
  std::string bytes(kPortFileMax + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kPortFileMax) return true;
  bytes.resize(got);
  const std::string_view line = TrimSpace(std::string_view(bytes).substr(0, bytes.find('\n')));
  int port = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
  // The whole trimmed line has to be the number: " 9222 " passes, while "9222x" and an empty line
  // mean no live browser.
  if (ec != std::errc() || end != line.data() + line.size() || port <= 0 || port > 65535) return false;

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return true;
  osutil::UniqueFd sock(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{.fd = s, .events = POLLOUT, .revents = 0};
  if (::poll(&p, 1, kPortProbeMs) <= 0) return false;
  // poll also reports a connection that failed, so SO_ERROR decides whether the port answered.
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Status pruneProfileCacheDirs(const std::string& dir, const std::function<bool(const std::string&)>& alive) {
  // Opened before the liveness checks, so a bad path is an error even when `alive` would say yes.
  auto root = openProfileRoot(dir);
  if (!root) return root.error().code == Code::kNotFound ? Status{} : Fail(root.error());
  if (alive && alive(dir)) return {};
  if (profilePortAlive(root->Get())) return {};
  // A managed browser speaks over its pipe and writes no port file: a
  // process started on the folder is what tells that one still uses it.
  if (!listProfileProcesses(dir).empty()) return {};
  Status first;
  for (std::string_view rel : kProfileCacheDirs) {
    Status st = pruneCacheDir(root->Get(), rel);
    // A cache folder that does not exist is normal. Of the other failures the first is kept, and
    // the remaining folders are still pruned.
    if (!st && st.error().code != Code::kNotFound && first) first = st;
  }
  return first;
}

}  // namespace vesk::browser
