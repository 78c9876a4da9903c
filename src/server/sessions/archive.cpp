/*
 * Archives a session with its active descendants, restores such a group and lists what is
 * archived. An archive request works out the family, takes the per-session locks, looks for a
 * refusal among the members and then unpins and marks the group with one timestamp. The processes
 * are closed at once, or their ids go on a shelf whose worker thread fires a callback after the
 * delay; Shelve takes such a record back and does the closes. A restore first tries to cancel the
 * shelved close, since a session that was never closed leaves its provider nothing to undo.
 */
#include "server/sessions/archive.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/log.h"
#include "base/safe.h"
#include "config/config.h"
#include "hooks/tracker.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/sessions/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

constexpr std::string_view kNoSession = "会话不存在";

// The id is the key of the entry map and not part of the entry, so it is added here. The entry is
// taken by value and moved into the base part of the item.
sessions::Item ItemOf(std::string_view id, sessions::Entry e) {
  sessions::Item it;
  static_cast<sessions::Entry&>(it) = std::move(e);
  it.session = std::string(id);
  return it;
}

// Wall-clock time, because the value is saved in the entry and compared with times of earlier
// runs. The shelf's due times use the steady clock and must not be mixed with it.
double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A copy of every entry; nothing is saved.
sessions::Entries Snapshot(SessionsPart& s) {
  sessions::Entries copy;
  (void)s.list->Update([&](sessions::Entries& m) {
    copy = m;
    return false;
  });
  return copy;
}

// The last named part of a path, ignoring trailing slashes: "/a/b/" has an empty filename, so the
// loop steps to "/a/b" and the result is "b". For "/" the loop stops at the root path and the
// result is empty.
std::string Last(std::string_view path) {
  std::filesystem::path p(path);
  while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
  return p.filename().string();
}

}  // namespace

// ---- the shelf ----------------------------------------------------------------

ArchiveShelf::ArchiveShelf(std::function<void(const std::string&)> fire) : fire_(std::move(fire)) {}

// The worker uses this object's members, so it has to be joined before any of them is destroyed.
ArchiveShelf::~ArchiveShelf() { StopAll(); }

bool ArchiveShelf::Put(const std::string& root, std::vector<std::string> ids, Clock::duration delay, bool firm) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  waits_[root] = Shelved{std::move(ids), Clock::now() + delay, firm};
  // The thread starts with the first record. The check runs under the mutex, so two concurrent
  // calls cannot both start one.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { Loop(st); });
  // Wakes a worker that sleeps because the shelf was empty.
  cv_.notify_all();
  return true;
}

std::vector<std::string> ArchiveShelf::Take(const std::string& root, bool* firm) {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  auto it = waits_.find(root);
  if (it == waits_.end()) return {};
  std::vector<std::string> ids = std::move(it->second.ids);
  // Written only when a record is found; a caller that passes a pointer has to initialise its
  // variable.
  if (firm) *firm = it->second.firm;
  waits_.erase(it);
  return ids;
}

bool ArchiveShelf::Cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  // A match on the root drops the closes of the whole family; a match inside a record drops just
  // that one. With root r holding {r, k}, cancelling k leaves {r}, while cancelling r leaves
  // nothing. The answer tells the caller whether a close was still pending.
  if (auto it = waits_.find(id); it != waits_.end()) {
    waits_.erase(it);
    return true;
  }
  for (auto& [root, w] : waits_)
    if (auto at = std::find(w.ids.begin(), w.ids.end(), id); at != w.ids.end()) {
      w.ids.erase(at);
      return true;
    }
  return false;
}

void ArchiveShelf::StopAll() {
  {
    // The flag is set under the mutex, but the join happens after its release: the worker needs
    // the mutex to leave its wait or to come back from the callback, and would otherwise block the
    // join for good.
    std::lock_guard lock(mu_);
    closed_ = true;
    waits_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

// Each round picks the record with the earliest due time, sleeps until then and fires it. The
// mutex is held except while waiting and during the callback, so the records are scanned afresh
// after either.
void ArchiveShelf::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested() && !closed_) {
    std::string due;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [root, w] : waits_)
      if (w.due < next) next = w.due, due = root;
    if (due.empty()) {
      // Nothing is pending: sleep until a record arrives, the shelf closes or a stop is requested.
      // The loop condition then tells these apart.
      cv_.wait(lock, st, [&] { return closed_ || !waits_.empty(); });
      continue;
    }
    if (Clock::now() < next) {
      cv_.wait_until(lock, st, next, [&] { return closed_; });
      continue;  // the records may have changed meanwhile
    }
    // Still due: the callback takes the record itself.
    waits_[due].due = Clock::time_point::max();
    // The callback may call Take, which locks the same mutex. `due` is a copy of the key, so it
    // stays valid when the record is erased meanwhile.
    lock.unlock();
    Safe("归档后关标签页", [&] { fire_(due); });
    lock.lock();
    // A Put for the same root during the callback stores a real due time in place of the maximum
    // set above. Comparing with that mark keeps the new record from being erased along with the
    // old.
    if (auto it = waits_.find(due); it != waits_.end() && it->second.due == Clock::time_point::max())
      waits_.erase(it);  // the callback did not take it (it cannot: closed)
  }
}

