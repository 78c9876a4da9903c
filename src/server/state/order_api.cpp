#include "server/state/order_api.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "jsx/jsx.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/state/part.h"
#include "server/state/tree.h"
#include "sessions/order.h"

namespace vesk::server {
namespace {

bool LiveNeedsAttention(const Row& r) {
  if (!r.live) return false;
  return r.status == "busy" || r.status == "waiting" || (r.status == "idle" && !r.stopped.empty());
}

double NowMs() { return static_cast<double>(sessions::NowMillis()); }

// Lists the active block in the order before `id` moves to the front.
Status EnsureActive(StatePart& s, const Overview* ov, std::string_view excluded) {
  ActiveGroups g = SnapshotGroups(ov, NowMs());
  return s.order->Ensure(OrderedActiveIDs(g.list, excluded, s.order->Get()));
}


jsx::Value IDs(const std::vector<std::string>& ids) {
  jsx::List l;
  l.reserve(ids.size());
  for (const std::string& id : ids) l.emplace_back(id);
  return l;
}

void Publish(StatePart& s) {
  PublishOverview(s);
  s.hooks->Poke();
}

}  // namespace

ActiveGroups SnapshotGroups(const Overview* ov, double nowMs) {
  ActiveGroups out;
  if (!ov) return out;
  const auto& rows = ov->sessions;
  std::unordered_set<std::string_view> ids;
  for (const Row& r : rows)
    if (!r.id().empty()) ids.insert(r.id());
  auto isChild = [&](const Row& r) { return !r.parent.empty() && r.parent != r.id() && ids.contains(r.parent); };

  std::unordered_set<std::string_view> groupNames;
  for (const groups::Group& g : ov->groups) groupNames.insert(g.name);
  std::unordered_set<std::string_view> trustParents;
  for (const TrustRow& t : ov->trust)
    if (!t.parent.empty()) trustParents.insert(t.parent);

  std::unordered_map<std::string_view, size_t> index;
  for (const Row& r : rows) {
    if (r.id().empty() || isChild(r)) continue;
    ActiveGroupInfo g;
    g.id = r.id();
    g.touch = r.touched;
    if (g.touch == 0) g.touch = r.made;
    if (g.touch == 0) g.touch = r.at;
    if (g.touch == 0) g.touch = nowMs;
    if (!r.live && r.at > g.touch) g.touch = r.at;
    g.pinned = r.pinned;
    g.isProtected = r.pinned || r.opening || r.unread || LiveNeedsAttention(r) || trustParents.contains(g.id);
    g.inActive = groupNames.contains(r.group);  // finished once the children are in
    index.emplace(r.id(), out.list.size());
    out.keyOf[g.id] = g.id;
    out.list.push_back(std::move(g));
  }
  for (const Row& r : rows) {
    if (r.id().empty() || !isChild(r)) continue;
    out.keyOf[r.id()] = r.parent;
    auto it = index.find(r.parent);
    if (it == index.end()) continue;
    ActiveGroupInfo& g = out.list[it->second];
    double t = r.touched;
    if (!r.live && r.at > t) t = r.at;
    g.touch = std::max(g.touch, t);
    if (r.opening || r.unread || LiveNeedsAttention(r)) g.isProtected = true;
  }
  for (ActiveGroupInfo& g : out.list)
    g.inActive = g.inActive || g.isProtected || g.touch >= nowMs - kActiveWindowMs;
  return out;
}

std::vector<std::string> OrderedActiveIDs(const std::vector<ActiveGroupInfo>& list, std::string_view excluded,
                                          const std::vector<std::string>& order) {
  std::unordered_map<std::string_view, size_t> pos;
  for (size_t i = 0; i < order.size(); ++i) pos.emplace(order[i], i);
  std::vector<const ActiveGroupInfo*> keep;
  for (const ActiveGroupInfo& g : list)
    if (g.inActive && g.id != excluded) keep.push_back(&g);
  std::stable_sort(keep.begin(), keep.end(), [&](const ActiveGroupInfo* a, const ActiveGroupInfo* b) {
    if (a->pinned != b->pinned) return a->pinned;
    auto pa = pos.find(a->id), pb = pos.find(b->id);
    bool ina = pa != pos.end(), inb = pb != pos.end();
    if (ina && inb) return pa->second < pb->second;
    if (ina != inb) return ina;
    return a->touch > b->touch;
  });
  std::vector<std::string> out;
  out.reserve(keep.size());
  for (const ActiveGroupInfo* g : keep) out.push_back(g->id);
  return out;
}

void LogOrderFailure(const Status& st) {
  if (!st) Log("会话：保存会话顺序失败：" + st.error().message);
}

void RecordNewTop(StatePart& s, std::string_view id) {
  if (id.empty() || !s.order) return;
  DataRef d = CurrentOverview(s);
  LogOrderFailure(EnsureActive(s, d ? d->ov.get() : nullptr, id));
  LogOrderFailure(s.order->Prepend(id));
}

void RecordTouch(StatePart& s, std::string_view id) {
  if (id.empty()) return;
  if (s.order) {
    DataRef d = CurrentOverview(s);
    ActiveGroups g = SnapshotGroups(d ? d->ov.get() : nullptr, NowMs());
    std::string key;
    if (auto it = g.keyOf.find(std::string(id)); it != g.keyOf.end()) {
      key = it->second;
    } else {
      key = s.tree ? s.tree->ParentOf(id) : std::string();
      if (key.empty()) key = std::string(id);
    }
    LogOrderFailure(s.order->Ensure(OrderedActiveIDs(g.list, "", s.order->Get())));
    auto entry = std::find_if(g.list.begin(), g.list.end(), [&](const ActiveGroupInfo& a) { return a.id == key; });
    if (entry != g.list.end() && !entry->inActive) LogOrderFailure(s.order->Prepend(key));
  }
  if (s.touched) LogStampFailure(s.touched->Set(id));
}

void OrderPostAPI(StatePart& s, ReqCtx& c) {
  const jsx::List* list = c.get("order").AsList();
  if (!list) return c.x.Fail(400, "排序列表格式不正确");
  if (list->size() > sessions::kMaxOrderIDs)
    return c.x.Fail(400, fmt::format("排序列表不能超过 {} 项", sessions::kMaxOrderIDs));
  std::vector<std::string> ids;
  ids.reserve(list->size());
  for (const jsx::Value& v : *list) {
    const std::string* text = v.AsString();
    if (!text) return c.x.Fail(400, "排序列表必须为会话编号字符串");
    std::string id = sessions::CleanOrderID(*text);
    if (id.empty()) return c.x.Fail(400, "排序列表包含无效的会话编号");
    ids.push_back(std::move(id));
  }
  sessions::SetResult res = s.order->Set(ids);
  if (!res.status) return c.x.Fail(500, "无法保存会话顺序：" + res.status.error().message);
  if (s.group.syncOrder) s.group.syncOrder();
  Publish(s);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"order", IDs(res.order)}, {"orderAt", res.stamp}}));
}

