// Claude Code's line shapes and the image helpers every dialect shares.
// Package-internal: other components use transcript.h and scan.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsx/jsx.h"
#include "transcript/item.h"

namespace vesk::transcript {

// The rows of one Claude Code line; ids are "<offset>.<n>".
std::vector<Item> claudeLineItems(std::string_view line, int64_t offset, bool inAgent);
// The same for a decoded line, which it consumes (tool inputs are pruned in place).
std::vector<Item> claudeValueItems(jsx::Value& line, int64_t offset, bool inAgent);

// Rows of consecutive lines with the queue and usage rules applied.
// Claude Code writes an enqueue and a dequeue around every prompt: a
// "queued" row stays (with its "dequeued" row) only when other rows came
// between the two, that is when the prompt waited behind a running turn;
// enqueues without content or of a task notification and dequeues without
// their enqueue give no rows. A message id's output tokens stay on its first
// row. `before` are the rows of the lines just before `rows`, for context.
struct Folded {
  std::vector<Item> rows;
  bool orphan = false;                  // a dequeue had no enqueue in what was seen
  std::optional<int64_t> undecided;     // line of the first enqueue nothing followed yet
  bool pending = false;                 // an enqueue of `rows` is still in line at the end
};
// `before` and `after` are the rows of the lines around `rows`: they decide
// the fold of `rows` as a read of all of them would, and are not returned.
Folded FoldClaudeRows(std::vector<Item> rows, std::span<const Item> before = {}, std::span<const Item> after = {});

// Zero or one row (without id or time) for a text typed on the user side.
std::vector<Item> userText(std::string_view text);
// The trimmed content of the first <name>...</name> element.
std::optional<std::string> tag(std::string_view text, std::string_view name);
// A sub-agent's hand-back row, when `body` is one.
std::optional<Item> handBack(std::string_view from, std::string_view body);
// The text of a tool result's content.
std::string resultText(const jsx::Value& content);
std::vector<QA> qaAnswers(const jsx::Value& toolUseResult);
bool created(const jsx::Value& toolUseResult);
// An idle notice of another session, as a note row.
std::optional<Item> idleNotice(std::string_view text);
// The text of a message content: a JSON text, or the first text block's text.
std::string metaText(const jsx::Value& content);
// Every pasted-content wrapper replaced by its content.
std::string unwrapPasted(std::string_view text);

// --- Images ------------------------------------------------------------------
// An image source of a content block (any member may be absent).
struct Source {
  jsx::Value type;
  jsx::Value mediaType;
  jsx::Value data;
  bool present = false;
};
// Calls `visit(source, position)` for every image of a message in order:
// position -1 for the message's own images, the block index for images
// inside a tool result.
template <class Visit>
void walkImages(const jsx::List& blocks, Visit&& visit);
// (the message's own pictures, pictures by tool-result block index)
std::pair<std::vector<Pic>, std::map<int, std::vector<Pic>>> picsOf(const jsx::List& blocks);

std::pair<int, int> sizeOf(const Source& s);
std::pair<int, int> sizeOfFile(const std::string& path);
std::pair<int, int> decodeImageSize(std::string_view bytes);
std::pair<int, int> webpSize(std::string_view bytes);
// The resolved path when `path` (absolute) lies strictly inside `dir`, both
// resolved through symbolic links; none otherwise.
std::optional<std::string> withinDir(const std::string& dir, const std::string& path);
// The whole content of a regular file of at most `max` bytes (a final
// symbolic link is not followed); none otherwise.
std::optional<std::string> readImageFile(const std::string& path, int64_t max);
// The largest image file served.
inline constexpr int64_t kMaxImageFile = 64 << 20;
// Whether the media type is one we serve.
bool servedImageType(std::string_view type);

Source sourceOf(const jsx::Value& v);

template <class Visit>
void walkImages(const jsx::List& blocks, Visit&& visit) {
  for (size_t k = 0; k < blocks.size(); ++k) {
    const jsx::Value& b = blocks[k];
    const jsx::Value& type = jsx::Get(b, "type");
    const std::string* t = type.AsString();
    if (!t) continue;
    if (*t == "image") {
      visit(sourceOf(jsx::Get(b, "source")), -1);
    } else if (*t == "tool_result") {
      const jsx::List* content = jsx::Get(b, "content").AsList();
      if (!content) continue;
      for (const jsx::Value& e : *content) {
        if (!e.AsObject()) continue;
        const std::string* et = jsx::Get(e, "type").AsString();
        if (et && *et == "image") visit(sourceOf(jsx::Get(e, "source")), static_cast<int>(k));
      }
    }
  }
}

}  // namespace vesk::transcript
