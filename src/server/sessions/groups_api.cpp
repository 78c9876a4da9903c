/*
 * Serves the category routes and the session action that files a session, and keeps category names
 * for sessions that have no stored entry yet. Where a route changes both the category store and
 * the sessions list, the store is written first, and its change is taken back when saving the list
 * fails. Only after both are written are the waiting names adjusted, the overview published and
 * the hooks poked. A new session passes through ApplyNewSessionGroup, which writes to its entry if
 * there is one and otherwise parks the name in PendingGroups. The two maps of waiting names share
 * one mutex.
 */
#include "server/sessions/groups_api.h"

#include <algorithm>

#include "base/log.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/sessions/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

// Both limits are compared with `>`, so an entry exactly this old is still handed out; one second
// more and it counts as expired.
constexpr auto kSessionWait = std::chrono::hours(24);
constexpr auto kTrustWait = std::chrono::minutes(30);

// The hook may be unset, and then the change simply has nobody to be passed on to.
void SyncGroups(SessionsPart& s) {
  if (s.group.syncGroups) s.group.syncGroups();
}

jsx::List GroupsJSON(const std::vector<groups::Group>& items) {
  jsx::List out;
  out.reserve(items.size());
  for (const groups::Group& g : items) out.emplace_back(groups::ToJSON(g));
  return out;
}

// A member that must be a list of strings when present and not null.
struct StringList {
  // False only for a value of the wrong shape. An absent list keeps this true and leaves `items`
  // empty, which callers must tell apart from a list that is present with no elements.
  bool ok = true;
  std::optional<std::vector<std::string>> items;  // none: absent or null
};
StringList ReadStrings(const jsx::Value& v) {
  if (v.IsAbsent()) return {};
  const jsx::List* list = v.AsList();
  if (!list) return {.ok = false};
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const jsx::Value& e : *list) {
    const std::string* str = e.AsString();
    // One element that is not a string refuses the whole list, so a caller never works on part of
    // what was sent.
    if (!str) return {.ok = false};
    out.push_back(*str);
  }
  return {.items = std::move(out)};
}

// `to` for the session and every non-archived descendant with an entry.
bool FileWithKids(sessions::Entries& m, std::string_view id, const std::string& to) {
  // Becomes true only when an entry really gets another category. The callers return it from their
  // list update as the sign that something changed.
  bool changed = false;
  auto set = [&](sessions::Entry& e) {
    if (e.group != to) {
      e.group = to;
      changed = true;
    }
  };
  auto it = m.find(id);
  // An unknown id is passed over without creating an entry, which indexing the map would do.
  if (it == m.end()) return false;
  set(it->second);
  // Archived descendants keep their category. The named session itself is not tested for that
  // here; SessionGroupAPI refuses an archived one before it gets this far.
  for (const std::string& kid : sessions::Kids(m, id)) {
    auto k = m.find(kid);
    if (k != m.end() && k->second.archived == 0) set(k->second);
  }
  return changed;
}

void Poke(SessionsPart& s) { s.hooks->Poke(); }

constexpr std::string_view kErrSaveSessionGroup = "无法保存会话分类：";

// The category change of a request whose sessions-list save failed is taken
// back, so the request can be sent again as it was.
void Undo(SessionsPart& s, const groups::Store::Undo& undo) {
  // A failed restore is only logged, because the route already has the list error to answer with.
  if (Status back = s.groups->Restore(undo); !back) Log("撤销分类修改失败：" + back.error().message);
}

// The reply of a route that added or changed one category.
void SendGroupReply(SessionsPart& s, ReqCtx& c, const groups::Group& g, int64_t stamp) {
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"group", groups::ToJSON(g)},
                          {"groups", GroupsJSON(s.groups->Snapshot().items)},
                          {"groupsAt", stamp}}));
}

}  // namespace

// ---- pending categories -----------------------------------------------------

void PendingGroups::Set(std::string_view session, std::string_view name) {
  // Blank keys and names are ignored. A second choice for the same session replaces the first and
  // starts its 24 hours again.
  if (session.empty() || name.empty()) return;
  std::lock_guard lock(mu_);
  bySession_.insert_or_assign(std::string(session), Wait{std::string(name), now()});
}

void PendingGroups::Clear(std::string_view session) {
  if (session.empty()) return;
  std::lock_guard lock(mu_);
  if (auto it = bySession_.find(session); it != bySession_.end()) bySession_.erase(it);
}

