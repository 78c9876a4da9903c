// The file service's checks that the agent providers share: what kind of
// picture a file holds, and which folders sessions may use.
#pragma once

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

}  // namespace vesk::files
