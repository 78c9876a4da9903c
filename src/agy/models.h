// The models `agy` offers, some in several thinking levels (efforts): one
// process-wide list filled from `agy models` and from the models a live
// session announces, with a built-in list until either answered; the model
// and effort new sessions start with; and the configuration hooks that turn
// the agent's session state and config options into the runtime's state and
// carry out model and effort switches over ACP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/protocol.h"
#include "acpruntime/runtime.h"

namespace vesk::agy {

struct Model {
  std::string ID;  // the "model" config value, never with an effort suffix
  std::string Provider;
  std::string Label;
  std::string Raw;                   // the agent's name without a trailing "(Level)"
  std::vector<std::string> Efforts;  // lower case, in `effortOrder`
  bool operator==(const Model&) const = default;
};
// Shared by every caller and never changed once stored.
using ModelList = std::shared_ptr<const std::vector<Model>>;

// "low", "medium", "high", "xhigh", "max".
const std::vector<std::string>& effortOrder();
const ModelList& fallbackModels();

// One model per id from lines "<id> TAB <name>"; a name ending in " (Level)"
// with an id ending in "-level" adds that effort to the id without it.
std::vector<Model> ParseModels(std::string_view text);

// `agy` may be run for its model list: it is installed, and the data home is
// not an isolated test home unless `VESK_AGY` names the program.
bool modelsCanSpawn();
// The cached list, else the built-in one; starts a background fetch when
// due (none yet, or 60 s after a fruitless one, 600 s after a good one).
// Never waits for `agy`.
ModelList Models();
// Forgets the list and fetches at once; the built-in list answers meanwhile.
void RefreshModelsNow();
// Forgets the list and discards the result of a fetch still running.
void InvalidateModels();
// Replaces the list with the models a session announced.
void UpdateModelsFromACP(const std::vector<acp::ModelOption>& models);
// Waits until no fetch runs (tests).
void WaitModelFetchForTesting();

// The model and effort of a text: an id, or an id, "-" and one of its
// efforts; the first model of `Models` that matches.
struct ModelMatch {
  Model model;
  std::string effort;  // set for the id-effort form
};
std::optional<ModelMatch> lookupModel(std::string_view text);
// The model and effort new sessions start with, from the agent home's
// settings.json ("model", by default "Gemini 4 Neon (High)"); empty when no
// model of `models` matches.
std::pair<std::string, std::string> Default(const std::vector<Model>& models);

// The configuration hooks of the runtime.
void applySessionState(acpruntime::Session& s, const acp::SessionStateResult* r);
void applyConfigOptions(acpruntime::Session& s, const std::vector<acp::ConfigOption>& opts);
void applyConfigOptionsToState(acpruntime::ConfigState& c,
                               const std::vector<acp::ConfigOption>& opts);
// Sets "model" (resolved through `lookupModel`) and then "thought_level";
// a refusal is a 400 with the agent's text, within one 10-second deadline.
acpruntime::RtStatus applyConfigSwitch(acpruntime::Session& s, const std::string& model,
                                       const std::string& effort);
// Restores a resumed session's saved model and effort, asking the agent only
// for what differs; failures are logged through `rt`, never returned.
void restoreConfig(acpruntime::Runtime& rt, acpruntime::Session& s, const std::string& model,
                   const std::string& effort);

}  // namespace vesk::agy
