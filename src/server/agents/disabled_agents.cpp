/*
 * Holds the set of switched-off agent kinds in memory, saves each change to disk and carries out
 * the toggle request. The file is read once at construction; after that, lookups share a lock
 * while a change holds it alone until the file is written, so memory and disk move together. What
 * loading learns about the file's format goes into the schema guard, which later decides whether
 * saving is allowed. A toggle saves first, and only then warms up or disconnects the provider and
 * has the overview renewed.
 */
#include "server/agents/disabled_agents.h"

#include <mutex>
#include <thread>

#include "base/safe.h"
#include "base/strings.h"
#include "config/files.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/agents/part.h"

namespace vesk::server {
namespace {

constexpr std::string_view kFileName = "disabled-agents.json";

// Skips values that are not strings and blank names, and trims the rest: `["codex", " codex ", "",
// 1]` adds just `codex`.
void AddKinds(const jsx::List& list, std::set<std::string, std::less<>>& out) {
  for (const jsx::Value& v : list) {
    const std::string* k = v.AsString();
    if (!k) continue;
    std::string kind(TrimSpace(*k));
    if (!kind.empty()) out.insert(std::move(kind));
  }
}

// A bare array of strings (the earlier form); false for anything else.
bool DecodeBareArray(const jsx::Value& v, std::set<std::string, std::less<>>& out) {
  const jsx::List* list = v.AsList();
  if (!list) return false;
  // Checked in full before anything is added, so `["codex", 1]` leaves `out` untouched.
  for (const jsx::Value& e : *list)
    if (!e.AsString()) return false;
  AddKinds(*list, out);
  return true;
}

}  // namespace

DisabledAgentsStore::DisabledAgentsStore(std::string home)
    : home_(std::move(home)), file_(home_ + "/" + std::string(kFileName)) {
  load();
}

// Takes no lock, as only the constructor calls it, before another thread can see the store.
void DisabledAgentsStore::load() {
  auto bytes = config::ReadFile(file_);
  // Without a readable file the set stays empty, so no agent counts as disabled.
  if (!bytes) return;
  const int64_t version = config::InspectSchemaVersion(*bytes);
  auto decoded = jsx::Decode(*bytes);
  // The object form: "disabled" a list of strings (or null), "schemaVersion"
  // a number.
  bool objectForm = false;
  if (decoded) {
    if (const jsx::Object* o = decoded->AsObject()) {
      const jsx::Value& d = o->Get("disabled");
      const jsx::Value& v = o->Get("schemaVersion");
      bool listOk = d.IsAbsent() || (d.AsList() && std::all_of(d.AsList()->begin(), d.AsList()->end(),
                                                               [](const jsx::Value& e) {
                                                                 return e.AsString() != nullptr;
                                                               }));
      bool versionOk = v.IsAbsent() || jsx::IsNumber(v);
      objectForm = listOk && versionOk;
      // An object with neither a list nor a positive version goes on to the branch below and
      // leaves the set empty.
      if (objectForm && (d.AsList() || version > 0)) {
        static constexpr std::string_view kKnown[] = {"disabled"};
        guard_ = config::NewSchemaGuard(*bytes, kKnown);
        if (d.AsList()) AddKinds(*d.AsList(), set_);
        return;
      }
    }
  }
  // Content of an unknown shape is ignored while its version is below 2. From 2 on it makes the
  // store read-only, so that a toggle cannot overwrite data this code does not understand.
  if (objectForm || version < 2) {
    if (decoded) DecodeBareArray(*decoded, set_);
    return;
  }
  guard_.EnterReadOnly(version);
  Logf("disabled-agents.json 含高版本格式（schemaVersion={} > {}），已进入只读兼容保护", version,
       config::kSchemaVersion);
}

bool DisabledAgentsStore::Has(std::string_view kind) {
  if (kind.empty()) return false;
  std::shared_lock lock(mu_);
  return set_.contains(kind);
}

std::vector<std::string> DisabledAgentsStore::List() {
  std::shared_lock lock(mu_);
  return {set_.begin(), set_.end()};
}

Status DisabledAgentsStore::SetDisabled(std::string_view kind, bool disabled) {
  if (kind.empty()) return {};
  // Held across the file write too, so two toggles cannot save their sets in the wrong order.
  std::unique_lock lock(mu_);
  // Comes before the set is touched, so a refusal needs no undo.
  TRY(guard_.CheckWritable(kFileName));
  const bool was = set_.contains(kind);
  if (disabled) set_.emplace(kind);
  else if (was) set_.erase(set_.find(kind));
  // Goes back to `was` instead of simply reversing the request: if disabling an already disabled
  // kind fails to save, the kind must stay in the set.
  auto undo = [&] {
    if (was) set_.emplace(kind);
    else if (auto it = set_.find(kind); it != set_.end()) set_.erase(it);
  };
  jsx::List kinds;
  for (const std::string& k : set_) kinds.emplace_back(k);
  jsx::Object doc;
  doc.Set("disabled", std::move(kinds));
  auto bytes = guard_.MarshalIndent(doc, kFileName);
  if (!bytes) {
    undo();
    return std::unexpected(bytes.error());
  }
  bytes->push_back('\n');
  if (auto made = config::MakeDirs(home_); !made) {
    undo();
    return made;
  }
  if (auto wrote = config::WriteFile(file_, *bytes); !wrote) {
    undo();
    return wrote;
  }
  return {};
}

void ToggleAgentAPI(AgentsPart& s, ReqCtx& c) {
  std::string kind(TrimSpace(c.str("agent")));
  if (kind.empty()) return c.x.Fail(400, "请指定 Agent");
  agent::Provider* p = ProviderNamed(s, kind);
  if (!p) return c.x.Fail(400, "不支持的 Agent");
  const bool* enabled = c.get("enabled").AsBool();
  if (!enabled) return c.x.Fail(400, "请求参数无效");
  // Saved before the provider is touched, so a failed save leaves the agent as it was.
  if (s.disabledStore) {
    if (auto saved = s.disabledStore->SetDisabled(DisabledKindOf(s, p->Kind()), !*enabled); !saved)
      return c.x.Fail(500, "无法保存接入状态：" + saved.error().message);
  }
  if (*enabled) {
    if (auto* m = agent::As<agent::ModelCacheInvalidator>(p)) m->InvalidateModels();
    // The warm-up may take long (it can start the agent's program); the
    // reply does not wait for it, the service's stop does, and it keeps the
    // provider alive until it is done.
    std::shared_ptr<agent::Provider> keep;
    // `p` is a bare pointer, so the owner to share is found by its address.
    for (const auto& q : s.providers)
      if (q.get() == p) keep = q;
    (void)s.agentTasks.Spawn([keep](std::stop_token) { Safe("重新接入预热", [&] { keep->Warmup(false); }); });
    if (s.cliUpdate) s.cliUpdate->RefreshAsync();
  } else if (auto* d = agent::As<agent::DisconnectableProvider>(p)) {
    // Runs within the request, hence the deadline of four seconds.
    d->Disconnect(agent::Ctx::Background().WithTimeout(std::chrono::seconds(4)));
  }
  Invalidate(s);
  s.hooks->Poke();
  jsx::List now;
  for (const std::string& k : DisabledAgents(s)) now.emplace_back(k);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"agent", p->Kind()}, {"enabled", *enabled}, {"disabledAgents", std::move(now)}}));
}

}  // namespace vesk::server
