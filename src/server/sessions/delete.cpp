/*
 * Deletes a session with all its descendants and the sessions archived along with it. The family
 * is locked and checked for refusals first; then pending closes are cancelled, live processes
 * closed, the entries removed from the list, the files moved to the trash, and the order, stamps
 * and caches cleaned up. The sequence matters: up to the removal from the list a failure leaves
 * the sessions listed, and after it the deletion is carried through even when a later step fails.
 */
#include "server/sessions/delete.h"

#include <algorithm>

#include "base/log.h"
#include "hooks/tracker.h"
#include "server/state/registry.h"
#include "server/sessions/archive.h"
#include "server/state/overview.h"
#include "server/state/reports.h"
#include "server/state/tree.h"
#include "server/core/routes.h"
#include "server/sessions/part.h"

namespace vesk::server {
namespace {

// A refusal worded for archiving, said of deleting.
std::string ForDelete(std::string text) {
  constexpr std::string_view from = "归档", to = "删除";
  // The search resumes behind the inserted word, so replaced text is not scanned again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

// Wider than FamilyOf: archived descendants are included, and so are sessions archived with this
// one that are no longer below it. For a with kids b and an archived c, e under b and d under c,
// the result is a, b, c, e, d.
std::vector<std::string> DeleteFamilyOf(const sessions::Entries& m, std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  // A descendant archived together with this session is found by both loops; the set keeps it from
  // being listed twice.
  std::set<std::string, std::less<>> seen{std::string(id)};
  for (std::string& k : sessions::Kids(m, id))
    if (seen.insert(k).second) out.push_back(std::move(k));
  // Entries are ordered by id, so these come sorted.
  for (const auto& [k, e] : m)
    if (e.archived > 0 && e.with == id && seen.insert(k).second) out.push_back(k);
  return out;
}

std::vector<std::string> DeleteFamily(SessionsPart& s, std::string_view id) {
  std::vector<std::string> out;
  (void)s.list->Update([&](sessions::Entries& m) {
    // The family is worked out inside one Update, so it reflects a single state of the list;
    // returning false saves nothing.
    out = DeleteFamilyOf(m, id);
    return false;
  });
  // DeleteFamilyOf yields at least the id itself, so an empty result means that the function was
  // not run.
  if (out.empty()) out.push_back(std::string(id));
  return out;
}

// Drops what is kept in memory for the ids. Each store is optional and skipped when it is not set.
void CleanupDeletedCaches(SessionsPart& s, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (s.tree) s.tree->Forget(id);
    if (s.pending) (void)s.pending->Take(id);
    if (s.previews) s.previews->Forget(id);
    if (s.reports) s.reports->Drop(id);
    if (s.errNotes) {
      std::set<std::string> notes;
      for (const RuntimeErrorNote& n : s.errNotes->List(id)) notes.insert(n.ToItem().ID);
      if (!notes.empty()) s.errNotes->DropIDs(id, notes);
    }
  }
  if (s.forgetDeleted) s.forgetDeleted(ids);
}

void DeleteSessionAPI(SessionsPart& s, ReqCtx& c) {
  constexpr std::string_view kNoSession = "会话不存在";
  if (!ValidSessionID(s, c.sid) || !s.list->Has(c.sid)) return c.x.Fail(404, kNoSession);
  const std::vector<std::string> ids = DeleteFamily(s, c.sid);
  // The entries are read again below, because one may have changed or gone while this call waited
  // for the locks.
  auto held = HoldAll(s, ids);

  struct Work {
    sessions::Item item;
    agent::Provider* p;
  };
  std::vector<Work> work;
  for (const std::string& id : ids) {
    std::optional<sessions::Entry> e = s.list->Get(id);
    if (!e) continue;
    sessions::Item item;
    static_cast<sessions::Entry&>(item) = std::move(*e);
    item.session = id;
    // Only a live session can block its deletion. A busy or waiting status left on one that no
    // longer runs is ignored.
    if (std::optional<Row> row = RowOf(s, id); row && row->live && (row->status == "busy" || row->status == "waiting")) {
      const std::string title = row->title.empty() ? item.title : row->title;
      std::string prefix = id == c.sid ? "会话" : "子会话「" + title + "」";
      return c.x.Fail(409, prefix + (row->status == "busy" ? "正在进行中，请先停止后再删除" : "待确认，请先处理或停止后再删除"));
    }
    agent::Provider* p = ProviderNamed(s, item.agent);
    if (p)
      if (auto f = p->CanArchive(item))
        return c.x.Fail(f->Code == 0 ? 409 : f->Code, ForDelete(f->Msg));
    // Kept even without a provider: the entry is still deleted, only the close and the trash step
    // are skipped.
    work.push_back({std::move(item), p});
  }

  // Done once nothing can refuse any more. A delayed close left on the shelf would otherwise still
  // come due for a deleted session.
  for (const std::string& id : ids) (void)s.shelf->Cancel(id);
  // A failed close is logged and does not stop the deletion.
  for (const Work& w : work)
    if (w.p && w.p->HasLive(w.item.session))
      if (Status st = w.p->Close(agent::Ctx::Background(), w.item); !st)
        Log("删除前关闭会话「" + w.item.title + "」失败：" + st.error().message);

  // Out of the list before any file goes to the trash: a failure part-way
  // leaves no listed session without its transcript.
  Status saved = s.list->Update([&](sessions::Entries& m) {
    bool removed = false;
    // True once at least one entry was erased, so the list is saved only when it changed.
    for (const std::string& id : ids) removed |= m.erase(id) > 0;
    return removed;
  });
  if (!saved) {
    // Processes may have been closed above, so the overview is refreshed although the entries
    // stay. Files, order and stamps have not been touched yet.
    PublishOverview(s);
    return c.x.Fail(500, saved.error(), "无法更新会话列表，请重试：");
  }

  bool trashed = false, trashFailed = false;
  for (const Work& w : work) {
    auto* d = w.p ? agent::As<agent::SessionDeleter>(w.p) : nullptr;
    if (!d) continue;
    auto res = d->DeleteSessionFiles(agent::Ctx::Background(), w.item.session, w.item.workspace);
    if (!res) {
      Logf("删除会话「{}」记录移入废纸篓失败：{}", w.item.title, res.error().message);
      // The first failure ends the loop, but the cleanup below still runs because the entries are
      // already gone. The error is answered at the very end.
      trashFailed = true;
      break;
    }
    trashed |= *res;
  }

  // The sessions are gone from the list and the trash holds their files:
  // ids left in the order or the stamps name nothing, so a failed cleanup
  // is logged, not answered.
  sessions::RemoveResult rm = s.order->Remove(ids);
  if (!rm.status) Log("删除会话后清理排序失败：" + rm.status.error().message);
  if (rm.orderChanged && s.group.syncOrder) s.group.syncOrder();
  if (rm.pinsChanged && s.group.syncPins) s.group.syncPins();
  // These stores are optional too, hence the null check; a failure in one does not keep the others
  // from being cleaned.
  for (Stamps* st : {s.seen.get(), s.done.get(), s.touched.get(), s.reported.get()})
    if (st) LogStampFailure(st->Remove(ids));
  CleanupDeletedCaches(s, ids);
  PublishOverview(s);
  s.hooks->Poke();
  if (trashFailed) return c.x.Fail(500, "无法将对话记录移入废纸篓，请检查文件权限后重试");
  jsx::List deleted;
  for (const std::string& id : ids) deleted.emplace_back(id);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"deleted", std::move(deleted)}, {"trashed", trashed}}));
}

}  // namespace vesk::server
