// The files one turn changed, file by file as unified-diff hunks: the
// session action `changes` and the diff engine behind it. A file's edits are
// composed into one net change against the file as it was before the turn
// when their patches fit together; otherwise each edit shows its own hunks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"
#include "server/core/core.h"
#include "transcript/edits.h"

namespace vesk::server {

struct ReqCtx;

// At most this many hunk lines are sent per file.
inline constexpr int kMaxChangeLines = 5000;
// Beyond this many cells the line diff shows removals then additions.
inline constexpr int64_t kMaxDiffCells = 4'000'000;

struct ChangeHunk {
  int64_t Old = 0;  // first old line number, 0 when not known
  int64_t New = 0;  // first new line number, 0 when not known
  std::vector<std::string> Lines;  // kind character (" ", "-", "+") and text
  int Edit = 0;  // 1-based edit of a per-edit hunk of a file edited twice or more
  bool operator==(const ChangeHunk&) const = default;
};

struct FileChange {
  std::string Path;
  int Edits = 0;
  bool Created = false;
  bool Merged = false;
  bool Sealed = false;
  int64_t Plus = 0;
  int64_t Minus = 0;
  std::vector<ChangeHunk> Hunks;
  int64_t More = 0;  // hunk lines left out by the cap
  bool operator==(const FileChange&) const = default;
};

// One line of a diff: ' ' unchanged, '-' removed, '+' added, or 'g' a gap of
// `gap` unknown unchanged lines (-1: the unknown rest of the file).
struct LineOp {
  char k = ' ';
  std::string s;
  int64_t gap = 0;
  bool operator==(const LineOp&) const = default;
};

// One line of the file while composing: 'o' a line from before the turn
// ('d' once the turn deleted it), 'n' a line the turn added. An unknown 'o'
// stands for `run` lines whose text no patch showed (-1: all the rest).
struct LineEl {
  char kind = 'o';
  bool known = true;
  std::string text;
  int64_t run = 1;
};

using SealedFn = std::function<bool(std::string_view path)>;

// The turn's edits grouped by cleaned path, in the order of each path's
// first edit.
std::vector<FileChange> GroupChanges(const std::vector<transcript::Edit>& edits, const SealedFn& sealed);
// One file's record, composed when possible; at most `kMaxChangeLines` lines.
FileChange MergeEdits(const std::string& path, const std::vector<transcript::Edit>& edits, bool sealed);
// The net change of a file's edits; none when they cannot be composed (a
// missing result, a patch whose context does not match, a second creation).
std::optional<std::vector<LineOp>> Compose(const std::vector<transcript::Edit>& edits);
// Applies one patch hunk at line `start` (0-based, counting the lines the
// file has at this point); false when it does not fit.
bool ApplyHunk(std::vector<LineEl>& lines, int64_t start, const std::vector<std::string>& hunk);
// An edit's own hunks. A sealed file shows only what the tool call held.
std::vector<ChangeHunk> HunksOf(bool sealed, const transcript::Edit& e);
// Lines without their line feed; one trailing line feed ends the last line.
std::vector<std::string> SplitLines(std::string_view text);
// Longest-common-subsequence line diff, removals before additions.
std::vector<LineOp> LineOps(const std::vector<std::string>& oldLines, const std::vector<std::string>& newLines);
// Unified hunks with `context` lines around each change; changes at most
// six unchanged lines apart share a hunk.
std::vector<ChangeHunk> BuildHunks(const std::vector<LineOp>& ops, int context = 3);

jsx::ObjectPtr ToJSON(const FileChange& f);

// The session action `changes` {"from", "to", "agent"}.
void ChangesAPI(SearchPart& s, ReqCtx& c);

}  // namespace vesk::server
