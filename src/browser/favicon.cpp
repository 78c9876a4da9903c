// Site icons: after the active tab has loaded, the tab draws its own icon on
// a canvas and hands back a small PNG (the service never fetches a page
// itself), kept one file per site origin under the data home.
#include "browser/favicon.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/strings.h"
#include "browser/manager_impl.h"
#include "cdp/url.h"
#include "config/files.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

constexpr auto kCaptureTimeout = 4s;
constexpr auto kFresh = std::chrono::hours(24);
constexpr auto kRetryGap = 30s;
constexpr auto kTouchAfter = std::chrono::hours(1);
constexpr size_t kMaxAttempts = 512;
constexpr size_t kKeepIcons = 200;
constexpr size_t kMaxDataURL = 16392;
constexpr std::string_view kPNGPrefix = "data:image/png;base64,";

// Evaluated in the page: the page's icon drawn at 64, 48 or 32 pixels as a
// PNG data address, or null.
constexpr std::string_view kCaptureScript = R"JS((async () => {
  try {
    const origin = String(location.origin || "");
    if (!/^https?:\/\//i.test(origin)) return null;
    const seen = new Set();
    const usable = (href) => {
      try {
        const u = new URL(href, location.href);
        if (u.protocol === "http:" || u.protocol === "https:") return u.href;
        if (u.protocol === "data:" && /^data:image\//i.test(u.href)) return u.href;
      } catch (e) {}
      return "";
    };
    const score = (sizes) => {
      const m = /(\d+(?:\.\d+)?)\s*[xX]\s*(\d+(?:\.\d+)?)/.exec(String(sizes || ""));
      const d = m ? Math.max(Number(m[1]), Number(m[2])) : 0;
      if (d >= 64 && d <= 256) return 1000 - Math.abs(d - 128);
      if (d > 0) return d;
      return 32;
    };
    const group = (want) => {
      const links = [];
      for (const el of document.querySelectorAll("link[rel]")) {
        const rel = String(el.getAttribute("rel") || "").toLowerCase().split(/\s+/);
        if (!want.some((w) => rel.includes(w))) continue;
        const href = el.getAttribute("href");
        if (!href) continue;
        links.push({ href, score: score(el.getAttribute("sizes")) });
      }
      links.sort((a, b) => b.score - a.score);
      return links.map((l) => l.href);
    };
    const candidates = [];
    const add = (href) => {
      const u = usable(href);
      if (u && !seen.has(u)) {
        seen.add(u);
        candidates.push(u);
      }
    };
    group(["apple-touch-icon", "apple-touch-icon-precomposed"]).forEach(add);
    group(["icon"]).forEach(add);
    add(origin + "/favicon.ico");
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      const timer = setTimeout(() => resolve(null), 1800);
      if (!src.startsWith("data:") && !src.startsWith(origin + "/")) img.crossOrigin = "anonymous";
      img.onload = () => { clearTimeout(timer); resolve(img.naturalWidth > 0 && img.naturalHeight > 0 ? img : null); };
      img.onerror = () => { clearTimeout(timer); resolve(null); };
      img.src = src;
    });
    for (const src of candidates.slice(0, 6)) {
      const img = await load(src);
      if (!img) continue;
      try {
        for (const edge of [64, 48, 32]) {
          const canvas = document.createElement("canvas");
          canvas.width = edge;
          canvas.height = edge;
          const g = canvas.getContext("2d");
          g.clearRect(0, 0, edge, edge);
          const w = img.naturalWidth || 64, h = img.naturalHeight || 64;
          const s = Math.min(edge / w, edge / h);
          const dw = Math.max(1, Math.round(w * s)), dh = Math.max(1, Math.round(h * s));
          g.drawImage(img, Math.floor((edge - dw) / 2), Math.floor((edge - dh) / 2), dw, dh);
          const url = canvas.toDataURL("image/png");
          const comma = url.indexOf(",");
          const bytes = Math.floor((url.length - comma - 1) * 3 / 4);
          if (bytes >= 1 && bytes <= 12288) return { origin, dataUrl: url };
        }
      } catch (e) {}
    }
    return null;
  } catch (e) {
    return null;
  }
})())JS";

