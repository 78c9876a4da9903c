#include "server/files/reveal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "osutil/process.h"
#include "server/core/routes.h"
#include "server/files/part.h"
#include "server/files/tickets.h"
#include "server/state/overview.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;

// Files "open" never hands to the desktop: programs, scripts and launchers
// are shown selected instead.
bool RevealOnly(const std::string& path) {
  static const std::set<std::string, std::less<>> kExts = {
      ".exe", ".bat", ".cmd", ".ps1", ".psm1", ".vbs", ".vbe", ".js", ".jse", ".wsf", ".wsh", ".lnk",
      ".msi", ".msp", ".reg", ".hta", ".url", ".com", ".scr", ".pif", ".cpl", ".msc", ".jar", ".svg",
      ".sh", ".bash", ".zsh", ".py", ".pl", ".rb", ".desktop", ".appimage", ".run", ".bin", ".deb", ".rpm"};
  const std::string base = path.substr(path.find_last_of('/') + 1);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && kExts.contains(AsciiLower(base.substr(dot)))) return true;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

Status Launch(std::string program, std::vector<std::string> args) {
  // What the desktop starts is the person's and stays when we stop.
  auto run = osutil::Run({.program = std::move(program), .args = std::move(args), .handedOver = true},
                         {.timeout = std::chrono::seconds(10), .maxOutput = 64 * 1024});
  if (!run) return Fail(Code::kUnavailable, "");
  if (!run->status.Success()) return Fail(Code::kUnavailable, std::string(TrimSpace(run->out + run->err)));
  return {};
}

std::string FileURL(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The desktop entry of the text/plain handler, as a path gio can launch.
std::string TextHandler() {
  auto q = osutil::Run({.program = "xdg-mime", .args = {"query", "default", "text/plain"}},
                       {.timeout = std::chrono::seconds(5)});
  if (!q || !q->status.Success()) return {};
  const std::string entry(TrimSpace(q->out));
  if (entry.empty() || entry.find('/') != std::string::npos) return {};
  std::vector<std::string> dirs;
  const char* home = std::getenv("XDG_DATA_HOME");
  dirs.push_back(home && *home ? home : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.local/share");
  const char* sys = std::getenv("XDG_DATA_DIRS");
  std::string list = sys && *sys ? sys : "/usr/local/share:/usr/share";
  for (size_t at = 0; at <= list.size();) {
    size_t colon = list.find(':', at);
    if (colon == std::string::npos) colon = list.size();
    if (colon > at) dirs.push_back(list.substr(at, colon - at));
    at = colon + 1;
  }
  for (const std::string& d : dirs)
    if (fs::exists(d + "/applications/" + entry)) return d + "/applications/" + entry;
  return {};
}

void RevealAPI(FilesPart& s, ReqCtx& c) {
  auto row = RowOf(s, c.sid);
  if (!row) return c.x.Fail(404, "会话不存在");
  const std::string folder = WorkspaceOf(s, c.sid);
  const std::string mode = c.str("mode");
  std::string way, target;
  if (mode == "folder") {
    std::error_code ec;
    if (folder.empty() || folder.front() != '/' || !fs::is_directory(folder, ec))
      return c.x.Fail(404, "会话的文件夹不存在");
    way = bundleLike(folder) ? "reveal" : "folder";
    target = folder;
  } else if (mode == "open" || mode == "reveal") {
    auto f = s.fileService->Locate(c.get("path"), folder, MentionsOf(s, c.sid));
    if (!f) return c.x.Fail(f.error().status, f.error().error);
    target = f->path;
    if (f->sealed || mode == "reveal") way = "reveal";
    else if (f->dir) way = bundleLike(target) ? "reveal" : "open";
    else way = files::Opener(target);
  } else {
    return c.x.Fail(400, "不支持的打开方式");
  }
  if (Status st = RunReveal(way, target); !st) {
    const std::string& out = st.error().message;
    return c.x.Fail(500, out.empty() ? std::string("无法打开") : "无法打开：" + out);
  }
  c.x.Send(200, jsx::Obj({{"ok", true}, {"how", way}}));
}

}  // namespace

bool bundleLike(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  std::string_view last = path.substr(path.find_last_of('/') + 1);
  while (last.starts_with('.')) last.remove_prefix(1);
  return last.find('.') != std::string_view::npos;
}

Status RunReveal(std::string_view way, const std::string& asked) {
  // A stand-in for the desktop (tests, or a user's own launcher).
  if (const char* own = std::getenv("VESK_REVEAL"); own && *own) {
    auto run = osutil::Run({.program = own, .args = {std::string(way), asked}, .handedOver = true},
                           {.timeout = std::chrono::seconds(30), .maxOutput = 64 * 1024});
    if (!run) return Fail(Code::kUnavailable, "");
    if (!run->status.Success()) return Fail(Code::kUnavailable, std::string(TrimSpace(run->out + run->err)));
    return {};
  }
  const std::string path = fs::path(asked).lexically_normal().string();
  std::error_code ec;
  if (way == "open") {
    if (fs::is_directory(path, ec)) return Launch("xdg-open", {path});
    if (RevealOnly(path)) return RunReveal("reveal", path);
    return Launch("xdg-open", {path});
  }
  if (way == "text") {
    const std::string entry = TextHandler();
    if (entry.empty()) return Fail(Code::kUnavailable, "没有打开文本的程序");
    return Launch("gio", {"launch", entry, path});
  }
  if (way == "folder") return Launch("xdg-open", {path});
  if (way == "reveal") {
    // The file manager's own "show this item"; else the folder that holds it.
    if (Launch("gdbus", {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                         "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                         "['" + FileURL(path) + "']", ""}))
      return {};
    return Launch("xdg-open", {fs::path(path).parent_path().string()});
  }
  return Fail(Code::kInvalid, "不支持的打开方式");
}

std::string olmFolder(std::string_view sid) {
  std::string program;
  if (const char* v = std::getenv("VESK_OLM")) {
    if (!*v) return {};
    program = v;
  } else {
    program = "olm";
    bool onPath = false;
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "";
    for (size_t at = 0; at <= list.size() && !onPath;) {
      size_t colon = list.find(':', at);
      if (colon == std::string::npos) colon = list.size();
      onPath = colon > at && ::access((list.substr(at, colon - at) + "/olm").c_str(), X_OK) == 0;
      at = colon + 1;
    }
    const char* home = std::getenv("HOME");
    if (!onPath && home) program = std::string(home) + "/.local/bin/olm";
  }
  auto run = osutil::Run({.program = program, .args = {"resume", std::string(sid), "--json"}},
                         {.timeout = std::chrono::seconds(10), .maxOutput = 1 << 20});
  if (!run || !run->status.Success()) return {};
  auto v = jsx::Decode(run->out);
  if (!v || !(jsx::Get(*v, "ready") == jsx::Value(true))) return {};
  return jsx::Str(jsx::Get(*v, "cwd"));
}

std::string folderOf(std::string_view sid, const std::string& candidate) {
  auto holds = [&](const std::string& dir) {
    std::error_code ec;
    return !dir.empty() && dir.front() == '/' && fs::is_directory(dir, ec) &&
           fs::exists(transcript::Root() + "/" + transcript::EncodeDir(dir) + "/" + std::string(sid) + ".jsonl", ec);
  };
  if (holds(candidate)) return candidate;
  if (std::string other = olmFolder(sid); holds(other)) return other;
  return {};
}

void InstallRevealRoutes(Routes& r) { r.SetActionHandler("reveal", RevealAPI); }

}  // namespace vesk::server
