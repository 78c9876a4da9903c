// What the CodeBuddy agent offers: its models, the reasoning efforts each
// accepts, a credit cost per model and the current model and effort. One
// catalog for the whole process, fed by every live session's reports; before
// any session reported, built-in lists and the program's `settings.json`.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/protocol.h"
#include "commands/models.h"

namespace vesk::codebuddy {

struct ModelInfo {
  std::string ID;
  std::string Label;
  std::vector<std::string> Efforts;
  std::string Cost;  // "1.5x"; empty when the agent gives none
  bool operator==(const ModelInfo&) const = default;
};

// Merges one report of the agent (any argument may be empty): a report that
// carries models replaces the model list, one that carries efforts the
// effort list; the current model and effort only when it names them.
void UpdateModelsFromACP(const std::vector<acp::ModelOption>& available,
                         const std::vector<acp::ConfigOption>& options, std::string_view currentModelID);
// Empties the catalog: the built-in lists answer until the next report.
void InvalidateModels();
// The model and effort choices as the service lists them. Never fails.
commands::Models ModelsList();

// Trimmed and lower-cased; "", "off", "auto", "none", "default" and
// "enabled" give the empty text (no effort).
std::string normalizeEffortValue(std::string_view text);
// "model", "effort", "mode" or the lower-cased id.
std::string normalizeConfigKey(std::string_view id, std::string_view category);
// The efforts of `_meta`.`effortOptions`, normalised, without repeats.
std::vector<std::string> parseMetaEfforts(std::string_view rawMeta);
// The provider word and display name of a model.
std::pair<std::string, std::string> modelProvider(std::string_view id, std::string_view label);
// The model and effort written in the program's `settings.json`.
std::pair<std::string, std::string> readSettingsDefaults();

// A credit multiplier found in a text ("1.5x"), or empty.
std::string parseCostText(std::string_view text);
// The cost of `_meta`.`credits` (a number or a text), or empty.
std::string parseMetaCost(std::string_view rawMeta);

}  // namespace vesk::codebuddy
