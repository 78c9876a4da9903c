// Pasted pictures and text, stored as files of the data home's "pasted"
// folder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::files {

std::string pastedDir(std::string_view home);
// VESK_PASTE_KEEP seconds; a day when unset, not a number or below 1.
std::chrono::seconds pasteKeep();
bool isTextPasteContentType(std::string_view header);
int countTextLines(std::string_view text);
std::string textPasteExt(std::string_view text);  // ".json" or ".txt"
std::string imageExt(std::string_view bytes);     // "" when no picture

// The new picture's path.
Result<std::string> savePasted(std::string_view home, std::string_view bytes, std::chrono::system_clock::time_point now);
struct PastedText {
  std::string path, name;  // `name` without the time, as the user sees it
};
Result<PastedText> savePastedText(std::string_view home, std::string_view text, std::chrono::system_clock::time_point now);
// Removes pasted files older than the keep period.
void cleanPasted(std::string_view home, std::chrono::system_clock::time_point now);

}  // namespace vesk::files
