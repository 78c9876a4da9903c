// The folder picker: one folder's visible sub-folders, its parent, whether
// it may be chosen, and the quick roots (the home, its work folders and the
// local mount points).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <set>

#include "base/strings.h"
#include "files/files.h"

namespace vesk::files {
namespace {

// In bytes, after trimming and before "~" is replaced by the home.
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxDirs = 500;

// Compares exactly and the tables are in lower case, so callers lower the name first.
template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Left out when "/" is listed. This table and the next only thin out a listing; they take no part
// in deciding what is blocked.
constexpr std::array<std::string_view, 10> kRootNoise = {
    "$recycle.bin", "system volume information", "recovery", "config.msi", "windows",
    "program files", "program files (x86)", "programdata", "perflogs", "msocache"};
// Applied in the home alone: "Music" is hidden there but shown in "~/code".
constexpr std::array<std::string_view, 23> kHomeNoise = {
    "applications", "movies",    "music",      "pictures",  "public",       "appdata",
    "3d objects",   "contacts",  "favorites",  "links",     "saved games",  "searches",
    "videos",       "sendto",    "nethood",    "printhood", "recent",       "start menu",
    "templates",    "cookies",   "application data", "local settings", "my documents"};
constexpr std::array<std::string_view, 10> kBundles = {".app",       ".bundle",       ".framework", ".kext",
                                                       ".pkg",       ".plugin",       ".photoslibrary",
                                                       ".xcodeproj", ".xcworkspace",  ".xpc"};

}  // namespace

// The last extension decides: "Tool.app" is a bundle, "Tool.app.old" is not.
bool bundleName(std::string_view name) {
  const std::string low = AsciiLower(name);
  const size_t dot = low.rfind('.');
  return dot != std::string::npos && oneOf(kBundles, std::string_view(low).substr(dot));
}

namespace {

// Position in the table plus one, so "projects" gives 2. All other names share 1000 and are then
// ordered by name.
int homeDirRank(std::string_view lowerName) {
  constexpr std::array<std::string_view, 7> ranked = {"code",    "projects",  "developer", "workspace",
                                                      "desktop", "documents", "downloads"};
  for (size_t i = 0; i < ranked.size(); ++i)
    if (ranked[i] == lowerName) return static_cast<int>(i) + 1;
  return 1000;
}

// `stat` follows links, so a link to a folder counts as one. Any failure, such as a broken link,
// gives false.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mountinfo writes space, tab, newline and backslash as octal escapes.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash; a shorter or different sequence is copied as
    // it stands. For "\040" the sum is 0*64 + 4*8 + 0 = 32, a space. The extra step of 3 and the
    // loop's own step pass over all four characters.
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The mount points of local block devices, the fixed drives of this system;
// removable media under /media and network or pseudo file systems are left out.
std::vector<std::string> localMountPoints(const std::string& mountinfo) {
  std::vector<std::string> out;
  // A file that cannot be opened gives no lines and so an empty list.
  std::ifstream in(mountinfo);
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string_view> f;
    // The fields are views into `line` and die with this round of the loop, which is why `point`
    // is a copy.
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      f.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // The number of optional fields varies, so type and source are found from the "-" and not by a
    // fixed index. With "rw shared:1 - ext4 /dev/sda1" the dash is field 7, without "shared:1" it
    // is field 6; the mount point is field 4 in both.
    auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || dash + 2 >= f.end()) continue;
    const std::string point = unescapeMount(f[4]);
    const std::string_view type = dash[1], source = dash[2];
    // The source rules out most pseudo and network file systems. The type is still needed: a FUSE
    // mount can have a /dev/ source, as "fuseblk" does.
    if (!source.starts_with("/dev/") || type.starts_with("fuse") || type == "nfs" || type == "nfs4" ||
        type == "cifs" || type == "smb3")
      continue;
    if (inside("/media", point) || inside("/run/media", point)) continue;
    // A point mounted over more than once is listed once, at its first place.
    if (std::find(out.begin(), out.end(), point) == out.end()) out.push_back(point);
  }
  return out;
}

// Callers must look at both results: an empty real path with false means not found, or an empty
// `path`, and not that the folder may be shown.
std::pair<std::string, bool> Files::resolveDir(std::string_view path, PrivateRoots* roots) const {
  if (path.empty()) return {"", false};
  // Judged on the name before `real` is called, so a name refused here comes back without a real
  // path whether or not it exists.
  if (protectedName(path) || protectedName(clean(path))) return {"", true};
  const std::string c = clean(path);
  const std::string r = real(c);
  // A folder that does not exist is still judged by its path, so a blocked one answers "blocked"
  // and not "missing".
  return {r, dirPathsBlocked(c, r, dirHome(), roots)};
}

bool Files::dirBlocked(std::string_view path) const { return resolveDir(path, nullptr).second; }

// The path and its real path must both pass, so neither a link to a blocked folder nor a blocked
// path leading to a harmless one gets through. `roots` may be null, as `dirBlocked` passes it.
bool Files::dirPathsBlocked(std::string_view path, std::string_view realPath, std::string_view home,
                            PrivateRoots* roots) const {
  auto test = [&](std::string_view x) {
    return protectedName(x) || inside(forbidden_, x) || privateFor(x, "", roots) ||
           platformDirBlocked(x, home);
  };
  return test(path) || (!realPath.empty() && realPath != path && test(realPath));
}

