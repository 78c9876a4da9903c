// The fast model's drivers: one agent session of an agent's own runtime,
// started text-only (no tools, private files in the worker's folder), behind
// the small contract the fast-model backend drives. One driver owns its
// runtime, and the runtime owns the worker's one agent session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "agent/provider.h"
#include "base/error.h"

namespace vesk::server {

// What a session says of itself.
struct FastSessionStatus {
  std::string state;      // "busy" while a turn runs, "idle" when it waits
  std::string errorText;  // why the session stopped; empty when it did not
  bool found = false;
};

class fastRuntimeDriver {
 public:
  virtual ~fastRuntimeDriver() = default;
  virtual void ClearLastTurnText(std::string_view sid) = 0;
  // A new session in `workDir` (empty model and effort: the agent's
  // defaults) that is sent `prompt` and `parts` at once; its id. The session
  // says "busy" from the moment this returns until the turn ends.
  [[nodiscard]] virtual Result<std::string> Create(const agent::Ctx& ctx, const std::string& workDir,
                                                   const std::string& model, const std::string& effort,
                                                   const std::string& prompt, const std::vector<agent::Part>& parts,
                                                   bool fast) = 0;
  virtual void Interrupt(const agent::Ctx& ctx, std::string_view sid) = 0;
  virtual std::string LastTurnText(std::string_view sid) = 0;
  // The next message to the idle session; "busy" from return, as `Create`.
  [[nodiscard]] virtual vesk::Status Send(const agent::Ctx& ctx, std::string_view sid, const std::string& prompt,
                                    const std::vector<agent::Part>& parts) = 0;
  virtual void Shutdown(const agent::Ctx& ctx) = 0;
  virtual FastSessionStatus Status(std::string_view sid) = 0;
  virtual std::string StreamText(std::string_view sid) = 0;
};

// (agent kind, worker folder, wake callback) to a driver. The wake callback
// never blocks and may be called from any of the runtime's threads.
using fastDriverFactory = std::function<Result<std::unique_ptr<fastRuntimeDriver>>(
    std::string_view kind, const std::string& dir, std::function<void()> wake)>;

// "agy" and "codebuddy" over their text-only ACP runtimes, "codex" over its
// text-only runtime, "claude" over a bare Claude Code runtime; any other
// kind: "不支持的控屏快模型 Agent：<kind>".
[[nodiscard]] Result<std::unique_ptr<fastRuntimeDriver>> defaultFastDriverFactory(std::string_view kind,
                                                                                  const std::string& dir,
                                                                                  std::function<void()> wake);

// The interrupted-without-reason text of an ACP turn.
inline constexpr std::string_view kFastReplyInterrupted = "快速模型回复中断";
// The start of the refusal of an unknown agent kind.
inline constexpr std::string_view kFastUnknownAgent = "不支持的控屏快模型 Agent：";

}  // namespace vesk::server
