// Deleting a session's own files: its transcript and the folder named by
// its id, in every workspace folder of the home's `projects`, moved to the
// trash and never through a link.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/provider.h"
#include "codebuddy/home.h"
#include "codebuddy/provider.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "osutil/trash.h"
#include "transcript/transcript.h"

namespace vesk::codebuddy {

Result<bool> DeleteLocalSessionFiles(std::string_view raw, std::string_view workspace) {
  const std::string id(jsx::Trim(raw));
  if (!agent::ValidSessionID(id))
    return Fail(Code::kInvalid, fmt::format("无效的 WorkBuddy 会话编号：{}", osutil::QuotePath(id)));
  // Where `RecordFile` and discovery look: with another agent's folders
  // moved for a test, `ProjectsRoot` is empty, yet the transcript is here.
  const std::string home = Home();
  if (home.empty()) return false;
  const std::string projects = home + "/projects";
  char buf[PATH_MAX];
  if (::realpath(projects.c_str(), buf) == nullptr) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::FromErrno("realpath " + projects, errno));
  }
  const std::string root(buf);

  std::vector<std::string> folders;
  auto add = [&](const std::string& name) {
    const std::string dir = root + "/" + name;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // a link is no folder here
    if (std::ranges::find(folders, dir) == folders.end()) folders.push_back(dir);
  };
  if (!jsx::Trim(workspace).empty()) add(transcript::EncodeDir(jsx::Trim(workspace)));
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!n.starts_with(".")) names.push_back(std::move(n));
  }
  std::ranges::sort(names);
  for (const std::string& n : names) add(n);

  bool removed = false;
  for (const std::string& dir : folders) {
    for (const std::string& name : {id, id + ".jsonl"}) {
      Result<std::string> checked = osutil::SafePathWithinRoot(root, dir + "/" + name);
      if (!checked) {
        if (checked.error().code == Code::kNotFound) continue;
        return std::unexpected(checked.error());
      }
      const std::string clean = config::CleanPath(*checked);
      if (config::BaseOf(clean) != name || config::DirOf(config::DirOf(clean)) != root)
        return Fail(Code::kPermission,
                    fmt::format("WorkBuddy 路径深度或文件名校验未通过：{}", osutil::QuotePath(*checked)));
      if (Status st = osutil::MoveToTrash(*checked); !st) return std::unexpected(st.error());
      removed = true;
    }
  }
  ForgetRecordFile(id);
  return removed;
}

}  // namespace vesk::codebuddy
