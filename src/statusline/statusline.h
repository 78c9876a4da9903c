// `vesk statusline`: what Claude Code runs for its status line once the
// wrapper is in place. Records the status document's usage figures for the
// service, then prints the user's own status line (the command after
// "--then") or a short line of its own. Never fails visibly; exits 0.
#pragma once

#include <span>
#include <string>

#include "jsx/jsx.h"

namespace vesk::statusline {

inline constexpr size_t kMaxInput = 4u << 20;

// `Run` on the process's standard streams.
int Main(std::span<const std::string> args);

// The arguments are the words after "statusline"; exactly "--then <command>"
// names the next command. Reads the status document from `inFd` (at most
// 4 MiB, waiting at most 1 s), writes the line to `outFd`; the next
// command's standard error goes to `errFd`. Always 0.
int Run(std::span<const std::string> args, int inFd, int outFd, int errFd);

// The system's own line for a decoded status document (absent for none):
// folder · model · 上下文 n% · 5 小时 n% · 7 天 n%, or "Claude Code".
std::string Line(const jsx::Value& doc);

}  // namespace vesk::statusline
