// The plain-text conversation of a goal run with the fast model: the prompt
// of one cycle (the allowed action lines, the goal, the budget, the recent
// steps and the numbered controls of the window), the reading of one answer
// line, and the snapshot's hash and one-line description that the loop
// compares and reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "computerapi/actions.h"

namespace vesk::computer {

// One understood action line.
struct fastCommand {
  std::string Line;    // the line without list marker, numbering and backquotes
  std::string Action;  // click, double-click, right-click, type, press, scroll, open, focus, wait, done, stuck
  std::string Target;  // an element reference or point; the application or window for open and focus
  std::string Text;    // to type
  std::string Key;     // to press, as written ("cmd+k")
  std::string Dir;     // scroll direction, lower case
  double Delta = 0;    // scroll distance in pixels
  bool Clear = false;  // clear the field before typing
  bool Enter = false;  // press Enter after typing
  int64_t Ms = 0;      // to wait
  std::string Summary;  // the result of done, the reason of stuck
  bool operator==(const fastCommand&) const = default;
};

// The prompt of one cycle. `snap` may be null; `remaining` is the step
// budget left; `noChange` says the last cycle's actions changed nothing.
std::string buildFastLoopPrompt(std::string_view goal, std::string_view app, const computerapi::SnapResult* snap,
                                const std::vector<computerapi::DoStepResult>& steps, int64_t remaining,
                                bool noChange, std::string_view lastError);

// The command of one answer line; none for anything that is not one.
std::optional<fastCommand> ParseFastActionLine(std::string_view line);

// How long a wait command waits: its time, raised to 100 ms below 50 ms
// and cut to 5 s.
std::chrono::milliseconds fastWaitDuration(const fastCommand& cmd);

// An element reference ("@e3") or a point ("120,40", "50%,20%").
bool looksLikeTargetToken(std::string_view token);

// 16 lower-case hexadecimal characters over what identifies the window and
// the state of its elements; empty for none.
std::string computeSnapHash(const computerapi::SnapResult* snap);

// "当前窗口：<app> — <title>（可交互控件 N 个）", or the snapshot's hint
// when it names no window; empty for none.
std::string summarizeSnapCompact(const computerapi::SnapResult* snap);

}  // namespace vesk::computer
