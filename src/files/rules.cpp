// The Linux path rules: device and network paths, the folders that no
// session, device or host may be pointed at, and the deep temporary work
// folders that are let through.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "files/files.h"

namespace vesk::files {
namespace {

// statfs magic numbers of the file systems that put another machine's
// files behind a local path.
constexpr int64_t kNFS = 0x6969, kSMB = 0x517B, kCIFS = 0xFF534D42, kSMB2 = 0xFE534D42, kFUSE = 0x65735546;

bool networkType(int64_t t) { return t == kNFS || t == kSMB || t == kCIFS || t == kSMB2 || t == kFUSE; }

void setFail(Fail* f, int status, std::string_view msg) {
  if (f) *f = {status, std::string(msg)};
}

}  // namespace

std::function<int64_t(const std::string& path)> fsTypeOf = [](const std::string& path) -> int64_t {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(static_cast<uint32_t>(st.f_type));
};

std::function<int64_t(const std::string& path)> diskFreeBytes = [](const std::string& path) -> int64_t {
  if (path.find('\0') != std::string::npos) return -1;
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
};

bool devicePath(std::string_view path) {
  return inside("/proc", path) || inside("/sys", path) || inside("/dev", path);
}

// A path that does not exist yet is judged by the folder it would be made in.
bool networkMount(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::string p = clean(path);
  for (int i = 0; i < 64; ++i) {
    if (int64_t t = fsTypeOf(p); t != 0) return networkType(t);
    if (p == "/") return false;
    p = parentOf(p);
  }
  return false;
}

bool validateAsked(std::string_view path, Fail* fail) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    setFail(fail, 400, "没有指定文件");
    return false;
  }
  if (devicePath(path)) {
    setFail(fail, 403, "不允许访问设备路径");
    return false;
  }
  if (networkMount(path)) {
    setFail(fail, 403, "不允许访问网络共享路径");
    return false;
  }
  return true;
}

bool validateResolved(std::string_view path, Fail* fail) {
  if (path.empty()) {
    setFail(fail, 404, "文件不存在");
    return false;
  }
  if (devicePath(path) || networkMount(path)) {
    setFail(fail, 403, "这类路径不能查看");
    return false;
  }
  return true;
}

namespace {

// The canonical forms of the guards' roots (the system folders, the home's
// settings and data folders, the agents' homes and their open parts) and
// the real paths of the data home's attachment folders, kept by each thread
// for a second. Resolving them afresh was most of what a file check cost,
// yet they are few and named by the environment: a changed variable or
// home is a new key at once, and a link made or removed on a root's own
// path is seen within the second.
struct keptRoot {
  std::string path;
  std::chrono::steady_clock::time_point at;
};
constexpr auto kRootLife = std::chrono::seconds(1);
constexpr size_t kMostRoots = 512;

// `resolve` (root) through the thread's cache under `kind`. An empty answer
// (a root that does not exist yet) stands only while an lstat still finds
// nothing there: the service makes the data home's attachment folders when
// they are first needed, and one lstat is a fraction of a resolution.
template <class Resolve>
std::string kept(char kind, std::string_view root, Resolve resolve) {
  thread_local std::map<std::string, keptRoot, std::less<>> cache;
  thread_local std::string key;
  key.assign(1, kind).append(root);
  const auto now = std::chrono::steady_clock::now();
  auto it = cache.find(key);
  if (it != cache.end() && now - it->second.at < kRootLife) {
    if (!it->second.path.empty()) return it->second.path;
    struct stat st {};
    if (::lstat(key.c_str() + 1, &st) != 0) return {};
  }
  std::string found = resolve(root);
  if (it != cache.end()) {
    it->second = {found, now};
  } else {
    if (cache.size() >= kMostRoots) cache.clear();
    cache.emplace(key, keptRoot{found, now});
  }
  return found;
}

}  // namespace

std::string resolveRoot(std::string_view root) {
  return kept('c', root, [](std::string_view r) { return canonicalOrRaw(r); });
}

std::string realRoot(std::string_view root) {
  return kept('r', root, [](std::string_view r) { return real(r); });
}

std::vector<std::string> tempRoots() {
  std::vector<std::string> out;
  if (const char* t = std::getenv("TMPDIR")) {
    std::string_view v = TrimSpace(t);
    if (!v.empty() && v.front() == '/') out.push_back(resolveRoot(clean(v)));
  }
  std::string tmp = resolveRoot("/tmp");
  if (std::find(out.begin(), out.end(), tmp) == out.end()) out.push_back(tmp);
  return out;
}

bool isTempWorkspace(std::string_view path, std::string_view temp) {
  if (temp.empty() || !inside(temp, path)) return false;
  if (inside(joinPath(temp, "claude"), path)) return false;
  return depth(path) >= depth(temp) + 2;
}

bool blockedPath(std::string_view path, std::string_view home) {
  static constexpr std::string_view kSystem[] = {"/etc", "/usr", "/bin", "/sbin", "/boot", "/var",
                                                 "/run", "/opt", "/snap"};
  for (std::string_view r : kSystem)
    if (inside(r, path) || inside(resolveRoot(r), path)) return true;
  // /lib, /lib32, /lib64, /libx32 and whatever else a distribution names so.
  if (path.starts_with("/lib")) return true;
  if (!home.empty())
    for (std::string_view sub : {".config", ".local/share", ".cache"})
      if (inside(resolveRoot(joinPath(home, sub)), path)) return true;
  for (const std::string& t : tempRoots())
    if (inside(t, path) && !isTempWorkspace(path, t)) return true;
  return false;
}

bool platformEligible(std::string_view resolved, std::string_view home) {
  if (!validateResolved(resolved) || resolved.empty() || resolved.front() != '/') return false;
  if (blockedPath(resolved, home) || depth(resolved) < 1) return false;
  // The home and its parents are never a session's folder; below it all can be.
  return !inside(resolved, home);
}

bool platformDirBlocked(std::string_view path, std::string_view home) {
  return !validateResolved(path) || blockedPath(path, home);
}

bool claudeTmp(std::string_view path) {
  std::vector<std::string> temps = tempRoots();
  std::string t = real(temps.front());
  return !t.empty() && inside(joinPath(t, "claude"), path);
}

}  // namespace vesk::files
