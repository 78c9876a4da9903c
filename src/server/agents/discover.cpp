/*
 * Lists the past sessions that the agents' providers find on this machine, and imports chosen ones
 * into the session list. The listing asks one provider or all of them, drops or marks what is
 * already stored and sorts the rest. An import runs in stages: it checks each item, scans the
 * agent kinds that have new sessions, lets providers prepare, settles categories, builds the
 * entries and adds them in one locked update. A `ReqItem` carries each session through these
 * stages and gains fields on the way, so their order matters.
 */
#include "server/agents/discover.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "groups/project.h"
#include "server/state/registry.h"
#include "server/state/events.h"
#include "server/sessions/groups_api.h"
#include "server/state/overview.h"
#include "server/core/pipeline.h"
#include "server/core/routes.h"
#include "server/agents/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

constexpr std::string_view kScanFailed = "无法扫描历史会话：";
constexpr std::string_view kNoImport = "该 Agent 不支持导入历史会话";
constexpr size_t kMaxWorkspace = 1024;  // UTF-16 units

std::string Trimmed(const jsx::Value& v) { return std::string(jsx::Trim(jsx::Str(v))); }

// One session of an import request.
struct ReqItem {
  std::string agentKind;
  std::string session;
  std::string workspace;
  std::string title;
  std::string group;
  // Set only for a session that was not stored when the checks ran.
  std::optional<agent::DiscoveredSession> discovered;
  // Filled on the way: the provider, whether the session was stored when
  // the checks ran, and the category given to it here.
  agent::Provider* provider = nullptr;
  bool stored = false;
  std::string assigned;
};

// Takes either a `sessions` list or a single session at the top level; a missing or empty list
// means the second form. An item's own agent wins over the outer one:
// `{"agent":"codex","sessions":[{"session":"a"},{"session":"b","agent":"claude"}]}` gives `a` to
// codex and `b` to claude.
std::vector<ReqItem> ItemsOf(const ReqCtx& c) {
  const std::string agentKind = Trimmed(c.get("agent"));
  std::vector<ReqItem> items;
  const jsx::List* list = c.get("sessions").AsList();
  if (list && !list->empty()) {
    for (const jsx::Value& v : *list) {
      ReqItem it{.agentKind = agentKind};
      // An element that is not an object still becomes an item, with an empty session, so the
      // checks judge it and it is not silently dropped.
      if (v.AsObject()) {
        if (std::string a = Trimmed(jsx::Get(v, "agent")); !a.empty()) it.agentKind = a;
        it.session = Trimmed(jsx::Get(v, "session"));
        it.workspace = Trimmed(jsx::Get(v, "workspace"));
        it.title = Trimmed(jsx::Get(v, "title"));
        it.group = Trimmed(jsx::Get(v, "group"));
      }
      items.push_back(std::move(it));
    }
    return items;
  }
  ReqItem it{.agentKind = agentKind,
             .session = Trimmed(c.get("session")),
             .workspace = Trimmed(c.get("workspace")),
             .title = Trimmed(c.get("title")),
             .group = Trimmed(c.get("group"))};
  if (!it.session.empty()) items.push_back(std::move(it));
  return items;
}

// `/home/me/app//` gives `app`. A lone `/` is not stripped and gives an empty string.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(last);
}

double NowMs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

jsx::List Strings(const std::vector<std::string>& v) { return jsx::List(v.begin(), v.end()); }

// Step 6 of an import: the categories the found records suggest, made to
// exist and bound to their projects. True when the category list changed.
bool ImportCategories(AgentsPart& s, std::vector<ReqItem>& items) {
  bool changed = false;
  std::map<std::string, bool, std::less<>> ensured;  // name -> exists now
  // Projects already claimed in this request. Binding waits until after the loop, so
  // `MatchProject` cannot see these claims yet; without this set two categories could both note
  // one project. The first item wins.
  std::set<std::string, std::less<>> seenProjects;
  std::vector<std::pair<std::string, std::vector<std::string>>> noted;
  for (ReqItem& it : items) {
    // An item that leaves the loop without `assigned` is still imported; its category then comes
    // from `AutoMatchGroup`.
    if (it.group.empty() || it.stored) continue;
    groups::CleanedName clean = groups::CleanName(it.group);
    // A suggested name that is not valid does not fail the import.
    if (!clean.error.empty()) continue;
    const std::string& name = clean.name;
    const std::string derived = groups::ProjectGroupFromWorkspace(it.workspace);
    const std::string project = derived.empty() ? std::string() : groups::CleanProject(ProjectOf(it.workspace));
    // The suggestion is only the name derived from the workspace, and no such category exists. If
    // another one already holds the project, that one is used: with a derived name `app` and the
    // project bound to `Work`, the session goes to `Work` and no `app` is created.
    if (!project.empty() && name == derived && !s.groups->Has(name)) {
      if (std::string holder = s.groups->MatchProject(project); !holder.empty()) {
        it.assigned = holder;
        continue;
      }
    }
    // Each name is ensured once. A failure is remembered as well, so later items with that name do
    // not try again.
    auto e = ensured.find(name);
    if (e == ensured.end()) {
      auto made = s.groups->Ensure(name);
      if (made && made->created) changed = true;
      e = ensured.emplace(name, made.has_value()).first;
    }
    if (!e->second) continue;
    it.assigned = name;
    if (project.empty() || seenProjects.contains(project) || !s.groups->MatchProject(project).empty()) continue;
    seenProjects.insert(project);
    auto n = std::find_if(noted.begin(), noted.end(), [&](const auto& p) { return p.first == name; });
    if (n == noted.end()) n = noted.insert(noted.end(), {name, {}});
    n->second.push_back(project);
  }
  for (const auto& [name, projects] : noted)
    if (auto bound = s.groups->BindProjectsIfUnbound(name, projects); bound && bound->changed) changed = true;
  return changed;
}

}  // namespace

