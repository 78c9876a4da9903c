#include "files/files.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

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

}  // namespace vesk::files
