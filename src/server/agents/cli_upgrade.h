// The agents' program updates in the service: the update manager built with
// the service's own program search, its state for the overview and the check
// report, and POST /api/cli/upgrade.
#pragma once

#include <chrono>
#include <condition_variable>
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
// POST /api/update/check: the check also refreshes the agents' program
// versions (forced, `kCLIRefreshLimit`) and answers them when that takes
// no longer than `kCLIRefreshWait`, else the last known ones.
inline constexpr std::chrono::seconds kCLIRefreshLimit{5};
inline constexpr std::chrono::seconds kCLIRefreshWait{2};
void UpdateCheckAPI(AgentsPart& s, ReqCtx& c);
void InstallCLIUpgradeRoutes(Routes& r);

}  // namespace vesk::server
