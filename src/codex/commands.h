// What a Codex command item did, in the tool words every agent's
// conversation shares: reads become "Read", searches "Grep", listings
// "Glob", and anything else "Bash" with a short title of what it does. The
// command is first freed of the shell wrappers Codex puts around it
// (`bash -lc`, `cmd /c`, `powershell -Command`).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codex/protocol.h"

namespace vesk::codex {

struct classifiedToolCall {
  std::string ToolID;
  std::string Name;  // "Read", "Grep", "Glob" or "Bash"
  std::map<std::string, std::string> Input;
  bool IsSearch = false;
};

// Never empty.
std::vector<classifiedToolCall> classifyCommandExecution(const ThreadItem& item);
// The live stream's line for a running command.
std::string commandProgressSummary(const ThreadItem& item);
std::string commandTitle(std::string_view command);
std::string unwrapCommandForItem(const ThreadItem& item);
std::string unwrapShellCommand(std::string_view command);
// At most `n` code points, "…" after a cut.
std::string truncateRunes(std::string_view text, size_t n);
std::string baseNameCrossPlatform(std::string_view path);
std::string firstNonEmptyLine(std::string_view text);
std::vector<std::string> commandParts(std::string_view command);

}  // namespace vesk::codex
