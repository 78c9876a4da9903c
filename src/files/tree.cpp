// Browsing below one folder, the browse root: listing a folder of it,
// opening a file of it, and checking a file a conversation named. A client
// names paths relative to the root; nothing outside it, nothing the guards
// refuse and nothing reached only through a link leaving it is shown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/strings.h"
#include "files/files.h"

namespace vesk::files {
namespace {

// A limit in bytes, applied to the relative path and to the root separately: 1024 bytes pass, 1025
// are refused.
constexpr size_t kPathMax = 1024;
constexpr size_t kMaxEntries = 500;

// Whole milliseconds since the epoch; the rest of the nanoseconds is cut off. The seconds are
// widened to 64 bits before the multiplication. 5 s and 250,900,000 ns give 5250.
int64_t msOf(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The common form for comparing edited paths: "Src\A.txt" and "src/a.txt" both become "src/a.txt".
std::string lowerSlash(std::string_view s) {
  std::string out = AsciiLower(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The hiding tests every listed path and its real path must pass.
bool hidden(const std::string& forbidden, std::string_view path, PrivateRoots* roots) {
  // One hit is enough to hide a path. The name test runs first, so a name it refuses never reaches
  // the two folder tests.
  return protectedName(path) || inForbidden(forbidden, path, "") || privateFor(path, "", roots);
}

struct PreparedRoot {
  std::string real;
  bool blocked = false;
};

}  // namespace

// Works on the text alone and touches no disk, so callers can run it before any lookup. Returns
// the joined path and its segments; both are empty when the root itself is meant.
Got<std::pair<std::string, std::vector<std::string>>> cleanRelPath(std::string_view rel) {
  if (rel.size() > kPathMax) return std::unexpected(Fail{400, "路径过长"});
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(Fail{400, "路径无效"});
  const Fail out{403, "不允许越界访问"};
  // A leading slash of either kind is refused, not stripped; this also catches "\\server\share".
  if (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) return std::unexpected(out);
  if (rel.size() >= 2 && std::isalpha(static_cast<unsigned char>(rel[0])) && rel[1] == ':') return std::unexpected(out);
  if (hasDOSReservedName(rel)) return std::unexpected(Fail{403, "不允许访问系统保留设备名"});
  std::vector<std::string> segments;
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  // The bound is <= so that an empty tail still gets a turn and is skipped; i then becomes size +
  // 1 and ends the loop. "a//b/./c" yields "a", "", "b", ".", "c", of which a, b and c are kept.
  for (size_t i = 0; i <= r.size();) {
    size_t j = r.find('/', i);
    if (j == std::string::npos) j = r.size();
    std::string seg = r.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    // Refused even where it would stay below the root, as in "a/../b". Collapsing it as text could
    // name another folder than the disk does when "a" is a link.
    if (seg == "..") return std::unexpected(out);
    if (Fail f; !validateAsked(seg, &f)) return std::unexpected(f);
    segments.push_back(std::move(seg));
  }
  std::string joined;
  for (const std::string& s : segments) joined += (joined.empty() ? "" : "/") + s;
  return std::pair{joined, segments};
}

// Root "/home/u/app" with segments a and b gives (app, ""), (a, "a"), (b, "a/b"). The empty rel of
// the first crumb leads back to the root.
std::vector<TreeCrumb> buildCrumbs(std::string_view root, const std::vector<std::string>& segments) {
  std::string first = baseOf(root);
  // A root without a usable last part, such as "/", is shown by its full path.
  if (first.empty() || first == "." || first == "/") first = std::string(root);
  std::vector<TreeCrumb> out{{first, ""}};
  std::string rel;
  for (const std::string& s : segments) {
    rel += (rel.empty() ? "" : "/") + s;
    out.push_back({s, rel});
  }
  return out;
}

bool isOSJunkFile(std::string_view name) {
  const std::string low = AsciiLower(name);
  // The "._" prefix has no letters to fold, so it is tested on the name as given; the other three
  // match in any letter case.
  return name.starts_with("._") || low == ".ds_store" || low == "thumbs.db" || low == "desktop.ini";
}

jsx::ObjectPtr ToJSON(const TreeList& t) {
  jsx::List crumbs, entries;
  for (const TreeCrumb& c : t.crumbs) crumbs.emplace_back(jsx::Obj({{"name", c.name}, {"rel", c.rel}}));
  for (const TreeEntry& e : t.entries) {
    auto o = jsx::Obj({{"name", e.name}, {"rel", e.rel}, {"path", e.path}, {"dir", e.dir}, {"size", e.size},
                       {"modified", e.modified}});
    // Left out when false, as "truncated" is below, so a reader must take a missing key as false.
    if (e.edited) o->Set("edited", true);
    entries.emplace_back(std::move(o));
  }
  auto out = jsx::Obj({{"root", t.root}, {"rel", t.rel}, {"crumbs", std::move(crumbs)}, {"eligible", t.eligible},
                       {"entries", std::move(entries)}});
  if (t.truncated) out->Set("truncated", true);
  return out;
}

// Returns the resolved path, or an empty string for any failure without saying which. The text is
// judged before the disk is asked, and the resolved path is judged again, since a link may lead
// elsewhere.
std::string Files::ValidateProjectRoot(std::string_view path) const {
  const std::string root = expandTildePath(TrimSpace(path));
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos || !validateAsked(root)) return {};
  PrivateRoots roots;
  auto [r, blocked] = resolveDir(root, &roots);
  if (blocked || r.empty() || !validateResolved(r) || !eligible(r, &roots)) return {};
  struct stat st {};
  if (::stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return r;
}

// The checks go from text to disk: the relative path, the root as asked, the root as resolved,
// then the target. Entries are filtered one by one, sorted and cut last. An entry that fails a
// check is left out silently; it does not fail the listing.
Got<TreeList> Files::ListTree(std::string_view rootIn, std::string_view relIn, const EditedSet& editedIn) const {
  auto rel = cleanRelPath(relIn);
  if (!rel) return std::unexpected(rel.error());
  const auto& [clean, segments] = *rel;
  const std::string root = expandTildePath(TrimSpace(rootIn));
  const Fail badRoot{400, "目录路径无效"}, blockedDir{403, "这类目录不能远程浏览"}, missing{404, "目录不存在"},
      denied{403, "没有权限访问这个目录"}, notDir{400, "这不是一个目录"};
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos || root.size() > kPathMax)
    return std::unexpected(badRoot);
  if (Fail f; !validateAsked(root, &f)) return std::unexpected(f);
  PrivateRoots roots;
  auto [realRoot, blocked] = resolveDir(root, &roots);
  if (blocked) return std::unexpected(blockedDir);
  if (realRoot.empty()) return std::unexpected(missing);
  if (Fail f; !validateResolved(realRoot, &f)) return std::unexpected(f);
  struct stat st {};
  if (::stat(realRoot.c_str(), &st) != 0) return std::unexpected(errno == EACCES ? denied : missing);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(notDir);
  // A root that may not be browsed still gets an answer when it is asked for itself, with eligible
  // false and no entries. A path below it is an error.
  if (!eligible(realRoot, &roots)) {
    if (!clean.empty()) return std::unexpected(Fail{403, "该目录不支持远程浏览"});
    return TreeList{.root = realRoot, .crumbs = buildCrumbs(realRoot, {}), .eligible = false};
  }
  std::string target = realRoot;
  if (!clean.empty()) {
    // Every prefix is judged before anything below the root is looked up.
    std::string prefix = realRoot;
    // For "a/b" this judges root/a, then root/a/b. It must stay ahead of the lookup further down,
    // or the difference between 403 and 404 would tell whether a refused folder exists.
    for (const std::string& seg : segments) {
      if (protectedName(seg)) return std::unexpected(blockedDir);
      prefix = joinPath(prefix, seg);
      if (resolveDir(prefix, &roots).second) return std::unexpected(blockedDir);
    }
    const std::string joined = joinPath(realRoot, clean);
    if (Fail f; !validateAsked(joined, &f)) return std::unexpected(f);
    target = real(joined);
    if (target.empty()) return std::unexpected(missing);
    if (Fail f; !validateResolved(target, &f)) return std::unexpected(f);
    // The text held no "..", but a link on the way may still have led out, so the resolved path is
    // compared with the resolved root.
    if (!inside(realRoot, target)) return std::unexpected(Fail{403, "不允许越界访问"});
    if (dirPathsBlocked(joined, target, dirHome(), &roots)) return std::unexpected(blockedDir);
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(errno == EACCES ? denied : missing);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(notDir);
  }
  DIR* d = ::opendir(target.c_str());
  if (!d) return std::unexpected(errno == EACCES ? denied : Fail{500, "无法读取目录"});
  std::vector<std::string> names;
  // The names are gathered first and the directory is closed before the work on single entries
  // begins. Their order here is whatever the file system gives.
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);

  EditedSet edited;
  // Each edited path is stored as given and in folded form, and again by its real path if it
  // resolves. A path in backslash form can thus match through its folded key even if it does not
  // resolve here. Keys marked false are skipped.
  for (const auto& [k, v] : editedIn) {
    if (!v || k.empty()) continue;
    edited[k] = true;
    edited[lowerSlash(k)] = true;
    if (std::string r = real(k); !r.empty()) {
      edited[r] = true;
      edited[lowerSlash(r)] = true;
    }
  }
  auto isEdited = [&](std::initializer_list<std::string_view> candidates) {
    for (std::string_view c : candidates)
      if (!c.empty() && (edited.contains(c) || edited.contains(lowerSlash(c)))) return true;
    return false;
  };

  const std::string home = dirHome();
  TreeList out{.root = realRoot, .rel = clean, .crumbs = buildCrumbs(realRoot, segments)};
  for (const std::string& name : names) {
    const std::string joined = joinPath(target, name);
    // Judged by the listed path before it is resolved, so a hidden name costs no lookup.
    if (isOSJunkFile(name) || hidden(forbidden_, joined, &roots)) continue;
    const std::string r = real(joined);
    // Drops links that lead nowhere and links whose target lies outside the root.
    if (r.empty() || !validateResolved(r) || !inside(realRoot, r)) continue;
    struct stat es {};
    if (::stat(r.c_str(), &es) != 0) continue;
    // rel keeps the path as the client walked it, while path is the resolved one. For a link the
    // two name different places.
    TreeEntry e{.name = name, .rel = clean.empty() ? name : clean + "/" + name, .path = r, .dir = S_ISDIR(es.st_mode)};
    if (e.dir) {
      if (bundleName(name) || dirPathsBlocked(joined, r, home, &roots)) continue;
      e.modified = msOf(es);
    } else {
      // Devices, sockets and pipes are left out. So is a file with a second hard link: its other
      // name may lie in a folder the path checks would refuse, and no path shows that.
      if (!S_ISREG(es.st_mode) || es.st_nlink >= 2) continue;
      // A link passed the hiding tests under its own name; its target has to pass them too.
      if (r != joined && hidden(forbidden_, r, &roots)) continue;
      // A link named like an environment file but leading to some other file is dropped.
      if (environmentFile(name) && !environmentFile(r)) continue;
      // For an environment file the size and time stay unset; the entry shows that it exists and
      // no more.
      if (!environmentFile(r)) {
        e.size = es.st_size;
        e.modified = msOf(es);
      }
      e.edited = isEdited({r, joined, e.rel});
    }
    out.entries.push_back(std::move(e));
  }
  // Folders first, then names without regard to letter case. The raw name settles ties, so "A"
  // comes before "a" and the order does not depend on how the directory was read.
  std::sort(out.entries.begin(), out.entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    if (a.dir != b.dir) return a.dir;
    const std::string la = AsciiLower(a.name), lb = AsciiLower(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  // Cut after sorting, so the first 500 in display order remain and folders go last. Exactly 500
  // entries are not marked as truncated.
  if (out.entries.size() > kMaxEntries) {
    out.entries.resize(kMaxEntries);
    out.truncated = true;
  }
  return out;
}

// Follows the order of ListTree up to the resolved root, then leaves the file itself to locate and
// openResolved. A path that means the root is refused, since there is no file to open.
Got<Opened> Files::OpenInRoot(std::string_view rootIn, std::string_view relIn, std::string_view owner, bool local,
                              int64_t limit) {
  auto rel = cleanRelPath(relIn);
  if (!rel) return std::unexpected(rel.error());
  const auto& [clean, segments] = *rel;
  if (clean.empty()) return std::unexpected(Fail{400, "没有指定文件"});
  const std::string root = expandTildePath(TrimSpace(rootIn));
  const Fail missing{404, "目录不存在"};
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos || root.size() > kPathMax)
    return std::unexpected(Fail{400, "目录路径无效"});
  if (Fail f; !validateAsked(root, &f)) return std::unexpected(f);
  PrivateRoots roots;
  auto [realRoot, blocked] = resolveDir(root, &roots);
  if (blocked) return std::unexpected(Fail{403, "这类目录不能远程查看"});
  if (realRoot.empty()) return std::unexpected(missing);
  if (Fail f; !validateResolved(realRoot, &f)) return std::unexpected(f);
  if (!eligible(realRoot, &roots)) return std::unexpected(Fail{403, "该目录不支持远程查看"});
  struct stat st {};
  // A failed stat and a root that is no directory both answer 404 here; ListTree tells them apart.
  if (::stat(realRoot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(missing);
  // A refused name is never looked up on disk.
  const Fail refused{403, "这类文件不能远程查看"};
  std::string prefix = realRoot;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (protectedName(segments[i])) return std::unexpected(refused);
    prefix = joinPath(prefix, segments[i]);
    const bool last = i + 1 == segments.size();
    // The last segment names a file and gets the file tests; those before it are folders and go
    // through resolveDir. For "src/a.txt", src is judged as a folder and root/src/a.txt as a file.
    if (last ? matchSecretDir(prefix) || inForbidden(forbidden_, prefix, "") || privateFor(prefix, "", &roots)
             : resolveDir(prefix, &roots).second)
      return std::unexpected(refused);
  }
  auto f = locate(jsx::Value(joinPath(realRoot, clean)), realRoot, {}, forbidden_, Purpose::kOpen, &roots);
  if (!f) return std::unexpected(f.error());
  // locate returns a resolved path, so a link out of the root shows up here, before anything is
  // handed to openResolved.
  if (!inside(realRoot, f->path)) return std::unexpected(Fail{403, "不允许越界访问"});
  return openResolved(*f, realRoot, owner, {}, local, limit, realRoot);
}

// Returns nothing for any refusal, with no reason given, so a caller can simply leave the file
// out.
std::optional<RecentFile> Files::InspectRecent(std::string_view asked, std::string_view workspace,
                                               const MentionSource& m) const {
  PrivateRoots roots;
  auto f = locate(jsx::Value(std::string(asked)), workspace, m, forbidden_, Purpose::kInspect, &roots);
  if (!f || environmentFile(f->path)) return std::nullopt;
  struct stat st {};
  // Asks the open descriptor, not the path, so the link count belongs to the very file whose bytes
  // are read below, even if the path is replaced meanwhile.
  if (!f->fd || ::fstat(f->fd->Get(), &st) != 0 || st.st_nlink > 1) return std::nullopt;
  RecentFile out{.path = f->path, .name = baseOf(f->path), .modified = f->mtimeNs / 1'000'000, .size = f->size};
  // The kind table first, then the first bytes.
  out.kind = kindOf(f->path, "");
  // For these kinds the path decides and the content is not read. Other files are judged by
  // content: an empty one is text, an unreadable one is "other".
  if (!hasKind(f->path, {"markdown", "image", "html", "video", "audio", "document"})) {
    if (f->size == 0) {
      out.kind = "text";
    } else if (!f->readable) {
      out.kind = "other";
    } else {
      // A file of 10,000 bytes gives a head of 4096, one of 12 bytes a head of 12.
      std::string head(static_cast<size_t>(std::min<int64_t>(f->size, 4096)), '\0');
      const ssize_t n = ::pread(f->fd->Get(), head.data(), head.size(), 0);
      // A failed read returns -1 and becomes an empty head; a short read drops the unread zero
      // bytes, which could otherwise count as content.
      head.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      out.kind = kindOf(f->path, head);
    }
  }
  return out;
}

}  // namespace vesk::files
