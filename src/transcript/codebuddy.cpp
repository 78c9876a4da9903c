// CodeBuddy dialect. Its line reader is not written yet: until it is, a
// CodeBuddy transcript reads as a file without rows, edits or images.
#include "transcript/dialects.h"

namespace vesk::transcript {

std::vector<Item> codebuddyItems(std::string_view, int64_t, std::string_view) { return {}; }

Result<Image> codebuddyImageAt(std::string_view, std::string_view, int) {
  return Fail(Code::kNotFound, "图片不存在");
}

bool isCodeBuddyCallLine(std::string_view) { return false; }

std::vector<Edit> codebuddyEditLine(std::string_view, PendingEdits&) { return {}; }

}  // namespace vesk::transcript
