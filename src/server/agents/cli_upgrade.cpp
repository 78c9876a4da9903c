/*
 * Connects the CLI version and upgrade manager to the server: it finds agent programs, refuses
 * upgrades while sessions are busy, and refreshes version information in the background. Manager
 * callbacks and refresh threads can outlive the server state, so they hold a shared CLIGate and
 * reach the state only through its pointer, under its shared lock. CloseCLIUpdater clears that
 * pointer and then waits for running refreshes, so it must be called before the manager or the
 * state is destroyed. Disabled agents are left out both when programs are searched for and when
 * results are handed out.
 */
#include "server/agents/cli_upgrade.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/provider.h"
#include "base/safe.h"
#include "base/strings.h"
#include "clikit/agents.h"
#include "clikit/find.h"
#include "config/config.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/agents/part.h"
#include "subenv/subenv.h"

namespace vesk::server {
namespace {

// Invalidation comes first, so that whoever the poke wakes does not find the old overview still
// marked as current.
void pokeOverview(AgentsPart& s) {
  Invalidate(s);
  s.hooks->Poke();
}

// Despite its name, `err` is a Status that tests true on success. A successful upgrade drops the
// provider's cached models and loads them again; either outcome refreshes the overview.
void onCLIUpgradeDone(AgentsPart& s, const Status& err, const cliupdate::Info& info) {
  if (err) {
    if (agent::Provider* p = ProviderNamed(s, info.Agent)) {
      if (auto* m = agent::As<agent::ModelCacheInvalidator>(p)) m->InvalidateModels();
      // ProviderNamed gives a raw pointer, but the task below may run after this call, so the
      // owning shared_ptr is looked up for it to hold.
      std::shared_ptr<agent::Provider> keep;
      for (const auto& q : s.providers)
        if (q.get() == p) keep = q;
      if (keep)
        (void)s.agentTasks.Spawn([keep](std::stop_token st) {
          Safe("预热升级后模型列表", [&] { (void)keep->Models(agent::Ctx{.stop = st}.WithTimeout(std::chrono::seconds(8))); });
        });
    }
  }
  pokeOverview(s);
}

// Claude Code as the updates see it: `VESK_CLAUDE_CMD` alone decides when
// set; an isolated instance has no other; else the provider's program, or
// the first `claude` on the agent environment's PATH (which the provider's
// own `VESK_CLAUDE_BIN` does not hide).
std::string claudeBinOnHost() {
  if (std::string bin = clikit::ClaudeProgram(); !bin.empty()) return bin;
  return clikit::FindInDirs({"claude"}, subenv::PathDirs(subenv::Build()), clikit::kHostOS);
}

std::string claudeForUpdates() {
  // A value of only spaces counts as unset, and spaces around a path are cut. A path that does not
  // exist gives an empty result and does not fall through to the search; ClaudeCommand, by
  // contrast, returns the variable unchecked.
  if (const char* v = std::getenv("VESK_CLAUDE_CMD"); v != nullptr && !TrimSpace(v).empty()) {
    std::string path(TrimSpace(v));
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? path : std::string();
  }
  if (config::Isolated()) return {};
  return claudeBinOnHost();
}

}  // namespace

// Empty means not installed or not a known agent; callers cannot tell the two apart here.
std::string CLIBinFor(std::string_view agent) {
  if (agent == "claude") return claudeForUpdates();
  if (agent == "agy" || agent == "codex" || agent == "codebuddy") return clikit::AgentProgram(agent);
  return {};
}

// Only a boolean true turns it on; a missing configuration, a missing setting or a value of
// another type all count as off.
bool MirrorFallbackOn(AgentsPart& s) {
  jsx::Value mirror = s.cfg ? s.cfg->Raw("npmMirrorFallback") : jsx::Value();
  return mirror.AsBool() && *mirror.AsBool();
}

void NewCLIUpdater(AgentsPart& s) {
  // The gate has to exist before the manager, because the callbacks below copy its pointer. They
  // capture the gate and not `s`, which may be gone when they run.
  s.cliGate = std::make_shared<CLIGate>();
  s.cliGate->s = &s;
  std::shared_ptr<CLIGate> gate = s.cliGate;
  s.cliUpdate = std::make_unique<cliupdate::Manager>(cliupdate::Options{
      .FindBin = [gate](std::string_view agent) {
        {
          // The lock covers only the look at the server state. The program search needs no state
          // and runs after the lock is released, so a slow disk does not delay closing.
          std::shared_lock lock(gate->mu);
          if (!gate->s || IsAgentDisabled(*gate->s, agent)) return std::string();
        }
        return CLIBinFor(agent);
      },
      .OnChange = [gate] {
        std::shared_lock lock(gate->mu);
        if (gate->s) pokeOverview(*gate->s);
      },
      .Log = [](std::string_view line) { Log(line); },
      // The setting as it stands at each upgrade.
      .MirrorFallbackNow = [gate] {
        std::shared_lock lock(gate->mu);
        return gate->s && MirrorFallbackOn(*gate->s);
      },
  });
}

// Does nothing if no updater was made, and may be called twice. Afterwards callbacks still
// arriving from the manager find a null pointer and do nothing.
void CloseCLIUpdater(AgentsPart& s) {
  if (!s.cliGate) return;
  {
    // The exclusive lock waits for callbacks that are using the state at this moment; the block
    // then frees it before the wait below. Refresh threads need this same lock to finish, so
    // holding it while waiting for them would deadlock.
    std::unique_lock lock(s.cliGate->mu);
    s.cliGate->s = nullptr;
  }
  std::unique_lock lock(s.cliGate->runMu);
  // Refresh threads use a raw manager pointer, so the count must reach zero before the manager may
  // be destroyed.
  s.cliGate->runCv.wait(lock, [&] { return s.cliGate->running == 0; });
}

// Gives nothing both when there is no manager and when no enabled agent has an entry, so callers
// can omit the field with one test.
std::optional<cliupdate::InfoMap> CLIUpdatesSnapshot(AgentsPart& s) {
  if (!s.cliUpdate) return std::nullopt;
  cliupdate::InfoMap m = s.cliUpdate->Snapshot();
  std::erase_if(m, [&](const auto& kv) { return IsAgentDisabled(s, kv.first); });
  if (m.empty()) return std::nullopt;
  return m;
}

std::vector<std::string> BusySessionsForAgent(AgentsPart& s, std::string_view agentName) {
  std::vector<std::string> names;
  // Trims names, drops blank ones and keeps the first of equal ones. The overview and the
  // provider's own list can both name the same session, which would otherwise appear twice.
  auto add = [&](std::string_view n) {
    std::string t(TrimSpace(n));
    if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(std::move(t));
  };
  // Rows with no agent belong to Claude Code, so an empty value matches only "claude".
  auto sameAgent = [&](std::string_view a) { return (a.empty() ? std::string_view("claude") : a) == agentName; };
  DataRef d = LoadOverview(s, false);
  // Tries up to three more loads while the result is marked `local`, four in all, and then works
  // with whatever it has.
  for (int i = 0; i < 3 && d && d->local; ++i) d = LoadOverview(s, false);
  if (d && d->ov) {
    for (const Row& r : d->ov->sessions) {
      if (!sameAgent(r.agent) || !r.live) continue;
      if (r.status != "busy" && r.status != "waiting" && !r.compacting) continue;
      // The first usable name wins: title, then session id, then folder. A title of two spaces
      // with the id sess-0001 gives "sess-0001".
      add(!TrimSpace(r.title).empty() ? r.title : r.session && !r.session->empty() ? *r.session : r.folder);
    }
    // A session waiting on the folder trust question counts as running too, although it may not
    // have a folder to show yet.
    for (const TrustRow& t : d->ov->trust)
      if (sameAgent(t.agent)) add(t.folder.empty() ? "新会话" : t.folder);
  }
  if (agent::Provider* p = ProviderNamed(s, agentName)) {
    // The provider reports ids; the callback turns each into the stored title, or leaves the id
    // when there is no entry or no title.
    for (const std::string& n : p->BusyTitles([&s](std::string_view id) -> std::string {
           if (auto e = s.list->Get(id); e && !e->title.empty()) return e->title;
           return std::string(id);
         }))
      add(n);
  }
  return names;
}

// Cheap refusals come first: unknown agent 400, disabled agent 409, no manager 503, busy sessions
// 409. Only then is the manager asked to start.
void CLIUpgradeAPI(AgentsPart& s, ReqCtx& c) {
  std::string agentName(TrimSpace(c.str("agent")));
  if (!cliupdate::ValidAgent(agentName)) return c.x.Fail(400, cliupdate::kErrUnsupportedAgent);
  if (IsAgentDisabled(s, agentName)) {
    agent::Provider* p = ProviderNamed(s, agentName);
    return c.x.Fail(409, p ? DisabledAgentMessage(*p) : "已停用该 Agent，可在设置中重新接入");
  }
  if (!s.cliUpdate) return c.x.Fail(503, "CLI 升级服务不可用");
  const std::string display = cliupdate::DisplayName(agentName);
  if (auto busy = BusySessionsForAgent(s, agentName); !busy.empty()) {
    jsx::List list(busy.begin(), busy.end());
    return c.x.Send(409, jsx::Obj({{"error", fmt::format("当前有 {} 个 {} 会话正在运行，请等空闲后再升级", busy.size(), display)},
                                   {"busySessions", std::move(list)}}));
  }
  // The callback runs when the upgrade ends, possibly long after this request, so it takes the
  // gate and not `s` or `c`.
  auto [info, err] = s.cliUpdate->StartUpgrade(agentName, [gate = s.cliGate](const Status& e, const cliupdate::Info& i) {
    std::shared_lock lock(gate->mu);
    if (gate->s) onCLIUpgradeDone(*gate->s, e, i);
  });
  // As above, true means the start succeeded. The reply is 202 because the upgrade itself is still
  // going on.
  if (err) return c.x.Send(202, jsx::Obj({{"ok", true}, {"info", info.ToJSON()}}));
  const std::string& msg = err.error().message;
  // Failures are told apart by exact message text. A manager error whose text is altered or
  // extended no longer matches and is answered with 500.
  if (msg == cliupdate::kErrUnsupportedAgent) return c.x.Fail(400, msg);
  if (msg == cliupdate::kErrUpgrading)
    return c.x.Send(409, jsx::Obj({{"error", display + " " + std::string(cliupdate::kErrUpgrading)}, {"info", info.ToJSON()}}));
  if (msg == cliupdate::kErrNotInstalled) return c.x.Fail(409, "这台电脑上未安装 " + display + " CLI");
  if (msg == cliupdate::kErrManualOnly) return c.x.Send(409, jsx::Obj({{"error", msg}, {"info", info.ToJSON()}}));
  c.x.Fail(500, msg);
}

// Shared by the refresh thread and the one waiting for it, so either may finish first. `done` with
// no `fresh` means the refresh ended without a result, which differs from still running.
struct CLIRefresh {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                        // guarded by mu
  std::optional<cliupdate::InfoMap> fresh;  // guarded by mu; none: nothing found
};

// Returns null when there is no manager, so callers must check before passing the result to
// CLIRefreshed.
std::shared_ptr<CLIRefresh> StartCLIRefresh(AgentsPart& s) {
  if (!s.cliUpdate) return nullptr;
  auto box = std::make_shared<CLIRefresh>();
  std::shared_ptr<CLIGate> gate = s.cliGate;
  {
    std::lock_guard lock(gate->runMu);
    // Counted before the thread starts; if the thread counted itself, a close in between could see
    // zero and let the manager be destroyed under it.
    ++gate->running;
  }
  cliupdate::Manager* manager = s.cliUpdate.get();
  std::thread([gate, box, manager] {
    std::optional<cliupdate::InfoMap> got;
    Safe("刷新 CLI 版本", [&] {
      clikit::RunContext ctx{.Deadline = std::chrono::steady_clock::now() + kCLIRefreshLimit};
      cliupdate::InfoMap m = manager->RefreshWithOptions(ctx, true);
      std::shared_lock lock(gate->mu);
      // The server closed during the refresh: the result is dropped, but the waiter is still woken
      // and the count still lowered below.
      if (!gate->s) return;
      std::erase_if(m, [&](const auto& kv) { return IsAgentDisabled(*gate->s, kv.first); });
      if (!m.empty()) got = std::move(m);
    });
    {
      std::lock_guard lock(box->mu);
      box->fresh = std::move(got);
      box->done = true;
      box->cv.notify_all();
    }
    std::lock_guard lock(gate->runMu);
    // The last step, after the final use of the manager, since zero here lets CloseCLIUpdater
    // return.
    --gate->running;
    gate->runCv.notify_all();
  }).detach();
  return box;
}

std::optional<cliupdate::InfoMap> CLIRefreshed(AgentsPart& s, CLIRefresh& r, std::chrono::milliseconds wait) {
  {
    std::unique_lock lock(r.mu);
    // A finished refresh is returned even when it found nothing. Only a timeout falls back to the
    // manager's current snapshot, while the refresh carries on in the background.
    if (r.cv.wait_for(lock, wait, [&] { return r.done; })) return r.fresh;
  }
  return CLIUpdatesSnapshot(s);
}

void InstallCLIUpgradeRoutes(Routes& r) {
  r.SetHandler("POST", "/api/cli/upgrade", CLIUpgradeAPI);
}

}  // namespace vesk::server
