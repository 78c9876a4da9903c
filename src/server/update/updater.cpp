/*
 * Ties the self-update manager to the service: it builds the manager's options from this host,
 * shows its state in the overview through the `update` gate and answers the requests to view,
 * check, install or cancel an update. The gate reads through a cache of encoded JSON, which the
 * manager's change callback marks stale before the service hears of the change. The gate's
 * closures hold a bare pointer to the manager, so the two must be replaced and dropped together.
 * Without a manager the request handlers answer `NotBuilt`, and watching and closing do nothing.
 */
#include "server/update/updater.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "cliupdate/cliupdate.h"
#include "config/config.h"
#include "server/agents/cli_upgrade.h"
#include "server/core/host.h"
#include "server/core/routes.h"
#include "server/group/join_api.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
namespace up = vesk::update;

// An unset variable and an empty one look the same to the callers.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The gate's encoded states, made again only after the manager reported a
// change: every overview frame carries them, and most frames follow changes
// of sessions, not of the update.
class Encoded {
 public:
  // Before the change is told on, so a frame built after it encodes anew.
  void Changed() { gen_.fetch_add(1); }
  // Null when the manager has nothing to show. That null is cached like any text until the next
  // change.
  UpdateGate::Text Shown(const up::Manager& m) {
    return get(shown_, [&] {
      auto st = m.Shown();
      return st ? marshal(st->ToJSON()) : nullptr;
    });
  }
  UpdateGate::Text Fernhop(const up::Manager& m) {
    return get(fernhop_, [&] {
      auto st = m.Fernhop();
      return st ? marshal(st->ToJSON()) : nullptr;
    });
  }

 private:
  struct Slot {
    // Zero lies below the counter's first value of 1, so the first request always encodes.
    uint64_t at = 0;  // the generation `text` was made for
    UpdateGate::Text text;
  };
  static UpdateGate::Text marshal(const jsx::ObjectPtr& obj) {
    auto bytes = jsx::Marshal(jsx::Value(obj));
    return bytes ? std::make_shared<const std::string>(std::move(*bytes)) : nullptr;
  }
  template <class F>
  UpdateGate::Text get(Slot& slot, F make) {
    // Read before making: a change meanwhile leaves the slot older than it.
    const uint64_t gen = gen_.load();
    {
      std::lock_guard l(mu_);
      if (slot.at == gen) return slot.text;
    }
    // Made without the lock, so a slow encoding does not hold up other readers. Two callers may
    // then encode the same generation, which costs time but does no harm.
    UpdateGate::Text text = make();
    std::lock_guard l(mu_);
    // A slow caller with an older generation must not overwrite a newer text.
    if (slot.at < gen) slot = {gen, text};
    return text;
  }

  std::atomic<uint64_t> gen_{1};
  std::mutex mu_;
  Slot shown_, fernhop_;  // guarded by mu_
};

// The request's own context: it ends when the client goes away.
up::Context requestContext(const ReqCtx& c) { return up::Context{.stop = c.x.r.gone}; }

}  // namespace

// The callbacks keep a pointer to `s`, so `s` has to outlive any manager built from these options.
up::Options UpdaterOptions(UpdatePart& s) {
  UpdatePart* sp = &s;
  up::Options o{
      .Home = config::Home(),
      .Current = std::string(kVersion),
      .Target = up::RunningTarget(),
      .App = up::AppOf(s.exe),
      .Remote = [sp] { return RelayRemote(*sp); },
      .Keys = up::Keys(),
      .Log = [](std::string_view line) { Log(line); },
      // Every open event stream sends the new state.
      .OnChange =
          [sp] {
            Invalidate(*sp);
            sp->hooks->Poke();
          },
      .FernhopApp = env("VESK_FERNHOP_APP"),
      .BusySessions = [sp] { return BusySessionTitles(*sp); },
  };
  // The site follows from the installation, so without one it stays unset unless the environment
  // variable names it. The variable is applied last and wins in both cases.
  if (!o.App.empty()) o.Site = "https://" + SiteDomain(o.App);
  if (std::string site = env("VESK_UPDATE_SITE"); !site.empty()) o.Site = std::move(site);
  return o;
}

