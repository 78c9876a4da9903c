// Antigravity dialect. Its step reader is not written yet: until it is, an
// Antigravity transcript reads as a file without rows, sub-agents or images.
#include "transcript/dialects.h"
#include "transcript/scan.h"

namespace vesk::transcript {

std::vector<Item> agyItems(std::string_view, int64_t, bool) { return {}; }

bool isAgyAgentFile(std::string_view) { return false; }

int agyLastStep(const File&, std::string_view, int64_t) { return 0; }

std::vector<Item> dropRewound(std::vector<Item> rows) { return rows; }

std::string agyAgentFile(std::string_view, std::string_view) { return {}; }

std::vector<Agent> agyAgents(std::string_view) { return {}; }

Result<Image> agyImageAt(std::string_view, std::string_view, int) {
  return Fail(Code::kNotFound, "图片不存在");
}

bool agyStepHead(std::string_view line, AgyStepHead* head) {
  Result<jsx::Value> v = jsx::Decode(line);
  if (!v || !v->AsObject()) return false;
  const jsx::Value& index = jsx::Get(*v, "step_index");
  if (!jsx::IsInteger(index)) return false;
  const jsx::Value& type = jsx::Get(*v, "type");
  if (!type.IsAbsent() && !type.AsString()) return false;
  head->index = static_cast<int64_t>(jsx::Num(index));
  head->type = jsx::Str(type);
  return true;
}

std::vector<Edit> agyEditLine(std::string_view, PendingEdits&) { return {}; }

}  // namespace vesk::transcript
