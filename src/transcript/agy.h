// Antigravity transcripts: where they live, the step record, tool arguments,
// error texts and the last step. The providers use the path helpers and
// `LastStepKind`; the rest serves this package's readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"
#include "transcript/item.h"

namespace vesk::transcript {

class File;

// The step prefix every Antigravity line starts with.
inline constexpr std::string_view kAgyStepPrefix = R"({"step_index":)";

// --- Files and folders --------------------------------------------------------

// `VESK_AGY_HOME` when set and not empty, else ~/.gemini/antigravity-cli.
std::string agyHomeDir();
// Whether `id` is a conversation id (a UUID, letters in either case).
bool isAgyConversationID(std::string_view id);
// The transcript of conversation `id` in the home; empty for a bad id.
std::string agyTranscriptPath(std::string_view id);
// Whether the path ends in .system_generated/logs/transcript_full.jsonl.
bool agyIsTranscriptFile(std::string_view path);
// The brain folder of a transcript (four levels up); empty for other paths.
std::string agyBrainDirOf(std::string_view path);
// The transcript of `id` beside `path` when that file exists, else in the home.
std::string agySiblingTranscriptPath(std::string_view path, std::string_view id);
// The subagents folder of a parent transcript.
std::string agySubagentsDir(std::string_view path);
// The `type` of the last complete step line; empty when it cannot be told.
std::string LastStepKind(const std::string& path);

// --- Step records -------------------------------------------------------------

struct AgyMedia {
  std::string mimeType;
  std::string uri;
};

struct AgyCall {
  std::string name;
  jsx::Value args;  // an object, or absent
};

// One decoded step line. `error` is the raw JSON text of the `error` member
// (empty when absent).
struct AgyStep {
  int64_t index = 0;
  std::string source;
  std::string type;
  std::string status;
  std::string createdAt;
  std::string content;
  std::string error;
  std::string errorMessage;
  std::string message;
  jsx::Value output;
  std::vector<AgyMedia> media;
  std::vector<AgyCall> calls;
};

// Decodes a step line the way a typed reader would: a member of the wrong
// type fails the whole line.
std::optional<AgyStep> decodeAgyStep(std::string_view line);

// A text argument holding JSON is read as that JSON; everything else as it is.
jsx::Value agyArg(const jsx::Value& v);
bool agyBoolArg(const jsx::Value& v);
// `Num` of `agyArg`, with NaN and infinities read as 0.
double agyNumArg(const jsx::Value& v);
// The argument `key` of a call (absent when missing).
const jsx::Value& agyCallArg(const AgyCall& c, std::string_view key);

// The message text of a raw `error` value (see the reader for the rules).
std::string agyErrorText(std::string_view raw);
// The first non-empty of the error text, `error_message`, `message` and
// `content`; else `fallback`.
std::string agyStepErrorText(std::string_view fallback, const AgyStep& s);

// The shown Claude Code tool name and input of an Antigravity tool call.
struct AgyTool {
  std::string name;
  jsx::Value input;
};
AgyTool agyToolInput(std::string_view name, const jsx::Value& args);

// `content` without its leading Created At / Completed At / Duration lines.
std::string agyStripHeader(std::string_view content);

// --- Images -----------------------------------------------------------------

// The brain folders in which image sizes are looked up, each once.
std::vector<std::string> agyPicBrainRoots();
// A medium recorded under another home's copy of the same conversation,
// placed in `convDir`; empty when the location does not name one.
std::string mapClonedAgyMediaURI(std::string_view convDir, std::string_view uri);
std::vector<Pic> agyPics(const std::vector<AgyMedia>& media);

// --- Subagents ------------------------------------------------------------------

enum class AgyTail : uint8_t { kUndecided = 0, kWorking = 1, kFinished = 2 };

struct AgySubSnap {
  int64_t size = 0;
  int64_t modNano = 0;
  double start = 0;
  AgyTail tail = AgyTail::kUndecided;
  std::string doing;
  std::optional<Item> pending;
  bool hasDetail = false;
};
AgySubSnap agySubagentSnap(const std::string& path, int64_t size, int64_t modNano, bool detail);
AgyTail inspectAgySubagentTail(const File& f, int64_t size);
std::vector<AgyStep> parseAgyStepsFromBuf(std::string_view buf);
std::vector<AgyStep> dropRewoundSteps(std::vector<AgyStep> steps);
bool agySubTurnWaitingBg(const std::vector<AgyStep>& steps);
bool reportedBy(const std::string& parent, std::string_view senderID);
double agyStart(const File& f);
// Entries in the snapshot cache (for tests of its bound).
size_t agySnapCacheSize();

// --- Text tests shared with the wait scan -----------------------------------------

bool agyKillRefused(const AgyStep& s);
bool agyCommandExited(std::string_view text);
bool agyLooksLikeBgTask(std::string_view text);
bool agyTaskStatusDone(std::string_view text);
bool agyNoActiveTasksText(std::string_view text);

}  // namespace vesk::transcript