void SessionPinAPI(StatePart& s, ReqCtx& c) {
  std::string id = sessions::CleanOrderID(c.sid);
  if (id.empty() || !ValidSessionID(s, id)) return c.x.Fail(404, "会话不存在");
  const bool* pinned = c.get("pinned").AsBool();
  if (!pinned) return c.x.Fail(400, "请提供置顶状态");
  std::optional<sessions::Entry> entry = s.list->Get(id);
  if (entry && entry->archived > 0) return c.x.Fail(409, "已归档的会话不能置顶");

  DataRef d;
  do d = LoadOverview(s, false);
  while (d->local);
  auto row = std::find_if(d->ov->sessions.begin(), d->ov->sessions.end(), [&](const Row& r) { return r.id() == id; });
  if (row != d->ov->sessions.end()) {
    if (!row->parent.empty()) return c.x.Fail(409, "子会话不支持置顶");
  } else {
    if (!entry) return c.x.Fail(404, "会话不存在");
    if (!entry->parent.empty()) return c.x.Fail(409, "子会话不支持置顶");
  }

  bool orderChanged = false;
  if (*pinned && !s.order->IsPinned(id)) {
    Status st = EnsureActive(s, d->ov.get(), id);
    if (st) st = s.order->Prepend(id);
    if (!st) return c.x.Fail(500, "无法保存置顶状态：" + st.error().message);
    orderChanged = true;
  }
  sessions::PinResult res = s.order->SetPin(id, *pinned);
  if (!res.status) return c.x.Fail(500, "无法保存置顶状态：" + res.status.error().message);
  if (orderChanged && s.group.syncOrder) s.group.syncOrder();
  if (res.changed && s.group.syncPins) s.group.syncPins();
  if (orderChanged || res.changed) Publish(s);
  sessions::Stamped order = s.order->Snapshot();
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"pinned", *pinned},
                          {"pins", IDs(res.pins)},
                          {"pinsAt", res.stamp},
                          {"order", IDs(order.ids)},
                          {"orderAt", order.stamp}}));
}

}  // namespace vesk::server
