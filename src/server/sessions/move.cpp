/*
 * Handles one request that moves a session under another one or to the top level and can change
 * its group. It reads a snapshot of the overview first, to find the rows and refuse bad moves, and
 * only then writes. The writes are separate saves in a fixed order: parent link, pin, group. A
 * failed save ends the request through one shared lambda that still publishes the overview.
 */
#include "server/sessions/move.h"

#include <map>

#include "fmt/format.h"
#include "hooks/tracker.h"
#include "jsx/jsx.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/sessions/part.h"

namespace vesk::server {
namespace {

constexpr std::string_view kErrSaveList = "会话列表保存失败：";

}  // namespace

void MoveSessionAPI(SessionsPart& s, ReqCtx& c) {
  const std::string id = c.sid, parent = c.str("parent");
  const jsx::Value& groupArg = c.get("group");
  const bool groupGiven = !groupArg.IsAbsent();  // null counts as absent

  Invalidate(s);
  DataRef d = LoadOverview(s, false);  // full data only
  // The pointers lead into the rows held by d, so d must outlive every use of row(). With no data
  // loaded the map stays empty and the request ends in the 404 below.
  std::map<std::string, const Row*, std::less<>> rows;
  if (d && d->ov)
    for (const Row& r : d->ov->sessions)
      if (r.session) rows[*r.session] = &r;
  auto row = [&](std::string_view k) -> const Row* {
    auto it = rows.find(k);
    return it == rows.end() ? nullptr : it->second;
  };
  const Row* own = row(id);
  if (!own) return c.x.Fail(404, "未找到该会话");

  std::string newParent;
  if (!parent.empty()) {
    const Row* target = row(parent);
    if (!target) return c.x.Fail(404, "未找到目标父会话");
    // A target that is itself a child is replaced by its parent: aiming at K under T gives T.
    newParent = target->parent.empty() ? parent : target->parent;
    // Must precede the next check: a top-level session aimed at itself also has newParent equal to
    // id.
    if (parent == id) return c.x.Fail(409, "无法将此会话设为自身的子会话");
    if (newParent == id)
      return c.x.Fail(409, fmt::format("「{}」已是「{}」的子会话，无法循环嵌套", target->title, own->title));
  }

  // Each step is saved before the next one runs, and asked again it finds
  // its part done: a request answered with an error can simply be sent again.
  auto failed = [&](const Error& e, std::string_view what = kErrSaveList) {
    // Earlier steps may already be saved, so their result is published even on failure.
    PublishOverview(s);
    c.x.Fail(groups::IsErrLimit(e) ? 409 : 500, groups::IsErrLimit(e) ? e.message : std::string(what) + e.message);
  };
  // Unset leaves the groups alone; an empty string clears them.
  std::optional<std::string> apply;
  if (newParent.empty()) {
    if (groupGiven) {
      const std::string raw = jsx::Str(groupArg);
      std::string_view g = jsx::Trim(raw);
      if (!g.empty()) {
        groups::CleanedName clean = groups::CleanName(g);
        if (!clean.error.empty()) return c.x.Fail(400, clean.error);
        apply = clean.name;
      } else {
        apply = std::string();
      }
    } else if (!own->parent.empty()) {
      if (const Row* up = row(own->parent); up && !up->group.empty()) apply = up->group;
    }
    if (Status st = s.list->Update([&](sessions::Entries& m) {
          auto it = m.find(id);
          if (it == m.end() || it->second.parent.empty()) return false;
          it->second.parent.clear();
          return true;
        });
        !st)
      return failed(st.error());
  } else {
    if (Status st = s.tree->Set(id, newParent); !st) return failed(st.error());
    sessions::ChangeResult unpinned = s.order->Unpin({id});
    if (!unpinned.status) return failed(unpinned.status.error(), "无法保存置顶状态：");
    if (unpinned.changed && s.group.syncPins) s.group.syncPins();
    // A group sent along with a parent is not read; the parent's group wins, even when empty.
    if (const Row* up = row(newParent)) apply = up->group;
  }

  if (apply) {
    bool created = false;
    if (!apply->empty() && s.groups) {
      auto r = s.groups->Ensure(*apply);
      if (!r) return failed(r.error(), "无法保存会话分类：");
      created = r->created;
    }
    Status st = s.list->Update([&](sessions::Entries& m) {
      bool changed = false;
      auto set = [&](sessions::Entry& e) {
        if (e.group != *apply) e.group = *apply, changed = true;
      };
      if (auto it = m.find(id); it != m.end()) set(it->second);
      for (const std::string& k : sessions::Kids(m, id))
        if (auto it = m.find(k); it != m.end() && it->second.archived == 0) set(it->second);
      return changed;
    });
    // Runs before st is checked, because the new category exists even if saving the list failed.
    if (created && s.group.syncGroups) s.group.syncGroups();
    if (!st) return failed(st.error());
  }
  PublishOverview(s);
  s.hooks->Poke();
  auto out = jsx::Obj({{"ok", true}, {"parent", newParent}});
  if (apply) out->Set("group", *apply);
  c.x.Send(200, out);
}

}  // namespace vesk::server
