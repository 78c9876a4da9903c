// Package-internal: the rules that turn transcript lines into index rows,
// and the incremental file reader the update passes call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"
#include "talkindex/talkindex.h"

namespace vesk::talkindex {

enum class Dialect { kClaude, kAgy, kCodeBuddy };
// "agy" and "codebuddy" as they are; anything else is Claude Code.
Dialect DialectOf(std::string_view format);
std::string_view FormatName(Dialect d);

struct Classified {
  std::string kind;
  std::string text;
};
std::optional<Classified> human(std::string_view text);
std::optional<std::string> tag(std::string_view text, std::string_view name);
std::optional<std::string> handBack(std::string_view sender, std::string_view body);
std::vector<std::string> texts(const jsx::Value& v);
// The one time form of every row: UTC to the second with "Z"; a text that
// is not a time is kept trimmed.
std::string formatTimestamp(const jsx::Value& v);
std::string formatMillis(double ms);
std::string extractUserRequest(std::string_view content);
struct SubagentMessage {
  std::string sender;
  std::string content;
};
std::optional<SubagentMessage> parseSubagentMessage(std::string_view content);
std::optional<int64_t> fastStepIndex(std::string_view line);
int64_t itemOff(std::string_view id);

std::optional<Row> lineRowFor(Dialect d, std::string_view line);
std::optional<Row> parseClaude(const jsx::Value& line);
std::optional<Row> parseCodeBuddy(const jsx::Value& line);
std::optional<Row> parseAgy(const jsx::Value& line);

struct AgyCandidate {
  int64_t off = 0;
  int64_t line = 0;
  int64_t step = 0;
  std::optional<std::string> raw;
};
std::vector<AgyCandidate> dropRewound(std::vector<AgyCandidate> c);

struct Chunk {
  std::vector<Row> rows;
  int64_t done = 0;
  int64_t lines = 0;
  bool reset = false;
  // The read stopped at a batch limit before the end of the file.
  bool more = false;
};
struct ChunkLimit {
  int64_t bytes = 0;  // 0: no limit
  int64_t text = 0;
};
// Reads complete lines from `from` to the end (or to the limit; Antigravity
// step logs are always read to the end, since their rewinds are only known
// then). On failure the error; the caller keeps its stored state.
[[nodiscard]] Result<Chunk> readChunkFor(Dialect d, const std::string& path, int64_t from,
                                         int64_t line0, int64_t stepFloor, ChunkLimit limit = {});

}  // namespace vesk::talkindex
