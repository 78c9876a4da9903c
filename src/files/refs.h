// The files a session worked with, taken out of its newest conversation
// items: file tools' inputs, shell commands' write targets and opened files,
// and paths and file links in the agent's text. Pure text analysis: nothing
// here touches a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"
#include "transcript/transcript.h"

namespace vesk::files {

struct FileRef {
  std::string path;
  bool edited = false;
  bool operator==(const FileRef&) const = default;
};

// Each path once, newest first; at most about 40.
std::vector<FileRef> extractItemFileRefs(const std::vector<transcript::Item>& items);
std::string toolFilePath(const jsx::Value& input);
std::string looksLikeFilePath(std::string_view text);
bool looksLikeBashFile(std::string_view text);
std::string decodeFileURLPath(std::string_view text);
std::vector<FileRef> extractBashFileRefs(std::string_view command);
std::vector<std::string> splitShellParts(std::string_view line);

}  // namespace vesk::files
