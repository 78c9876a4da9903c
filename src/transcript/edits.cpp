/*
 * Collects the edits of a byte range by pairing tool calls with their results. `Edits` picks a
 * first line and hands each line to the reader of its dialect: a call yields a new edit, and a
 * later result completes that edit in place through a map from call id to pointer. Edits still
 * open or failed at the end are dropped. For Claude lines, `parseResult` also turns the structured
 * result into hunks, and rejects the whole result when its shape is wrong.
 */
#include "transcript/edits.h"

#include <cmath>
#include <deque>

#include "transcript/dialects.h"
#include "transcript/scan.h"

namespace vesk::transcript {
namespace {

constexpr int64_t kTurnWindow = 32 << 20;
// A text search that spares most lines the JSON decoding. A match proves little, since the words
// may stand anywhere in the line, so `editLine` checks the decoded block types again.
constexpr std::string_view kClaudeNeedles[] = {R"("tool_use")", R"("tool_result")"};
constexpr std::string_view kStepPrefix = R"({"step_index":)";

bool isEditTool(std::string_view name) {
  return name == "Edit" || name == "MultiEdit" || name == "Write";
}

bool isStr(const jsx::Value& v, std::string_view want) {
  const std::string* s = v.AsString();
  return s && *s == want;
}

// Returns new edits for an assistant line. A user line returns none and instead changes the edits
// that `pending` points to.
std::vector<Edit> editLine(std::string_view raw, bool inAgent, PendingEdits& pending) {
  Result<jsx::Value> line = jsx::Decode(raw);
  if (!line) return {};
  const jsx::Value& message = jsx::Get(*line, "message");
  if (!message.AsObject()) return {};
  if (!inAgent && jsx::Truthy(jsx::Get(*line, "isSidechain"))) return {};
  const jsx::List* blocks = jsx::Get(message, "content").AsList();
  if (!blocks) return {};
  const std::string type = jsx::Str(jsx::Get(*line, "type"));
  std::vector<Edit> out;
  if (type == "user") {
    // `toolUseResult` belongs to the line, not to a block. With two results on one line nothing
    // tells whose it is, so it is used only when there is exactly one.
    int results = 0;
    for (const jsx::Value& b : *blocks) {
      if (isStr(jsx::Get(b, "type"), "tool_result")) ++results;
    }
    for (const jsx::Value& b : *blocks) {
      if (!isStr(jsx::Get(b, "type"), "tool_result")) continue;
      auto it = pending.find(jsx::Str(jsx::Get(b, "tool_use_id")));
      // Results of other tools, or of calls before the scanned range, have no entry here.
      if (it == pending.end()) continue;
      Edit& e = *it->second;
      e.done = true;
      e.failed = jsx::Truthy(jsx::Get(b, "is_error"));
      if (!e.failed && results == 1) e.Result = parseResult(jsx::Get(*line, "toolUseResult"));
    }
  } else if (type == "assistant") {
    for (const jsx::Value& b : *blocks) {
      if (!isStr(jsx::Get(b, "type"), "tool_use")) continue;
      const std::string name = jsx::Str(jsx::Get(b, "name"));
      const std::string id = jsx::Str(jsx::Get(b, "id"));
      // The id is the key by which a result finds its call; without one the edit could never be
      // completed.
      if (!isEditTool(name) || id.empty()) continue;
      const jsx::Value& input = jsx::Get(b, "input");
      Edit e{.Tool = id,
             .Name = name,
             .Path = jsx::Str(jsx::Get(input, "file_path")),
             .Content = jsx::Str(jsx::Get(input, "content"))};
      if (e.Path.empty()) continue;
      if (name == "Edit") {
        e.Pairs.push_back({jsx::Str(jsx::Get(input, "old_string")),
                           jsx::Str(jsx::Get(input, "new_string"))});
      } else if (name == "MultiEdit") {
        if (const jsx::List* edits = jsx::Get(input, "edits").AsList()) {
          for (const jsx::Value& p : *edits) {
            e.Pairs.push_back(
                {jsx::Str(jsx::Get(p, "old_string")), jsx::Str(jsx::Get(p, "new_string"))});
          }
        }
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace

int64_t count(const jsx::Value& v) {
  double d = jsx::Num(v);
  // NaN passes both range checks, so it needs its own test. The bounds come before the cast
  // because converting an out-of-range double is undefined; 2.9 becomes 2.
  if (std::isnan(d) || d < 0 || d > 1e9) return 0;
  return static_cast<int64_t>(d);
}

std::optional<EditResult> parseResult(const jsx::Value& raw) {
  const jsx::Object* o = raw.AsObject();
  if (!o) return std::nullopt;
  const jsx::Value& patch = o->Get("structuredPatch");
  const jsx::List* hunks = patch.AsList();
  // A missing patch still gives a result, without hunks; a patch of another type rejects it.
  if (!patch.IsAbsent() && !hunks) return std::nullopt;
  EditResult r;
  r.Type = jsx::Str(o->Get("type"));
  if (const std::string* c = o->Get("content").AsString()) r.Content = *c;
  if (const std::string* c = o->Get("originalFile").AsString()) r.OriginalFile = *c;
  if (hunks) {
    for (const jsx::Value& h : *hunks) {
      // An absent entry becomes an empty hunk and so keeps its place in the list.
      if (h.IsAbsent()) {
        r.Patch.push_back({});
        continue;
      }
      if (!h.AsObject()) return std::nullopt;
      const jsx::Value& lines = jsx::Get(h, "lines");
      const jsx::List* ls = lines.AsList();
      if (!lines.IsAbsent() && !ls) return std::nullopt;
      Hunk k{.OldStart = count(jsx::Get(h, "oldStart")),
             .OldLines = count(jsx::Get(h, "oldLines")),
             .NewStart = count(jsx::Get(h, "newStart")),
             .NewLines = count(jsx::Get(h, "newLines"))};
      if (ls) {
        for (const jsx::Value& l : *ls) k.Lines.push_back(jsx::Str(l));
      }
      r.Patch.push_back(std::move(k));
    }
  }
  return r;
}

std::vector<Edit> Edits(Format format, const std::string& path, int64_t from, int64_t to) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return {};
  to = std::min(to, info->size);
  from = std::max<int64_t>(from, 0);
  if (to < from) return {};
  // For a range from 0 to 40 MiB the scan starts at 8 MiB, which may fall in the middle of a line.
  int64_t start = to - from > kTurnWindow ? to - kTurnWindow : from;
  if (start > 0) {
    // A newline just before `start` proves that a line begins there; otherwise `alignedStart`
    // chooses the position.
    char before = 0;
    Result<size_t> r = f->ReadAt(start - 1, &before, 1);
    if (!r || *r != 1 || before != '\n') start = alignedStart(*f, start, info->size);
  }
  const Dialect dialect = format.dialect();
  const bool inAgent = isAgent(format, path);
  std::deque<Edit> list;  // stable addresses for `pending`
  PendingEdits pending;
  // The scan is bounded by the file size and not by `to`, so that a line starting at or before
  // `to` is read whole even when it ends beyond it.
  forEachLine(*f, start, info->size, [&](std::string_view line, int64_t off) {
    if (off > to) return false;
    std::vector<Edit> made;
    switch (dialect) {
      case Dialect::kClaude:
        if (bytesContainsAny(line, kClaudeNeedles)) made = editLine(line, inAgent, pending);
        break;
      case Dialect::kAgy:
        if (line.starts_with(kStepPrefix)) made = agyEditLine(line, pending);
        break;
      case Dialect::kCodeBuddy:
        if (isCodeBuddyCallLine(line)) made = codebuddyEditLine(line, pending);
        break;
    }
    for (Edit& e : made) {
      list.push_back(std::move(e));
      // The key is taken from the stored edit because `e` has been moved from. If an id occurs
      // again, later results go to the newer edit.
      pending[list.back().Tool] = &list.back();
    }
    return true;
  });
  std::vector<Edit> out;
  for (const Edit& e : list) {
    if (e.done && !e.failed) out.push_back(e);
  }
  return out;
}

}  // namespace vesk::transcript
