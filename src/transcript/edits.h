// File edits made during one turn, read from a transcript byte range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/item.h"

namespace vesk::transcript {

struct Pair {
  std::string Old;
  std::string New;
  bool operator==(const Pair&) const = default;
};

struct Hunk {
  int64_t OldStart = 0;
  int64_t OldLines = 0;
  int64_t NewStart = 0;
  int64_t NewLines = 0;
  std::vector<std::string> Lines;
  bool operator==(const Hunk&) const = default;
};

struct EditResult {
  std::string Type;  // "create" marks a newly created file
  std::optional<std::string> Content;
  std::optional<std::string> OriginalFile;
  std::vector<Hunk> Patch;
  bool operator==(const EditResult&) const = default;
};

// One file edit ("Edit", "MultiEdit" or "Write") of a turn.
struct Edit {
  std::string Tool;
  std::string Name;
  std::string Path;
  std::vector<Pair> Pairs;
  std::string Content;
  std::optional<EditResult> Result;
  bool done = false;    // a result was seen
  bool failed = false;  // that result was an error
  bool operator==(const Edit&) const = default;
};

// The completed, successful edits of the lines that start in [from, to], in
// call order. Reads at most the last 32 MiB of the range. Never fails.
std::vector<Edit> Edits(Format format, const std::string& path, int64_t from, int64_t to);

// A Claude Code `toolUseResult` read as an edit result; none when it is not
// of the result shape.
std::optional<EditResult> parseResult(const jsx::Value& raw);
// A loose count: 0 when negative, not a number or above 10^9.
int64_t count(const jsx::Value& v);

}  // namespace vesk::transcript
