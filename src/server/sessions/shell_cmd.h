// Shell commands typed into a session's composer ("!ls"): run with /bin/sh
// in the session's folder, in a process group of their own, and shown in
// the session's thread as two items. The agent never sees them. Records are
// kept per session in `shell/<id>.jsonl` of the data home.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/ctx.h"
#include "base/error.h"
#include "server/core/core.h"
#include "server/state/shell_records.h"
#include "transcript/item.h"

namespace vesk::server {

struct ReqCtx;
class SessionView;

// (the command, true) for a text that begins with "!".
std::pair<std::string, bool> ParseShellCommand(std::string_view text);

struct ShellOutcome {
  std::string output;
  int exitCode = 0;
  bool error = false;
  int64_t durationMs = 0;
};
inline constexpr auto kShellTimeout = std::chrono::seconds(30);
// Names the run in the environment of a command and all it starts.
inline constexpr std::string_view kShellRunEnv = "VESK_SHELL_RUN";
// Ends every process a composer command started that still runs.
void EndShellCommands();
// Runs `command` with /bin/sh -c in `folder`; stdout and stderr together,
// kept up to 64 KiB. On time-out or when `ctx` ends the group is ended
// after 300 ms; the group is ended too once the shell exits, and so is
// every other descendant, so nothing it started in the background, detached
// or not, stays behind.
ShellOutcome RunLocalShell(const agent::Ctx& ctx, std::string_view session, std::string_view folder,
                           std::string_view command, std::chrono::milliseconds timeout);

// The send action's shell branch: runs the command and answers the request.
// `v` is the session the send already read.
void RunShellCommandAPI(SessionsPart& s, ReqCtx& c, std::string_view text, SessionView& v);

}  // namespace vesk::server