void SetUpdater(UpdatePart& s, up::Options o) {
  auto encoded = std::make_shared<Encoded>();
  // The capture moves the old callback out before the new one is assigned, so the wrapper calls
  // the original and not itself.
  o.OnChange = [encoded, told = std::move(o.OnChange)] {
    encoded->Changed();
    if (told) told();
  };
  auto next = std::make_unique<up::Manager>(std::move(o));
  // Moving the `unique_ptr` below does not move the manager itself, so this pointer stays valid
  // for the gate.
  up::Manager* m = next.get();
  s.update.shown = [encoded, m] { return encoded->Shown(*m); };
  s.update.fernhop = [encoded, m] { return encoded->Fernhop(*m); };
  s.update.refreshFernhop = [m] { m->RefreshFernhop(); };
  // Assigned last: a previous manager is destroyed here, when the gate no longer points to it.
  s.updater = std::move(next);
}

void NewUpdater(UpdatePart& s) { SetUpdater(s, UpdaterOptions(s)); }

void WatchUpdates(UpdatePart& s, std::stop_token st) {
  if (s.updater) s.updater->Watch(up::Context{.stop = st});
}

void CloseUpdater(UpdatePart& s) {
  if (s.updater) s.updater->Close();
}

void DropUpdater(UpdatePart& s) {
  // The gate is emptied first, since its closures would otherwise point to a freed manager.
  s.update = {};
  s.updater.reset();
}

void UpdateInfoAPI(UpdatePart& s, ReqCtx& c) {
  if (!s.updater) return NotBuilt(c.x);
  auto out = jsx::Obj({{"state", s.updater->State().ToJSON()}});
  if (Status able = s.updater->Able(); !able) out->Set("unable", able.error().message);
  c.x.Send(200, out);
}

void UpdateCheckAPI(UpdatePart& s, ReqCtx& c) {
  if (!s.updater) return NotBuilt(c.x);
  up::Context ctx = requestContext(c).Within(40s);
  // Started first: the agents' versions come along with the answer.
  std::shared_ptr<CLIRefresh> refresh = StartCLIRefresh(s);
  auto st = s.updater->Check(ctx);
  if (!st) return c.x.Fail(502, st.error());
  auto out = jsx::Obj({{"state", st->ToJSON()}});
  // The agents' versions are an extra: if they are missing or empty, the answer simply lacks
  // `cliUpdates` and the check still succeeds.
  if (refresh)
    if (auto updates = CLIRefreshed(s, *refresh, kCLIRefreshWait); updates && !updates->empty())
      out->Set("cliUpdates", cliupdate::InfoMapJSON(*updates));
  c.x.Send(200, out);
}

void UpdateInstallAPI(UpdatePart& s, ReqCtx& c) {
  if (!s.updater) return NotBuilt(c.x);
  const bool force = jsx::Truthy(c.get("force"));
  const bool wait = jsx::Truthy(c.get("wait"));
  // Only a plain request is stopped by busy sessions. The 409 with `needForce` lets the client ask
  // again with `force` or `wait`, and both flags are passed on to the manager.
  if (!force && !wait) {
    if (std::vector<std::string> busy = BusySessionTitles(s); !busy.empty()) {
      const std::string text = "以下会话正在进行中，立即更新将中断当前回复：" + Join(busy, "、");
      return c.x.Send(409, jsx::Obj({{"error", text},
                                     {"busySessions", jsx::List(busy.begin(), busy.end())},
                                     {"needForce", true}}));
    }
  }
  // A missing version, or one that is not a string, is passed on as an empty string.
  const std::string* version = c.get("version").AsString();
  auto r = s.updater->InstallWithOptions(requestContext(c), version ? *version : std::string(), wait, force);
  if (!r) return c.x.Fail(409, r.error());
  // A state in a successful result means a newer version turned up than the one asked for, so the
  // client gets it to show the notes again. Null means the install was accepted.
  if (*r)
    return c.x.Send(409, jsx::Obj({{"error", "检测到更新版本，请查看更新说明后重试"}, {"state", (*r)->ToJSON()}}));
  c.x.Send(200, jsx::Obj({{"ok", true}, {"state", s.updater->State().ToJSON()}}));
}

void UpdateCancelAPI(UpdatePart& s, ReqCtx& c) {
  if (!s.updater) return NotBuilt(c.x);
  up::State st = s.updater->CancelWait();
  c.x.Send(200, jsx::Obj({{"ok", true}, {"state", st.ToJSON()}}));
}

void InstallUpdateRoutes(Routes& r) {
  r.SetHandler("GET", "/api/update", UpdateInfoAPI);
  r.SetHandler("POST", "/api/update/check", UpdateCheckAPI);
  r.SetHandler("POST", "/api/update", UpdateInstallAPI);
  r.SetHandler("POST", "/api/update/cancel", UpdateCancelAPI);
}

}  // namespace vesk::server
