// CodeBuddy transcripts: folders, tool names and arguments in Claude Code's
// vocabulary, message contents and blob images. The provider uses the
// folder helpers; the rest serves this package's readers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsx/jsx.h"
#include "transcript/claude.h"
#include "transcript/item.h"

namespace vesk::transcript {

// `VESK_CODEBUDDY_HOME`, else `CODEBUDDY_HOME` (both trimmed), else ~/.codebuddy.
std::string codebuddyHomeDir();
// "blobs" beside the "projects" folder that holds the transcript's folder;
// else "blobs" in the home.
std::string codebuddyBlobsDir(std::string_view path);

// The argument object of a call; an unusable value gives an empty object.
jsx::ObjectPtr cbParseToolArgs(const jsx::Value& raw);
struct CbTool {
  std::string name;  // empty only for an empty given name
  jsx::ObjectPtr input;
};
CbTool cbNormalizeTool(std::string_view name, const jsx::Object& args);

struct CbMessage {
  std::vector<std::string> texts;
  std::vector<Pic> pics;
};
CbMessage cbExtractMessage(const jsx::Value& content, std::string_view path);
std::string cbAnyToText(const jsx::Value& v);
// Unix milliseconds of a line's `timestamp`, else its `created_at`; 0 when none.
double cbParseTime(const jsx::Value& line);
// The source of an inline image block; `present` is false when there is none.
Source cbBlockSource(const jsx::Value& block);
// The blob file of a block that lies inside `blobs`, and its image type;
// two empty texts when there is none.
std::pair<std::string, std::string> cbResolveBlobPath(const std::string& blobs,
                                                      const jsx::Value& block);

}  // namespace vesk::transcript
