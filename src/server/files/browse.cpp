/*
 * Request handlers here work from a snapshot of the session overview and the folders of live
 * sessions, and turn it into lists of recent projects and files. Browsing and opening send back a
 * root's kind and id, never its path; ResolveBrowseRoot maps them to a folder, for projects by
 * computing the recent list anew, and the file service then works below that folder. Nothing is
 * kept here between requests, so a project id is good only while some session still leads to that
 * project. The session tree takes its root from the session instead and adds marks for edited
 * files.
 */
#include "server/files/browse.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/strings.h"
#include "devices/crypto.h"
#include "files/refs.h"
#include "jsx/jsx.h"
#include "server/core/routes.h"
#include "server/files/part.h"
#include "server/files/tickets.h"
#include "server/state/history.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

using LiveFolders = std::map<std::string, std::string, std::less<>>;

void SendFail(ReqCtx& c, const files::Fail& f) { c.x.Fail(f.status, f.error); }

// Taken once per listing request, so that the files and the projects of one reply rest on the same
// sessions and folders. `data` may be null; `live` maps a session id to the folder it is running
// in.
struct Snapshot {
  DataRef data;
  LiveFolders live;
};

Snapshot Current(FilesPart& s) {
  Snapshot out{.data = LoadOverview(s, false)};
  // Live sessions without an id or a folder are left out, so that FolderOf falls back to the
  // stored folder for them.
  if (out.data && out.data->live)
    for (const live::Session& l : *out.data->live)
      if (!l.Session.empty() && !l.Cwd.empty()) out.live[l.Session] = l.Cwd;
  return out;
}

// The folder of a running session wins over the stored one. The result may be empty when neither
// is known.
std::string FolderOf(const LiveFolders& live, std::string_view sid, const std::string& stored) {
  if (auto it = live.find(sid); it != live.end()) return it->second;
  return stored;
}

// Rounds down, also below zero: 12.9 gives 12 and -0.5 gives -1. The value must be finite and fit
// in 64 bits, since the cast is undefined otherwise.
int64_t Ms(double v) { return static_cast<int64_t>(std::floor(v)); }

// Overview rows raise both the count and the time of their project, entries of the session list
// raise the time only. A session found in both is thus counted once, and a project known from the
// list alone appears with activeCount 0.
std::vector<RecentProjectItem> CollectRecentProjects(FilesPart& s, const Snapshot& snap) {
  // An empty optional remembers a folder that was refused, so each distinct folder is validated
  // once per call however many sessions share it.
  std::map<std::string, std::optional<std::string>, std::less<>> memo;  // folder → project path
  std::map<std::string, RecentProjectItem, std::less<>> table;
  // Gives the table entry for a folder's project, or null when there is none. Entries are keyed by
  // the validated path, so folders that validate to the same root share one. The pointer stays
  // valid while more projects are added, because std::map does not move its nodes.
  auto project = [&](const std::string& folder) -> RecentProjectItem* {
    if (folder.empty()) return nullptr;
    auto it = memo.find(folder);
    if (it == memo.end()) {
      std::string r = s.fileService->ValidateProjectRoot(folder);
      it = memo.emplace(folder, r.empty() ? std::nullopt : std::optional(r)).first;
    }
    if (!it->second) return nullptr;
    auto [t, fresh] = table.try_emplace(*it->second);
    if (fresh) t->second = {.id = projectRootID(*it->second), .name = files::baseOf(*it->second), .path = *it->second};
    return &t->second;
  };
  if (snap.data && snap.data->ov)
    for (const Row& r : snap.data->ov->sessions)
      if (RecentProjectItem* p = project(FolderOf(snap.live, r.id(), r.workspace))) {
        ++p->activeCount;
        p->lastAt = std::max(p->lastAt, Ms(std::max(r.at, r.touched)));
      }
  if (s.list)
    for (const sessions::Item& e : s.list->All()) {
      const double touched = s.touched ? s.touched->Get(e.session) : 0;
      if (RecentProjectItem* p = project(FolderOf(snap.live, e.session, e.workspace)))
        p->lastAt = std::max(p->lastAt, Ms(std::max(e.added, touched)));
    }
  std::vector<RecentProjectItem> out;
  for (auto& [key, item] : table) out.push_back(std::move(item));
  // Newest first, then the busier project, then the name without regard to ASCII case. The path is
  // unique in the table, so the last comparison settles every tie and the order is the same each
  // time.
  std::sort(out.begin(), out.end(), [](const RecentProjectItem& a, const RecentProjectItem& b) {
    if (a.lastAt != b.lastAt) return a.lastAt > b.lastAt;
    if (a.activeCount != b.activeCount) return a.activeCount > b.activeCount;
    const std::string la = AsciiLower(a.name), lb = AsciiLower(b.name);
    if (la != lb) return la < lb;
    return a.path < b.path;
  });
  return out;
}

