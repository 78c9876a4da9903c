// Forward reads from a known offset, backward pages, tails and the last row.
#include <algorithm>
#include <chrono>
#include <optional>

#include "transcript/claude.h"
#include "transcript/dialects.h"
#include "transcript/scan.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

bool isTurnRow(const Item& it) { return it.Kind == "user" || it.Kind == "text"; }

std::optional<Item> lastItem(Format format, const File& f, const std::string& path, int64_t size) {
  const bool inAgent = isAgent(format, path);
  const int64_t end = lastNewline(f, size);
  int64_t start = end;
  int64_t window = kProbeBlock;
  while (start > 0 && end - start < kPageByteCap) {
    int64_t from = alignedStart(f, start - window, start);
    Range r = readRange(format, f, path, from, start, inAgent);
    if (!r.items.empty()) return std::move(r.items.back());
    if (from >= start) break;
    start = from;
    window *= 2;
  }
  return std::nullopt;
}

}  // namespace

// How far back a dequeue's enqueue is looked for.
constexpr int64_t kFoldBackMax = int64_t{128} << 20;

// Claude Code's queue and usage rules over the rows of the lines from `from`
// on. A dequeue or a message that may have begun before `from` is judged with
// the rows of the lines just before it.
Folded foldClaude(const File& f, const std::string& path, int64_t from, std::vector<Item> rows, bool inAgent,
                  int64_t to) {
  const bool dequeue =
      std::ranges::any_of(rows, [](const Item& it) { return it.Kind == "dequeued"; });
  // Any message row may continue a message begun before `from`: 2.1 writes
  // tool results between the lines of one message.
  const bool message = std::ranges::any_of(rows, [](const Item& it) { return !it.Msg.empty(); });
  Range before;
  std::optional<Folded> out;
  if (from > 0 && (dequeue || message)) {
    // A prompt may wait behind a long turn; a message's lines lie together.
    int64_t back = dequeue ? kReadWindow : kProbeBlock;
    for (;;) {
      const int64_t start = alignedStart(f, std::max<int64_t>(0, from - back), from);
      before = readRange(Format("claude"), f, path, start, from, inAgent);
      if (!dequeue || start <= 0 || back >= kFoldBackMax) break;
      // A dequeue whose enqueue lies further back (the prompt waited behind
      // a turn longer than the window) is looked for further back, up to the
      // file's start: taken for an orphan it would leave the prompt queued.
      out = FoldClaudeRows(rows, before.items);
      if (!out->orphan) break;
      out.reset();
      back *= 4;
    }
  }
  if (!out) out = to < 0 ? FoldClaudeRows(std::move(rows), before.items) : FoldClaudeRows(rows, before.items);
  if (to < 0 || !out->pending) return std::move(*out);
  // A prompt still in line at the read's end is shown as its later lines
  // decide: taken into the turn, taken out, or waiting.
  Result<File::Info> info = f.Stat();
  if (!info) return std::move(*out);
  const int64_t last = lastNewline(f, info->size);
  for (int64_t ahead = kReadWindow; to < last; ahead *= 4) {
    const int64_t end = std::min(last, to + ahead);
    Range after = readRange(Format("claude"), f, path, to, end, inAgent);
    out = FoldClaudeRows(rows, before.items, after.items);
    if (!out->pending || end >= last || ahead >= kFoldBackMax) break;
  }
  return std::move(*out);
}

// How long a file stays unchanged before a last enqueue counts as waiting.
constexpr std::chrono::seconds kSettled{3};

NewRows New(Format format, const std::string& path, int64_t from) {
  NewRows out{.next = from};
  Result<File> f = File::Open(path);
  if (!f) return out;
  Result<File::Info> info = f->Stat();
  if (!info) return out;
  if (info->size < from) return {.next = 0, .reset = true};
  if (info->size == from) return out;
  Range r = readRange(format, *f, path, from, info->size, isAgent(format, path));
  if (format.dialect() == Dialect::kAgy) {
    int last = agyLastStep(*f, path, from);
    if (last > 0) {
      for (const Item& it : r.items) {
        if (it.step > 0 && it.step <= last) return {.next = 0, .reset = true};
      }
    }
  }
  out.next = r.next;
  if (format.dialect() == Dialect::kClaude) {
    Folded folded = foldClaude(*f, path, from, std::move(r.items), isAgent(format, path));
    // A file that has stopped growing (the program was killed) gets no line
    // after the enqueue: it is decided as it stands.
    using namespace std::chrono;
    const bool still = system_clock::now().time_since_epoch() - nanoseconds(info->mtimeNs) > kSettled;
    if (folded.undecided && !still) {
      // Read again with the line after it, which tells whether it waited.
      std::erase_if(folded.rows, [&](const Item& it) { return lineOf(it) >= *folded.undecided; });
      out.next = *folded.undecided;
    }
    r.items = std::move(folded.rows);
  }
  out.items = CleanTurnErrorNotes(std::move(r.items));
  return out;
}

