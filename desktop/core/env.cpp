#include "core/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace vesk::desktop {

namespace fs = std::filesystem;

// The build's version, the same as the service's.
std::string AppVersion() { return VESK_VERSION; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void Base64Append(std::string& out, std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  Base64Append(out, in);
  return out;
}

std::string GetEnv(std::string_view name) {
  if (name.empty()) return {};
  const char* v = std::getenv(std::string(name).c_str());
  return v ? TrimSpace(v) : std::string();
}

std::string DataDirectory() { return config::Home(); }

std::string WebViewDataFolder() { return (fs::path(DataDirectory()) / "webview2").string(); }

std::string ExeDirectoryOf(std::string_view exePath) {
  std::string p(exePath);
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return {};
  // Drop the whole run of separators, but never the root itself.
  size_t end = slash;
  while (end > 0 && p[end - 1] == '/') --end;
  return end == 0 ? std::string("/") : p.substr(0, end);
}

std::string ExeDirectory() {
  // The link grows with the install path; read until it fits.
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return ExeDirectoryOf(buf);
    }
    if (buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string ServicePathIn(std::string_view exeDir) {
  if (exeDir.empty()) return {};
  fs::path d(exeDir);
  fs::path p = d;
  for (int k = 0; k < 3; ++k) p = p.parent_path();
  for (const fs::path& c : {d / "bin" / "vesk", d / "vesk", p / "bin" / "vesk"}) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c.string();
  }
  return {};
}

std::string ServicePath() { return ServicePathIn(ExeDirectory()); }

bool EnsureDirectory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(path, ec);
  return !ec && fs::is_directory(path, ec);
}

std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    out.append(buf, static_cast<size_t>(in.gcount()));
  return out;
}

bool SaveFileAtomic(const std::string& path, std::string_view bytes) {
  fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
  }
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An older .tmp may have other bits; the settings are the user's own.
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string DeviceNameOf(std::string_view hostName) {
  std::string h = TrimSpace(hostName);
  if (h.empty()) h = "Linux";
  return h + "（Vesk 应用）";
}

std::string DeviceName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) buf[0] = '\0';
  return DeviceNameOf(buf);
}

bool IsRemoteMode() { return GetEnv("VESK_REMOTE_MODE") == "1"; }

namespace {

struct Posted {
  std::weak_ptr<void> owner;
  std::function<void()> fn;
};

gboolean RunPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  // Hold the owner while the function runs, so it cannot go half-way.
  if (auto alive = p->owner.lock()) p->fn();
  return G_SOURCE_REMOVE;
}

void FreePosted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void PostToWindow(std::weak_ptr<void> owner, std::function<void()> fn, GMainContext* context) {
  if (!fn || owner.expired()) return;
  // Always queued (never run inline, as g_main_context_invoke would on the
  // UI thread), so posted work keeps its order.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, RunPosted, new Posted{std::move(owner), std::move(fn)}, FreePosted);
  g_source_attach(src, context ? context : g_main_context_default());
  g_source_unref(src);
}

// --- URLs --------------------------------------------------------------------

namespace {

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// The text before the first ":", which must exist and not be at the start.
std::optional<std::string> SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return AsciiLower(url.substr(0, colon));
}

}  // namespace

std::optional<UrlOrigin> ParseUrl(std::string_view url) {
  if (url.size() < 3) return std::nullopt;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep < 1) return std::nullopt;
  UrlOrigin o;
  o.scheme = AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  std::optional<uint16_t> port;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = AsciiLower(auth.substr(0, close + 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || after.size() < 2) return std::nullopt;
      port = ParsePort(after.substr(1));
      if (!port) return std::nullopt;
    }
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    o.host = AsciiLower(auth.substr(0, colon));
    port = ParsePort(auth.substr(colon + 1));
    if (!port) return std::nullopt;
  } else {
    o.host = AsciiLower(auth);
  }
  o.port = port ? *port : DefaultPort(o.scheme);
  if (o.scheme.empty() || o.host.empty()) return std::nullopt;
  return o;
}

std::string OriginText(const UrlOrigin& o) {
  if (o.scheme.empty() || o.host.empty()) return {};
  std::string out = o.scheme + "://" + o.host;
  if (o.port != 0 && o.port != DefaultPort(o.scheme)) out += ":" + std::to_string(o.port);
  return out;
}

bool IsLocalHost(std::string_view h) {
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]" || h == "::1";
}

bool IsSameOrigin(const UrlOrigin& origin, std::string_view url) {
  auto u = ParseUrl(url);
  return u && !origin.scheme.empty() && !origin.host.empty() && *u == origin;
}

bool IsSameOriginOrLoopback(const UrlOrigin& origin, std::string_view url) {
  if (IsSameOrigin(origin, url)) return true;
  auto u = ParseUrl(url);
  return u && !origin.scheme.empty() && !origin.host.empty() && u->scheme == origin.scheme &&
         u->port == origin.port && IsLocalHost(u->host) && IsLocalHost(origin.host);
}

bool IsInternalScheme(std::string_view url) {
  auto s = SchemeOf(url);
  return s && (*s == "about" || *s == "blob" || *s == "data");
}

bool IsExternalLink(std::string_view url) {
  auto s = SchemeOf(url);
  if (!s) return false;
  if (*s == "http" || *s == "https") return ParseUrl(url).has_value();
  if (*s == "mailto") return !TrimSpace(url.substr(url.find(':') + 1)).empty();
  return false;
}

}  // namespace vesk::desktop