// Reads the histories of the latest sessions and merges the files they name. `limit` must not be
// negative: it is converted to size_t at the end, where -1 would become a huge number and cut
// nothing.
std::vector<RecentFileItem> CollectRecentFiles(FilesPart& s, ReqCtx& c, const Snapshot& snap, int limit) {
  std::vector<RecentFileItem> out;
  if (!snap.data || !snap.data->ov || snap.data->ov->sessions.empty()) return out;
  std::vector<const Row*> rows;
  for (const Row& r : snap.data->ov->sessions)
    if (!r.id().empty()) rows.push_back(&r);
  // Sorts pointers into the overview, which `snap` keeps alive for the whole call. Rows with equal
  // times keep the overview's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) {
    return std::max(a->at, a->touched) > std::max(b->at, b->touched);
  });
  // Bounds the work of one request, since every row kept costs a history read and a look at each
  // file it names.
  if (rows.size() > 20) rows.resize(20);
  std::map<std::string, RecentFileItem, std::less<>> byPath;
  for (const Row* r : rows) {
    const std::string& sid = r->id();
    const std::string folder = FolderOf(snap.live, sid, r->workspace);
    // Only the newest 60 items are read. A history that fails to load costs this session's files,
    // not the whole list.
    auto page = HistoryOf(s, sid)->ReadPage(c.ctx(), sid, -1, 60);
    if (!page || page->Items.empty()) continue;
    const std::vector<files::FileRef> refs = files::extractItemFileRefs(page->Items);
    if (refs.empty()) continue;
    const files::MentionSource m = MentionsOf(s, sid).Cache();
    // The label is the last part of the session's current folder, such as "demo" for "/code/demo".
    // The row's own label stays when that part is empty, "." or "/".
    std::string project = r->folder;
    if (std::string last = files::baseOf(folder); !folder.empty() && !last.empty() && last != "." && last != "/")
      project = last;
    for (const files::FileRef& ref : refs) {
      // Merging goes by the path the file service found, not by the text in the history, so
      // different spellings that it resolves to one path share an entry.
      auto found = s.fileService->InspectRecent(ref.path, folder, m);
      if (!found) continue;
      auto [it, fresh] = byPath.try_emplace(found->path);
      RecentFileItem& item = it->second;
      if (fresh) {
        item = {.path = found->path, .name = found->name, .project = project, .sessionId = sid,
                .modified = found->modified, .edited = ref.edited, .kind = found->kind};
        continue;
      }
      // One edit in any of the sessions marks the file for good. The session and project change
      // only for a strictly later time; on a tie the first one stays, which belongs to the more
      // recent session.
      item.edited = item.edited || ref.edited;
      if (found->modified > item.modified) {
        item.modified = found->modified;
        item.sessionId = sid;
        item.project = project;
      }
    }
  }
  for (auto& [key, item] : byPath) out.push_back(std::move(item));
  std::sort(out.begin(), out.end(), [](const RecentFileItem& a, const RecentFileItem& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.path < b.path;
  });
  // Cut only after merging and sorting, so a file named by several sessions uses up one place.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

jsx::ObjectPtr AuthorizedReply(const std::vector<files::AuthorizedDir>& dirs) {
  return jsx::Obj({{"authorized", files::ToJSON(dirs)}});
}

// The id is checked before the kind, so an empty id gives the same 400 for every kind. A project
// id is a hash that cannot be turned back into a path, hence the search through the current
// projects; one that has dropped out of that list gets 403.
files::Got<std::string> ResolveBrowseRoot(FilesPart& s, std::string_view kindIn, std::string_view idIn) {
  const std::string kind(TrimSpace(kindIn)), id(TrimSpace(idIn));
  if (id.empty()) return std::unexpected(files::Fail{400, "缺少目录编号"});
  if (kind == "project") {
    for (const RecentProjectItem& p : CollectRecentProjects(s, Current(s)))
      if (p.id == id) return p.path;
    return std::unexpected(files::Fail{403, "项目目录未授权或不存在"});
  }
  if (kind == "authorized") {
    if (auto d = s.fileService->ResolveAuthorized(id)) return d->path;
    return std::unexpected(files::Fail{403, "目录未授权或不存在"});
  }
  return std::unexpected(files::Fail{400, "不支持的目录类型"});
}

