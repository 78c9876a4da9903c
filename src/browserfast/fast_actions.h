// The fast model's answer, one command a line: list bullets, numbering and
// code ticks are tolerated, each verb has a few spellings, text may be
// quoted or not. A line that cannot be read is no action and never runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::browserfast {

struct BrowserFastAction {
  std::string Line;    // the cleaned line
  std::string Action;  // click, right-click, double-click, type, press, goto, back, forward, reload, scroll,
                       // scroll-top, scroll-bottom, wait, done, stuck, need_human
  std::string Target;  // an element number, selector or "x,y"; the address for goto
  std::string Text;    // to type
  std::string Key;     // to press, as written
  std::string Direction;
  double Amount = 0;  // scroll distance, CSS pixels
  bool Clear = false;
  bool Enter = false;
  int64_t WaitMs = 0;
  std::string Message;      // of done, stuck and need_human
  bool Executable = false;  // touches the browser
  bool operator==(const BrowserFastAction&) const = default;
};

// None for a line that is not an action.
std::optional<BrowserFastAction> ParseBrowserFastActionLine(std::string_view line);

// A snapshot number ("[12]" or "12") in plain decimal; anything else trimmed.
std::string normalizeBrowserRefArg(std::string_view text);

// Whether the first word of a type line names an element: a snapshot
// number, a point, or selector-like text ("#q", ".a", "[name=q]", "input").
bool looksLikeBrowserTarget(std::string_view word);

// A snapshot number: digits (leading zeros allowed), optionally in square
// brackets, 1 or more.
std::optional<int> parseSnapshotIndex(std::string_view text);

struct Point {
  double x = 0;
  double y = 0;
};
// "x,y": exactly one comma, two finite numbers.
std::optional<Point> parseCoordTarget(std::string_view text);

}  // namespace vesk::browserfast
