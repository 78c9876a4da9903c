/*
 * Turns a suggested name into one the file system takes, and moves a finished download to its
 * final name. A download first gets a name from DownloadFileName and FreeName, then a hidden part
 * file from ReservePartFile, and at the end PlaceDownload moves that part file into place. No
 * state is kept between the calls, so the name found free at the start is tested again by the move
 * itself. Failures come back as an empty optional.
 */
#include "view/downloads.h"

#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/env.h"

namespace vesk::desktop::view {
namespace {

// Numbers 0 to 9999 are tried, which makes 10,000 candidate names.
constexpr int kMaxNumber = 9999;
// A file name's bytes, with room left under NAME_MAX (255) for " (10000)".
constexpr size_t kMaxNameBytes = 240;
constexpr size_t kMaxExtensionBytes = 32;

// At most `limit` bytes of `text`, never cutting a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // `text[end]` is the first byte to be dropped. While it is a continuation byte the cut would
  // split a character, so it moves back. With three-byte characters and a limit of 235, byte 235
  // is the second of its character and the cut falls to 234.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A name the file system takes: the stem shortened, its extension kept.
std::string Shortened(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  size_t dot = name.find_last_of('.');
  std::string_view ext;
  // The length counts the dot. A leading dot starts a hidden name rather than an extension, and a
  // tail of more than 32 bytes is treated as part of the stem, so it can be cut too.
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // The cut may leave a blank at the stem's end, hence the trim after it.
  return TrimSpace(CutUtf8(stem, kMaxNameBytes - ext.size())) + std::string(ext);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& folder, std::string_view name) {
  return folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
}

bool Exists(const std::string& path) {
  struct stat st {};
  // `lstat` makes a dangling symbolic link count as existing. An error other than ENOENT counts as
  // existing too, so a name that can't be checked isn't offered.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Moves without ever replacing: a rename that refuses an existing target, or
// on file systems without one a hard link and the removal of the old name.
bool MoveNoReplace(const std::string& from, const std::string& to, int& err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  err = errno;
  // These two errors mean the flag isn't supported here; others, such as EEXIST, are real answers.
  // `link` also fails with EEXIST on a taken name, so callers see the same error on both ways.
  if (err != EINVAL && err != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

std::string DownloadFileName(std::string_view suggested) {
  size_t slash = suggested.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string name;
  // Bytes from 0x80 up pass, which keeps UTF-8 characters whole.
  for (char c : last)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name += c;
  name = Shortened(TrimSpace(name));
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

std::string NumberedName(std::string_view name, int n) {
  if (n <= 0) return std::string(name);
  size_t dot = name.find_last_of('.');
  // Without an extension the number goes to the very end, as in ".bashrc (1)".
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  return std::string(name.substr(0, dot)) + " (" + std::to_string(n) + ")" + std::string(name.substr(dot));
}

std::string FreeName(const std::string& folder, std::string_view name) {
  for (int n = 0; n <= kMaxNumber; ++n) {
    std::string candidate = NumberedName(name, n);
    if (!Exists(Join(folder, candidate))) return candidate;
  }
  return NumberedName(name, kMaxNumber + 1);
}

std::string DownloadFolder() {
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::string folder = xdg && *xdg ? xdg : g_get_home_dir();
  EnsureDirectory(folder);
  return folder;
}

std::optional<std::string> ReservePartFile(const std::string& target) {
  std::random_device rd;
  for (int i = 0; i < 16; ++i) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rd()));
    // The part file lies in the target's own folder, so the final rename or link stays within one
    // file system.
    std::string part = Join(FolderOf(target), std::string(".vesk-download-") + hex + ".part");
    // The umask gives the finished file the modes of any other new file.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      ::close(fd);
      return part;
    }
    // Only a name clash is worth another random name; other errors end the attempt.
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

std::optional<std::string> PlaceDownload(const std::string& part, const std::string& target, bool replace) {
  if (replace) {
    if (::rename(part.c_str(), target.c_str()) == 0) return target;
  } else {
    std::string folder = FolderOf(target), name = BaseOf(target);
    for (int n = 0; n <= kMaxNumber; ++n) {
      std::string candidate = Join(folder, NumberedName(name, n));
      int err = 0;
      if (MoveNoReplace(part, candidate, err)) return candidate;
      // Only a taken name leads on to the next number. A target "keep (2).txt" taken meanwhile
      // becomes "keep (2) (1).txt".
      if (err != EEXIST) break;
    }
  }
  ::unlink(part.c_str());
  return std::nullopt;
}

}  // namespace vesk::desktop::view