void FilesRecentAPI(FilesPart& s, ReqCtx& c) {
  double n = jsx::Num(c.get("limit"));
  // Clamped before the cast, so that a huge number cannot overflow int. A limit of 7.9 becomes 7;
  // -5 is clamped to -1 and ends as 30, like 0 and values that are no finite number; 101 ends as
  // 100.
  int limit = std::isfinite(n) ? static_cast<int>(std::clamp(std::trunc(n), -1.0, 1000.0)) : 0;
  if (limit <= 0) limit = 30;
  limit = std::min(limit, 100);
  const Snapshot snap = Current(s);
  jsx::List files, projects;
  for (const RecentFileItem& f : CollectRecentFiles(s, c, snap, limit))
    files.emplace_back(jsx::Obj({{"path", f.path}, {"name", f.name}, {"project", f.project}, {"sessionId", f.sessionId},
                                 {"modified", f.modified}, {"edited", f.edited}, {"kind", f.kind}}));
  for (const RecentProjectItem& p : CollectRecentProjects(s, snap))
    projects.emplace_back(jsx::Obj({{"id", p.id}, {"name", p.name}, {"path", p.path},
                                    {"activeCount", static_cast<int64_t>(p.activeCount)}, {"lastAt", p.lastAt}}));
  c.x.Send(200, jsx::Obj({{"files", std::move(files)},
                          {"projects", std::move(projects)},
                          {"authorized", files::ToJSON(s.fileService->ListAuthorized())}}));
}

void FilesBrowseAPI(FilesPart& s, ReqCtx& c) {
  auto root = ResolveBrowseRoot(s, c.str("rootKind"), c.str("rootId"));
  if (!root) return SendFail(c, root.error());
  auto l = s.fileService->ListTree(*root, c.str("rel"), {});
  if (!l) return SendFail(c, l.error());
  c.x.Send(200, files::ToJSON(*l));
}

void FilesOpenAPI(FilesPart& s, ReqCtx& c) {
  auto root = ResolveBrowseRoot(s, c.str("rootKind"), c.str("rootId"));
  if (!root) return SendFail(c, root.error());
  // A link takes precedence: FollowFile gets the whole request and "rel" is not read.
  if (std::string link = c.str("link"); !link.empty()) return FollowFile(s, c, link, *root, {});
  auto o = s.fileService->OpenInRoot(*root, c.str("rel"), TicketOwner(c), c.entry != Entry::kRemote, 0);
  if (!o) return SendFail(c, o.error());
  c.x.Send(200, files::ToJSON(*o));
}

// The files the session edited, as its newest 120 items name them.
files::EditedSet SessionEditedFiles(FilesPart& s, ReqCtx& c, const std::string& folder) {
  files::EditedSet out;
  // An unreadable history gives an empty set, so the tree is still listed, just without marks.
  auto page = HistoryOf(s, c.sid)->ReadPage(c.ctx(), c.sid, -1, 120);
  if (!page) return out;
  for (const files::FileRef& r : files::extractItemFileRefs(page->Items)) {
    if (!r.edited || r.path.empty()) continue;
    out[r.path] = true;
    // A relative path is entered in both forms: "src/main.c" edited in "/code/app" also gives
    // "/code/app/src/main.c". Paths that start with "/" or "~/" do not depend on the folder and
    // are entered as written.
    if (!folder.empty() && !r.path.starts_with('/') && !r.path.starts_with("~/"))
      out[files::joinPath(folder, r.path)] = true;
  }
  return out;
}

void SessionTreeAPI(FilesPart& s, ReqCtx& c) {
  // Checked first, so an unknown session gets its 404 before its folder or history is looked up.
  if (!RowOf(s, c.sid)) return c.x.Fail(404, "会话不存在");
  const std::string folder = WorkspaceOf(s, c.sid);
  auto l = s.fileService->ListTree(folder, c.str("rel"), SessionEditedFiles(s, c, folder));
  if (!l) return SendFail(c, l.error());
  c.x.Send(200, files::ToJSON(*l));
}

}  // namespace

// The path must be spelled as ValidateProjectRoot returned it, since any other spelling of the
// same folder gives another id.
std::string projectRootID(std::string_view path) {
  return "proj-" + devices::Sha256Hex(path).substr(0, 16);
}

// Adding and removing a grant answer with the full list in the shape the plain listing uses, so
// the caller can replace what it shows without asking again.
void InstallBrowseRoutes(Routes& r) {
  r.SetHandler("POST", "/api/files/recent", FilesRecentAPI);
  r.SetHandler("POST", "/api/files/browse", FilesBrowseAPI);
  r.SetHandler("POST", "/api/files/open", FilesOpenAPI);
  r.SetHandler("GET", "/api/files/authorized", [](FilesPart& s, ReqCtx& c) {
    c.x.Send(200, AuthorizedReply(s.fileService->ListAuthorized()));
  });
  r.SetHandler("POST", "/api/files/authorized/add", [](FilesPart& s, ReqCtx& c) {
    auto got = s.fileService->AddAuthorized(c.str("path"), c.str("name"));
    if (!got) return SendFail(c, got.error());
    c.x.Send(200, AuthorizedReply(*got));
  });
  r.SetHandler("POST", "/api/files/authorized/remove", [](FilesPart& s, ReqCtx& c) {
    auto got = s.fileService->RemoveAuthorized(c.str("id"));
    if (!got) return SendFail(c, got.error());
    c.x.Send(200, AuthorizedReply(*got));
  });
  r.SetActionHandler("tree", SessionTreeAPI);
}

}  // namespace vesk::server