std::string PendingGroups::Peek(std::string_view session) {
  if (session.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = bySession_.find(session);
  if (it == bySession_.end()) return {};
  // The expired entry is erased on this read; nothing else sweeps the map by age.
  if (now() - it->second.at > kSessionWait) {
    bySession_.erase(it);
    return {};
  }
  return it->second.name;
}

std::string PendingGroups::Take(std::string_view session) {
  if (session.empty()) return {};
  std::lock_guard lock(mu_);
  auto it = bySession_.find(session);
  if (it == bySession_.end()) return {};
  // The value is moved out before the erase, since the iterator is invalid afterwards. The entry
  // goes even when it turns out to be expired, so a second Take finds nothing.
  Wait w = std::move(it->second);
  bySession_.erase(it);
  return now() - w.at > kSessionWait ? std::string() : w.name;
}

void PendingGroups::SetTrust(int64_t pid, std::string_view name) {
  // Zero and negative process ids stand for no prompt, here and in TakeTrust.
  if (pid <= 0 || name.empty()) return;
  std::lock_guard lock(mu_);
  byTrust_.insert_or_assign(pid, Wait{std::string(name), now()});
}

std::string PendingGroups::TakeTrust(int64_t pid) {
  if (pid <= 0) return {};
  std::lock_guard lock(mu_);
  auto it = byTrust_.find(pid);
  if (it == byTrust_.end()) return {};
  Wait w = std::move(it->second);
  byTrust_.erase(it);
  return now() - w.at > kTrustWait ? std::string() : w.name;
}

// Only the name changes; the recorded time stays, so a rename doesn't lengthen the wait. Both maps
// are changed under one lock, so no reader sees the rename half done.
void PendingGroups::Rename(std::string_view from, std::string_view to) {
  if (from.empty() || from == to) return;
  std::lock_guard lock(mu_);
  for (auto& [_, w] : bySession_)
    if (w.name == from) w.name = to;
  for (auto& [_, w] : byTrust_)
    if (w.name == from) w.name = to;
}

void PendingGroups::Remove(std::string_view name) {
  if (name.empty()) return;
  std::lock_guard lock(mu_);
  std::erase_if(bySession_, [&](const auto& kv) { return kv.second.name == name; });
  std::erase_if(byTrust_, [&](const auto& kv) { return kv.second.name == name; });
}

// ---- new sessions -----------------------------------------------------------

std::string AutoMatchGroup(SessionsPart& s, std::string_view workspace) {
  // Without a category store or a workspace there is nothing to match, and the empty result means
  // uncategorised.
  if (!s.groups || workspace.empty()) return {};
  return s.groups->MatchProject(ProjectOf(workspace));
}

// The three sources don't fall through to each other. A child whose parent has no category stays
// without one even when a category was requested, and a requested name that fails cleaning is not
// replaced by the project match.
void ApplyNewSessionGroup(SessionsPart& s, std::string_view session, std::string_view workspace,
                          std::string_view parent, std::string_view requested) {
  if (session.empty() || !s.groups) return;
  std::string group;
  if (!parent.empty()) {
    if (auto e = s.list->Get(parent)) group = e->group;
  } else if (!requested.empty()) {
    groups::CleanedName clean = groups::CleanName(requested);
    if (clean.error.empty()) {
      if (auto made = s.groups->Ensure(clean.name)) {
        group = clean.name;
        // A category that was already there leaves the category list as it was, so only a newly
        // made one is synced.
        if (made->created) SyncGroups(s);
      }
    }
  } else {
    group = AutoMatchGroup(s, workspace);
  }
  if (group.empty()) return;
  // Tells "no entry yet" from "entry already has this category": both make the update return
  // false, but only the first must leave the name waiting.
  bool met = false;
  Status st = s.list->Update([&](sessions::Entries& m) {
    auto it = m.find(session);
    if (it == m.end()) return false;
    met = true;
    if (it->second.group == group) return false;
    it->second.group = group;
    return true;
  });
  // The session runs already; without its category it is still the user's.
  if (!st) Log(std::string(kErrSaveSessionGroup) + st.error().message);
  if (!met && s.pending) s.pending->Set(session, group);
}

void AfterGroupsChange(SessionsPart& s) {
  SyncGroups(s);
  PublishOverview(s);
  Poke(s);
}

// ---- routes -----------------------------------------------------------------

void GroupsListAPI(SessionsPart& s, ReqCtx& c) {
  groups::GroupsSnapshot snap = s.groups->Snapshot();
  c.x.Send(200, jsx::Obj({{"groups", GroupsJSON(snap.items)}, {"groupsAt", snap.stamp}}));
}

void GroupsAddAPI(SessionsPart& s, ReqCtx& c) {
  // Both lists are checked before the store is touched, so a malformed request leaves no new
  // category behind.
  StringList projects = ReadStrings(c.get("projects"));
  if (!projects.ok) return c.x.Fail(400, "关联文件夹格式不正确");
  StringList sessionIDs = ReadStrings(c.get("sessions"));
  if (!sessionIDs.ok) return c.x.Fail(400, "会话列表格式不正确");
  int index = -1;
  if (const jsx::Value& v = c.get("index"); !v.IsAbsent()) {
    double n = jsx::Num(v);
    // Converting a double outside the range of int is undefined, hence the bounds. For example 2.7
    // becomes 2, while a NaN or 1e12 becomes -1, the same value as when no index was sent.
    index = std::isfinite(n) && n > -1e9 && n < 1e9 ? static_cast<int>(n) : -1;
  }
  groups::Store::Undo undo;
  auto added = s.groups->Add(c.str("name"), jsx::Truthy(c.get("pinned")),
                             projects.items.value_or(std::vector<std::string>{}), index, &undo);
  if (!added) {
    const Error& e = added.error();
    return c.x.Fail(groups::IsErrExists(e) || groups::IsErrLimit(e) ? 409 : 400, e.message);
  }
  if (sessionIDs.items && !sessionIDs.items->empty()) {
    const std::string name = added->group.name;
    Status st = s.list->Update([&](sessions::Entries& m) {
      bool changed = false;
      // `|=` evaluates its right side each time. With `||` the filing would stop at the first
      // session that changed.
      for (const std::string& id : *sessionIDs.items) changed |= FileWithKids(m, id, name);
      return changed;
    });
    if (!st) {
      Undo(s, undo);
      return c.x.Fail(500, std::string(kErrSaveSessionGroup) + st.error().message);
    }
  }
  AfterGroupsChange(s);
  SendGroupReply(s, c, added->group, added->stamp);
}

void GroupsRenameAPI(SessionsPart& s, ReqCtx& c) {
  // Filled by the store during the rename and needed only if the sessions list can't be saved.
  groups::Store::Undo undo;
  auto renamed = s.groups->Rename(c.str("from"), c.str("to"), &undo);
  // The page renames on the host it reaches first and then on the others,
  // but the group document may bring the new list here before that request:
  // this host's sessions still carry the old name and must follow.
  bool synced = false;
  if (!renamed && groups::IsErrNotFound(renamed.error())) {
    groups::CleanedName from = groups::CleanName(c.str("from")), to = groups::CleanName(c.str("to"));
    if (from.error.empty() && to.error.empty() && s.groups->Has(to.name)) {
      // Stands in for the store's own result, using the cleaned names because those are the form
      // compared with the entries below.
      renamed = groups::Store::RenameResult{.oldName = from.name, .newName = to.name, .stamp = s.groups->Snapshot().stamp};
      synced = true;
    }
  }
  if (!renamed) {
    const Error& e = renamed.error();
    int status = groups::IsErrNotFound(e) ? 404 : groups::IsErrExists(e) ? 409 : 400;
    return c.x.Fail(status, e.message);
  }
  const std::string from = renamed->oldName, to = renamed->newName;
  if (from != to) {
    // Archived sessions are renamed too, so a restored one doesn't come back under a name that no
    // longer exists.
    Status st = s.list->Update([&](sessions::Entries& m) {
      bool changed = false;
      for (auto& [_, e] : m)
        if (e.group == from) {
          e.group = to;
          changed = true;
        }
      return changed;
    });
    if (!st) {
      // When the new name had arrived by sync, this request changed nothing in the store and has
      // nothing to take back.
      if (!synced) Undo(s, undo);
      return c.x.Fail(500, std::string(kErrSaveSessionGroup) + st.error().message);
    }
    // Done after the save, so a failed rename leaves the waiting names in step with the restored
    // category.
    if (s.pending) s.pending->Rename(from, to);
    AfterGroupsChange(s);
  }
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"from", from},
                          {"to", to},
                          {"groups", GroupsJSON(s.groups->Snapshot().items)},
                          {"groupsAt", renamed->stamp}}));
}

