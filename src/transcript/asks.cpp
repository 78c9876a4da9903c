// The user requests of a transcript, read incrementally for the key points.
#include <algorithm>
#include <climits>

#include "transcript/claude.h"
#include "transcript/dialects.h"
#include "transcript/scan.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

constexpr std::string_view kClaudeAskNeedles[] = {
    R"("type":"user")", R"("type": "user")", R"("queued_command")", R"("local_command")"};
constexpr std::string_view kCodeBuddyMessage[] = {R"("type":"message")", R"("type": "message")"};
constexpr std::string_view kCodeBuddyUser[] = {R"("user")"};
constexpr std::string_view kStepPrefix = R"({"step_index":)";

// Keeps user items alone. Images is the larger of the item's own count and its pictures, so a
// count of 0 with two pictures gives 2.
void addAsks(const std::vector<Item>& items, int64_t off, int step, std::vector<Ask>* out) {
  for (const Item& it : items) {
    if (it.Kind != "user") continue;
    out->push_back({.Off = off,
                    .Time = it.Time,
                    .Text = it.Text.value_or(""),
                    .Images = std::max(it.Images, static_cast<int>(it.Pics.size())),
                    .Step = step});
  }
}

struct AgyRow {
  int step = 0;
  std::vector<Ask> asks;
};

}  // namespace

// Reads on from an earlier call's end and lastStep. A file that cannot be opened gives both back
// unchanged; restart reports that the file shrank or was rewound, and then no asks are returned.
AskScan ScanAsks(Format format, const std::string& path, int64_t from, int lastStep) {
  AskScan out{.end = from, .lastStep = lastStep};
  Result<File> f = File::Open(path);
  if (!f) return out;
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return out;
  const int64_t end = lastNewline(*f, info->size);
  if (end < from) return {.restart = true};
  if (end == from) return out;

  const Dialect dialect = format.dialect();
  const bool inAgent = isAgent(format, path);
  // Asks from an earlier call are already handed out, so rewound steps can be dropped here only in
  // a read from 0; a later read reports a restart instead.
  const bool fullAgyScan = dialect == Dialect::kAgy && from == 0;
  std::vector<AgyRow> agyRows;
  bool restart = false;
  int last = lastStep;

  const int64_t reached = forEachLine(*f, from, end, [&](std::string_view line, int64_t off) {
    switch (dialect) {
      case Dialect::kClaude:
        if (bytesContainsAny(line, kClaudeAskNeedles))
          addAsks(claudeLineItems(line, off, inAgent), off, 0, &out.asks);
        return true;
      case Dialect::kCodeBuddy:
        if (bytesContainsAny(line, kCodeBuddyMessage) && bytesContainsAny(line, kCodeBuddyUser))
          addAsks(codebuddyItems(line, off, path), off, 0, &out.asks);
        return true;
      case Dialect::kAgy: {
        if (!line.starts_with(kStepPrefix)) return true;
        AgyStepHead head;
        if (!agyStepHead(line, &head) || head.index < 0 || head.index >= INT_MAX) return true;
        // Shifted by one so that 0 can mean no step yet; the INT_MAX bound above keeps the
        // addition in range.
        const int step = static_cast<int>(head.index) + 1;
        if (from > 0 && last > 0 && last >= step) {
          restart = true;
          return false;
        }
        last = std::max(last, step);
        std::vector<Ask> asks;
        if (head.type == "USER_INPUT") addAsks(agyItems(line, off, inAgent), off, step, &asks);
        if (fullAgyScan) {
          // Rows without asks are kept too, as their steps can void earlier rows.
          agyRows.push_back({.step = step, .asks = std::move(asks)});
        } else {
          for (Ask& a : asks) out.asks.push_back(std::move(a));
        }
        return true;
      }
    }
    return true;
  });
  if (restart) return {.restart = true};

  if (fullAgyScan && !agyRows.empty()) {
    // Of rewound steps only the last run counts: a row stays when its step is
    // below the step of every later row.
    std::vector<bool> keep(agyRows.size(), false);
    int lowestLater = INT_MAX;
    // Steps 1, 2, 3, 2, 3 are walked from the back: the final 3 and 2 stay, the earlier 3 and 2
    // are not below 2 and go, and 1 stays.
    for (size_t k = agyRows.size(); k-- > 0;) {
      keep[k] = agyRows[k].step < lowestLater;
      lowestLater = std::min(lowestLater, agyRows[k].step);
    }
    // Recounted over the kept rows: steps 1 to 5 followed by 3 leave 3, not 5, so a step 4 read by
    // the next call is not taken for a rewind.
    last = 0;
    for (size_t k = 0; k < agyRows.size(); ++k) {
      if (!keep[k]) continue;
      last = std::max(last, agyRows[k].step);
      for (Ask& a : agyRows[k].asks) out.asks.push_back(std::move(a));
    }
  }
  out.end = reached;
  out.lastStep = last;
  return out;
}

}  // namespace vesk::transcript
