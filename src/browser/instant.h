// The patterns by which the goal loop answers a goal at once, without a
// model turn: "scroll down 300", "打开 https://…", and the words that make a
// goal a compound one.
#pragma once

namespace re2 {
class RE2;
}

namespace vesk::browser {

// "scroll" and a direction (down, up, left or right; group 1), an optional
// amount (group 2). Any case.
const re2::RE2& scrollCommandPattern();
// An open word (打开, 访问, 前往, 跳转到, 跳转, goto, open, navigate, navigate to)
// and an http or https address (group 1). Any case.
const re2::RE2& openCommandPattern();
// Found in a goal that asks for more than one step ("然后", "and", a comma).
const re2::RE2& compoundGoalPattern();

}  // namespace vesk::browser
