// The web app's files: the tree built into the program, or the VESK_WEB
// folder while developing the page. Built-in files never change while the
// process runs, so their tags and gzip copies are computed once per path; a
// VESK_WEB folder is read, hashed and compressed on every request so that an
// edited file shows at once.
//
// The built-in tree is also served below "/v/<hash of the tree>/", which
// browsers keep without asking again: the entry pages name their files there
// and map every module import there, so a reload revalidates the entry page
// alone, and a new build, with a new hash, is fetched afresh.
#include <nettle/base64.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

#include "base/strings.h"
#include "devices/crypto.h"
#include "server/core/part.h"
#include "server/core/pipeline.h"
#include "server/core/web.h"

namespace vesk::server {

namespace {

// The built-in tree by path.
const std::unordered_map<std::string_view, std::string_view>& Embedded() {
  static const auto* files = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& [path, bytes] : WebFiles()) m->emplace(path, bytes);
    return m;
  }();
  return *files;
}

// Tags and gzip copies of built-in files. One map for both: a tag lives under
// "\0etag:" + path, which no path can spell.
struct WebCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::string> m;
};
WebCache& Cache() {
  static auto* c = new WebCache();
  return *c;
}

template <typename Make>
std::string Cached(const std::string& key, Make make) {
  WebCache& c = Cache();
  {
    std::shared_lock lock(c.mu);
    if (auto it = c.m.find(key); it != c.m.end()) return it->second;
  }
  // Computed outside the lock: two first requests may both compute it, with
  // equal results.
  std::string v = make();
  std::unique_lock lock(c.mu);
  c.m.insert_or_assign(key, v);
  return v;
}

// A regular file of the folder `root`, after resolving links: nothing a link
// points to outside the folder is read.
std::optional<std::string> ReadUnder(const std::string& root, const std::string& name) {
  char rootBuf[PATH_MAX], fileBuf[PATH_MAX];
  if (!realpath(root.c_str(), rootBuf)) return std::nullopt;
  std::string full = root + "/" + name;
  if (!realpath(full.c_str(), fileBuf)) return std::nullopt;
  std::string realRoot(rootBuf), file(fileBuf);
  if (!realRoot.ends_with('/')) realRoot += '/';
  if (!file.starts_with(realRoot)) return std::nullopt;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in) return std::nullopt;
  return ss.str();
}

// The hash of the built-in tree: of every path and its bytes' tag.
const std::string& TreeHash() {
  static const std::string* hash = [] {
    std::string all;
    for (const auto& [path, bytes] : WebFiles()) {
      all += path;
      all += '\0';
      all += ComputeETag(bytes);
    }
    std::string tag = ComputeETag(all);
    return new std::string(tag.substr(1, tag.size() - 2));
  }();
  return *hash;
}

// An entry page of the built-in tree with its files named below `base` and
// an import map that sends every module import there (also the absolute ones
// such as "/core/state.js", so each module stays one instance); `csp` gets
// the page's policy, which admits that one inline map by its digest.
std::string HashedEntry(std::string_view html, const std::string& base, std::string* csp) {
  std::string out;
  out.reserve(html.size() + 256);
  size_t at = 0;
  for (;;) {
    size_t q = std::string::npos;
    for (std::string_view attr : {"src=\"/", "href=\"/"}) {
      size_t i = html.find(attr, at);
      if (i != std::string_view::npos && (q == std::string::npos || i < q)) q = i + attr.size();
    }
    if (q == std::string::npos) break;
    size_t end = html.find('"', q);
    if (end == std::string_view::npos) break;
    out.append(html.substr(at, q - 1 - at));
    std::string_view name = html.substr(q, end - q);
    if (Embedded().contains(name)) out += base;
    else out += '/';
    out.append(name);
    at = end;
  }
  out.append(html.substr(at));
  const std::string map = "{\"imports\":{\"/\":\"" + base + "\",\"" + base + "\":\"" + base + "\"}}";
  const std::string digest = devices::Sha256(map);
  std::string b64(BASE64_ENCODE_RAW_LENGTH(digest.size()), '\0');
  base64_encode_raw(b64.data(), digest.size(), reinterpret_cast<const uint8_t*>(digest.data()));
  size_t head = out.find("<head>");
  if (head != std::string::npos) out.insert(head + 6, "\n<script type=\"importmap\">" + map + "</script>");
  *csp = "default-src 'self'; script-src 'self' 'sha256-" + b64 +
         "'; img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
  return out;
}

}  // namespace

