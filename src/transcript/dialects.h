// What the Antigravity and CodeBuddy readers give the dialect-independent
// code of this package. Every switch over `Dialect` calls into these; agy.cpp
// and codebuddy.cpp hold their bodies.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transcript/edits.h"
#include "transcript/item.h"
#include "transcript/transcript.h"

namespace vesk::transcript {

class File;

// The calls of one `Edits` run, by tool-call id.
using PendingEdits = std::map<std::string, Edit*>;

// --- Antigravity ---------------------------------------------------------
// The rows of one step line (it starts with `{"step_index":`).
std::vector<Item> agyItems(std::string_view line, int64_t offset, bool inAgent);
// Whether the path is a registered sub-agent transcript.
bool isAgyAgentFile(std::string_view path);
// The step of the last row with a positive step in the 2 MiB before `offset`.
int agyLastStep(const File& f, std::string_view path, int64_t offset);
// The rows without those of rewound steps.
std::vector<Item> dropRewound(std::vector<Item> rows);
std::string agyAgentFile(std::string_view path, std::string_view agentID);
std::vector<Agent> agyAgents(std::string_view path);
[[nodiscard]] Result<Image> agyImageAt(std::string_view path, std::string_view line, int n);
// The head of a step line: `step_index` and `type`; false when it does not decode.
struct AgyStepHead {
  int64_t index = 0;
  std::string type;
};
bool agyStepHead(std::string_view line, AgyStepHead* head);
// New edits of one step line; completes pending ones in place.
std::vector<Edit> agyEditLine(std::string_view line, PendingEdits& pending);

// --- CodeBuddy -----------------------------------------------------------
std::vector<Item> codebuddyItems(std::string_view line, int64_t offset, std::string_view path);
[[nodiscard]] Result<Image> codebuddyImageAt(std::string_view path, std::string_view line, int n);
bool isCodeBuddyCallLine(std::string_view line);
std::vector<Edit> codebuddyEditLine(std::string_view line, PendingEdits& pending);

}  // namespace vesk::transcript