Page ReadPage(Format format, const std::string& path, int64_t before, int turns, int limit) {
  Page page;
  Result<File> f = File::Open(path);
  if (!f) return page;
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return page;
  const bool inAgent = isAgent(format, path);
  const int64_t end = before < 0 ? lastNewline(*f, info->size) : std::min(before, info->size);

  // Windows are read newest first and joined oldest first at the end.
  std::vector<std::vector<Item>> windows;
  int64_t start = end;
  int turnCount = 0;
  size_t rowCount = 0;
  while (start > 0 && (turns <= 0 || turnCount < turns) &&
         (limit <= 0 || (rowCount < static_cast<size_t>(limit) && end - start < kPageByteCap))) {
    int64_t from = start <= kReadWindow ? 0 : alignedStart(*f, start - kReadWindow, start);
    Range r = readRange(format, *f, path, from, start, inAgent);
    turnCount += static_cast<int>(std::count_if(r.items.begin(), r.items.end(), isTurnRow));
    rowCount += r.items.size();
    windows.push_back(std::move(r.items));
    if (from >= start) break;  // no progress: never spin
    start = from;
  }
  std::vector<Item> rows;
  rows.reserve(rowCount);
  for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
    for (Item& it : *w) rows.push_back(std::move(it));
  }
  windows.clear();

  if (format.dialect() == Dialect::kAgy) rows = dropRewound(std::move(rows));
  if (format.dialect() == Dialect::kClaude) rows = foldClaude(*f, path, start, std::move(rows), inAgent, end).rows;
  rows = CleanTurnErrorNotes(std::move(rows));

  if (limit > 0 && rows.size() > static_cast<size_t>(limit)) {
    size_t cutAt = rows.size() - static_cast<size_t>(limit);
    while (cutAt > 0 && lineOf(rows[cutAt - 1]) == lineOf(rows[cutAt])) --cutAt;
    if (cutAt > 0) {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cutAt));
      start = lineOf(rows.front());
    }
  }
  page.Items = std::move(rows);
  page.Start = start;
  page.End = end;
  return page;
}

std::vector<Item> TailItems(Format format, const std::string& path, int64_t bytes) {
  if (path.empty()) return {};
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info || info->dir || info->size == 0) return {};
  if (bytes <= 0) bytes = kTailDefault;
  const int64_t from = std::max<int64_t>(info->size - bytes, 0);
  std::string buf(static_cast<size_t>(info->size - from), '\0');
  Result<size_t> r = f->ReadAt(from, buf.data(), buf.size());
  if (!r) return {};
  std::string_view data(buf.data(), *r);
  size_t i = 0;
  if (from > 0) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) return {};
    i = nl + 1;
  }
  const bool inAgent = isAgent(format, path);
  std::vector<Item> rows;
  while (i < data.size()) {
    size_t nl = data.find('\n', i);
    size_t stop = nl == std::string_view::npos ? data.size() : nl;
    std::string_view piece = data.substr(i, stop - i);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) {
      for (Item& it : parseLine(format, piece, from + static_cast<int64_t>(i), inAgent, path))
        rows.push_back(std::move(it));
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (format.dialect() == Dialect::kAgy) rows = dropRewound(std::move(rows));
  if (format.dialect() == Dialect::kClaude) rows = FoldClaudeRows(std::move(rows)).rows;
  return CleanTurnErrorNotes(std::move(rows));
}

std::string Stopped(Format format, const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return {};
  std::optional<Item> last = lastItem(format, *f, path, info->size);
  if (!last || last->Kind != "note" || !last->Error.value_or(false)) return {};
  return last->Text.value_or("");
}

std::string LastError(Format format, const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return {};
  std::optional<Item> last = lastItem(format, *f, path, info->size);
  if (!last || !last->Error.value_or(false) || (last->Kind != "note" && last->Kind != "result"))
    return {};
  return last->Text.value_or("");
}

}  // namespace vesk::transcript
