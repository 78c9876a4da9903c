// The agent check report of the settings page (GET /api/check): one card per
// agent, the status plugin's state and the voice-input state; and the status
// plugin's switch (POST /api/check/plugin).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/tasks.h"
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/ctx.h"
#include "base/error.h"
#include "jsx/jsx.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

// A provider that adds one top-level member of its own to the report.
class CheckLegacyProvider {
 public:
  virtual ~CheckLegacyProvider() = default;
  virtual std::string CheckLegacyKey() = 0;
  virtual jsx::Value CheckLegacyValue(const agent::Ctx& ctx) = 0;
};

// How long one provider's probe may take.
inline constexpr std::chrono::seconds kProbeDeadline{4};
// `kProbeDeadline`, scaled down in a test home (`config::Tick`).
std::chrono::milliseconds ProbeDeadline();
// The status of a card whose probe did not answer in time.
inline constexpr std::string_view kProbeTimedOut = "检查超时";

// Runs every probe at once on a thread of `tasks`, each with a context that
// ends `deadline` from now or when the group stops, and waits for them no
// longer than that (plus a short grace): a probe that ignores its context
// and hangs gives none, so one hung agent program never holds up the
// others, and it is waited for when the service stops. A probe must own (or
// share) whatever it uses.
template <class T>
using Probe = std::function<T(const agent::Ctx& ctx)>;

template <class T>
std::vector<std::optional<T>> RunProbes(TaskGroup& tasks, std::vector<Probe<T>> probes,
                                        std::chrono::milliseconds deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<T>> out;  // guarded by mu
    size_t left = 0;                    // guarded by mu
  };
  auto sh = std::make_shared<Shared>();
  sh->out.resize(probes.size());
  sh->left = probes.size();
  const agent::Ctx ctx = agent::Ctx::Background().WithTimeout(deadline);
  for (size_t i = 0; i < probes.size(); ++i) {
    bool spawned = tasks.Spawn([sh, i, ctx, probe = std::move(probes[i])](std::stop_token st) {
      agent::Ctx own = ctx;
      own.stop = st;
      std::optional<T> v;
      try {
        v = probe(own);
      } catch (...) {  // a probe that throws gives no answer
      }
      std::lock_guard lock(sh->mu);
      sh->out[i] = std::move(v);
      --sh->left;
      sh->cv.notify_all();
    });
    if (!spawned) {  // the service is stopping: no answer
      std::lock_guard lock(sh->mu);
      --sh->left;
    }
  }
  std::unique_lock lock(sh->mu);
  sh->cv.wait_until(lock, ctx.deadline + std::chrono::milliseconds(250), [&] { return sh->left == 0; });
  return sh->out;
}

// The report, members in sorted key order.
jsx::ObjectPtr CheckInfo(AgentsPart& s);
// `force` "1" or "true" first asks the providers (of `agent` only, when
// given) to look at their login again.
jsx::ObjectPtr CheckInfoForRequest(AgentsPart& s, ReqCtx& c);
// Each enabled provider of `kind` (any case; every one when empty) looks at
// its login again, one after the other; a change refreshes the overview.
void ForceRefreshAuthProviders(AgentsPart& s, const agent::Ctx& ctx, std::string_view kind);

// `VESK_CLAUDE_CMD`, else ~/.local/bin/claude when it exists, else "claude"
// on PATH; empty when none is found.
std::string ClaudeCommand();
// "enable" or "disable" the status plugin through Claude Code's own plugin
// command (30 s at most); the error text says what to do instead.
[[nodiscard]] Status SwitchPlugin(std::string_view action, std::chrono::milliseconds limit = std::chrono::seconds(30));

void CheckAPI(AgentsPart& s, ReqCtx& c);
void PluginPostAPI(AgentsPart& s, ReqCtx& c);

}  // namespace vesk::server
