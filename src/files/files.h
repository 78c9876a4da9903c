// The file service's checks that the agent providers share: what kind of
// picture a file holds, and which folders sessions may use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::files {

// The picture type of `bytes`: by their signature (PNG, JPEG, GIF, WebP),
// else by the extension of `name` (".gif", ".jpg", ".jpeg", ".png", ".webp",
// any case); empty when neither fits.
std::string DetectImageMIME(std::string_view bytes, std::string_view name);

// Whether sessions may use `folder`: an absolute path whose real path lies
// under the user's home (or one of `roots`, the granted folders) at least
// three levels below the file system root, is not the home itself, and is
// neither a system folder nor a private folder of the user or an agent
// (~/Library, ~/.ssh, ~/.claude, ...).
bool eligible(std::string_view folder, const std::vector<std::string>& roots = {});

// Whether the folder picker must not show or enter `path`: a system folder,
// a private folder of the user or an agent, or the service's data home
// (the path and its real path are both tested).
bool DirBlocked(std::string_view path);

struct DirEntry {
  std::string name;
  std::string path;
};

// One step of the folder picker.
struct DirList {
  std::string path;    // the listed folder's real path
  std::string home;    // the user's home, real path
  std::string parent;  // "" at the root
  bool eligible = false;
  std::vector<DirEntry> dirs;   // sorted, at most 500
  std::vector<DirEntry> roots;  // the quick roots: "~" and the usual work folders
  bool truncated = false;
};

struct DirFail {
  int status = 0;
  std::string error;
};

// The visible sub-folders of `path` ("", "~" and "~/..." start at the home).
std::variant<DirList, DirFail> ListDirs(std::string_view path);

// Whether the text of `path` must never be shown: secrets by name
// (environment files, private keys, credential files), anything inside a
// private folder of the user or an agent, the data home or a system folder,
// and links that lead there. A relative path cannot be placed and is sealed.
bool Sealed(std::string_view path);

// What a file holds, by its extension, else by its first bytes: "markdown",
// "image", "html", "video", "audio", "document", "text" or "other".
std::string KindOf(std::string_view name, std::string_view head);
// The media type by extension, without parameters; by `kind` when unknown.
std::string MimeOf(std::string_view name, std::string_view kind);

// A file a session may show, found by `Locate`.
struct Located {
  std::string path;  // the real path
  std::string name;
  std::string kind;
  std::string mime;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix ms
  bool environment = false;  // a ".env" file of the session's own folder
  uint64_t dev = 0, ino = 0;
};

// Resolves `asked` (absolute, "~/..." or relative to `workspace`) and checks
// it against the guards: no secret by name or folder, nothing in a private
// or system folder or the data home (as asked and where links lead, except
// the session's own uploads), a
// regular file with a single link. Environment files only inside the
// workspace. Failures carry the status and message to answer.
// `session` names the session whose own uploads may be shown.
std::variant<Located, DirFail> Locate(std::string_view asked, std::string_view workspace, std::string_view session = {});

// Opens a located file again for reading, or -1 when it is no longer the
// same single-linked regular file or has grown past `limit`.
int OpenLocated(const Located& f, int64_t limit);

}  // namespace vesk::files