std::string WebTreeBase() { return "/v/" + TreeHash() + "/"; }

std::string CleanWebPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string EtagWebFile(const CorePart& s, const std::string& name, std::string_view bytes) {
  if (!s.webStatic) return ComputeETag(bytes);
  return Cached(std::string("\0etag:", 6) + name, [&] { return ComputeETag(bytes); });
}

std::string GzipWebFile(const CorePart& s, const std::string& name, std::string_view bytes) {
  if (!s.webStatic) return GzipBytes(bytes);
  return Cached(name, [&] { return GzipBytes(bytes); });
}

void ServeFile(CorePart& s, Reply& x, std::string_view path) {
  std::string name = CleanWebPath(path);
  // A NUL can name no file; a backslash could mean a separator to a reader.
  if (name.empty() || name.find('\0') != std::string::npos || name.find('\\') != std::string::npos)
    return x.Fail(404, "页面不存在");
  // A file below the tree's hash is kept for good; below an older build's
  // hash it is the current file, asked for again every time.
  bool immutable = false;
  if (s.webStatic && name.starts_with("v/")) {
    size_t slash = name.find('/', 2);
    if (slash == std::string::npos) return x.Fail(404, "页面不存在");
    immutable = std::string_view(name).substr(2, slash - 2) == TreeHash();
    name = name.substr(slash + 1);
  }
  std::string own;
  std::string_view bytes;
  if (s.webStatic) {
    auto it = Embedded().find(name);
    if (it == Embedded().end()) return x.Fail(404, "页面不存在");
    bytes = it->second;
  } else {
    auto read = s.web.empty() ? std::nullopt : ReadUnder(s.web, name);
    if (!read) return x.Fail(404, "页面不存在");
    own = std::move(*read);
    bytes = own;
  }

  std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
  size_t dot = last.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos) ext = AsciiLower(last.substr(dot));
  static constexpr std::string_view kZip[] = {".html", ".js", ".css", ".svg", ".json", ".webmanifest"};
  bool zippable = std::find(std::begin(kZip), std::end(kZip), ext) != std::end(kZip);

  Headers h;
  std::string entryPage;
  if (s.webStatic && ext == ".html" && name.find('/') == std::string::npos) {
    std::string csp;
    entryPage = HashedEntry(bytes, WebTreeBase(), &csp);
    bytes = entryPage;
    h.emplace_back("Content-Security-Policy", std::move(csp));
  }
  h.emplace_back("Cache-Control", immutable ? "public, max-age=31536000, immutable"
                                  : name.size() > 6 && name.starts_with("vendor/") ? "public, max-age=604800, immutable"
                                                                                    : "no-cache");
  // The rewritten entry page is cached under its own key beside the file's.
  const std::string key = entryPage.empty() ? name : std::string("\0entry:", 7) + name;
  std::string etag = EtagWebFile(s, key, bytes);
  h.emplace_back("Etag", etag);
  if (ext == ".html" && !kVersion.empty()) h.emplace_back("X-Vesk-Version", std::string(kVersion));
  if (zippable) h.emplace_back("Vary", "Accept-Encoding");
  if (ETagMatches(x.r.HeaderValues("If-None-Match"), etag)) return x.NotModified(std::move(h));
  std::string_view type = WebContentType(name);
  h.emplace_back("Content-Type", type.empty() ? "application/octet-stream" : std::string(type));
  if (zippable && WantsGzip(&x.r)) {
    h.emplace_back("Content-Encoding", "gzip");
    return x.SendBytes(200, GzipWebFile(s, key, bytes), std::move(h));
  }
  x.SendBytes(200, std::string(bytes), std::move(h));
}

}  // namespace vesk::server
