#include "files/files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"

namespace vesk::files {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether `path` is `dir` or lies below it (both normal absolute paths).
bool within(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  std::string d = dir.back() == '/' ? dir : dir + "/";
  return startsWith(path, d);
}

size_t depth(const std::string& path) {
  size_t n = 0;
  for (const auto& part : std::filesystem::path(path)) {
    std::string s = part.string();
    if (!s.empty() && s != "/") ++n;
  }
  return n;
}

// Folders below the home that hold secrets or an agent's own data.
constexpr std::string_view kPrivate[] = {
    "Library", ".ssh", ".gnupg", ".aws", ".kube", ".docker", ".password-store", ".local/share/keyrings",
    ".config/gcloud", ".config/gh", ".claude", ".codex", ".gemini", ".codebuddy", ".antigravity",
    ".local/share/vesk", ".local/share/Trash", ".cache",
};
// System folders that never host a session.
constexpr std::string_view kSystem[] = {"/etc", "/proc", "/sys", "/dev", "/boot", "/run", "/var/run"};

// File names that hold secrets wherever they lie (compared in lower case).
constexpr std::string_view kSecretNames[] = {
    ".env",        ".netrc",      ".npmrc",           ".pypirc",        ".pgpass",         ".git-credentials",
    "id_rsa",      "id_dsa",      "id_ecdsa",         "id_ed25519",     "credentials",     "credentials.json",
    "host-key.json", "access.json", "tunnel-key",     "push-key.pem",   "authorized_keys", "known_hosts",
};
constexpr std::string_view kSecretPrefixes[] = {".env.", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::string_view kSecretSuffixes[] = {".pem", ".key", ".p12", ".pfx", ".keystore", ".jks"};

bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

bool secretName(std::string_view base) {
  const std::string b = lower(base);
  for (std::string_view n : kSecretNames)
    if (b == n) return true;
  for (std::string_view p : kSecretPrefixes)
    if (startsWith(b, p)) return true;
  for (std::string_view x : kSecretSuffixes)
    if (endsWith(b, x)) return true;
  return false;
}


}  // namespace

std::string DetectImageMIME(std::string_view b, std::string_view name) {
  if (startsWith(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (startsWith(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return "image/gif";
  if (b.size() >= 14 && startsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  std::string base(name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1));
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = lower(std::string_view(base).substr(dot));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return {};
}

bool eligible(std::string_view folder, const std::vector<std::string>& roots) {
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(folder), ec);
  if (ec) return false;
  std::string path = real.string();
  for (std::string_view sys : kSystem)
    if (within(path, std::string(sys))) return false;
  if (depth(path) < 3) return false;

  std::string home = config::UserHome();
  std::string realHome;
  if (!home.empty()) {
    auto h = std::filesystem::canonical(home, ec);
    realHome = ec ? home : h.string();
  }
  if (!realHome.empty()) {
    if (path == realHome) return false;
    for (std::string_view p : kPrivate)
      if (within(path, realHome + "/" + std::string(p))) return false;
    if (within(path, realHome)) return true;
  }
  for (const std::string& r : roots) {
    auto rr = std::filesystem::canonical(r, ec);
    if (!ec && within(path, rr.string())) return true;
  }
  return false;
}

bool DirBlocked(std::string_view pathIn) {
  std::string path(pathIn);
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return true;
  std::error_code ec;
  std::vector<std::string> forms = {std::filesystem::path(path).lexically_normal().string()};
  auto real = std::filesystem::weakly_canonical(path, ec);
  if (!ec) forms.push_back(real.string());
  std::string home = config::UserHome();
  std::string realHome;
  if (!home.empty()) {
    auto h = std::filesystem::canonical(home, ec);
    realHome = ec ? home : h.string();
  }
  std::string data = config::Home();
  for (const std::string& f : forms) {
    for (std::string_view sys : kSystem)
      if (within(f, std::string(sys))) return true;
    if (!data.empty() && within(f, data)) return true;
    for (const std::string& h : {home, realHome}) {
      if (h.empty()) continue;
      for (std::string_view p : kPrivate)
        if (within(f, h + "/" + std::string(p))) return true;
    }
  }
  return false;
}

bool Sealed(std::string_view raw) {
  if (DirBlocked(raw)) return true;  // also every relative or empty path
  // A secret's name counts as written and where a link leads.
  std::error_code ec;
  std::filesystem::path path(raw);
  if (secretName(path.lexically_normal().filename().string())) return true;
  auto real = std::filesystem::weakly_canonical(path, ec);
  return !ec && secretName(real.filename().string());
}

namespace {

bool environmentFile(std::string_view base) {
  const std::string b = lower(base);
  return b == ".env" || startsWith(b, ".env.");
}

// Folders whose files are secrets wherever they lie (compared in lower case).
constexpr std::string_view kSecretDirs[] = {".git", ".ssh", ".gnupg", ".aws", ".kube", ".docker", ".azure", ".gcloud",
                                            ".password-store", "keychains", "1password", "cookies", "login data",
                                            "local state"};

// A secret by its name or by a folder on its way; environment files are
// judged apart.
bool protectedName(const std::filesystem::path& p) {
  const std::string base = p.filename().string();
  if (!environmentFile(base) && secretName(base)) return true;
  for (const auto& part : p.parent_path()) {
    const std::string c = lower(part.string());
    for (std::string_view d : kSecretDirs)
      if (c == d) return true;
    if (startsWith(c, ".credentials") || c.find(".keychain") != std::string::npos) return true;
  }
  return false;
}

std::string expandTilde(std::string_view p) {
  if (p == "~") return config::UserHome();
  if (startsWith(p, "~/")) return config::UserHome() + std::string(p.substr(1));
  return std::string(p);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string extOf(std::string_view name) {
  const size_t slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : lower(base.substr(dot));
}

bool validSessionId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

}  // namespace

std::string KindOf(std::string_view name, std::string_view head) {
  static const std::pair<std::string_view, std::vector<std::string_view>> kinds[] = {
      {"markdown", {".md", ".markdown"}},
      {"image", {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}},
      {"html", {".html", ".htm"}},
      {"video", {".mp4", ".mov", ".webm", ".m4v"}},
      {"audio", {".mp3", ".m4a", ".aac", ".wav", ".ogg"}},
      {"document", {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".mkv"}},
  };
  const size_t slash = name.find_last_of('/');
  if (environmentFile(slash == std::string_view::npos ? name : name.substr(slash + 1))) return "text";
  const std::string e = extOf(name);
  for (const auto& [kind, exts] : kinds)
    if (std::find(exts.begin(), exts.end(), e) != exts.end()) return std::string(kind);
  return head.find('\0') != std::string_view::npos ? "other" : "text";
}

std::string MimeOf(std::string_view name, std::string_view kind) {
  static const std::map<std::string_view, std::string_view> types = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".html", "text/html"}, {".htm", "text/html"},
      {".pdf", "application/pdf"}, {".md", "text/markdown"}, {".markdown", "text/markdown"}, {".txt", "text/plain"},
      {".log", "text/plain"}, {".csv", "text/csv"}, {".json", "application/json"}, {".xml", "application/xml"},
      {".yaml", "text/yaml"}, {".yml", "text/yaml"}, {".zip", "application/zip"}, {".gz", "application/gzip"},
      {".tgz", "application/gzip"}, {".tar", "application/x-tar"}, {".css", "text/css"}, {".js", "text/javascript"},
      {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"}, {".wav", "audio/wav"},
      {".ogg", "audio/ogg"}, {".mp4", "video/mp4"}, {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".m4v", "video/x-m4v"}, {".mkv", "video/x-matroska"},
  };
  const size_t slash = name.find_last_of('/');
  if (environmentFile(slash == std::string_view::npos ? name : name.substr(slash + 1))) return "text/plain";
  if (auto it = types.find(extOf(name)); it != types.end()) return std::string(it->second);
  if (kind == "text") return "text/plain";
  if (kind == "markdown") return "text/markdown";
  return "application/octet-stream";
}

std::variant<Located, DirFail> Locate(std::string_view askedIn, std::string_view workspaceIn, std::string_view session) {
  namespace fs = std::filesystem;
  const std::string asked = expandTilde(trim(askedIn));
  const std::string workspace = expandTilde(trim(workspaceIn));
  if (asked.empty() || asked.find('\0') != std::string::npos) return DirFail{400, "没有指定文件"};
  fs::path full(asked);
  if (full.is_relative()) {
    if (workspace.empty() || workspace.front() != '/') return DirFail{400, "请提供包含盘符的完整路径"};
    full = fs::path(workspace) / full;
  }
  full = full.lexically_normal();
  const DirFail sealed{403, "文件受保护，无法查看"};
  if (protectedName(fs::path(asked)) || protectedName(full)) return sealed;

  std::error_code ec;
  const fs::path real = fs::canonical(full, ec);
  if (ec) return DirBlocked(full.string()) ? sealed : DirFail{404, "文件不存在"};
  struct stat lst{};
  const bool linked = ::lstat(full.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode);
  // The session's own uploads live in the data home; only they are let out of it.
  bool ownUpload = false;
  if (!linked && validSessionId(session)) {
    const fs::path mine = fs::canonical(fs::path(config::Home()) / "uploads" / std::string(session), ec);
    ownUpload = !ec && real.parent_path() == mine;
  }
  const auto blocked = [&](const fs::path& p) { return protectedName(p) || (!ownUpload && DirBlocked(p.string())); };
  if (blocked(full) || (real != full && blocked(real))) return sealed;

  bool environment = false;
  if (environmentFile(full.filename().string()) || environmentFile(real.filename().string())) {
    // Only the workspace's own settings file, as written and where it leads.
    const fs::path ws = workspace.empty() ? fs::path() : fs::canonical(workspace, ec);
    const bool inside = !ws.empty() && !ec && eligible(ws.string()) && within(real.string(), ws.string());
    if (ownUpload || !environmentFile(real.filename().string()) || !inside) return sealed;
    environment = true;
  }

  struct stat st{};
  if (::stat(real.c_str(), &st) != 0) return DirFail{404, "文件不存在"};
  if (!S_ISREG(st.st_mode)) return DirFail{400, "这不是一个文件"};
  if (st.st_nlink > 1) return DirFail{403, "这个文件有多个硬链接，不能远程查看"};

  Located out;
  out.path = real.string();
  out.name = real.filename().string();
  out.size = st.st_size;
  out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  out.environment = environment;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  std::string head;
  if (int fd = OpenLocated(out, out.size); fd >= 0) {
    head.resize(static_cast<size_t>(std::min<int64_t>(out.size, 4096)));
    const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ::close(fd);
  } else {
    return DirFail{403, "文件读不了"};
  }
  out.kind = KindOf(out.name, head);
  out.mime = MimeOf(out.name, out.kind);
  return out;
}

int OpenLocated(const Located& f, int64_t limit) {
  const int fd = ::open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != f.dev || st.st_ino != f.ino ||
      st.st_size > limit) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vesk::files
