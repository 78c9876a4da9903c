// Goals that are one fixed browser action ("返回", "刷新", "滚动到底部",
// "page down", "按回车", "打开 https://…") are answered without a model:
// a table of exact phrasings and three patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace vesk::browserfast {

struct BrowserInstantAction {
  std::string Action;     // back, forward, reload, scroll, scroll_top, scroll_bottom, press or goto
  std::string Direction;  // of scroll: up, down, left or right
  double Amount = 0;      // of scroll, pixels
  std::string Key;        // of press: Enter or Escape
  std::string URL;        // of goto, checked
  std::string Summary;    // the run's summary when the action succeeds
  bool operator==(const BrowserInstantAction&) const = default;
};

// None when the goal is not one of the fixed phrasings: blank, longer than
// 64 characters, quoted, compound, or anything else.
std::optional<BrowserInstantAction> MatchBrowserInstant(std::string_view goal);

// "scroll" and a direction (down, up, left or right; group 1), an optional
// amount (group 2). Any case.
const re2::RE2& scrollCommandPattern();
// An open word (打开, 访问, 前往, 跳转到, 跳转, goto, open, navigate, navigate to)
// and an http or https address (group 1). Any case.
const re2::RE2& openCommandPattern();
// Found in a goal that asks for more than one step ("然后", "and", a comma).
const re2::RE2& compoundGoalPattern();

}  // namespace vesk::browserfast
