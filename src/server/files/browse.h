// The files pane's routes: a session's project tree with its edited files,
// the recent project folders and files across sessions, browsing and
// opening below a recent project or a granted folder, and the granted
// folders themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

class Routes;

struct RecentProjectItem {
  std::string id, name, path;
  int activeCount = 0;
  int64_t lastAt = 0;
};
struct RecentFileItem {
  std::string path, name, project, sessionId;
  int64_t modified = 0;
  bool edited = false;
  std::string kind;
};

// "proj-" and the first 8 bytes of the SHA-256 of the real path, in hex.
// Linux names are case-sensitive: the path is hashed as it is.
std::string projectRootID(std::string_view path);

void InstallBrowseRoutes(Routes& r);

}  // namespace vesk::server