// ---- families and locks -------------------------------------------------------

std::vector<std::string> FamilyOf(const sessions::Entries& m, std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  // Kids yields the whole subtree, so an archived descendant is left out without cutting off its
  // own active children.
  for (std::string& k : sessions::Kids(m, id)) {
    auto it = m.find(k);
    if (it != m.end() && it->second.archived != 0) continue;
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<std::string> Family(SessionsPart& s, std::string_view id) { return FamilyOf(Snapshot(s), id); }

std::vector<KeyLocks::Held> HoldAll(SessionsPart& s, std::vector<std::string> ids) {
  // One common order means that two calls with overlapping families cannot each hold a lock the
  // other waits for. Duplicates are removed so that no key is taken twice by the same call.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<KeyLocks::Held> held;
  held.reserve(ids.size());
  for (const std::string& id : ids) held.push_back(s.keys.Hold(id));
  return held;
}

Status SetArchived(SessionsPart& s, const std::vector<std::string>& ids, std::string_view with, double at) {
  Status st = s.list->Update([&](sessions::Entries& m) {
    for (const std::string& id : ids) {
      auto it = m.find(id);
      if (it == m.end()) continue;
      it->second.archived = at;
      // Cleared first, so that neither a restore nor a new archive keeps an old link. Archiving
      // {r, k} with r gives k the link r and leaves r without one; that link is what RestoreSet
      // searches for. Ids no longer in the list are skipped.
      it->second.with.clear();
      if (at > 0 && id != with) it->second.with = std::string(with);
    }
    return true;
  });
  // Runs after a failed save too, so the overview is republished whatever the status says.
  PublishOverview(s);
  return st;
}

// ---- restore ------------------------------------------------------------------

std::vector<std::string> RestoreSet(SessionsPart& s, std::string_view id) {
  // The session itself has to stay first: UnarchiveSession treats the front as the one whose
  // refusal fails the whole restore, and the rest as optional members.
  std::vector<std::string> ids{std::string(id)};
  for (const sessions::Item& it : s.list->All())
    if (it.archived > 0 && it.with == id && it.session != id) ids.push_back(it.session);
  return ids;
}

std::expected<Restored, agent::Fail> UnarchiveSession(SessionsPart& s, const agent::Ctx& ctx,
                                                      std::string_view id) {
  // An invalid id, an unknown one and a session that is not archived end in the same 404. The
  // caller holds the locks of the RestoreSet, as UnarchiveSessionAPI does.
  std::optional<sessions::Entry> e = ValidSessionID(s, id) ? s.list->Get(id) : std::nullopt;
  if (!e || e->archived <= 0) return std::unexpected(agent::NewFail(404, "已归档列表中未找到该会话"));
  std::vector<std::string> ids = RestoreSet(s, id);
  Restored out;
  // A close still on the shelf never ran, so its provider has nothing to
  // undo; the root's record holds the whole family's pending closes.
  const bool shelved = s.shelf->Cancel(id);
  if (!shelved) {
    agent::Provider* p = ProviderNamed(s, e->agent);
    if (!p) return std::unexpected(agent::NewFail(400, "不支持的 Agent"));
    // Asked before the members and before anything is saved, so returning here leaves the whole
    // family archived.
    if (auto f = p->OnUnarchive(ctx, ItemOf(id, *e))) return std::unexpected(*f);
    // The members were closed with the root: each is told it is back. One
    // that refuses (a child never given a first prompt has no transcript)
    // stays archived and must not keep the rest of the family out.
    std::vector<std::string> agreed{ids.front()};
    for (size_t i = 1; i < ids.size(); ++i) {
      std::optional<sessions::Entry> m = s.list->Get(ids[i]);
      agent::Provider* mp = m ? ProviderNamed(s, m->agent) : nullptr;
      if (mp) {
        // Copied now because the entry is moved into the item on the next line, and the title is
        // needed if the provider refuses.
        const std::string title = m->title;
        if (auto f = mp->OnUnarchive(ctx, ItemOf(ids[i], std::move(*m)))) {
          // Only the first refusal is named. Further refusing members are left out of the restore
          // as well and show only in the lower count.
          if (out.note.empty()) out.note = "子会话「" + title + "」" + f->Msg;
          continue;
        }
      }
      // A member without an entry or a provider also gets here: there is nobody to ask, so it
      // cannot refuse.
      agreed.push_back(ids[i]);
    }
    ids = std::move(agreed);
  }
  if (!SetArchived(s, ids, "", 0)) return std::unexpected(agent::NewFail(500, "无法保存恢复状态，请重试"));
  // The session itself is not counted: a family of three with one refusal gives 2 - 1 = 1.
  out.kids = static_cast<int>(ids.size()) - 1;
  return out;
}

// ---- archive ------------------------------------------------------------------

void ArchiveSessionAPI(SessionsPart& s, ReqCtx& c) {
  const bool later = jsx::Truthy(c.get("later"));
  std::optional<sessions::Entry> e = ValidSessionID(s, c.sid) ? s.list->Get(c.sid) : std::nullopt;
  if (!e) return c.x.Fail(404, kNoSession);
  if (e->archived > 0) return c.x.Fail(409, "会话已归档");
  const std::string title = e->title;
  SessionView before(s, c.sid);
  // A session shown with a parent is archived alone, and its own children stay active. One without
  // a parent, or without a row, takes its active descendants along.
  const Row* own = before.row();
  std::vector<std::string> ids =
      own && !own->parent.empty() ? std::vector<std::string>{c.sid} : Family(s, c.sid);
  // Held until the function returns, which covers the checks, the mark and an immediate close.
  // Waiting here can take as long as a running action on a member, so states read earlier may be
  // outdated.
  auto held = HoldAll(s, ids);
  // The family's states as they stand once no live action of theirs runs,
  // from one read of the overview.
  SessionView v(s, c.sid);

  struct ToClose {
    sessions::Item item;
    agent::Provider* p;
  };
  std::vector<ToClose> close;
  // The loop only checks and collects. Pins, marks and processes are touched after it, so a
  // refusal by the last member still leaves the family unchanged.
  for (const std::string& id : ids) {
    if (const Row* row = v.RowOf(id)) {
      std::string why;
      if (row->status == "waiting") why = "待确认，请先处理确认项";
      else if (row->compacting) why = "压缩中，请等待压缩完成后再归档";
      else if (row->status == "busy") why = "进行中，请等待回复完成后再归档";
      if (!why.empty()) {
        std::string prefix = id == c.sid ? "会话" : "子会话「" + row->title + "」";
        return c.x.Fail(409, prefix + why);
      }
    }
    std::optional<sessions::Entry> m = s.list->Get(id);
    if (!m) continue;
    agent::Provider* p = ProviderNamed(s, m->agent);
    // Without a provider there is nothing to close, but the id stays in `ids` and is archived with
    // the others.
    if (!p) continue;
    sessions::Item item = ItemOf(id, std::move(*m));
    if (auto f = p->CanArchive(item)) return SendFail(c.x, *f);
    close.push_back({std::move(item), p});
  }

  // The pins go first: when the archive mark then fails to save, the same
  // request sent again archives (an archived session refuses a second try).
  // A full disk is named (the reply is then 507 with its cause).
  auto failed = [&](const Error& e) {
    if (e.code == Code::kNoSpace) return c.x.Fail(500, e, "无法保存归档状态，请重试：");
    c.x.Fail(500, "无法保存归档状态，请重试");
  };
  sessions::ChangeResult un = s.order->Unpin(ids);
  if (!un.status) return failed(un.status.error());
  if (un.changed && s.group.syncPins) s.group.syncPins();
  // One NowMs() value serves the whole family. ArchivedList relies on this: equal times keep the
  // members next to each other in its stable sort.
  if (Status st = SetArchived(s, ids, c.sid, NowMs()); !st) {
    // The unpinning has already been saved at this point, so views have to be refreshed although
    // the archive failed.
    if (un.changed) Invalidate(s);
    return failed(st.error());
  }
  if (un.changed) {
    Invalidate(s);
    s.hooks->Poke();
  }
  auto reply = jsx::Obj({{"ok", true}, {"title", title}, {"kids", static_cast<double>(ids.size()) - 1}});
  if (close.empty()) return c.x.Send(200, reply);
  if (later) {
    std::vector<std::string> shelved;
    // The record is stored under the requested id, the one a restore of the family passes to
    // Cancel.
    for (const ToClose& t : close) shelved.push_back(t.item.session);
    (void)s.shelf->Put(c.sid, std::move(shelved),
                       std::chrono::duration_cast<ArchiveShelf::Clock::duration>(config::Tick(std::chrono::seconds(8))));
    return c.x.Send(200, reply);
  }
  // A failed close is logged and not answered, since the archive mark is already saved; OnArchive
  // is called either way. The calls use a background context instead of the request's.
  for (const ToClose& t : close) {
    if (Status st = t.p->Close(agent::Ctx::Background(), t.item); !st)
      Log("归档时没能关掉会话「" + t.item.title + "」：" + st.error().message);
    t.p->OnArchive(agent::Ctx::Background(), t.item);
  }
  Invalidate(s);
  c.x.Send(200, reply);
}

void Shelve(SessionsPart& s, const std::string& root) {
  bool firm = false;
  // The record leaves the shelf before the locks are taken. From here on Cancel no longer finds
  // it, so each entry is read again under its lock.
  std::vector<std::string> ids = s.shelf->Take(root, &firm);
  if (ids.empty()) return;
  auto held = HoldAll(s, ids);
  for (const std::string& id : ids) {
    std::optional<sessions::Entry> e = s.list->Get(id);
    // Deleted, or restored while this call waited for the locks: the process must stay as it is.
    if (!e || e->archived == 0) continue;
    agent::Provider* p = ProviderNamed(s, e->agent);
    if (!p) continue;
    sessions::Item item = ItemOf(id, std::move(*e));
    // The session started working during the delay. It is restored alone instead of being closed
    // in the middle of a turn, and the other members go on. A firm close skips this question.
    if (!firm && p->CanArchive(item)) {
      if (Status st = SetArchived(s, {id}, "", 0); !st) {
        Logf("「{}」归档后开始回复，撤销归档未能保存：{}", item.title, st.error().message);
      } else {
        Logf("「{}」归档后开始回复，未关闭，已撤销归档", item.title);
      }
      continue;
    }
    // A firm close gets a limit of ten seconds per session, shared by Close and OnArchive.
    const agent::Ctx ctx = firm ? agent::Ctx::Background().WithTimeout(std::chrono::seconds(10)) : agent::Ctx::Background();
    if (Status st = p->Close(ctx, item); !st)
      Log("归档后没能关掉会话「" + item.title + "」：" + st.error().message);
    p->OnArchive(ctx, item);
    Invalidate(s);
  }
}

void UnarchiveSessionAPI(SessionsPart& s, ReqCtx& c) {
  // The set is read before the locks are held; UnarchiveSession reads the entries and the set
  // again under them.
  auto held = HoldAll(s, RestoreSet(s, c.sid));
  auto n = UnarchiveSession(s, c.ctx(), c.sid);
  if (!n) return SendFail(c.x, n.error());
  auto reply = jsx::Obj({{"session", c.sid}, {"kids", static_cast<double>(n->kids)}});
  if (!n->note.empty()) reply->Set("note", n->note);
  c.x.Send(200, reply);
}

// ---- the archived list --------------------------------------------------------

void ArchivedMeta(SessionsPart& s, const sessions::Item& it, jsx::Object& out) {
  agent::Provider* p = ProviderNamed(s, it.agent);
  // The agent saved in the entry wins; the provider's own kind is the fallback for entries without
  // one. When neither is known, the field is left out.
  std::string kind = !it.agent.empty() ? it.agent : p ? p->Kind() : "";
  if (!kind.empty()) out.Set("agent", kind);
  if (p) {
    agent::Caps caps = p->CapsFor(it.session);
    // A disabled agent still gets its row with capabilities, but can be neither opened nor typed
    // to, and the reason is sent along.
    const bool disabled = IsAgentDisabled(s, p->Kind());
    if (disabled) caps.DisabledAgent = true;
    out.Set("caps", agent::ToJSON(caps));
    out.Set("canOpen", !disabled);
    out.Set("canType", !disabled);
    if (disabled) out.Set("cantTypeWhy", DisabledAgentMessage(*p));
  }
  // `fast` is optional, so a saved false still counts as known and is sent. With none of the three
  // present there is no `usage` at all.
  if (!it.model.empty() || !it.effort.empty() || it.fast) {
    auto usage = jsx::NewObject();
    if (!it.model.empty()) usage->Set("model", it.model);
    if (!it.effort.empty()) usage->Set("effort", it.effort);
    if (it.fast) usage->Set("fast", *it.fast);
    const std::string k = NormalizeAgentKind(it.agent);
    if (k == "claude") usage->Set("provider", "anthropic");
    else if (k == "codex") usage->Set("provider", "openai");
    else if (k == "codebuddy") usage->Set("provider", "codebuddy");
    out.Set("usage", usage);
  }
}

jsx::List ArchivedList(SessionsPart& s) {
  std::vector<sessions::Item> all = s.list->All();
  std::map<std::string, const sessions::Item*, std::less<>> byId;
  // The map and the order below hold pointers into `all`, which must not grow or be reordered
  // while they are in use.
  for (const sessions::Item& it : all) byId[it.session] = &it;
  std::vector<const sessions::Item*> order;
  for (const sessions::Item& it : all) order.push_back(&it);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->archived > b->archived; });
  auto find = [&](std::string_view id) -> const sessions::Item* {
    auto it = byId.find(id);
    return it == byId.end() ? nullptr : it->second;
  };

  jsx::List out;
  for (const sessions::Item* it : order) {
    if (it->archived == 0) continue;
    auto row = jsx::Obj({{"session", it->session},
                         {"title", it->title},
                         {"folder", Last(it->workspace)},
                         {"project", ProjectOf(it->workspace)},
                         {"workspace", it->workspace},
                         {"at", it->archived}});
    // Sent only while the session it was archived with is still archived. A member that refused a
    // restore keeps its link to the now active root, and its row then stands alone.
    if (!it->with.empty())
      if (auto* w = find(it->with); w && w->archived != 0) row->Set("with", it->with);
    if (!it->parent.empty() && it->parent != it->session) {
      // Climbs to the topmost known ancestor and keeps the last title that is not empty. For grand
      // under kid under root, the row names root. If the direct parent is not in the list, its id
      // is sent without a title. `seen` ends the walk on a parent cycle.
      std::set<std::string, std::less<>> seen{it->session};
      std::string top = it->parent, topTitle;
      for (std::string cur = it->parent; !cur.empty() && !seen.contains(cur);) {
        seen.insert(cur);
        const sessions::Item* e = find(cur);
        if (!e) break;
        top = cur;
        if (!e->title.empty()) topTitle = e->title;
        if (e->parent.empty() || e->parent == cur) break;
        cur = e->parent;
      }
      row->Set("parent", top);
      if (!topTitle.empty()) row->Set("parentTitle", topTitle);
    }
    ArchivedMeta(s, *it, *row);
    std::string group = it->group;
    // Looks for a group upwards from `cur`: a session's own group first, then its parent, and its
    // `with` link only when there is no usable parent. The set stops loops, which these two kinds
    // of link could form together.
    auto climb = [&](std::string cur) {
      std::set<std::string, std::less<>> seen;
      while (group.empty() && !cur.empty() && !seen.contains(cur)) {
        seen.insert(cur);
        const sessions::Item* e = find(cur);
        if (!e) break;
        if (!e->group.empty()) group = e->group;
        else if (!e->parent.empty() && e->parent != cur) cur = e->parent;
        else if (!e->with.empty() && e->with != cur) cur = e->with;
        else break;
      }
    };
    // The session's own group was tried first; the parent chain comes next, and the archive link
    // only if that found nothing.
    if (group.empty() && !it->parent.empty() && it->parent != it->session) climb(it->parent);
    if (group.empty() && !it->with.empty() && it->with != it->session) climb(it->with);
    if (!group.empty()) row->Set("group", group);
    if (it->continuedFrom) row->Set("continuedFrom", sessions::ToJSON(*it->continuedFrom));
    out.emplace_back(std::move(row));
  }
  return out;
}

void ArchivedListAPI(SessionsPart& s, ReqCtx& c) { c.x.Send(200, jsx::Obj({{"archived", ArchivedList(s)}})); }

}  // namespace vesk::server