// Expects `home` as a real path, since `seen` compares it with resolved ones.
std::vector<DirEntry> Files::quickRoots(const std::string& home) const {
  std::vector<DirEntry> roots = {{"~", home}};
  std::set<std::string> seen = {home};
  // Each group holds the spellings of one folder, and the first usable one ends it.
  const std::vector<std::vector<std::string_view>> groups = {
      {"Desktop"}, {"code", "Code"}, {"Projects", "projects"}, {"Developer"},
      {"workspace", "Workspace"}, {"Documents"}, {"Downloads"}};
  for (const auto& group : groups) {
    for (std::string_view name : group) {
      const std::string f = real(joinPath(home, name));
      if (f.empty() || dirBlocked(f) || !isDir(f)) continue;
      // Named after the real folder, so a link "code" to "/data/src" shows as "src". If two groups
      // resolve to one folder, it appears once.
      if (seen.insert(f).second) roots.push_back({baseOf(f), f});
      break;
    }
  }
  for (const std::string& point : localMountPoints("/proc/self/mountinfo")) {
    if (seen.contains(point) || dirBlocked(point) || !isDir(point)) continue;
    seen.insert(point);
    // The whole path serves as the name, since the last segment alone may not tell two drives
    // apart.
    roots.push_back({point, point});
  }
  return roots;
}

Got<DirList> Files::ListDirs(std::string_view pathIn) const {
  const std::string home = dirHome();
  const std::string_view trimmed = TrimSpace(pathIn);
  if (trimmed.size() > kMaxPath) return std::unexpected(Fail{400, "目录路径过长"});
  if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(Fail{400, "目录路径无效"});
  std::string path;
  if (trimmed.empty() || trimmed == "~") path = home;
  else if (trimmed.starts_with("~/")) path = joinPath(home, trimmed.substr(2));
  else if (trimmed.front() == '/') path = std::string(trimmed);
  else return std::unexpected(Fail{400, "请输入完整目录路径"});
  // Judged as asked, before anything is resolved; some refusals, such as that of "/proc", bring
  // their own message from here.
  Fail fail;
  if (!validateAsked(path, &fail)) return std::unexpected(fail);

  PrivateRoots roots;
  const auto [r, blocked] = resolveDir(path, &roots);
  // Must come before the test for an empty real path, so that a blocked folder gives 403 even
  // where it does not exist.
  if (blocked) return std::unexpected(Fail{403, "这类目录不能远程浏览"});
  if (r.empty()) return std::unexpected(Fail{404, "目录不存在"});
  struct stat st {};
  if (::stat(r.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) return std::unexpected(Fail{403, "没有权限访问这个目录"});
    return std::unexpected(Fail{404, "目录不存在"});
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Fail{400, "这不是一个目录"});
  // A folder can pass `stat` and still not be readable, so permission is handled a second time
  // here.
  DIR* d = ::opendir(r.c_str());
  if (!d) {
    if (errno == EACCES || errno == EPERM) return std::unexpected(Fail{403, "没有权限访问这个目录"});
    return std::unexpected(Fail{500, "无法读取目录"});
  }
  const bool atRoot = r == "/";
  const bool atHome = equalPath(r, home);
  std::vector<DirEntry> dirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // Drops "." and ".." along with the dot folders.
    if (name.starts_with(".")) continue;
    const std::string low = AsciiLower(name);
    if (atRoot && oneOf(kRootNoise, low)) continue;
    if (atHome && oneOf(kHomeNoise, low)) continue;
    if (bundleName(low)) continue;
    const std::string child = joinPath(r, name);
    // `d_type` spares a `stat` for plain folders and files. Links must be followed, and some file
    // systems report DT_UNKNOWN, so those two are looked up.
    if (e->d_type != DT_DIR && !((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && isDir(child))) continue;
    // Empty for an entry that vanished since it was read. The check of both paths drops a link
    // whose target is blocked.
    const std::string childReal = real(child);
    if (childReal.empty() || dirPathsBlocked(child, childReal, home, &roots)) continue;
    dirs.push_back({std::move(name), child});
  }
  ::closedir(d);
  // The exact name breaks ties, so "A" comes before "a" and the result does not depend on the
  // order `readdir` gives.
  std::sort(dirs.begin(), dirs.end(), [&](const DirEntry& a, const DirEntry& b) {
    const std::string la = AsciiLower(a.name), lb = AsciiLower(b.name);
    if (atHome) {
      const int ra = homeDirRank(la), rb = homeDirRank(lb);
      if (ra != rb) return ra < rb;
    }
    return la != lb ? la < lb : a.name < b.name;
  });
  DirList out{.path = r, .home = home};
  // Cut after sorting, so the first 500 in display order stay and not whichever were read first.
  if (dirs.size() > kMaxDirs) {
    dirs.resize(kMaxDirs);
    out.truncated = true;
  }
  out.dirs = std::move(dirs);
  const std::string parent = parentOf(r);
  // At "/" the parent is the folder itself; an empty string tells the picker there is no way up.
  out.parent = parent == r ? std::string() : parent;
  // A folder may be listed without being eligible, as the home is.
  out.eligible = eligible(r, &roots);
  out.roots = quickRoots(home);
  return out;
}

jsx::ObjectPtr ToJSON(const DirList& l) {
  auto entries = [](const std::vector<DirEntry>& v) {
    jsx::List out;
    out.reserve(v.size());
    for (const DirEntry& e : v) out.emplace_back(jsx::Obj({{"name", e.name}, {"path", e.path}}));
    return out;
  };
  auto o = jsx::Obj({{"path", l.path},
                     {"home", l.home},
                     {"parent", l.parent},
                     {"eligible", l.eligible},
                     {"dirs", entries(l.dirs)},
                     {"roots", entries(l.roots)}});
  // Present only when true; readers take its absence as false.
  if (l.truncated) o->Set("truncated", true);
  return o;
}

}  // namespace vesk::files
