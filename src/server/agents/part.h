// The agents area's part of the service object: the disabled kinds, idle
// sleep, the agents' program updates and installers.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/tasks.h"
#include "clikit/find.h"
#include "clikit/installer.h"
#include "cliupdate/cliupdate.h"
#include "server/agents/disabled_agents.h"
#include "server/agents/sleep.h"
#include "server/sessions/part.h"

namespace vesk::server {

struct AgentsPart : virtual SessionsPart {
  std::unique_ptr<DisabledAgentsStore> disabledStore;  // behind `disabledAgents`
  Sleeper sleeper;  // idle sleep's marks and skip times
  std::unique_ptr<cliupdate::Manager> cliUpdate;  // the agents' program updates; null before `New`
  std::shared_ptr<struct CLIGate> cliGate;        // lets the manager's own threads reach this state
  // The installers of the agents that install their own program, by kind;
  // the kind's provider and the check report share one.
  std::map<std::string, std::shared_ptr<clikit::Installer>, std::less<>> installers;
  // The threads of agent checks, doctor probes and warm-ups: stopped (and
  // waited for) when the service stops.
  TaskGroup agentTasks;
  // The npm prefix probes of every program search run on `agentTasks` too.
  clikit::NPMProbeTasks npmProbes{agentTasks};
};

}  // namespace vesk::server
