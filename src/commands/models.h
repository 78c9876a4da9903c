// One short label and one provider word per model, whatever agent reported
// it, and Claude Code's model and effort choices.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "commands/commands.h"

namespace vesk::commands {

// Model and effort choices of an agent.
struct Models {
  std::vector<Option> models;
  std::vector<Option> efforts;
  std::string model;   // `value` of the current model choice
  std::string effort;  // `value` of the current effort choice

  bool operator==(const Models&) const = default;
};

[[nodiscard]] Result<std::string> MarshalModels(const Models& m);

struct ModelName {
  // "gemini", "anthropic", "openai", "deepseek", "tencent", "minimax",
  // "zhipu", "moonshot", "codebuddy", "auto" or empty.
  std::string provider;
  std::string label;  // never empty when either argument is not

  bool operator==(const ModelName&) const = default;
};

// The provider word and short label of a model from its raw id and an
// optional display name.
ModelName NormalizeModel(std::string_view rawID, std::string_view displayName);

// Claude Code's choices, relabelled with the model names recorded from
// status lines, with the current model and effort read from Claude Code's
// `settings.json` (never written here).
Models Claude(const std::vector<std::string>& names);

}  // namespace vesk::commands