// The found time counts only if it is finite, positive and not in the future. With `nowMs` 1000, a
// time of 900 stays 900, while 0, 1500 and NaN all give 1000.
double ImportedAddedAt(const agent::DiscoveredSession* found, double nowMs) {
  if (found && std::isfinite(found->UpdatedAt) && found->UpdatedAt > 0 && found->UpdatedAt <= nowMs)
    return found->UpdatedAt;
  return nowMs;
}

void DiscoverSessionsAPI(AgentsPart& s, ReqCtx& c) {
  const std::string named(jsx::Trim(QueryParam(c.x.r, "agent").value_or("")));
  const bool withImported =
      QueryParam(c.x.r, "all").value_or("") == "1" || QueryParam(c.x.r, "includeImported").value_or("") == "1";
  std::vector<agent::Provider*> asked;
  if (!named.empty()) {
    agent::Provider* p = ProviderNamed(s, named);
    if (!p) return c.x.Fail(400, "不支持的 Agent");
    asked.push_back(p);
  } else {
    for (const auto& p : s.providers) asked.push_back(p.get());
  }

  // One read of the list: archived stamps by id.
  std::map<std::string, double, std::less<>> stored;
  for (const sessions::Item& it : s.list->All()) stored.emplace(it.session, it.archived);

  std::vector<agent::DiscoveredSession> out;
  for (agent::Provider* p : asked) {
    auto* d = agent::As<agent::DiscoverProvider>(p);
    // An agent that cannot discover sessions adds nothing to the listing, even when asked for by
    // name; the import refuses it instead.
    if (!d) continue;
    auto found = d->Discover(agent::Ctx::Background());
    if (!found) {
      // A failed scan is an error only for an agent asked for by name. When all are asked, the
      // others' results still count.
      if (!named.empty()) return c.x.Fail(502, std::string(kScanFailed) + found.error().message);
      continue;
    }
    const std::string kind = p->Kind();
    for (agent::DiscoveredSession& f : *found) {
      if (f.Agent.empty()) f.Agent = kind;
      if (auto e = stored.find(f.Session); e != stored.end()) {
        // A session with an archived stamp is left out even when imported ones are asked for.
        if (e->second > 0 || !withImported) continue;
        f.Imported = true;
      }
      out.push_back(std::move(f));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    // Newest first; the session id settles equal times, so the order does not depend on which
    // provider answered first.
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.Session < b.Session;
  });
  // Written straight, not as a value tree: a thousand rows are most of the
  // request's work.
  std::string text = "{\"sessions\":[";
  text.reserve(text.size() + out.size() * 200);
  for (const auto& f : out) {
    // The text ends in `[` only before the first row, so each later row gets its comma.
    if (text.back() != '[') text.push_back(',');
    if (!agent::AppendJSON(text, f)) return c.x.Fail(500, "回复内容无法编码");
  }
  text += "]}";
  c.x.SendBytes(200, std::move(text), {{"Content-Type", "application/json; charset=utf-8"}});
}