std::string sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

uint32_t bigEndian(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// A regular file's size and modification time.
struct FileInfo {
  uintmax_t size = 0;
  std::filesystem::file_time_type mtime;
};
std::optional<FileInfo> regularFile(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  FileInfo info;
  info.size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  info.mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return info;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

std::optional<FaviconOrigin> normalizeFaviconOrigin(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty()) return std::nullopt;
  auto u = cdp::ParseURL(text);
  if (!u) return std::nullopt;
  const std::string scheme = AsciiLower(TrimSpace(u->scheme));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host = AsciiLower(TrimSpace(u->Hostname()));
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string port(TrimSpace(u->Port()));
  const bool defaultPort = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (!port.empty() && !defaultPort) host += ":" + port;
  FaviconOrigin out;
  out.origin = scheme + "://" + host;
  out.fileKey = sha256Hex(out.origin);
  return out;
}

bool isValidFaviconPNG(std::string_view b, size_t limit) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (b.size() < 8 || b.size() > limit || !b.starts_with(kSignature)) return false;
  // The first chunk is the header: length 13, "IHDR", width, height.
  if (b.size() < 8 + 8 + 8) return false;
  if (bigEndian(b, 8) != 13 || b.substr(12, 4) != "IHDR") return false;
  const uint32_t w = bigEndian(b, 16), h = bigEndian(b, 20);
  return w >= 1 && w <= 256 && h >= 1 && h <= 256;
}

void pruneFaviconCacheDir(const std::string& dir, size_t keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> icons;
  size_t entries = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++entries;
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (it->is_directory(e2) || !name.ends_with(".png")) continue;
    auto t = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    icons.emplace_back(t, it->path().string());
  }
  if (ec || entries <= keep || icons.size() <= keep) return;
  std::sort(icons.begin(), icons.end());
  for (size_t i = 0; i + keep < icons.size(); ++i) {
    std::error_code e3;
    fs::remove(icons[i].second, e3);
  }
}

std::string Manager::Impl::faviconDir() const {
  if (TrimSpace(home).empty()) return {};
  return config::CleanPath(home + "/browser-favicons");
}

std::string Manager::Impl::faviconFilePath(std::string_view fileKey) const {
  const std::string dir = faviconDir();
  if (dir.empty() || fileKey.empty()) return {};
  return dir + "/" + std::string(fileKey) + ".png";
}

std::optional<std::string> Manager::Impl::getCachedFavicon(std::string_view origin) {
  auto o = normalizeFaviconOrigin(origin);
  const std::string path = o ? faviconFilePath(o->fileKey) : std::string();
  if (path.empty()) return std::nullopt;
  std::lock_guard lock(faviconMu);
  auto info = regularFile(path);
  if (!info || info->size == 0 || info->size > kMaxStoredIcon) return std::nullopt;
  auto bytes = config::ReadFile(path);
  if (!bytes || !isValidFaviconPNG(*bytes, kMaxStoredIcon)) return std::nullopt;
  const auto now = std::filesystem::file_time_type::clock::now();
  if (now - info->mtime > kTouchAfter) {
    std::error_code ec;
    std::filesystem::last_write_time(path, now, ec);
  }
  return std::move(*bytes);
}

vesk::Status Manager::Impl::saveCachedFavicon(std::string_view origin, std::string_view bytes) {
  auto o = normalizeFaviconOrigin(origin);
  if (!o) return Fail(Code::kInvalid, "无效的 http/https 站点来源");
  if (!isValidFaviconPNG(bytes, kMaxStoredIcon))
    return Fail(Code::kInvalid, "图标不是有效的 PNG 或超出 16KB 体积限制");
  const std::string dir = faviconDir();
  if (dir.empty()) return Fail(Code::kUnavailable, "未配置数据目录");
  std::lock_guard lock(faviconMu);
  TRY(config::MakeDirs(dir));
  TRY(config::WriteFile(faviconFilePath(o->fileKey), bytes));
  pruneFaviconCacheDir(dir, kKeepIcons);
  return {};
}

