// The installers of the agents that install their own program from their
// check card (Codex, CodeBuddy): built once with the service, shared by the
// kind's provider and the check report. While a kind has no provider here,
// the report still shows its card, with the install button and progress.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "agent/caps.h"
#include "agent/fail.h"
#include "clikit/installer.h"
#include "jsx/jsx.h"
#include "server/core/core.h"

namespace vesk::server {

// Builds `s.installers`; after `NewCLIUpdater` (an install ends in a
// refresh of the agents' program versions).
void NewAgentInstallers(AgentsPart& s);
// The installer of `kind`; null for a kind that installs no program itself.
std::shared_ptr<clikit::Installer> InstallerFor(AgentsPart& s, std::string_view kind);

// The install record a card shows: a failed install whose program turned up
// after all reads as done.
jsx::ObjectPtr CardInstallState(const clikit::InstallState& st, bool installed);

// The card of a self-installing kind without a provider here; none for any
// other kind, or one that is switched off.
std::optional<agent::CheckCard> InstallOnlyCard(AgentsPart& s, std::string_view kind);
// Its buttons: "install" starts the installer, "refresh" looks for the
// program again; any other word is 400 "不支持的操作".
agent::Outcome<agent::CheckCard> InstallOnlyAction(AgentsPart& s, std::string_view kind,
                                                   std::string_view action);

}  // namespace vesk::server
