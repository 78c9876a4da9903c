// What a previewed HTML page may reach: its sub-resources through the asset
// route, which carries no login and is therefore held to the page's root,
// and the files its relative links lead to, opened like any other file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/strings.h"
#include "files/files.h"
#include "osutil/unique_fd.h"

namespace vesk::files {
namespace {

constexpr int64_t kAssetCap = 15 * 1024 * 1024;
const Fail kGone{404, "文件不存在或链接已过期"};
const Fail kRefused{403, "网页不能加载此资源"};
const Fail kNotLocal{400, "请使用本地相对路径"};

bool assetExt(std::string_view path) {
  static constexpr std::string_view kExts[] = {".css", ".js",  ".woff", ".woff2", ".ttf",  ".otf",
                                               ".png", ".jpg", ".jpeg", ".gif",   ".webp", ".svg"};
  const std::string e = ext(path);
  return std::find(std::begin(kExts), std::end(kExts), e) != std::end(kExts);
}

// The path of a link that stays on this computer, percent-decoded; nothing
// for a link with a scheme, a host, an absolute path or bytes no URL holds.
std::optional<std::string> localLinkPath(std::string_view link) {
  std::string_view ref = link;
  for (char ch : ref)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return std::nullopt;
  ref = ref.substr(0, ref.find('#'));
  ref = ref.substr(0, ref.find('?'));
  if (ref.starts_with("//")) return std::nullopt;
  // A colon before the first slash is a scheme ("mailto:", "c:"), or a
  // first segment no URL parser accepts.
  if (size_t colon = ref.find(':'); colon != std::string_view::npos && colon < ref.find('/')) return std::nullopt;
  auto path = PercentDecode(ref);
  if (!path) return std::nullopt;
  if (path->starts_with('/') || path->find('\\') != std::string::npos || path->find('\0') != std::string::npos)
    return std::nullopt;
  if (path->size() >= 2 && std::isalpha(static_cast<unsigned char>((*path)[0])) && (*path)[1] == ':')
    return std::nullopt;
  if (!path->empty() && !validateAsked(*path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<Files::ticket> Files::htmlTicket(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = tickets_.find(id);
  if (it == tickets_.end() || it->second.kind != "html" || it->second.expires < now_()) return std::nullopt;
  return it->second;
}

Got<AssetBytes> Files::Asset(std::string_view id, std::string_view rel) {
  const std::optional<ticket> t = htmlTicket(id);
  if (!t) return std::unexpected(kGone);
  if (rel.empty() || rel.front() == '/' || !validateAsked(rel) || protectedName(rel))
    return std::unexpected(kRefused);
  const std::string target = joinPath(t->root, rel);
  if (!inside(t->root, target)) return std::unexpected(kRefused);
  if (target == t->file) return AssetBytes{.page = true};
  if (t->isolated || !assetExt(target) || environmentFile(target)) return std::unexpected(kRefused);
  if (!eligible(t->root, nullptr)) return std::unexpected(kRefused);
  // A link inside the root must not lead out of it.
  if (std::string r = real(target); !r.empty() && !inside(t->root, r)) return std::unexpected(kRefused);

  PrivateRoots roots;
  auto f = locate(jsx::Value(target), t->workspace, t->mentions, forbidden_, Purpose::kAsset, &roots);
  if (!f) return std::unexpected(f.error());
  if (!inside(t->root, f->path) || environmentFile(f->path) || !assetExt(f->path)) return std::unexpected(kRefused);
  if (f->size > kAssetCap) return std::unexpected(Fail{413, "文件过大"});
  osutil::UniqueFd fd(reopenLocated(*f, kAssetCap));
  if (!fd) return std::unexpected(kRefused);
  std::string bytes(static_cast<size_t>(f->size) + 1, '\0');
  size_t got = 0;
  for (ssize_t n; got < bytes.size(); got += static_cast<size_t>(n)) {
    n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return std::unexpected(kRefused);
    if (n == 0) break;
  }
  if (static_cast<int64_t>(got) > kAssetCap) return std::unexpected(kRefused);
  bytes.resize(got);
  return AssetBytes{.bytes = std::move(bytes), .type = mimeOf(f->path, "")};
}

Got<std::optional<Opened>> Files::Followed(std::string_view id, std::string_view owner, std::string_view link,
                                           std::string_view workspace, const MentionSource& m, bool local) {
  const std::optional<ticket> t = htmlTicket(id);
  if (!t || t->owner != owner) return std::unexpected(Fail{404, "链接已过期，请重新打开文件"});
  if (m.sid != t->mentions.sid || (m.sid.empty() && workspace != t->workspace))
    return std::unexpected(Fail{403, "文件来源已变更，请重新打开文件"});
  const std::optional<std::string> path = localLinkPath(link);
  if (!path) return std::unexpected(kNotLocal);
  if (path->empty()) return std::optional<Opened>();
  const std::string target = joinPath(parentOf(t->file), *path);
  if (target == t->file) return std::optional<Opened>();
  if (t->isolated) return std::unexpected(Fail{403, "上传的网页不能打开其他文件"});
  if (protectedName(*path) || environmentFile(target)) return std::unexpected(Fail{403, "文件受保护，无法查看"});
  PrivateRoots roots;
  auto f = locate(jsx::Value(target), workspace, m, forbidden_, Purpose::kFollow, &roots);
  if (!f) return std::unexpected(f.error());
  if (f->identity == t->identity) return std::optional<Opened>();
  auto opened = openResolved(*f, workspace, owner, m, local, 0, "");
  if (!opened) return std::unexpected(opened.error());
  return std::optional<Opened>(std::move(*opened));
}

}  // namespace vesk::files
