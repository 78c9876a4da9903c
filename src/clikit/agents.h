// Whether the agents' programs are on this computer, for the places that ask
// only that (the daemon's skills refresh, `_app setup`): each program is
// looked for as its provider looks for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clikit/installer.h"

namespace vesk::clikit {

// `kind` is "claude", "agy", "codex" or "codebuddy"; another kind is never
// installed.
//   claude:    `VESK_CLAUDE_CMD`, else `VESK_CLAUDE_BIN`, decides when set
//              (an existing file); else the usual places and PATH.
//   agy:       a non-empty `VESK_AGY` decides (an existing path); else
//              ~/.gemini/bin, the usual places and PATH.
//   codex:     `VESK_CODEX_BIN`; in an isolated home only with `CODEX_HOME`.
//   codebuddy: `VESK_CODEBUDDY_BIN`, ~/.codebuddy/bin; in an isolated home
//              only with `VESK_CODEBUDDY_HOME` or `CODEBUDDY_HOME`.
// In an isolated data home Claude Code and Antigravity count only through
// their override variables.
bool AgentInstalled(std::string_view kind);

// The program of `kind` under the rules above; empty when there is none.
std::string AgentProgram(std::string_view kind);

// The Claude Code program as every part of the system finds it (the rule
// for "claude" above); empty when there is none.
std::string ClaudeProgram();

// What the installer of a kind that installs its own program ("codex",
// "codebuddy") installs; it shares the program search and its cache with
// `AgentProgram`. None for the other kinds.
std::optional<InstallSpec> AgentInstallSpec(std::string_view kind);
// The vendor's install script of CodeBuddy (not used on Windows).
inline constexpr std::string_view kCodeBuddyInstallScript = "https://www.codebuddy.ai/cli/install.sh";
// Forgets the cached program path of `kind`, so a program installed or
// removed meanwhile is seen at once.
void ResetAgentProgram(std::string_view kind);

// Whether any of the four is installed.
bool AnyAgentInstalled();

}  // namespace vesk::clikit
