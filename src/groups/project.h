// The default group of a session that arrives without one, named after its
// workspace folder.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace vesk::groups {

// The cleaned folder name of the workspace, or empty when the folder is too
// general to stand for a project (a root, the home, a temporary or system
// folder) or the name cleans to nothing.
std::string ProjectGroupFromWorkspace(std::string_view workspace);

// The pieces below are exposed so that tests can fix the home, the temporary
// folder and the operating system ("windows", "darwin", "linux").

std::string projectGroupFromWorkspaceFor(std::string_view workspace, std::string_view home,
                                         std::string_view temp, std::string_view system);

struct CleanPath {
  std::string path;      // "/" form: C:/a/b, //server/share/dir or /a/b
  bool windows = false;  // a drive or share form
  bool usable = false;
};
CleanPath cleanAbsWorkspacePath(std::string_view path);

std::string compareWorkspaceKey(std::string_view cleaned, bool windows, std::string_view system);
std::unordered_set<std::string> buildBlockedWorkspaceSet(std::string_view home,
                                                         std::string_view temp,
                                                         std::string_view system);
bool isGenericSystemRootDir(std::string_view cleaned, bool windows);
std::string cleanDerivedGroupName(std::string_view name);

}  // namespace vesk::groups
