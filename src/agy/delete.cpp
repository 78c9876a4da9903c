#include "agy/delete.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "agy/paths.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "osutil/trash.h"

namespace vesk::agy {
namespace {

struct targetSpec {
  std::string subDir;
  std::string name;
};

std::vector<targetSpec> targetsFor(const std::string& id, bool lockHeld) {
  std::vector<targetSpec> t = {
      {"annotations", id + ".pbtxt"}, {"conversations", id + ".meta"}, {"conversations", id + ".pb"}};
  if (!lockHeld) {
    t.push_back({"presence", id + ".lock"});
    for (const char* ext : {".db-wal", ".db-shm", ".db-journal", ".db"}) t.push_back({"conversations", id + ext});
  }
  t.push_back({"brain", id});
  return t;
}

}  // namespace

Result<bool> deleteSessionFilesInHome(const std::string& home, std::string_view sid) {
  if (home.empty()) return false;
  const std::string id(sid);
  char buf[PATH_MAX];
  if (::realpath(home.c_str(), buf) == nullptr) {
    if (errno == ENOENT) return false;
    return std::unexpected(Error::FromErrno("realpath " + home, errno));
  }
  const std::string root(buf);
  bool removed = false;
  for (const targetSpec& t : targetsFor(id, LockHeldIn(root, id))) {
    const std::string folder = root + "/" + t.subDir;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // links are not folders here
    Result<std::string> checked = osutil::SafePathWithinRoot(folder, folder + "/" + t.name);
    if (!checked) {
      if (checked.error().code == Code::kNotFound) continue;
      return std::unexpected(checked.error());
    }
    if (config::DirOf(*checked) != folder || config::CleanPath(*checked) != folder + "/" + t.name)
      return Fail(Code::kPermission, fmt::format("Antigravity 路径校验未通过：{}", osutil::QuotePath(*checked)));
    if (Status st2 = osutil::MoveToTrash(*checked); !st2) return std::unexpected(st2.error());
    removed = true;
  }
  return removed;
}

Result<bool> DeleteLocalSessionFiles(std::string_view raw) {
  const std::string id(jsx::Trim(raw));
  if (!ValidSessionID(id))
    return Fail(Code::kInvalid, fmt::format("无效的 Antigravity 会话编号：{}", osutil::QuotePath(id)));
  std::vector<std::string> homes, keys;
  for (const std::string& h : {IsolatedHome(), Home()}) {
    if (h.empty()) continue;
    const std::string clean = config::CleanPath(h);
    const std::string key = pathDedupKey(clean);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    homes.push_back(clean);
  }
  bool removed = false;
  for (const std::string& h : homes) {
    Result<bool> r = deleteSessionFilesInHome(h, id);
    if (!r) return std::unexpected(r.error());
    removed = removed || *r;
  }
  return removed;
}

}  // namespace vesk::agy
