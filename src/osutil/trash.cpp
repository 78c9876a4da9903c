/*
 * Moves files into a trash folder by renaming, and checks that a path lies inside a root.
 * MoveToTrash sends a path either to the folder in VESK_TRASH_DIR or to the freedesktop.org
 * layout. Both routes open the source's parent and the destination first, rename relative to those
 * descriptors, and try new names until one is free. Nothing is copied, so a move needs both ends
 * on one file system. A source already gone from its folder counts as success. SafePathWithinRoot
 * stands apart: the move functions do not call it.
 */
#include "osutil/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/strings.h"
#include "osutil/fileutil.h"
#include "osutil/process.h"
#include "osutil/unique_fd.h"

namespace vesk::osutil {
namespace {

// Lexical clean of an absolute path: no empty or "." elements, no trailing
// slash. ".." is kept as it stands (callers refuse or resolve it).
std::string cleanAbs(std::string_view p) {
  // "/a//./b/" becomes "/a/b" and an empty path becomes "/". A relative path would gain a leading
  // slash too, so absolute() puts the working directory in front first.
  std::string out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (!el.empty() && el != ".") {
      out += '/';
      out += el;
    }
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

Result<std::string> absolute(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanAbs(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::FromErrno("getcwd", errno));
  return cleanAbs(std::string(buf) + "/" + std::string(p));
}

// Expects a path from cleanAbs: "/a/b" gives "/a", and both "/a" and "/" give "/".
std::string dirOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string baseOf(const std::string& clean) {
  if (clean == "/") return "/";
  return clean.substr(clean.rfind('/') + 1);
}

Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(Error::FromErrno("realpath", errno));
  return std::string(buf);
}

// Climbs until it meets an existing folder, then creates the missing levels on the way back. A
// link to a folder is accepted, since stat follows links.
Status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  if (dir != "/") TRY(mkdirAll(dirOf(cleanAbs(dir)), mode));
  // EEXIST is fine here: another process may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", errno));
  return {};
}

Result<UniqueFd> openDir(const std::string& dir) {
  // O_NOFOLLOW: the folder we checked is the one we move from, even when
  // someone swaps its last element for a link meanwhile.
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + dir, errno));
  return UniqueFd(fd);
}

// Renames without ever replacing an existing entry. EEXIST tells the caller
// the name is taken.
int renameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  // The kernel checks and renames in one step here, so no other process can take the name in
  // between.
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // A file system without RENAME_NOREPLACE: check, then rename.
  struct stat st;
  // Not following links makes a dangling link count as a taken name as well.
  if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
  return errno;
}

std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string homeTrash() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and the default below the home folder is used instead.
  std::string base = (xdg != nullptr && *xdg == '/') ? std::string(xdg) : homeDir() + "/.local/share";
  return cleanAbs(base + "/Trash");
}

// The top folder of the file system that holds `dir`.
Result<std::string> mountTop(const std::string& dir, dev_t dev) {
  // Climbs while the parent is on the same device. For "/mnt/usb/a" on its own file system it
  // stops at "/mnt/usb", because "/mnt" has another device number. `dir` itself must be on `dev`.
  std::string cur = dir;
  while (cur != "/") {
    std::string up = dirOf(cur);
    struct stat st;
    if (::stat(up.c_str(), &st) != 0) return Fail(Error::FromErrno("stat", errno));
    if (st.st_dev != dev) break;
    cur = up;
  }
  return cur;
}