void ImportSessionsAPI(AgentsPart& s, ReqCtx& c) {
  std::vector<ReqItem> items = ItemsOf(c);
  if (items.empty()) return c.x.Fail(400, "请选择要导入的会话");
  const jsx::Value& ig = c.get("importGroups");
  // Only an explicit false turns categories off; a missing value or one of another type leaves
  // them on.
  const bool importGroups = !(ig.AsBool() && !*ig.AsBool());

  // Every check before anything is written.
  for (ReqItem& it : items) {
    it.provider = ProviderNamed(s, it.agentKind);
    if (!it.provider) return c.x.Fail(400, "不支持的 Agent");
    if (!agent::As<agent::DiscoverProvider>(it.provider)) return c.x.Fail(400, std::string(kNoImport));
    if (!it.provider->ValidID(it.session)) return c.x.Fail(400, "会话编号格式不正确");
    if (jsx::Len(it.workspace) > kMaxWorkspace) return c.x.Fail(400, "文件夹路径过长");
    it.stored = s.list->Has(it.session);
  }

  // What each agent kind really has, scanned once per kind and only for
  // kinds with sessions not stored yet.
  std::map<std::string, std::map<std::string, agent::DiscoveredSession, std::less<>>, std::less<>> found;
  for (const ReqItem& it : items) {
    if (it.stored || found.contains(it.agentKind)) continue;
    auto* d = agent::As<agent::DiscoverProvider>(it.provider);
    if (!d) return c.x.Fail(400, std::string(kNoImport));
    auto list = d->Discover(agent::Ctx::Background());
    if (!list) return c.x.Fail(502, std::string(kScanFailed) + list.error().message);
    // Creates the kind's entry even if the scan found nothing, which keeps a later item from
    // scanning it again.
    auto& byId = found[it.agentKind];
    for (agent::DiscoveredSession& f : *list) byId.insert_or_assign(f.Session, std::move(f));
  }
  for (ReqItem& it : items) {
    if (it.stored) continue;
    auto& byId = found[it.agentKind];
    auto f = byId.find(it.session);
    if (f == byId.end()) return c.x.Fail(400, "所选会话不在本机可导入历史清单中");
    it.discovered = f->second;
    // The scan's workspace and category replace those in the request; only a title given in the
    // request is kept.
    it.workspace = std::string(jsx::Trim(f->second.Workspace));
    if (it.title.empty()) it.title = std::string(jsx::Trim(f->second.Title));
    it.group = importGroups ? std::string(jsx::Trim(f->second.Group)) : std::string();
  }
  for (const ReqItem& it : items) {
    if (!it.discovered) continue;
    auto* prep = dynamic_cast<ImportPreparer*>(it.provider);
    if (!prep) continue;
    // Preparation comes before categories and the list are changed, so a failure here leaves both
    // untouched.
    if (auto ok = prep->PrepareImport(agent::Ctx::Background(), *it.discovered); !ok)
      return c.x.Fail(500, "准备导入会话失败：" + ok.error().message);
  }

  const bool groupsChanged = importGroups && s.groups && ImportCategories(s, items);

  // Everything that reads files or other stores is worked out before the
  // list's lock is taken.
  struct NewEntry {
    std::string session;
    sessions::Entry entry;
  };
  const double now = NowMs();
  // An agent's process, here or on the host that forwarded it.
  const bool fromAgent = FromAgent(c.x.r) || jsx::Truthy(c.get("askPermissions"));
  std::vector<NewEntry> made;
  made.reserve(items.size());
  for (const ReqItem& it : items) {
    sessions::Entry e;
    // Falls back from the title to the last folder of the workspace, and to an empty title without
    // one.
    e.title = !it.title.empty() ? it.title : it.workspace.empty() ? std::string() : LastElement(it.workspace);
    e.workspace = it.workspace;
    e.group = !it.assigned.empty() ? it.assigned : AutoMatchGroup(s, it.workspace);
    e.added = ImportedAddedAt(it.discovered ? &*it.discovered : nullptr, now);
    e.agent = it.provider->Kind();
    // The provider's default has to be set first, because the block below overrides it for
    // requests from an agent.
    if (auto* pol = agent::As<agent::ImportPolicyProvider>(it.provider)) e.skipPermissions = pol->DefaultSkipPermissions();
    // What an agent's process brings in asks, as what it creates does.
    if (fromAgent) {
      e.skipPermissions = false;
      e.requirePermissions = true;
    }
    made.push_back({it.session, std::move(e)});
  }

  std::vector<std::string> imported, skipped;
  Status saved = s.list->Update([&](sessions::Entries& m) {
    // Starting from empty lists, and copying the entries below instead of moving them, keeps the
    // result right should the callback run again.
    imported.clear();
    skipped.clear();
    for (NewEntry& n : made) {
      // Looked up again under the lock, as the list may have changed since `stored` was read. It
      // also catches an id sent twice: for `a`, `a` the first is imported and the second skipped.
      if (m.contains(n.session)) {
        skipped.push_back(n.session);
        continue;
      }
      m.emplace(n.session, n.entry);
      imported.push_back(n.session);
    }
    // Tells `Update` whether the entries changed.
    return !imported.empty();
  });

  // Comes before the check of `saved`, since the category changes are already made and stay even
  // if saving the list failed.
  if (groupsChanged && s.group.syncGroups) s.group.syncGroups();
  if (!saved) {
    if (groupsChanged) PublishOverview(s);
    return c.x.Fail(500, "会话列表保存失败：" + saved.error().message);
  }
  // If each session was skipped and no category changed, nothing is announced, and the reply is
  // still 200 with the skipped ids.
  if (!imported.empty() || groupsChanged) {
    PublishOverview(s);
    s.hooks->Poke();
  }
  c.x.Send(200, jsx::Obj({{"ok", true}, {"imported", Strings(imported)}, {"skipped", Strings(skipped)}}));
}

}  // namespace vesk::server
