#include "config/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "base/log.h"
#include "config/testing.h"

namespace vesk::config {
namespace {

std::mutex faultMu;
std::function<int(std::string_view)> faultHook;  // guarded by faultMu

// The injected errno for `step`, or 0.
int injected(std::string_view step) {
  std::function<int(std::string_view)> hook;
  {
    std::lock_guard lock(faultMu);
    hook = faultHook;
  }
  return hook ? hook(step) : 0;
}

Error sysError(std::string_view call, const std::string& path, int err) {
  return Error::FromErrno(fmt::format("{} {}", call, path), err);
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status checkPath(const std::string& path) {
  if (path.empty() || hasNul(path)) return Fail(Code::kInvalid, fmt::format("路径无效：{}", path));
  return {};
}

// Closes the descriptor on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

uint64_t randomNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen() % 10'000'000'000ULL;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes the whole temporary file; the caller removes it on failure.
Status fillTemp(int fd, const std::string& tmp, std::string_view bytes) {
  if (int err = injected("write")) return Fail(sysError("write", tmp, err));
  TRY(writeAll(fd, bytes, tmp));
  // O_CREAT's mode passes through the umask; make the mode exact.
  if (::fchmod(fd, 0600) != 0) return Fail(sysError("fchmod", tmp, errno));
  int err = injected("fsync");
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err != 0) return Fail(sysError("fsync", tmp, err));
  return {};
}

// Locks a new temporary file for its writer; false when the file was
// already removed by the sweep of leftovers (which locks it first).
bool holdTemp(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return true;  // a file system without locks: written unheld
  }
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

}  // namespace

void SetFileFaultForTesting(std::function<int(std::string_view step)> fault) {
  std::lock_guard lock(faultMu);
  faultHook = std::move(fault);
}

Status WriteFile(const std::string& path, std::string_view bytes) {
  TRY(checkPath(path));
  const std::string dir = DirOf(path);
  const std::string prefix = (dir == "/" ? "/" : dir + "/") + "." + std::string(BaseOf(path)) + ".";

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = prefix + std::to_string(randomNumber());
    int err = injected("open");
    if (err == 0) {
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) err = errno;
    }
    if (fd < 0 && err != EEXIST) return Fail(sysError("open", tmp, err));
    // Held until the rename, so the start-up sweep of leftovers never takes
    // a file being written. One the sweep removed before we got the lock is
    // given up for a new name.
    if (fd >= 0 && !holdTemp(fd)) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return Fail(sysError("open", tmp, EEXIST));

  Fd file(fd);
  auto failed = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto st = fillTemp(file.get(), tmp, bytes); !st) return failed(st.error());
  if (int err = injected("rename")) return failed(sysError("rename", path, err));
  if (auto st = AtomicRename(tmp, path); !st) return failed(st.error());
  // The bytes are on disk (fsync above); closing only lets the lock go.
  file.Close();

  // The rename is durable only once the folder's entry is on disk.
  int err = injected("fsyncdir");
  if (err == 0) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) {
      err = errno;
    } else if (::fsync(d.get()) != 0 && errno != EINVAL) {
      err = errno;  // EINVAL: the file system cannot sync folders
    }
  }
  // The new file is in place and complete; only its durability is in doubt,
  // so the write stands and the doubt is logged.
  if (err != 0) Logf("{}", sysError("fsync", dir, err).message);
  return {};
}