// Works byte by byte and keeps slashes: "a b/é" in UTF-8 becomes "a%20b/%C3%A9".
std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Only the last dot counts: "x.tar.gz" splits into "x.tar" and ".gz". A folder name stays whole,
// so a number goes after "v1.2" and not inside it.
std::pair<std::string, std::string> splitExt(const std::string& name, bool isDir) {
  if (isDir) return {name, ""};
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// The freedesktop.org trash: the home trash when the file lives on its file
// system, else "<top>/.Trash-<uid>" of the file's own file system.
Status moveToSystemTrash(const std::string& path) {
  std::string parent = dirOf(path);
  std::string name = baseOf(path);
  UniqueFd parentFd = TRY(openDir(parent));
  struct stat src;
  if (::fstatat(parentFd.Get(), name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("lstat", errno));
  }

  std::string trash = homeTrash();
  // The home trash has to exist before its device can be compared, so it is created even when the
  // file ends up in another trash.
  TRY(mkdirAll(trash, 0700));
  std::string infoPath = path;
  struct stat tst;
  if (::stat(trash.c_str(), &tst) != 0) return Fail(Error::FromErrno("stat", errno));
  // A rename cannot cross file systems, so a file elsewhere needs a trash on its own one.
  if (tst.st_dev != src.st_dev) {
    std::string top = TRY(mountTop(parent, src.st_dev));
    trash = cleanAbs(top + "/.Trash-" + std::to_string(::getuid()));
    if (::mkdir(trash.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", errno));
    struct stat own;
    // EEXIST above says only that something has this name. It must be a real folder of this user,
    // not a link or another user's folder; lstat makes a link show as itself.
    if (::lstat(trash.c_str(), &own) != 0) return Fail(Error::FromErrno("lstat", errno));
    if (!S_ISDIR(own.st_mode) || own.st_uid != ::getuid())
      return Fail(Code::kPermission, "废纸篓目录不可用：" + QuotePath(trash));
    // The record in this trash is relative to the top folder: with top "/mnt/usb",
    // "/mnt/usb/a/b.txt" is stored as "a/b.txt". The home trash stores the absolute path.
    infoPath = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
  }
  TRY(mkdirAll(trash + "/files", 0700));
  TRY(mkdirAll(trash + "/info", 0700));
  UniqueFd filesFd = TRY(openDir(trash + "/files"));
  int infoRaw = ::open((trash + "/info").c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (infoRaw < 0) return Fail(Error::FromErrno("open", errno));
  UniqueFd infoFd(infoRaw);

  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string info = "[Trash Info]\nPath=" + percentEncode(infoPath) + "\nDeletionDate=" + date + "\n";

  auto [stem, ext] = splitExt(name, S_ISDIR(src.st_mode));
  for (int n = 1; n <= 10000; ++n) {
    // "a.txt" is tried as it is, then as "a.2.txt", "a.3.txt" and so on. The record's Path keeps
    // the original name whatever number is used.
    std::string cand = n == 1 ? name : stem + "." + std::to_string(n) + ext;
    std::string infoName = cand + ".trashinfo";
    // The info file reserves the name; it is written before the move so that
    // a trashed file always has its record.
    int fd = ::openat(infoFd.Get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      // O_EXCL lets only one process create the record, so EEXIST means the name belongs to
      // someone else.
      if (errno == EEXIST) continue;
      return Fail(Error::FromErrno("open trashinfo", errno));
    }
    UniqueFd infoFile(fd);
    Status wrote = WriteAll(fd, info);
    infoFile.Reset();
    // A partly written record must not stay behind without a file, so it is removed before the
    // error is returned.
    if (!wrote) {
      ::unlinkat(infoFd.Get(), infoName.c_str(), 0);
      return wrote;
    }
    // The error comes back as a value because the unlinkat below may change errno.
    int err = renameNoReplace(parentFd.Get(), name, filesFd.Get(), cand);
    if (err == 0) return {};
    ::unlinkat(infoFd.Get(), infoName.c_str(), 0);
    // The files folder can hold a name that has no record. The reservation has been taken back by
    // now, so the next number is tried.
    if (err == EEXIST) continue;
    if (err == ENOENT) return {};  // gone meanwhile
    return Fail(Error::FromErrno("rename", err));
  }
  return Fail(Code::kExists, "废纸篓中同名文件过多，无法生成唯一名称：" + QuotePath(name));
}

// Needs i < s.size(), and sets *len only on success. For the bytes C3 A9 the lead byte gives a
// length of 2, and A9 has the continuation bits.
bool validUtf8At(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
  *len = n;
  return true;
}

}  // namespace

// Keeps a path on one line and its ends visible in a message. Valid UTF-8 stays readable, while a
// stray byte such as 0xff becomes \xff.
std::string QuotePath(std::string_view p) {
  std::string out = "\"";
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    switch (c) {
      // `continue` belongs to the for loop, so an escaped character skips the byte handling after
      // the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (size_t len = 0; validUtf8At(p, i, &len)) {
      out.append(p.substr(i, len));
      // The loop's own ++i steps over the last byte of the character.
      i += len - 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Returns the resolved path of an existing target strictly below the root, or an error. The root
// may be relative or a link; the target must be absolute and must not itself be a link.
Result<std::string> SafePathWithinRoot(std::string_view rootIn, std::string_view targetIn) {
  std::string_view root = TrimSpace(rootIn);
  std::string_view target = TrimSpace(targetIn);
  if (root.empty() || target.empty()) return Fail(Code::kInvalid, "根目录或目标路径不能为空");
  if (target.front() != '/') return Fail(Code::kPermission, "拒绝非绝对路径：" + QuotePath(target));
  for (size_t i = 0; i <= target.size();) {
    // A backslash also separates elements here, so "/a\..\b" is refused. Only an exact ".."
    // counts; "..x" passes.
    size_t j = target.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = target.size();
    if (target.substr(i, j - i) == "..")
      return Fail(Code::kPermission, "拒绝包含上级目录穿越的路径：" + QuotePath(target));
    i = j + 1;
  }
  std::string rootAbs = TRY(absolute(root));
  std::string realRoot = TRY(realPath(rootAbs));

  std::string clean = cleanAbs(target);
  struct stat st;
  if (::lstat(clean.c_str(), &st) != 0) return Fail(Error::FromErrno("lstat", errno));
  if (S_ISLNK(st.st_mode)) return Fail(Code::kPermission, "拒绝移除符号链接目标：" + QuotePath(target));
  if (clean == "/") return Fail(Code::kPermission, "目标路径超出允许根目录围栏：" + QuotePath(target));

  std::string realParent = TRY(realPath(dirOf(clean)));
  std::string realTarget = TRY(realPath(clean));
  // Links among the parent folders are allowed, since both sides resolve them. The two differ when
  // the last element resolves elsewhere, for instance if it became a link after the lstat above.
  std::string joined = (realParent == "/" ? "" : realParent) + "/" + baseOf(clean);
  if (joined != realTarget) return Fail(Code::kPermission, "目标路径规范化不一致：" + QuotePath(target));

  // The closing slash matters: for root "/data" the prefix "/data/" keeps out "/database/x", and
  // the length test refuses "/data" itself.
  std::string prefix = realRoot == "/" ? "/" : realRoot + "/";
  if (realTarget.size() <= prefix.size() || realTarget.compare(0, prefix.size(), prefix) != 0)
    return Fail(Code::kPermission, "目标路径超出允许根目录围栏：" + QuotePath(target));
  return realTarget;
}

// Returns the new path, or an empty string when the source is not in its folder. `clock` goes into
// the file name as given, so it must not contain a slash. The folder is created even if there
// turns out to be nothing to move.
Result<std::string> MoveToDirUniqueAt(std::string_view sourceIn, std::string_view folderIn,
                                      std::string_view clock) {
  std::string folder = TRY(absolute(folderIn));
  TRY(mkdirAll(folder, 0700));
  // The last element as written: "a/." names no file of its own.
  std::string_view raw = sourceIn;
  while (raw.size() > 1 && raw.back() == '/') raw.remove_suffix(1);
  std::string_view rawName = raw.substr(raw.rfind('/') == std::string_view::npos ? 0 : raw.rfind('/') + 1);
  // This has to look at the raw text, because absolute() would clean "a/." into "a" and move the
  // whole folder.
  if (rawName.empty() || rawName == "." || rawName == ".." || raw == "/")
    return Fail(Code::kInvalid, "文件名无效：" + QuotePath(sourceIn));
  std::string source = TRY(absolute(sourceIn));
  std::string name = baseOf(source);

  UniqueFd parentFd = TRY(openDir(dirOf(source)));
  struct stat st;
  if (::fstatat(parentFd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::string();
    return Fail(Error::FromErrno("lstat", errno));
  }
  UniqueFd folderFd = TRY(openDir(folder));
  std::string dir = folder == "/" ? "" : folder;

  int err = renameNoReplace(parentFd.Get(), name, folderFd.Get(), name);
  if (err == 0) return dir + "/" + name;
  if (err != EEXIST) return Fail(Error::FromErrno("rename", err));

  auto [stem, ext] = splitExt(name, S_ISDIR(st.st_mode));
  for (int n = 0; n < 1000; ++n) {
    // With clock "14-05-09" a second "a.txt" becomes "a 14-05-09.txt", then "a 14-05-09-1.txt", up
    // to "-999".
    std::string cand = stem + " " + std::string(clock);
    if (n > 0) cand += "-" + std::to_string(n);
    cand += ext;
    struct stat taken;
    // errno is read only when fstatat failed. Any failure other than ENOENT leaves it unclear
    // whether the name is free, so the next one is tried.
    if (::fstatat(folderFd.Get(), cand.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    err = renameNoReplace(parentFd.Get(), name, folderFd.Get(), cand);
    if (err == 0) return dir + "/" + cand;
    if (err != EEXIST) return Fail(Error::FromErrno("rename", err));
  }
  return Fail(Code::kExists, "废纸篓中同名文件过多，无法生成唯一名称：" + QuotePath(name));
}

Result<std::string> MoveToDirUnique(std::string_view source, std::string_view folder) {
  return MoveToDirUniqueAt(source, folder, clockNow());
}

Status MoveToTrash(std::string_view pathIn) {
  std::string_view trimmed = TrimSpace(pathIn);
  if (trimmed.empty()) return Fail(Code::kInvalid, "移入废纸篓的路径不能为空");
  std::string path = TRY(absolute(trimmed));
  struct stat st;
  // lstat looks at the entry itself, so a dangling link is still found and moved as a link.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("lstat", errno));
  }
  const char* dir = std::getenv("VESK_TRASH_DIR");
  if (dir != nullptr && !TrimSpace(dir).empty()) {
    // This route writes no .trashinfo record, and the new path is dropped because the caller only
    // gets a status.
    TRY(MoveToDirUnique(path, TrimSpace(dir)));
    return {};
  }
  return moveToSystemTrash(path);
}

}  // namespace vesk::osutil
