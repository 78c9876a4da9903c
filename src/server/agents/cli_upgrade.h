// The agents' program updates in the service: the update manager built with
// the service's own program search, its state for the overview and the check
// report, and POST /api/cli/upgrade.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cliupdate/cliupdate.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

// The manager's background runs reach the service only through this gate,
// which the service closes before it goes away.
struct CLIGate {
  std::shared_mutex mu;
  AgentsPart* s = nullptr;  // guarded by mu; null once closed
  // Runs of the manager started outside it (the update check's refresh);
  // closing waits for them, so the manager outlives every one.
  std::mutex runMu;
  std::condition_variable runCv;
  int running = 0;  // guarded by runMu
};

// Whether a failed npm run may be retried once on the mirror registry
// (`npmMirrorFallback` in config.json).
bool MirrorFallbackOn(AgentsPart& s);
// Builds `s.cliUpdate` (disabled agents are neither probed nor upgraded).
void NewCLIUpdater(AgentsPart& s);
// Cuts the manager's callbacks off from the service.
void CloseCLIUpdater(AgentsPart& s);
// The program of `agent` as the service finds it; empty when none.
std::string CLIBinFor(std::string_view agent);
// The update state without disabled agents; none when nothing is left.
std::optional<cliupdate::InfoMap> CLIUpdatesSnapshot(AgentsPart& s);
// Names of the agent's sessions an upgrade would disturb, each once.
std::vector<std::string> BusySessionsForAgent(AgentsPart& s, std::string_view agent);
void CLIUpgradeAPI(AgentsPart& s, ReqCtx& c);
void InstallCLIUpgradeRoutes(Routes& r);

// The update check's refresh of the agents' program versions ("刷新 CLI 版本",
// forced, within `kCLIRefreshLimit`), on a thread of its own: it may outlive
// the request, and leaves its one result whether or not anyone still waits.
inline constexpr std::chrono::seconds kCLIRefreshLimit{5};
inline constexpr std::chrono::seconds kCLIRefreshWait{2};
struct CLIRefresh;
// Null without the agents' program updater.
std::shared_ptr<CLIRefresh> StartCLIRefresh(AgentsPart& s);
// The refreshed versions without disabled agents when the refresh ends
// within `wait` (none when it found nothing), else the last known ones.
std::optional<cliupdate::InfoMap> CLIRefreshed(AgentsPart& s, CLIRefresh& r, std::chrono::milliseconds wait);

}  // namespace vesk::server
