// CodeBuddy sessions on the shared ACP runtime: one `codebuddy` process per
// live session. The hooks give the runtime CodeBuddy's command line and
// environment, its sign-in feedback and rebinding after an account change,
// and above all how a session's model and reasoning effort are chosen,
// applied and kept. Also the tool-less text-only runtime of the fast-model
// backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/protocol.h"
#include "acpruntime/runtime.h"
#include "agent/provider.h"
#include "commands/commands.h"

namespace vesk::codebuddy {

// One live session as the provider reads it.
using Snap = acpruntime::PlainSnap;

// --- Model and effort of a session ---------------------------------------------------

// Stores `opts` as the state's options and takes model and effort from them
// (an update without an effort option clears the effort). Empty: no change.
void applyConfigOptionsToState(acpruntime::ConfigState& c, const std::vector<acp::ConfigOption>& opts);
void applyConfigOptionsToSession(acpruntime::Session& s, const std::vector<acp::ConfigOption>& opts);
// The hooks of the agent's replies and `config_option_update`.
void applySessionState(acpruntime::Session& s, const acp::SessionStateResult* r);
void applyConfigOptions(acpruntime::Session& s, const std::vector<acp::ConfigOption>& opts);
// (a list is known, the model is on it).
std::pair<bool, bool> modelAvailableInState(const acpruntime::ConfigState& c, std::string_view model);
// (a list is known, the effort is on it): the current model's `_meta`
// efforts first, else the first effort option's choices.
std::pair<bool, bool> effortSupportedInState(const acpruntime::ConfigState& c, std::string_view effort);
// Sets the model (falling back to `session/set_model` when the agent lacks
// `session/set_config_option`), then the effort, within 10 s; a refusal is a
// failure of status 400 with the agent's words translated.
acpruntime::RtStatus applyConfigSwitch(acpruntime::Session& s, const std::string& model, const std::string& effort);

// What `applyTargetConfig` works through; a session or, in tests, a stand-in.
struct TargetOps {
  std::string session;
  std::function<acpruntime::ConfigState()> state;
  std::function<acpruntime::RtStatus(const std::string& model, const std::string& effort)> apply;
  std::function<void(const std::string& line)> log;
};
// Brings a new ("初始") or resumed ("持久化") session to the wanted model and
// effort as far as the agent offers them; never fails, logs what it left.
void applyTargetConfig(const TargetOps& ops, std::string_view model, std::string_view effort,
                       std::string_view label);
void applyTargetConfig(acpruntime::Runtime& rt, acpruntime::Session& s, std::string_view model,
                       std::string_view effort, std::string_view label);

// The size of a session's transcript; 0 when there is none.
int64_t transcriptSize(const std::string& id);

// --- The runtime ----------------------------------------------------------------------

// Thread-safe; the hooks run on the shared runtime's tasks.
class Runtime {
 public:
  using ChangeFn = std::function<void()>;
  using TitleFn = std::function<void(const std::string& id, const std::string& title)>;

  static std::unique_ptr<Runtime> NewRuntime(ChangeFn onChange, TitleFn onTitle);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  acpruntime::Runtime& Shared() { return *shared_; }

  std::optional<Snap> Snapshot(std::string_view id);
  std::map<std::string, Snap> Snapshots();
  std::vector<commands::Command> Commands(std::string_view id, const std::vector<commands::Command>& builtin);

 private:
  Runtime() = default;
  acpruntime::Hooks hooks(ChangeFn onChange, TitleFn onTitle);

  std::unique_ptr<acpruntime::Runtime> shared_;
};

// The hooks of the tool-less runtime (exposed for tests).
acpruntime::RtResult<acpruntime::Hooks> textOnlyHooks(const std::string& home, std::function<void()> onChange);
// A runtime for one fast-model worker whose processes run without tools or
// settings files in `home` (`CODEBUDDY_HOME` and `CODEBUDDY_CONFIG_DIR`);
// fails when the program is missing.
acpruntime::RtResult<std::unique_ptr<acpruntime::Runtime>> NewTextOnlyRuntime(const std::string& home,
                                                                            std::function<void()> onChange);

}  // namespace vesk::codebuddy
