#include "groups/project.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "groups/text.h"
#include "jsx/jsx.h"

namespace vesk::groups {
namespace {

constexpr std::string_view kUngrouped = "__ungrouped__";
constexpr size_t kMaxDerivedName = 30;

std::string replaceAll(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool hasDrivePrefix(std::string_view s) {
  return s.size() >= 2 && isDriveLetter(s[0]) && s[1] == ':';
}

// The symbolic-link-resolved form of a path, or empty when it cannot be
// resolved (it does not exist, a loop, no permission).
std::string resolveLinks(std::string_view path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return {};
  return real.string();
}

bool blocked(const CleanPath& p, const std::unordered_set<std::string>& set,
             std::string_view system) {
  return set.contains(compareWorkspaceKey(p.path, p.windows, system)) ||
         isGenericSystemRootDir(p.path, p.windows);
}

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

}  // namespace

CleanPath cleanAbsWorkspacePath(std::string_view path) {
  CleanPath out;
  if (path.starts_with("\\\\") || path.starts_with("//")) {
    out.windows = true;
    std::string s = replaceAll(path, '\\', '/');
    size_t lead = s.find_first_not_of('/');
    std::string rest = lead == std::string::npos ? "" : s.substr(lead);
    std::string cleaned = config::CleanPath("/" + rest);
    size_t elements = 0;
    for (size_t i = 0; i < cleaned.size(); ++i)
      if (cleaned[i] == '/' && i + 1 < cleaned.size()) ++elements;
    if (elements > 2) {
      out.path = "/" + cleaned;
      out.usable = true;
    }
    return out;
  }
  if (hasDrivePrefix(path)) {
    out.windows = true;
    if (path.size() < 3 || (path[2] != '/' && path[2] != '\\')) return out;
    std::string rest = config::CleanPath(replaceAll(path.substr(2), '\\', '/'));
    if (rest == "/" || rest == "." || rest == "..") return out;
    out.path = std::string(path.substr(0, 2)) + rest;
    out.usable = true;
    return out;
  }
  if (path.starts_with("/")) {
    std::string cleaned = config::CleanPath(path);
    if (cleaned == "/" || cleaned == "." || cleaned == "..") return out;
    out.path = std::move(cleaned);
    out.usable = true;
  }
  return out;
}

std::string compareWorkspaceKey(std::string_view cleaned, bool windows, std::string_view system) {
  std::string key = trimTrailingSlashes(cleaned);
  if (windows || system == "windows" || system == "darwin") key = AsciiLower(key);
  return key;
}

std::unordered_set<std::string> buildBlockedWorkspaceSet(std::string_view home,
                                                         std::string_view temp,
                                                         std::string_view system) {
  std::unordered_set<std::string> set;
  const std::string_view fixed[] = {home,           temp,       "/tmp",
                                    "/private/tmp", "/var/tmp", "/private/var/tmp"};
  for (std::string_view raw : fixed) {
    std::string_view p = jsx::Trim(raw);
    if (p.empty()) continue;
    CleanPath c = cleanAbsWorkspacePath(p);
    if (c.usable) set.insert(compareWorkspaceKey(c.path, c.windows, system));
    std::string real = resolveLinks(p);
    if (real.empty()) continue;
    CleanPath r = cleanAbsWorkspacePath(real);
    if (r.usable) set.insert(compareWorkspaceKey(r.path, r.windows, system));
  }
  return set;
}

bool isGenericSystemRootDir(std::string_view cleaned, bool windows) {
  std::string p = trimTrailingSlashes(cleaned);
  if (windows) {
    if (!hasDrivePrefix(p)) return false;
    std::string rest = AsciiLower(std::string_view(p).substr(2));
    static constexpr std::string_view kWindows[] = {
        "/tmp",          "/temp",        "/users",         "/windows",
        "/windows/temp", "/programdata", "/program files", "/program files (x86)",
    };
    for (std::string_view w : kWindows)
      if (rest == w) return true;
    return false;
  }
  static constexpr std::string_view kUnix[] = {
      "/opt",   "/usr",    "/var",     "/bin",     "/etc",     "/home",         "/sbin",
      "/Users", "/System", "/Library", "/Volumes", "/private", "/Applications",
  };
  for (std::string_view u : kUnix)
    if (p == u) return true;
  return false;
}

std::string cleanDerivedGroupName(std::string_view name) {
  std::string s = std::string(jsx::Trim(StripControls(name, ControlMode::kBlankLineBreaks)));
  auto rejected = [](std::string_view v) {
    return v.empty() || v == "." || v == ".." || v == kUngrouped;
  };
  if (rejected(s)) return {};
  if (jsx::Len(s) > kMaxDerivedName) {
    s = std::string(jsx::Trim(jsx::Slice(s, kMaxDerivedName)));
    if (rejected(s)) return {};
  }
  return s;
}

std::string projectGroupFromWorkspaceFor(std::string_view workspace, std::string_view home,
                                         std::string_view temp, std::string_view system) {
  std::string_view ws = jsx::Trim(workspace);
  if (ws.empty() || ws == "~" || ws == "~/" || ws == "~\\") return {};
  std::string full(ws);
  if (ws.starts_with("~/") || ws.starts_with("~\\")) {
    std::string_view h = jsx::Trim(home);
    if (h.empty()) return {};
    std::string_view rest = ws.substr(2);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    if (rest.empty()) return {};
    if (hasDrivePrefix(h)) {
      full = trimTrailingSlashes(replaceAll(h, '\\', '/')) + "/" + replaceAll(rest, '\\', '/');
    } else {
      full = trimTrailingSlashes(h) + "/" + std::string(rest);
    }
  }
  CleanPath c = cleanAbsWorkspacePath(full);
  if (!c.usable) return {};
  const auto set = buildBlockedWorkspaceSet(home, temp, system);
  if (blocked(c, set, system)) return {};
  std::string real = resolveLinks(system == "windows" ? replaceAll(c.path, '/', '\\') : c.path);
  if (!real.empty()) {
    CleanPath r = cleanAbsWorkspacePath(real);
    if (r.usable && blocked(r, set, system)) return {};
  }
  std::string trimmed = trimTrailingSlashes(c.path);
  size_t slash = trimmed.rfind('/');
  std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/" || last == "\\") return {};
  return cleanDerivedGroupName(last);
}

std::string ProjectGroupFromWorkspace(std::string_view workspace) {
  return projectGroupFromWorkspaceFor(workspace, config::UserHome(), systemTempDir(), "linux");
}

}  // namespace vesk::groups