bool IsLeftoverTempName(std::string_view name) {
  // "." + a name of at least one character + "." + the random number.
  if (name.size() < 4 || name.front() != '.') return false;
  const size_t dot = name.rfind('.');
  if (dot <= 1 || dot + 1 == name.size() || name.size() - dot - 1 > 10) return false;
  for (char c : name.substr(dot + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

int RemoveUnheld(const std::string& dir, const std::function<bool(std::string_view name)>& match) {
  std::error_code ec;
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (match(name)) found.push_back(std::move(name));
  }
  int removed = 0;
  for (const std::string& name : found) {
    const std::string path = dir + "/" + name;
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat held, named;
    if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A writer holds its file locked from creation to rename; a lock we
    // cannot take, or cannot even ask for, leaves the file alone.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file of that name (not replaced meanwhile)?
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

int RemoveLeftoverTemps(const std::string& dir) {
  const int removed = RemoveUnheld(dir, IsLeftoverTempName);
  if (removed > 0) Logf("已清理 {} 个未写完的临时文件：{}", removed, dir);
  return removed;
}

Status AppendRecord(const std::string& path, std::string_view record, AppendOptions opt) {
  TRY(checkPath(path));
  std::string line(record);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | (opt.create ? O_CREAT : 0);
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) {
    if (errno == EISDIR) return Fail(Code::kInvalid, "目标路径是目录");
    return Fail(sysError("open", path, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("fstat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(Code::kInvalid, "目标路径是目录");
  const off_t before = st.st_size;
  if (before > 0) {
    // A record torn by a crash or a full disk must not swallow this one.
    char last = 0;
    ssize_t n = ::pread(fd.get(), &last, 1, before - 1);
    if (n < 0) return Fail(sysError("pread", path, errno));
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  int err = injected("append");
  std::string_view rest = line;
  while (err == 0 && !rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else if (n == 0) err = EIO;
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && opt.sync && ::fsync(fd.get()) != 0) err = errno;
  if (err != 0) {
    // Cut back what part of the record got in; the file is as it was.
    if (::ftruncate(fd.get(), before) != 0)
      Logf("{}", sysError("ftruncate", path, errno).message);
    return Fail(sysError(rest.empty() ? "fsync" : "write", path, err));
  }
  return {};
}

Status AtomicRename(const std::string& from, const std::string& to) {
  TRY(checkPath(from));
  TRY(checkPath(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(sysError("rename", to, errno));
  return {};
}

Status ProtectPath(const std::string& path) {
  TRY(checkPath(path));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if ((st.st_mode & 07777) == mode) return {};
  if (::chmod(path.c_str(), mode) != 0) return Fail(sysError("chmod", path, errno));
  return {};
}

Status MakeDirs(const std::string& path) {
  TRY(checkPath(path));
  // Create from the outermost missing folder inwards.
  std::vector<std::string> missing;
  std::string cur = path;
  while (true) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(sysError("mkdir", cur, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return Fail(sysError("stat", cur, errno));
    missing.push_back(cur);
    std::string parent = DirOf(cur);
    if (parent == cur || parent == "." || parent == "/") break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", *it, errno));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  TRY(checkPath(path));
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> KeepAside(const std::string& path) {
  TRY(checkPath(path));
  std::string aside = fmt::format("{}.corrupt-{}", path, nowMs());
  // A hard link keeps the exact bytes even when we cannot read them.
  if (::link(path.c_str(), aside.c_str()) != 0) {
    int linkErr = errno;
    if (linkErr == ENOENT) return Fail(sysError("link", path, linkErr));
    auto bytes = ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    if (auto st = WriteFile(aside, *bytes); !st) return Fail(st.error());
  }
  (void)ProtectPath(aside);
  Logf("{} 无法读取或解析，原文件已另存为 {}", BaseOf(path), aside);
  return aside;
}

void UseOwnerOnlyUmask() { ::umask(077); }

std::string SQLiteReadOnlyURI(std::string_view path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(std::string(path), ec).lexically_normal().string();
  if (ec || abs.empty()) abs = CleanPath(path);
  std::string esc;
  for (char c : abs) {
    if (c == '\\') esc += '/';
    else if (c == '%') esc += "%25";
    else if (c == '?') esc += "%3f";
    else if (c == '#') esc += "%23";
    else esc += c;
  }
  return (esc.starts_with("/") ? "file:" : "file:///") + esc + "?mode=ro";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".."
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

Status CheckRoom(const std::string& dir, std::initializer_list<int64_t> sizes) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0 || v.f_frsize == 0) return {};
  const int64_t block = static_cast<int64_t>(v.f_frsize);
  int64_t need = 0;
  for (int64_t size : sizes) need += (std::max<int64_t>(size, 1) + block - 1) / block * block;
  if (static_cast<int64_t>(v.f_bavail) * block >= need) return {};
  return Fail(Error::FromErrno(fmt::format("room for {} bytes in {}", need, dir), ENOSPC));
}

}  // namespace vesk::config