bool Manager::Impl::shouldCaptureFavicon(const std::string& origin, const std::string& fileKey) {
  const std::string path = faviconFilePath(fileKey);
  if (path.empty() || origin.empty()) return false;
  std::lock_guard lock(faviconMu);
  if (auto info = regularFile(path); info && info->size >= 1 && info->size <= kMaxStoredIcon) {
    if (std::filesystem::file_time_type::clock::now() - info->mtime < kFresh) return false;
  }
  const TimePoint now = timers->Now();
  if (auto it = faviconAttempts.find(origin); it != faviconAttempts.end() && now - it->second < kRetryGap) return false;
  faviconAttempts[origin] = now;
  if (faviconAttempts.size() > kMaxAttempts) {
    std::erase_if(faviconAttempts, [&](const auto& kv) { return now - kv.second >= kRetryGap; });
  }
  return true;
}

void Manager::Impl::scheduleFaviconCapture(const ClientPtr& c, const std::string& session, const std::string& targetID,
                                           const std::string& pageURL) {
  if (!c || session.empty() || targetID.empty()) return;
  auto o = normalizeFaviconOrigin(pageURL);
  if (!o || faviconDir().empty()) return;
  // The check reads the folder: on the task, so that a connection's reader
  // never waits for the disk.
  spawn([c, session, targetID, o = *o](Impl& s, const vesk::Ctx& task) {
    if (!s.shouldCaptureFavicon(o.origin, o.fileKey)) return;
    s.captureFaviconInSession(task.WithTimeout(kCaptureTimeout), c, session, targetID, o.origin);
  });
}

void Manager::Impl::captureFaviconInSession(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session,
                                            const std::string& targetID, const std::string& origin) {
  {
    std::lock_guard lock(mu);
    if (client != c || activeSession != session || activeTargetID != targetID) return;
  }
  auto raw = c->Call(ctx, session, "Runtime.evaluate",
                     jsx::Obj({{"expression", kCaptureScript},
                               {"awaitPromise", true},
                               {"returnByValue", true},
                               {"silent", true}}));
  if (!raw) return;
  auto v = jsx::Decode(*raw);
  if (!v) return;
  const jsx::Value& value = jsx::Path(*v, {"result", "value"});
  if (value.AsObject() == nullptr) return;
  const jsx::Value& reported = jsx::Get(value, "origin");
  const jsx::Value& data = jsx::Get(value, "dataUrl");
  const std::string reportedText = reported.AsString() ? *reported.AsString() : std::string();
  const std::string dataText = data.AsString() ? *data.AsString() : std::string();
  auto got = normalizeFaviconOrigin(reportedText);
  if (!got || got->origin != origin) return;  // the page moved to another site
  if (!std::string_view(dataText).starts_with(kPNGPrefix)) return;
  const std::string_view b64 = TrimSpace(std::string_view(dataText).substr(kPNGPrefix.size()));
  if (b64.empty() || b64.size() > kMaxDataURL) return;
  auto png = decodeBase64(b64);
  if (!png || !isValidFaviconPNG(*png, kMaxCapturedIcon)) return;
  (void)saveCachedFavicon(origin, *png);
}

// --- The public face ---------------------------------------------------------

std::optional<std::string> Manager::GetCachedFavicon(std::string_view origin) {
  return impl_->getCachedFavicon(origin);
}

vesk::Status Manager::SaveCachedFavicon(std::string_view origin, std::string_view png) {
  return impl_->saveCachedFavicon(origin, png);
}

}  // namespace vesk::browser
