// The folder picker's listing: one folder's visible sub-folders, its parent
// and the quick roots below the home.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "config/config.h"
#include "files/files.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxDirs = 500;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Folders of a home that hold media or system data rather than projects.
constexpr std::array<std::string_view, 23> kHomeNoise = {
    "applications", "movies",    "music",      "pictures",  "public",       "appdata",
    "3d objects",   "contacts",  "favorites",  "links",     "saved games",  "searches",
    "videos",       "sendto",    "nethood",    "printhood", "recent",       "start menu",
    "templates",    "cookies",   "application data", "local settings", "my documents"};
constexpr std::array<std::string_view, 10> kBundles = {".app",    ".bundle",        ".framework", ".kext",
                                                       ".pkg",    ".plugin",        ".photoslibrary",
                                                       ".xcodeproj", ".xcworkspace", ".xpc"};

int homeRank(std::string_view lowerName) {
  constexpr std::array<std::string_view, 7> ranked = {"code", "projects", "developer", "workspace",
                                                      "desktop", "documents", "downloads"};
  for (size_t i = 0; i < ranked.size(); ++i)
    if (ranked[i] == lowerName) return static_cast<int>(i) + 1;
  return 1000;
}

std::string dirHome() {
  std::string home = config::UserHome();
  std::error_code ec;
  auto real = fs::canonical(home, ec);
  return ec ? fs::path(home).lexically_normal().string() : real.string();
}

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

bool permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::vector<DirEntry> quickRoots(const std::string& home) {
  std::vector<DirEntry> roots = {{"~", home}};
  std::vector<std::string> seen = {lower(home)};
  const std::vector<std::vector<std::string_view>> groups = {
      {"Desktop"}, {"code", "Code"}, {"Projects", "projects"}, {"Developer"},
      {"workspace", "Workspace"}, {"Documents"}, {"Downloads"}};
  for (const auto& group : groups) {
    for (std::string_view name : group) {
      std::error_code ec;
      auto real = fs::canonical(join(home, name), ec);
      if (ec || real.empty() || DirBlocked(real.string()) || !fs::is_directory(real, ec)) continue;
      std::string key = lower(real.string());
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
        roots.push_back({real.filename().string(), real.string()});
        seen.push_back(std::move(key));
      }
      break;
    }
  }
  return roots;
}

}  // namespace

std::variant<DirList, DirFail> ListDirs(std::string_view pathIn) {
  const std::string home = dirHome();
  std::string_view trimmed = pathIn;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.size() > kMaxPath) return DirFail{400, "目录路径过长"};
  if (trimmed.find('\0') != std::string_view::npos) return DirFail{400, "目录路径无效"};
  std::string path;
  if (trimmed.empty() || trimmed == "~") path = home;
  else if (trimmed.starts_with("~/")) path = join(home, trimmed.substr(2));
  else if (trimmed.front() == '/') path = std::string(trimmed);
  else return DirFail{400, "请输入完整目录路径"};

  path = fs::path(path).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (DirBlocked(path)) return DirFail{403, "这类目录不能远程浏览"};
  std::error_code ec;
  fs::path realPath = fs::canonical(path, ec);
  if (ec) return permission(ec) ? DirFail{403, "没有权限访问这个目录"} : DirFail{404, "目录不存在"};
  const std::string real = realPath.string();
  if (DirBlocked(real)) return DirFail{403, "这类目录不能远程浏览"};
  if (!fs::is_directory(realPath, ec)) return DirFail{400, "这不是一个目录"};

  fs::directory_iterator it(realPath, ec);
  if (ec) return permission(ec) ? DirFail{403, "没有权限访问这个目录"} : DirFail{500, "无法读取目录"};
  const bool atHome = real == home;
  std::vector<DirEntry> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;
    const std::string low = lower(name);
    if (atHome && oneOf(kHomeNoise, low)) continue;
    if (size_t dot = low.rfind('.'); dot != std::string::npos && oneOf(kBundles, std::string_view(low).substr(dot)))
      continue;
    std::error_code ec2;
    if (!fs::is_directory(it->path(), ec2)) continue;  // follows links
    const std::string child = join(real, name);
    auto childReal = fs::canonical(child, ec2);
    if (ec2 || childReal.empty() || DirBlocked(child) || DirBlocked(childReal.string())) continue;
    dirs.push_back({std::move(name), child});
  }
  std::sort(dirs.begin(), dirs.end(), [&](const DirEntry& a, const DirEntry& b) {
    const std::string la = lower(a.name), lb = lower(b.name);
    if (atHome) {
      int ra = homeRank(la), rb = homeRank(lb);
      if (ra != rb) return ra < rb;
    }
    return la != lb ? la < lb : a.name < b.name;
  });
  DirList out{.path = real, .home = home};
  if (dirs.size() > kMaxDirs) {
    dirs.resize(kMaxDirs);
    out.truncated = true;
  }
  out.dirs = std::move(dirs);
  std::string parent = realPath.parent_path().string();
  out.parent = parent == real ? std::string() : parent;
  out.eligible = eligible(real);
  out.roots = quickRoots(home);
  return out;
}

}  // namespace vesk::files