void GroupsUpdateAPI(SessionsPart& s, ReqCtx& c) {
  // An absent flag stays empty rather than becoming false, so the store can tell "not mentioned"
  // from "unpin". `projects.items` is passed on in the same way.
  std::optional<bool> pinned;
  if (const jsx::Value& v = c.get("pinned"); !v.IsAbsent()) pinned = jsx::Truthy(v);
  StringList projects = ReadStrings(c.get("projects"));
  if (!projects.ok) return c.x.Fail(400, "关联文件夹格式不正确");
  auto updated = s.groups->Update(c.str("name"), pinned, projects.items);
  if (!updated) {
    const Error& e = updated.error();
    return c.x.Fail(groups::IsErrNotFound(e) ? 404 : 400, e.message);
  }
  AfterGroupsChange(s);
  SendGroupReply(s, c, updated->group, updated->stamp);
}

void GroupsReorderAPI(SessionsPart& s, ReqCtx& c) {
  StringList names = ReadStrings(c.get("names"));
  // The names are required here, unlike the optional lists of the add and update routes.
  if (!names.ok || !names.items) return c.x.Fail(400, "分类排序列表格式不正确");
  auto reordered = s.groups->Reorder(*names.items);
  if (!reordered) return c.x.Fail(500, "无法保存分类顺序：" + reordered.error().message);
  AfterGroupsChange(s);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"groups", GroupsJSON(reordered->items)}, {"groupsAt", reordered->stamp}}));
}

