// The system's rules for its own files: owner-only protection (files 0600,
// folders 0700) and atomic replacement, so that a crash leaves either the
// old or the new file and never a half-written one.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::config {

// The store writer: writes `bytes` to a new owner-only temporary file in the
// target's folder (".<name>.<random>"), flushes it to disk, renames it over
// `path` and flushes the folder (a failure of that last flush is logged, not
// returned: the new file is already in place). On any other failure the
// temporary file is removed and the target is untouched. A path holding a NUL
// byte is refused. The temporary file is locked (`flock`) from its creation
// to the rename, which tells the sweep below that it is being written.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view bytes);

// Whether a file name has the form of `WriteFile`'s temporary files.
bool IsLeftoverTempName(std::string_view name);

// Removes the regular files directly in `dir` whose names `match` and that
// no process holds locked; answers how many went. A file that cannot be
// opened or locked stays.
int RemoveUnheld(const std::string& dir, const std::function<bool(std::string_view name)>& match);

// `RemoveUnheld` of `WriteFile`'s temporary files, which a writer killed
// between creating one and renaming it leaves behind. Logs what it removed.
int RemoveLeftoverTemps(const std::string& dir);

struct AppendOptions {
  bool create = false;  // make a missing file (owner-only); else it must exist
  bool sync = true;     // flush the file to disk before answering
};

// Appends `record` as one line ("\n" added when it has none) to a log file of
// records. When the file does not end in a line feed (a record torn by a
// crash) one goes first, so the new record starts a line of its own; a failed
// or short write cuts the file back to its old length, so a full disk never
// leaves half a record. A folder answers `Code::kInvalid` "目标路径是目录".
[[nodiscard]] Status AppendRecord(const std::string& path, std::string_view record, AppendOptions opt = {});

// Whether the disk of `dir` has room for new copies of files of these sizes
// (each in whole blocks) side by side; `Code::kNoSpace`, naming ENOSPC, when
// it has not. A disk that cannot be examined counts as having room: the
// writes then answer for themselves.
[[nodiscard]] Status CheckRoom(const std::string& dir, std::initializer_list<int64_t> sizes);

// Moves `from` over `to`, replacing an existing target atomically.
[[nodiscard]] Status AtomicRename(const std::string& from, const std::string& to);

// Restricts an existing file to mode 0600 or a folder to mode 0700. A path
// that cannot be examined returns that error and changes nothing.
[[nodiscard]] Status ProtectPath(const std::string& path);

// Creates `path` and its missing parents as owner-only folders (0700).
// Existing folders keep their mode.
[[nodiscard]] Status MakeDirs(const std::string& path);

// Reads a whole file; a missing file fails with `Code::kNotFound`.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Keeps the current bytes of `path` beside it as `<path>.corrupt-<unix ms>`
// (an owner-only copy) and returns that path; used before replacing a file
// that could not be read or decoded. Logs one line.
[[nodiscard]] Result<std::string> KeepAside(const std::string& path);

// Sets the process umask to 077, so everything the service creates is
// owner-only.
void UseOwnerOnlyUmask();

// Lexical cleaning of a POSIX path: repeated separators joined, "." and ".."
// resolved, no trailing separator ("" gives ".").
std::string CleanPath(std::string_view path);

// `path` made absolute as a read-only SQLite "file:" URI, with the bytes a URI
// gives meaning to (%, ?, #) escaped, so a folder named "a?b" opens that file.
std::string SQLiteReadOnlyURI(std::string_view path);

// The folder part of a "/"-separated path as it stands (not cleaned): what
// comes before the last separator, "/" when that is the first character, "."
// when there is none ("a/b/" gives "a/b").
std::string DirOf(std::string_view path);

// What comes after the last separator, the whole path when there is none
// ("" for a path that ends in one). A view into `path`.
std::string_view BaseOf(std::string_view path);

}  // namespace vesk::config