void GroupsDeleteAPI(SessionsPart& s, ReqCtx& c) {
  groups::Store::Undo undo;
  auto deleted = s.groups->Delete(c.str("name"), &undo);
  if (!deleted) {
    const Error& e = deleted.error();
    return c.x.Fail(groups::IsErrNotFound(e) ? 404 : 400, e.message);
  }
  const std::string name = deleted->group.name;
  std::vector<std::string> ids;
  Status st = s.list->Update([&](sessions::Entries& m) {
    // Starts the collection afresh, so running the callback again could not list an id twice.
    ids.clear();
    for (auto& [id, e] : m)
      if (e.group == name) {
        e.group.clear();
        ids.push_back(id);
      }
    return !ids.empty();
  });
  if (!st) {
    Undo(s, undo);
    return c.x.Fail(500, std::string(kErrSaveSessionGroup) + st.error().message);
  }
  // Gives the reply a fixed order whatever order the entries are walked in.
  std::sort(ids.begin(), ids.end());
  if (s.pending) s.pending->Remove(name);
  AfterGroupsChange(s);
  jsx::List idList(ids.begin(), ids.end());
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"group", groups::ToJSON(deleted->group)},
                          {"index", deleted->index},
                          {"sessions", std::move(idList)},
                          {"groups", GroupsJSON(s.groups->Snapshot().items)},
                          {"groupsAt", deleted->stamp}}));
}

void SessionGroupAPI(SessionsPart& s, ReqCtx& c) {
  const std::string& id = c.sid;
  if (!ValidSessionID(s, id)) return c.x.Fail(404, "会话不存在");
  std::string group;
  // A missing or blank name is valid and means removing the session from its category; only a name
  // that is not blank has to pass the cleaning rules.
  if (std::string raw = c.str("group"); !jsx::Trim(raw).empty()) {
    groups::CleanedName clean = groups::CleanName(raw);
    if (!clean.error.empty()) return c.x.Fail(400, clean.error);
    group = clean.name;
  }
  // A session just created is listed by the next probed collection.
  Invalidate(s);
  // Loads at most three times and stops at the first overview that is not marked local; after that
  // the lookup below decides whether the session exists.
  for (int i = 0; i < 3; ++i)
    if (DataRef d = LoadOverview(s, false); d && !d->local) break;
  std::optional<sessions::Entry> entry = s.list->Get(id);
  if (!entry) return c.x.Fail(404, "会话不存在");
  if (entry->archived > 0) return c.x.Fail(409, "会话已归档，恢复后再设置分类");
  // Stays false when the category already existed, so a failed save can't take back a category
  // that this request did not make.
  bool created = false;
  groups::Store::Undo undo;
  if (!group.empty()) {
    auto made = s.groups->Ensure(group, &undo);
    if (!made) return c.x.Fail(groups::IsErrLimit(made.error()) ? 409 : 400, made.error().message);
    created = made->created;
  }
  auto saved = s.list->Update([&](sessions::Entries& m) {
    auto it = m.find(id);
    // The entry is looked up again inside the update, because it may have been removed or archived
    // since the copy above was read.
    if (it == m.end() || it->second.archived > 0) return false;
    return FileWithKids(m, id, group);
  });
  if (!saved) {
    if (created) Undo(s, undo);
    return c.x.Fail(500, std::string(kErrSaveSessionGroup) + saved.error().message);
  }
  // An older choice still waiting for this session must not be applied later over the one just
  // saved.
  if (s.pending) s.pending->Clear(id);
  if (created) SyncGroups(s);
  PublishOverview(s);
  Poke(s);
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"session", id},
                          {"group", group},
                          {"groups", GroupsJSON(s.groups->Snapshot().items)},
                          {"groupsAt", s.groups->Snapshot().stamp}}));
}

}  // namespace vesk::server
